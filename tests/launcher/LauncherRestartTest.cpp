// The built launcher restarting its agent: each case waits through one or two 10-second pauses.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "LauncherTestSupport.h"

namespace {

using kxtest::AgentScript;
using kxtest::ModeOf;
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
  EXPECT_EQ(ModeOf(site.Run("kx_agent")), 0750u);
  EXPECT_EQ(ReadFile(site.Run("kx_agent.old")), first);
  EXPECT_EQ(ReadFile(site.Run("kx_agent.new")), second);
}

TEST(LauncherRestartTest, RetriesAnAgentThatCannotBeExecutedAndLeavesARefusedUpdateAlone) {
  kxtest::TLauncherSite site(KX_LAUNCHER_PATH);
  // The agent cannot be executed (mode 0644), and the update installed over it, which keeps that mode, neither.
  const std::string agent = AgentScript("agent");
  WriteFile(site.Run("kx_agent"), agent, 0644);
  WriteFile(site.Run("kx_agent.new"), "not a program", 0755);

  // The update is refused and the agent put back and started again at once, in vain: it is not judged.
  const auto launcher = site.Start();
  ASSERT_TRUE(kxtest::WaitUntil([&] { return !site.ErrorLines().empty(); }, seconds(10)));
  const Clock::time_point restored = Clock::now();
  const std::vector<std::string> refusal = {
      "kx_agent.new refused: it cannot be started (Permission denied); kx_agent.old put back as kx_agent, the "
      "refused file kept as kx_agent.bad"};
  EXPECT_EQ(site.ErrorLines(), refusal);
  EXPECT_EQ(ReadFile(site.Run("kx_agent.bad")), "not a program");

  // The failed start is over in milliseconds; a child that came back from execv would still be here, sleeping as
  // a second launcher.
  ASSERT_FALSE(launcher->WaitForExit(milliseconds(1000)).has_value());
  EXPECT_EQ(launcher->ProcessesInGroup(), 1);
  EXPECT_TRUE(site.LogLines().empty());
  EXPECT_EQ(ReadFile(site.Run("kx_agent")), agent);

  // Tried again after the pause; the pass before it does not install the refused update again.
  ASSERT_EQ(chmod(site.Run("kx_agent").c_str(), 0755), 0);
  ASSERT_TRUE(kxtest::WaitUntil([&] { return !site.LogLines().empty(); }, cLongestRestart));
  EXPECT_GE(Clock::now() - restored, cShortestRestart);
  EXPECT_EQ(site.LogLines(), (std::vector<std::string>{site.ExpectedLine("agent", launcher->Pid(), {})}));
  EXPECT_EQ(launcher->ProcessesInGroup(), 2);
  EXPECT_EQ(ReadFile(site.Run("kx_agent")), agent);
  EXPECT_EQ(site.ErrorLines(), refusal) << "said once";
}

// The rollback that launcher/README.md gives, as an operator runs it: while a faulty agent runs (one that starts,
// so it is not refused), put the backup in place as the update and end the agent's process.
TEST(LauncherRestartTest, TheReadmesRollbackKeepsTheGoodAgentThroughLaterPasses) {
  const std::string rollback = "cp kx_agent.old kx_agent.new.tmp && mv kx_agent.new.tmp kx_agent.new";
  const std::optional<std::string> readme = ReadFile(KX_LAUNCHER_README);
  ASSERT_TRUE(readme.has_value());
  ASSERT_NE(readme->find(rollback), std::string::npos) << "the command as the README gives it";

  kxtest::TLauncherSite site(KX_LAUNCHER_PATH);
  // The good agent ends at once, as one without a port set does, so every pause brings a pass and a new start.
  const std::string good = AgentScript("good", "exit 0");
  const std::string faulty = AgentScript("faulty", "echo $$ > ../faulty.pid\nexec sleep 30");
  WriteFile(site.Run("kx_agent"), good, 0755);
  WriteFile(site.Run("kx_agent.new"), faulty);
  const auto launcher = site.Start();
  ASSERT_TRUE(kxtest::WaitUntil([&] { return ReadFile(site.Beside("faulty.pid")).has_value(); }, seconds(10)));
  ASSERT_EQ(ReadFile(site.Run("kx_agent.old")), good);

  const std::string command = "cd '" + site.RunDir() + "' && " + rollback;
  ASSERT_EQ(std::system(command.c_str()), 0);
  const pid_t agent = static_cast<pid_t>(std::stol(*ReadFile(site.Beside("faulty.pid"))));
  ASSERT_EQ(kill(agent, SIGTERM), 0);

  // Two pauses later the good agent has been started twice, and the faulty one never again.
  const std::string faultyLine = site.ExpectedLine("faulty", launcher->Pid(), {});
  const std::string goodLine = site.ExpectedLine("good", launcher->Pid(), {});
  ASSERT_TRUE(kxtest::WaitUntil([&] { return site.LogLines().size() >= 3; }, 2 * cLongestRestart))
      << ::testing::PrintToString(site.LogLines());
  EXPECT_EQ(site.LogLines(), (std::vector<std::string>{faultyLine, goodLine, goodLine}));
  EXPECT_EQ(ReadFile(site.Run("kx_agent")), good);
  EXPECT_EQ(ModeOf(site.Run("kx_agent")), 0755u);
  // The faulty agent's end by SIGTERM on its first start is one early end, not three. The good one, installed
  // afresh, ends at once with status 0: not a failure, but said once.
  EXPECT_EQ(site.ErrorLines(),
            (std::vector<std::string>{
                "kx_agent.new installed, but it ended within 10 s of its start (exit status 0); it is kept"}));
}

