// SLIP framing: the wire forms of the serial protocol's frames, the reader's
// rules for ENDs and escapes, resumption at every cut, the size cap.
#include "gateway/SLIP.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ByteHelpers.h"
#include "FakeConnection.h"
#include "FakeTimer.h"
#include "platform/TBufferedConnection.h"

namespace {

// Frames of the serial protocol and their wire forms, from the protocol's
// worked example: the terminal's call request, the gateway's ACK and NAK of
// it, the reset and call-result data frames, and a data frame whose payload
// holds both special bytes.
struct WireCase {
  const char* what;
  Bytes frame;
  Bytes wire;
};

const std::vector<WireCase>& WireCases() {
  static const std::vector<WireCase> cases = {
      {"call request",
       {0x41, 0x01, 0x0D, 0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x01,
        0xBB, 0xBB, 0x39},
       {0xC0, 0x41, 0x01, 0x0D, 0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05,
        0x01, 0xBB, 0xBB, 0x39, 0xC0}},
      {"ack", {0x06, 0x01, 0x00, 0x4D, 0x0D}, {0xC0, 0x06, 0x01, 0x00, 0x4D, 0x0D, 0xC0}},
      {"nak", {0x15, 0x01, 0x00, 0x57, 0x3E}, {0xC0, 0x15, 0x01, 0x00, 0x57, 0x3E, 0xC0}},
      {"reset",
       {0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20},
       {0xC0, 0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20, 0xC0}},
      {"call result",
       {0x41, 0x02, 0x0B, 0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x7E,
        0xF5},
       {0xC0, 0x41, 0x02, 0x0B, 0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
        0x7E, 0xF5, 0xC0}},
      {"data out with C0 DB",
       {0x41, 0x02, 0x0A, 0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x01, 0xC0, 0xDB, 0x41, 0xC5, 0x36},
       {0xC0, 0x41, 0x02, 0x0A, 0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD,
        0x41, 0xC5, 0x36, 0xC0}},
      {"short frame", {0x41, 0x01, 0x00}, {0xC0, 0x41, 0x01, 0x00, 0xC0}},
  };
  return cases;
}

class SlipTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  std::unique_ptr<SLIP> slip = std::make_unique<SLIP>(new FakeConnection(line));

  // Every frame the reader gives within a bounded number of calls.
  std::vector<Bytes> Drain(SLIP& s, size_t calls) {
    std::vector<Bytes> frames;
    for (size_t i = 0; i < calls; ++i) {
      T_BinaryData frame = s.ReceiveData();
      if (frame.Length() > 0) frames.push_back(ToBytes(frame));
    }
    return frames;
  }
  std::vector<Bytes> Drain() { return Drain(*slip, line->Pending() + 4); }
};

TEST_F(SlipTest, SendsEachFrameAsOneWireSequence) {
  for (const WireCase& c : WireCases()) {
    line->sent.clear();
    line->sendCalls.clear();
    EXPECT_TRUE(slip->SendData(Data(c.frame))) << c.what;
    EXPECT_EQ(line->sent, c.wire) << c.what;
    EXPECT_EQ(line->sendCalls.size(), 1u) << c.what;
  }
  line->sent.clear();
  EXPECT_TRUE(slip->SendData(T_BinaryData()));
  EXPECT_EQ(line->sent, (Bytes{0xC0, 0xC0}));
}

TEST_F(SlipTest, ReceivesEachWireSequenceAsItsFrame) {
  for (const WireCase& c : WireCases()) {
    line->Feed(c.wire);
    EXPECT_EQ(Drain(), std::vector<Bytes>{c.frame}) << c.what;
  }
}

TEST_F(SlipTest, SendIsTrueOnlyWhenEverythingWasTaken) {
  const Bytes frame = {0x41, 0x01, 0x00};  // 5 bytes on the wire
  line->sendSteps = {4};
  EXPECT_FALSE(slip->SendData(Data(frame)));
  line->sendSteps = {0};
  EXPECT_FALSE(slip->SendData(Data(frame)));
  line->sendSteps = {-1};
  EXPECT_FALSE(slip->SendData(Data(frame)));
  EXPECT_EQ(line->sendCalls.size(), 3u);  // no retries at this layer
  EXPECT_TRUE(slip->SendData(Data(frame)));
}

