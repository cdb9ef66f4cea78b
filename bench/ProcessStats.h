// ProcessStats: what the scheduler counted for a process, read from /proc,
// so the relay benchmark reads the agent and the stop-and-wait floor alike.
#ifndef KX_BENCH_PROCESSSTATS_H
#define KX_BENCH_PROCESSSTATS_H

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kxbench {

// Processor time (user and system) of every thread of pid so far, from the
// scheduler's nanosecond counts (/proc/<pid>/task/*/schedstat); nullopt
// when none could be read.
std::optional<double> ProcessCpuSeconds(pid_t pid);

// The user and system time of every thread of pid so far, from the clock
// ticks of /proc/<pid>/stat: each tick is counted where it fell, so over
// many ticks they tell how the processor time splits between the process's
// own code and the kernel.
struct UserSystemSeconds {
  double user = 0;
  double system = 0;
};
std::optional<UserSystemSeconds> ProcessUserSystemSeconds(pid_t pid);
// The kernel's share of the ticks between two readings.
std::optional<double> KernelShare(const std::optional<UserSystemSeconds>& before,
                                  const std::optional<UserSystemSeconds>& after);

// Times every thread of pid went to sleep of its own accord (voluntary
// context switches): each is a wait that ended in a wake-up.
std::optional<uint64_t> ProcessWakeUps(pid_t pid);

}  // namespace kxbench

#endif  // KX_BENCH_PROCESSSTATS_H
