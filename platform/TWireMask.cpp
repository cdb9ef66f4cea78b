// The serial line's log masking what the gateway decoded.
#include "platform/TWireMask.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace {

constexpr uint64_t kNone = UINT64_MAX;

}  // namespace

// count plain wire bytes from wire, showing the values at positions
// [at, at + count) of the sequence that holds the run (a frame, the packet
// stream, a socket's stream). An escaped byte has no run: its wire bytes
// stay as they went.
struct TWireMask::Run {
  uint64_t at;
  uint64_t wire;
  uint32_t count;
};

// One stream through the masking rule.
struct TWireMask::Stream {
  TCardNumberMask mask;
  std::vector<unsigned char> values;  // positions [base, base + values.size())
  uint64_t base = 0;
  std::vector<Run> runs;  // the wire bytes of positions not yet written
  uint64_t hold = kNone;  // the direction's last frame may still read values from here on
  uint64_t used = 0;      // the side's clock when it was last fed
  bool fresh = false;     // fed since it was last decided (the unread stream)
  uint64_t End() const { return base + values.size(); }
};

// Where the packet stream positions [at, at + count) of the last frame
// went: into the stream of role and socketId, at dataAt on.
struct TWireMask::Segment {
  uint64_t at;
  uint32_t count;
  PacketRole role;
  uint32_t socketId;
  uint64_t dataAt;
};

struct TWireMask::Layout {
  uint64_t count;
  PacketRole role;
  uint32_t socketId;
};

struct TWireMask::Side {
  uint64_t seen = 0;      // wire bytes logged
  uint64_t told = 0;      // wire bytes the gateway told of
  uint64_t forcedTo = 0;  // wire bytes before it were decided by Force: later news changes them no more
  // Wire bytes logged that nobody told of: read by nobody, their values in the log.
  std::vector<std::pair<uint64_t, uint64_t>> gaps;

  // The frame under way: its plain runs (at: index in the frame), its
  // bytes once complete, and its fate.
  std::vector<Run> frameRuns;
  uint32_t frameIndex = 0;
  uint64_t frameWireEnd = 0;
  bool frameEnded = false;
  std::vector<unsigned char> frame;
  bool fateKnown = false;
  FrameFate fate = kFrameIgnored;
  uint32_t payloadAt = 0;
  uint32_t payloadLength = 0;
  uint32_t frameEnd = 0;

  // Packet stream positions delivered and not yet placed (the manager has
  // not taken them), from streamBase on, and what the next ones are.
  std::vector<unsigned char> streamValues;
  uint64_t streamBase = 0;
  std::vector<Run> streamRuns;  // at: packet stream position
  std::deque<Layout> layout;
  std::vector<Layout> described;  // sending: the packet told last, until it is queued

  // A damaged data frame, whose copy (sent again after the NAK) it shows as
  // far as the rule masks that copy: its payload's plain runs (at: index in
  // the payload) and values.
  bool damaged = false;
  std::vector<Run> damagedRuns;
  std::vector<unsigned char> damagedValues;

  // The frame delivered last: its stream positions and where they went.
  bool lastValid = false;
  uint64_t lastAt = 0;
  uint32_t lastLength = 0;
  std::vector<Segment> lastSegments;

  Stream unread;  // what nobody reads
  std::unordered_map<uint32_t, std::unique_ptr<Stream>> streams;  // owned; by socket id
  uint64_t clock = 0;

  // Decided values for the log's bytes, written at its next call.
  struct Write {
    uint64_t wire;
    uint32_t count;
    size_t offset;
  };
  std::vector<Write> writes;
  std::vector<unsigned char> writeValues;
  std::vector<Run> scratch;  // kept for its storage

  uint64_t StreamEnd() const { return streamBase + streamValues.size(); }
};

