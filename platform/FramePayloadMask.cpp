// The serial line's frames and packets read for the log's masking.
#include "platform/FramePayloadMask.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/FormatConverters.h"

namespace {

constexpr uint32_t kPacketHeader = 7;  // length, action, socket id

// The bytes of an action's fields that are no data, or -1 when all of them
// are data (data in, data out) or the action is unknown.
int FieldsOf(unsigned char action) {
  switch (action) {
    case 1:  // call request: ip, port
    case 3:  // accepted: ip, port
      return 6;
    case 2:  // listen request: port
      return 2;
    case 4:  // call result: error
      return 4;
    case 5:  // closed
    case 6:  // close request
    case 9:  // reset
      return 0;
    default:
      return -1;
  }
}

}  // namespace

uint64_t TFramePayloadMask::Undecided() const {
  uint64_t first = pendingHead == pending.size() ? seen : pending[pendingHead].wire;
  if (!damaged.empty()) first = std::min(first, damaged.front().FirstWire());
  if (!held.empty()) first = std::min(first, held.front().FirstWire());
  if (escapeHeld) first = std::min(first, escapeAt);
  return first;
}

void TFramePayloadMask::Scan(unsigned char* bytes, uint64_t base, size_t length) {
  assert(base <= Undecided() && base + length >= seen);
  for (uint64_t position = seen; position < base + length; ++position) {
    const unsigned char b = bytes[position - base];
    if (b == kEnd) {
      // Every END is a frame boundary; an ESC before it is dropped with it.
      EndFrame();
      synced = true;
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
    if (b == kEscEnd || b == kEscEsc) Take(position, b == kEscEnd ? kEnd : kEsc, true);
    escapeHeld = false;  // the pair is taken, or both bytes are dropped
  }
  seen = base + length;
  mask.Scan(data.data(), dataBase, data.size());
  Settle(bytes, base);
}

void TFramePayloadMask::End(unsigned char* bytes, uint64_t base, size_t length) {
  DecideHeld(&TCardNumberMask::End, bytes, base, length);
}

void TFramePayloadMask::Decide(unsigned char* bytes, uint64_t base, size_t length) {
  DecideHeld(&TCardNumberMask::Decide, bytes, base, length);
}

void TFramePayloadMask::DecideHeld(RuleDecision decision, unsigned char* bytes, uint64_t base, size_t length) {
  Scan(bytes, base, length);
  ReleaseEarly();
  (mask.*decision)(data.data(), dataBase, data.size());
  // An ESC at the very end is decided as it stands: it is logged as sent,
  // whatever byte follows it.
  escapeHeld = false;
  Settle(bytes, base);
}

void TFramePayloadMask::Take(uint64_t position, unsigned char value, bool escaped) {
  const Held byte{position, escaped && escapeHeld ? escapeAt : kNone, escaped, value};
  if (!synced) {
    AddData(byte);  // where the frame starts is not known yet
    return;
  }
  const uint32_t at = offset < UINT32_MAX ? offset++ : offset;
  if (at < sizeof frame) frame[at] = value;
  if (at < kHeaderSize) {
    if (at == kHeaderSize - 1) payloadLength = value;
    return;
  }
  if (at < kHeaderSize + payloadLength) {
    held.push_back(byte);
    return;
  }
  if (at < kHeaderSize + payloadLength + kCrcSize) {
    if (at + 1 == kHeaderSize + payloadLength + kCrcSize) {
      const uint32_t covered = kHeaderSize + payloadLength;
      const unsigned crc = (unsigned{frame[covered]} << 8) | frame[covered + 1];
      Release(CountCrc(frame, static_cast<int>(covered)) == crc, true);
    }
    return;
  }
  // Bytes past the CRC belong to no frame the line takes: masked as data
  // rather than trusted.
  AddData(byte);
}

void TFramePayloadMask::EndFrame() {
  if (!held.empty()) Release(false, false);  // the frame ended before its CRC
  offset = 0;
  payloadLength = 0;
  releasedEarly = 0;
}

void TFramePayloadMask::ReleaseEarly() {
  FlushDamaged();
  for (const Held& byte : held) AddData(byte);
  releasedEarly += static_cast<uint32_t>(held.size());
  held.clear();
}

void TFramePayloadMask::Release(bool good, bool complete) {
  const uint32_t length = payloadLength;
  const bool dataFrame = frame[0] == kData;
  if (!good && complete && dataFrame && !sent && releasedEarly == 0 && length > 0) {
    FlushDamaged();
    damaged = std::move(held);
    damagedSeq = frame[1];
    held.clear();
    return;
  }
  if (!good || !dataFrame) {
    // No packet bytes: the receiving side drops the frame.
    for (const Held& byte : held) AddData(byte);
    held.clear();
    return;
  }
  const unsigned char* payload = frame + kHeaderSize;
  if (sent && last.valid && releasedEarly == 0 && frame[1] == last.seq && length == last.length &&
      std::memcmp(payload, last.original, length) == 0) {
    FlushDamaged();
    for (uint32_t i = 0; i < length; ++i) {
      if (last.data[i] != kNone) MapOnto(held[i], i);
    }
    held.clear();
    return;
  }
  const bool copyOfDamaged =
      !damaged.empty() && damagedSeq == frame[1] && damaged.size() == length && releasedEarly == 0;
  if (!copyOfDamaged) FlushDamaged();
  last.valid = releasedEarly == 0 && length > 0;
  last.seq = frame[1];
  last.length = length;
  std::memcpy(last.original, payload, length);
  for (uint32_t i = 0; i < length; ++i) {
    const bool isData = IsPacketData(payload[i]);
    // Bytes given to the rule already are its data whatever they are.
    last.data[i] = isData && i >= releasedEarly ? AppendData(payload[i]) : kNone;
  }
  if (copyOfDamaged) {
    for (uint32_t i = 0; i < length; ++i) {
      if (last.data[i] == kNone) continue;
      Mapped mapped{};
      mapped.onlyIfMasked = true;
      mapped.unmasked = payload[i];
      Push(damaged[i], last.data[i], mapped);
    }
    damaged.clear();
  }
  for (uint32_t i = releasedEarly; i < length; ++i) {
    if (last.data[i] != kNone) Push(held[i - releasedEarly], last.data[i], Mapped{});
  }
  held.clear();
}

void TFramePayloadMask::FlushDamaged() {
  std::vector<Held> bytes = std::move(damaged);
  damaged.clear();
  for (const Held& byte : bytes) Push(byte, AppendData(byte.value), Mapped{});
}

bool TFramePayloadMask::IsPacketData(unsigned char value) {
  const uint32_t at = packetAt++;
  bool isData = false;
  if (at == 0) {
    packetSize = uint32_t{value} << 8;
  } else if (at == 1) {
    packetSize |= value;
  } else if (at == 2) {
    packetAction = value;
  } else if (at >= kPacketHeader) {
    const int fields = FieldsOf(packetAction);
    isData = fields < 0 || at - kPacketHeader >= static_cast<uint32_t>(fields);
  }
  if (at >= 1 && packetAt >= packetSize + 2) packetAt = 0;  // the length counts what follows it
  return isData;
}

uint64_t TFramePayloadMask::AppendData(unsigned char value) {
  data.push_back(value);
  return dataBase + data.size() - 1;
}

uint64_t TFramePayloadMask::AddData(const Held& byte) {
  FlushDamaged();  // it came first
  const uint64_t at = AppendData(byte.value);
  Push(byte, at, Mapped{});
  return at;
}

void TFramePayloadMask::Push(const Held& byte, uint64_t at, Mapped mapped) {
  mapped.wire = byte.wire;
  mapped.data = at;
  mapped.escaped = byte.escaped;
  if (byte.escape != kNone) {
    Mapped first = mapped;
    first.wire = byte.escape;
    pending.push_back(first);
  }
  pending.push_back(mapped);
}

void TFramePayloadMask::MapOnto(const Held& byte, uint64_t index) {
  Mapped mapped{};
  if (last.data[index] < dataBase) {
    mapped.resolved = true;  // decided and gone from the buffer: its value was kept
    mapped.value = last.decided[index];
  }
  Push(byte, last.data[index], mapped);
}

void TFramePayloadMask::Settle(unsigned char* bytes, uint64_t base) {
  const uint64_t decided = mask.Undecided();
  for (size_t i = pendingHead; i < pending.size(); ++i) {
    Mapped& mapped = pending[i];
    if (mapped.resolved || mapped.data >= decided) continue;
    mapped.value = data[mapped.data - dataBase];
    mapped.resolved = true;
  }
  for (; pendingHead < pending.size() && pending[pendingHead].resolved; ++pendingHead) {
    const Mapped& next = pending[pendingHead];
    // An escaped C0 or DB stays as sent, masked or not: the frame keeps
    // its length, and the bytes the rule masks are digits and the letters
    // of secrets, which need no escape.
    const bool write = !next.onlyIfMasked || next.value != next.unmasked;
    if (write && !next.escaped) bytes[next.wire - base] = next.value;
  }
  // What was written back goes once it is most of the queue: the queue
  // stays at most twice what is undecided.
  if (pendingHead == pending.size()) {
    pending.clear();
    pendingHead = 0;
  } else if (pendingHead > pending.size() / 2) {
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingHead));
    pendingHead = 0;
  }
  // Every byte mapped to a position about to go is resolved by now; the
  // last frame keeps its own.
  const uint64_t keep = std::min(decided, dataBase + data.size());
  if (last.valid) {
    for (uint32_t i = 0; i < last.length; ++i) {
      const uint64_t at = last.data[i];
      if (at != kNone && at >= dataBase && at < keep) last.decided[i] = data[at - dataBase];
    }
  }
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(keep - dataBase));
  dataBase = keep;
}
