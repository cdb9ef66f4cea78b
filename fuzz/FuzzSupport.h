// What every fuzz target shares: a check that holds in every build type
// (assert is off in release builds, and the replayed corpora run there too),
// and a reader that turns the fuzzer's bytes into choices and chunks.
#ifndef KX_FUZZ_FUZZSUPPORT_H
#define KX_FUZZ_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

[[noreturn]] inline void FuzzCheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

#define FUZZ_CHECK(condition) ((condition) ? static_cast<void>(0) : FuzzCheckFailed(#condition, __FILE__, __LINE__))

// Reads the input from the front; past its end every read gives zeros or
// nothing, so a target can read what it needs without counting.
class FuzzInput {
 public:
  using Bytes = std::vector<unsigned char>;

  FuzzInput(const uint8_t* data, size_t size) : data(data), size(size) {}

  bool Empty() const { return position == size; }
  size_t Remaining() const { return size - position; }

  uint8_t Byte() { return position < size ? data[position++] : 0; }
  // Most significant byte first; the reads are sequenced one by one.
  uint16_t Word() {
    const unsigned high = Byte();
    return static_cast<uint16_t>((high << 8) | Byte());
  }
  uint32_t Dword() {
    const uint32_t high = Word();
    return (high << 16) | Word();
  }
  bool Flag() { return (Byte() & 1) != 0; }

  // Up to n bytes: fewer when the input ends first.
  Bytes Take(size_t n) {
    const size_t count = n < Remaining() ? n : Remaining();
    Bytes out(data + position, data + position + count);
    position += count;
    return out;
  }
  Bytes Rest() { return Take(Remaining()); }

 private:
  const uint8_t* data;
  size_t size;
  size_t position = 0;  // never above size
};

#endif  // KX_FUZZ_FUZZSUPPORT_H
