// The terminal simulator: the serving thread, the frame rules of both
// directions, pacing, and the queues the tests wait on.
#include "sim/TerminalSim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>

namespace termsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kTransmissions = 3;    // a portion goes out at most this often: once, then once per NAK
constexpr Millis kIdlePoll{100};          // the longest the thread sleeps with nothing to time
constexpr Millis kNoPeerBackoff{10};      // between reads of a pseudo-terminal whose slave is not open
constexpr Millis kPacedStep{2};           // the shortest paced sleep, so a paced line moves a few bytes per call
constexpr size_t kTxCompactAt = 64 * 1024;  // written bytes kept in front of tx before it is compacted

// A socket whose peer went away must not raise SIGPIPE in the test; other
// descriptors (a pseudo-terminal) take a plain write.
ssize_t WriteLine(int fd, bool isSocket, const uint8_t* bytes, size_t count) {
  // MSG_NOSIGNAL turns a vanished socket peer into an error return (EPIPE) instead of a signal,
  // and Serve then treats that error as the line being gone.
  return isSocket ? ::send(fd, bytes, count, MSG_NOSIGNAL) : ::write(fd, bytes, count);
}

}  // namespace

// Tokens grow at rate bytes per second since the last refill, up to a burst cap. For example, at
// 9600 the cap is max(32, 96) = 96, and 5 ms adds 48 tokens. A rate of 0 means the line is
// unpaced.
void TerminalSim::Pacer::Refill(Clock::time_point now) {
  if (rate == 0) return;
  // At 1200 bytes per second, rate / 100 is 12, so the floor of 32 lets a slow line still move 32
  // bytes in one call.
  const double burst = std::max(32.0, rate / 100);  // at most 10 ms of line time at once
  const double seconds = std::chrono::duration<double>(now - last).count();
  tokens = std::min(burst, tokens + rate * seconds);
  last = now;
}

size_t TerminalSim::Pacer::Allow(size_t wanted) const {
  if (rate == 0) return wanted;
  // Tokens are rounded down and never go below zero: with 3.7 tokens and 10 wanted, this allows 3.
  return std::min(wanted, static_cast<size_t>(std::max(0.0, std::floor(tokens))));
}

void TerminalSim::Pacer::Spend(size_t used) {
  // Callers spend at most what Allow just granted, which is floor(tokens), so tokens stay at or
  // above zero.
  if (rate != 0) tokens -= static_cast<double>(used);
}

Millis TerminalSim::Pacer::UntilOneByte() const {
  if (rate == 0 || tokens >= 1) return Millis(0);
  // This is the time until tokens reach 1, rounded up to whole ms. With 0.4 tokens at 300 per
  // second it is ceil(0.6 * 1000 / 300) = 2. At 9600 with 0 tokens it is 1, which kPacedStep
  // raises to 2.
  const auto wait = Millis(static_cast<int64_t>(std::ceil((1 - tokens) * 1000 / rate)));
  return std::max(wait, kPacedStep);
}

TerminalSim::TerminalSim(int fd, SimOptions options)
    : fd(fd), options(options), noiseState(0x9E3779B97F4A7C15ull * (uint64_t{options.noiseSeed} + 1)) {
  struct stat status {};
  // This is decided once. If fstat fails, the line counts as not a socket and takes plain writes.
  lineIsSocket = ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking I/O means read and write in Serve return EAGAIN instead of stalling while the
  // mutex is held.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int pipeFds[2] = {-1, -1};
  // The pipe lets other threads cut a poll short. If pipe2 fails, wakeRead stays -1, poll ignores
  // that entry, and changes are then noticed at the next timeout, at most kIdlePoll.
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
  }
  const auto now = Clock::now();
  for (Pacer* pacer : {&txPacer, &rxPacer}) {
    pacer->rate = options.bytesPerSecond;
    // Both directions share one rate. Setting last to now keeps the first Refill from crediting
    // time from before construction.
    pacer->last = now;
  }
  // The thread starts only after every member it reads has been set.
  server = std::thread(&TerminalSim::Serve, this);
}

