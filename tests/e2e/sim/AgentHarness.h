// AgentHarness: runs a copy of the agent program as a user would install it,
// in a fresh temporary directory with its two settings files, with COM port 9
// ("ttyS99" in that directory) linked to a pseudo-terminal whose master the
// test drives (normally through a TerminalSim). The slave keeps the settings
// openpty gave it: putting the line into raw mode is the agent's job.
#ifndef KX_TESTS_E2E_SIM_AGENTHARNESS_H
#define KX_TESTS_E2E_SIM_AGENTHARNESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace termsim {

struct HarnessOptions {
  std::string agentPath;                                 // the built program to copy
  std::string programName = "kx_agent";                  // name of the copy, started as "./" + name
  std::optional<std::string> pinpadIni = "ComPort=9\n";  // "pinpad.ini"; nothing: no such file
  std::optional<std::string> agentIni = "Enabled=1\n";   // "agent.ini"; nothing: no such file
  bool linkPort = true;                                  // create "ttyS99" pointing at the slave
  // The child's standard error goes to this file of the directory; empty:
  // it shares the test's.
  std::string errorFile;
  // When not 0, the child runs as this user and its group (set after the
  // error file is opened); the test opens the directory to it.
  uid_t user = 0;
};

// Not copyable: it owns the directory, the pseudo-terminal and the child.
class AgentHarness {
 public:
  explicit AgentHarness(HarnessOptions options);
  ~AgentHarness();  // Stop()
  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  // Prepare() then Launch(); false with LastError() set when a step failed.
  bool Start();
  // The directory, the copy of the program, the settings files and the
  // pseudo-terminal with its link, without starting anything.
  bool Prepare();
  // Starts the copy as a child in the directory. The child is killed if the
  // thread that launched it ends, so launch from the test's main thread.
  bool Launch();
  const std::string& LastError() const { return lastError; }

  int MasterFd() const { return master; }  // -1 before Prepare(); owned by the harness
  int SlaveFd() const { return slave; }    // held open so the master keeps working between the agent's opens
  const std::string& SlaveName() const { return slaveName; }
  const std::string& Dir() const { return dir; }
  std::string PathOf(const std::string& name) const { return dir + "/" + name; }
  pid_t Pid() const { return pid; }  // -1 when not running

  // The line vanishes, as an adapter unplugged: the pseudo-terminal is
  // closed, so the agent's side of it hangs up, and "ttyS99" is removed. A
  // simulator on MasterFd() is to be destroyed first.
  bool DropLine();
  // A new pseudo-terminal behind "ttyS99" (and MasterFd()), as an adapter
  // plugged back.
  bool NewLine();

  // Files in the directory, written through a temporary name and rename, so
  // the agent never reads half a file.
  bool WriteFile(const std::string& name, const std::string& content);
  bool WriteAgentIni(const std::string& content) { return WriteFile("agent.ini", content); }
  bool RemoveFile(const std::string& name);
  std::optional<std::string> ReadFile(const std::string& name) const;
  std::vector<std::string> TraceFiles() const;  // names in "Trace", sorted; none when it does not exist

  // The exit status (128 + signal when a signal ended it) once the child has
  // ended within timeout; nothing while it runs. Reaps it.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool IsRunning();
  // Whether the agent holds the port open, seen from /proc/<pid>/fd.
  bool AgentHasPortOpen() const;
  // The processes other than the test that hold the line open, the agent
  // among them while it serves it; from /proc, sorted.
  std::vector<pid_t> LineHolders() const;
  // For a failure's message: the line's own name, every other process that
  // holds it (number, name and working directory), and each of the agent's
  // descriptors with what it names ("3 -> /dev/pts/4"), one a line.
  std::string Descriptors() const;
  // For a failure's message: every file in "Trace" with its size and its
  // last tailBytes bytes.
  std::string TraceReport(size_t tailBytes = 4096) const;
  // The child's peak resident memory (VmHWM) in KiB, from /proc/<pid>/status.
  std::optional<uint64_t> PeakResidentKiB() const;
  // The child's resident memory now (VmRSS) in KiB.
  std::optional<uint64_t> ResidentKiB() const;
  // How many descriptors the child holds open, from /proc/<pid>/fd.
  std::optional<size_t> OpenDescriptors() const;
  // Blocked: the agent's side of the line takes no byte (its output is
  // stopped, as a terminal holding the line with flow control), so its
  // writes wait and then fail; unblocked, the line moves again.
  bool BlockLine(bool blocked);
  // The child's processor time so far (user + system), from /proc/<pid>/stat.
  std::optional<double> CpuSeconds() const;

  // Kills the child (SIGTERM, SIGKILL after 2 s), closes the
  // pseudo-terminal and removes the directory. Safe to call twice.
  void Stop();
  // Kills the child only; the directory stays for inspection.
  void Kill();

 private:
  bool Fail(const std::string& what);  // records what failed with errno; false
  bool OpenLine();  // the pseudo-terminal, and its link when options.linkPort
  std::optional<uint64_t> StatusKiB(const std::string& field) const;  // a "Vm...:" line of /proc/<pid>/status

  const HarnessOptions options;
  std::string dir;
  std::string slaveName;
  std::string lastError;
  int master = -1;  // owned
  int slave = -1;   // owned
  pid_t pid = -1;
};

// Asks done every 20 ms until it is true or limit has passed (then once
// more): whether it came true.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The path with every link resolved; empty when it does not exist.
std::string Canonical(const std::string& path);

}  // namespace termsim

#endif  // KX_TESTS_E2E_SIM_AGENTHARNESS_H