// A send that failed or was cut may leave a frame open on the line: the next
// frame closes it with an END of its own before opening itself, so the far
// side reads that frame (here the ACK of seq 5) and not just the garbage
// before it. Only the frame right after the fault has the extra END.
TEST_F(SlipTest, AfterACutOrFailedSendTheNextFrameClosesWhatWasLeftOpen) {
  const Bytes data = {0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20};
  const Bytes ack = {0x06, 0x05, 0x00, 0x81, 0xC9};
  struct Fault {
    const char* what;
    int sendResult;
    Bytes leftOnLine;
    std::vector<Bytes> farFrames;  // what a reader on the far side gets: the garbage, too short for a frame, and the ACK
  };
  for (const Fault& fault : {Fault{"cut after 3 bytes", 3, {0xC0, 0x41, 0x01}, {{0x41, 0x01}, ack}},
                             Fault{"failed", -1, {}, {ack}}, Fault{"nothing taken", 0, {}, {ack}}}) {
    line->sent.clear();
    line->sendSteps = {fault.sendResult};
    EXPECT_FALSE(slip->SendData(Data(data))) << fault.what;
    EXPECT_TRUE(slip->SendData(Data(ack))) << fault.what;
    Bytes expected = fault.leftOnLine;
    const Bytes closedAndAck = {0xC0, 0xC0, 0x06, 0x05, 0x00, 0x81, 0xC9, 0xC0};
    expected.insert(expected.end(), closedAndAck.begin(), closedAndAck.end());
    EXPECT_EQ(line->sent, expected) << fault.what;

    // The far side's reader, with what the line carried, gets the ACK whole.
    auto farLine = std::make_shared<FakeLine>();
    SLIP far(new FakeConnection(farLine));
    farLine->Feed(line->sent);
    EXPECT_EQ(Drain(far, 4), fault.farFrames) << fault.what;

    line->sent.clear();
    EXPECT_TRUE(slip->SendData(Data(ack))) << fault.what;
    EXPECT_EQ(line->sent, (Bytes{0xC0, 0x06, 0x05, 0x00, 0x81, 0xC9, 0xC0})) << fault.what;
  }
}

struct ReceiveCase {
  const char* what;
  Bytes stream;
  std::vector<Bytes> frames;
};

TEST_F(SlipTest, EndAndEscapeRules) {
  const ReceiveCase cases[] = {
      {"escaped END", {0xC0, 0xDB, 0xDC, 0xC0}, {{0xC0}}},
      {"escaped ESC", {0xC0, 0xDB, 0xDD, 0xC0}, {{0xDB}}},
      {"bad escape drops both bytes", {0xC0, 0xDB, 0x41, 0xC0}, {}},
      {"bad escape inside a frame", {0xC0, 0x01, 0xDB, 0x41, 0x02, 0xC0}, {{0x01, 0x02}}},
      {"repeated ESC counts once", {0xC0, 0xDB, 0xDB, 0xDC, 0xC0}, {{0xC0}}},
      {"ESC at the end is dropped", {0xC0, 0x41, 0xDB, 0xC0}, {{0x41}}},
      {"empty frame ignored", {0xC0, 0xC0, 0x41, 0x42, 0xC0}, {{0x41, 0x42}}},
      {"bytes before the first END dropped", {0x11, 0x22, 0xC0, 0x41, 0xC0}, {{0x41}}},
      {"two frames", {0xC0, 0x61, 0xC0, 0xC0, 0x62, 0xC0}, {{0x61}, {0x62}}},
      {"single END between frames", {0xC0, 0x61, 0xC0, 0x62, 0xC0}, {{0x61}}},
      {"then the last END opened a frame", {0xC0, 0x61, 0xC0, 0x62, 0xC0, 0x63, 0xC0},
       {{0x61}, {0x63}}},
      {"no END at all", {0x41, 0x42, 0xDB, 0xDC}, {}},
  };
  for (const ReceiveCase& c : cases) {
    auto caseLine = std::make_shared<FakeLine>();
    SLIP s(new FakeConnection(caseLine));
    caseLine->Feed(c.stream);
    EXPECT_EQ(Drain(s, c.stream.size() + 2), c.frames) << c.what;
    EXPECT_EQ(caseLine->Pending(), 0u) << c.what;
  }
}