TerminalSim::~TerminalSim() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // stopping is set under the lock so the loop test in Serve sees it. Wake then ends the current
    // poll, so join does not wait out the poll timeout.
    stopping = true;
  }
  Wake();
  server.join();
  // The pipe is closed only after join, because Serve polls wakeRead until it returns.
  if (wakeRead >= 0) ::close(wakeRead);
  if (wakeWrite >= 0) ::close(wakeWrite);
}

void TerminalSim::Wake() {
  const uint8_t token = 1;
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  if (wakeWrite >= 0) (void)!::write(wakeWrite, &token, 1);
}

// Each pass refills both pacers, ends silence when due, runs the ACK timer, and picks what to poll
// for. The poll timeout is the nearest deadline. The pass then polls without the lock, reads,
// writes, arms the ACK deadline, and wakes waiters. All shared state is touched with the mutex
// held; only the poll itself runs unlocked.
void TerminalSim::Serve() {
  uint8_t buffer[4096];
  bool backingOff = false;  // reads pause until backoffUntil
  Clock::time_point backoffUntil;
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    auto now = Clock::now();
    txPacer.Refill(now);
    rxPacer.Refill(now);
    if (silentUntil && now >= *silentUntil) {
      silentUntil.reset();
      // The answer to an own frame may be waiting in the line: it gets its time.
      if (ackDeadline) ackDeadline = now + options.ackTimeout;
    }
    const bool silent = silentUntil.has_value();
    // While silent, the ACK timer neither resends nor abandons.
    if (!silent) CheckAckTimer(now);
    if (backingOff && now >= backoffUntil) backingOff = false;

    const bool wantWrite = txHead < tx.size();
    const bool canWrite = !silent && wantWrite && txPacer.Allow(1) > 0;
    // Reading is paced as well: bytes stay in the kernel until tokens allow them, which models a
    // slow receive side.
    const bool canRead = !silent && !stats.lineClosed && !backingOff && rxPacer.Allow(1) > 0;
    Millis timeout = kIdlePoll;
    if (silent) timeout = std::min(timeout, std::chrono::ceil<Millis>(*silentUntil - now));
    if (wantWrite && !canWrite) timeout = std::min(timeout, txPacer.UntilOneByte());
    if (!silent && !stats.lineClosed && !canRead) {
      timeout = std::min(timeout, backingOff ? std::chrono::ceil<Millis>(backoffUntil - now) : rxPacer.UntilOneByte());
    }
    if (ackDeadline && !silent) timeout = std::min(timeout, std::chrono::ceil<Millis>(*ackDeadline - now));
    // A deadline already past gives a negative wait, and the clamp turns it into an immediate
    // poll.
    timeout = std::max(timeout, Millis(0));

    // When neither reading nor writing is wanted, the line entry still reports POLLHUP, POLLERR
    // and POLLNVAL, while the pipe and the timeout decide the wake-up.
    pollfd fds[2] = {{fd, static_cast<short>((canRead ? POLLIN : 0) | (canWrite ? POLLOUT : 0)), 0},
                     {wakeRead, POLLIN, 0}};
    lock.unlock();
    ::poll(fds, 2, static_cast<int>(timeout.count()));
    lock.lock();
    if ((fds[1].revents & POLLIN) != 0) {
      // The pipe is drained fully so it does not stay readable and make every following poll
      // return at once.
      while (::read(wakeRead, buffer, sizeof buffer) > 0) {
      }
    }
    if ((fds[0].revents & POLLNVAL) != 0) stats.lineClosed = true;  // the owner closed the descriptor early

    // POLLHUP and POLLERR also lead to a read, so its result (0 or an error) decides between a
    // closed line and a backoff.
    if (canRead && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(fd, buffer, rxPacer.Allow(sizeof buffer));
      if (got > 0) {
        rxPacer.Spend(static_cast<size_t>(got));
        // Noise is applied before decoding, so rawLog and the decoder both see the damaged bytes.
        Damage(buffer, static_cast<size_t>(got));
        OnBytes(buffer, static_cast<size_t>(got));
      } else if (got == 0) {
        stats.lineClosed = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        // EIO: a pseudo-terminal whose slave nobody holds open; it may open later.
        backingOff = true;
        backoffUntil = Clock::now() + kNoPeerBackoff;
      }
    }
    if (canWrite && (fds[0].revents & POLLOUT) != 0) {
      const ssize_t put = WriteLine(fd, lineIsSocket, tx.data() + txHead, txPacer.Allow(tx.size() - txHead));
      if (put > 0) {
        // Keep is whatever room the log has left. With limit 100, 95 logged and 10 written, it
        // keeps 5. The inner min stops the subtraction from wrapping once the log is full.
        const size_t keep = std::min(static_cast<size_t>(put),
                                     options.rawLogLimit - std::min(options.rawLogLimit, rawSentLog.size()));
        rawSentLog.insert(rawSentLog.end(), tx.begin() + static_cast<std::ptrdiff_t>(txHead),
                          tx.begin() + static_cast<std::ptrdiff_t>(txHead + keep));
        txPacer.Spend(static_cast<size_t>(put));
        txHead += static_cast<size_t>(put);
        txWrittenTotal += static_cast<uint64_t>(put);
        stats.bytesWritten += static_cast<uint64_t>(put);
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        // The line is gone: what was queued can never arrive.
        txWrittenTotal += tx.size() - txHead;
        txHead = tx.size();
      }
      // The front of tx is erased only after 64 KiB have been written, so a paced line does not
      // shift the buffer on every small write.
      if (txHead == tx.size()) {
        tx.clear();
        txHead = 0;
      } else if (txHead >= kTxCompactAt) {
        tx.erase(tx.begin(), tx.begin() + static_cast<std::ptrdiff_t>(txHead));
        txHead = 0;
      }
    }
    // The ACK time-out runs from the moment the frame has left, not from
    // when it was queued behind noise or a paced backlog.
    if (!inFlight.empty() && !ackDeadline && txWrittenTotal >= inFlightEndMark) {
      // inFlightEndMark is txQueuedTotal right after the frame was queued, so reaching it means
      // the frame's last byte and everything before it have been written.
      ackDeadline = Clock::now() + options.ackTimeout;
    }
    assert(txHead <= tx.size());
    // Waiters re-check their predicates on every pass, whether or not anything relevant changed.
    changed.notify_all();
  }
}

