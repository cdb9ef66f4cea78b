// The harness and the termsim program, run against the stand-in agent on a
// real pseudo-terminal and real loopback servers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;

constexpr Millis kWait = 60s;  // guards against a hang only

HarnessOptions StandIn() {
  HarnessOptions options;
  options.agentPath = KX_STANDIN_AGENT;
  return options;
}

// Prepare and Launch are called separately here so that the directory and the line can be checked
// before any agent runs; Prepare alone must leave no trace files behind.
TEST(AgentHarness, PreparesTheDirectoryAndLeavesTheLineAsOpenptyMadeIt) {
  AgentHarness harness(StandIn());
  ASSERT_TRUE(harness.Prepare()) << harness.LastError();
  EXPECT_EQ(harness.ReadFile("pinpad.ini"), "ComPort=9\n");
  EXPECT_EQ(harness.ReadFile("agent.ini"), "Enabled=1\n");
  struct stat program {};
  ASSERT_EQ(::stat(harness.PathOf("kx_agent").c_str(), &program), 0);
  EXPECT_NE(program.st_mode & S_IXUSR, 0u);
  // The ttyS99 link in the directory must point at exactly the slave name the harness reports, and
  // that name must be a /dev/pts/ entry.
  EXPECT_EQ(std::filesystem::read_symlink(harness.PathOf("ttyS99")).string(), harness.SlaveName());
  EXPECT_EQ(harness.SlaveName().rfind("/dev/pts/", 0), 0u);
  termios settings{};
  ASSERT_EQ(::tcgetattr(harness.SlaveFd(), &settings), 0);
  EXPECT_NE(settings.c_lflag & ICANON, 0u);  // not raw: that is the agent's job
  EXPECT_NE(settings.c_lflag & ECHO, 0u);
  EXPECT_TRUE(harness.TraceFiles().empty());

  ASSERT_TRUE(harness.Launch()) << harness.LastError();
  // The agent may not have changed directory yet right after Launch, so this polls. Both paths go
  // through Canonical so they are compared in the same resolved form.
  EXPECT_TRUE(Eventually([&] { return Canonical("/proc/" + std::to_string(harness.Pid()) + "/cwd") ==
                                      Canonical(harness.Dir()); },
                         kWait));
  // Dir and Pid are copied before Stop, so the checks below do not rely on what the harness
  // reports once it is stopped.
  const std::string dir = harness.Dir();
  const pid_t pid = harness.Pid();
  harness.Stop();
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Signal 0 only probes for the process, so a nonzero result means the pid no longer exists.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
}

TEST(AgentHarness, RelaysAndReadsTheAgentsFigures) {
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(echo.Ok());
  AgentHarness harness(StandIn());
  ASSERT_TRUE(harness.Start()) << harness.LastError();
  TerminalSim sim(harness.MasterFd());
  // WaitReset returns once the agent's reset frame has arrived; RawReceived then holds the exact
  // bytes, with nothing sent by the test yet.
  ASSERT_TRUE(sim.WaitReset(kWait));
  EXPECT_EQ(sim.RawReceived(),
            (Bytes{0xC0, 0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20, 0xC0}));

  // Call opens channel 1 to the echo server on loopback. The test requires result 0 from
  // WaitCallResult before any data is sent.
  sim.Call(1, Ipv4(127, 0, 0, 1), echo.Port());
  ASSERT_EQ(sim.WaitCallResult(1, kWait), 0u);
  const Bytes data = Pattern(0, 50000);  // every byte value, C0 and DB included
  sim.SendData(1, data);
  // The echo server returns everything it gets, so once all data.size() bytes are back on channel
  // 1 they must equal what was sent, byte for byte.
  ASSERT_TRUE(sim.WaitData(1, data.size(), kWait));
  EXPECT_EQ(sim.TakeData(1), data);
  EXPECT_TRUE(harness.AgentHasPortOpen());
  // value_or(0) and value_or(-1) make a missing figure fail the check instead of passing it.
  EXPECT_GT(harness.PeakResidentKiB().value_or(0), 0u);
  EXPECT_GE(harness.CpuSeconds().value_or(-1), 0.0);
  // Exactly one trace file is expected, named with the COM port number 9 that the default
  // pinpad.ini sets.
  EXPECT_EQ(harness.TraceFiles(), std::vector<std::string>{"CommLog9.txt"});

  // Off closes the port and drops the connection; on starts again with a reset.
  ASSERT_TRUE(harness.WriteAgentIni("Enabled=0\n"));
  // The agent rereads agent.ini on its own schedule, so the port closing is polled.
  // WaitPeerClosed(0) watches the echo server's first connection.
  EXPECT_TRUE(Eventually([&] { return !harness.AgentHasPortOpen(); }, kWait));
  EXPECT_TRUE(echo.WaitPeerClosed(0, kWait));
  ASSERT_TRUE(harness.WriteAgentIni("Enabled=1\n"));
  EXPECT_TRUE(sim.WaitReset(kWait));
  EXPECT_TRUE(harness.AgentHasPortOpen());
  // Across the off-and-on cycle, the simulator must never have seen a sequence number repeated.
  EXPECT_EQ(sim.Stats().repeatedSeq, 0u);
}

