// TFrameLevel: the acknowledged transport of the serial link, on top of
// SLIP. Outgoing packet bytes are cut into portions of at most 255 bytes,
// each sent as a data frame with a sequence number and a CRC-16 and, unless
// stream mode is on, only after the far side acknowledged the one before.
// Received data frames are checked, answered with ACK or NAK, and their
// payloads collected for the layer above. It also keeps the link's
// online/offline state, the sign that the terminal is present and answering.
//
// Frame, as SLIP carries it between two END bytes (after unescaping):
//   kind u8, seq u8, length u8, length payload bytes,
//   crc u16 most significant byte first: CountCrc (CRC-16/CCITT-FALSE) over
//   the header and the payload.
// ACK and NAK frames have length 0 and echo the seq of the data frame they
// answer; seq numbers only the data frames this side sends.
#ifndef KX_GATEWAY_TFRAMELEVEL_H
#define KX_GATEWAY_TFRAMELEVEL_H

#include <cstdint>
#include <memory>

#include "foundation/T_BinaryData.h"
#include "gateway/SLIP.h"
#include "platform/ITimer.h"

// The first three bytes of every frame, in wire order.
struct TFrameHeader {
  enum FRAME_KIND : unsigned char {
    FRAME_DATA = 0x41,  // 'A': a portion of the packet stream
    FRAME_ACK = 0x06,   // the data frame with this seq arrived intact
    FRAME_NAK = 0x15,   // the data frame with this seq arrived damaged: send it again
  };
  static constexpr uint32_t kSize = 3;

  TFrameHeader(unsigned char kind, unsigned char seq, unsigned char length)
      : kind(kind), seq(seq), length(length) {}

  unsigned char kind;
  unsigned char seq;
  unsigned char length;  // payload bytes that follow
};
static_assert(sizeof(TFrameHeader) == TFrameHeader::kSize, "the header is its three wire bytes");

// Sending: SendData queues; a portion goes out when nothing is in flight
// (or at once in stream mode) and is kept for resending. An ACK echoing the
// current seq sends the next portion; a NAK echoing it resends the same
// portion, at most three transmissions in all: the third NAK resets the
// link. A missing ACK causes no resend: the far side would deliver the
// portion twice. The frame timer (2000 ms from the last transmission of a
// data frame) resets the link when it has expired while any byte waits,
// in flight or queued.
//
// Receiving: each receive step (Process) takes at most one frame from SLIP.
// A data frame with a good CRC is answered with an ACK and its payload
// collected, one with a bad CRC with a NAK and dropped. A data frame whose
// seq and payload are those of the last one delivered is the far side
// sending again a frame whose ACK it missed: it is acknowledged once more
// and not delivered again. Where a data frame with seq 1 begins, unless it
// follows seq 0, is told (FirstFrameAt): it may be the far side starting
// its link afresh.
// ACK and NAK frames are checked like data frames: a damaged one is taken
// for lost. Frames shorter than 5 bytes or than their length byte needs
// are ignored without an answer; so are ACK and NAK frames with another
// seq and unknown kinds.
//
// Link state: a new frame level is online. ResetLink (also run when SLIP
// refuses a data frame, on the third NAK and by the timer rule) drops every
// byte that waits to be sent and takes it offline; an ACK of the current
// seq, or a ReceiveData that returns bytes, brings it online again. seq
// carries on across resets.
//
// Lost data: when one of those three faults resets the link while bytes
// wait (queued or unacknowledged), the far side's packet stream has been
// cut, most likely inside a packet, and nothing sent on this link can be
// read right any more. HasLostData() then stays true, and SendData and
// SendControl queue nothing, until the layer above starts the link afresh
// with Restart (or drops what waits itself with ResetLink). The first
// packet of a restarted link waits for its ACK like any portion, so a
// fault that strikes it leaves data lost again, and the layer above
// restarts again: the far side gets that packet once the line carries it.
//
// Backlog: the layer above stops reading the network while IsBacklogged()
// (more than kBacklogLimit bytes wait, queued plus in flight). As a last
// guard, SendData refuses data that would take the backlog past
// kMaxPendingBytes, so the queue stays bounded whatever the caller does.
// SendControl is for the few bytes that report a connection's state, which
// the far side must never miss: it always queues.
//
// Not copyable: it owns the layers below.
class TFrameLevel {
 public:
  static constexpr uint32_t kMaxPortion = 255;           // payload bytes per data frame
  static constexpr uint32_t kCrcSize = 2;
  static constexpr uint32_t kMinFrame = TFrameHeader::kSize + kCrcSize;  // an ACK or a NAK
  static constexpr unsigned char kTransmissions = 3;      // per portion, the first included
  static constexpr uint32_t kFrameTimeoutMsec = 2000;
  static constexpr uint32_t kBacklogLimit = 16 * 1024;
  static constexpr uint32_t kMaxPendingBytes = 64 * 1024;

