// Card numbers in the serial line's log, masked in what the gateway decoded.
// The gateway tells this object, through its tap (platform/IWireTap.h),
// what each wire byte is; the log hands it the wire bytes as it logs them,
// and it masks the card digits among them in place.
//
// Each socket's data, in each direction, is one stream through the masking
// rule (foundation/CardNumberMask.h), as in the socket's own log: a number
// is joined across frames, portions, and the other sockets' packets in
// between. A damaged frame shows what the copy sent after it shows, where
// its bytes came through as they were sent. Bytes nobody reads (between
// frames, damaged frames without such a copy, over-long frames,
// frames of no kind, bytes past a frame's CRC or a packet's fields, packets
// of no known action) go through the rule as data too, one more stream per
// direction, decided after each frame: the log masks rather than leaks. A
// frame received or sent again shows what the first copy shows. Everything
// else stays as it went over the line: ENDs, escapes (the byte an escape
// stands for is read by the rule but never rewritten, so every frame keeps
// its length), frame headers and CRCs, ACKs and NAKs, packet headers and
// fields.
//
// The log's side follows the contract of TCardNumberMask, per direction,
// over the wire bytes: Scan with the bytes logged so far (from at most
// Undecided()), Undecided(), Decide and End; positions from Undecided() on
// may still change. A wire byte stays undecided until the gateway has told
// what it is and the rule has decided it. Decide decides what the rule
// holds, and Force also what the gateway has not told yet (as read by
// nobody), so that the log never waits for the gateway without bound.
//
// Memory: per direction the frame under way (as SLIP holds it), the packet
// bytes the manager has not taken yet (a few frames), the last delivered
// frame's place, and for each socket with data the rule's held bytes; at
// most kMaxStreams sockets a direction, the least recently fed that holds
// nothing giving way (or, when all hold bytes, the least recently fed).
#ifndef KX_PLATFORM_TWIREMASK_H
#define KX_PLATFORM_TWIREMASK_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/CardNumberMask.h"
#include "platform/IWireTap.h"

class TWireMask final : public IWireTap {
 public:
  // Sockets with a stream of their own, per direction.
  static constexpr size_t kMaxStreams = 64;

  TWireMask();
  ~TWireMask();
  TWireMask(const TWireMask&) = delete;
  TWireMask& operator=(const TWireMask&) = delete;

  // ---- IWireTap
  void ReaderStarts() override;
  void Wire(Direction direction, WireRole role, const unsigned char* bytes, uint32_t count) override;
  void FrameEnd(Direction direction, const unsigned char* frame, uint32_t length) override;
  void FrameTaken(Direction direction, FrameFate fate, uint32_t payloadAt, uint32_t payloadLength,
                  uint32_t frameEnd) override;
  void Queued(uint32_t count) override;
  void Unsent(uint32_t count) override;
  void PacketPart(Direction direction, PacketRole role, uint32_t socketId, uint32_t count, bool startsPacket) override;

  // ---- The log's side, per direction: bytes holds the wire positions
  // [base, base + length), base at most Undecided(direction), base + length
  // at least what was handed over before.
  void Scan(Direction direction, unsigned char* bytes, uint64_t base, size_t length);
  void Decide(Direction direction, unsigned char* bytes, uint64_t base, size_t length);
  void Force(Direction direction, unsigned char* bytes, uint64_t base, size_t length);
  void End(Direction direction, unsigned char* bytes, uint64_t base, size_t length);
  // Writes what was decided since the last call into the bytes (Scan,
  // Decide, Force and End do it too).
  void Settle(Direction direction, unsigned char* bytes, uint64_t base, size_t length);
  uint64_t Undecided(Direction direction) const;

 private:
  struct Run;
  struct Stream;
  struct Segment;
  struct Layout;
  struct Side;

  Stream* StreamOf(Side& side, uint32_t socketId, bool create);
  // Values of count positions appended to stream, with the wire bytes that
  // show them (plain runs; at: the first value's place among the values).
  void Append(Side& side, Stream& stream, const unsigned char* values, uint32_t count, const Run* runs,
              size_t runCount, uint64_t firstAt);
  void AddUnread(Side& side, const unsigned char* values, uint32_t count, uint64_t wire);
  // Another wire copy of count decided or undecided positions of stream.
  void AddCopy(Side& side, Stream& stream, uint64_t at, uint64_t wire, uint32_t count);
  void Flush(Side& side, Stream& stream);
  void ResolveFrame(Side& side);
  void ResolveSentFrame(Side& side, bool truncate);
  void ResolveStream(Side& side);
  void Mirror(Side& side, uint64_t streamAt, uint64_t wire, uint32_t count, const unsigned char* values);
  void NewLastFrame(Side& side, uint64_t streamAt, uint32_t length);
  void FlushDamaged(Side& side);
  void DecideUnread(Side& side);
  void Settle(Side& side, unsigned char* bytes, uint64_t base, size_t length);
  void ClearFrame(Side& side);
  // Force's and End's: what the gateway has not told of the logged bytes is
  // read by nobody.
  void TakeUntold(Side& side, unsigned char* bytes, uint64_t base, size_t length);
  void PushRun(std::vector<Run>& runs, uint64_t at, uint64_t wire, uint32_t count, uint64_t forcedTo);

  std::unique_ptr<Side> sides[2];  // owned; by Direction
};

#endif  // KX_PLATFORM_TWIREMASK_H