namespace {

// Calls f(index, wire, count) for the pieces of the runs (in order of at)
// that show positions [from, to).
template <typename Runs, typename F>
void ForRuns(const Runs& runs, uint64_t from, uint64_t to, F f) {
  for (const auto& run : runs) {
    const uint64_t lo = std::max(run.at, from);
    const uint64_t hi = std::min(run.at + run.count, to);
    if (lo < hi) f(lo, run.wire + (lo - run.at), static_cast<uint32_t>(hi - lo));
  }
}

}  // namespace

TWireMask::TWireMask() {
  for (auto& side : sides) side = std::make_unique<Side>();
}

TWireMask::~TWireMask() = default;

void TWireMask::PushRun(std::vector<Run>& runs, uint64_t at, uint64_t wire, uint32_t count, uint64_t forcedTo) {
  if (wire + count <= forcedTo) return;
  if (wire < forcedTo) {
    const auto skip = static_cast<uint32_t>(forcedTo - wire);
    at += skip;
    wire += skip;
    count -= skip;
  }
  if (!runs.empty()) {
    Run& back = runs.back();
    if (back.at + back.count == at && back.wire + back.count == wire) {
      back.count += count;
      return;
    }
  }
  runs.push_back(Run{at, wire, count});
}

TWireMask::Stream* TWireMask::StreamOf(Side& side, uint32_t socketId, bool create) {
  const auto found = side.streams.find(socketId);
  if (found != side.streams.end()) {
    found->second->used = ++side.clock;
    return found->second.get();
  }
  if (!create) return nullptr;
  if (side.streams.size() >= kMaxStreams) {
    // The least recently fed that holds no bytes gives way, or else the
    // least recently fed of all, its held bytes decided as a number may
    // show.
    auto oldest = side.streams.end();
    auto oldestIdle = side.streams.end();
    for (auto it = side.streams.begin(); it != side.streams.end(); ++it) {
      const Stream& stream = *it->second;
      if (oldest == side.streams.end() || stream.used < oldest->second->used) oldest = it;
      const bool idle = stream.mask.Undecided() == stream.mask.Seen() && stream.runs.empty();
      if (idle && (oldestIdle == side.streams.end() || stream.used < oldestIdle->second->used)) oldestIdle = it;
    }
    if (oldestIdle != side.streams.end()) oldest = oldestIdle;
    Stream& gone = *oldest->second;
    gone.mask.Decide(gone.values.data(), gone.base, gone.values.size());
    gone.hold = kNone;
    Flush(side, gone);
    side.streams.erase(oldest);
  }
  auto& made = side.streams[socketId];
  made = std::make_unique<Stream>();
  made->used = ++side.clock;
  return made.get();
}

void TWireMask::Append(Side& side, Stream& stream, const unsigned char* values, uint32_t count, const Run* runs,
                       size_t runCount, uint64_t firstAt) {
  const uint64_t at = stream.End();
  stream.values.insert(stream.values.end(), values, values + count);
  for (size_t i = 0; i < runCount; ++i) {
    PushRun(stream.runs, at + (runs[i].at - firstAt), runs[i].wire, runs[i].count, side.forcedTo);
  }
  if (&stream == &side.unread) stream.fresh = true;
  stream.mask.Scan(stream.values.data(), stream.base, stream.values.size());
  Flush(side, stream);
}

void TWireMask::AddUnread(Side& side, const unsigned char* values, uint32_t count, uint64_t wire) {
  if (count == 0) return;
  const Run run{0, wire, count};
  Append(side, side.unread, values, count, &run, 1, 0);
}

void TWireMask::AddCopy(Side& side, Stream& stream, uint64_t at, uint64_t wire, uint32_t count) {
  // Positions decided already take their values now; the rest are written
  // with the first copy's.
  const uint64_t decided = stream.mask.Undecided();
  uint32_t now = at < decided ? static_cast<uint32_t>(std::min<uint64_t>(count, decided - at)) : 0;
  if (now > 0) {
    assert(at >= stream.base);
    uint64_t from = std::max(wire, side.forcedTo);
    if (from < wire + now) {
      const size_t offset = side.writeValues.size();
      const unsigned char* values = stream.values.data() + (at + (from - wire) - stream.base);
      side.writeValues.insert(side.writeValues.end(), values, values + (wire + now - from));
      side.writes.push_back(Side::Write{from, static_cast<uint32_t>(wire + now - from), offset});
    }
  }
  if (now < count) PushRun(stream.runs, at + now, wire + now, count - now, side.forcedTo);
}

