// TerminalSim: the PIN-pad terminal's side of the serial line, for tests and
// benchmarks of the agent. It speaks the protocol over a file descriptor
// (normally a pseudo-terminal's master), from its own codec (SimCodec.h):
// it answers every data frame of the far side with an ACK or, for a bad CRC,
// a NAK, collects the packets it receives, and sends its own packets as data
// frames by stop-and-wait, in portions of at most 255 bytes.
//
// A thread of its own serves the line, so the link stays answered while a
// test blocks elsewhere; every call below is thread-safe, and every wait is
// bounded by the time-out it is given.
#ifndef KX_TESTS_E2E_SIM_TERMINALSIM_H
#define KX_TESTS_E2E_SIM_TERMINALSIM_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/SimCodec.h"

namespace termsim {

using Millis = std::chrono::milliseconds;

struct SimOptions {
  // Bytes per second the simulator writes, and separately reads, at most;
  // 0 leaves the line unpaced. 11520 emulates 115200 baud 8N1.
  uint32_t bytesPerSecond = 0;
  // Data bytes per kDataOut packet that SendData cuts its bytes into.
  size_t dataOutChunk = 4096;
  // How long an own data frame waits for its ACK after its last byte went
  // out; then it is given up together with everything queued behind it.
  Millis ackTimeout{2000};
  // A missing ACK: off, the frame is given up with everything queued
  // behind it; on, it is sent again (its transmissions counted with those
  // NAKs cause) and given up only when none are left.
  bool resendOnAckTimeout = false;
  // After giving up its queue, the terminal starts its side of the link
  // afresh: its next data frame has seq 1 and holds a reset packet, so the
  // far side drops the packet it was sent half and every connection.
  bool restartAfterGivingUp = false;
  // Noise of the line, both ways: a byte read or written starts a burst of
  // 1 to maxBurst damaged bytes (each XORed with a random non-zero value)
  // with such a chance that damagedShare of all bytes are damaged.
  double damagedShare = 0;
  unsigned maxBurst = 15;
  double lostAckShare = 0;  // share of own ACKs that never reach the line
  uint32_t noiseSeed = 1;
  size_t rawLogLimit = 64 * 1024;  // first received (and sent) bytes kept in the raw logs
  size_t frameLogLimit = 4096;     // latest received frames kept in the frame log
  size_t eventLimit = 4096;        // unconsumed non-data packets kept (oldest dropped)
};

// One received frame, as the log keeps it.
struct FrameRecord {
  uint64_t number = 0;  // 0 for the first frame received, counting every frame
  Frame frame;
  Bytes raw;  // the frame unescaped, CRC included
};

struct SimStats {
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  uint64_t framesReceived = 0;   // SLIP frames of at least 5 bytes, of every kind
  uint64_t shortFrames = 0;      // SLIP frames too short for a header and CRC, or for their length
  uint64_t oversizedFrames = 0;  // SLIP frames dropped for length
  uint64_t badCrcFrames = 0;     // received data frames with a wrong CRC
  uint64_t acksSent = 0;
  uint64_t naksSent = 0;
  uint64_t dataFramesSent = 0;   // own data frames, resends included
  uint64_t resends = 0;          // own data frames sent again after a NAK
  uint64_t acksReceived = 0;     // ACKs that matched the frame in flight
  uint64_t naksReceived = 0;     // NAKs that matched the frame in flight
  uint64_t strayAnswers = 0;     // ACKs and NAKs for no frame in flight
  uint64_t abandonedSends = 0;   // times the queue was given up (third NAK or ACK time-out)
  uint64_t timeoutResends = 0;   // own data frames sent again for a missing ACK
  uint64_t ownRestarts = 0;      // times this side started its link afresh (restartAfterGivingUp)
  uint64_t damagedAnswers = 0;   // ACKs and NAKs with a wrong CRC, taken for lost
  uint64_t damagedBytes = 0;     // line bytes the noise damaged, both ways
  uint64_t lostAcks = 0;         // own ACKs the noise dropped
  // Good data frames with the same seq as the good data frame before them:
  // the far side sent again what was acknowledged. Such frames are still
  // acknowledged and delivered, as the line's rules say; a frame holding
  // just a reset packet is not counted, since a restarted link begins again
  // at seq 1.
  uint64_t repeatedSeq = 0;
  // Data frames with seq 1 holding just a reset packet: the far side
  // started afresh, and a packet half read from it before was dropped.
  uint64_t linkStarts = 0;
  uint64_t packetsReceived = 0;
  uint64_t droppedEvents = 0;    // non-data packets dropped because eventLimit was reached
  bool lineClosed = false;       // the descriptor reported end of file
};

class TerminalSim {
 public:
  // fd: not owned; it must stay open until the simulator is destroyed. It is
  // made non-blocking. The serving thread starts at once; nothing is sent
  // until a request is made, so the far side speaks first.
  explicit TerminalSim(int fd, SimOptions options = {});
  ~TerminalSim();  // stops the thread; queued bytes not yet written are lost
  TerminalSim(const TerminalSim&) = delete;
  TerminalSim& operator=(const TerminalSim&) = delete;

