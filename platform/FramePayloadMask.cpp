// The serial line's frames read for the log's masking.
#include "platform/FramePayloadMask.h"

#include <algorithm>
#include <cassert>

uint64_t TFramePayloadMask::Undecided() const {
  uint64_t first = pending.empty() ? seen : pending.front().wire;
  if (escapeHeld) first = std::min(first, escapeAt);
  return first;
}

void TFramePayloadMask::Scan(unsigned char* bytes, uint64_t base, size_t length) {
  assert(base <= Undecided() && base + length >= seen);
  for (uint64_t position = seen; position < base + length; ++position) {
    const unsigned char b = bytes[position - base];
    if (b == kEnd) {
      // Every END is a frame boundary; an ESC before it is dropped with it.
      synced = true;
      offset = 0;
      payloadLength = 0;
      escapePending = escapeHeld = false;
      continue;
    }
    if (b == kEsc) {
      // A second ESC drops the first and waits in its place.
      escapePending = escapeHeld = true;
      escapeAt = position;
      continue;
    }
    if (!escapePending) {
      Take(position, b, false);
      continue;
    }
    escapePending = false;
    if (b == kEscEnd || b == kEscEsc) {
      Take(position, b == kEscEnd ? kEnd : kEsc, true);
    }
    escapeHeld = false;  // the pair is mapped, or both bytes are dropped
  }
  seen = base + length;
  mask.Scan(payload.data(), payloadBase, payload.size());
  Settle(bytes, base);
}

void TFramePayloadMask::End(unsigned char* bytes, uint64_t base, size_t length) {
  Scan(bytes, base, length);
  mask.End(payload.data(), payloadBase, payload.size());
  // An ESC at the very end is decided as it stands: it is logged as sent,
  // whatever byte follows it.
  escapeHeld = false;
  Settle(bytes, base);
}

void TFramePayloadMask::Decide(unsigned char* bytes, uint64_t base, size_t length) {
  Scan(bytes, base, length);
  mask.Decide(payload.data(), payloadBase, payload.size());
  escapeHeld = false;
  Settle(bytes, base);
}

bool TFramePayloadMask::InPayload(unsigned char value) {
  if (!synced) return true;  // where the frame starts is not known yet
  const uint32_t at = offset < UINT32_MAX ? offset++ : offset;
  if (at < kHeaderSize) {
    if (at == kHeaderSize - 1) payloadLength = value;
    return false;
  }
  if (at < kHeaderSize + payloadLength) return true;
  // The CRC; bytes past it belong to no frame the line can take, and are
  // masked as payload rather than trusted.
  return at >= kHeaderSize + payloadLength + kCrcSize;
}

void TFramePayloadMask::Take(uint64_t position, unsigned char value, bool escaped) {
  if (!InPayload(value)) return;
  const uint64_t at = payloadBase + payload.size();
  payload.push_back(value);
  if (escaped && escapeHeld) pending.push_back(Mapped{escapeAt, at, true});
  pending.push_back(Mapped{position, at, escaped});
}

void TFramePayloadMask::Settle(unsigned char* bytes, uint64_t base) {
  const uint64_t decided = mask.Undecided();
  while (!pending.empty() && pending.front().payload < decided) {
    const Mapped& next = pending.front();
    const unsigned char value = payload[next.payload - payloadBase];
    // Both bytes of an escape pair take a masked value; an unmasked C0 or
    // DB keeps its escape.
    if (!next.escaped || (value != kEnd && value != kEsc)) bytes[next.wire - base] = value;
    pending.pop_front();
  }
  const uint64_t keep = std::min(decided, payloadBase + payload.size());
  payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(keep - payloadBase));
  payloadBase = keep;
}
