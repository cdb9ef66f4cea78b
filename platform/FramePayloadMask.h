// Card numbers in the serial line's log: the line carries SLIP frames, and
// a number the terminal or the network sent sits in their payload, cut by
// every 255-byte portion, with the CRC, the ENDs, the next header (and ACKs
// of the other direction, in the other stream) in between. This mask reads
// the frame layout in the wire bytes of one direction, hands the payload
// bytes (escapes undone) to the one masking rule as one stream, and maps
// the masked digits back onto the wire bytes. Everything else on the wire
// (ENDs, headers, CRCs, ACK and NAK frames) stays as it was sent.
//
// The frame layout, as far as the log reads it: bytes between two ENDs
// (C0) are a frame; ESC (DB) DC stands for C0, DB DD for DB, and an ESC
// before any other byte is dropped with it. A frame is kind, seq and length
// (three bytes), length bytes of payload, and a CRC of two bytes. The bytes
// are read as they come, whatever they are, so a frame cut in any place or
// made of garbage is read as well as the line allows; where the log cannot
// tell the payload apart it masks rather than leaks: bytes before the
// first END and bytes past a frame's CRC go through the rule as payload.
// A data frame sent again after a NAK (the seq, length and payload of the
// data frame before it) is not a second copy in the payload stream: its
// bytes take the masked values of the first, so a number that the first
// copy cut off at its end is not cut again by the copy. Memory stays
// bounded: the mask holds only its undecided bytes, and the last data
// frame is kept for the comparison.
#ifndef KX_PLATFORM_FRAMEPAYLOADMASK_H
#define KX_PLATFORM_FRAMEPAYLOADMASK_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/CardNumberMask.h"

class TFramePayloadMask {
 public:
  static constexpr unsigned char kEnd = 0xC0;
  static constexpr unsigned char kEsc = 0xDB;
  static constexpr unsigned char kEscEnd = 0xDC;
  static constexpr unsigned char kEscEsc = 0xDD;
  static constexpr uint32_t kHeaderSize = 3;
  static constexpr uint32_t kCrcSize = 2;

  // The contract of TCardNumberMask, over the wire bytes: bytes holds the
  // wire positions [base, base + length), base is at most Undecided() and
  // base + length at least Seen(); only positions from Undecided() on are
  // ever changed.
  void Scan(unsigned char* bytes, uint64_t base, size_t length);
  // The payload stream is cut here (no run goes on across), and every held
  // byte is decided as it stands. The frame being read goes on.
  void End(unsigned char* bytes, uint64_t base, size_t length);
  // Every held byte is decided now by the rule's Decide, while the payload
  // stream and the frame being read go on.
  void Decide(unsigned char* bytes, uint64_t base, size_t length);

  uint64_t Seen() const { return seen; }
  uint64_t Undecided() const;

 private:
  static constexpr uint32_t kMaxPortion = 255;
  static constexpr unsigned char kData = 0x41;
  static constexpr size_t kMaxPending = 4096;  // beyond, a frame sent again is read as new payload

  // A wire byte that carries a payload byte, until it is written back.
  struct Mapped {
    uint64_t wire;
    uint64_t payload;
    bool escaped;           // one of the two bytes of an escape pair
    bool resolved = false;  // value is the payload byte as decided
    unsigned char value = 0;
  };
  // The last data frame whose header was read, and its payload so far.
  struct LastFrame {
    bool valid = false;
    unsigned char seq = 0;
    uint32_t length = 0;
    uint32_t received = 0;  // payload bytes of it that came
    uint64_t start = 0;     // payload position of its first byte
    unsigned char original[kMaxPortion];
    unsigned char decided[kMaxPortion];  // filled as its bytes leave the payload buffer
  };

  void Take(uint64_t position, unsigned char value, bool escaped);
  // Where the byte of the current frame goes: false for header and CRC.
  bool InPayload(unsigned char value);
  void HeaderRead();
  // Writes the decided payload bytes back onto their wire bytes.
  void Settle(unsigned char* bytes, uint64_t base);

  TCardNumberMask mask;
  std::vector<unsigned char> payload;  // payload positions from payloadBase on
  uint64_t payloadBase = 0;
  std::deque<Mapped> pending;  // in wire order
  uint64_t seen = 0;

  bool synced = false;         // an END was seen: frames begin where the log knows
  uint32_t offset = 0;         // unescaped bytes of the current frame so far
  uint32_t payloadLength = 0;  // its payload length, once its header told
  unsigned char header[kHeaderSize] = {};
  bool repeat = false;         // the current frame repeats `last` so far
  LastFrame last;
  bool escapePending = false;  // the last byte was an ESC
  bool escapeHeld = false;     // that ESC waits to learn whether it is masked
  uint64_t escapeAt = 0;       // its wire position
};

#endif  // KX_PLATFORM_FRAMEPAYLOADMASK_H