double TerminalSim::Random() {
  // xorshift64*: plenty for noise, and the same run for the same seed.
  noiseState ^= noiseState >> 12;
  noiseState ^= noiseState << 25;
  noiseState ^= noiseState >> 27;
  // The top 53 bits of the product, times 2^-53, give a double in [0, 1).
  return static_cast<double>((noiseState * 2685821657736338717ull) >> 11) * 0x1.0p-53;
}

void TerminalSim::Damage(uint8_t* bytes, size_t count) {
  if (options.damagedShare <= 0) return;
  const unsigned longest = std::max(1u, options.maxBurst);
  // Here is how the start chance works. With share 0.01 and maxBurst 4, bursts average 2.5 bytes,
  // so a burst starts with chance 0.01 * 2 / 5 = 0.004 per byte. That gives about 1% of bytes
  // damaged.
  const double burstStart = options.damagedShare * 2 / (1 + longest);  // bursts average (1 + longest) / 2
  for (size_t i = 0; i < count; ++i) {
    // burstLeft persists across calls and is shared by both directions, so a burst can run over a
    // read boundary or from one queued frame into the next.
    if (burstLeft == 0 && Random() < burstStart) burstLeft = 1 + static_cast<unsigned>(Random() * longest);
    if (burstLeft == 0) continue;
    --burstLeft;
    // XOR with a value from 1 to 255 always changes the byte.
    bytes[i] = static_cast<uint8_t>(bytes[i] ^ (1 + static_cast<unsigned>(Random() * 255)));
    ++stats.damagedBytes;
  }
}

