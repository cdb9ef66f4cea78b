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
  const uint64_t end = base + length;
  for (uint64_t position = seen; position < end;) {
    const unsigned char b = bytes[position - base];
    if (b == kEnd) {
      // Every END is a frame boundary; an ESC before it is dropped with it.
      EndFrame();
      synced = true;
      escapePending = escapeHeld = false;
      ++position;
      continue;
    }
    if (b == kEsc) {
      // A second ESC drops the first and waits in its place.
      escapePending = escapeHeld = true;
      escapeAt = position++;
      continue;
    }
    if (escapePending) {
      escapePending = false;
      if (b == kEscEnd || b == kEscEsc) Take(position, b == kEscEnd ? kEnd : kEsc, true);
      escapeHeld = false;  // the pair is taken, or both bytes are dropped
      ++position;
      continue;
    }
    // The bytes up to the next END or ESC stand for themselves.
    const unsigned char* from = bytes + (position - base);
    const unsigned char* to = from + 1;
    const unsigned char* const stop = bytes + length;
    while (to != stop && *to != kEnd && *to != kEsc) ++to;
    const auto count = static_cast<size_t>(to - from);
    TakeRun(position, from, count);
    position += count;
  }
  seen = end;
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
  const Held byte{position, escaped && escapeHeld ? escapeAt : kNone, 1, escaped};
  if (!synced) {
    AddData(byte, &value);  // where the frame starts is not known yet
    return;
  }
  const uint32_t at = offset < UINT32_MAX ? offset++ : offset;
  if (at < sizeof frame) frame[at] = value;
  if (at < kHeaderSize) {
    if (at == kHeaderSize - 1) payloadLength = value;
    return;
  }
  if (at < kHeaderSize + payloadLength) {
    Hold(byte);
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
  AddData(byte, &value);
}

void TFramePayloadMask::TakeRun(uint64_t position, const unsigned char* values, size_t count) {
  while (count != 0) {
    size_t taken = 1;
    const uint32_t payloadEnd = kHeaderSize + payloadLength;
    if (!synced || offset >= payloadEnd + kCrcSize) {
      // Data as it comes: before the first END, or past the CRC.
      if (synced) offset = count < UINT32_MAX - offset ? offset + static_cast<uint32_t>(count) : UINT32_MAX;
      AddData(Held{position, kNone, static_cast<uint32_t>(count), false}, values);
      return;
    }
    if (offset >= kHeaderSize && offset < payloadEnd) {
      taken = std::min<size_t>(count, payloadEnd - offset);
      std::memcpy(frame + offset, values, taken);
      offset += static_cast<uint32_t>(taken);
      Hold(Held{position, kNone, static_cast<uint32_t>(taken), false});
    } else {
      Take(position, *values, false);  // a header or CRC byte
    }
    position += taken;
    values += taken;
    count -= taken;
  }
}

void TFramePayloadMask::Hold(const Held& run) {
  if (!run.escaped && !held.empty()) {
    Held& back = held.back();
    if (!back.escaped && back.wire + back.count == run.wire) {
      back.count += run.count;
      return;
    }
  }
  held.push_back(run);
}

void TFramePayloadMask::EndFrame() {
  if (!held.empty()) Release(false, false);  // the frame ended before its CRC
  offset = 0;
  payloadLength = 0;
  releasedEarly = 0;
}

void TFramePayloadMask::ReleaseEarly() {
  FlushDamaged();
  releasedEarly += ReleaseHeld();
}

uint32_t TFramePayloadMask::ReleaseHeld() {
  const unsigned char* values = frame + kHeaderSize + releasedEarly;
  uint32_t count = 0;
  for (const Held& run : held) {
    AddData(run, values + count);
    count += run.count;
  }
  held.clear();
  return count;
}

template <typename F>
void TFramePayloadMask::ForEachHeld(const std::vector<Held>& runs, HeldCursor& cursor, uint32_t index, uint32_t count,
                                    F f) {
  while (count != 0) {
    const Held& run = runs[cursor.run];
    if (index >= cursor.start + run.count) {
      cursor.start += run.count;
      ++cursor.run;
      continue;
    }
    const uint32_t skip = index - cursor.start;
    const uint32_t piece = std::min(count, run.count - skip);
    f(run, skip, piece, index);
    index += piece;
    count -= piece;
  }
}