void TWireMask::Flush(Side& side, Stream& stream) {
  const uint64_t decided = stream.mask.Undecided();
  uint64_t keepFrom = std::min(decided, stream.hold);
  size_t kept = 0;
  for (Run run : stream.runs) {
    if (run.at < decided) {
      const auto now = static_cast<uint32_t>(std::min<uint64_t>(run.count, decided - run.at));
      const size_t offset = side.writeValues.size();
      const unsigned char* values = stream.values.data() + (run.at - stream.base);
      side.writeValues.insert(side.writeValues.end(), values, values + now);
      side.writes.push_back(Side::Write{run.wire, now, offset});
      if (now == run.count) continue;
      run.at += now;
      run.wire += now;
      run.count -= now;
    }
    keepFrom = std::min(keepFrom, run.at);
    stream.runs[kept++] = run;
  }
  stream.runs.resize(kept);
  keepFrom = std::min(keepFrom, stream.End());
  if (keepFrom > stream.base) {
    stream.values.erase(stream.values.begin(), stream.values.begin() + static_cast<std::ptrdiff_t>(keepFrom - stream.base));
    stream.base = keepFrom;
  }
}

void TWireMask::DecideUnread(Side& side) {
  Stream& unread = side.unread;
  if (!unread.fresh) return;
  unread.mask.Decide(unread.values.data(), unread.base, unread.values.size());
  unread.fresh = false;
  Flush(side, unread);
}

void TWireMask::ClearFrame(Side& side) {
  side.frameRuns.clear();
  side.frameIndex = 0;
  side.frameEnded = false;
  side.fateKnown = false;
  side.frame.clear();
}

// ---- What the gateway tells

void TWireMask::ReaderStarts() {
  Side& side = *sides[kReceived];
  if (side.told < side.seen) side.gaps.emplace_back(side.told, side.seen);
  side.told = std::max(side.told, side.seen);
}

void TWireMask::Wire(Direction direction, WireRole role, const unsigned char* bytes, uint32_t count) {
  Side& side = *sides[direction];
  if (direction == kReceived && side.frameEnded) {
    // A frame nobody took up: read by nobody.
    side.fate = kFrameIgnored;
    ResolveFrame(side);
  }
  const uint64_t wire = side.told;
  switch (role) {
    case kWireShown:
      side.told += count;
      break;
    case kWireDropped:
      side.told += count;
      if (bytes != nullptr) AddUnread(side, bytes, count, wire);
      break;
    case kWireFrame:
      PushRun(side.frameRuns, side.frameIndex, wire, count, side.forcedTo);
      side.frameIndex += count;
      side.told += count;
      side.frameWireEnd = side.told;
      break;
    case kWireEscape:
      side.frameIndex += count;
      side.told += 2 * uint64_t{count};
      side.frameWireEnd = side.told;
      break;
  }
}

void TWireMask::FrameEnd(Direction direction, const unsigned char* frame, uint32_t length) {
  Side& side = *sides[direction];
  if (frame == nullptr || length == 0) {
    // Nothing of it was taken (every byte told was dropped already).
    ClearFrame(side);
    return;
  }
  side.frame.assign(frame, frame + length);
  side.frameEnded = true;
  if (direction == kSent) ResolveSentFrame(side, false);
}

