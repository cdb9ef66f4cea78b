// The built launcher in a scratch directory, with shell scripts standing in for the agent and its siblings:
// the cases that need no restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "LauncherTestSupport.h"

namespace {

using kxtest::AgentScript;
using kxtest::ListDir;
using kxtest::ModeOf;
using kxtest::ReadFile;
using kxtest::WriteFile;
using std::chrono::seconds;

TEST(LauncherTest, EndsWithTheNotFoundMessageWhenTheAgentIsMissing) {
  kxtest::TLauncherSite site(KX_LAUNCHER_PATH);
  WriteFile(site.Run("kx_agent.new"), AgentScript("new"), 0755);

  const auto launcher = site.Start();

  EXPECT_EQ(launcher->WaitForExit(seconds(10)), 1);
  EXPECT_EQ(ReadFile(site.Output()), "File kx_agent not found\n");
  EXPECT_EQ(ListDir(site.RunDir()), (std::set<std::string>{"launcher", "kx_agent.new"}));
  EXPECT_TRUE(site.LogLines().empty());
}

TEST(LauncherTest, InstallsUpdatesBeforeTheFirstStartAndKeepsThem) {
  kxtest::TLauncherSite site(KX_LAUNCHER_PATH);
  const std::string agentOne = AgentScript("one");
  const std::string agentTwo = AgentScript("two");
  WriteFile(site.Run("kx_agent"), agentOne, 0751);
  WriteFile(site.Run("kx_agent.new"), agentTwo, 0644);
  WriteFile(site.Run("vq_travo"), "travo 1", 0700);
  WriteFile(site.Run("vq_travo.new"), "travo 2");
  WriteFile(site.Run("vq_travo.old"), "travo 0", 0600);
  WriteFile(site.Run("kxcore.out"), "core", 0755);
  WriteFile(site.Run("kxcore.out.new"), "core");
  WriteFile(site.Run("kxupdater"), "updater", 0755);
  WriteFile(site.Run("kxupdater.new"), "");
  const std::set<std::string> before = ListDir(site.RunDir());

  const std::vector<std::string> args = {"one two", "", "x*y"};
  const auto launcher = site.Start(args);

  ASSERT_TRUE(kxtest::WaitUntil([&] { return !site.LogLines().empty(); }, seconds(10)));
  EXPECT_EQ(site.LogLines(), (std::vector<std::string>{site.ExpectedLine("two", launcher->Pid(), args)}));

  EXPECT_EQ(ReadFile(site.Run("kx_agent")), agentTwo);
  EXPECT_EQ(ModeOf(site.Run("kx_agent")), 0751u);
  EXPECT_EQ(ReadFile(site.Run("kx_agent.old")), agentOne);
  EXPECT_EQ(ModeOf(site.Run("kx_agent.old")), 0751u);  // the program's mode: a backup copied back must still run
  EXPECT_EQ(ReadFile(site.Run("kx_agent.new")), agentTwo);

  EXPECT_EQ(ReadFile(site.Run("vq_travo")), "travo 2");
  EXPECT_EQ(ModeOf(site.Run("vq_travo")), 0700u);
  EXPECT_EQ(ReadFile(site.Run("vq_travo.old")), "travo 1");
  EXPECT_EQ(ModeOf(site.Run("vq_travo.old")), 0700u);  // the replaced program's mode, not the old backup's

  EXPECT_EQ(ReadFile(site.Run("kxcore.out")), "core");
  EXPECT_EQ(ReadFile(site.Run("kxupdater")), "updater");

  std::set<std::string> after = before;
  after.insert({"launcher", "kx_agent.old"});
  EXPECT_EQ(ListDir(site.RunDir()), after);
  EXPECT_EQ(launcher->ProcessesInGroup(), 2) << "the launcher and the one agent it started";
}

TEST(LauncherTest, SkipsUpdatesThatAreNoRegularFiles) {
  kxtest::TLauncherSite site(KX_LAUNCHER_PATH);
  WriteFile(site.Run("kx_agent"), AgentScript("agent"), 0755);
  ASSERT_EQ(mkfifo(site.Run("kx_agent.new").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(site.Run("vq_travo.new").c_str(), 0755), 0);
  WriteFile(site.Run("vq_travo"), "travo", 0755);
  WriteFile(site.Run("kxcore.out"), "", 0755);
  WriteFile(site.Run("kxcore.out.new"), "core");
  WriteFile(site.Run("kxupdater.new"), "updater");
  std::set<std::string> expected = ListDir(site.RunDir());
  expected.insert("launcher");

  const std::vector<std::string> args = {"x"};
  const auto launcher = site.Start(args);

  // A FIFO opened for reading would block until a writer came: the agent would never start.
  ASSERT_TRUE(kxtest::WaitUntil([&] { return !site.LogLines().empty(); }, seconds(10)));
  EXPECT_EQ(site.LogLines(), (std::vector<std::string>{site.ExpectedLine("agent", launcher->Pid(), args)}));
  EXPECT_EQ(ListDir(site.RunDir()), expected);
  EXPECT_EQ(ReadFile(site.Run("kxcore.out")), "");
}

TEST(LauncherTest, InstallsNothingWhileAnAgentOfItsDirectoryRuns) {
  kxtest::TLauncherSite site(KX_LAUNCHER_PATH);
  const std::string agentOne = AgentScript("one");
  WriteFile(site.Run("kx_agent"), agentOne, 0755);
  WriteFile(site.Run("kx_agent.new"), AgentScript("two"));
  // Held as every running kx_agent holds its directory.
  const int directory = open(site.RunDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(flock(directory, LOCK_SH), 0);

  const auto launcher = site.Start();
  // Said once the pass has found the directory held, before anything is installed.
  ASSERT_TRUE(kxtest::WaitUntil([&] { return !site.ErrorLines().empty(); }, seconds(10)));
  EXPECT_EQ(site.ErrorLines(),
            (std::vector<std::string>{"Waiting for the kx_agent running in this directory to end"}));
  EXPECT_EQ(ReadFile(site.Run("kx_agent")), agentOne);
  EXPECT_FALSE(ReadFile(site.Run("kx_agent.old")).has_value());
  EXPECT_TRUE(site.LogLines().empty());

  close(directory);  // that agent has ended
  ASSERT_TRUE(kxtest::WaitUntil([&] { return !site.LogLines().empty(); }, seconds(10)));
  EXPECT_EQ(site.LogLines(), (std::vector<std::string>{site.ExpectedLine("two", launcher->Pid(), {})}));
  EXPECT_EQ(ReadFile(site.Run("kx_agent.old")), agentOne);
}

// The first 64 bytes of an x86-64 ELF object file (type ET_REL), as a compiler writes it: an ELF file, but no
// program.
std::string ObjectFileHeader() {
  std::string header(64, '\0');
  header.replace(0, 7, "\x7f" "ELF\x02\x01\x01");  // magic, 64-bit, little-endian, version 1
  header[16] = 1;                                    // e_type: ET_REL
  header[18] = 0x3E;                                 // e_machine: x86-64
  header[20] = 1;                                    // e_version
  header[52] = 64;                                   // e_ehsize
  return header;
}

TEST(LauncherTest, PutsThePreviousAgentBackWhenTheInstalledOneCannotStart) {
  struct TCase {
    const char* what;
    std::string update;
    int startError;  // what execv says of the installed update; 0: it starts
    bool agentEnds;  // the agent that is started at last ends by itself
  };
  const std::vector<TCase> cases = {
      {"data file", "amount;currency\n100;EUR\n", ENOEXEC, false},
      {"object file", ObjectFileHeader(), ENOEXEC, false},
      {"script whose interpreter does not exist", "#!/nonexistent/kx-shell\nexit 0\n", ENOENT, false},
      {"program", AgentScript("new"), 0, false},
      // The status of a child whose start failed, but this one ran: one early end does not refuse it.
      {"program that ends with status 3", AgentScript("new", "exit 3"), 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    kxtest::TLauncherSite site(KX_LAUNCHER_PATH);
    const std::string previous = AgentScript("previous");
    WriteFile(site.Run("kx_agent"), previous, 0755);
    WriteFile(site.Run("kx_agent.new"), c.update, 0644);

    const auto launcher = site.Start();

    // Started at once, well within the 10 seconds a failed start used to wait.
    ASSERT_TRUE(kxtest::WaitUntil([&] { return !site.LogLines().empty(); }, seconds(9)));
    const bool refused = c.startError != 0;
    EXPECT_EQ(site.LogLines(),
              (std::vector<std::string>{site.ExpectedLine(refused ? "previous" : "new", launcher->Pid(), {})}));
    EXPECT_EQ(ReadFile(site.Run("kx_agent")), refused ? previous : c.update);
    EXPECT_EQ(ModeOf(site.Run("kx_agent")), 0755u);
    EXPECT_EQ(ReadFile(site.Run("kx_agent.old")), previous);
    EXPECT_EQ(ReadFile(site.Run("kx_agent.new")), c.update);
    std::set<std::string> names = {"launcher", "kx_agent", "kx_agent.new", "kx_agent.old"};
    if (refused) {
      EXPECT_EQ(ReadFile(site.Run("kx_agent.bad")), c.update);
      EXPECT_EQ(site.ErrorLines(), (std::vector<std::string>{
                                       std::string("kx_agent.new refused: it cannot be started (") +
                                       std::strerror(c.startError) +
                                       "); kx_agent.old put back as kx_agent, the refused file kept as kx_agent.bad"}));
      names.insert("kx_agent.bad");
    } else {
      EXPECT_TRUE(site.ErrorLines().empty());
    }
    EXPECT_EQ(ListDir(site.RunDir()), names);
    EXPECT_TRUE(kxtest::WaitUntil([&] { return launcher->ProcessesInGroup() == (c.agentEnds ? 1 : 2); }, seconds(5)))
        << "the launcher, and the one agent it started while that runs";
  }
}

}  // namespace
