// Card numbers in the serial line's log: the line carries SLIP frames, and
// a number the terminal or the network sent sits in the data of the
// packets the frames carry, cut by every 255-byte portion, with the CRC,
// the ENDs, the next header (and ACKs of the other direction, in the other
// stream) in between. This mask reads the frame and packet layout in the
// wire bytes of one direction, hands the data bytes (escapes undone) to the
// one masking rule as one stream, and maps the masked digits back onto the
// wire bytes. Everything else on the wire (ENDs, frame headers, CRCs, ACK
// and NAK frames, packet headers and the fields of packets that carry no
// data) stays as it was sent, and so does an escaped C0 or DB in the data,
// so that every frame keeps its length.
//
// The layout, as far as the log reads it: bytes between two ENDs (C0) are
// a frame; ESC (DB) DC stands for C0, DB DD for DB, and an ESC before any
// other byte is dropped with it. A frame is kind, seq and length (three
// bytes), length bytes of payload, and a CRC-16 of header and payload. The
// payloads of data frames whose CRC holds are the packet stream: packets of
// a 16-bit length, an action, a socket id and the action's fields; the data
// of actions 7 and 8 (data in, data out) is what the rule reads. The
// receiving side takes every data frame whose CRC holds, so a frame that is
// received again counts again; a frame sent again with the seq, length and
// payload of the one before it was sent after a NAK, so its bytes take the
// first copy's masked values and the packet stream goes on once; and a
// received frame that fails its CRC shares the masked values of the copy
// that follows it with its seq and length.
//
// Bytes are read as they come, whatever they are. Where the log cannot tell
// data apart it masks rather than leaks: bytes before the first END, the
// payload of a frame that fails its CRC or ends early, of a frame of
// another kind, bytes past a frame's CRC, and the fields of a packet of an
// unknown action or longer than its action's fields all go through the rule
// as data. A frame's payload waits for its CRC (at most 255 bytes). Memory
// stays bounded: the rule holds only its undecided bytes.
#ifndef KX_PLATFORM_FRAMEPAYLOADMASK_H
#define KX_PLATFORM_FRAMEPAYLOADMASK_H

