// The fixture most end-to-end tests share: the built agent (KX_AGENT, each
// test program defines it) on a pseudo-terminal of its own, and the
// terminal simulator playing the terminal on the other side.
#ifndef KX_TESTS_E2E_AGENTTEST_H
#define KX_TESTS_E2E_AGENTTEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "sim/AgentHarness.h"
#include "sim/TerminalSim.h"

namespace termsim {

// The options of an agent that tests start: the built agent, the rest as
// the harness has them.
inline HarnessOptions AgentOptions() {
  HarnessOptions options;
  options.agentPath = KX_AGENT;
  return options;
}

class AgentTest : public ::testing::Test {
 protected:
  // Starts the agent and waits for its reset frame: the agent speaks first,
  // so no request goes out before it.
  void StartAgent(const HarnessOptions& options = AgentOptions(), const SimOptions& simOptions = SimOptions()) {
    harness = std::make_unique<AgentHarness>(options);
    ASSERT_TRUE(harness->Start()) << harness->LastError();
    sim = std::make_unique<TerminalSim>(harness->MasterFd(), simOptions);
    ASSERT_TRUE(sim->WaitReset(std::chrono::seconds(10))) << "no reset frame from the agent";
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