void TerminalSim::QueueWire(const Bytes& wire) {
  tx.insert(tx.end(), wire.begin(), wire.end());
  // Only the queued copy is damaged; inFlight keeps the clean payload, so each resend is built
  // afresh.
  Damage(tx.data() + tx.size() - wire.size(), wire.size());
  txQueuedTotal += wire.size();
  Wake();
}

// Sending is stop-and-wait with one portion in flight. New bytes wait in outQueue until the
// current portion is acknowledged or abandoned. Portions are cut at kMaxPortion regardless of
// packet boundaries.
void TerminalSim::QueueStream(const Bytes& packetBytes) {
  outQueue.insert(outQueue.end(), packetBytes.begin(), packetBytes.end());
  if (inFlight.empty()) SendNextPortion();
}

void TerminalSim::SendNextPortion() {
  inFlight.clear();
  ackDeadline.reset();
  if (outQueue.empty()) return;
  // seq wraps from 255 to 0. After a restart it is 0, so the reset portion goes out with seq 1.
  seq = static_cast<uint8_t>(seq + 1);
  transmissionsLeft = kTransmissions;
  const size_t length = std::min(outQueue.size(), kMaxPortion);
  inFlight.assign(outQueue.begin(), outQueue.begin() + static_cast<std::ptrdiff_t>(length));
  outQueue.erase(outQueue.begin(), outQueue.begin() + static_cast<std::ptrdiff_t>(length));
  TransmitInFlight();
}

void TerminalSim::TransmitInFlight() {
  assert(!inFlight.empty() && transmissionsLeft > 0);
  // With kTransmissions at 3, a portion goes out once and can then be resent twice.
  --transmissionsLeft;
  QueueWire(SlipEncode(BuildFrame(kFrameData, seq, inFlight)));
  ++stats.dataFramesSent;
  inFlightEndMark = txQueuedTotal;
  // Serve re-arms the deadline once inFlightEndMark has been written.
  ackDeadline.reset();
}

// Giving up drops the whole queue, not only this portion. With a restart, the reset packet is
// queued and sent right away because inFlight is now empty.
void TerminalSim::Abandon() {
  outQueue.clear();
  inFlight.clear();
  ackDeadline.reset();
  ++stats.abandonedSends;
  if (options.restartAfterGivingUp) {
    seq = 0;
    ++stats.ownRestarts;
    QueueStream(BuildPacket(Packet::Reset()));
  }
}

void TerminalSim::CheckAckTimer(Clock::time_point now) {
  if (!ackDeadline || now < *ackDeadline) return;
  // With resendOnAckTimeout off, the first timeout abandons.
  if (options.resendOnAckTimeout && transmissionsLeft > 0) {
    ++stats.timeoutResends;
    TransmitInFlight();
  } else {
    Abandon();
  }
}

void TerminalSim::OnBytes(const uint8_t* bytes, size_t count) {
  stats.bytesRead += count;
  const size_t keep = std::min(count, options.rawLogLimit - std::min(options.rawLogLimit, rawLog.size()));
  rawLog.insert(rawLog.end(), bytes, bytes + keep);
  for (size_t i = 0; i < count; ++i) {
    // Frames are handled as they close, still under the lock, so answers are queued during this
    // same read.
    if (std::optional<Bytes> raw = decoder.Push(bytes[i])) OnFrame(*raw);
  }
  stats.oversizedFrames = decoder.Oversized();
}

void TerminalSim::OnFrame(const Bytes& raw) {
  std::optional<Frame> frame = ParseFrame(raw);
  if (!frame) {
    // An unparseable frame gets no answer and takes no frame number.
    ++stats.shortFrames;
    return;
  }
  ++stats.framesReceived;
  if (options.frameLogLimit > 0) {
    if (frameLog.size() == options.frameLogLimit) frameLog.pop_front();
    // Frames are numbered whether or not they are logged, and only the last frameLogLimit are
    // kept. Frames with a bad CRC are logged too.
    frameLog.push_back(FrameRecord{frameCount, *frame, raw});
  }
  ++frameCount;
  switch (frame->kind) {
    case kFrameData:
      OnDataFrame(*frame);
      break;
    case kFrameAck:
    case kFrameNak:
      OnAnswer(*frame);
      break;
    default:  // no other kind exists; the line ignores it
      break;
  }
}

