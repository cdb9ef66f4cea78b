// Frame level: the protocol's worked example byte for byte, portions and
// their acknowledgements, resending and resets, the frame timer rule,
// stream mode, seq wrap, the answers to received frames, the backlog bound.
#include "gateway/TFrameLevel.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ByteHelpers.h"
#include "FakeConnection.h"
#include "FakeTimer.h"
#include "SerialWire.h"

namespace {

class FrameLevelTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<TFrameLevel> level = std::make_unique<TFrameLevel>(
      new SLIP(new FakeConnection(line)), new FakeTimer(clock, 0));

  // The frames sent since the last call.
  std::vector<Bytes> TakeSent() {
    std::vector<Bytes> frames = Unwire(line->sent);
    line->sent.clear();
    return frames;
  }
  // The far side sends a frame; one receive step takes it.
  Bytes Receive(const Bytes& frame) {
    line->Feed(Wire(frame));
    return ToBytes(level->ReceiveData());
  }
  void Answer(unsigned char kind, unsigned char seq) { Receive(Frame(kind, seq, {})); }
};

TEST_F(FrameLevelTest, WorkedExampleOnTheWire) {
  // The serial manager starts the link with a reset packet, then resets it.
  EXPECT_TRUE(level->SendData(Data({0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00})));
  EXPECT_EQ(line->sent, (Bytes{0xC0, 0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00,
                               0x3B, 0x20, 0xC0}));
  level->ResetLink();
  EXPECT_FALSE(level->IsOnline());
  line->sent.clear();

  // The terminal's call request, its first data frame, first with a bad CRC.
  const Bytes callRequest{0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x01, 0xBB};
  Bytes wire{0xC0, 0x41, 0x01, 0x0D, 0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05,
             0x01, 0xBB, 0xBB, 0x39, 0xC0};
  Bytes spoilt = wire;
  spoilt[spoilt.size() - 2] ^= 0x01;
  line->Feed(spoilt);
  EXPECT_EQ(ToBytes(level->ReceiveData()), Bytes());
  EXPECT_EQ(line->sent, (Bytes{0xC0, 0x15, 0x01, 0x00, 0x57, 0x3E, 0xC0}));
  EXPECT_FALSE(level->IsOnline());
  line->sent.clear();

  line->Feed(wire);
  EXPECT_EQ(ToBytes(level->ReceiveData()), callRequest);
  EXPECT_EQ(line->sent, (Bytes{0xC0, 0x06, 0x01, 0x00, 0x4D, 0x0D, 0xC0}));
  EXPECT_TRUE(level->IsOnline());
  line->sent.clear();

  // The call result goes out as the gateway's second data frame.
  EXPECT_TRUE(level->SendData(Data({0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})));
  EXPECT_EQ(line->sent, (Bytes{0xC0, 0x41, 0x02, 0x0B, 0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00,
                               0x00, 0x00, 0x00, 0x7E, 0xF5, 0xC0}));
  line->sent.clear();

  // The terminal's second data frame: a data-out packet holding C0 DB 41.
  line->Feed({0xC0, 0x41, 0x02, 0x0A, 0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD,
              0x41, 0xC5, 0x36, 0xC0});
  EXPECT_EQ(ToBytes(level->ReceiveData()),
            (Bytes{0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x01, 0xC0, 0xDB, 0x41}));
  EXPECT_EQ(line->sent, (Bytes{0xC0, 0x06, 0x02, 0x00, 0x18, 0x5E, 0xC0}));
}

TEST_F(FrameLevelTest, SendsPortionsOfAtMost255BytesOneAckEach) {
  const Bytes data = Counting(600);
  EXPECT_TRUE(level->SendData(Data(data)));
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{DataFrame(1, Slice(data, 0, 255))}));
  EXPECT_EQ(level->GetPendingBytes(), 600u);

  level->ReceiveData();  // silence: nothing more goes out
  EXPECT_EQ(TakeSent(), std::vector<Bytes>());

  Answer(kAck, 1);
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{DataFrame(2, Slice(data, 255, 255))}));
  Answer(kAck, 2);
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{DataFrame(3, Slice(data, 510, 90))}));
  EXPECT_EQ(level->GetPendingBytes(), 90u);
  Answer(kAck, 3);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>());
  EXPECT_EQ(level->GetPendingBytes(), 0u);
  EXPECT_EQ(line->sendCalls.size(), 3u);  // one Send per frame
  EXPECT_TRUE(level->IsOnline());

  // Idle now: the timer is stopped, so a long silence resets nothing.
  clock->now += 10 * TFrameLevel::kFrameTimeoutMsec;
  EXPECT_TRUE(level->SendData(Data({0x61})));
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{DataFrame(4, {0x61})}));
}

