// StopAndWaitFloor: the least processor time a stop-and-wait relay needs on
// a paced serial line, for the relay benchmark to set the agent's figure
// beside. A responder on a pseudo-terminal pair of its own sends a download
// as the agent would, portion by portion, to the terminal simulator on the
// master side: for each portion one write of its frame, one wait for the
// ACK (a wake-up), one read of it and two plain log writes of the sizes the
// agent's traffic log writes for that portion. Everything else (building
// the frames, the packets and their CRCs) is done before it starts.
//
// The responder is a process of its own, and its processor time and
// wake-ups are read from /proc over the transfer, as the agent's are, so
// that the two figures are taken alike; its caller may run it while the
// agent's download runs, so that both see the machine in the same state.
#ifndef KX_BENCH_STOPANDWAITFLOOR_H
#define KX_BENCH_STOPANDWAITFLOOR_H

#include <cstdint>
#include <optional>
#include <string>

namespace kxbench {

struct FloorResult {
  std::string failure;     // empty when every byte reached the simulator in order
  uint64_t bytes = 0;      // payload the simulator received
  uint64_t portions = 0;   // frames the responder wrote
  uint64_t reads = 0;      // reads it made of the line, for the ACKs
  double seconds = 0;
  double cpuSeconds = 0;   // the responder process's
  std::optional<double> kernelShare;  // of cpuSeconds (KernelShare)
  std::optional<uint64_t> wakeUps;  // the responder's voluntary context switches
};

// payloadBytes through kDataIn packets of socket 1 at bytesPerSecond (the
// simulator's pace); logDir: a directory for the two log files.
FloorResult RunStopAndWaitFloor(uint64_t payloadBytes, uint32_t bytesPerSecond, const std::string& logDir,
                                uint64_t limitSeconds);

}  // namespace kxbench

#endif  // KX_BENCH_STOPANDWAITFLOOR_H
