// MemoryLine: two connections joined back to back in memory, so the serial
// stack of both ends of a link can be driven at full speed in one thread,
// with no descriptor, no pseudo-terminal and no waiting.
#ifndef KX_BENCH_MEMORYLINE_H
#define KX_BENCH_MEMORYLINE_H

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/Error.h"
#include "platform/IConnection.h"
#include "platform/ITimer.h"

namespace kxbench {

// Bytes written at the back and read from the front.
class ByteQueue {
 public:
  void Put(const unsigned char* data, uint32_t length) { bytes.insert(bytes.end(), data, data + length); }
  uint32_t Take(unsigned char* buffer, uint32_t size) {
    const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(bytes.size() - head));
    std::memcpy(buffer, bytes.data() + head, n);
    head += n;
    if (head == bytes.size()) {
      bytes.clear();
      head = 0;
    }
    assert(head <= bytes.size());
    return n;
  }

 private:
  std::vector<unsigned char> bytes;  // invariant: head <= bytes.size(); bytes before head are read
  size_t head = 0;
};

// One end of the line: what it sends the other end receives. Never fails,
// never refuses a byte; Receive returns 0 when nothing waits.
class MemoryEnd : public IConnection {
 public:
  // Neither queue is owned: the MemoryLine holds both.
  MemoryEnd(ByteQueue& in, ByteQueue& out) : in(in), out(out) {}
  MemoryEnd(const MemoryEnd&) = delete;
  MemoryEnd& operator=(const MemoryEnd&) = delete;

  int Send(const unsigned char* data, uint32_t length) override {
    out.Put(data, length);
    return static_cast<int>(length);
  }
  int Receive(unsigned char* buffer, uint32_t size) override { return static_cast<int>(in.Take(buffer, size)); }
  uint32_t GetPeerAddress() override { return 0; }
  CONNSTATE GetState() override { return CONN_CONNECTED; }
  Error GetLastError() override { return Error(0); }

 private:
  ByteQueue& in;
  ByteQueue& out;
};

// The two queues of a line; it must outlive both ends.
struct MemoryLine {
  ByteQueue aToB;
  ByteQueue bToA;
  IConnection* NewEndA() { return new MemoryEnd(bToA, aToB); }  // the caller owns the end
  IConnection* NewEndB() { return new MemoryEnd(aToB, bToA); }
};

// A timer that never expires: in memory an acknowledgement is never late,
// and the benchmark must not read the clock inside the layers it measures.
class StillTimer : public ITimer {
 public:
  bool IsExpired() override { return false; }
  void Restart(uint32_t) override {}
  uint32_t GetElapsedMsec() override { return 0; }
  uint32_t GetRemainingMsec() override { return 0xFFFFFFFFu; }
};

}  // namespace kxbench

#endif  // KX_BENCH_MEMORYLINE_H