void TWireMask::FrameTaken(Direction direction, FrameFate fate, uint32_t payloadAt, uint32_t payloadLength,
                           uint32_t frameEnd) {
  Side& side = *sides[direction];
  if (direction == kSent) {
    // The frame before it went out as far as the log saw it; anything sent
    // that nobody told of is read by nobody.
    if (side.fateKnown) ResolveSentFrame(side, true);
    if (side.told < side.seen) side.gaps.emplace_back(side.told, side.seen);
    side.told = side.seen;
    ClearFrame(side);
  } else if (!side.frameEnded) {
    return;  // no frame to apply it to
  }
  side.fateKnown = true;
  side.fate = fate;
  side.payloadAt = payloadAt;
  side.payloadLength = payloadLength;
  side.frameEnd = frameEnd;
  if (direction == kReceived) ResolveFrame(side);
}

void TWireMask::Queued(uint32_t count) {
  Side& side = *sides[kSent];
  uint64_t described = 0;
  for (const Layout& part : side.described) described += part.count;
  if (described == count) {
    for (const Layout& part : side.described) side.layout.push_back(part);
  } else if (count > 0) {
    side.layout.push_back(Layout{count, kPacketUnread, 0});
  }
  side.described.clear();
  ResolveStream(side);
}

void TWireMask::Unsent(uint32_t count) {
  Side& side = *sides[kSent];
  while (count > 0 && !side.layout.empty()) {
    Layout& front = side.layout.front();
    const auto dropped = static_cast<uint32_t>(std::min<uint64_t>(front.count, count));
    front.count -= dropped;
    count -= dropped;
    if (front.count == 0) side.layout.pop_front();
  }
}

void TWireMask::PacketPart(Direction direction, PacketRole role, uint32_t socketId, uint32_t count,
                           bool startsPacket) {
  Side& side = *sides[direction];
  std::vector<Layout>* parts = nullptr;
  std::deque<Layout>* next = nullptr;
  if (direction == kSent) {
    if (startsPacket) side.described.clear();
    parts = &side.described;
  } else {
    next = &side.layout;
  }
  if (count == 0) return;
  const auto add = [&](auto& to) {
    if (!to.empty() && to.back().role == role && to.back().socketId == socketId) {
      to.back().count += count;
    } else {
      to.push_back(Layout{count, role, socketId});
    }
  };
  if (parts != nullptr) {
    add(*parts);
    return;
  }
  add(*next);
  ResolveStream(side);
  DecideUnread(side);
}

// ---- Frames and the packet stream

void TWireMask::ResolveSentFrame(Side& side, bool truncate) {
  if (!side.fateKnown) return;
  if (!truncate && (!side.frameEnded || side.seen < side.frameWireEnd)) return;
  if (truncate) {
    // Only what went out: the rest of the frame never reached the line.
    const uint64_t seen = side.seen;
    size_t kept = 0;
    for (Run run : side.frameRuns) {
      if (run.wire >= seen) continue;
      run.count = static_cast<uint32_t>(std::min<uint64_t>(run.count, seen - run.wire));
      side.frameRuns[kept++] = run;
    }
    side.frameRuns.resize(kept);
  }
  ResolveFrame(side);
}

