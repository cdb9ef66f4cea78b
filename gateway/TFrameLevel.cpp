// The frame level: portions, acknowledgements, resending and the link state.
#include "gateway/TFrameLevel.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/FormatConverters.h"
#include "foundation/byteorder.h"
#include "platform/IPollSet.h"
#include "platform/ISystem.h"

TFrameLevel::TFrameLevel(SLIP* slip) : slip(slip) { assert(slip != nullptr); }

TFrameLevel::TFrameLevel(SLIP* slip, ITimer* frameTimer) : slip(slip), frameTimer(frameTimer) {
  assert(slip != nullptr && frameTimer != nullptr);
}

TFrameLevel::~TFrameLevel() = default;

bool TFrameLevel::Invariant() const {
  return inFlightLength <= kMaxPortion && outHead <= outQueue.Length() &&
         (!frameTimerRunning || frameTimer != nullptr);
}

bool TFrameLevel::DeliverFrame(const TFrameHeader& header, const unsigned char* payload, uint32_t length) {
  // The header's length byte counts the payload: a frame fits one block here.
  assert(length <= kMaxPortion);
  unsigned char frame[kMinFrame + kMaxPortion];
  frame[0] = header.kind;
  frame[1] = header.seq;
  frame[2] = header.length;
  length = std::min(length, kMaxPortion);
  if (length > 0) std::memcpy(frame + TFrameHeader::kSize, payload, length);
  const uint32_t covered = TFrameHeader::kSize + length;
  WORD_TO_MSB(CountCrc(frame, static_cast<int>(covered)), frame + covered);
  return slip->SendData(frame, covered + kCrcSize);
}

bool TFrameLevel::SendAuxFrame(unsigned char kind, unsigned char seq) {
  return DeliverFrame(TFrameHeader(kind, seq, 0), nullptr, 0);
}

void TFrameLevel::InitFrameTimer() {
  if (frameTimer) {
    frameTimer->Restart(kFrameTimeoutMsec);
  } else {
    frameTimer.reset(ISystem::Instance()->CreateTimer(kFrameTimeoutMsec));
  }
  frameTimerRunning = true;
}

void TFrameLevel::DoneFrameTimer() { frameTimerRunning = false; }

void TFrameLevel::ResendLastData() {
  InitFrameTimer();
  --retriesLeft;
  const TFrameHeader header(TFrameHeader::FRAME_DATA, seq, static_cast<unsigned char>(inFlightLength));
  if (!DeliverFrame(header, inFlight, inFlightLength)) FailLink();
}

void TFrameLevel::SendNextDataPortion() {
  inFlightLength = 0;  // acknowledged or not, the previous portion is done with
  if (QueuedBytes() == 0) {
    DoneFrameTimer();
    return;
  }
  ++seq;  // unsigned char: 255 wraps to 0
  retriesLeft = kTransmissions;
  const uint32_t length = QueuedBytes() < kMaxPortion ? QueuedBytes() : kMaxPortion;
  std::memcpy(inFlight, outQueue.GetData() + outHead, length);
  inFlightLength = length;
  outHead += length;
  inFlightEnd = queuedTotal - (outQueue.Length() - outHead);
  if (outHead == outQueue.Length()) {
    outQueue.Clear();
    outHead = 0;
  } else if (outHead >= QueuedBytes()) {
    // A window on the rest: its bytes move to the front once, at the next
    // append, and never more often than they were appended.
    outQueue = outQueue.Copy(outHead, cWholeWindow);
    outHead = 0;
  }
  ResendLastData();
}

bool TFrameLevel::Queue(const T_BinaryData& data) {
  outQueue += data;
  queuedTotal += data.Length();
  if (streamMode || inFlightLength == 0) SendNextDataPortion();
  assert(Invariant());
  return IsOnline();
}

bool TFrameLevel::SendData(const T_BinaryData& data) {
  Process();
  if (lostData || data.Length() > kMaxPendingBytes - std::min(GetPendingBytes(), kMaxPendingBytes)) return false;
  return Queue(data);
}

bool TFrameLevel::SendControl(const T_BinaryData& data) {
  Process();
  if (lostData) return false;
  return Queue(data);
}

