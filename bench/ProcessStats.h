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

// Times every thread of pid went to sleep of its own accord (voluntary
// context switches): each is a wait that ended in a wake-up.
std::optional<uint64_t> ProcessWakeUps(pid_t pid);

}  // namespace kxbench

#endif  // KX_BENCH_PROCESSSTATS_H
