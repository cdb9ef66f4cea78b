// The line's pace: what the SLIP reader tells it of each read, and its
// estimate of the terminal's next frame, in line bytes and in milliseconds
// at 115200 8N1.
#include "gateway/TLinePace.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ByteHelpers.h"
#include "FakeConnection.h"
#include "SerialWire.h"
#include "gateway/SLIP.h"

namespace {

// A full portion on the wire: END, 3 header bytes, 255 payload bytes, 2 CRC
// bytes, END.
constexpr uint32_t kFullPortionWire = 262;

class LinePaceTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  TLinePace pace{115200, 10};
  std::unique_ptr<SLIP> slip = std::make_unique<SLIP>(new FakeConnection(line), &pace);

  // One receive step of the reader: the frame's length, 0 for none.
  uint32_t Step() { return slip->ReceiveData().Length(); }
  // A full data portion that comes in two reads: it starts a paced run.
  void FullPortionInPieces(unsigned char seq) {
    const Bytes full = Wire(DataFrame(seq, Bytes(255, 0x61)));
    line->Feed(Slice(full, 0, 100));
    line->Feed(Slice(full, 100, full.size() - 100));
    ASSERT_EQ(Step(), 0u);
    ASSERT_EQ(Step(), 260u);
  }
};

// The frame under way as far as its header tells, unescaped: a length byte
// that came escaped (DB DD is DB, 219) counts as itself.
TEST_F(LinePaceTest, TheFrameUnderWayIsJudgedFromItsUnescapedHeader) {
  EXPECT_EQ(pace.BytesUntilNextFrame(), 0u);
  line->Feed({0xC0, 0x41, 0xDB, 0xDC, 0xDB, 0xDD});  // kind 41, seq C0, length DB
  EXPECT_EQ(Step(), 0u);
  EXPECT_EQ(pace.BytesUntilNextFrame(), 5u + 219u - 3u + 1u);
  line->Feed({0x05, 0xC0});
  EXPECT_EQ(Step(), 4u);
  EXPECT_EQ(pace.BytesUntilNextFrame(), 0u);  // not a full portion, and nothing under way
}

// Line bytes the far side's next frame still takes: the rest of the frame
// under way as its length byte tells (before that, as much as an ACK), and
// after a full portion that came in pieces, a whole full portion on the
// wire, for kPacedPortions full portions that come whole, until a quiet
// line.
TEST_F(LinePaceTest, TellsHowMuchOfTheNextFrameIsStillOnItsWay) {
  const Bytes full = Wire(DataFrame(1, Bytes(255, 0x61)));
  line->Feed(Slice(full, 0, 2));  // END and the kind byte
  EXPECT_EQ(Step(), 0u);
  EXPECT_EQ(pace.BytesUntilNextFrame(), 5u);
  line->Feed(Slice(full, 2, 8));  // the rest of the header and 6 payload bytes
  EXPECT_EQ(Step(), 0u);
  EXPECT_EQ(pace.BytesUntilNextFrame(), 260u - 9u + 1u);
  line->Feed(Slice(full, 10, full.size() - 10));
  EXPECT_EQ(Step(), 260u);
  EXPECT_EQ(pace.BytesUntilNextFrame(), kFullPortionWire);
  EXPECT_EQ(Step(), 0u);  // nothing came
  EXPECT_EQ(pace.BytesUntilNextFrame(), 0u);

  line->Feed(Wire(DataFrame(2, Bytes(255, 0x62))));  // whole in one read
  EXPECT_EQ(Step(), 260u);
  EXPECT_EQ(pace.BytesUntilNextFrame(), 0u);

  ASSERT_NO_FATAL_FAILURE(FullPortionInPieces(3));
  for (uint32_t i = 0; i < TLinePace::kPacedPortions; ++i) {
    EXPECT_EQ(pace.BytesUntilNextFrame(), kFullPortionWire) << i;
    line->Feed(Wire(DataFrame(static_cast<unsigned char>(4 + i), Bytes(255, 0x64))));  // waited for: whole
    EXPECT_EQ(Step(), 260u);
  }
  EXPECT_EQ(pace.BytesUntilNextFrame(), 0u);
}

// Any frame but a full data portion ends a paced run at once, whole or not.
TEST_F(LinePaceTest, AFrameThatIsNotAFullPortionEndsTheRun) {
  struct Case {
    const char* what;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"a data frame of 254 bytes", DataFrame(9, Bytes(254, 0x65))},
      {"an ACK", Frame(kAck, 1, {})},
      {"255 bytes of another kind", Frame(0x42, 9, Bytes(255, 0x66))},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(FullPortionInPieces(8));
    ASSERT_EQ(pace.BytesUntilNextFrame(), kFullPortionWire) << c.what;
    line->Feed(Wire(c.frame));
    EXPECT_EQ(Step(), c.frame.size()) << c.what;
    EXPECT_EQ(pace.BytesUntilNextFrame(), 0u) << c.what;
  }
}

// At 115200 8N1 a byte takes 10/115200 s: 262 bytes 22.74 ms, 5 bytes
// 0.43 ms, rounded up.
TEST_F(LinePaceTest, TheEstimateInMillisecondsIsRoundedUp) {
  EXPECT_EQ(pace.MsecUntilNextFrame(), 0u);
  const Bytes full = Wire(DataFrame(1, Bytes(255, 0x61)));
  line->Feed(Slice(full, 0, 2));
  EXPECT_EQ(Step(), 0u);
  EXPECT_EQ(pace.MsecUntilNextFrame(), 1u);
  line->Feed(Slice(full, 2, full.size() - 2));
  EXPECT_EQ(Step(), 260u);
  EXPECT_EQ(pace.MsecUntilNextFrame(), 23u);
  EXPECT_EQ(TLinePace(9600, 10).MsecUntilNextFrame(), 0u);
}

}  // namespace