TEST(AgentHarness, MissingSettingsFiles) {
  HarnessOptions noPort = StandIn();
  // Resetting pinpadIni means no pinpad.ini is written, and the agent must end on its own with
  // status 0.
  noPort.pinpadIni.reset();
  AgentHarness exits(noPort);
  ASSERT_TRUE(exits.Start()) << exits.LastError();
  EXPECT_EQ(exits.WaitExit(kWait), 0);
  EXPECT_FALSE(exits.IsRunning());

  HarnessOptions disabled = StandIn();
  disabled.agentIni.reset();
  AgentHarness idles(disabled);
  ASSERT_TRUE(idles.Start()) << idles.LastError();
  TerminalSim sim(idles.MasterFd());
  // With no agent.ini the agent must stay alive but never open the port; 600 ms is the fixed
  // window in which nothing may be read.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(idles.IsRunning());
  EXPECT_FALSE(idles.AgentHasPortOpen());
  EXPECT_EQ(sim.Stats().bytesRead, 0u);
}

// A second process that opened the slave by its name, as a stale link to the
// same pseudo-terminal would: the report names it, beside the agent's own
// descriptors.
TEST(AgentHarness, NamesEveryOtherProcessHoldingTheLine) {
  AgentHarness harness(StandIn());
  ASSERT_TRUE(harness.Start()) << harness.LastError();
  TerminalSim sim(harness.MasterFd());
  ASSERT_TRUE(sim.WaitReset(kWait));
  // While only the agent holds the slave, LineHolders lists just its pid.
  EXPECT_EQ(harness.LineHolders(), std::vector<pid_t>{harness.Pid()});

  // ready carries the child's 'y' or 'n' result. hold keeps the child alive until the test closes
  // its write end. O_CLOEXEC keeps both pipes out of any program exec'd meanwhile.
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const std::string slave = harness.SlaveName();
  const pid_t parent = ::getpid();
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(hold[1]);  // the test's end alone keeps the pipe open
    // If the parent died before PR_SET_PDEATHSIG took effect, getppid no longer matches, and the
    // child skips opening the line.
    const int line = ::getppid() == parent ? ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
    const char opened = line >= 0 ? 'y' : 'n';
    char ignored;
    // The read on hold blocks until end of file, which comes when the test closes hold[1]. The
    // (void)! discards the result without a warning.
    if (::write(ready[1], &opened, 1) == 1) (void)!::read(hold[0], &ignored, 1);  // until the test lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  // Starting at 'n' means a failed read counts as the line not being opened.
  char opened = 'n';
  EXPECT_EQ(::read(ready[0], &opened, 1), 1);
  EXPECT_EQ(opened, 'y');
  // The pair is sorted because LineHolders is compared as an ascending list.
  std::vector<pid_t> both{harness.Pid(), other};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(harness.LineHolders(), both);
  const std::string report = harness.Descriptors();
  const std::string named = "the line is also held by process " + std::to_string(other) + " (";
  const size_t at = report.find(named);
  ASSERT_NE(at, std::string::npos) << report;
  // The child inherits the test's working directory, which the report must print after ") in ".
  EXPECT_NE(report.find(") in " + std::filesystem::current_path().string() + "\n", at), std::string::npos) << report;
  EXPECT_NE(report.find(" -> " + slave + "\n"), std::string::npos) << report;  // the agent's own descriptor
  // The agent is reported through its own descriptors, never as an "also held by" process.
  EXPECT_EQ(report.find("also held by process " + std::to_string(harness.Pid())), std::string::npos) << report;

  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  // Reaping the child first ensures it holds the line no longer when the last checks run.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_EQ(harness.LineHolders(), std::vector<pid_t>{harness.Pid()});
  EXPECT_EQ(harness.Descriptors().find("also held by"), std::string::npos);
}