void TFramePayloadMask::Release(bool good, bool complete) {
  const uint32_t length = payloadLength;
  const bool dataFrame = frame[0] == kData;
  if (!good && complete && dataFrame && !sent && releasedEarly == 0 && length > 0) {
    FlushDamaged();
    damaged.swap(held);
    held.clear();
    std::memcpy(damagedValues, frame + kHeaderSize, length);
    damagedLength = length;
    damagedSeq = frame[1];
    return;
  }
  if (!good || !dataFrame) {
    // No packet bytes: the receiving side drops the frame.
    ReleaseHeld();
    return;
  }
  const unsigned char* payload = frame + kHeaderSize;
  if (sent && last.valid && releasedEarly == 0 && frame[1] == last.seq && length == last.length &&
      std::memcmp(payload, last.original, length) == 0) {
    FlushDamaged();
    HeldCursor cursor{0, 0};
    for (uint32_t s = 0; s < last.segmentCount; ++s) {
      const Segment& segment = last.segments[s];
      ForEachHeld(held, cursor, segment.index, segment.count,
                  [this, &segment](const Held& run, uint32_t skip, uint32_t count, uint32_t index) {
                    MapOnto(run, skip, count, segment.data + (index - segment.index));
                  });
    }
    held.clear();
    return;
  }
  const bool copyOfDamaged =
      !damaged.empty() && damagedSeq == frame[1] && damagedLength == length && releasedEarly == 0;
  if (!copyOfDamaged) FlushDamaged();
  last.valid = releasedEarly == 0 && length > 0;
  last.seq = frame[1];
  last.length = length;
  std::memcpy(last.original, payload, length);
  last.segmentCount = 0;
  last.dataFrom = dataBase + data.size();
  for (uint32_t i = 0; i < length;) {
    bool isData = false;
    const uint32_t chunk = PacketChunk(payload[i], length - i, isData);
    // Bytes given to the rule already are its data whatever they are.
    const uint32_t from = std::max(i, releasedEarly);
    i += chunk;
    if (!isData || from >= i) continue;
    const uint64_t at = AppendData(payload + from, i - from);
    Segment* back = last.segmentCount != 0 ? &last.segments[last.segmentCount - 1] : nullptr;
    if (back != nullptr && back->index + back->count == from) {
      back->count += i - from;  // the data positions run on too
    } else {
      last.segments[last.segmentCount++] = Segment{from, i - from, at};
    }
  }
  last.dataTo = dataBase + data.size();
  if (copyOfDamaged) {
    HeldCursor cursor{0, 0};
    for (uint32_t s = 0; s < last.segmentCount; ++s) {
      const Segment& segment = last.segments[s];
      ForEachHeld(damaged, cursor, segment.index, segment.count,
                  [this, &segment, payload](const Held& run, uint32_t skip, uint32_t count, uint32_t index) {
                    const uint64_t at = segment.data + (index - segment.index);
                    if (run.escaped) {
                      pending.push_back(Mapped{run.FirstWire(), at, 1, Mapped::kEscaped, 0});
                      return;
                    }
                    for (uint32_t k = 0; k < count; ++k) {
                      pending.push_back(Mapped{run.wire + skip + k, at + k, 1, Mapped::kIfMasked, payload[index + k]});
                    }
                  });
    }
    damaged.clear();
  }
  HeldCursor cursor{0, releasedEarly};
  for (uint32_t s = 0; s < last.segmentCount; ++s) {
    const Segment& segment = last.segments[s];
    ForEachHeld(held, cursor, segment.index, segment.count,
                [this, &segment](const Held& run, uint32_t skip, uint32_t count, uint32_t index) {
                  PushHeld(run, skip, count, segment.data + (index - segment.index));
                });
  }
  held.clear();
}

void TFramePayloadMask::FlushDamaged() {
  if (damaged.empty()) return;
  uint32_t index = 0;
  for (const Held& run : damaged) {
    PushHeld(run, 0, run.count, AppendData(damagedValues + index, run.count));
    index += run.count;
  }
  damaged.clear();
}

