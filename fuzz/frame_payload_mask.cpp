// Fuzz target for the serial log's reading of the frames on the line. The
// input is at once bytes off the line (any garbage at all, cut into pieces)
// and the data of a call, which the terminal simulator's own codec puts in
// packets and frames and stuffs. Checked: the mask's contract (decided
// bytes never change again, End leaves nothing held, ENDs stay), that the
// pieces do not change the result, and that the packets' data comes out
// exactly as the masking rule masks it on its own, with every frame and
// packet header, CRC and portion sent again as it was.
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
Bytes Masked(const Bytes& wire, bool sent, size_t pieceSize, size_t decideEvery) {
  Bytes bytes = wire;
  TFramePayloadMask mask(sent);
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
  const bool sent = (input[0] & 0x80) != 0;
  const Bytes whole = Masked(input, sent, 0, 0);
  FUZZ_CHECK(Masked(input, sent, pieceSize, 0) == whole);
  (void)Masked(input, sent, pieceSize, 1 + input[0] % 7);
}

// The input as the data of a call: cut into data packets of two sockets,
// with a call result now and then, sent in data frames of at most 255
// bytes with an ACK after each; where the first byte says, a frame goes out
// twice, as after a NAK.
void CheckFrames(const Bytes& input) {
  const size_t resendEvery = input.empty() ? 0 : input[0] >> 5;
  Bytes packets;
  std::vector<termsim::Packet> sentPackets;
  std::string allData;
  for (size_t from = 0, n = 0; from < input.size(); ++n) {
    const size_t length = std::min(input.size() - from, size_t{1} + input[from] * 3u);
    const Bytes piece(input.begin() + static_cast<std::ptrdiff_t>(from),
                      input.begin() + static_cast<std::ptrdiff_t>(from + length));
    sentPackets.push_back(n % 2 == 0 ? termsim::Packet::DataIn(1, piece) : termsim::Packet::DataOut(2, piece));
    allData.append(piece.begin(), piece.end());
    if (n % 3 == 1) sentPackets.push_back(termsim::Packet::CallResult(3, 20001));
    from += length;
  }
  for (const termsim::Packet& packet : sentPackets) {
    const Bytes wire = termsim::BuildPacket(packet);
    packets.insert(packets.end(), wire.begin(), wire.end());
  }

  Bytes wire;
  const std::vector<Bytes> dataFrames = termsim::WireDataFrames(packets, 1);
  const size_t portions = dataFrames.size();
  size_t frameCount = 0;
  for (size_t n = 1; n <= portions; ++n) {
    const Bytes& data = dataFrames[n - 1];
    const bool twice = resendEvery != 0 && n % resendEvery == 0;
    for (int copy = 0; copy < (twice ? 2 : 1); ++copy, ++frameCount) wire.insert(wire.end(), data.begin(), data.end());
    const Bytes ack = termsim::SlipEncode(termsim::BuildFrame(termsim::kFrameAck, static_cast<uint8_t>(n), {}));
    wire.insert(wire.end(), ack.begin(), ack.end());
  }
  const Bytes logged = Masked(wire, true, input.empty() ? 1 : 1 + input[0] % 300, 0);

  // Read back: every frame as sent but for the data, and the data as the
  // rule masks it on its own.
  termsim::SlipDecoder decoder;
  termsim::PacketStream stream;
  std::vector<termsim::Packet> gotPackets;
  std::string gotData;
  size_t frames = 0;
  size_t acks = 0;
  uint8_t lastSeq = 0;
  Bytes lastPayload;
  for (unsigned char b : logged) {
    const std::optional<Bytes> frame = decoder.Push(b);
    if (!frame) continue;
    const std::optional<termsim::Frame> parsed = termsim::ParseFrame(*frame);
    FUZZ_CHECK(parsed.has_value());  // its CRC is as sent, so it fails where data was masked
    if (parsed->kind == termsim::kFrameAck) {
      ++acks;
      FUZZ_CHECK(parsed->seq == lastSeq);
      continue;
    }
    FUZZ_CHECK(parsed->kind == termsim::kFrameData);
    ++frames;
    if (parsed->seq == lastSeq) {
      FUZZ_CHECK(parsed->payload == lastPayload);  // the portion sent again, masked alike
      continue;
    }
    lastSeq = parsed->seq;
    lastPayload = parsed->payload;
    stream.Append(parsed->payload);
    while (std::optional<termsim::Packet> packet = stream.Next()) {
      gotData.append(packet->data.begin(), packet->data.end());
      packet->data.clear();
      gotPackets.push_back(*packet);
    }
  }
  FUZZ_CHECK(frames == frameCount && acks == portions && stream.Pending() == 0);
  FUZZ_CHECK(gotPackets.size() == sentPackets.size());
  for (size_t i = 0; i < gotPackets.size(); ++i) {
    termsim::Packet expected = sentPackets[i];
    expected.data.clear();
    FUZZ_CHECK(gotPackets[i] == expected);
  }
  // The rule's result, but for the escaped bytes (C0, DB), which stay.
  std::string expected = MaskCardNumbers(allData);
  for (size_t i = 0; i < allData.size(); ++i) {
    const auto b = static_cast<unsigned char>(allData[i]);
    if (b == TFramePayloadMask::kEnd || b == TFramePayloadMask::kEsc) expected[i] = allData[i];
  }
  FUZZ_CHECK(gotData == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  CheckLine(input);
  CheckFrames(input);
  return 0;
}
