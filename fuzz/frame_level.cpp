// Fuzz target for the frame level, driven through SLIP over a scripted
// line. The input is a script of steps: frames from the terminal (data
// frames whose CRC the target computes, so that most of them pass the
// check, damaged ones, ACKs and NAKs echoing the gateway's last seq or any
// other), noise, data to send, receive steps, time passing, link resets,
// stream mode and refused writes.
//
// What the gateway writes is read back with the simulator's own codec:
// - every frame is whole, with a good CRC, of a known kind;
// - the ACKs and NAKs answer, in order, exactly the data frames that the
//   simulator finds in what the line carried (good CRC: ACK; bad: NAK),
//   and the payload bytes handed up are exactly those of the good ones,
//   but for a frame with the seq and payload of the good one before it
//   (sent again for a lost ACK), which is answered and not handed up;
// - data frames carry at most 255 bytes, and each new portion takes the
//   next seq; a portion goes out at most three times, again with the same
//   bytes (or none, after a reset); and the portions carry the queued
//   bytes in order, a reset skipping some;
// - once a fault has lost data, nothing more is queued until a reset.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "ByteHelpers.h"
#include "FakeConnection.h"
#include "FakeTimer.h"
#include "FuzzSupport.h"
#include "GatewayWire.h"
#include "gateway/SLIP.h"
#include "gateway/TFrameLevel.h"
#include "sim/SimCodec.h"

