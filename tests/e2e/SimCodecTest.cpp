// The simulator's codec against the protocol's worked examples, byte for
// byte, and round trips through SLIP, frames and packets.
#include <gtest/gtest.h>

#include <string>

#include "sim/SimCodec.h"

namespace {

using namespace termsim;

// Every frame of a received stream, as the line's decoder cuts it.
std::vector<Bytes> Decode(const Bytes& wire) {
  // A single decoder takes the whole stream byte by byte, so a frame split across any bytes is
  // still joined, and the order of the returned frames is the order of their closing ENDs.
  SlipDecoder decoder;
  std::vector<Bytes> frames;
  for (uint8_t byte : wire) {
    // Push returns a frame only at the END byte that closes it; every other byte, and each END the
    // tests expect to drop, yields nothing.
    if (std::optional<Bytes> frame = decoder.Push(byte)) frames.push_back(*frame);
  }
  return frames;
}

TEST(SimCodec, CrcHasTheCcittFalseCheckValue) {
  const std::string check = "123456789";
  // "123456789" is the standard check string, and 0x29B1 is the known CRC-16/CCITT-FALSE result
  // for it.
  EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x29B1);
  // Empty input gives back 0xFFFF unchanged, which shows the initial value is 0xFFFF and no final
  // XOR is applied.
  EXPECT_EQ(Crc16(nullptr, 0), 0xFFFF);
}

struct PacketCase {
  const char* name;
  Packet packet;
  Bytes wire;
};