  // Takes ownership of slip (not null). The frame timer comes from the
  // system object at the first transmission of a data frame.
  explicit TFrameLevel(SLIP* slip);
  // The same with the frame timer given (owned, not null); tests drive it.
  // It is restarted at every transmission of a data frame and used for
  // nothing else, so its period and running state on entry do not matter.
  TFrameLevel(SLIP* slip, ITimer* frameTimer);
  ~TFrameLevel();
  TFrameLevel(const TFrameLevel&) = delete;
  TFrameLevel& operator=(const TFrameLevel&) = delete;

  // One receive step, then queues data and sends a portion if none is in
  // flight (in stream mode: always). Returns IsOnline(): data are queued
  // and sent whether the link is online or not. Returns false, and queues
  // nothing, when the data would take the backlog past kMaxPendingBytes,
  // and while HasLostData().
  bool SendData(const T_BinaryData& data);
  // As SendData, without the ceiling: for control packets, whose number is
  // bounded by the connections they report on.
  bool SendControl(const T_BinaryData& data);
  // One receive step; then every payload byte collected since the last
  // call (possibly none).
  T_BinaryData ReceiveData();
  // One receive step and the frame timer rule. SendData and ReceiveData
  // run it; nothing else needs to.
  void Process();

  bool IsOnline() const { return !offline; }
  // On: every SendData sends a new portion at once, even while the current
  // one is unacknowledged (which is then dropped and can no longer be resent).
  void SetStreamMode(bool on) { streamMode = on; }
  // Drops everything that waits to be sent, stops the frame timer and
  // marks the link offline. Clears HasLostData(): the caller drops the
  // bytes knowingly.
  void ResetLink();
  // A fault reset the link while bytes waited (see Lost data above).
  bool HasLostData() const { return lostData; }
  // Starts the link afresh on the same line: nothing else waits, no data
  // are lost, and firstPacket goes out as the data frame with seq 1, kept
  // in flight like any portion (resent on NAK, lost data again on the
  // third NAK, the timer or a refused frame). The link is offline until
  // that frame is acknowledged or data arrive. Stream mode, the received
  // bytes not yet taken and the memory of the last frame delivered stay.
  void Restart(const T_BinaryData& firstPacket);
  // Where, in the bytes the last ReceiveData returned, the payload of a
  // data frame that may start the far side's link afresh begins (of the
  // last one, when several did), or kNoFirstFrame. A far side that starts
  // its link afresh numbers its first frame 1; a frame with seq 1 that
  // follows one with seq 0 is the numbering going round, not a new start.
  // The layer above tells from the payload whether the far side did.
  static constexpr uint32_t kNoFirstFrame = 0xFFFFFFFF;
  uint32_t FirstFrameAt() const { return takenFirstFrameAt; }

  // Positions in the stream of bytes queued for the far side, counted
  // from the link's first byte and going on across resets: every byte
  // SendData or SendControl queued lies before StreamQueued(), and the far
  // side has acknowledged every byte before StreamAcknowledged(). Bytes a
  // reset dropped are never acknowledged (in stream mode, an ACK of a
  // portion counts for the portions sent before it).
  uint64_t StreamQueued() const { return queuedTotal; }
  uint64_t StreamAcknowledged() const { return acknowledgedTotal; }