void TerminalSim::OnDataFrame(const Frame& frame) {
  // With answering off, data frames get no answer and their payload is discarded.
  if (!answering) return;
  const bool linkStart = frame.crcOk && frame.seq == 1 && frame.payload == BuildPacket(Packet::Reset());
  const bool resetSpoilt = linkStart && resetsToSpoil > 0;
  if (resetSpoilt) --resetsToSpoil;
  // A reset spoilt with kLost is dropped silently. Any other fault leads to the NAK below.
  if (resetSpoilt && resetFault == ResetFault::kLost) return;
  if (!frame.crcOk || naksToForce > 0 || resetSpoilt) {
    if (!frame.crcOk) {
      ++stats.badCrcFrames;
    } else if (!resetSpoilt) {
      // A forced NAK is used up only by a frame with a good CRC that is not a spoilt reset.
      --naksToForce;
    }
    Bytes nak = BuildFrame(kFrameNak, frame.seq, {});
    if (naksToDamage > 0) {
      --naksToDamage;
      // The CRC was computed with the NAK kind, so this goes out as an ACK whose CRC no longer
      // matches.
      nak[0] = kFrameAck;
    }
    QueueWire(SlipEncode(nak));
    ++stats.naksSent;
    return;
  }
  Bytes ack = BuildFrame(kFrameAck, frame.seq, {});
  const bool spoilt = acksToSpoil > 0;
  if (spoilt) {
    --acksToSpoil;
    // Flipping the low bit after the CRC turns seq 4 into 5. kDamaged sends it with a bad CRC; any
    // other fault does not send it at all.
    ack[1] ^= 0x01;
  }
  // A spoilt or lost ACK still lets the payload through below: only the answer is affected.
  const bool lost = !spoilt && options.lostAckShare > 0 && Random() < options.lostAckShare;
  if (lost) ++stats.lostAcks;
  if (!lost && (!spoilt || ackFault == AckFault::kDamaged)) {
    QueueWire(SlipEncode(ack));
    ++stats.acksSent;
  }
  // A good frame with the same seq as the previous good frame is counted as a repeat.
  if (lastGoodSeq == frame.seq && !linkStart) ++stats.repeatedSeq;
  lastGoodSeq = frame.seq;
  // A far side that starts afresh begins its packets anew: a packet half
  // read from it belongs to the old link.
  if (linkStart) {
    packets.Clear();
    ++stats.linkStarts;
  }
  packets.Append(frame.payload);
  while (std::optional<Packet> packet = packets.Next()) OnPacket(std::move(*packet));
}

void TerminalSim::OnAnswer(const Frame& frame) {
  // The frame is ignored, so the ACK timer decides what happens next.
  if (!frame.crcOk) {  // damaged on the line: taken for lost
    ++stats.damagedAnswers;
    return;
  }
  // Answers with no portion in flight or with another seq, such as a late answer to an earlier
  // portion, change nothing.
  if (inFlight.empty() || frame.seq != seq) {
    ++stats.strayAnswers;
    return;
  }
  if (frame.kind == kFrameAck) {
    ++stats.acksReceived;
    SendNextPortion();
    return;
  }
  ++stats.naksReceived;
  if (transmissionsLeft > 0) {
    ++stats.resends;
    TransmitInFlight();
  } else {
    Abandon();
  }
}

void TerminalSim::OnPacket(Packet packet) {
  ++stats.packetsReceived;
  const bool isData = packet.action == kDataIn || packet.action == kDataOut;
  // The log keeps only the action and socket id of the first eventLimit packets, and stops
  // recording after that.
  if (packetLog.size() < options.eventLimit) {
    Packet entry;
    entry.action = packet.action;
    entry.socketId = packet.socketId;
    packetLog.push_back(entry);
  }
  if (isData) {
    Bytes& buffered = data[packet.socketId];
    buffered.insert(buffered.end(), packet.data.begin(), packet.data.end());
    // dataTotals is never reduced by TakeData, so it counts every byte received for the socket.
    dataTotals[packet.socketId] += packet.data.size();
    return;
  }
  // The events queue keeps the newest eventLimit packets, dropping the oldest.
  if (events.size() >= options.eventLimit) {
    events.pop_front();
    ++stats.droppedEvents;
  }
  events.push_back(std::move(packet));
}