TEST_F(FrameLevelTest, NakResendsTheSamePortionAndTheThirdNakResets) {
  const Bytes data = Counting(300, 0xB0);
  level->SendData(Data(data));
  const Bytes first = DataFrame(1, Slice(data, 0, 255));
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{first});

  Answer(kNak, 1);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{first});
  Answer(kNak, 1);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{first});
  EXPECT_TRUE(level->IsOnline());
  EXPECT_EQ(level->GetPendingBytes(), 300u);

  Answer(kNak, 1);  // three transmissions were the most allowed
  EXPECT_EQ(TakeSent(), std::vector<Bytes>());
  EXPECT_FALSE(level->IsOnline());
  EXPECT_EQ(level->GetPendingBytes(), 0u);

  // Data were lost: nothing more is taken until the layer above has reset
  // the link. Numbering goes on after that reset; the ACK of the new
  // portion brings the link back.
  EXPECT_TRUE(level->HasLostData());
  EXPECT_FALSE(level->SendData(Data({0x01})));
  EXPECT_FALSE(level->SendControl(Data({0x01})));
  EXPECT_EQ(level->GetPendingBytes(), 0u);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>());
  level->ResetLink();
  EXPECT_FALSE(level->HasLostData());
  EXPECT_FALSE(level->SendData(Data({0x01})));
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{DataFrame(2, {0x01})});
  Answer(kAck, 2);
  EXPECT_TRUE(level->IsOnline());
}

TEST_F(FrameLevelTest, NakAfterResetResendsAnEmptyPortionWhileRetriesRemain) {
  level->SendData(Data({0x01, 0x02}));
  level->ResetLink();
  TakeSent();
  Answer(kNak, 1);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{DataFrame(1, {})});
  EXPECT_FALSE(level->IsOnline());
  // Refused, that empty frame loses nothing.
  line->sendSteps = {-1};
  Answer(kNak, 1);
  EXPECT_FALSE(level->HasLostData());
}

TEST_F(FrameLevelTest, IgnoresFramesThatAnswerNothingCurrent) {
  struct Case {
    const char* what;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"ack of another seq", Frame(kAck, 2, {})},
      {"ack of the previous seq", Frame(kAck, 0, {})},
      {"nak of another seq", Frame(kNak, 7, {})},
      {"unknown kind", Frame(0x42, 1, {})},
      {"shorter than 5 bytes", {kAck, 0x01, 0x00, 0x4D}},
      {"shorter than its length byte needs", {kData, 0x01, 0x03, 0x61, 0x62, 0x63, 0x00}},
  };
  for (const Case& c : cases) {
    level = std::make_unique<TFrameLevel>(new SLIP(new FakeConnection(line)), new FakeTimer(clock, 0));
    const Bytes data = Counting(300);
    level->SendData(Data(data));
    TakeSent();
    EXPECT_EQ(Receive(c.frame), Bytes()) << c.what;
    EXPECT_EQ(TakeSent(), std::vector<Bytes>()) << c.what;
    EXPECT_EQ(level->GetPendingBytes(), 300u) << c.what;
    EXPECT_TRUE(level->IsOnline()) << c.what;
    // The portion in flight is still the one an ACK of seq 1 completes.
    Answer(kAck, 1);
    EXPECT_EQ(TakeSent(), std::vector<Bytes>{DataFrame(2, Slice(data, 255, 45))}) << c.what;
  }
}