// One read of the line per call at most, in blocks: the bytes after a
// frame wait in the reader, and the next call gives their frame without
// reading the line.
TEST_F(SlipTest, OneFramePerCallAndOneReadAtMost) {
  line->Feed({0xC0, 0x61, 0xC0, 0xC0, 0x62, 0xC0, 0xC0, 0x63});
  line->Feed({0xC0});
  EXPECT_EQ(ToBytes(slip->ReceiveData()), (Bytes{0x61}));
  EXPECT_EQ(line->receiveCalls, (std::vector<uint32_t>{SLIP::kInputBlock}));
  EXPECT_EQ(ToBytes(slip->ReceiveData()), (Bytes{0x62}));
  EXPECT_EQ(line->receiveCalls.size(), 1u);
  EXPECT_EQ(ToBytes(slip->ReceiveData()), (Bytes{0x63}));  // the rest of the held bytes, then one read
  EXPECT_EQ(line->receiveCalls.size(), 2u);
  EXPECT_EQ(slip->ReceiveData().Length(), 0u);
  EXPECT_EQ(line->receiveCalls.size(), 3u);
}

// The wire sequences of all the worked frames back to back, and where each
// frame's closing END lies.
struct Stream {
  Bytes bytes;
  std::vector<size_t> frameEnds;  // index just past each closing END
  std::vector<Bytes> frames;
};

Stream WorkedStream() {
  Stream s;
  for (const WireCase& c : WireCases()) {
    s.bytes.insert(s.bytes.end(), c.wire.begin(), c.wire.end());
    s.frameEnds.push_back(s.bytes.size());
    s.frames.push_back(c.frame);
  }
  return s;
}

TEST_F(SlipTest, AStreamCutAnywhereGivesEveryFrameOnceAndNoneEarly) {
  const Stream s = WorkedStream();
  for (size_t cut = 0; cut <= s.bytes.size(); ++cut) {
    auto cutLine = std::make_shared<FakeLine>();
    SLIP reader(new FakeConnection(cutLine));
    cutLine->Feed(Bytes(s.bytes.begin(), s.bytes.begin() + cut));
    std::vector<Bytes> got = Drain(reader, cut + 4);

    size_t complete = 0;
    while (complete < s.frameEnds.size() && s.frameEnds[complete] <= cut) ++complete;
    EXPECT_EQ(got, std::vector<Bytes>(s.frames.begin(), s.frames.begin() + complete))
        << "cut at " << cut;

    cutLine->Feed(Bytes(s.bytes.begin() + cut, s.bytes.end()));
    for (Bytes& frame : Drain(reader, s.bytes.size() + 4)) got.push_back(frame);
    EXPECT_EQ(got, s.frames) << "cut at " << cut;
  }
}

TEST_F(SlipTest, AStreamByteByByteGivesEveryFrameOnce) {
  const Stream s = WorkedStream();
  line->FeedBytewise(s.bytes);
  EXPECT_EQ(Drain(), s.frames);
}

// Over the read-ahead connection a block read goes straight to the line, so
// a frame is taken by the call that reads its end: N frames in two pieces
// take N calls (one more when the first piece is empty).
TEST_F(SlipTest, AStreamThroughTheReadAheadConnection) {
  const Stream s = WorkedStream();
  for (size_t cut = 0; cut <= s.bytes.size(); ++cut) {
    auto cutLine = std::make_shared<FakeLine>();
    SLIP reader(new TBufferedConnection(new FakeConnection(cutLine),
                                        new FakeTimer(std::make_shared<FakeClock>(), 0)));
    cutLine->Feed(Bytes(s.bytes.begin(), s.bytes.begin() + cut));
    cutLine->Feed(Bytes(s.bytes.begin() + cut, s.bytes.end()));
    EXPECT_EQ(Drain(reader, s.frames.size() + 1), s.frames) << "cut at " << cut;
  }
}

