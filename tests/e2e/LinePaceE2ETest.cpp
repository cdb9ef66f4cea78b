// kx_agent end to end on an emulated 115200 baud line: while the terminal's
// frame is on its way the main loop sleeps until it is likely whole, so an
// upload wakes the agent about once a portion, not once for each piece the
// line brings; while a portion of the agent's is on its way, the read of the
// line waits for its acknowledgement, so a download wakes it about once a
// portion too, not at every pause of the main loop. And a short exchange on
// the paced line goes before the downloads that share it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Eight downloads fill the paced line while the terminal exchanges 32 bytes
// with an echo server, round after round: each reply goes out after no more
// of the downloads' bytes than the agent had queued for the line when it
// came (the read-ahead, a download's turn and the packet under way), not
// after a turn of every download. The downloads arrive in order.
TEST_F(LinePace, AnExchangeGoesBeforeEightDownloads) {
  constexpr uint32_t kDownloads = 8;
  constexpr uint32_t kEchoId = kDownloads + 1;
  constexpr size_t kRounds = 12;
  // 765 bytes read ahead, a download's turn of 2048 and a packet of 2048
  // under way, with their packet headers, and a few frames' worth more for
  // the request's way up and the reply's way through the agent.
  constexpr uint64_t kMostAhead = 765 + 2 * (2048 + 7) + 4 * 255;
  LoopbackServer source({ServerMode::kSource, uint64_t{1} << 30});
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(source.Ok() && echo.Ok());
  for (uint32_t id = 1; id <= kDownloads; ++id) {
    sim->Call(id, Ipv4(127, 0, 0, 1), source.Port());
    ASSERT_EQ(sim->WaitCallResult(id, kWait), 0u) << "socket " << id;
  }
  sim->Call(kEchoId, Ipv4(127, 0, 0, 1), echo.Port());
  ASSERT_EQ(sim->WaitCallResult(kEchoId, kWait), 0u);
  ASSERT_TRUE(sim->WaitData(kDownloads, 4096, 30s)) << "the downloads did not get under way";

  const auto downloaded = [&] {
    uint64_t total = 0;
    for (uint32_t id = 1; id <= kDownloads; ++id) total += sim->DataTotal(id);
    return total;
  };
  std::vector<uint64_t> ahead;
  for (size_t round = 0; round < kRounds; ++round) {
    const Bytes request = Pattern(round * 32, 32);
    const uint64_t before = downloaded();
    sim->SendData(kEchoId, request);
    ASSERT_TRUE(sim->WaitData(kEchoId, request.size(), kWait)) << "round " << round;
    ahead.push_back(downloaded() - before);
    EXPECT_EQ(sim->TakeData(kEchoId), request) << "round " << round;
  }
  for (uint32_t id = 1; id <= kDownloads; ++id) {
    const Bytes got = sim->TakeData(id);
    EXPECT_TRUE(got == Pattern(0, got.size())) << "socket " << id << " got other bytes than were sent";
  }
  std::sort(ahead.begin(), ahead.end());
  std::printf("download bytes ahead of a reply: median %llu, most %llu\n",
              static_cast<unsigned long long>(ahead[ahead.size() / 2]), static_cast<unsigned long long>(ahead.back()));
  EXPECT_LE(ahead.back(), kMostAhead);
}

}  // namespace