  // --- Requests: queued and sent in order by stop-and-wait; they return at once.
  // ip as in the call request: Ipv4(127, 0, 0, 1).
  void Call(uint32_t socketId, uint32_t ip, uint16_t port);
  void Listen(uint32_t socketId, uint16_t port);
  void SendData(uint32_t socketId, const Bytes& bytes);  // kDataOut packets of dataOutChunk bytes
  void Close(uint32_t socketId);
  void Reset();
  void SendPacket(const Packet& packet);   // any packet, e.g. the agent's kinds for a peer of this simulator
  void SendStream(const Bytes& packetBytes);  // raw packet-stream bytes, framed as usual
  // Until nothing is queued or in flight; false when time ran out. A queue
  // given up (see SimStats::abandonedSends) also counts as done.
  bool WaitSendIdle(Millis timeout);
  // Until at most bytes are queued or in flight (to stream large transfers).
  bool WaitSendQueueBelow(size_t bytes, Millis timeout);

  // Bytes written onto the line as they are, paced like the rest and
  // outside the frame rules: noise, broken escapes, hand-built frames. Noise
  // that leaves a frame open makes the far side take the next END as its
  // end, and the frame after it is then lost: end such noise with C0 C0.
  void WriteRaw(const Bytes& bytes);

  // --- Answering.
  // Off: received data frames are logged but neither answered nor delivered
  // (a terminal that has gone deaf). On by default.
  void SetAnswering(bool on);
  // The next count good data frames are answered with NAK and dropped, as
  // if their CRC had failed.
  void NakNextDataFrames(unsigned count);
  // Faults of the line for the ACKs of the next count good data frames
  // (which are delivered all the same): kLost, or kDamaged: one bit of the
  // seq byte flipped after the CRC was made.
  enum class AckFault { kLost, kDamaged };
  void SpoilNextAcks(unsigned count, AckFault fault);
  // The next count NAKs go out damaged: their kind byte turned into an
  // ACK's, their CRC still the NAK's.
  void DamageNextNaks(unsigned count);
  // Faults for the next count data frames with seq 1 holding just a reset
  // packet (the far side starting its link): kNak, answered with a NAK and
  // dropped; kLost, dropped unanswered as if the line had eaten it.
  enum class ResetFault { kNak, kLost };
  void SpoilNextResets(unsigned count, ResetFault fault);
  // Neither reads nor writes the line for this long, as a terminal busy
  // elsewhere: what the far side sends waits in the line. The ACK time-out
  // of an own frame does not run out meanwhile.
  void GoSilent(Millis duration);

  // --- Received packets. Every packet but kDataIn and kDataOut goes into an
  // event queue, in arrival order; the waits take the first that matches.
  std::optional<Packet> WaitPacket(uint8_t action, uint32_t socketId, Millis timeout);
  std::optional<Packet> NextPacket(Millis timeout);  // the first of any kind
  std::optional<uint32_t> WaitCallResult(uint32_t socketId, Millis timeout);  // its error code
  std::optional<Packet> WaitAccepted(uint32_t socketId, Millis timeout);      // ip exactly as sent
  bool WaitClosed(uint32_t socketId, Millis timeout);
  bool WaitReset(Millis timeout);
  // The data of kDataIn (and kDataOut) packets, kept per socket id until
  // taken: a long transfer takes it as it comes.
  bool WaitData(uint32_t socketId, size_t atLeast, Millis timeout);  // buffered bytes
  Bytes TakeData(uint32_t socketId);     // the buffered bytes, removed
  uint64_t DataTotal(uint32_t socketId) const;  // every data byte ever received for the id
  std::vector<uint32_t> DataSocketIds() const;  // ids with buffered bytes
  // Action and socket id of every packet received, in order, up to
  // eventLimit entries (data packets included; their data is not kept here).
  std::vector<Packet> PacketLog() const;