// --- Requests.

void TerminalSim::SendPacket(const Packet& packet) { SendStream(BuildPacket(packet)); }

void TerminalSim::SendStream(const Bytes& packetBytes) {
  std::lock_guard<std::mutex> lock(mutex);
  QueueStream(packetBytes);
}

void TerminalSim::Call(uint32_t socketId, uint32_t ip, uint16_t port) { SendPacket(Packet::Call(socketId, ip, port)); }

void TerminalSim::Listen(uint32_t socketId, uint16_t port) { SendPacket(Packet::Listen(socketId, port)); }

void TerminalSim::SendData(uint32_t socketId, const Bytes& bytes) {
  // Data is split into DataOut packets. For example, 10 bytes with chunk 4 become 4, 4 and 2. The
  // do-while sends one empty packet for empty input, and all parts are queued in one call.
  const size_t chunk = std::max<size_t>(1, options.dataOutChunk);
  Bytes stream;
  size_t at = 0;
  do {
    const size_t length = std::min(chunk, bytes.size() - at);
    const Bytes part = BuildPacket(Packet::DataOut(socketId, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                                   bytes.begin() + static_cast<std::ptrdiff_t>(at + length))));
    stream.insert(stream.end(), part.begin(), part.end());
    at += length;
  } while (at < bytes.size());
  SendStream(stream);
}

void TerminalSim::Close(uint32_t socketId) { SendPacket(Packet::CloseRequest(socketId)); }

void TerminalSim::Reset() { SendPacket(Packet::Reset()); }

void TerminalSim::WriteRaw(const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  // Raw bytes skip framing and acknowledgement, but still take noise.
  QueueWire(bytes);
}

bool TerminalSim::WaitSendIdle(Millis timeout) { return WaitSendQueueBelow(0, timeout); }

bool TerminalSim::WaitSendQueueBelow(size_t bytes, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  // inFlight is cleared only on an ACK or when giving up, so 0 means everything sent has been
  // acknowledged or abandoned.
  return WaitUntil(lock, timeout, [&] { return outQueue.size() + inFlight.size() <= bytes; });
}

void TerminalSim::SetAnswering(bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  answering = on;
}

void TerminalSim::NakNextDataFrames(unsigned count) {
  std::lock_guard<std::mutex> lock(mutex);
  // This sets the count rather than adding to it, as do the other fault setters below.
  naksToForce = count;
}

void TerminalSim::SpoilNextAcks(unsigned count, AckFault fault) {
  std::lock_guard<std::mutex> lock(mutex);
  acksToSpoil = count;
  ackFault = fault;
}

void TerminalSim::DamageNextNaks(unsigned count) {
  std::lock_guard<std::mutex> lock(mutex);
  naksToDamage = count;
}

void TerminalSim::SpoilNextResets(unsigned count, ResetFault fault) {
  std::lock_guard<std::mutex> lock(mutex);
  resetsToSpoil = count;
  resetFault = fault;
}

void TerminalSim::GoSilent(Millis duration) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A second call replaces the end time, shortening or extending the silence.
    silentUntil = Clock::now() + duration;
  }
  Wake();
}

// --- Waits and queries.

bool TerminalSim::WaitUntil(std::unique_lock<std::mutex>& lock, Millis timeout, const std::function<bool()>& done) {
  // The predicate runs under the lock, and the result is its value at the end of the wait.
  return changed.wait_until(lock, Clock::now() + timeout, done);
}

std::optional<Packet> TerminalSim::TakeEvent(const std::function<bool(const Packet&)>& match) {
  // The caller holds the lock. The oldest matching event is taken.
  const auto found = std::find_if(events.begin(), events.end(), match);
  if (found == events.end()) return std::nullopt;
  Packet packet = std::move(*found);
  events.erase(found);
  return packet;
}

