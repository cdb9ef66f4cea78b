// The simulator's protocol codec. Deliberately independent of the gateway:
// the CRC, the SLIP rules and the packet layout are written again here from
// the protocol, so a fault in the gateway's copy cannot hide in both.
#include "sim/SimCodec.h"

#include <algorithm>
#include <map>
#include <cassert>
#include <utility>

namespace termsim {

namespace {

// Writes the high byte first: 0x1234 becomes 12 34.
void PutU16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Writes four bytes, most significant first.
void PutU32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Big-endian reads of a field that give 0 unless all of its bytes are
// there, so a packet whose length is too short for its fields reads what
// follows it, and a field that runs past the end of the stream reads 0.
bool Holds(const Bytes& bytes, size_t at, size_t width) { return at <= bytes.size() && width <= bytes.size() - at; }

uint16_t U16At(const Bytes& bytes, size_t at) {
  if (!Holds(bytes, at, 2)) return 0;
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

uint32_t U32At(const Bytes& bytes, size_t at) {
  if (!Holds(bytes, at, 4)) return 0;
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
         uint32_t{bytes[at + 3]};
}

constexpr size_t kFieldsAt = kPacketLengthField + kPacketFixed;  // action fields start at offset 7

// Sets only action and socketId. Each factory below adds just its action's fields, so the fields
// an action does not carry keep Packet's defaults.
Packet Header(uint8_t action, uint32_t socketId) {
  Packet p;
  p.action = action;
  p.socketId = socketId;
  return p;
}

}  // namespace

// Processes each byte most significant bit first with polynomial 0x1021, starting from 0xFFFF and
// with no final XOR. Zero bytes of input give 0xFFFF.
uint16_t Crc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ (uint16_t{data[i]} << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Wraps the frame in END bytes on both sides and replaces END and ESC inside it by two-byte
// escapes: a frame holding just kSlipEnd becomes END, ESC, ESC_END, END. The reserve allows room
// for escapes on an eighth of the bytes.
Bytes SlipEncode(const Bytes& frame) {
  Bytes wire;
  wire.reserve(frame.size() + 2 + frame.size() / 8);
  wire.push_back(kSlipEnd);
  for (uint8_t byte : frame) {
    if (byte == kSlipEnd) {
      wire.push_back(kSlipEsc);
      wire.push_back(kSlipEscEnd);
    } else if (byte == kSlipEsc) {
      wire.push_back(kSlipEsc);
      wire.push_back(kSlipEscEsc);
    } else {
      wire.push_back(byte);
    }
  }
  wire.push_back(kSlipEnd);
  return wire;
}

// An ESC followed by a byte that is neither escape code is dropped together with that byte. After
// ESC ESC only the second ESC counts, and a trailing ESC is dropped.
Bytes SlipUnescape(const Bytes& escaped) {
  Bytes out;
  out.reserve(escaped.size());
  bool escapePending = false;
  for (uint8_t byte : escaped) {
    if (byte == kSlipEsc) {
      escapePending = true;
    } else if (escapePending) {
      escapePending = false;
      if (byte == kSlipEscEnd) out.push_back(kSlipEnd);
      if (byte == kSlipEscEsc) out.push_back(kSlipEsc);
    } else {
      out.push_back(byte);
    }
  }
  return out;
}

// Bytes before the first END are ignored. An END with nothing collected opens a frame, or keeps
// one open. After a frame is returned, inFrame is false, so the next frame needs its own opening
// END, as SlipEncode writes.
std::optional<Bytes> SlipDecoder::Push(uint8_t byte) {
  std::optional<Bytes> frame;
  if (byte == kSlipEnd) {
    if (inFrame && !escaped.empty()) {
      frame = SlipUnescape(escaped);
      escaped.clear();
      inFrame = false;
    } else {
      inFrame = true;
    }
  } else if (inFrame) {
    // Once a frame reaches kMaxEscaped bytes, the next byte discards the whole frame and is
    // counted in oversized. The END that follows then opens a new frame instead of returning a
    // fragment.
    if (escaped.size() < kMaxEscaped) {
      escaped.push_back(byte);
    } else {
      escaped.clear();
      inFrame = false;
      ++oversized;
    }
  }
  assert(escaped.size() <= kMaxEscaped && (inFrame || escaped.empty()));
  return frame;
}

// Lays out kind, seq, a length byte and the payload, then the CRC of all of these, high byte
// first. A payload longer than kMaxPortion is cut to kMaxPortion.
Bytes BuildFrame(uint8_t kind, uint8_t seq, const Bytes& payload) {
  const size_t length = std::min(payload.size(), kMaxPortion);
  // Room for the whole frame first: it saves reallocations, and GCC 12 at
  // -O3 takes the insert into a three-byte vector for an overflow.
  Bytes frame;
  frame.reserve(kFrameHeader + length + kFrameCrc);
  frame.insert(frame.end(), {kind, seq, static_cast<uint8_t>(length)});
  frame.insert(frame.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
  PutU16(frame, Crc16(frame.data(), frame.size()));
  return frame;
}

// Cuts the stream into kMaxPortion pieces numbered from firstSeq, wrapping through the uint8_t
// cast. A stream of 2 * kMaxPortion + 1 bytes starting at 255 gives frames 255, 0 and 1, the last
// carrying one byte. An empty stream gives no frames.
std::vector<Bytes> WireDataFrames(const Bytes& stream, uint8_t firstSeq) {
  std::vector<Bytes> frames;
  for (size_t at = 0; at < stream.size(); at += kMaxPortion) {
    const size_t length = std::min(kMaxPortion, stream.size() - at);
    const Bytes portion(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + length));
    frames.push_back(SlipEncode(BuildFrame(kFrameData, static_cast<uint8_t>(firstSeq + frames.size()), portion)));
  }
  return frames;
}

// Rejected only when the frame is too short for the header, the declared payload and the CRC;
// bytes after the CRC are ignored. A CRC mismatch still returns the frame, with crcOk false, so a
// test can inspect a damaged frame.
std::optional<Frame> ParseFrame(const Bytes& frame) {
  if (frame.size() < kFrameHeader + kFrameCrc) return std::nullopt;
  const size_t length = frame[2];
  if (frame.size() < kFrameHeader + length + kFrameCrc) return std::nullopt;
  Frame parsed;
  parsed.kind = frame[0];
  parsed.seq = frame[1];
  parsed.payload.assign(frame.begin() + kFrameHeader, frame.begin() + static_cast<std::ptrdiff_t>(kFrameHeader + length));
  parsed.crcOk = Crc16(frame.data(), kFrameHeader + length) == U16At(frame, kFrameHeader + length);
  return parsed;
}

Packet Packet::Call(uint32_t socketId, uint32_t ip, uint16_t port) {
  Packet p = Header(kCallRequest, socketId);
  p.ip = ip;
  p.port = port;
  return p;
}

Packet Packet::Listen(uint32_t socketId, uint16_t port) {
  Packet p = Header(kListenRequest, socketId);
  p.port = port;
  return p;
}

Packet Packet::Accepted(uint32_t socketId, uint32_t ip, uint16_t port) {
  // Carries the same fields as a call request; only the action differs.
  Packet p = Call(socketId, ip, port);
  p.action = kIncomingAccepted;
  return p;
}

Packet Packet::CallResult(uint32_t socketId, uint32_t error) {
  Packet p = Header(kCallResult, socketId);
  p.error = error;
  return p;
}

Packet Packet::Closed(uint32_t socketId) { return Header(kConnectionClosed, socketId); }

Packet Packet::CloseRequest(uint32_t socketId) { return Header(kCloseRequest, socketId); }

Packet Packet::DataIn(uint32_t socketId, Bytes data) {
  Packet p = Header(kDataIn, socketId);
  p.data = std::move(data);
  return p;
}

Packet Packet::DataOut(uint32_t socketId, Bytes data) {
  Packet p = DataIn(socketId, std::move(data));
  p.action = kDataOut;
  return p;
}

Packet Packet::Reset() { return Header(kReset, 0); }

// Every field is compared, including those the action does not carry.
bool Packet::operator==(const Packet& other) const {
  return action == other.action && socketId == other.socketId && ip == other.ip && port == other.port &&
         error == other.error && data == other.data;
}

// Writes a two-byte big-endian length of the body (action, socketId and the action's fields), then
// the body. A Listen packet has a 7-byte body and takes 9 bytes on the wire.
Bytes BuildPacket(const Packet& packet) {
  Bytes body{packet.action};
  PutU32(body, packet.socketId);
  switch (packet.action) {
    case kCallRequest:
    case kIncomingAccepted:
      PutU32(body, packet.ip);
      PutU16(body, packet.port);
      break;
    case kListenRequest:
      PutU16(body, packet.port);
      break;
    case kCallResult:
      PutU32(body, packet.error);
      break;
    case kDataIn:
    case kDataOut:
      body.insert(body.end(), packet.data.begin(), packet.data.end());
      break;
    default:  // the other actions, and any other byte a test sends, carry no fields
      break;
  }
  Bytes wire;
  wire.reserve(kPacketLengthField + body.size());
  PutU16(wire, static_cast<uint16_t>(body.size()));
  wire.insert(wire.end(), body.begin(), body.end());
  return wire;
}

// Returns nothing and leaves the buffer untouched until a whole packet is there; then it decodes
// the packet and erases it. When the length is below kPacketFixed, action and socketId keep a
// default Packet's values.
std::optional<Packet> PacketStream::Next() {
  if (stream.size() < kPacketLengthField) return std::nullopt;
  const size_t length = U16At(stream, 0);
  const size_t whole = kPacketLengthField + length;
  if (stream.size() < whole) return std::nullopt;
  Packet packet;
  if (length >= kPacketFixed) {
    packet.action = stream[2];
    packet.socketId = U32At(stream, 3);
  }
  switch (packet.action) {
    case kCallRequest:
    case kIncomingAccepted:
      packet.ip = U32At(stream, kFieldsAt);
      packet.port = U16At(stream, kFieldsAt + 4);
      break;
    case kListenRequest:
      packet.port = U16At(stream, kFieldsAt);
      break;
    case kCallResult:
      packet.error = U32At(stream, kFieldsAt);
      break;
    case kDataIn:
    case kDataOut:
      packet.data.assign(stream.begin() + kFieldsAt, stream.begin() + static_cast<std::ptrdiff_t>(whole));
      break;
    default:
      break;
  }
  stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(whole));
  return packet;
}


// Decodes the captured line bytes with its own SLIP loop, which records the wire index of each
// unescaped byte, and keeps only data frames with a correct CRC. From these it rebuilds the packet
// stream and, for each DataIn and DataOut packet, collects the bytes per socket with their ids.
// positions[id] lists every wire index where that stream byte appeared.
LineData ReadLineData(const Bytes& wire) {
  LineData line;
  Bytes stream;  // the packet stream not yet taken, and its bytes' ids
  std::vector<size_t> ids;
  Bytes lastPayload;
  int lastSeq = -1;
  std::vector<size_t> lastIds;
  // The encoded reset packet, 7 bytes long, compared against the start of frame 1.
  const Bytes reset = BuildPacket(Packet::Reset());

  Bytes frame;
  std::vector<size_t> framePos;
  bool inFrame = false;
  bool escape = false;
  const auto takeFrame = [&] {
    if (frame.size() < kFrameHeader + kFrameCrc || frame[0] != kFrameData) return;
    const size_t length = frame[2];
    if (frame.size() < kFrameHeader + length + kFrameCrc) return;
    const uint16_t crc = Crc16(frame.data(), kFrameHeader + length);
    if (crc != ((frame[kFrameHeader + length] << 8) | frame[kFrameHeader + length + 1])) return;
    const Bytes payload(frame.begin() + kFrameHeader, frame.begin() + static_cast<long>(kFrameHeader + length));
    // A frame with the same seq and payload as the last one accepted is a resend: its wire indexes
    // are added to the earlier bytes and nothing is appended. lastSeq starts at -1, so the first
    // frame never matches.
    if (frame[1] == lastSeq && payload == lastPayload) {
      // Received again: the same bytes once more.
      for (size_t i = 0; i < length; ++i) line.positions[lastIds[i]].push_back(framePos[kFrameHeader + i]);
      return;
    }
    // A frame numbered 1 that begins with a reset packet marks a restart, so any unfinished packet
    // from before is discarded. Positions already recorded stay.
    if (frame[1] == 1 && payload.size() >= reset.size() && Bytes(payload.begin(), payload.begin() + 7) == reset) {
      stream.clear();
      ids.clear();
    }
    lastSeq = frame[1];
    lastPayload = payload;
    lastIds.clear();
    for (size_t i = 0; i < length; ++i) {
      stream.push_back(payload[i]);
      ids.push_back(line.positions.size());
      lastIds.push_back(line.positions.size());
      line.positions.push_back({framePos[kFrameHeader + i]});
    }
    // Reads the big-endian length at the stream's head plus 2; it is called only after the loop
    // has checked that two bytes are there.
    const auto packetSize = [&stream] { return 2u + ((size_t{stream[0]} << 8) | size_t{stream[1]}); };
    while (stream.size() >= 2 && stream.size() >= packetSize()) {
      const size_t whole = packetSize();
      // Only data packets at least 7 bytes long contribute, with the socket id in bytes 3 to 6 and
      // the data from byte 7. Every other complete packet is just removed.
      if (whole >= 7 && (stream[2] == kDataIn || stream[2] == kDataOut)) {
        const uint32_t id = (uint32_t{stream[3]} << 24) | (uint32_t{stream[4]} << 16) | (uint32_t{stream[5]} << 8) |
                            stream[6];
        LineData::Socket& data = line.sockets[id];
        for (size_t i = 7; i < whole; ++i) {
          data.bytes.push_back(stream[i]);
          data.ids.push_back(ids[i]);
        }
      }
      stream.erase(stream.begin(), stream.begin() + static_cast<long>(whole));
      // ids is trimmed together with stream, so ids[i] stays the id of stream[i].
      ids.erase(ids.begin(), ids.begin() + static_cast<long>(whole));
    }
  };
  for (size_t i = 0; i < wire.size(); ++i) {
    const uint8_t b = wire[i];
    // An END closes a non-empty frame and hands it on; otherwise it opens one. Unlike SlipDecoder,
    // this loop puts no limit on frame size.
    if (b == kSlipEnd) {
      if (inFrame && !frame.empty()) {
        takeFrame();
        inFrame = false;
      } else {
        inFrame = true;
      }
      frame.clear();
      framePos.clear();
      escape = false;
      continue;
    }
    if (!inFrame) continue;
    if (b == kSlipEsc) {
      escape = true;
      continue;
    }
    if (escape) {
      escape = false;
      // An ESC followed by anything other than the two escape codes drops both bytes.
      if (b != kSlipEscEnd && b != kSlipEscEsc) continue;
      frame.push_back(b == kSlipEscEnd ? kSlipEnd : kSlipEsc);
    } else {
      frame.push_back(b);
    }
    // For an escaped byte, the recorded wire index is that of the escape's second byte.
    framePos.push_back(i);
  }
  return line;
}

}  // namespace termsim
