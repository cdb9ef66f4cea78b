// FakeTimer: a timer over a counter the test sets, for waits that must be
// tested without waiting. Several timers may share one FakeClock.
#ifndef KX_TESTS_SUPPORT_FAKETIMER_H
#define KX_TESTS_SUPPORT_FAKETIMER_H

#include <cstdint>
#include <memory>

#include "platform/TPCTimer.h"

struct FakeClock {
  uint32_t now = 0;   // the next counter value read
  uint32_t step = 0;  // added after every read, so busy loops see time pass
  int reads = 0;
};

class FakeTimer final : public TPCTimer {
 public:
  // Running from the moment it is made, like the system's timers.
  FakeTimer(std::shared_ptr<FakeClock> clock, uint32_t periodMsec) : clock(std::move(clock)) {
    Setup(periodMsec);
  }

  uint32_t GetMsecCounter() override {
    const uint32_t value = clock->now;
    clock->now += clock->step;  // wraps at 2^32 like the real counter
    ++clock->reads;
    return value;
  }

 private:
  std::shared_ptr<FakeClock> clock;  // shared with the test
};

#endif  // KX_TESTS_SUPPORT_FAKETIMER_H
