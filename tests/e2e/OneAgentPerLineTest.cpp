// One agent per serial line, on the built programs: kx_agent and launcher
// copied into a fresh directory whose COM port 9 ("ttyS99") is a
// pseudo-terminal that the terminal simulator plays. A second agent cannot
// take a line that one serves, a launcher killed outright takes its agent
// with it, and a stopped launcher stops its agent, which ends cleanly.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/AgentHarness.h"
#include "sim/TerminalSim.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bounds: the machine may be loaded. The agent retries a busy line
// every 5 s and stops within a step once asked.
constexpr Millis kStart = 15s;
constexpr Millis kEnd = 15s;
constexpr Millis kRetryWatch = 7s;  // longer than one retry of a second agent

// A process of the test in a process group of its own, killed with its
// whole group when the object goes, and when the test process dies.
class Child {
 public:
  Child(const std::string& dir, const std::string& program, const std::string& output) {
    const std::string path = "./" + program;
    std::vector<char> argv0(path.begin(), path.end());
    argv0.push_back('\0');
    char* argv[] = {argv0.data(), nullptr};
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent || out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      if (::chdir(dir.c_str()) == 0) ::execv(argv[0], argv);
      ::_exit(127);
    }
    if (pid > 0) ::setpgid(pid, pid);  // on both sides, so the group exists before either goes on
    if (out >= 0) ::close(out);
  }
  ~Child() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);  // the group: whatever it started is in it too
    if (!reaped) ::waitpid(pid, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid; }
  // The wait status once it has ended within limit; -1 otherwise.
  int WaitEnd(Millis limit) {
    int status = -1;
    Eventually([&] { return reaped = ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    return reaped ? status : -1;
  }

 private:
  pid_t pid = -1;
  bool reaped = false;
};

class OneAgentPerLine : public ::testing::Test {
 protected:
  void SetUp() override {
    HarnessOptions options;
    options.agentPath = KX_AGENT;
    harness = std::make_unique<AgentHarness>(options);
    ASSERT_TRUE(harness->Prepare()) << harness->LastError();
    std::error_code error;
    std::filesystem::copy_file(KX_LAUNCHER, harness->PathOf("launcher"), error);
    ASSERT_FALSE(error) << error.message();
    std::filesystem::permissions(harness->PathOf("launcher"), std::filesystem::perms::owner_all, error);
    agentPath = Canonical(harness->PathOf("kx_agent"));
    sim = std::make_unique<TerminalSim>(harness->MasterFd());
  }
  void TearDown() override {
    children.clear();
    sim.reset();
    harness.reset();
  }

  Child& Start(const std::string& program) {
    children.push_back(std::make_unique<Child>(harness->Dir(), program, harness->PathOf("output.txt")));
    return *children.back();
  }

  // Running agent processes of the directory (a zombie has no executable).
  std::vector<pid_t> Agents() const {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path() / "exe", error).string() == agentPath) {
        found.push_back(std::stoi(name));
      }
    }
    return found;
  }
  // Processes other than the test that hold the line open.
  int LineHolders() const { return static_cast<int>(harness->LineHolders().size()); }
  int Resets() const {
    const std::vector<Packet> log = sim->PacketLog();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [](const Packet& p) { return p.action == kReset; }));
  }
  int SerialLogCount(const std::string& marker) const {
    const std::string log = harness->ReadFile("Trace/CommLog9.txt").value_or("");
    int count = 0;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++count;
    return count;
  }
  // Watches the line for a while: never more than one agent on it.
  void ExpectOneHolderFor(Millis period) {
    const auto deadline = Clock::now() + period;
    while (Clock::now() < deadline) {
      ASSERT_LE(LineHolders(), 1);
      std::this_thread::sleep_for(200ms);
    }
  }

  std::unique_ptr<AgentHarness> harness;  // before the simulator, so the simulator stops before the line goes
  std::unique_ptr<TerminalSim> sim;
  std::vector<std::unique_ptr<Child>> children;
  std::string agentPath;
};

TEST_F(OneAgentPerLine, ASecondAgentWaitsUntilTheFirstIsGone) {
  Child& first = Start("kx_agent");
  ASSERT_TRUE(sim->WaitReset(kStart)) << "no reset from the first agent";
  Child& second = Start("kx_agent");
  ASSERT_TRUE(Eventually([&] { return Agents().size() == 2; }, kStart));
  ExpectOneHolderFor(kRetryWatch);
  EXPECT_EQ(Resets(), 1) << "the second agent must not reset a line that another serves";

  // Stopped, the first agent ends cleanly; the second takes the line at its next try.
  ::kill(first.Pid(), SIGTERM);
  const int status = first.WaitEnd(kEnd);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(SerialLogCount("Disconnected"), 1);
  ASSERT_TRUE(sim->WaitReset(kStart)) << "the second agent did not take over";
  EXPECT_EQ(Resets(), 2);
  EXPECT_EQ(LineHolders(), 1);
  EXPECT_EQ(Agents(), std::vector<pid_t>{second.Pid()});
}

TEST_F(OneAgentPerLine, TheLauncherTakesItsAgentAlongHoweverItEnds) {
  Child& first = Start("launcher");
  ASSERT_TRUE(sim->WaitReset(kStart)) << "no reset from the first launcher's agent";
  ASSERT_TRUE(Eventually([&] { return Agents().size() == 1; }, kStart));
  const pid_t firstAgent = Agents()[0];
  EXPECT_EQ(LineHolders(), 1);

  // Killed outright, the launcher takes its agent along, which ends cleanly.
  ::kill(first.Pid(), SIGKILL);
  first.WaitEnd(kEnd);
  EXPECT_TRUE(Eventually([&] { return Agents().empty(); }, kEnd)) << "agent " << firstAgent << " outlived it";
  EXPECT_TRUE(Eventually([&] { return SerialLogCount("Disconnected") == 1; }, kEnd));

  // The next launcher's agent is the only one on the line, with one reset.
  Child& second = Start("launcher");
  ASSERT_TRUE(sim->WaitReset(kStart)) << "no reset from the second launcher's agent";
  ExpectOneHolderFor(kRetryWatch);
  EXPECT_EQ(Agents().size(), 1u);
  EXPECT_EQ(Resets(), 2) << "one reset per serving period";

  // Stopped, the launcher stops its agent, which ends cleanly, and then ends.
  ::kill(second.Pid(), SIGTERM);
  const int status = second.WaitEnd(kEnd);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(Agents().empty());
  EXPECT_EQ(SerialLogCount("Disconnected"), 2);
  EXPECT_EQ(SerialLogCount("Connected"), 2) << "one for each serving period";
  EXPECT_EQ(harness->ReadFile("output.txt").value_or(""), "") << "neither program prints in normal running";
}

}  // namespace