  // --- Logs.
  Bytes RawReceived() const;  // the first rawLogLimit bytes read from the line
  Bytes RawSent() const;      // the first rawLogLimit bytes written onto the line
  std::vector<FrameRecord> Frames() const;  // the latest frameLogLimit frames
  uint64_t FrameCount() const;  // frames received so far: the number of the next one
  // Until a frame of this kind and seq numbered fromNumber or later has
  // arrived (and is still in the log).
  std::optional<FrameRecord> WaitFrame(uint8_t kind, uint8_t seq, uint64_t fromNumber, Millis timeout);
  SimStats Stats() const;

 private:
  // Token bucket for one direction; rate 0 means unlimited.
  struct Pacer {
    double rate = 0;
    double tokens = 0;
    std::chrono::steady_clock::time_point last;
    void Refill(std::chrono::steady_clock::time_point now);
    size_t Allow(size_t wanted) const;
    void Spend(size_t used);
    Millis UntilOneByte() const;  // how long until a byte may move
  };

  void Serve();  // the thread
  void Wake();
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Millis timeout, const std::function<bool()>& done);
  std::optional<Packet> TakeEvent(const std::function<bool(const Packet&)>& match);

  // Everything below runs under mutex.
  void QueueWire(const Bytes& wire);
  void QueueStream(const Bytes& packetBytes);
  void OnBytes(const uint8_t* bytes, size_t count);
  void OnFrame(const Bytes& raw);
  void OnDataFrame(const Frame& frame);
  void OnAnswer(const Frame& frame);
  void OnPacket(Packet packet);
  void SendNextPortion();
  void TransmitInFlight();
  void Abandon();
  void CheckAckTimer(std::chrono::steady_clock::time_point now);
  // The line's noise on bytes about to be read or written (damagedShare).
  void Damage(uint8_t* bytes, size_t count);
  double Random();  // uniform in [0, 1), from noiseSeed

  const int fd;  // not owned
  bool lineIsSocket = false;
  const SimOptions options;

  mutable std::mutex mutex;
  std::condition_variable changed;  // notified after every change the waits look at
  bool stopping = false;
  int wakeRead = -1;  // pipe that interrupts the thread's poll; owned
  int wakeWrite = -1;

  // Line output: invariant txHead <= tx.size(); bytes before txHead are written.
  Bytes tx;
  size_t txHead = 0;
  uint64_t txQueuedTotal = 0;   // bytes ever queued for writing
  uint64_t txWrittenTotal = 0;  // bytes ever written
  Pacer txPacer;
  Pacer rxPacer;

  // Own data frames: invariant inFlight is empty while nothing waits for an ACK.
  std::deque<uint8_t> outQueue;  // packet bytes not yet cut into a portion
  Bytes inFlight;
  uint8_t seq = 0;  // seq of the portion in flight; the first portion has seq 1
  unsigned transmissionsLeft = 0;
  uint64_t inFlightEndMark = 0;  // txQueuedTotal just after the portion's last transmission
  std::optional<std::chrono::steady_clock::time_point> ackDeadline;  // set once that byte is written

  // Reception.
  SlipDecoder decoder;
  PacketStream packets;
  bool answering = true;
  unsigned naksToForce = 0;
  unsigned acksToSpoil = 0;
  AckFault ackFault = AckFault::kLost;
  unsigned naksToDamage = 0;
  unsigned resetsToSpoil = 0;
  ResetFault resetFault = ResetFault::kNak;
  uint64_t noiseState = 1;      // xorshift state, never 0
  unsigned burstLeft = 0;       // bytes still to damage in the current burst
  std::optional<std::chrono::steady_clock::time_point> silentUntil;
  std::optional<uint8_t> lastGoodSeq;
  Bytes rawLog;
  Bytes rawSentLog;
  std::deque<FrameRecord> frameLog;
  uint64_t frameCount = 0;
  std::deque<Packet> events;
  std::vector<Packet> packetLog;
  std::map<uint32_t, Bytes> data;
  std::map<uint32_t, uint64_t> dataTotals;
  SimStats stats;

  std::thread server;  // last: started once everything above is built
};

}  // namespace termsim

#endif  // KX_TESTS_E2E_SIM_TERMINALSIM_H