void TWireMask::ResolveFrame(Side& side) {
  const auto length = static_cast<uint32_t>(side.frame.size());
  const unsigned char* frame = side.frame.data();
  uint32_t payloadAt = std::min(side.payloadAt, length);
  uint32_t payloadEnd = std::min(payloadAt + std::min(side.payloadLength, length), length);
  uint32_t frameEnd = std::min(std::max(side.frameEnd, payloadEnd), length);
  FrameFate fate = side.fateKnown ? side.fate : kFrameIgnored;
  if (fate == kFrameIgnored) payloadAt = payloadEnd = frameEnd = 0;
  if (fate == kFrameRepeated && (!side.lastValid || side.lastLength != payloadEnd - payloadAt)) fate = kFrameDropped;

  // What nobody reads, from the frame's bytes, with the wire bytes that show them.
  const auto unread = [&](uint32_t from, uint32_t to) {
    if (from >= to) return;
    std::vector<Run>& runs = side.scratch;
    runs.clear();
    ForRuns(side.frameRuns, from, to, [&](uint64_t index, uint64_t wire, uint32_t count) {
      runs.push_back(Run{index, wire, count});
    });
    Append(side, side.unread, frame + from, to - from, runs.data(), runs.size(), from);
  };

  switch (fate) {
    case kFrameDelivered: {
      const uint64_t at = side.StreamEnd();
      const uint32_t length = payloadEnd - payloadAt;
      NewLastFrame(side, at, length);
      side.streamValues.insert(side.streamValues.end(), frame + payloadAt, frame + payloadEnd);
      ForRuns(side.frameRuns, payloadAt, payloadEnd, [&](uint64_t index, uint64_t wire, uint32_t count) {
        PushRun(side.streamRuns, at + (index - payloadAt), wire, count, side.forcedTo);
      });
      if (side.damaged && side.damagedValues.size() == length) {
        // The copy of the damaged frame before it: the bytes that came
        // through as they were sent show what this copy shows; a damaged
        // byte stands alone.
        const unsigned char* copy = frame + payloadAt;
        for (const Run& run : side.damagedRuns) {
          for (uint32_t i = 0; i < run.count;) {
            const auto index = static_cast<uint32_t>(run.at) + i;
            uint32_t same = 0;
            while (i + same < run.count && side.damagedValues[index + same] == copy[index + same]) ++same;
            if (same > 0) {
              Mirror(side, at + index, run.wire + i, same, side.damagedValues.data() + index);
              i += same;
            } else {
              AddUnread(side, side.damagedValues.data() + index, 1, run.wire + i);
              ++i;
            }
          }
        }
        side.damaged = false;
        side.damagedRuns.clear();
      }
      FlushDamaged(side);
      ResolveStream(side);
      break;
    }
    case kFrameDropped:
      // Held for the copy that follows it.
      FlushDamaged(side);
      side.damaged = true;
      side.damagedValues.assign(frame + payloadAt, frame + payloadEnd);
      ForRuns(side.frameRuns, payloadAt, payloadEnd, [&](uint64_t index, uint64_t wire, uint32_t count) {
        side.damagedRuns.push_back(Run{index - payloadAt, wire, count});
      });
      break;
    case kFrameRepeated:
      ForRuns(side.frameRuns, payloadAt, payloadEnd, [&](uint64_t index, uint64_t wire, uint32_t count) {
        Mirror(side, side.lastAt + (index - payloadAt), wire, count, frame + index);
      });
      break;
    default:  // control: the payload is read by nobody
      unread(payloadAt, payloadEnd);
      break;
  }
  unread(frameEnd, length);
  DecideUnread(side);
  ClearFrame(side);
}

void TWireMask::FlushDamaged(Side& side) {
  if (!side.damaged) return;
  // No copy came: read by nobody.
  side.damaged = false;
  for (const Run& run : side.damagedRuns) {
    AddUnread(side, side.damagedValues.data() + run.at, run.count, run.wire);
  }
  side.damagedRuns.clear();
  DecideUnread(side);
}

void TWireMask::NewLastFrame(Side& side, uint64_t streamAt, uint32_t length) {
  for (const Segment& segment : side.lastSegments) {
    Stream* stream = segment.role == kPacketData     ? StreamOf(side, segment.socketId, false)
                     : segment.role == kPacketUnread ? &side.unread
                                                     : nullptr;
    if (stream != nullptr) stream->hold = kNone;
  }
  side.lastSegments.clear();
  side.lastValid = true;
  side.lastAt = streamAt;
  side.lastLength = length;
}