namespace {

enum Step : uint8_t {
  kGoodData,    // seq, length, payload: a data frame with its CRC
  kBadData,     // the same with one byte changed after the CRC was computed
  kAck,         // flag (echo the gateway's last seq, else the next byte)
  kNak,         // the same
  kNoise,       // length, bytes: anything on the line
  kSend,        // size and content of data to send
  kReceive,     // one receive step
  kTime,        // milliseconds passing
  kReset,       // ResetLink
  kStreamMode,  // flag
  kRefuseSend,  // the next write on the line fails
  kStepCount
};

struct Answer {
  uint8_t kind;
  uint8_t seq;
  bool operator==(const Answer& other) const { return kind == other.kind && seq == other.seq; }
};

// What a correct frame level makes of the bytes the line carried.
void ExpectedReceipt(const Bytes& fed, std::vector<Answer>& answers, Bytes& payload) {
  termsim::SlipDecoder decoder;
  std::optional<termsim::Frame> lastGood;
  for (unsigned char byte : fed) {
    std::optional<Bytes> frame = decoder.Push(byte);
    if (!frame) continue;
    std::optional<termsim::Frame> parsed = termsim::ParseFrame(*frame);
    if (!parsed || parsed->kind != termsim::kFrameData) continue;
    answers.push_back(Answer{parsed->crcOk ? termsim::kFrameAck : termsim::kFrameNak, parsed->seq});
    if (!parsed->crcOk) continue;
    const bool again = lastGood && lastGood->seq == parsed->seq && lastGood->payload == parsed->payload;
    if (!again) payload.insert(payload.end(), parsed->payload.begin(), parsed->payload.end());
    lastGood = parsed;
  }
}

// Data to send: bytes of the input, or a long run of a pattern that
// reaches the backlog limits. budget bounds the pattern bytes of one run,
// which keeps every run quick.
Bytes DataToSend(FuzzInput& in, uint32_t& budget) {
  const uint8_t size = in.Byte();
  if ((size & 0x80) == 0) return in.Take(size);
  uint32_t length = in.Word() + (size & 0x01 ? uint32_t{TFrameLevel::kMaxPendingBytes} / 2 : 0u);
  length = length < budget ? length : budget;
  budget -= length;
  const uint8_t seed = in.Byte();
  Bytes data(length);
  for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(seed + i * 7 + (i >> 8));
  return data;
}

// Whether every element of part appears in whole, in the same order.
bool IsSubsequence(const std::vector<Answer>& part, const std::vector<Answer>& whole) {
  size_t at = 0;
  for (const Answer& answer : whole)
    if (at < part.size() && part[at] == answer) ++at;
  return at == part.size();
}

// The data frames on the wire against the bytes queued for sending.
void CheckDataFrames(const std::vector<termsim::Frame>& frames, const Bytes& queued, bool queuedKnown,
                     bool refused) {
  unsigned char seq = 0;  // of the portion last seen; the first one of a link has seq 1
  bool seen = false;
  int transmissions = 0;
  Bytes portion;
  size_t cursor = 0;  // how far into queued the portions have come
  for (const termsim::Frame& frame : frames) {
    if (frame.kind != termsim::kFrameData) continue;
    FUZZ_CHECK(frame.payload.size() <= TFrameLevel::kMaxPortion);
    if (seen && frame.seq == seq) {
      // Sent again after a NAK: the same bytes, or none once a reset has
      // dropped them.
      FUZZ_CHECK(++transmissions <= TFrameLevel::kTransmissions);
      FUZZ_CHECK(frame.payload == portion || frame.payload.empty());
      continue;
    }
    // A new portion. A refused write may have hidden the ones in between.
    FUZZ_CHECK(refused || frame.seq == static_cast<unsigned char>(seq + 1));
    FUZZ_CHECK(refused || !frame.payload.empty());
    seen = true;
    seq = frame.seq;
    transmissions = 1;
    portion = frame.payload;
    if (!queuedKnown || portion.empty()) continue;
    // Portions are cut from the queue in order; a reset may skip bytes.
    // The first match at or after the cursor never lies beyond the true
    // place, so it cannot reject a right sequence.
    const auto found = std::search(queued.begin() + static_cast<std::ptrdiff_t>(cursor), queued.end(),
                                   portion.begin(), portion.end());
    FUZZ_CHECK(found != queued.end());
    cursor = static_cast<size_t>(found - queued.begin()) + portion.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  auto line = std::make_shared<FakeLine>();
  auto clock = std::make_shared<FakeClock>();
  TFrameLevel level(new SLIP(new FakeConnection(line)), new FakeTimer(clock, TFrameLevel::kFrameTimeoutMsec));

  GatewayWire wire;
  Bytes fed;                // every byte the line carried to the gateway
  Bytes received;           // every byte the gateway handed up
  Bytes queued;             // every byte the gateway took for sending
  bool queuedKnown = true;  // whether queued holds exactly the bytes taken
  bool refused = false;     // a write was refused: some frames never went out
  uint32_t patternBudget = 2 * TFrameLevel::kMaxPendingBytes;

  const auto feed = [&](const Bytes& bytes) {
    line->Feed(bytes);
    fed.insert(fed.end(), bytes.begin(), bytes.end());
  };
  const auto take = [&](const T_BinaryData& bytes) {
    const Bytes b = ToBytes(bytes);
    received.insert(received.end(), b.begin(), b.end());
  };

  while (!in.Empty()) {
    const Step step = static_cast<Step>(in.Byte() % kStepCount);
    switch (step) {
      case kGoodData:
      case kBadData: {
        const uint8_t seq = in.Byte();
        const Bytes payload = in.Take(in.Byte());
        Bytes frame = termsim::BuildFrame(termsim::kFrameData, seq, payload);
        if (step == kBadData) {
          const size_t at = in.Byte() % frame.size();
          frame[at] = static_cast<unsigned char>(frame[at] ^ (1 + in.Byte() % 255));
        }
        feed(termsim::SlipEncode(frame));
        break;
      }
      case kAck:
      case kNak: {
        const uint8_t seq = in.Flag() ? wire.lastDataSeq : in.Byte();
        const uint8_t kind = step == kAck ? termsim::kFrameAck : termsim::kFrameNak;
        feed(termsim::SlipEncode(termsim::BuildFrame(kind, seq, Bytes())));
        break;
      }
      case kNoise:
        feed(in.Take(in.Byte()));
        break;
      case kSend: {
        const Bytes bytes = DataToSend(in, patternBudget);
        const size_t before = level.GetPendingBytes();
        const bool online = level.SendData(Data(bytes));
        FUZZ_CHECK(!online || level.IsOnline());  // false also when the bytes were refused
        // The receive step inside SendData can only lower the backlog, so
        // below the limit the bytes were surely taken, and above it surely
        // not; in between it depends on what that step freed. After a fault
        // lost data, nothing is taken until the link is reset.
        if (level.HasLostData()) {
          FUZZ_CHECK(!online && level.GetPendingBytes() == 0);
        } else if (before + bytes.size() <= TFrameLevel::kMaxPendingBytes) {
          FUZZ_CHECK(online == level.IsOnline());
          queued.insert(queued.end(), bytes.begin(), bytes.end());
        } else if (bytes.size() <= TFrameLevel::kMaxPendingBytes) {
          queuedKnown = false;
        }
        break;
      }
      case kReceive:
        take(level.ReceiveData());
        break;
      case kTime:
        clock->now += in.Word();
        break;
      case kReset:
        level.ResetLink();
        FUZZ_CHECK(!level.IsOnline() && level.GetPendingBytes() == 0 && !level.HasLostData());
        break;
      case kStreamMode:
        level.SetStreamMode(in.Flag());
        break;
      case kRefuseSend:
        line->sendSteps.push_back(-1);
        refused = true;
        break;
      case kStepCount:
        break;
    }
    FUZZ_CHECK(level.GetPendingBytes() <= TFrameLevel::kMaxPendingBytes);
    wire.Update(line->sent);
  }
  // Every frame left is taken, one per receive step. After the line has run
  // dry, SLIP's input block can still hold several; SLIP reads the line only
  // once that block holds no whole frame, so the drain ends with the first
  // step that reads the dry line. (Counting the frames taken would not do: a
  // frame that unescapes to nothing is dropped without counting as taken.)
  for (;;) {
    const bool dry = line->incoming.empty();
    const size_t readsBefore = line->receiveCalls.size();
    take(level.ReceiveData());
    if (dry && line->receiveCalls.size() > readsBefore) break;
  }
  wire.Update(line->sent);

  std::vector<Answer> expectedAnswers;
  Bytes expectedPayload;
  ExpectedReceipt(fed, expectedAnswers, expectedPayload);
  FUZZ_CHECK(received == expectedPayload);
  std::vector<Answer> answers;
  for (const termsim::Frame& frame : wire.frames)
    if (frame.kind != termsim::kFrameData) answers.push_back(Answer{frame.kind, frame.seq});
  FUZZ_CHECK(refused ? IsSubsequence(answers, expectedAnswers) : answers == expectedAnswers);
  CheckDataFrames(wire.frames, queued, queuedKnown, refused);
  return 0;
}
