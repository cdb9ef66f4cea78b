// The card-number mask's microbenchmarks, for any class with its interface
// (Scan, Undecided): the bytes of a stream in pieces, each kept until
// decided. The includer includes the mask's header.
#ifndef KX_BENCH_MASKBENCH_H
#define KX_BENCH_MASKBENCH_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/BenchData.h"

namespace kxbench {

// Masks the pieces one after another, round and round.
template <class Mask>
void MaskPieces(benchmark::State& state, const std::vector<std::vector<unsigned char>>& pieces) {
  Mask mask;
  std::vector<unsigned char> bytes;
  uint64_t base = 0;
  size_t next = 0;
  int64_t scanned = 0;
  for (auto _ : state) {
    bytes.insert(bytes.end(), pieces[next].begin(), pieces[next].end());
    mask.Scan(bytes.data(), base, bytes.size());
    const uint64_t keep = mask.Undecided();
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep - base));
    base = keep;
    scanned += static_cast<int64_t>(pieces[next].size());
    next = (next + 1) % pieces.size();
  }
  state.SetBytesProcessed(scanned);
}

// Arbitrary bytes in pieces of the argument's size (a socket log's 4096-byte reads).
template <class Mask>
void MaskArbitrary(benchmark::State& state) {
  std::vector<std::vector<unsigned char>> pieces;
  for (uint32_t seed = 1; seed <= 64; ++seed) pieces.push_back(Arbitrary(static_cast<uint32_t>(state.range(0)), seed));
  MaskPieces<Mask>(state, pieces);
}

// 4096-byte pieces of packed digits: every byte two decimal digits.
template <class Mask>
void MaskPacked(benchmark::State& state) {
  std::vector<unsigned char> piece;
  for (uint32_t i = 0; piece.size() < 4096; ++i) piece.push_back(static_cast<unsigned char>((i * 7 % 10) << 4 | (i * 3 % 10)));
  MaskPieces<Mask>(state, {piece});
}

// 4096-byte pieces of text: an HTTP exchange with JSON, numbers and words.
template <class Mask>
void MaskText(benchmark::State& state) {
  const std::string unit =
      "POST /pay?amount=1234.56&terminalSN=123456789 HTTP/1.1\r\nHost: 10.0.0.5\r\nContent-Length: 96\r\n\r\n"
      "{\"amount\":\"1234.56\",\"currency\":978,\"rrn\":\"123456789012\",\"time\":\"2026-12-15T23:04:00\"}\r\n";
  std::vector<unsigned char> piece;
  while (piece.size() < 4096) piece.insert(piece.end(), unit.begin(), unit.end());
  piece.resize(4096);
  MaskPieces<Mask>(state, {piece});
}

}  // namespace kxbench

#endif  // KX_BENCH_MASKBENCH_H
