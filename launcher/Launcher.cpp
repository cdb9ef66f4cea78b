// launcher: keeps the agent running, installing pending updates of it and of its sibling programs before each start.
// Every name is relative to the working directory, which must be the directory of the programs. SIGTERM, SIGINT
// and SIGHUP stop the launcher and its agent together; killed outright, it takes the agent with it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "launcher/FileUpdate.h"
#include "launcher/Probation.h"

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

// What keeps each program's update from being installed, said once (see UpdateExeFile).
struct TProgramRemarks {
  TRemark agent;
  TRemark travo;
  TRemark main;
  TRemark updater;
};

// One installation pass; true when it installed a new agent.
bool InstallUpdates(TProgramRemarks& remarks) {
  const TDirectoryHold hold;
  const bool agentInstalled = UpdateExeFile(cAgentName, remarks.agent);
  UpdateExeFile(cTravoName, remarks.travo);
  UpdateExeFile(cMainName, remarks.main);
  UpdateExeFile(cUpdaterName, remarks.updater);
  return agentInstalled;
}

// Puts the agent that the last installation replaced back in place of one that was refused; true when it is back.
bool RefuseInstalledAgent(const std::string& why) {
  const TDirectoryHold hold;
  return RefuseInstalledProgram(cAgentName, why);
}

uint64_t MonotonicMsec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Starts the agent, unless a stop signal has come, and waits until it ends. The agent gets the launcher's own
// argument vector. An agent that ended because the launcher was stopped is not judged: the launcher ends here.
TProgramEnd RunAgent(char* const* argv) {
  if (const int signal = WaitForStopSignal(0)) {
    EndBySignal(signal);
  }
  TProgramEnd end;
  const uint64_t start = MonotonicMsec();
  end.waitStatus = LaunchAndWaitForReturn(cAgentName, argv, &end.startError);
  end.runMsec = MonotonicMsec() - start;
  if (const int signal = WaitForStopSignal(0)) {
    EndBySignal(signal);
  }
  return end;
}

}  // namespace

// One sleep, cut short by a stop signal: the signal, or 0 when the time has passed.
int WaitMsec(uint32_t msec) { return WaitForStopSignal(msec); }

int main(int, char* argv[]) {
  HoldStopSignals();
  TProgramRemarks remarks;
  TProbation probation;  // of the agent installed last
  for (;;) {
    if (InstallUpdates(remarks)) {
      probation.Begin();
    }
    switch (probation.Judge(RunAgent(argv))) {
      case TVerdict::kNotJudged:
      case TVerdict::kOnProbation:
      case TVerdict::kKept:
        break;
      case TVerdict::kKeptThoughItEnded:
        std::fprintf(stderr, "%s%s installed, but it ended within %u s of its start (exit status 0); it is kept\n",
                     cAgentName, cNew, static_cast<unsigned>(TProbation::cEarlyEndMsec / 1000));
        break;
      case TVerdict::kRefused:
        // The agent it replaced is started at once, and not judged: it ran before.
        if (RefuseInstalledAgent(probation.Reason())) {
          RunAgent(argv);
        }
        break;
    }
    if (const int signal = WaitMsec(cRestartPauseMsec)) {
      EndBySignal(signal);
    }
  }
}
