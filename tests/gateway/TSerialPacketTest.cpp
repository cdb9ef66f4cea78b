// Serial packets: the protocol's example packets byte for byte in both
// directions, the parser's rules for short and odd packets, resumption.
#include "gateway/TSerialPacket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ByteHelpers.h"

namespace {

// Each case pairs a packet made from its fields with the exact bytes it has on the wire. The
// layout, as these cases show, is a 2-byte big-endian length counting the bytes after itself, then
// an action byte, a 4-byte big-endian socket id, and the action's own fields.
struct PacketCase {
  const char* what;
  TSerialPacket packet;
  Bytes wire;
};

// The protocol's example packets (socket id 1 unless said), plus a listen
// request and the kDataOut packet of the frame level's worked example.
std::vector<PacketCase> Examples() {
  // Lengths traced: a call request is 0x0B = 11 (1 action + 4 socket id + 4 address + 2 port),
  // with 443 sent as 01 BB. A call result is 9, so its error takes four bytes (20001 = 00 00 4E
  // 21). The address is sent big-endian as held, so 0x0500000A goes out as 05 00 00 0A. Data
  // packets are 5 plus the data, e.g. 8 for "abc".
  return {
      {"call request 10.0.0.5:443", TSerialPacket(TSerialPacket::kCallRequest, 1, 0x0A000005u, 443, 0),
       {0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x01, 0xBB}},
      {"call result success", TSerialPacket(TSerialPacket::kCallResult, 1, 0, 0, 0),
       {0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"call result 20001", TSerialPacket(TSerialPacket::kCallResult, 1, 0, 0, 20001),
       {0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x4E, 0x21}},
      {"accepted peer 10.0.0.5", TSerialPacket(TSerialPacket::kIncomingAccepted, 1, 0x0500000Au, 0, 0),
       {0x00, 0x0B, 0x03, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x0A, 0x00, 0x00}},
      {"connection closed", TSerialPacket(TSerialPacket::kConnectionClosed, 1, 0, 0, 0),
       {0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x01}},
      {"close request", TSerialPacket(TSerialPacket::kCloseRequest, 1, 0, 0, 0),
       {0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x01}},
      {"data in abc", TSerialPacket(TSerialPacket::kDataIn, 1, T_BinaryData(std::string("abc"))),
       {0x00, 0x08, 0x07, 0x00, 0x00, 0x00, 0x01, 0x61, 0x62, 0x63}},
      {"reset", TSerialPacket(TSerialPacket::kReset, 0, 0, 0, 0),
       {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00}},
      {"listen on 5000", TSerialPacket(TSerialPacket::kListenRequest, 1, 0, 5000, 0),
       {0x00, 0x07, 0x02, 0x00, 0x00, 0x00, 0x01, 0x13, 0x88}},
      {"data out C0 DB 41", TSerialPacket(TSerialPacket::kDataOut, 1, Data({0xC0, 0xDB, 0x41})),
       {0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x01, 0xC0, 0xDB, 0x41}},
      {"socket id in all four bytes", TSerialPacket(TSerialPacket::kCloseRequest, 0xFEDCBA98u, 0, 0, 0),
       {0x00, 0x05, 0x06, 0xFE, 0xDC, 0xBA, 0x98}},
  };
}

// Every getter is compared, data included as bytes, so a parse that fills a field the expected
// packet leaves empty also fails.
void ExpectSameFields(const TSerialPacket& got, const TSerialPacket& want, const char* what) {
  EXPECT_EQ(got.GetActionType(), want.GetActionType()) << what;
  EXPECT_EQ(got.GetSocketID(), want.GetSocketID()) << what;
  EXPECT_EQ(got.GetIpAddr(), want.GetIpAddr()) << what;
  EXPECT_EQ(got.GetPort(), want.GetPort()) << what;
  EXPECT_EQ(got.GetError(), want.GetError()) << what;
  EXPECT_EQ(ToBytes(got.GetData()), ToBytes(want.GetData())) << what;
}

TEST(SerialPacket, BuildsTheExamplePackets) {
  for (const PacketCase& c : Examples()) EXPECT_EQ(ToBytes(c.packet.BuildPacket()), c.wire) << c.what;
}

// The parsing constructor removes the packet it reads from the front of the stream, so one whole
// packet leaves the stream empty.
TEST(SerialPacket, ParsesTheExamplePacketsAndTakesThemOff) {
  for (const PacketCase& c : Examples()) {
    T_BinaryData stream = Data(c.wire);
    TSerialPacket parsed(stream);
    ExpectSameFields(parsed, c.packet, c.what);
    EXPECT_EQ(stream.Length(), 0u) << c.what;
  }
}

// All examples are joined and cut at every offset from 0 to the end. Only packets that end at or
// before the cut may come out. Appending the rest must then yield every packet exactly once, in
// order.
TEST(SerialPacket, AStreamCutAnywhereGivesEveryPacketOnceAndNoneEarly) {
  Bytes all;
  std::vector<size_t> ends;
  const std::vector<PacketCase> examples = Examples();
  for (const PacketCase& c : examples) {
    all.insert(all.end(), c.wire.begin(), c.wire.end());
    ends.push_back(all.size());
  }
  auto takeAll = [](T_BinaryData& stream, std::vector<TSerialPacket>& out) {
    for (;;) {
      TSerialPacket p(stream);
      // Action 0 is the parser's sign that nothing was taken; this works because no example packet
      // has action 0.
      if (p.GetActionType() == 0) return;
      out.push_back(p);
    }
  };
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    T_BinaryData stream = Data(Bytes(all.begin(), all.begin() + cut));
    std::vector<TSerialPacket> got;
    takeAll(stream, got);
    size_t complete = 0;
    while (complete < ends.size() && ends[complete] <= cut) ++complete;
    ASSERT_EQ(got.size(), complete) << "cut at " << cut;
    // The bytes left over are the part of the cut packet already received: the cut minus the end
    // of the last whole packet.
    EXPECT_EQ(stream.Length(), cut - (complete == 0 ? 0 : ends[complete - 1])) << "cut at " << cut;

    stream += Data(Bytes(all.begin() + cut, all.end()));
    takeAll(stream, got);
    ASSERT_EQ(got.size(), examples.size()) << "cut at " << cut;
    for (size_t i = 0; i < got.size(); ++i) ExpectSameFields(got[i], examples[i].packet, examples[i].what);
    EXPECT_EQ(stream.Length(), 0u);
  }
}

// With fewer than two bytes, or fewer than the announced length behind them, the stream stays byte
// for byte as it was. The last case is a 13-byte call request cut one byte short.
TEST(SerialPacket, IncompleteInputIsLeftAlone) {
  const Bytes cases[] = {
      {},
      {0x00},
      {0x00, 0x05, 0x05, 0x00, 0x00, 0x00},  // one byte short
      {0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x01},
  };
  for (const Bytes& input : cases) {
    T_BinaryData stream = Data(input);
    TSerialPacket p(stream);
    EXPECT_EQ(p.GetActionType(), 0);
    EXPECT_EQ(ToBytes(stream), input);
  }
}

// A length of 4 takes 2 + 4 bytes and fills no fields, so both action and socket id stay 0. The
// following 00 05 05 stays in the stream.
TEST(SerialPacket, OddCompletePacketsAreStillTakenOff) {
  {  // a length of 4 or less yields action 0
    T_BinaryData stream = Data({0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05, 0x05});
    TSerialPacket p(stream);
    EXPECT_EQ(p.GetActionType(), 0);
    EXPECT_EQ(p.GetSocketID(), 0u);
    EXPECT_EQ(ToBytes(stream), (Bytes{0x00, 0x05, 0x05}));
  }
  {  // an empty packet
    // A zero length takes just the two length bytes.
    T_BinaryData stream = Data({0x00, 0x00});
    TSerialPacket p(stream);
    EXPECT_EQ(p.GetActionType(), 0);
    EXPECT_EQ(stream.Length(), 0u);
  }
  {  // an unknown action is passed on as it is
    // Any byte after the socket id that the action does not use is still taken, since the packet's
    // length (6) covers it.
    T_BinaryData stream = Data({0x00, 0x06, 0x2A, 0x00, 0x00, 0x00, 0x07, 0xEE});
    TSerialPacket p(stream);
    EXPECT_EQ(p.GetActionType(), 0x2A);
    EXPECT_EQ(p.GetSocketID(), 7u);
    EXPECT_EQ(stream.Length(), 0u);
  }
  {  // a data packet of length 5 carries no data
    // Length 5 is the bare header, so the data comes out empty.
    T_BinaryData stream = Data({0x00, 0x05, 0x08, 0x00, 0x00, 0x00, 0x01});
    TSerialPacket p(stream);
    EXPECT_EQ(p.GetActionType(), TSerialPacket::kDataOut);
    EXPECT_EQ(p.GetData().Length(), 0u);
  }
}

// Only the announced 2 + 7 bytes are taken, but the call request's fields are read beyond them.
// The address is 0A 00 plus 00 05 from the next packet, and the port is 05 00 = 0x0500.
TEST(SerialPacket, FieldsBeyondTheAnnouncedLengthComeFromWhatFollows) {
  // A call request announcing 7 bytes: its address and port are read from
  // the closed packet behind it, which stays in the stream.
  T_BinaryData stream = Data({0x00, 0x07, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00,  //
                              0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x01});
  TSerialPacket p(stream);
  EXPECT_EQ(p.GetActionType(), TSerialPacket::kCallRequest);
  EXPECT_EQ(p.GetIpAddr(), 0x0A000005u);
  EXPECT_EQ(p.GetPort(), 0x0500);
  EXPECT_EQ(ToBytes(stream), (Bytes{0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x01}));

  // At the end of the stream the missing bytes read as 0.
  T_BinaryData alone = Data({0x00, 0x07, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00});
  // With nothing behind the packet, the test expects both address and port to be 0 and the nine
  // bytes to be taken.
  TSerialPacket q(alone);
  EXPECT_EQ(q.GetActionType(), TSerialPacket::kCallRequest);
  EXPECT_EQ(q.GetIpAddr(), 0u);
  EXPECT_EQ(q.GetPort(), 0);
  EXPECT_EQ(alone.Length(), 0u);
}

// Length 0xFFFF = 65535 gives 65537 bytes in all, of which 65535 - 5 = 65530 are data. One byte
// short, nothing is taken.
TEST(SerialPacket, TheLongestPacketIsTakenWhenItIsAllThere) {
  Bytes wire = {0xFF, 0xFF, 0x08, 0x00, 0x00, 0x00, 0x03};
  wire.resize(2 + 65535, 0x77);
  T_BinaryData stream = Data(Bytes(wire.begin(), wire.end() - 1));
  EXPECT_EQ(TSerialPacket(stream).GetActionType(), 0);
  EXPECT_EQ(stream.Length(), wire.size() - 1);

  // The last byte completes the packet. The 00 05 after it is too short to parse and stays in the
  // stream.
  stream += Data({0x77, 0x00, 0x05});  // the last byte, and the start of the next packet
  TSerialPacket p(stream);
  EXPECT_EQ(p.GetActionType(), TSerialPacket::kDataOut);
  EXPECT_EQ(p.GetSocketID(), 3u);
  EXPECT_EQ(ToBytes(p.GetData()), Bytes(65530, 0x77));
  EXPECT_EQ(ToBytes(stream), (Bytes{0x00, 0x05}));
}

// 4096 data bytes give a length of 4096 + 5 = 4101 = 0x1005 and 4103 bytes in all. kMaxData is
// therefore the data size whose length is exactly 0xFFFF.
TEST(SerialPacket, DataLengthsAtTheLimits) {
  const T_BinaryData page = Data(Bytes(4096, 0x55));
  const T_BinaryData built = TSerialPacket(TSerialPacket::kDataIn, 1, page).BuildPacket();
  EXPECT_EQ(built.Length(), 4103u);
  EXPECT_EQ(built.MsbWord(0), 4101);  // 10 05

  const T_BinaryData most = Data(Bytes(TSerialPacket::kMaxData, 0x55));
  EXPECT_EQ(TSerialPacket(TSerialPacket::kDataIn, 1, most).BuildPacket().MsbWord(0), 0xFFFF);

  // One byte more cannot be described: nothing is built rather than a
  // packet whose length has wrapped.
  const T_BinaryData tooMuch = Data(Bytes(TSerialPacket::kMaxData + 1, 0x55));
  // One more byte would need a length of 0x10000, which does not fit the two length bytes.
  EXPECT_EQ(TSerialPacket(TSerialPacket::kDataIn, 1, tooMuch).BuildPacket().Length(), 0u);
}

// Only the 7-byte close request is built; the data 01 02 is left out.
TEST(SerialPacket, DataOfOtherActionsIsNotBuilt) {
  // The data constructor with an action that carries none builds the bare packet.
  const TSerialPacket p(TSerialPacket::kCloseRequest, 2, Data({0x01, 0x02}));
  EXPECT_EQ(ToBytes(p.BuildPacket()), (Bytes{0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x02}));
}

}  // namespace