TEST_F(FrameLevelTest, AnswersReceivedDataFrames) {
  struct Case {
    const char* what;
    Bytes wire;
    Bytes answer;     // the frame sent back
    Bytes delivered;  // what ReceiveData returns
  };
  Bytes trailing = Wire(Frame(kData, 9, {0x61}));
  trailing.insert(trailing.end() - 1, {0x55, 0x66});
  const std::vector<Case> cases = {
      {"good crc", Wire(Frame(kData, 5, {0xC0, 0xDB, 0x00})), Frame(kAck, 5, {}), {0xC0, 0xDB, 0x00}},
      {"bad crc", Wire(Frame(kData, 5, {0x61, 0x62}, false)), Frame(kNak, 5, {}), {}},
      {"length 0", Wire(Frame(kData, 0, {})), Frame(kAck, 0, {}), {}},
      {"255 bytes, seq 255", Wire(Frame(kData, 255, Counting(255))), Frame(kAck, 255, {}), Counting(255)},
      {"bytes after the crc", trailing, Frame(kAck, 9, {}), {0x61}},
  };
  for (const Case& c : cases) {
    line->Feed(c.wire);
    EXPECT_EQ(ToBytes(level->ReceiveData()), c.delivered) << c.what;
    EXPECT_EQ(TakeSent(), std::vector<Bytes>{c.answer}) << c.what;
  }

  // A frame that comes twice in a row (its ACK was lost) is answered twice
  // and delivered once.
  const Bytes twice = Frame(kData, 3, {0x01});
  EXPECT_EQ(Receive(twice), Bytes{0x01});
  EXPECT_EQ(Receive(twice), Bytes());
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{Frame(kAck, 3, {}), Frame(kAck, 3, {})}));

  // Payload arriving while sending is kept for the next ReceiveData.
  line->Feed(Wire(Frame(kData, 4, {0x02})));
  level->SendData(Data({0x10}));
  EXPECT_EQ(ToBytes(level->ReceiveData()), Bytes{0x02});
}

// A damaged answer is taken for lost: were it believed, a damaged NAK could
// acknowledge a portion the far side never got.
TEST_F(FrameLevelTest, DamagedAcksAndNaksAreTakenForLost) {
  const Bytes data = Counting(300);
  struct Case {
    const char* what;
    Bytes frame;
  };
  Bytes nakAsAck = Frame(kNak, 1, {});
  nakAsAck[0] = kAck;  // the kind byte damaged, the NAK's CRC kept
  Bytes ackLength = Frame(kAck, 1, {});
  ackLength[2] = 0x01;  // a length byte damaged: its CRC covers one byte more
  ackLength.push_back(0x00);
  const std::vector<Case> cases = {
      {"ack, crc damaged", Frame(kAck, 1, {}, false)},
      {"nak, crc damaged", Frame(kNak, 1, {}, false)},
      {"nak with its kind byte turned into an ack", nakAsAck},
      {"ack with a damaged length byte", ackLength},
  };
  for (const Case& c : cases) {
    level = std::make_unique<TFrameLevel>(new SLIP(new FakeConnection(line)), new FakeTimer(clock, 0));
    level->SendData(Data(data));
    TakeSent();
    Receive(c.frame);
    EXPECT_EQ(TakeSent(), std::vector<Bytes>()) << c.what;
    EXPECT_EQ(level->GetPendingBytes(), 300u) << c.what;
    // The portion in flight is still the one a good ACK of seq 1 completes.
    Answer(kAck, 1);
    EXPECT_EQ(TakeSent(), std::vector<Bytes>{DataFrame(2, Slice(data, 255, 45))}) << c.what;
  }
}

TEST_F(FrameLevelTest, ReceivedPayloadOrAnAckBringsTheLinkOnline) {
  level->ResetLink();
  EXPECT_EQ(Receive(Frame(kData, 1, {})), Bytes());
  EXPECT_FALSE(level->IsOnline());  // an empty payload confirms nothing
  EXPECT_EQ(Receive(Frame(kData, 2, {0x61})), Bytes{0x61});
  EXPECT_TRUE(level->IsOnline());
  TakeSent();

  level->ResetLink();
  EXPECT_FALSE(level->SendData(Data({0x61})));  // offline, queued and sent all the same
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{DataFrame(1, {0x61})});
  Answer(kAck, 1);
  EXPECT_TRUE(level->IsOnline());
}

TEST_F(FrameLevelTest, TimerResetsTheLinkOnlyWhileDataWaitInTheQueue) {
  // A portion in flight and more queued: 2000 ms of silence reset the link.
  level->SendData(Data(Counting(300)));
  TakeSent();
  clock->now += TFrameLevel::kFrameTimeoutMsec - 1;
  level->ReceiveData();
  EXPECT_TRUE(level->IsOnline());
  clock->now += 1;
  level->ReceiveData();
  EXPECT_FALSE(level->IsOnline());
  EXPECT_TRUE(level->HasLostData());
  EXPECT_EQ(level->GetPendingBytes(), 0u);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>());
}