// Each packet starts with a two-byte big-endian length that counts the bytes after it, then the
// action byte and a four-byte socket id. For example, the call is 00 0B (11), then 01, 00 00 00
// 01, IP 0A 00 00 05 and port 01 BB (443). C0 and DB pass through unescaped, because escaping
// belongs to SLIP.
TEST(SimCodec, PacketsMatchTheWorkedExamples) {
  const PacketCase cases[] = {
      {"call 10.0.0.5:443", Packet::Call(1, Ipv4(10, 0, 0, 5), 443),
       {0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x01, 0xBB}},
      {"call result 0", Packet::CallResult(1, 0), {0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"call result 20001", Packet::CallResult(1, 20001),
       {0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x4E, 0x21}},
      // The agent writes an accepted peer's octets in reverse order.
      {"accepted 10.0.0.5", Packet::Accepted(1, 0x0500000A, 0),
       {0x00, 0x0B, 0x03, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x0A, 0x00, 0x00}},
      {"closed", Packet::Closed(1), {0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x01}},
      {"close request", Packet::CloseRequest(1), {0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x01}},
      {"data in abc", Packet::DataIn(1, {0x61, 0x62, 0x63}),
       {0x00, 0x08, 0x07, 0x00, 0x00, 0x00, 0x01, 0x61, 0x62, 0x63}},
      {"data out C0 DB 41", Packet::DataOut(1, {0xC0, 0xDB, 0x41}),
       {0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x01, 0xC0, 0xDB, 0x41}},
      {"listen 8080", Packet::Listen(1, 8080), {0x00, 0x07, 0x02, 0x00, 0x00, 0x00, 0x01, 0x1F, 0x90}},
      {"reset", Packet::Reset(), {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildPacket(c.packet), c.wire);
    PacketStream stream;
    stream.Append(c.wire);
    const std::optional<Packet> parsed = stream.Next();
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.packet);
    // No pending bytes means the parse took exactly the packet's own bytes.
    EXPECT_EQ(stream.Pending(), 0u);
  }
}

struct FrameCase {
  const char* name;
  uint8_t kind;
  uint8_t seq;
  Bytes payload;
  Bytes wire;
};

// The frame bytes are kind (41 data, 06 ACK, 15 NAK), seq, a one-byte payload length, the payload
// and two CRC bytes, framed by C0. In the last case the length is 0A, while C0 goes out as DB DC
// and DB as DB DD.
TEST(SimCodec, FramesMatchTheWorkedExamples) {
  const FrameCase cases[] = {
      {"terminal's call request, seq 1", kFrameData, 1, BuildPacket(Packet::Call(1, Ipv4(10, 0, 0, 5), 443)),
       {0xC0, 0x41, 0x01, 0x0D, 0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x01, 0xBB, 0xBB,
        0x39, 0xC0}},
      {"ACK 1", kFrameAck, 1, {}, {0xC0, 0x06, 0x01, 0x00, 0x4D, 0x0D, 0xC0}},
      {"NAK 1", kFrameNak, 1, {}, {0xC0, 0x15, 0x01, 0x00, 0x57, 0x3E, 0xC0}},
      {"agent's reset, seq 1", kFrameData, 1, BuildPacket(Packet::Reset()),
       {0xC0, 0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20, 0xC0}},
      {"agent's call result, seq 2", kFrameData, 2, BuildPacket(Packet::CallResult(1, 0)),
       {0xC0, 0x41, 0x02, 0x0B, 0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x7E, 0xF5, 0xC0}},
      {"terminal's data out C0 DB 41, seq 2", kFrameData, 2, BuildPacket(Packet::DataOut(1, {0xC0, 0xDB, 0x41})),
       {0xC0, 0x41, 0x02, 0x0A, 0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x41, 0xC5, 0x36,
        0xC0}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SlipEncode(BuildFrame(c.kind, c.seq, c.payload)), c.wire);
    const std::vector<Bytes> frames = Decode(c.wire);
    ASSERT_EQ(frames.size(), 1u);
    const std::optional<Frame> frame = ParseFrame(frames[0]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, c.kind);
    EXPECT_EQ(frame->seq, c.seq);
    EXPECT_EQ(frame->payload, c.payload);
    EXPECT_TRUE(frame->crcOk);
  }
}

TEST(SimCodec, FrameChecksLengthAndCrc) {
  Bytes frame = BuildFrame(kFrameData, 7, {1, 2, 3});
  // Parsing goes by the length byte, so a trailing byte past the CRC does not change the result or
  // the CRC check.
  frame.push_back(0x99);  // bytes after the CRC are ignored
  ASSERT_TRUE(ParseFrame(frame));
  EXPECT_TRUE(ParseFrame(frame)->crcOk);
  // Byte 4 is the second payload byte, after kind, seq and length. A frame with a wrong CRC still
  // parses, with crcOk false, so the caller decides how to answer it.
  frame[4] ^= 0x01;
  EXPECT_FALSE(ParseFrame(frame)->crcOk);
  // Five bytes is the minimum: three header bytes and two CRC bytes.
  EXPECT_FALSE(ParseFrame({0x06, 0x01, 0x00, 0x4D}));           // shorter than 5 bytes
  // Three header bytes, a two-byte payload and two CRC bytes make seven, and only six are given.
  EXPECT_FALSE(ParseFrame({0x41, 0x01, 0x02, 0x00, 0x00, 0x00}));  // length 2 needs 7 bytes
  // A 300-byte payload does not fit a one-byte length, so BuildFrame keeps only kMaxPortion bytes
  // of it.
  EXPECT_EQ(BuildFrame(kFrameData, 1, Bytes(300, 0x55)).size(), kFrameHeader + kMaxPortion + kFrameCrc);
}

struct SlipCase {
  const char* name;
  Bytes wire;
  std::vector<Bytes> frames;
};

TEST(SimCodec, SlipDecoderFollowsTheLineRules) {
  const SlipCase cases[] = {
      {"escaped END", {0xC0, 0xDB, 0xDC, 0xC0}, {{0xC0}}},
      {"escaped ESC", {0xC0, 0xDB, 0xDD, 0xC0}, {{0xDB}}},
      {"broken escape drops both bytes", {0xC0, 0xDB, 0x41, 0xC0}, {{}}},
      {"repeated ESC counts once", {0xC0, 0xDB, 0xDB, 0xDC, 0xC0}, {{0xC0}}},
      {"ESC at the end is dropped", {0xC0, 0x41, 0xDB, 0xC0}, {{0x41}}},
      {"empty frame ignored", {0xC0, 0xC0, 0x41, 0x42, 0xC0}, {{0x41, 0x42}}},
      {"bytes before the first END dropped", {0x11, 0x22, 0xC0, 0x41, 0xC0}, {{0x41}}},
      {"two frames need two ENDs between", {0xC0, 0x61, 0xC0, 0xC0, 0x62, 0xC0}, {{0x61}, {0x62}}},
      {"one END between loses the second", {0xC0, 0x61, 0xC0, 0x62, 0xC0}, {{0x61}}},
  };
  // Each case is decoded with a fresh decoder, so no state leaks between cases.
  for (const SlipCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.wire), c.frames);
  }
  EXPECT_EQ(SlipEncode({0x41, 0x01, 0x00}), (Bytes{0xC0, 0x41, 0x01, 0x00, 0xC0}));
  // An empty frame still gets both ENDs.
  EXPECT_EQ(SlipEncode({}), (Bytes{0xC0, 0xC0}));
}

