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
    header[at] = value;
    if (at == kHeaderSize - 1) HeaderRead();
    return false;
  }
  if (at < kHeaderSize + payloadLength) return true;
  // The CRC; bytes past it belong to no frame the line can take, and are
  // masked as payload rather than trusted.
  if (at == kHeaderSize + payloadLength) repeat = false;
  return at >= kHeaderSize + payloadLength + kCrcSize;
}

void TFramePayloadMask::HeaderRead() {
  payloadLength = header[2];
  repeat = false;
  if (header[0] != kData || payloadLength == 0) return;
  if (last.valid && header[1] == last.seq && payloadLength == last.length && pending.size() < kMaxPending) {
    repeat = true;
    return;
  }
  last.valid = true;
  last.seq = header[1];
  last.length = payloadLength;
  last.received = 0;
  last.start = payloadBase + payload.size();
}

void TFramePayloadMask::Take(uint64_t position, unsigned char value, bool escaped) {
  if (!InPayload(value)) return;
  uint64_t at = 0;
  const uint32_t index = offset - 1 - kHeaderSize;  // within the frame's payload, when synced
  if (repeat && index < last.received && last.original[index] == value) {
    at = last.start + index;  // the first copy's byte
  } else {
    repeat = false;  // differs from the first copy: new payload from here on
    at = payloadBase + payload.size();
    payload.push_back(value);
    if (synced && last.valid && header[0] == kData && at == last.start + index && index < last.length) {
      last.original[index] = value;
      last.received = index + 1;
    }
  }
  Mapped mapped{position, at, escaped};
  if (at < payloadBase) {
    mapped.resolved = true;  // decided and gone from the buffer: its value was kept
    mapped.value = last.decided[at - last.start];
  }
  if (escaped && escapeHeld) {
    Mapped first = mapped;
    first.wire = escapeAt;
    pending.push_back(first);
  }
  pending.push_back(mapped);
}

void TFramePayloadMask::Settle(unsigned char* bytes, uint64_t base) {
  const uint64_t decided = mask.Undecided();
  for (Mapped& mapped : pending) {
    if (mapped.resolved || mapped.payload >= decided) continue;
    mapped.value = payload[mapped.payload - payloadBase];
    mapped.resolved = true;
  }
  while (!pending.empty() && pending.front().resolved) {
    const Mapped& next = pending.front();
    // Both bytes of an escape pair take a masked value; an unmasked C0 or
    // DB keeps its escape.
    if (!next.escaped || (next.value != kEnd && next.value != kEsc)) bytes[next.wire - base] = next.value;
    pending.pop_front();
  }
  // Every byte mapped to a position about to go is resolved by now.
  const uint64_t keep = std::min(decided, payloadBase + payload.size());
  for (uint64_t at = std::max(payloadBase, last.start); at < std::min(keep, last.start + last.received); ++at) {
    last.decided[at - last.start] = payload[at - payloadBase];
  }
  payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(keep - payloadBase));
  payloadBase = keep;
}