TEST_F(FrameLevelTest, TimerRunsFromTheLastTransmission) {
  level->SendData(Data(Counting(300)));
  clock->now += 1500;
  Answer(kNak, 1);  // the resend starts the timer again
  clock->now += 1999;
  level->ReceiveData();
  EXPECT_TRUE(level->IsOnline());
  clock->now += 1;
  level->ReceiveData();
  EXPECT_FALSE(level->IsOnline());
}

// A lone portion whose answer never came cannot be sent again (the far side
// may have delivered it): the timer takes the link down with data lost.
TEST_F(FrameLevelTest, TimerResetsTheLinkForALoneInFlightPortion) {
  level->SendData(Data(Counting(100)));
  TakeSent();
  clock->now += TFrameLevel::kFrameTimeoutMsec - 1;
  level->ReceiveData();
  EXPECT_TRUE(level->IsOnline());
  EXPECT_EQ(level->GetPendingBytes(), 100u);
  clock->now += 1;
  level->ReceiveData();
  EXPECT_FALSE(level->IsOnline());
  EXPECT_TRUE(level->HasLostData());
  EXPECT_EQ(level->GetPendingBytes(), 0u);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>());
}

TEST_F(FrameLevelTest, StreamModeSendsEachPortionAtOnce) {
  level->SetStreamMode(true);
  const Bytes a = Counting(100, 0);
  const Bytes b = Counting(100, 100);
  const Bytes c = Counting(100, 200);
  level->SendData(Data(a));
  level->SendData(Data(b));
  level->SendData(Data(c));
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{DataFrame(1, a), DataFrame(2, b), DataFrame(3, c)}));
  EXPECT_EQ(level->GetPendingBytes(), 100u);  // only the last portion is kept

  Answer(kNak, 2);  // an earlier portion can no longer be resent
  EXPECT_EQ(TakeSent(), std::vector<Bytes>());
  Answer(kNak, 3);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{DataFrame(3, c)});

  // A call bigger than a portion still sends one portion; ACKs send the rest.
  const Bytes big = Counting(300, 7);
  level->SendData(Data(big));
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{DataFrame(4, Slice(big, 0, 255))});
  Answer(kAck, 4);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{DataFrame(5, Slice(big, 255, 45))});
}

TEST_F(FrameLevelTest, SeqWrapsFrom255To0) {
  for (int n = 1; n <= 257; ++n) {
    const unsigned char seq = static_cast<unsigned char>(n);  // 1 ... 255, 0, 1
    level->SendData(Data({static_cast<unsigned char>(n)}));
    ASSERT_EQ(TakeSent(), std::vector<Bytes>{DataFrame(seq, {static_cast<unsigned char>(n)})}) << n;
    Answer(kAck, seq);
  }
  EXPECT_EQ(level->GetPendingBytes(), 0u);
}

TEST_F(FrameLevelTest, RefusedDataFrameResetsTheLink) {
  line->sendSteps = {10};  // the connection takes only part of the frame
  EXPECT_FALSE(level->SendData(Data(Counting(300))));
  EXPECT_FALSE(level->IsOnline());
  EXPECT_TRUE(level->HasLostData());
  EXPECT_EQ(level->GetPendingBytes(), 0u);
  level->ResetLink();

  // A failed ACK is not acted on: the payload is delivered all the same.
  line->sendSteps = {-1};
  EXPECT_EQ(Receive(Frame(kData, 1, {0x61})), Bytes{0x61});
  EXPECT_TRUE(level->IsOnline());
}

TEST_F(FrameLevelTest, ReportsAndBoundsTheBacklog) {
  const uint32_t limit = TFrameLevel::kBacklogLimit;
  level->SendData(Data(Counting(limit)));
  EXPECT_EQ(level->GetPendingBytes(), limit);
  EXPECT_FALSE(level->IsBacklogged());
  level->SendData(Data({0x01}));
  EXPECT_TRUE(level->IsBacklogged());

  // Up to the ceiling everything is queued; beyond it nothing.
  const uint32_t room = TFrameLevel::kMaxPendingBytes - level->GetPendingBytes();
  EXPECT_FALSE(level->SendData(Data(Counting(room + 1))));
  EXPECT_EQ(level->GetPendingBytes(), limit + 1);
  EXPECT_TRUE(level->IsOnline());
  EXPECT_TRUE(level->SendData(Data(Counting(room))));
  EXPECT_EQ(level->GetPendingBytes(), TFrameLevel::kMaxPendingBytes);
  EXPECT_FALSE(level->SendData(Data({0x01})));

  // Each ACK makes room for one more portion.
  TakeSent();
  Answer(kAck, 1);
  EXPECT_EQ(level->GetPendingBytes(), TFrameLevel::kMaxPendingBytes - TFrameLevel::kMaxPortion);
  EXPECT_TRUE(level->SendData(Data(Counting(TFrameLevel::kMaxPortion))));
  EXPECT_EQ(TakeSent().size(), 1u);  // only the portion the ACK released
}

