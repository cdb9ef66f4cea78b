// launcher: keeps the agent running, installing pending updates of it and of its sibling programs before each start.
// Every name is relative to the working directory, which must be the directory of the programs. SIGTERM, SIGINT
// and SIGHUP stop the launcher and its agent together; killed outright, it takes the agent with it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "launcher/FileUpdate.h"

const char* const cAgentName = "kx_agent";      // updated first; the only program started
const char* const cTravoName = "vq_travo";      // sibling programs: only kept up to date
const char* const cMainName = "kxcore.out";
const char* const cUpdaterName = "kxupdater";

namespace {
constexpr uint32_t cRestartPauseMsec = 10000;  // between an agent's end and the next installation pass
constexpr uint32_t cBusyRetryMsec = 1000;      // between two looks whether an agent of this directory still runs

// Holds the programs' directory for one installation pass. Every agent of the directory holds a shared lock on
// it while it runs, and a pass takes it exclusively, so the pass waits while any agent of this directory runs
// (one left by an earlier launcher that is still ending, say) and while another launcher installs here. A
// stop signal ends the launcher while it waits. Not copyable.
class TDirectoryHold {
 public:
  TDirectoryHold() : mFd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    bool said = false;
    while (mFd >= 0 && flock(mFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      if (!said) {
        std::fprintf(stderr, "Waiting for the %s running in this directory to end\n", cAgentName);
        said = true;
      }
      if (const int signal = WaitForStopSignal(cBusyRetryMsec)) {
        EndBySignal(signal);
      }
    }
  }
  ~TDirectoryHold() {
    if (mFd >= 0) {
      close(mFd);  // also gives the lock back
    }
  }
  TDirectoryHold(const TDirectoryHold&) = delete;
  TDirectoryHold& operator=(const TDirectoryHold&) = delete;

 private:
  int mFd;  // owned; -1 when the directory cannot be opened (then nothing is held)
};

// One installation pass; true when it installed a new agent.
bool InstallUpdates() {
  const TDirectoryHold hold;
  const bool agentInstalled = UpdateExeFile(cAgentName);
  UpdateExeFile(cTravoName);
  UpdateExeFile(cMainName);
  UpdateExeFile(cUpdaterName);
  return agentInstalled;
}

// Puts the agent that the last installation replaced back in place of one that could not be started; true when
// it is back.
bool RefuseInstalledAgent(int startError) {
  const TDirectoryHold hold;
  return RefuseInstalledProgram(cAgentName, startError);
}

// Starts the agent, unless a stop signal has come, and waits until it ends. The agent gets the launcher's own
// argument vector; how it ended does not matter once it ran. Returns the errno of a start that failed, else 0.
int RunAgent(char* const* argv) {
  if (const int signal = WaitForStopSignal(0)) {
    EndBySignal(signal);
  }
  int startError = 0;
  LaunchAndWaitForReturn(cAgentName, argv, &startError);
  return startError;
}

}  // namespace

// One sleep, cut short by a stop signal: the signal, or 0 when the time has passed.
int WaitMsec(uint32_t msec) { return WaitForStopSignal(msec); }

int main(int, char* argv[]) {
  HoldStopSignals();
  for (;;) {
    const bool agentInstalled = InstallUpdates();
    const int startError = RunAgent(argv);
    // An agent just installed that cannot be started at all is taken back, and the one it replaced is started
    // at once. That one is not judged: it ran before.
    if (agentInstalled && startError != 0 && RefuseInstalledAgent(startError)) {
      RunAgent(argv);
    }
    if (const int signal = WaitMsec(cRestartPauseMsec)) {
      EndBySignal(signal);
    }
  }
}
