// Scheduler counts of a process from /proc.
#include "bench/ProcessStats.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  for (const auto& task : std::filesystem::directory_iterator(TasksOf(pid), error)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t running = 0;
    if (in >> running) {
      nanoseconds += running;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return static_cast<double>(nanoseconds) / 1e9;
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
      switches += std::strtoull(line.c_str() + cKey.size(), nullptr, 10);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return switches;
}

}  // namespace kxbench