// Guards against a hang only: three passes, two pauses apart, take about 20 s.
constexpr seconds cPassesLimit{90};

// Troubles that keep an update from being installed are each said once, with their cause, and not again by the
// passes after.
TEST(LauncherRestartTest, SaysOnceThatAnUpdateCannotBeRead) {
  kxtest::TLauncherSite site(KX_LAUNCHER_PATH);
  // Placed by root with umask 077; the launcher runs as the service user.
  const std::string agent = AgentScript("agent", "exit 0");
  WriteFile(site.Run("kx_agent"), agent, 0755);
  WriteFile(site.Run("kx_agent.new"), AgentScript("new"), 0600);
  WriteFile(site.Run("vq_travo"), "travo 1", 0755);
  WriteFile(site.Run("vq_travo.new"), "travo 2", 0600);
  const auto launcher = site.StartAs(65534);

  // Three passes: before the first start and after each of two pauses.
  ASSERT_TRUE(kxtest::WaitUntil([&] { return site.LogLines().size() >= 3; }, cPassesLimit));
  EXPECT_EQ(site.Starts(), (std::vector<std::string>{"agent", "agent", "agent"}));
  EXPECT_EQ(site.ErrorLines(), (std::vector<std::string>{
                                   "Cannot read kx_agent.new (Permission denied): it is not installed",
                                   "Cannot read vq_travo.new (Permission denied): it is not installed"}));
  EXPECT_EQ(ReadFile(site.Run("kx_agent")), agent);
  EXPECT_EQ(ReadFile(site.Run("vq_travo")), "travo 1");
  EXPECT_FALSE(ReadFile(site.Run("kx_agent.old")).has_value());
}

// A small file system at dir, mounted in a mount namespace of the test process's own, so that it goes with the
// test's processes however the test ends. Not copyable.
class TPrivateTmpfs {
 public:
  explicit TPrivateTmpfs(const std::string& dir) : mDir(dir) {
    mMounted = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
  }
  ~TPrivateTmpfs() {
    if (mMounted) {
      umount2(mDir.c_str(), MNT_DETACH);
    }
  }
  TPrivateTmpfs(const TPrivateTmpfs&) = delete;
  TPrivateTmpfs& operator=(const TPrivateTmpfs&) = delete;

  bool IsMounted() const { return mMounted; }

 private:
  std::string mDir;
  bool mMounted = false;
};

constexpr size_t cPage = 4096;  // the unit in which the file system counts its room

size_t Pages(size_t bytes) { return (bytes + cPage - 1) / cPage; }

TEST(LauncherRestartTest, SaysOnceThatTheDiskIsFull) {
  kxtest::TLauncherSite site(KX_LAUNCHER_PATH);
  const TPrivateTmpfs disk(site.RunDir());
  if (!disk.IsMounted()) {
    GTEST_SKIP() << "no file system of the test's own can be mounted: " << std::strerror(errno);
  }
  // The agent ends at once, so each pause brings a pass; its backup fits, but the update does not.
  const std::string agent = AgentScript("agent", "exit 0") + "#" + std::string(40000, 'a') + "\n";
  const std::string update = AgentScript("new") + "#" + std::string(120000, 'b') + "\n";
  WriteFile(site.Run("kx_agent"), agent, 0755);
  WriteFile(site.Run("kx_agent.new"), update);
  // Room for the launcher's copy of itself, the backup and two pages more.
  const std::optional<std::string> launcherImage = ReadFile(KX_LAUNCHER_PATH);
  ASSERT_TRUE(launcherImage.has_value());
  struct statvfs room {};
  ASSERT_EQ(statvfs(site.RunDir().c_str(), &room), 0);
  const size_t freeBytes = static_cast<size_t>(room.f_bavail) * room.f_bsize;
  const size_t keep = (Pages(launcherImage->size()) + Pages(agent.size()) + 2) * cPage;
  ASSERT_GT(freeBytes, keep);
  WriteFile(site.Run("filler"), std::string(freeBytes - keep, 'f'));

  const auto launcher = site.Start();
  ASSERT_TRUE(kxtest::WaitUntil([&] { return site.LogLines().size() >= 3; }, cPassesLimit));
  EXPECT_EQ(site.Starts(), (std::vector<std::string>{"agent", "agent", "agent"}));
  // The first pass made the backup and could not write the program; the passes after, which find the backup made,
  // meet the same trouble.
  const std::vector<std::string> said = {
      "Cannot write kx_agent (No space left on device): kx_agent.new is not installed"};
  EXPECT_EQ(site.ErrorLines(), said);
  EXPECT_EQ(ReadFile(site.Run("kx_agent")), agent);
  EXPECT_EQ(ReadFile(site.Run("kx_agent.old")), agent);

  // Once there is room, the next pass installs the update.
  ASSERT_EQ(unlink(site.Run("filler").c_str()), 0);
  ASSERT_TRUE(kxtest::WaitUntil([&] { return site.Starts().back() == "new"; }, cPassesLimit));
  EXPECT_EQ(ReadFile(site.Run("kx_agent")), update);
  EXPECT_EQ(ReadFile(site.Run("kx_agent.old")), agent);
  EXPECT_EQ(site.ErrorLines(), said);
  EXPECT_EQ(launcher->ProcessesInGroup(), 2);
}

}  // namespace
