// Timers: expiry and elapsed time on an injected counter (wrap included),
// and the Linux counter against the monotonic clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "FakeTimer.h"
#include "platform/linux/TLinTimer.h"

namespace {

class PCTimer : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

  // A timer started with the counter at `start`.
  std::unique_ptr<FakeTimer> StartAt(uint32_t start, uint32_t period) {
    clock->now = start;
    return std::make_unique<FakeTimer>(clock, period);
  }
  bool ExpiredAt(FakeTimer& timer, uint32_t now) {
    clock->now = now;
    return timer.IsExpired();
  }
};

TEST_F(PCTimer, PeriodZeroExpiresAtOnce) {
  auto timer = StartAt(1234, 0);
  EXPECT_TRUE(ExpiredAt(*timer, 1234));
}

TEST_F(PCTimer, ExpiresWhenThePeriodHasPassedAndStaysExpired) {
  auto timer = StartAt(10000, 5000);
  EXPECT_FALSE(ExpiredAt(*timer, 10000));
  EXPECT_FALSE(ExpiredAt(*timer, 14999));
  EXPECT_TRUE(ExpiredAt(*timer, 15000));
  EXPECT_TRUE(ExpiredAt(*timer, 15000));  // asking changes nothing
  EXPECT_TRUE(ExpiredAt(*timer, 900000));

  timer->Restart(5000);  // from 900000
  EXPECT_FALSE(ExpiredAt(*timer, 904999));
  EXPECT_TRUE(ExpiredAt(*timer, 905000));

  timer->Restart(100);  // a new period, from the moment of the restart
  EXPECT_FALSE(ExpiredAt(*timer, 905099));
  EXPECT_TRUE(ExpiredAt(*timer, 905100));
}

TEST_F(PCTimer, EachQuestionReadsTheCounterOnce) {
  auto timer = StartAt(0, 10);
  const int before = clock->reads;
  timer->IsExpired();
  timer->GetElapsedMsec();
  EXPECT_EQ(clock->reads, before + 2);
}

// The counter wraps from 4,294,967,295 to 0; expiry follows the elapsed time
// modulo 2^32 wherever the start and end fall.
struct WrapCase {
  const char* what;
  uint32_t start;
  uint32_t period;
  uint32_t now;
  bool expired;
};

TEST_F(PCTimer, ExpiryAcrossTheWrap) {
  const WrapCase cases[] = {
      // 5000 ms starting 4096 ms before the wrap: the end wraps to 904.
      {"just started", 0xFFFFF000u, 5000, 0xFFFFF064u, false},
      {"last value before wrap", 0xFFFFF000u, 5000, 0xFFFFFFFFu, false},
      {"counter wrapped to 0", 0xFFFFF000u, 5000, 0, false},
      {"one before the end", 0xFFFFF000u, 5000, 903, false},
      {"at the end", 0xFFFFF000u, 5000, 904, true},
      {"long after the end", 0xFFFFF000u, 5000, 2000000000u, true},
      // The end falls on the last counter value.
      {"end at max, before", 0xFFFFF000u, 4095, 0xFFFFFFFEu, false},
      {"end at max, at it", 0xFFFFF000u, 4095, 0xFFFFFFFFu, true},
      {"end at max, wrapped", 0xFFFFF000u, 4095, 0, true},
      // An end before the wrap with the counter wrapped since the start.
      {"short timer, counter wrapped", 0xFFFFFF00u, 10, 5, true},
      // A period so long that start + period passes 2^32: the end is 744.
      {"long period, soon after", 1000, 0xFFFFFF00u, 2000, false},
      {"long period, after wrap", 1000, 0xFFFFFF00u, 743, false},
      {"long period, at the end", 1000, 0xFFFFFF00u, 744, true},
      {"long period, past the end", 1000, 0xFFFFFF00u, 999, true},
  };
  for (const WrapCase& c : cases) {
    auto timer = StartAt(c.start, c.period);
    EXPECT_EQ(ExpiredAt(*timer, c.now), c.expired) << c.what;
  }
}

TEST_F(PCTimer, ElapsedTimeIsTheDistanceModulo2To32) {
  auto timer = StartAt(0xFFFFFFF0u, 1000);
  EXPECT_EQ(timer->GetElapsedMsec(), 0u);
  clock->now = 0xFFFFFFFFu;
  EXPECT_EQ(timer->GetElapsedMsec(), 15u);
  clock->now = 0x10;  // 16 ms to the wrap, 16 after it
  EXPECT_EQ(timer->GetElapsedMsec(), 32u);

  timer->Restart(1000);  // at 0x10
  clock->now = 0x10 + 250;
  EXPECT_EQ(timer->GetElapsedMsec(), 250u);
}

TEST(LinTimer, CountsMonotonicMillisecondsInThirtyTwoBits) {
  TLinTimer timer(0);
  const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  const uint32_t expected = static_cast<uint32_t>(steady.count());
  EXPECT_LE(timer.GetMsecCounter() - expected, 1000u);  // same clock, read moments apart
}

TEST(LinTimer, RunsFromConstruction) {
  TLinTimer zero(0);
  EXPECT_TRUE(zero.IsExpired());

  TLinTimer minute(60000);
  EXPECT_FALSE(minute.IsExpired());
  EXPECT_LT(minute.GetElapsedMsec(), 1000u);

  TLinTimer shortOne(30);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_TRUE(shortOne.IsExpired());
  EXPECT_GE(shortOne.GetElapsedMsec(), 30u);

  shortOne.Restart(60000);
  EXPECT_FALSE(shortOne.IsExpired());
}

}  // namespace