void TWireMask::Mirror(Side& side, uint64_t streamAt, uint64_t wire, uint32_t count, const unsigned char* values) {
  while (count > 0) {
    if (streamAt >= side.streamBase) {
      // Not placed yet: shown with the first copy, when it is.
      PushRun(side.streamRuns, streamAt, wire, count, side.forcedTo);
      return;
    }
    const Segment* segment = nullptr;
    for (const Segment& candidate : side.lastSegments) {
      if (streamAt >= candidate.at && streamAt < candidate.at + candidate.count) segment = &candidate;
    }
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count, side.streamBase - streamAt));
    if (segment != nullptr) piece = static_cast<uint32_t>(std::min<uint64_t>(piece, segment->at + segment->count - streamAt));
    if (segment == nullptr || segment->role != kPacketShown) {
      Stream* stream = segment == nullptr                  ? nullptr
                       : segment->role == kPacketData ? StreamOf(side, segment->socketId, false)
                                                           : &side.unread;
      const uint64_t at = segment != nullptr ? segment->dataAt + (streamAt - segment->at) : 0;
      if (stream != nullptr && at >= stream->base) {
        AddCopy(side, *stream, at, wire, piece);
      } else {
        AddUnread(side, values, piece, wire);  // its stream is gone: masked on its own
      }
    }
    streamAt += piece;
    wire += piece;
    values += piece;
    count -= piece;
  }
}

void TWireMask::ResolveStream(Side& side) {
  while (!side.streamValues.empty() && !side.layout.empty()) {
    Layout& part = side.layout.front();
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(part.count, side.streamValues.size()));
    const uint64_t from = side.streamBase;
    const uint64_t to = from + count;
    Stream* stream = part.role == kPacketData     ? StreamOf(side, part.socketId, true)
                     : part.role == kPacketUnread ? &side.unread
                                                  : nullptr;
    // The wire bytes of these positions go with them; the others stay.
    std::vector<Run>& moved = side.scratch;
    moved.clear();
    size_t kept = 0;
    for (Run run : side.streamRuns) {
      if (run.at < to) {
        const auto now = static_cast<uint32_t>(std::min<uint64_t>(run.count, to - run.at));
        moved.push_back(Run{run.at, run.wire, now});
        if (now == run.count) continue;
        run.at += now;
        run.wire += now;
        run.count -= now;
      }
      side.streamRuns[kept++] = run;
    }
    side.streamRuns.resize(kept);
    const uint64_t dataAt = stream != nullptr ? stream->End() : 0;
    if (side.lastValid) {
      const uint64_t lo = std::max(from, side.lastAt);
      const uint64_t hi = std::min(to, side.lastAt + side.lastLength);
      if (lo < hi) {
        side.lastSegments.push_back(
            Segment{lo, static_cast<uint32_t>(hi - lo), part.role, part.socketId, dataAt + (lo - from)});
        if (stream != nullptr) stream->hold = std::min(stream->hold, dataAt + (lo - from));
      }
    }
    if (stream != nullptr) {
      Append(side, *stream, side.streamValues.data(), count, moved.data(), moved.size(), from);
    }
    side.streamValues.erase(side.streamValues.begin(), side.streamValues.begin() + count);
    side.streamBase = to;
    part.count -= count;
    if (part.count == 0) side.layout.pop_front();
  }
}

// ---- The log's side

void TWireMask::Settle(Direction direction, unsigned char* bytes, uint64_t base, size_t length) {
  Settle(*sides[direction], bytes, base, length);
}

void TWireMask::Settle(Side& side, unsigned char* bytes, uint64_t base, size_t length) {
  const uint64_t end = base + length;
  if (!side.gaps.empty()) {
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    gaps.swap(side.gaps);
    for (const auto& gap : gaps) {
      const uint64_t from = std::max(gap.first, base);
      const uint64_t to = std::min(gap.second, end);
      if (from < to) AddUnread(side, bytes + (from - base), static_cast<uint32_t>(to - from), from);
    }
    DecideUnread(side);
  }
  for (const Side::Write& write : side.writes) {
    if (write.wire >= base && write.wire + write.count <= end) {
      std::memcpy(bytes + (write.wire - base), side.writeValues.data() + write.offset, write.count);
    }
  }
  side.writes.clear();
  side.writeValues.clear();
}

