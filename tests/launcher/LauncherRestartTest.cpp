// The built launcher restarting its agent: each case waits through one 10-second pause.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "LauncherTestSupport.h"

namespace {

using kxtest::AgentScript;
using kxtest::ReadFile;
using kxtest::WriteFile;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Between two starts: the pause, give or take the polling and one installation pass.
constexpr milliseconds cShortestRestart{9800};
constexpr milliseconds cLongestRestart{15000};

TEST(LauncherRestartTest, RestartsAnEndedAgentAfterTheInstallationItLeft) {
  kxtest::TLauncherSite site(KX_LAUNCHER_PATH);
  const std::string second = AgentScript("second");
  WriteFile(site.Beside("second"), second);
  // The first agent ends at once, leaving an update for the next pass.
  const std::string first = AgentScript("first", "cp ../second kx_agent.new");
  WriteFile(site.Run("kx_agent"), first, 0750);

  const std::vector<std::string> args = {"first arg", "", "x*y"};
  const auto launcher = site.Start(args);

  ASSERT_TRUE(kxtest::WaitUntil([&] { return site.LogLines().size() >= 1; }, seconds(10)));
  const Clock::time_point firstStart = Clock::now();
  ASSERT_TRUE(kxtest::WaitUntil([&] { return site.LogLines().size() >= 2; }, cLongestRestart));
  const Clock::duration gap = Clock::now() - firstStart;

  EXPECT_GE(gap, cShortestRestart);
  EXPECT_EQ(site.LogLines(), (std::vector<std::string>{site.ExpectedLine("first", launcher->Pid(), args),
                                                       site.ExpectedLine("second", launcher->Pid(), args)}));
  EXPECT_EQ(ReadFile(site.Run("kx_agent")), second);
  EXPECT_EQ(kxtest::ModeOf(site.Run("kx_agent")), 0750u);
  EXPECT_EQ(ReadFile(site.Run("kx_agent.old")), first);
  EXPECT_EQ(ReadFile(site.Run("kx_agent.new")), second);
}

TEST(LauncherRestartTest, RetriesAnAgentThatCannotBeExecuted) {
  kxtest::TLauncherSite site(KX_LAUNCHER_PATH);
  // The installation shows when the first pass is over; the installed agent keeps the mode 0644.
  WriteFile(site.Run("kx_agent"), "not a program", 0644);
  WriteFile(site.Run("kx_agent.new"), AgentScript("agent"));

  const auto launcher = site.Start();
  ASSERT_TRUE(kxtest::WaitUntil([&] { return ReadFile(site.Run("kx_agent.old")).has_value(); }, seconds(10)));
  const Clock::time_point firstAttempt = Clock::now();

  // The failed start is over in milliseconds; a child that came back from execv would still be here, sleeping as
  // a second launcher.
  ASSERT_FALSE(launcher->WaitForExit(milliseconds(1000)).has_value());
  EXPECT_EQ(launcher->ProcessesInGroup(), 1);
  EXPECT_TRUE(site.LogLines().empty());

  ASSERT_EQ(chmod(site.Run("kx_agent").c_str(), 0755), 0);
  ASSERT_TRUE(kxtest::WaitUntil([&] { return !site.LogLines().empty(); }, cLongestRestart));
  EXPECT_GE(Clock::now() - firstAttempt, cShortestRestart);
  EXPECT_EQ(site.LogLines(), (std::vector<std::string>{site.ExpectedLine("agent", launcher->Pid(), {})}));
  EXPECT_EQ(launcher->ProcessesInGroup(), 2);
}

}  // namespace
