// kx_agent end to end with several connections of the terminal at once, on
// the unpaced pseudo-terminal: downloads on two and on eight sockets each
// get their share while they run, and a small exchange on one socket is
// answered promptly while another downloads, whichever has the lower
// socket id. Every stream arrives whole and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Millis kWait = 10s;
constexpr uint32_t kLoopback = Ipv4(127, 0, 0, 1);

class FairShareE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    HarnessOptions options;
    options.agentPath = KX_AGENT;
    harness = std::make_unique<AgentHarness>(options);
    ASSERT_TRUE(harness->Start()) << harness->LastError();
    sim = std::make_unique<TerminalSim>(harness->MasterFd());
    ASSERT_TRUE(sim->WaitReset(kWait)) << "no reset frame from the agent";
  }
  void TearDown() override {
    sim.reset();
    harness.reset();
  }
  void Connect(uint32_t socketId, const LoopbackServer& server) {
    sim->Call(socketId, kLoopback, server.Port());
    ASSERT_EQ(sim->WaitCallResult(socketId, kWait), 0u) << "socket " << socketId;
  }
  // Takes what arrived on socketId into got, checking it continues the
  // server's pattern; false when a byte differs.
  bool Take(uint32_t socketId, uint64_t& got) {
    for (const uint8_t byte : sim->TakeData(socketId)) {
      if (byte != PatternByte(got)) return false;
      ++got;
    }
    return true;
  }

  std::unique_ptr<AgentHarness> harness;  // declared first: the simulator stops before the line closes
  std::unique_ptr<TerminalSim> sim;
};

// Every download has a good part of its share by the time a few portions'
// worth per socket have come in all, and all end whole.
class ManyDownloads : public FairShareE2E, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ManyDownloads, EachSocketGetsItsShareWhileTheyRun) {
  const uint32_t sockets = GetParam();
  constexpr uint64_t kEach = 256 * 1024;
  LoopbackServer source({ServerMode::kSource, kEach});
  ASSERT_TRUE(source.Ok());
  for (uint32_t id = 1; id <= sockets; ++id) ASSERT_NO_FATAL_FAILURE(Connect(id, source));

  std::vector<uint64_t> got(sockets + 1, 0);
  const auto total = [&] { return std::accumulate(got.begin(), got.end(), uint64_t{0}); };
  const auto takeAll = [&] {
    for (uint32_t id = 1; id <= sockets; ++id) {
      if (!Take(id, got[id])) return false;
    }
    return true;
  };
  // A quarter of each one's bytes in all: by then a fair relay has given
  // each socket about a quarter, one that serves them in turn all to one.
  const uint64_t checkpoint = sockets * kEach / 4;
  const auto deadline = Clock::now() + 60s;
  while (total() < checkpoint && Clock::now() < deadline) {
    ASSERT_TRUE(takeAll()) << "a stream differs from what the server sent";
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(total(), checkpoint) << "the downloads stalled";
  const uint64_t least = *std::min_element(got.begin() + 1, got.end());
  EXPECT_GE(least, kEach / 16) << "a socket got " << least << " of the first " << total() << " bytes";

  while (total() < sockets * kEach && Clock::now() < deadline) {
    ASSERT_TRUE(takeAll()) << "a stream differs from what the server sent";
    std::this_thread::sleep_for(2ms);
  }
  for (uint32_t id = 1; id <= sockets; ++id) EXPECT_EQ(got[id], kEach) << "socket " << id;
}

INSTANTIATE_TEST_SUITE_P(Sockets, ManyDownloads, ::testing::Values(2u, 8u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::to_string(info.param) + "Sockets";
                         });

// 32 bytes through an echo server on one socket while another downloads;
// the download's socket id is the lower one or the higher one. Idle, such an
// exchange takes some tens of milliseconds; behind a download it waits for
// a few portions at most.
TEST_F(FairShareE2E, ASmallExchangeIsAnsweredDuringADownload) {
  struct Case {
    uint32_t download;
    uint32_t exchange;
  };
  for (const Case c : {Case{1, 7}, Case{9, 2}}) {
    SCOPED_TRACE("download on " + std::to_string(c.download) + ", exchange on " + std::to_string(c.exchange));
    LoopbackServer source({ServerMode::kSource, 1ull << 30});  // runs for the whole test
    LoopbackServer echo({ServerMode::kEcho});
    ASSERT_TRUE(source.Ok() && echo.Ok());
    ASSERT_NO_FATAL_FAILURE(Connect(c.exchange, echo));
    ASSERT_NO_FATAL_FAILURE(Connect(c.download, source));
    uint64_t downloaded = 0;
    ASSERT_TRUE(sim->WaitData(c.download, 64 * 1024, kWait)) << "the download did not start";
    for (uint64_t round = 0; round < 5; ++round) {
      const Bytes request = Pattern(round * 32, 32);
      sim->SendData(c.exchange, request);
      const auto sent = Clock::now();
      Bytes echoed;
      while (echoed.size() < request.size() && Clock::now() - sent < 2s) {
        ASSERT_TRUE(Take(c.download, downloaded)) << "the download differs from what the server sent";
        sim->WaitData(c.exchange, request.size() - echoed.size(), 10ms);
        const Bytes part = sim->TakeData(c.exchange);
        echoed.insert(echoed.end(), part.begin(), part.end());
      }
      ASSERT_EQ(echoed, request) << "round " << round << ": no whole answer within 2 s";
    }
    ASSERT_TRUE(Take(c.download, downloaded));
    EXPECT_GT(downloaded, 64u * 1024u);
    sim->Close(c.download);
    sim->Close(c.exchange);
    ASSERT_TRUE(source.WaitPeerClosed(0, kWait));
  }
}

}  // namespace
