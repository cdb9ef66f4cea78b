// Fuzz target for SLIP framing. The input is at once a frame (stuffed,
// unstuffed, sent and read back) and a received line (cut into frames with
// pauses in between); every result is compared with the terminal
// simulator's own codec, written apart from the gateway's.
#include <memory>
#include <vector>

#include "ByteHelpers.h"
#include "FakeConnection.h"
#include "FuzzSupport.h"
#include "gateway/SLIP.h"
#include "sim/SimCodec.h"

namespace {

// The input as one frame: stuffing, unstuffing, and the wire form.
void CheckFrame(const Bytes& input) {
  const T_BinaryData frame = Data(input);
  const Bytes wire = termsim::SlipEncode(input);
  const T_BinaryData escaped = SLIP::EscapeSpecialCharacters(frame);
  FUZZ_CHECK(ToBytes(escaped) == Bytes(wire.begin() + 1, wire.end() - 1));
  FUZZ_CHECK(SLIP::RemoveEscapedCharacters(escaped) == frame);
  // Unstuffing any bytes at all, stray and trailing escapes included.
  FUZZ_CHECK(ToBytes(SLIP::RemoveEscapedCharacters(frame)) == termsim::SlipUnescape(input));

  auto line = std::make_shared<FakeLine>();
  SLIP sender(new FakeConnection(line));
  FUZZ_CHECK(sender.SendData(frame));
  FUZZ_CHECK(line->sent == wire);
  line->sendSteps.push_back(static_cast<int>(wire.size()) - 1);  // one byte short
  FUZZ_CHECK(!sender.SendData(frame));

  // Read back: the frame whole, unless it is empty (C0 C0 leaves a frame
  // open) or too long to be held.
  auto back = std::make_shared<FakeLine>();
  back->Feed(wire);
  SLIP reader(new FakeConnection(back));
  const T_BinaryData received = reader.ReceiveData();
  if (!input.empty() && escaped.Length() <= SLIP::kMaxEscapedFrame) {
    FUZZ_CHECK(received == frame);
  } else {
    FUZZ_CHECK(received.Length() == 0);
  }
}

// The input as a received line. The first byte also sets how often the
// line pauses (a Receive with nothing, or a failed one), so frames are
// split across calls.
void CheckLine(const Bytes& input) {
  const size_t pauseEvery = input.empty() ? 0 : input[0] % 16;
  auto line = std::make_shared<FakeLine>();
  termsim::SlipDecoder decoder;
  std::vector<Bytes> expected;
  for (size_t i = 0; i < input.size(); ++i) {
    line->Feed({input[i]});
    if (pauseEvery != 0 && (i + 1) % pauseEvery == 0) line->FeedResult(pauseEvery % 2 == 0 ? 0 : -1);
    // A frame that unstuffs to nothing is consumed without a result.
    std::optional<Bytes> frame = decoder.Push(input[i]);
    if (frame && !frame->empty()) expected.push_back(*frame);
  }

  SLIP slip(new FakeConnection(line));
  std::vector<Bytes> frames;
  // Every call takes at least one step of the script, so this ends.
  while (!line->incoming.empty()) {
    const T_BinaryData frame = slip.ReceiveData();
    if (frame.Length() > 0) frames.push_back(ToBytes(frame));
  }
  FUZZ_CHECK(slip.ReceiveData().Length() == 0);
  FUZZ_CHECK(frames == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  CheckFrame(input);
  CheckLine(input);
  return 0;
}