TEST_F(FrameLevelTest, ControlBytesAreQueuedPastTheCeiling) {
  EXPECT_TRUE(level->SendData(Data(Counting(TFrameLevel::kMaxPendingBytes))));
  EXPECT_FALSE(level->SendData(Data({0x01})));
  EXPECT_TRUE(level->SendControl(Data({0xAA, 0xBB})));
  EXPECT_EQ(level->GetPendingBytes(), TFrameLevel::kMaxPendingBytes + 2);
  EXPECT_FALSE(level->SendData(Data({0x01})));

  // They go out after the data, in order.
  Bytes sent;
  for (unsigned char seq = 1; level->GetPendingBytes() > 0; ++seq) {
    for (const Bytes& frame : TakeSent()) sent.insert(sent.end(), frame.begin() + 3, frame.end() - 2);
    Answer(kAck, seq);
  }
  Bytes expected = Counting(TFrameLevel::kMaxPendingBytes);
  expected.push_back(0xAA);
  expected.push_back(0xBB);
  EXPECT_EQ(sent, expected);
}

TEST_F(FrameLevelTest, RestartSendsItsFirstPacketAsSeqOneUntilAcknowledged) {
  const Bytes reset = {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00};
  const Bytes resetFrame = {0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20};
  struct Case {
    const char* what;
    int naks;         // NAKs of the first frame before anything else
    bool timer;       // then the frame timer runs out
    bool refused;     // the line refuses the first transmission
    bool lostAgain;   // data are lost again: the layer above restarts again
    size_t frames;    // data frames sent after Restart
  };
  const std::vector<Case> cases = {
      {"acknowledged at once", 0, false, false, false, 1},
      {"one nak: sent again", 1, false, false, false, 2},
      {"two naks: sent a third time", 2, false, false, false, 3},
      {"three naks", 3, false, false, true, 3},
      {"no answer: the timer", 0, true, false, true, 1},
      {"refused by the line", 0, false, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    level = std::make_unique<TFrameLevel>(new SLIP(new FakeConnection(line)), new FakeTimer(clock, 0));
    level->SendData(Data(Counting(300)));
    Answer(kAck, 1);
    Answer(kNak, 2);
    Answer(kNak, 2);
    Answer(kNak, 2);
    ASSERT_TRUE(level->HasLostData());
    TakeSent();
    if (c.refused) line->sendSteps = {-1};
    level->Restart(Data(reset));
    EXPECT_FALSE(level->IsOnline());
    for (int nak = 0; nak < c.naks; ++nak) Answer(kNak, 1);
    if (c.timer) {
      clock->now += TFrameLevel::kFrameTimeoutMsec;
      level->ReceiveData();
    }
    EXPECT_EQ(TakeSent(), std::vector<Bytes>(c.frames, resetFrame));
    EXPECT_EQ(level->HasLostData(), c.lostAgain);
    if (c.lostAgain) continue;
    EXPECT_EQ(level->GetPendingBytes(), reset.size());
    Answer(kAck, 1);
    EXPECT_TRUE(level->IsOnline());
    EXPECT_EQ(level->GetPendingBytes(), 0u);
    EXPECT_TRUE(level->SendData(Data({0x61})));
    EXPECT_EQ(TakeSent(), std::vector<Bytes>{DataFrame(2, {0x61})});
  }
}

// The far side sends a frame again when our ACK was lost; only the last
// frame delivered counts, so a new frame with the same seq (after 256 more,
// or one that differs) is delivered.
TEST_F(FrameLevelTest, AFrameSentAgainIsAcknowledgedAndNotDeliveredTwice) {
  struct Step {
    unsigned char seq;
    Bytes payload;
    bool delivered;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Bytes a = {0x61, 0xC0};
  const Bytes b = {0x62};
  std::vector<Step> wrap;
  for (int n = 0; n <= 256; ++n) wrap.push_back({static_cast<unsigned char>(5 + n), n % 256 == 0 ? a : b, true});
  wrap.push_back({5, a, false});
  const std::vector<Case> cases = {
      {"repeated", {{5, a, true}, {5, a, false}, {5, a, false}, {6, b, true}}},
      {"same seq, other payload", {{5, a, true}, {5, b, true}}},
      {"same payload, next seq", {{5, a, true}, {6, a, true}}},
      {"an older frame again", {{5, a, true}, {6, b, true}, {5, a, true}}},
      {"empty frames", {{5, {}, true}, {5, {}, false}, {6, a, true}}},
      {"same seq and payload after 256 frames", wrap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    level = std::make_unique<TFrameLevel>(new SLIP(new FakeConnection(line)), new FakeTimer(clock, 0));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(Receive(DataFrame(step.seq, step.payload)), step.delivered ? step.payload : Bytes()) << i;
      EXPECT_EQ(TakeSent(), std::vector<Bytes>{Frame(kAck, step.seq, {})}) << i;
    }
  }
}

// Where the payload of a data frame with seq 1 begins, in the bytes one
// ReceiveData returns: the layer above tells from it whether the far side
// started its link afresh.
TEST_F(FrameLevelTest, TellsWhereAFrameWithSeqOneBegins) {
  const Bytes a = {0x10, 0x05, 0x08, 0x00, 0x00, 0x00, 0x03, 0x61};
  const Bytes b = {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(level->FirstFrameAt(), TFrameLevel::kNoFirstFrame);
  EXPECT_EQ(Receive(DataFrame(9, a)), a);
  EXPECT_EQ(level->FirstFrameAt(), TFrameLevel::kNoFirstFrame);

  // Taken while sending: both payloads come in one ReceiveData.
  line->Feed(Wire(DataFrame(10, a)));
  level->SendData(Data({0x01}));
  line->Feed(Wire(DataFrame(1, b)));
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(ToBytes(level->ReceiveData()), both);
  EXPECT_EQ(level->FirstFrameAt(), a.size());
  EXPECT_EQ(ToBytes(level->ReceiveData()), Bytes());
  EXPECT_EQ(level->FirstFrameAt(), TFrameLevel::kNoFirstFrame);

  // Sent again, the frame is not delivered and begins nothing.
  EXPECT_EQ(Receive(DataFrame(1, b)), Bytes());
  EXPECT_EQ(level->FirstFrameAt(), TFrameLevel::kNoFirstFrame);
  EXPECT_EQ(Receive(DataFrame(2, a)), a);
  EXPECT_EQ(Receive(DataFrame(1, a)), a);
  EXPECT_EQ(level->FirstFrameAt(), 0u);
}

// Seq 1 may start the far side's link afresh only when it does not follow
// the frame delivered before it: after seq 0 it is the numbering going
// round in the middle of the stream.
TEST_F(FrameLevelTest, SeqOneAfterSeqZeroStartsNothing) {
  struct Case {
    const char* what;
    std::vector<unsigned char> seqsBefore;
    bool startsAfresh;
  };
  const Case cases[] = {
      {"the first frame of the link", {}, true},
      {"after another seq", {9}, true},
      {"after 255, 0", {255, 0}, false},
      {"after 0", {0}, false},
      {"after 255: the frame with seq 0 was given up", {254, 255}, true},
      {"after 0, 2", {0, 2}, true},
  };
  const Bytes reset = {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    level = std::make_unique<TFrameLevel>(new SLIP(new FakeConnection(line)), new FakeTimer(clock, 0));
    for (unsigned char seq : c.seqsBefore) EXPECT_EQ(Receive(DataFrame(seq, {seq, 0x61})), (Bytes{seq, 0x61}));
    EXPECT_EQ(Receive(DataFrame(1, reset)), reset);
    EXPECT_EQ(level->FirstFrameAt(), c.startsAfresh ? 0u : TFrameLevel::kNoFirstFrame);
  }
}

TEST_F(FrameLevelTest, DeletesTheLayersBelow) {
  level.reset();
  EXPECT_TRUE(line->deleted);
}

}  // namespace