void TWireMask::Scan(Direction direction, unsigned char* bytes, uint64_t base, size_t length) {
  Side& side = *sides[direction];
  side.seen = std::max(side.seen, base + length);
  if (direction == kSent) ResolveSentFrame(side, false);
  Settle(side, bytes, base, length);
}

void TWireMask::Decide(Direction direction, unsigned char* bytes, uint64_t base, size_t length) {
  Side& side = *sides[direction];
  side.seen = std::max(side.seen, base + length);
  // Sent bytes nobody told of are told of by nobody: the gateway tells a
  // frame before it goes out.
  if (direction == kSent && side.told < side.seen && !side.fateKnown) {
    side.gaps.emplace_back(side.told, side.seen);
    side.told = side.seen;
  }
  Settle(side, bytes, base, length);
  const auto decide = [&](Stream& stream) {
    stream.mask.Decide(stream.values.data(), stream.base, stream.values.size());
    Flush(side, stream);
  };
  decide(side.unread);
  side.unread.fresh = false;
  for (auto& entry : side.streams) decide(*entry.second);
  Settle(side, bytes, base, length);
}

void TWireMask::TakeUntold(Side& side, unsigned char* bytes, uint64_t base, size_t length) {
  // What the gateway has not told yet is read by nobody as far as the log
  // goes: every byte logged so far is decided now, and the news that comes
  // later places the bytes' values without changing them any more.
  const uint64_t end = base + length;
  const uint64_t told = std::max(side.told, side.forcedTo);
  if (told < end) AddUnread(side, bytes + (told - base), static_cast<uint32_t>(end - told), told);
  const auto take = [&](std::vector<Run>& runs) {
    size_t kept = 0;
    for (Run run : runs) {
      const uint64_t stop = std::min(run.wire + run.count, std::min(told, end));
      if (run.wire < stop) {
        AddUnread(side, bytes + (run.wire - base), static_cast<uint32_t>(stop - run.wire), run.wire);
        const auto now = static_cast<uint32_t>(stop - run.wire);
        if (now == run.count) continue;
        run.at += now;
        run.wire += now;
        run.count -= now;
      }
      runs[kept++] = run;
    }
    runs.resize(kept);
  };
  take(side.frameRuns);
  take(side.streamRuns);
  take(side.damagedRuns);
  side.damaged = side.damaged && !side.damagedRuns.empty();
  side.forcedTo = std::max(side.forcedTo, end);
}

void TWireMask::Force(Direction direction, unsigned char* bytes, uint64_t base, size_t length) {
  Side& side = *sides[direction];
  Decide(direction, bytes, base, length);
  TakeUntold(side, bytes, base, length);
  DecideUnread(side);
  Settle(side, bytes, base, length);
}

void TWireMask::End(Direction direction, unsigned char* bytes, uint64_t base, size_t length) {
  Side& side = *sides[direction];
  side.seen = std::max(side.seen, base + length);
  if (direction == kSent && side.fateKnown) ResolveSentFrame(side, true);
  Settle(side, bytes, base, length);
  TakeUntold(side, bytes, base, length);
  const auto end = [&](Stream& stream) {
    stream.mask.End(stream.values.data(), stream.base, stream.values.size());
    Flush(side, stream);
  };
  end(side.unread);
  side.unread.fresh = false;
  for (auto& entry : side.streams) end(*entry.second);
  Settle(side, bytes, base, length);
}

uint64_t TWireMask::Undecided(Direction direction) const {
  const Side& side = *sides[direction];
  uint64_t first = std::min(side.seen, std::max(side.told, side.forcedTo));
  for (const auto& gap : side.gaps) first = std::min(first, gap.first);
  const auto runs = [&first](const std::vector<Run>& list) {
    for (const Run& run : list) first = std::min(first, run.wire);
  };
  runs(side.frameRuns);
  runs(side.streamRuns);
  runs(side.damagedRuns);
  runs(side.unread.runs);
  for (const auto& entry : side.streams) runs(entry.second->runs);
  for (const Side::Write& write : side.writes) first = std::min(first, write.wire);
  return first;
}