std::optional<Packet> TerminalSim::WaitPacket(uint8_t action, uint32_t socketId, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  std::optional<Packet> taken;
  // The predicate removes the packet when it finds it, so each event is returned to only one
  // waiter.
  WaitUntil(lock, timeout, [&] {
    taken = TakeEvent([&](const Packet& p) { return p.action == action && p.socketId == socketId; });
    return taken.has_value();
  });
  return taken;
}

std::optional<Packet> TerminalSim::NextPacket(Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  std::optional<Packet> taken;
  WaitUntil(lock, timeout, [&] {
    taken = TakeEvent([](const Packet&) { return true; });
    return taken.has_value();
  });
  return taken;
}

std::optional<uint32_t> TerminalSim::WaitCallResult(uint32_t socketId, Millis timeout) {
  const std::optional<Packet> packet = WaitPacket(kCallResult, socketId, timeout);
  if (!packet) return std::nullopt;
  return packet->error;
}

std::optional<Packet> TerminalSim::WaitAccepted(uint32_t socketId, Millis timeout) {
  return WaitPacket(kIncomingAccepted, socketId, timeout);
}

bool TerminalSim::WaitClosed(uint32_t socketId, Millis timeout) {
  return WaitPacket(kConnectionClosed, socketId, timeout).has_value();
}

// This matches only a reset packet whose socket id is 0.
bool TerminalSim::WaitReset(Millis timeout) { return WaitPacket(kReset, 0, timeout).has_value(); }

bool TerminalSim::WaitData(uint32_t socketId, size_t atLeast, Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return WaitUntil(lock, timeout, [&] {
    const auto found = data.find(socketId);
    // Nothing is consumed; the count is of bytes buffered since the last TakeData.
    return found != data.end() && found->second.size() >= atLeast;
  });
}

Bytes TerminalSim::TakeData(uint32_t socketId) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = data.find(socketId);
  if (found == data.end()) return {};
  Bytes taken = std::move(found->second);
  data.erase(found);
  return taken;
}

uint64_t TerminalSim::DataTotal(uint32_t socketId) const {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = dataTotals.find(socketId);
  return found == dataTotals.end() ? 0 : found->second;
}

std::vector<uint32_t> TerminalSim::DataSocketIds() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<uint32_t> ids;
  for (const auto& [id, bytes] : data) {
    if (!bytes.empty()) ids.push_back(id);
  }
  return ids;
}

std::vector<Packet> TerminalSim::PacketLog() const {
  std::lock_guard<std::mutex> lock(mutex);
  return packetLog;
}

Bytes TerminalSim::RawReceived() const {
  std::lock_guard<std::mutex> lock(mutex);
  return rawLog;
}

Bytes TerminalSim::RawSent() const {
  std::lock_guard<std::mutex> lock(mutex);
  return rawSentLog;
}

std::vector<FrameRecord> TerminalSim::Frames() const {
  std::lock_guard<std::mutex> lock(mutex);
  return std::vector<FrameRecord>(frameLog.begin(), frameLog.end());
}

uint64_t TerminalSim::FrameCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return frameCount;
}

// This searches the retained log from oldest to newest and consumes nothing. A record already
// pushed out of the log cannot be found, so callers pass a FrameCount taken before the action.
std::optional<FrameRecord> TerminalSim::WaitFrame(uint8_t kind, uint8_t frameSeq, uint64_t fromNumber,
                                                  Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  std::optional<FrameRecord> found;
  WaitUntil(lock, timeout, [&] {
    for (const FrameRecord& record : frameLog) {
      if (record.number >= fromNumber && record.frame.kind == kind && record.frame.seq == frameSeq) {
        found = record;
        return true;
      }
    }
    return false;
  });
  return found;
}

SimStats TerminalSim::Stats() const {
  std::lock_guard<std::mutex> lock(mutex);
  return stats;
}

}  // namespace termsim
