// kx_agent end to end on an emulated 115200 baud line: while the terminal's
// frame is on its way the main loop sleeps until it is likely whole, so an
// upload wakes the agent about once a portion, not once for each piece the
// line brings; while a portion of the agent's is on its way, the read of the
// line waits for its acknowledgement, so a download wakes it about once a
// portion too, not at every pause of the main loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "AgentTest.h"
#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;

constexpr uint64_t kBytes = 16 * 1024;  // 65 portions of 255 bytes, 1.5 s on the line
constexpr double kPortions = static_cast<double>(kBytes) / 255;
// Once a portion for its frame or its acknowledgement, now and then once
// more for the last bytes; a loop that paused its 5 ms step instead wakes
// four times or more.
constexpr double kMostWakeUpsAPortion = 3.0;

// The built agent on its pseudo-terminal, the terminal at 115200 8N1.
class LinePace : public AgentTest {
 protected:
  void SetUp() override {
    SimOptions paced;
    paced.bytesPerSecond = 11520;  // 115200 baud, 8N1
    ASSERT_NO_FATAL_FAILURE(StartAgent(AgentOptions(), paced));
  }
};

TEST_F(LinePace, AnUploadOnThePacedLineWakesTheAgentAboutOnceAPortion) {
  LoopbackServer sink({ServerMode::kSink});
  ASSERT_TRUE(sink.Ok());
  sim->Call(1, Ipv4(127, 0, 0, 1), sink.Port());
  ASSERT_EQ(sim->WaitCallResult(1, kWait), 0u);
  ASSERT_TRUE(sink.WaitAccepted(1, kWait));

  const std::optional<uint64_t> before = VoluntarySwitches(*harness);
  ASSERT_TRUE(before.has_value());
  sim->SendData(1, Pattern(0, kBytes));
  ASSERT_TRUE(sink.WaitBytesReceived(0, kBytes, 30s));
  const std::optional<uint64_t> after = VoluntarySwitches(*harness);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(sink.Received(0), Pattern(0, kBytes));
  const double perPortion = static_cast<double>(*after - *before) / kPortions;
  EXPECT_LT(perPortion, kMostWakeUpsAPortion) << "wake-ups a portion";
  std::printf("wake-ups a portion: %.2f\n", perPortion);
}

TEST_F(LinePace, ADownloadOnThePacedLineWakesTheAgentAboutOnceAPortion) {
  LoopbackServer source({ServerMode::kSource, kBytes});
  ASSERT_TRUE(source.Ok());
  // The server sends as soon as it accepts, so the count begins before the
  // call; the call adds a few wake-ups to the download's.
  const std::optional<uint64_t> before = VoluntarySwitches(*harness);
  ASSERT_TRUE(before.has_value());
  sim->Call(1, Ipv4(127, 0, 0, 1), source.Port());
  ASSERT_EQ(sim->WaitCallResult(1, kWait), 0u);
  ASSERT_TRUE(sim->WaitData(1, kBytes, 30s));
  const std::optional<uint64_t> after = VoluntarySwitches(*harness);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(sim->TakeData(1), Pattern(0, kBytes));
  const double perPortion = static_cast<double>(*after - *before) / kPortions;
  EXPECT_LT(perPortion, kMostWakeUpsAPortion) << "wake-ups a portion";
  std::printf("wake-ups a portion: %.2f\n", perPortion);
}

}  // namespace