  // Bytes waiting to be sent and acknowledged: queued plus in flight.
  uint32_t GetPendingBytes() const { return QueuedBytes() + inFlightLength; }
  bool IsBacklogged() const { return GetPendingBytes() > kBacklogLimit; }
  // For a loop that sleeps until it is needed: the milliseconds until the
  // frame timer rule may act (the timer runs and bytes wait), else
  // IPollSet::kForever; and whether input has come that the line's
  // descriptor does not show: bytes SLIP has read and not looked at, or
  // payloads a receive step (in SendData) collected for ReceiveData.
  uint32_t MsecUntilDue() const;
  bool HasUnreadInput() const { return slip->HasUnreadInput() || received.Length() > 0; }

  // How many frames SLIP has handed over so far, whatever they held (it
  // wraps): a caller tells from it whether the line moved.
  uint32_t FramesTaken() const { return framesTaken; }

 private:
  // Header and payload with their CRC, through SLIP; true when the
  // connection took the whole frame.
  bool DeliverFrame(const TFrameHeader& header, const unsigned char* payload, uint32_t length);
  bool SendAuxFrame(unsigned char kind, unsigned char seq);
  bool Queue(const T_BinaryData& data);
  // ResetLink for a fault of the link, which loses the bytes that wait.
  void FailLink();
  uint32_t QueuedBytes() const { return outQueue.Length() - outHead; }
  void SendNextDataPortion();
  void ResendLastData();
  // A frame of length bytes, at least kMinFrame and its length byte's.
  void ProcessReceivedFrame(const unsigned char* frame, uint32_t length);
  void DeliverPayload(unsigned char frameSeq, const unsigned char* payload, uint32_t length);
  // The data frame is the last one delivered, sent again: its seq and its
  // payload are that frame's.
  bool IsRepeat(unsigned char frameSeq, const unsigned char* payload, uint32_t length) const;
  // A data frame with this seq may be the far side's first after starting
  // its link afresh: seq 1, unless it follows the frame delivered last in
  // the numbering (..., 255, 0, 1 is one stream going on).
  bool MayStartAfresh(unsigned char frameSeq) const;
  void InitFrameTimer();
  void DoneFrameTimer();
  bool Invariant() const;

  std::unique_ptr<SLIP> slip;  // owned: deleted with this object, and the connection with it
  // Sequence number of the portion most recently taken from outQueue; the
  // first portion of a link has seq 1, and 255 is followed by 0.
  unsigned char seq = 0;
  unsigned char retriesLeft = 0;  // transmissions still allowed for the in-flight portion
  bool offline = false;
  // Owned; made at the first transmission unless given. One timer serves
  // the whole link: each transmission restarts it.
  std::unique_ptr<ITimer> frameTimer;
  bool frameTimerRunning = false;  // started by the last data frame and not stopped since
  T_BinaryData received;  // payloads of good data frames not yet taken by ReceiveData
  // Invariant: outHead is at most the length of outQueue, and a running
  // frame timer exists.
  // Bytes given to SendData and SendControl and not yet cut into a portion:
  // outQueue from outHead on. Portions are taken off at outHead, so what
  // stays is not copied; the taken head is dropped once it is the larger part.
  T_BinaryData outQueue;
  uint32_t outHead = 0;
  // The portion sent last, kept for resending: inFlightLength bytes.
  unsigned char inFlight[kMaxPortion];
  uint32_t inFlightLength = 0;
  uint64_t queuedTotal = 0;        // StreamQueued()
  uint64_t inFlightEnd = 0;        // the stream position just past the portion in flight
  uint64_t acknowledgedTotal = 0;  // StreamAcknowledged()
  bool streamMode = false;
  bool lostData = false;  // a fault reset the link while bytes waited
  uint32_t framesTaken = 0;
  // The last data frame delivered (seq and payload), to know it when it
  // comes again; none before the first.
  bool deliveredAny = false;
  unsigned char lastDeliveredSeq = 0;
  unsigned char lastDelivered[kMaxPortion];
  uint32_t lastDeliveredLength = 0;
  // Where in received a payload of seq 1 begins, and the same for the bytes
  // ReceiveData returned last (FirstFrameAt); kNoFirstFrame for none.
  uint32_t firstFrameAt = kNoFirstFrame;
  uint32_t takenFirstFrameAt = kNoFirstFrame;
};

#endif  // KX_GATEWAY_TFRAMELEVEL_H