TEST_F(SlipTest, EscapeThenUnescapeGivesBackEveryOneAndTwoByteInput) {
  // What each byte must become on the wire.
  auto escaped = [](unsigned char b) {
    if (b == 0xC0) return Bytes{0xDB, 0xDC};
    if (b == 0xDB) return Bytes{0xDB, 0xDD};
    return Bytes{b};
  };
  for (int a = 0; a < 256; ++a) {
    const Bytes one = {static_cast<unsigned char>(a)};
    const T_BinaryData wire = SLIP::EscapeSpecialCharacters(Data(one));
    ASSERT_EQ(ToBytes(wire), escaped(one[0])) << a;
    ASSERT_EQ(ToBytes(SLIP::RemoveEscapedCharacters(wire)), one) << a;
    for (int b = 0; b < 256; ++b) {
      const Bytes two = {static_cast<unsigned char>(a), static_cast<unsigned char>(b)};
      Bytes expected = escaped(two[0]);
      const Bytes second = escaped(two[1]);
      expected.insert(expected.end(), second.begin(), second.end());
      const T_BinaryData stuffed = SLIP::EscapeSpecialCharacters(Data(two));
      ASSERT_EQ(ToBytes(stuffed), expected) << a << " " << b;
      ASSERT_EQ(ToBytes(SLIP::RemoveEscapedCharacters(stuffed)), two) << a << " " << b;
    }
  }
}

TEST_F(SlipTest, EveryByteValueAtEveryPlaceOfALongerFrameIsStuffed) {
  // Eight bytes without END or ESC go in one piece: each value at each
  // place of three such pieces and of the bytes after them.
  for (size_t length : {7u, 8u, 9u, 16u, 23u, 24u, 25u}) {
    for (size_t at = 0; at < length; ++at) {
      for (int value = 0; value < 256; ++value) {
        Bytes frame(length, 0x5A);
        frame[at] = static_cast<unsigned char>(value);
        Bytes expected(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(at));
        if (value == 0xC0 || value == 0xDB) {
          expected.push_back(0xDB);
          expected.push_back(value == 0xC0 ? 0xDC : 0xDD);
        } else {
          expected.push_back(static_cast<unsigned char>(value));
        }
        expected.insert(expected.end(), frame.begin() + static_cast<ptrdiff_t>(at) + 1, frame.end());
        ASSERT_EQ(ToBytes(SLIP::EscapeSpecialCharacters(Data(frame))), expected) << length << " " << at << " " << value;
      }
    }
  }
}

TEST_F(SlipTest, AFrameAtTheCapIsKeptAndALongerOneDropped) {
  Bytes atCap = {0xC0};
  atCap.insert(atCap.end(), SLIP::kMaxEscapedFrame, 0x41);
  atCap.push_back(0xC0);
  line->Feed(atCap);
  const std::vector<Bytes> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Bytes(SLIP::kMaxEscapedFrame, 0x41));

  Bytes tooLong = {0xC0};
  tooLong.insert(tooLong.end(), SLIP::kMaxEscapedFrame + 1, 0x41);
  tooLong.insert(tooLong.end(), {0xC0, 0xC0, 0x62, 0xC0});
  line->Feed(tooLong);
  EXPECT_EQ(Drain(), std::vector<Bytes>{{0x62}});
}

TEST_F(SlipTest, EndlessNoiseInsideAFrameIsDroppedUntilTheNextEnd) {
  line->Feed({0xC0});
  for (int i = 0; i < 100; ++i) line->Feed(Bytes(1000, 0x5A));
  EXPECT_EQ(Drain(), std::vector<Bytes>{});
  // What the reader holds is a frame of at most the cap: the next END opens
  // a frame and the one after the payload closes it.
  line->Feed({0xC0, 0x62, 0xC0});
  EXPECT_EQ(Drain(), std::vector<Bytes>{{0x62}});
}

TEST_F(SlipTest, AFailedConnectionGivesNoFramesAndRefusesSends) {
  line->Feed({0xC0, 0x41});
  line->receiveWhenEmpty = -1;
  line->sendWhenEmpty = -1;
  EXPECT_EQ(Drain(), std::vector<Bytes>{});
  EXPECT_FALSE(slip->SendData(Data({0x41})));
}

TEST_F(SlipTest, FlushingReturnsThePartialFrameUnescaped) {
  line->Feed({0xC0, 0x41, 0xDB, 0xDC});
  EXPECT_EQ(slip->ReceiveData().Length(), 0u);
  EXPECT_EQ(ToBytes(slip->ReturnAndFlushReceivedData()), (Bytes{0x41, 0xC0}));
  EXPECT_EQ(slip->ReturnAndFlushReceivedData().Length(), 0u);
}

TEST_F(SlipTest, DeletesItsConnection) {
  slip.reset();
  EXPECT_TRUE(line->deleted);
}

}  // namespace
