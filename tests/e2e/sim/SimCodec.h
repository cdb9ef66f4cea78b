// The terminal simulator's own codec of the serial-line protocol: SLIP byte
// stuffing, frames with a CRC-16, and packets. It is written again here on
// purpose, apart from the gateway's code and sharing none of it (the CRC and
// the SLIP rules are duplicated deliberately), so that the end-to-end tests
// check the agent against an independent reading of the protocol.
#ifndef KX_TESTS_E2E_SIM_SIMCODEC_H
#define KX_TESTS_E2E_SIM_SIMCODEC_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace termsim {

using Bytes = std::vector<uint8_t>;

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no reflection
// of input or output, no final XOR; check("123456789") = 0x29B1.
uint16_t Crc16(const uint8_t* data, size_t length);

// --- SLIP (the byte values of RFC 1055) ---
constexpr uint8_t kSlipEnd = 0xC0;     // opens and closes a frame
constexpr uint8_t kSlipEsc = 0xDB;     // starts an escape
constexpr uint8_t kSlipEscEnd = 0xDC;  // after kSlipEsc: a C0 of the frame
constexpr uint8_t kSlipEscEsc = 0xDD;  // after kSlipEsc: a DB of the frame

// The wire form of one frame: END, the frame with C0 as DB DC and DB as
// DB DD, END.
Bytes SlipEncode(const Bytes& frame);

// Undoes the stuffing: DB DC gives C0, DB DD gives DB, an ESC before any
// other byte is dropped with that byte, an ESC right after an ESC counts
// once (DB DB DC gives C0), and an ESC at the end is dropped.
Bytes SlipUnescape(const Bytes& escaped);

// Cuts a received byte stream into frames, one byte at a time, by the line's
// rules: an END opens a frame; the next END closes it unless nothing came in
// between (that END is ignored and the frame stays open); the closing END
// does not open the next frame, so bytes between frames are dropped. A frame
// that grows past kMaxEscaped bytes is dropped with the bytes up to the next
// END, which then opens a frame: memory stays bounded whatever the line
// carries.
class SlipDecoder {
 public:
  // The largest data frame (260 bytes) escapes to at most 520.
  static constexpr size_t kMaxEscaped = 1024;

  // The frame, unescaped (possibly empty), when this byte closed one.
  std::optional<Bytes> Push(uint8_t byte);
  // Number of frames dropped for length.
  uint64_t Oversized() const { return oversized; }

 private:
  bool inFrame = false;  // an END opened a frame whose closing END has not come
  Bytes escaped;         // invariant: empty unless inFrame; at most kMaxEscaped bytes
  uint64_t oversized = 0;
};

// --- Frames: kind u8, seq u8, length u8, payload, CRC-16 big-endian ---
constexpr uint8_t kFrameData = 0x41;  // 'A': a portion of the packet stream
constexpr uint8_t kFrameAck = 0x06;   // the data frame with this seq arrived whole
constexpr uint8_t kFrameNak = 0x15;   // the data frame with this seq failed its CRC
constexpr size_t kFrameHeader = 3;
constexpr size_t kFrameCrc = 2;
constexpr size_t kMaxPortion = 255;  // payload bytes per data frame

// Header, payload (at most kMaxPortion bytes; longer is cut) and the CRC of
// both, most significant byte first. Not yet SLIP-encoded.
Bytes BuildFrame(uint8_t kind, uint8_t seq, const Bytes& payload);

// The packet stream cut into data frames of kMaxPortion bytes (the last one
// shorter), their seq counting up from firstSeq (wrapping), each as it goes
// on the wire (SLIP-encoded).
std::vector<Bytes> WireDataFrames(const Bytes& stream, uint8_t firstSeq);

struct Frame {
  uint8_t kind = 0;
  uint8_t seq = 0;
  Bytes payload;
  bool crcOk = false;  // the CRC after the payload matches header and payload
};

// A frame unescaped by SlipDecoder; nothing when it is shorter than 5 bytes
// or than its length byte says (such frames get no answer). Bytes after the
// CRC are ignored.
std::optional<Frame> ParseFrame(const Bytes& frame);

// --- Packets: length u16, action u8, socket id u32, action fields ---
enum Action : uint8_t {
  kNoPacket = 0,  // what a complete packet of length 4 or less parses as
  kCallRequest = 1,
  kListenRequest = 2,
  kIncomingAccepted = 3,
  kCallResult = 4,
  kConnectionClosed = 5,
  kCloseRequest = 6,
  kDataIn = 7,
  kDataOut = 8,
  kReset = 9,
};
constexpr size_t kPacketLengthField = 2;
constexpr size_t kPacketFixed = 5;  // action and socket id: the least a length can count

struct Packet {
  uint8_t action = kNoPacket;
  uint32_t socketId = 0;
  uint32_t ip = 0;    // actions 1 and 3, as on the wire (first wire byte on top)
  uint16_t port = 0;  // actions 1, 2 and 3
  uint32_t error = 0; // action 4
  Bytes data;         // actions 7 and 8

  static Packet Call(uint32_t socketId, uint32_t ip, uint16_t port);
  static Packet Listen(uint32_t socketId, uint16_t port);
  static Packet Accepted(uint32_t socketId, uint32_t ip, uint16_t port);
  static Packet CallResult(uint32_t socketId, uint32_t error);
  static Packet Closed(uint32_t socketId);
  static Packet CloseRequest(uint32_t socketId);
  static Packet DataIn(uint32_t socketId, Bytes data);
  static Packet DataOut(uint32_t socketId, Bytes data);
  static Packet Reset();

  bool operator==(const Packet& other) const;
};

// The wire form; the length field is taken modulo 65536.
Bytes BuildPacket(const Packet& packet);

// Collects payload bytes and takes packets off their front.
class PacketStream {
 public:
  void Append(const Bytes& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); }
  // The next complete packet, removed from the stream; nothing while the
  // first packet is incomplete. A complete packet with length 4 or less is
  // taken as kNoPacket; fields that its length does not cover are read from
  // the bytes after it (0 for a field that runs past the end), as the
  // line's rules have it.
  std::optional<Packet> Next();
  size_t Pending() const { return stream.size(); }
  void Clear() { stream.clear(); }  // drops a packet half read

 private:
  // Invariant: holds at most one incomplete packet plus one frame's payload
  // (65537 + 255 bytes), since Next() takes every complete packet.
  Bytes stream;
};

// An IPv4 address in the call request's order: a.b.c.d with a on top.
constexpr uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d};
}

// One direction of the line read with the wire positions of its bytes:
// for each socket id, the data of its kDataIn and kDataOut packets, and
// for each data byte the wire bytes that carry it (a data frame received
// again, with the seq and payload of the one before it, carries them
// twice). Only data frames with a good CRC count; one with seq 1 that
// begins with a reset packet starts the packet stream afresh.
struct LineData {
  struct Socket {
    Bytes bytes;
    std::vector<size_t> ids;  // of each byte, into positions
  };
  std::map<uint32_t, Socket> sockets;
  std::vector<std::vector<size_t>> positions;  // by id: the wire bytes that carry the byte
};
LineData ReadLineData(const Bytes& wire);

}  // namespace termsim

#endif  // KX_TESTS_E2E_SIM_SIMCODEC_H
