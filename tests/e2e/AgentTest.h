// The fixture most end-to-end tests share: the built agent (KX_AGENT, each
// test program defines it) on a pseudo-terminal of its own, and the
// terminal simulator playing the terminal on the other side.
#ifndef KX_TESTS_E2E_AGENTTEST_H
#define KX_TESTS_E2E_AGENTTEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "sim/AgentHarness.h"
#include "sim/SimCodec.h"
#include "sim/TerminalSim.h"

namespace termsim {

// How long a test waits for any one thing the agent should do. It only
// guards against a hang, so it is long: on a loaded machine the agent and
// the simulator may both wait seconds for a processor. A test of how soon
// something happens names its own bound.
inline constexpr Millis kWait = std::chrono::seconds(60);
// The address of the test's servers and clients.
inline constexpr uint32_t kLoopback = Ipv4(127, 0, 0, 1);
// The reset packet (length 5, action kReset, socket id 0) as the link's
// first data frame, seq 1, with its CRC-16 and SLIP ends.
inline const Bytes kResetFrameWire = {0xC0, 0x41, 0x01, 0x07, 0x00, 0x05, 0x09,
                                      0x00, 0x00, 0x00, 0x00, 0x3B, 0x20, 0xC0};

// The options of an agent that tests start: the built agent, the rest as
// the harness has them.
inline HarnessOptions AgentOptions() {
  HarnessOptions options;
  options.agentPath = KX_AGENT;
  return options;
}

// The times the agent has given up the processor of its own accord (a
// sleep, a wait for input), from /proc/<pid>/status: its wake-ups.
inline std::optional<uint64_t> VoluntarySwitches(const AgentHarness& harness) {
  std::ifstream in("/proc/" + std::to_string(harness.Pid()) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtoull(line.c_str() + 24, nullptr, 10);
  }
  return std::nullopt;
}

class AgentTest : public ::testing::Test {
 protected:
  // Starts the agent and waits for its reset frame: the agent speaks first,
  // so no request goes out before it.
  void StartAgent(const HarnessOptions& options = AgentOptions(), const SimOptions& simOptions = SimOptions()) {
    harness = std::make_unique<AgentHarness>(options);
    ASSERT_TRUE(harness->Start()) << harness->LastError();
    sim = std::make_unique<TerminalSim>(harness->MasterFd(), simOptions);
    ASSERT_TRUE(sim->WaitReset(kWait)) << "no reset frame from the agent";
  }
  void TearDown() override {
    sim.reset();
    harness.reset();
  }

  std::unique_ptr<AgentHarness> harness;  // declared first: the simulator stops before the line it reads closes
  std::unique_ptr<TerminalSim> sim;
};

}  // namespace termsim

#endif  // KX_TESTS_E2E_AGENTTEST_H