uint32_t TFramePayloadMask::PacketChunk(unsigned char value, uint32_t count, bool& isData) {
  const uint32_t at = packetAt;
  if (at < kPacketHeader) {
    // One byte of the packet's header.
    ++packetAt;
    isData = false;
    if (at == 0) {
      packetSize = uint32_t{value} << 8;
    } else if (at == 1) {
      packetSize |= value;
    } else if (at == 2) {
      packetAction = value;
    }
    if (at >= 1 && packetAt >= packetSize + 2) packetAt = 0;  // the length counts what follows it
    return 1;
  }
  // The packet's fields: as many as are left of the packet and of the same kind.
  uint32_t chunk = std::min(count, packetSize + 2 - at);
  const int fields = FieldsOf(packetAction);
  isData = fields < 0 || at - kPacketHeader >= static_cast<uint32_t>(fields);
  if (!isData) chunk = std::min(chunk, kPacketHeader + static_cast<uint32_t>(fields) - at);
  packetAt += chunk;
  if (packetAt >= packetSize + 2) packetAt = 0;
  return chunk;
}

uint64_t TFramePayloadMask::AppendData(const unsigned char* values, size_t count) {
  const uint64_t at = dataBase + data.size();
  data.insert(data.end(), values, values + count);
  return at;
}

void TFramePayloadMask::AddData(const Held& run, const unsigned char* values) {
  FlushDamaged();  // it came first
  PushHeld(run, 0, run.count, AppendData(values, run.count));
}

void TFramePayloadMask::PushRun(uint64_t wire, uint64_t at, uint32_t count) {
  if (pending.size() > pendingHead) {
    Mapped& back = pending.back();
    if (back.kind == Mapped::kRun && back.wire + back.count == wire && back.data + back.count == at) {
      back.count += count;
      return;
    }
  }
  pending.push_back(Mapped{wire, at, count, Mapped::kRun, 0});
}

void TFramePayloadMask::PushHeld(const Held& run, uint32_t skip, uint32_t count, uint64_t at) {
  if (run.escaped) {
    pending.push_back(Mapped{run.FirstWire(), at, 1, Mapped::kEscaped, 0});
  } else {
    PushRun(run.wire + skip, at, count);
  }
}

void TFramePayloadMask::MapOnto(const Held& run, uint32_t skip, uint32_t count, uint64_t at) {
  // Positions the rule decided before this frame came take their values
  // now; an escaped byte of those is never written and waits for nothing.
  if (run.escaped) {
    if (at >= decidedAt) pending.push_back(Mapped{run.FirstWire(), at, 1, Mapped::kEscaped, 0});
    return;
  }
  uint32_t k = 0;
  for (; k < count && at + k < decidedAt; ++k) {
    const uint64_t position = at + k;
    const unsigned char value =
        position >= dataBase ? data[position - dataBase] : last.decided[position - last.dataFrom];
    pending.push_back(Mapped{run.wire + skip + k, position, 1, Mapped::kValue, value});
  }
  if (k < count) PushRun(run.wire + skip + k, at + k, count - k);
}

void TFramePayloadMask::Settle(unsigned char* bytes, uint64_t base) {
  const uint64_t decided = mask.Undecided();
  decidedAt = decided;
  // Written back in wire order up to the first byte not decided. An escaped
  // C0 or DB stays as sent, masked or not: the frame keeps its length, and
  // the bytes the rule masks are digits and the letters of secrets, which
  // need no escape.
  for (; pendingHead < pending.size(); ++pendingHead) {
    Mapped& next = pending[pendingHead];
    if (next.kind == Mapped::kValue) {
      bytes[next.wire - base] = next.value;
      continue;
    }
    if (next.data >= decided) break;
    const unsigned char* value = data.data() + (next.data - dataBase);
    if (next.kind == Mapped::kIfMasked) {
      if (*value != next.value) bytes[next.wire - base] = *value;
    } else if (next.kind == Mapped::kRun) {
      const auto count = static_cast<uint32_t>(std::min<uint64_t>(next.count, decided - next.data));
      std::memcpy(bytes + (next.wire - base), value, count);
      if (count < next.count) {
        next.wire += count;
        next.data += count;
        next.count -= count;
        break;
      }
    }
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
  // The decided data goes but for what bytes waiting behind an undecided
  // one still read (a portion sent again maps onto earlier positions); the
  // last frame keeps its own.
  uint64_t keep = decided;
  for (size_t i = pendingHead; i < pending.size(); ++i) {
    if (pending[i].kind != Mapped::kValue) keep = std::min(keep, pending[i].data);
  }
  if (last.valid) {
    const uint64_t from = std::max(dataBase, last.dataFrom);
    const uint64_t to = std::min(keep, last.dataTo);
    if (from < to) std::memcpy(last.decided + (from - last.dataFrom), data.data() + (from - dataBase), to - from);
  }
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(keep - dataBase));
  dataBase = keep;
}
