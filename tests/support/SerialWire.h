// The serial-line protocol as the far side writes and reads it, built here
// independently of the code under test: CRC-16/CCITT-FALSE bit by bit, RFC
// 1055 stuffing, frames (kind, seq, length, payload, CRC) and packets
// (length, action, socket id, fields), for tests of every layer of the
// serial stack.
#ifndef KX_TESTS_SUPPORT_SERIALWIRE_H
#define KX_TESTS_SUPPORT_SERIALWIRE_H

#include <cstdint>
#include <string>
#include <vector>

#include "ByteHelpers.h"

constexpr unsigned char kData = 0x41;
constexpr unsigned char kAck = 0x06;
constexpr unsigned char kNak = 0x15;

// CRC-16/CCITT-FALSE: poly 0x1021, init 0xFFFF, no reflection, no final XOR.
inline uint16_t Crc(const Bytes& bytes) {
  uint16_t crc = 0xFFFF;
  for (unsigned char b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// A frame as the far side builds it: header, payload, CRC (spoilt on request).
inline Bytes Frame(unsigned char kind, unsigned char seq, const Bytes& payload, bool goodCrc = true) {
  Bytes frame;
  frame.reserve(payload.size() + 5);
  frame.push_back(kind);
  frame.push_back(seq);
  frame.push_back(static_cast<unsigned char>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  const uint16_t crc = static_cast<uint16_t>(Crc(frame) ^ (goodCrc ? 0 : 1));
  frame.push_back(static_cast<unsigned char>(crc >> 8));
  frame.push_back(static_cast<unsigned char>(crc));
  return frame;
}
inline Bytes DataFrame(unsigned char seq, const Bytes& payload) { return Frame(kData, seq, payload); }

// RFC 1055 stuffing between two ENDs.
inline Bytes Wire(const Bytes& frame) {
  Bytes wire{0xC0};
  for (unsigned char b : frame) {
    if (b == 0xC0) {
      wire.insert(wire.end(), {0xDB, 0xDC});
    } else if (b == 0xDB) {
      wire.insert(wire.end(), {0xDB, 0xDD});
    } else {
      wire.push_back(b);
    }
  }
  wire.push_back(0xC0);
  return wire;
}

// Reads a byte stream of END frame END sequences, fed in any pieces.
class Unstuffer {
 public:
  // The frames completed by these bytes, unstuffed.
  std::vector<Bytes> Feed(const unsigned char* bytes, size_t n) {
    std::vector<Bytes> frames;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char b = bytes[i];
      if (b == 0xC0) {
        if (inFrame) frames.push_back(std::move(frame));
        frame.clear();
        inFrame = !inFrame;
      } else if (escaped) {
        frame.push_back(b == 0xDC ? 0xC0 : 0xDB);
        escaped = false;
      } else if (b == 0xDB) {
        escaped = true;
      } else {
        frame.push_back(b);
      }
    }
    return frames;
  }

 private:
  bool inFrame = false;
  bool escaped = false;
  Bytes frame;
};

// The frames in a whole byte stream.
inline std::vector<Bytes> Unwire(const Bytes& wire) { return Unstuffer().Feed(wire.data(), wire.size()); }

// 0, 1, 2, ... 255, 0, ...: holds every byte value, END and ESC included.
inline Bytes Counting(size_t n, unsigned char first = 0) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return bytes;
}
inline Bytes Slice(const Bytes& b, size_t pos, size_t n) { return Bytes(b.begin() + pos, b.begin() + pos + n); }

// ---- Packets, every number most significant byte first

inline void PutMsb(Bytes& out, uint32_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// length u16, action u8, socket id u32, then the fields.
inline Bytes Packet(unsigned char action, uint32_t socketId, const Bytes& fields = {}) {
  Bytes packet;
  PutMsb(packet, static_cast<uint32_t>(5 + fields.size()), 2);
  packet.push_back(action);
  PutMsb(packet, socketId, 4);
  packet.insert(packet.end(), fields.begin(), fields.end());
  return packet;
}
inline Bytes AddressFields(uint32_t ip, unsigned short port) {
  Bytes fields;
  PutMsb(fields, ip, 4);
  PutMsb(fields, port, 2);
  return fields;
}
inline Bytes CallRequest(uint32_t id, uint32_t ip, unsigned short port) { return Packet(1, id, AddressFields(ip, port)); }
inline Bytes ListenRequest(uint32_t id, unsigned short port) {
  Bytes fields;
  PutMsb(fields, port, 2);
  return Packet(2, id, fields);
}
inline Bytes IncomingAccepted(uint32_t id, uint32_t ip, unsigned short port) {
  return Packet(3, id, AddressFields(ip, port));
}
inline Bytes CallResult(uint32_t id, uint32_t error) {
  Bytes fields;
  PutMsb(fields, error, 4);
  return Packet(4, id, fields);
}
inline Bytes ConnectionClosed(uint32_t id) { return Packet(5, id); }
inline Bytes CloseRequest(uint32_t id) { return Packet(6, id); }
inline Bytes DataIn(uint32_t id, const Bytes& data) { return Packet(7, id, data); }
inline Bytes DataOut(uint32_t id, const Bytes& data) { return Packet(8, id, data); }
inline Bytes ResetPacket() { return Packet(9, 0); }

inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

#endif  // KX_TESTS_SUPPORT_SERIALWIRE_H
