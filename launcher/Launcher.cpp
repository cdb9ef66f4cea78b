// launcher: keeps the agent running, installing pending updates of it and of its sibling programs before each start.
// Every name is relative to the working directory, which must be the directory of the programs.
#include <cstdint>
#include <ctime>

#include "launcher/FileUpdate.h"

const char* const cAgentName = "kx_agent";      // updated first; the only program started
const char* const cTravoName = "vq_travo";      // sibling programs: only kept up to date
const char* const cMainName = "kxcore.out";
const char* const cUpdaterName = "kxupdater";

namespace {
constexpr uint32_t cRestartPauseMsec = 10000;  // between an agent's end and the next installation pass
}

// One sleep; a sleep cut short by a signal is not resumed.
void WaitMsec(uint32_t msec) {
  timespec duration{};
  duration.tv_sec = static_cast<time_t>(msec / 1000);
  duration.tv_nsec = static_cast<long>(msec % 1000) * 1000000L;
  nanosleep(&duration, nullptr);
}

int main(int, char* argv[]) {
  for (;;) {
    UpdateExeFile(cAgentName);
    UpdateExeFile(cTravoName);
    UpdateExeFile(cMainName);
    UpdateExeFile(cUpdaterName);
    // The agent gets the launcher's own argument vector; how it ended does not matter.
    LaunchAndWaitForReturn(cAgentName, argv);
    WaitMsec(cRestartPauseMsec);
  }
}