#include <cstddef>
#include <cstdint>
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
  static constexpr uint32_t kMaxPortion = 255;

  // sent: the bytes this side sends, so a data frame repeated right after
  // itself is the same portion sent again after a NAK; otherwise they are
  // the bytes this side receives, and every good frame counts.
  explicit TFramePayloadMask(bool sent) : sent(sent) {}

  // The contract of TCardNumberMask, over the wire bytes: bytes holds the
  // wire positions [base, base + length), base is at most Undecided() and
  // base + length at least Seen(); only positions from Undecided() on are
  // ever changed.
  void Scan(unsigned char* bytes, uint64_t base, size_t length);
  // The data stream is cut here (no run goes on across), and every held
  // byte is decided as it stands. The frame being read goes on.
  void End(unsigned char* bytes, uint64_t base, size_t length);
  // Every held byte is decided now by the rule's Decide, while the data
  // stream and the frame being read go on.
  void Decide(unsigned char* bytes, uint64_t base, size_t length);

  uint64_t Seen() const { return seen; }
  uint64_t Undecided() const;

 private:
  static constexpr unsigned char kData = 0x41;
  static constexpr uint64_t kNone = UINT64_MAX;

  // Payload bytes of a frame, waiting for the CRC: a run of consecutive
  // wire bytes, or one escaped byte. Their values are kept in payload order
  // beside them (the frame, or the damaged frame's copy of its payload).
  struct Held {
    uint64_t wire;    // the run's first wire byte, or the escape pair's second
    uint64_t escape;  // the ESC before an escaped byte while that one is undecided, or kNone
    uint32_t count;   // bytes of the run; 1 for an escaped byte
    bool escaped;
    // Its first wire byte still undecided: the ESC before it, or itself.
    uint64_t FirstWire() const { return escape != kNone ? escape : wire; }
  };
  // Wire bytes that carry data bytes, until they are written back.
  struct Mapped {
    enum Kind : unsigned char {
      kRun,       // count wire bytes on as many data positions, written as decided
      kEscaped,   // an escape pair on one data position, never written; wire: its first byte undecided
      kIfMasked,  // a damaged copy's byte, written only where the rule masked it; value: unmasked
      kValue,     // a byte decided already: value
    };
    uint64_t wire;
    uint64_t data;  // position in the data stream
    uint32_t count;
    Kind kind;
    unsigned char value;
  };
  // Payload bytes [index, index + count) of a frame on the data positions
  // from data on.
  struct Segment {
    uint32_t index;
    uint32_t count;
    uint64_t data;
  };
  // The last good data frame sent: its payload, and which of its bytes went
  // to the data stream, where they took the positions dataFrom to dataTo.
  struct LastFrame {
    bool valid = false;
    unsigned char seq = 0;
    uint32_t length = 0;
    unsigned char original[kMaxPortion];
    Segment segments[kMaxPortion];
    uint32_t segmentCount = 0;
    uint64_t dataFrom = 0;
    uint64_t dataTo = 0;
    unsigned char decided[kMaxPortion];  // filled as its data bytes leave the buffer
  };
  // Walks runs of held bytes, the first of which holds payload index start.
  struct HeldCursor {
    size_t run;
    uint32_t start;
  };

  void Take(uint64_t position, unsigned char value, bool escaped);
  // Bytes that are neither END nor ESC nor escaped, at consecutive positions.
  void TakeRun(uint64_t position, const unsigned char* values, size_t count);
  void Hold(const Held& run);
  void EndFrame();
  // The frame's payload once its CRC came (complete) or the frame ended.
  void Release(bool good, bool complete);
  void ReleaseEarly();
  // The held bytes as data: how many.
  uint32_t ReleaseHeld();
  // Data bytes for the rule, in wire order.
  void AddData(const Held& run, const unsigned char* values);
  uint64_t AppendData(const unsigned char* values, size_t count);
  void PushRun(uint64_t wire, uint64_t data, uint32_t count);
  // Bytes [skip, skip + count) of a held run onto data positions from data on.
  void PushHeld(const Held& run, uint32_t skip, uint32_t count, uint64_t data);
  // Calls f(run, skip, count, index) for the pieces of the held runs that
  // hold payload bytes [index, index + count), in order.
  template <typename F>
  static void ForEachHeld(const std::vector<Held>& runs, HeldCursor& cursor, uint32_t index, uint32_t count, F f);
  // Bytes of the portion sent again, onto the first copy's data positions.
  void MapOnto(const Held& run, uint32_t skip, uint32_t count, uint64_t data);
  // The damaged frame that waited for its copy, as data.
  void FlushDamaged();
  // The next bytes of the packet stream, at most count of them, either all
  // data for the rule or none: how many.
  uint32_t PacketChunk(unsigned char value, uint32_t count, bool& isData);
  void Settle(unsigned char* bytes, uint64_t base);
  // End and Decide: the held bytes go to the rule's decision, which decides
  // every one of them.
  using RuleDecision = void (TCardNumberMask::*)(unsigned char*, uint64_t, size_t);
  void DecideHeld(RuleDecision decision, unsigned char* bytes, uint64_t base, size_t length);

  bool sent;
  TCardNumberMask mask;
  // Data positions from dataBase on: those not yet decided, and those that
  // records waiting behind an undecided one still read.
  std::vector<unsigned char> data;
  uint64_t dataBase = 0;
  uint64_t decidedAt = 0;  // the rule's Undecided() when it last ran
  // In wire order from pendingHead on: a vector used as a queue, so that the
  // bytes of every frame are mapped without an allocation once it has grown.
  std::vector<Mapped> pending;
  size_t pendingHead = 0;
  uint64_t seen = 0;

  bool synced = false;         // an END was seen: frames begin where the log knows
  uint32_t offset = 0;         // unescaped bytes of the current frame so far
  unsigned char frame[kHeaderSize + kMaxPortion + kCrcSize] = {};
  uint32_t payloadLength = 0;  // once the header told
  std::vector<Held> held;      // the current frame's payload bytes not yet released
  uint32_t releasedEarly = 0;  // payload bytes given to the rule before the CRC came
  bool escapePending = false;  // the last byte was an ESC
  bool escapeHeld = false;     // that ESC waits to learn whether it is masked
  uint64_t escapeAt = 0;       // its wire position

  // The packet stream.
  uint32_t packetAt = 0;       // bytes of the current packet so far
  uint32_t packetSize = 0;     // its length field and what that counts, once known
  unsigned char packetAction = 0;

  LastFrame last;
  // A received data frame that failed its CRC waits for the copy the far
  // side sends after the NAK, whose bytes it then shares: a number it cut
  // at its end is not cut again.
  std::vector<Held> damaged;
  unsigned char damagedValues[kMaxPortion] = {};
  uint32_t damagedLength = 0;
  unsigned char damagedSeq = 0;
};

#endif  // KX_PLATFORM_FRAMEPAYLOADMASK_H
