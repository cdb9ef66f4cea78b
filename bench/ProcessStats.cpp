// Scheduler counts of a process from /proc.
#include "bench/ProcessStats.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kxbench {

namespace {

std::filesystem::path TasksOf(pid_t pid) { return "/proc/" + std::to_string(pid) + "/task"; }

}  // namespace

std::optional<double> ProcessCpuSeconds(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code error;
  uint64_t nanoseconds = 0;
  bool any = false;
  // The error_code form of the iterator does not throw: if the process is gone, the loop simply
  // runs zero times.
  for (const auto& task : std::filesystem::directory_iterator(TasksOf(pid), error)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t running = 0;
    // A thread that ended between the listing and this read is skipped, so the sum covers only the
    // threads still readable.
    if (in >> running) {
      nanoseconds += running;
      any = true;
    }
  }
  // No readable thread gives nullopt rather than a false zero.
  if (!any) return std::nullopt;
  return static_cast<double>(nanoseconds) / 1e9;
}

std::optional<UserSystemSeconds> ProcessUserSystemSeconds(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name, in parentheses, may hold blanks: the fields are
  // counted from its closing one. utime and stime are fields 14 and 15;
  // state, field 3, is the first after the name.
  const size_t name = stat.rfind(')');
  if (name == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name + 1));
  std::string skipped;
  // After the name, the state is field 3, so these eleven reads consume fields 3 through 13 and
  // leave utime next.
  for (int index = 3; index < 14 && fields >> skipped; ++index) {
  }
  uint64_t userTicks = 0;
  uint64_t systemTicks = 0;
  if (!(fields >> userTicks >> systemTicks)) return std::nullopt;
  // Ticks become seconds by the system's tick rate: at 100 a second, 250 ticks are 2.5 s.
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (perSecond <= 0) return std::nullopt;
  const auto ticks = static_cast<double>(perSecond);
  return UserSystemSeconds{static_cast<double>(userTicks) / ticks, static_cast<double>(systemTicks) / ticks};
}

std::optional<double> KernelShare(const std::optional<UserSystemSeconds>& before,
                                  const std::optional<UserSystemSeconds>& after) {
  if (!before || !after) return std::nullopt;
  const double user = after->user - before->user;
  const double system = after->system - before->system;
  // No time passed, or a reading went backwards: nullopt instead of dividing by zero. Example:
  // user 0.3 s and system 0.1 s give 0.1 / 0.4 = 0.25.
  if (user + system <= 0) return std::nullopt;
  return system / (user + system);
}

std::optional<uint64_t> ProcessWakeUps(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  static const std::string cKey = "voluntary_ctxt_switches:";
  std::error_code error;
  uint64_t switches = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(TasksOf(pid), error)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, cKey.size(), cKey) != 0) continue;
      // strtoull skips the blanks after the key, and the counts of every thread are added up.
      switches += std::strtoull(line.c_str() + cKey.size(), nullptr, 10);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return switches;
}

}  // namespace kxbench
