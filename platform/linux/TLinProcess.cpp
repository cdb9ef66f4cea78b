// Stop signals and the hold on the executable's directory.
#include "platform/linux/TLinProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>

#include "platform/linux/TLinFileSystem.h"

namespace {

void (*gOnStop)() = nullptr;  // set once, before the handlers are installed

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  if (gOnStop != nullptr) gOnStop();
  errno = saved;
}

}  // namespace

void TLinProcess::CatchStopSignals(void (*onStop)()) {
  gOnStop = onStop;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal the process was started to ignore (nohup ignores SIGHUP) stays ignored.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    static_cast<void>(::sigaction(signal, &action, nullptr));
  }
}

bool TLinProcess::HoldExecutableDirectory() {
  const std::string executable = TLinFileSystem::ExecutablePath();
  const std::string::size_type slash = executable.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string directory = slash == 0 ? std::string("/") : executable.substr(0, slash);
  // Kept open, and so locked, until the process ends; no program it starts
  // inherits it.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  return true;
}