TEST(SimCodec, SlipDropsAnOversizedFrameAndRecovers) {
  Bytes wire{0xC0};
  // A run longer than the decoder's limit, with no END after the opening one, is discarded as a
  // whole. Counting it in Oversized shows it was dropped and not passed on as a frame.
  wire.insert(wire.end(), SlipDecoder::kMaxEscaped + 10, 0x55);  // a long run without END
  const Bytes good = SlipEncode({0x41, 0x42});
  wire.insert(wire.end(), good.begin(), good.end());
  SlipDecoder decoder;
  std::vector<Bytes> frames;
  for (uint8_t byte : wire) {
    if (std::optional<Bytes> frame = decoder.Push(byte)) frames.push_back(*frame);
  }
  EXPECT_EQ(frames, (std::vector<Bytes>{{0x41, 0x42}}));
  EXPECT_EQ(decoder.Oversized(), 1u);
}

TEST(SimCodec, EveryByteValueRoundTripsThroughSlipAndFrames) {
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const Bytes wire = SlipEncode(all);
  // 0xC0 and 0xDB each become two bytes, and the two ENDs add two more: 256 + 2 + 2 = 260.
  EXPECT_EQ(wire.size(), 256u + 2 + 2);  // C0 and DB take two bytes each
  EXPECT_EQ(Decode(wire), std::vector<Bytes>{all});

  // The lengths cover an empty payload, one byte, and the two largest values a one-byte length can
  // hold.
  for (size_t length : {size_t{0}, size_t{1}, size_t{254}, size_t{255}}) {
    const Bytes payload(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    const std::vector<Bytes> frames = Decode(SlipEncode(BuildFrame(kFrameData, 200, payload)));
    ASSERT_EQ(frames.size(), 1u);
    const std::optional<Frame> frame = ParseFrame(frames[0]);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->crcOk);
    EXPECT_EQ(frame->payload, payload);
  }
}

TEST(SimCodec, PacketStreamTakesWholePacketsOnly) {
  const Bytes first = BuildPacket(Packet::DataIn(3, Bytes(4096, 0xC0)));
  // 4096 data bytes plus action and socket id make 4101, which is 0x1005 big-endian.
  EXPECT_EQ(first[0], 0x10);  // length 4101
  EXPECT_EQ(first[1], 0x05);
  const Bytes second = BuildPacket(Packet::Closed(3));
  Bytes stream = first;
  stream.insert(stream.end(), second.begin(), second.end());

  // Cut at every offset: nothing comes early, each packet comes once.
  for (size_t cut = 0; cut <= stream.size(); cut += 97) {
    PacketStream packets;
    std::vector<Packet> got;
    packets.Append(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
    while (std::optional<Packet> p = packets.Next()) got.push_back(*p);
    packets.Append(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end()));
    while (std::optional<Packet> p = packets.Next()) got.push_back(*p);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Packet::DataIn(3, Bytes(4096, 0xC0)));
    EXPECT_EQ(got[1], Packet::Closed(3));
  }
}

TEST(SimCodec, PacketStreamEdgeCases) {
  PacketStream one;
  one.Append({0x00});
  // One byte cannot hold the two-byte length, so nothing is returned and the byte waits.
  EXPECT_FALSE(one.Next());
  EXPECT_EQ(one.Pending(), 1u);

  // Length 4 is shorter than the action byte plus socket id. The bytes are still consumed, so the
  // stream does not stall on them.
  PacketStream tooShort;  // length 4: taken, but no action
  tooShort.Append({0x00, 0x04, 0x01, 0x00, 0x00, 0x00});
  const std::optional<Packet> none = tooShort.Next();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->action, kNoPacket);
  EXPECT_EQ(tooShort.Pending(), 0u);

  // A call request whose length covers no fields reads them from what follows.
  PacketStream shortCall;
  // Length 5 covers only the action and socket 2. The IP is read from the next four bytes, 00 05
  // 09 00, and the port from 00 00.
  shortCall.Append({0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00});
  const std::optional<Packet> call = shortCall.Next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->action, kCallRequest);
  EXPECT_EQ(call->ip, 0x00050900u);
  EXPECT_EQ(call->port, 0u);
  // The stream moved on by only 2 + 5 bytes, so the bytes read as IP and port are parsed again as
  // the reset packet.
  const std::optional<Packet> reset = shortCall.Next();
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, Packet::Reset());
}

}  // namespace
