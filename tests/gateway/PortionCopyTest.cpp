// Taking a portion off the front of the frame level's queue copies that
// portion, not what stays queued: the bytes allocated while a full queue
// drains stay a small multiple of the bytes sent; and a packet is built in
// one buffer of its own size. This program counts every allocation, so it
// runs apart from the other tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "ByteHelpers.h"
#include "FakeConnection.h"
#include "FakeTimer.h"
#include "SerialWire.h"
#include "gateway/TFrameLevel.h"
#include "gateway/TSerialPacket.h"

namespace {

size_t allocatedBytes = 0;  // by operator new, since the program started

}  // namespace

void* operator new(std::size_t size) {
  allocatedBytes += size;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

TEST(PortionCopy, DrainingAFullQueueCopiesEachByteAFewTimes) {
  auto line = std::make_shared<FakeLine>();
  auto clock = std::make_shared<FakeClock>();
  TFrameLevel level(new SLIP(new FakeConnection(line)), new FakeTimer(clock, 0));
  const Bytes data = Counting(TFrameLevel::kMaxPendingBytes);
  ASSERT_TRUE(level.SendData(Data(data)));
  // What the test itself needs is allocated before counting.
  line->sent.reserve(4 * data.size());
  std::vector<Bytes> acks;
  for (unsigned seq = 0; seq < 256; ++seq) acks.push_back(Wire(Frame(kAck, static_cast<unsigned char>(seq), {})));

  const size_t before = allocatedBytes;
  for (unsigned seq = 1; level.GetPendingBytes() > 0 && seq < 1000; ++seq) {
    line->Feed(acks[seq % 256]);
    level.ReceiveData();
  }
  const size_t during = allocatedBytes - before;
  EXPECT_EQ(level.GetPendingBytes(), 0u);
  // Copying what stays at each of the 258 portions would allocate about
  // 129 times the queue.
  EXPECT_LT(during, 24 * data.size()) << "bytes allocated while " << data.size() << " bytes went out";
}

TEST(PacketCopy, ADataPacketIsBuiltInABufferOfItsSize) {
  const TSerialPacket packet(TSerialPacket::kDataIn, 1, Data(Counting(4096)));
  const size_t before = allocatedBytes;
  const T_BinaryData wire = packet.BuildPacket();
  const size_t during = allocatedBytes - before;
  EXPECT_EQ(wire.Length(), TSerialPacket::kFieldsOffset + 4096);
  // Its bytes and the block that holds them; appended to the head, the
  // data would have grown the buffer to twice its size.
  EXPECT_LE(during, wire.Length() + 64) << "bytes allocated to build a packet of " << wire.Length();
}

}  // namespace