T_BinaryData TFrameLevel::ReceiveData() {
  Process();
  T_BinaryData taken = received;
  takenFirstFrameAt = firstFrameAt;
  firstFrameAt = kNoFirstFrame;
  if (taken.Length() > 0) {
    offline = false;
    received.Clear();
  }
  return taken;
}

void TFrameLevel::Process() {
  const unsigned char* frame = nullptr;
  uint32_t length = 0;
  if (slip->ReceiveFrame(&frame, &length)) {
    ++framesTaken;
    if (length >= kMinFrame && length >= kMinFrame + frame[2]) ProcessReceivedFrame(frame, length);
  }
  // The far side missed the frame or its answer was lost: it cannot be sent
  // again (the far side would deliver it twice), so the link has lost data.
  if (frameTimerRunning && frameTimer->IsExpired() && GetPendingBytes() > 0) FailLink();
  assert(Invariant());
}

uint32_t TFrameLevel::MsecUntilDue() const {
  if (!frameTimerRunning || GetPendingBytes() == 0) return IPollSet::kForever;
  return frameTimer->GetRemainingMsec();
}

void TFrameLevel::ProcessReceivedFrame(const unsigned char* frame, uint32_t frameLength) {
  assert(frameLength >= kMinFrame + frame[2]);
  static_cast<void>(frameLength);
  const unsigned char kind = frame[0];
  const unsigned char frameSeq = frame[1];
  const uint32_t length = frame[2];
  const uint32_t covered = TFrameHeader::kSize + length;
  const bool intact = CountCrc(frame, static_cast<int>(covered)) == MSB_TO_WORD(frame + covered);
  switch (kind) {
    case TFrameHeader::FRAME_DATA:
      if (intact) {
        SendAuxFrame(TFrameHeader::FRAME_ACK, frameSeq);
        DeliverPayload(frameSeq, frame + TFrameHeader::kSize, length);
      } else {
        SendAuxFrame(TFrameHeader::FRAME_NAK, frameSeq);
      }
      break;
    case TFrameHeader::FRAME_ACK:
      if (intact && frameSeq == seq) {
        offline = false;
        // A reset may have dropped the portion this answers: then it tells nothing.
        if (inFlightLength > 0) acknowledgedTotal = inFlightEnd;
        SendNextDataPortion();
      }
      break;
    case TFrameHeader::FRAME_NAK:
      if (intact && frameSeq == seq) {
        if (retriesLeft != 0) {
          ResendLastData();
        } else {
          FailLink();
        }
      }
      break;
    default:  // the kind byte comes off the line: anything else is ignored
      break;
  }
}

bool TFrameLevel::IsRepeat(unsigned char frameSeq, const unsigned char* payload, uint32_t length) const {
  return deliveredAny && frameSeq == lastDeliveredSeq && length == lastDeliveredLength &&
         (length == 0 || std::memcmp(payload, lastDelivered, length) == 0);
}

bool TFrameLevel::MayStartAfresh(unsigned char frameSeq) const {
  // Seq 1 right after seq 0 is the numbering going round in the middle of
  // the far side's stream, as it does every 256 frames.
  const bool followsItsPredecessor = deliveredAny && frameSeq == static_cast<unsigned char>(lastDeliveredSeq + 1);
  return frameSeq == 1 && !followsItsPredecessor;
}

void TFrameLevel::DeliverPayload(unsigned char frameSeq, const unsigned char* payload, uint32_t length) {
  // Sent again because our ACK was lost: acknowledged, not delivered twice.
  if (IsRepeat(frameSeq, payload, length)) return;
  if (MayStartAfresh(frameSeq)) firstFrameAt = received.Length();
  deliveredAny = true;
  lastDeliveredSeq = frameSeq;
  if (length > 0) std::memcpy(lastDelivered, payload, length);
  lastDeliveredLength = length;
  received.Add(payload, length);
}

void TFrameLevel::ResetLink() {
  offline = true;
  lostData = false;
  inFlightLength = 0;
  outQueue.Clear();
  outHead = 0;
  DoneFrameTimer();
}

void TFrameLevel::FailLink() {
  const bool dataWaited = GetPendingBytes() > 0;
  ResetLink();
  lostData = dataWaited;
}

void TFrameLevel::Restart(const T_BinaryData& firstPacket) {
  ResetLink();
  seq = 0;
  retriesLeft = 0;
  Queue(firstPacket);  // offline since ResetLink: nothing has been acknowledged yet
}
