// Fuzz target for the serial log's reading of the frames on the line. The
// input is at once bytes off the line (any garbage at all, cut into pieces)
// and a packet stream that the terminal simulator's own codec frames and
// stuffs. Checked: the mask's contract (decided bytes never change again,
// End leaves nothing held, ENDs stay), that the pieces do not change the
// result, and that the frames' payload comes out exactly as the masking
// rule masks the packet stream on its own, headers and CRCs as they were.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/CardNumberMask.h"
#include "platform/FramePayloadMask.h"
#include "sim/SimCodec.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs the wire bytes through a mask in pieces of 1 to pieceSize bytes (by
// the bytes' own values), deciding held bytes early where decideEvery says,
// and ends the stream. Checks the contract on the way.
Bytes Masked(const Bytes& wire, size_t pieceSize, size_t decideEvery) {
  Bytes bytes = wire;
  TFramePayloadMask mask;
  uint64_t decided = 0;
  Bytes decidedBytes;
  size_t step = 0;
  for (size_t end = 0; end < bytes.size();) {
    end = std::min(bytes.size(), end + 1 + (pieceSize == 0 ? bytes.size() : bytes[end] % pieceSize));
    if (decideEvery != 0 && ++step % decideEvery == 0) {
      mask.Decide(bytes.data(), 0, end);
      FUZZ_CHECK(mask.Undecided() == mask.Seen());
    } else {
      mask.Scan(bytes.data(), 0, end);
    }
    FUZZ_CHECK(mask.Seen() == end);
    FUZZ_CHECK(mask.Undecided() >= decided && mask.Undecided() <= mask.Seen());
    FUZZ_CHECK(std::equal(decidedBytes.begin(), decidedBytes.end(), bytes.begin()));
    decided = mask.Undecided();
    decidedBytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(decided));
  }
  mask.End(bytes.data(), 0, bytes.size());
  FUZZ_CHECK(mask.Undecided() == bytes.size());
  FUZZ_CHECK(std::equal(decidedBytes.begin(), decidedBytes.end(), bytes.begin()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    FUZZ_CHECK((bytes[i] == TFramePayloadMask::kEnd) == (wire[i] == TFramePayloadMask::kEnd));
  }
  return bytes;
}

// The input as bytes off the line.
void CheckLine(const Bytes& input) {
  if (input.empty()) return;
  const size_t pieceSize = input[0] % 64;
  const Bytes whole = Masked(input, 0, 0);
  FUZZ_CHECK(Masked(input, pieceSize, 0) == whole);
  (void)Masked(input, pieceSize, 1 + input[0] % 7);
}

// The input as a packet stream, sent in data frames of at most 255 bytes,
// with an ACK after each; where the first byte says, a frame goes out
// twice, as after a NAK.
void CheckFrames(const Bytes& input) {
  const size_t resendEvery = input.empty() ? 0 : input[0] >> 5;
  const std::string masked = MaskCardNumbers(std::string(input.begin(), input.end()));
  std::string expected;  // the masked portions, a frame sent twice showing its portion twice
  Bytes wire;
  std::vector<Bytes> frames;
  size_t portions = 0;
  for (size_t from = 0; from < input.size(); from += termsim::kMaxPortion) {
    const size_t length = std::min(termsim::kMaxPortion, input.size() - from);
    const uint8_t seq = static_cast<uint8_t>(1 + portions++);
    const Bytes frame = termsim::BuildFrame(termsim::kFrameData, seq,
                                            Bytes(input.begin() + static_cast<std::ptrdiff_t>(from),
                                                  input.begin() + static_cast<std::ptrdiff_t>(from + length)));
    const Bytes data = termsim::SlipEncode(frame);
    const bool twice = resendEvery != 0 && portions % resendEvery == 0;
    for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
      frames.push_back(frame);
      wire.insert(wire.end(), data.begin(), data.end());
      expected += masked.substr(from, length);
    }
    const Bytes ack = termsim::SlipEncode(termsim::BuildFrame(termsim::kFrameAck, seq, {}));
    wire.insert(wire.end(), ack.begin(), ack.end());
  }
  const Bytes logged = Masked(wire, input.empty() ? 1 : 1 + input[0] % 300, 0);

  std::string payload;
  termsim::SlipDecoder decoder;
  size_t data = 0;
  size_t acks = 0;
  uint8_t lastSeq = 0;
  for (unsigned char b : logged) {
    const std::optional<Bytes> frame = decoder.Push(b);
    if (!frame) continue;
    const std::optional<termsim::Frame> parsed = termsim::ParseFrame(*frame);
    FUZZ_CHECK(parsed.has_value());
    if (parsed->kind == termsim::kFrameAck) {
      ++acks;
      FUZZ_CHECK(parsed->crcOk && parsed->seq == lastSeq);
      continue;
    }
    FUZZ_CHECK(data < frames.size());
    const Bytes& sent = frames[data++];
    lastSeq = sent[1];
    FUZZ_CHECK(parsed->kind == termsim::kFrameData && frame->size() == sent.size());
    // Header and CRC as sent.
    FUZZ_CHECK(std::equal(sent.begin(), sent.begin() + termsim::kFrameHeader, frame->begin()));
    FUZZ_CHECK(std::equal(sent.end() - termsim::kFrameCrc, sent.end(), frame->end() - termsim::kFrameCrc));
    payload.append(parsed->payload.begin(), parsed->payload.end());
  }
  FUZZ_CHECK(data == frames.size() && acks == portions);
  FUZZ_CHECK(payload == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  CheckLine(input);
  CheckFrames(input);
  return 0;
}
