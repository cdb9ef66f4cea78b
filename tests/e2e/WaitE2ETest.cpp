// kx_agent end to end, counting its wake-ups (voluntary context switches),
// never timing them: an idle agent sleeps until a descriptor or a deadline
// needs it, whatever the number of its connections, and an echo is answered
// as soon as the server's reply is read, with no wait on the quiet line in
// between.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>

#include "AgentTest.h"
#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;

// An idle agent wakes about once a second (its connections' traffic logs
// write what has waited a second) and at each re-read of its settings: 6 in
// 5 s. A loop that paused its 5 ms step wakes some 300 times.
constexpr auto kIdleSpan = 5s;
constexpr uint64_t kMostIdleWakeUps = 30;

class AgentWait : public AgentTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartAgent()); }

  // Calls the echo server under socket ids 1 .. count.
  void Connect(uint32_t count) {
    for (uint32_t id = 1; id <= count; ++id) {
      sim->Call(id, kLoopback, echo.Port());
      ASSERT_EQ(sim->WaitCallResult(id, kWait), 0u) << "socket " << id;
    }
    ASSERT_TRUE(echo.WaitAccepted(count, kWait));
  }

  // The agent's wake-ups while the line and its connections stay quiet.
  uint64_t IdleWakeUps() {
    const std::optional<uint64_t> before = VoluntarySwitches(*harness);
    std::this_thread::sleep_for(kIdleSpan);
    const std::optional<uint64_t> after = VoluntarySwitches(*harness);
    EXPECT_TRUE(before && after);
    return before && after ? *after - *before : 0;
  }

  LoopbackServer echo{LoopbackServer::Options{}};
};

TEST_F(AgentWait, AnIdleAgentSleepsWithNoConnections) {
  const uint64_t wakeUps = IdleWakeUps();
  EXPECT_LE(wakeUps, kMostIdleWakeUps);
  std::printf("idle wake-ups in 5 s, no connection: %llu\n", static_cast<unsigned long long>(wakeUps));
}

TEST_F(AgentWait, AnIdleAgentSleepsWithFortyEightConnections) {
  ASSERT_TRUE(echo.Ok());
  ASSERT_NO_FATAL_FAILURE(Connect(48));
  const uint64_t wakeUps = IdleWakeUps();
  EXPECT_LE(wakeUps, kMostIdleWakeUps);
  std::printf("idle wake-ups in 5 s, 48 connections: %llu\n", static_cast<unsigned long long>(wakeUps));
  // Still served: an echo on the last of them.
  sim->SendData(48, Pattern(0, 32));
  ASSERT_TRUE(sim->WaitData(48, 32, kWait));
  EXPECT_EQ(sim->TakeData(48), Pattern(0, 32));
}

// A frame that the line breaks off (noise, a terminal that stops in the
// middle) is not waited for again and again: the agent sleeps until the
// line brings more.
TEST_F(AgentWait, AFrameBrokenOffByASilentLineLeavesTheAgentAsleep) {
  sim->WriteRaw({0xC0, 0x41, 0x01, 0x40});  // a data frame's header, 64 bytes to follow, and no more
  const uint64_t wakeUps = IdleWakeUps();
  EXPECT_LE(wakeUps, kMostIdleWakeUps);
  std::printf("idle wake-ups in 5 s, a frame broken off: %llu\n", static_cast<unsigned long long>(wakeUps));
}

// Each round: the request frame, the server's reply on the socket, and the
// terminal's ACK of the answer, some of them seen at one wake-up: under 3.
// An agent that waits on the quiet line (a read's wait, a pause of its step)
// before it sends the answer wakes more than 4 times a round.
constexpr uint64_t kEchoRounds = 40;
constexpr double kMostWakeUpsAnEcho = 3.5;

TEST_F(AgentWait, AnEchoIsAnsweredWithNoWaitOnTheLine) {
  ASSERT_TRUE(echo.Ok());
  ASSERT_NO_FATAL_FAILURE(Connect(1));
  const std::optional<uint64_t> before = VoluntarySwitches(*harness);
  ASSERT_TRUE(before.has_value());
  for (uint64_t round = 0; round < kEchoRounds; ++round) {
    const Bytes request = Pattern(round * 32, 32);
    sim->SendData(1, request);
    ASSERT_TRUE(sim->WaitData(1, 32, kWait)) << "round " << round;
    ASSERT_EQ(sim->TakeData(1), request);
  }
  const std::optional<uint64_t> after = VoluntarySwitches(*harness);
  ASSERT_TRUE(after.has_value());
  const double perEcho = static_cast<double>(*after - *before) / kEchoRounds;
  EXPECT_LE(perEcho, kMostWakeUpsAnEcho);
  std::printf("wake-ups an echo: %.2f\n", perEcho);
}

}  // namespace
