// Microbenchmarks of the per-byte work of the serial protocol: the CRC-16,
// SLIP stuffing and unstuffing, and building and parsing packets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "foundation/FormatConverters.h"
#include "foundation/T_BinaryData.h"
#include "gateway/SLIP.h"
#include "gateway/TSerialPacket.h"
#include "bench/BenchData.h"

namespace {

using kxbench::Arbitrary;

void BM_CountCrc(benchmark::State& state) {
  const std::vector<unsigned char> data = Arbitrary(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(CountCrc(data.data(), static_cast<int>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// An ACK, the largest data frame, a packet of network data.
BENCHMARK(BM_CountCrc)->Arg(5)->Arg(260)->Arg(4096);

// The largest data frame: arbitrary payload (about one byte in 128 needs an
// escape) or nothing but C0 and DB (every byte does).
T_BinaryData LargestFrame(bool allSpecial) {
  std::vector<unsigned char> bytes = Arbitrary(260);
  if (allSpecial) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (i % 2 == 0) ? SLIP::kEnd : SLIP::kEsc;
  }
  return T_BinaryData(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void BM_SlipEscape(benchmark::State& state, bool allSpecial) {
  const T_BinaryData frame = LargestFrame(allSpecial);
  for (auto _ : state) benchmark::DoNotOptimize(SLIP::EscapeSpecialCharacters(frame));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.Length());
}
BENCHMARK_CAPTURE(BM_SlipEscape, arbitrary, false);
BENCHMARK_CAPTURE(BM_SlipEscape, all_special, true);

void BM_SlipUnescape(benchmark::State& state, bool allSpecial) {
  const T_BinaryData frame = LargestFrame(allSpecial);
  const T_BinaryData escaped = SLIP::EscapeSpecialCharacters(frame);
  for (auto _ : state) benchmark::DoNotOptimize(SLIP::RemoveEscapedCharacters(escaped));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.Length());
}
BENCHMARK_CAPTURE(BM_SlipUnescape, arbitrary, false);
BENCHMARK_CAPTURE(BM_SlipUnescape, all_special, true);

// A kDataIn packet as the serial manager builds one per network read.
void BM_PacketBuild(benchmark::State& state) {
  const std::vector<unsigned char> bytes = Arbitrary(static_cast<uint32_t>(state.range(0)));
  const T_BinaryData data(bytes.data(), static_cast<uint32_t>(bytes.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(TSerialPacket(TSerialPacket::kDataIn, 1, data).BuildPacket());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PacketBuild)->Arg(32)->Arg(4096);

// kDataOut packets taken one by one off the front of a received stream, as
// the serial manager does with its receive buffer.
void BM_PacketParse(benchmark::State& state) {
  constexpr int kPackets = 16;
  const std::vector<unsigned char> bytes = Arbitrary(static_cast<uint32_t>(state.range(0)));
  const T_BinaryData data(bytes.data(), static_cast<uint32_t>(bytes.size()));
  T_BinaryData stream;
  for (int i = 0; i < kPackets; ++i) stream += TSerialPacket(TSerialPacket::kDataOut, 1, data).BuildPacket();
  for (auto _ : state) {
    T_BinaryData rest = stream;
    for (int i = 0; i < kPackets; ++i) {
      const TSerialPacket packet(rest);
      benchmark::DoNotOptimize(packet.GetData().GetData());
    }
    if (rest.Length() != 0) state.SkipWithError("the stream did not parse into its packets");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPackets);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPackets * state.range(0));
}
BENCHMARK(BM_PacketParse)->Arg(32)->Arg(4096);

}  // namespace
