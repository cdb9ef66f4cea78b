// Microbenchmark of the whole serial stack below the packets: one frame
// level sends 1 MiB by stop-and-wait to another over an in-memory line,
// through the read-ahead connection and SLIP on both ends, with every
// portion checked, acknowledged and delivered.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/T_BinaryData.h"
#include "gateway/SLIP.h"
#include "gateway/TFrameLevel.h"
#include "platform/TBufferedConnection.h"
#include "bench/BenchData.h"
#include "bench/MemoryLine.h"

namespace {

using kxbench::MemoryLine;
using kxbench::StillTimer;

constexpr uint32_t kMiB = 1 << 20;
constexpr uint32_t kChunk = 4096;  // what the serial manager hands down per network read
// Receive steps per MiB that cannot be needed: each portion takes a few.
constexpr uint64_t kStepLimit = 64 * (kMiB / TFrameLevel::kMaxPortion);


// The stack the agent builds on its serial line, here on one end of memory:
// with timers that never run out, or with the system's, as the agent has
// them (each of their questions a clock read).
TFrameLevel* NewStack(IConnection* end, bool systemTimers) {
  if (systemTimers) return new TFrameLevel(new SLIP(new TBufferedConnection(end)));
  return new TFrameLevel(new SLIP(new TBufferedConnection(end, new StillTimer)), new StillTimer);
}

void BM_FrameLevelMiB(benchmark::State& state, bool systemTimers) {
  const std::vector<unsigned char> bytes = kxbench::Arbitrary(kMiB);
  MemoryLine line;
  const std::unique_ptr<TFrameLevel> sender(NewStack(line.NewEndA(), systemTimers));
  const std::unique_ptr<TFrameLevel> receiver(NewStack(line.NewEndB(), systemTimers));
  for (auto _ : state) {
    uint32_t queued = 0;
    uint32_t delivered = 0;
    uint64_t steps = 0;
    while (delivered < kMiB) {
      // The serial manager's rule: no more from the network while backlogged.
      if (queued < kMiB && !sender->IsBacklogged()) {
        const uint32_t length = std::min(kChunk, kMiB - queued);
        if (!sender->SendData(T_BinaryData(bytes.data() + queued, length))) {
          state.SkipWithError("the sender went offline");
          return;
        }
        queued += length;
      } else {
        sender->ReceiveData();  // takes in the next acknowledgement
      }
      const T_BinaryData piece = receiver->ReceiveData();
      if (piece.Length() > kMiB - delivered ||
          std::memcmp(piece.GetData(), bytes.data() + delivered, piece.Length()) != 0) {
        state.SkipWithError("the receiver got other bytes than were sent");
        return;
      }
      delivered += piece.Length();
      if (++steps > kStepLimit) {
        state.SkipWithError("the transfer stalled");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}
BENCHMARK_CAPTURE(BM_FrameLevelMiB, still_timers, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FrameLevelMiB, system_timers, true)->Unit(benchmark::kMillisecond);

}  // namespace
