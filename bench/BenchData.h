// Test data for the microbenchmarks.
#ifndef KX_BENCH_BENCHDATA_H
#define KX_BENCH_BENCHDATA_H

#include <cstdint>
#include <vector>

namespace kxbench {

// Arbitrary bytes of every value, the same on every run (a linear
// congruential sequence): about one byte in 128 is a SLIP special byte,
// as in compressed or encrypted payload.
inline std::vector<unsigned char> Arbitrary(uint32_t length, uint32_t seed = 1) {
  std::vector<unsigned char> bytes(length);
  uint32_t state = seed;
  for (unsigned char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(state >> 24);
  }
  return bytes;
}

}  // namespace kxbench

#endif  // KX_BENCH_BENCHDATA_H