// Runs termsim with args; its exit status and what it wrote to stdout.
std::pair<int, std::string> RunTermsim(std::vector<std::string> args) {
  args.insert(args.begin(), {KX_TERMSIM, "--agent", KX_STANDIN_AGENT, "--timeout", "20"});
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive in this frame until execv has copied
  // them.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  // In the child, stdout is redirected into the pipe; status 127 signals that execv failed.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end, so the read loop ends at end of file once the child
  // exits.
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1, the same as a failed pipe.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(Termsim, GetsAPageThroughTheAgent) {
  LoopbackServer ok({ServerMode::kHttp, 0, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"});
  LoopbackServer missing({ServerMode::kHttp, 0, "HTTP/1.0 404 Not Found\r\n\r\n"});
  ASSERT_TRUE(ok.Ok() && missing.Ok());

  // termsim prints the raw response, headers included, on stdout.
  const auto [status, out] = RunTermsim({"--get", "http://127.0.0.1:" + std::to_string(ok.Port()) + "/index.html"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  const Bytes request = ok.Received(0);
  EXPECT_EQ(std::string(request.begin(), request.end()),
            "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(ok.Port()) +
                "\r\nConnection: close\r\n\r\n");

  // A 404 gives exit status 1. A host name instead of a dotted address, or a missing --bytes,
  // gives 2.
  EXPECT_EQ(RunTermsim({"--get", "http://127.0.0.1:" + std::to_string(missing.Port()) + "/"}).first, 1);
  EXPECT_EQ(RunTermsim({"--get", "http://localhost/"}).first, 2);
  EXPECT_EQ(RunTermsim({"--echo", "127.0.0.1:1"}).first, 2);  // --bytes missing
}

TEST(Termsim, TransferModesPrintTheirFigures) {
  LoopbackServer echo({ServerMode::kEcho});
  // The source server sends 100000 bytes, which the download must report exactly.
  LoopbackServer source({ServerMode::kSource, 100000});
  LoopbackServer sink({ServerMode::kSink});
  ASSERT_TRUE(echo.Ok() && source.Ok() && sink.Ok());
  const std::string echoAt = "127.0.0.1:" + std::to_string(echo.Port());

  auto [status, out] = RunTermsim({"--echo", echoAt, "--bytes", "100000"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("mode=echo bytes=100000 seconds=", 0), 0u) << out;

  std::tie(status, out) = RunTermsim({"--download", "127.0.0.1:" + std::to_string(source.Port())});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("mode=download bytes=100000 ", 0), 0u) << out;

  std::tie(status, out) = RunTermsim({"--upload", "127.0.0.1:" + std::to_string(sink.Port()), "--bytes", "70000"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("mode=upload bytes=70000 ", 0), 0u) << out;
  // Acknowledged by the agent is not yet written to the server: the program
  // may end before the last bytes have left the agent, so only a prefix is sure.
  const Bytes arrived = sink.Received(0);
  // Whatever prefix arrived must match Pattern from offset 0.
  EXPECT_EQ(arrived, Pattern(0, arrived.size()));

  // Five round trips at rate 11520 must report a median in microseconds.
  std::tie(status, out) = RunTermsim({"--latency", echoAt, "--count", "5", "--rate", "11520"});
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find(" rounds=5 median_us="), std::string::npos) << out;
}

}  // namespace
