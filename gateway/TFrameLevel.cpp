// The frame level: portions, acknowledgements, resending and the link state.
#include "gateway/TFrameLevel.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/FormatConverters.h"
#include "foundation/byteorder.h"
#include "platform/ISystem.h"

TFrameLevel::TFrameLevel(SLIP* slip) : slip(slip) { assert(slip != nullptr); }

TFrameLevel::TFrameLevel(SLIP* slip, ITimer* frameTimer) : slip(slip), frameTimer(frameTimer) {
  assert(slip != nullptr && frameTimer != nullptr);
}

TFrameLevel::~TFrameLevel() = default;

bool TFrameLevel::Invariant() const {
  return inFlight.Length() <= kMaxPortion && outHead <= outQueue.Length() &&
         (!frameTimerRunning || frameTimer != nullptr);
}

bool TFrameLevel::DeliverFrame(const TFrameHeader& header, const T_BinaryData& payload) {
  // The header's length byte counts the payload: a frame fits one block here.
  assert(payload.Length() <= kMaxPortion);
  unsigned char frame[kMinFrame + kMaxPortion];
  frame[0] = header.kind;
  frame[1] = header.seq;
  frame[2] = header.length;
  const uint32_t length = std::min(payload.Length(), kMaxPortion);
  if (length > 0) std::memcpy(frame + TFrameHeader::kSize, payload.GetData(), length);
  const uint32_t covered = TFrameHeader::kSize + length;
  WORD_TO_MSB(CountCrc(frame, static_cast<int>(covered)), frame + covered);
  return slip->SendData(frame, covered + kCrcSize);
}

bool TFrameLevel::SendAuxFrame(unsigned char kind, unsigned char seq) {
  return DeliverFrame(TFrameHeader(kind, seq, 0), T_BinaryData());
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
  const TFrameHeader header(TFrameHeader::FRAME_DATA, seq, static_cast<unsigned char>(inFlight.Length()));
  if (!DeliverFrame(header, inFlight)) FailLink();
}

void TFrameLevel::SendNextDataPortion() {
  inFlight.Clear();  // acknowledged or not, the previous portion is done with
  if (QueuedBytes() == 0) {
    DoneFrameTimer();
    return;
  }
  ++seq;  // unsigned char: 255 wraps to 0
  retriesLeft = kTransmissions;
  const uint32_t length = QueuedBytes() < kMaxPortion ? QueuedBytes() : kMaxPortion;
  inFlight = T_BinaryData(outQueue.GetData() + outHead, length);
  outHead += length;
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
  if (streamMode || inFlight.Length() == 0) SendNextDataPortion();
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
  const T_BinaryData frame = slip->ReceiveData();
  if (frame.Length() > 0) ++framesTaken;
  if (frame.Length() >= kMinFrame && frame.Length() >= kMinFrame + frame[2]) {
    ProcessReceivedFrame(frame);
  }
  // The far side missed the frame or its answer was lost: it cannot be sent
  // again (the far side would deliver it twice), so the link has lost data.
  if (frameTimerRunning && frameTimer->IsExpired() && GetPendingBytes() > 0) FailLink();
  assert(Invariant());
}

void TFrameLevel::ProcessReceivedFrame(const T_BinaryData& frame) {
  const unsigned char kind = frame[0];
  const unsigned char frameSeq = frame[1];
  const uint32_t length = frame[2];
  const uint32_t covered = TFrameHeader::kSize + length;
  const bool intact = CountCrc(frame.GetData(), static_cast<int>(covered)) == frame.MsbWord(covered);
  switch (kind) {
    case TFrameHeader::FRAME_DATA:
      if (intact) {
        SendAuxFrame(TFrameHeader::FRAME_ACK, frameSeq);
        DeliverPayload(frameSeq, frame.Copy(TFrameHeader::kSize, length));
      } else {
        SendAuxFrame(TFrameHeader::FRAME_NAK, frameSeq);
      }
      break;
    case TFrameHeader::FRAME_ACK:
      if (intact && frameSeq == seq) {
        offline = false;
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

void TFrameLevel::DeliverPayload(unsigned char frameSeq, const T_BinaryData& payload) {
  // Sent again because our ACK was lost: acknowledged, not delivered twice.
  if (deliveredAny && frameSeq == lastDeliveredSeq && payload == lastDelivered) return;
  deliveredAny = true;
  lastDeliveredSeq = frameSeq;
  lastDelivered = payload;
  if (frameSeq == 1) firstFrameAt = received.Length();
  received += payload;
}

void TFrameLevel::ResetLink() {
  offline = true;
  lostData = false;
  inFlight.Clear();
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
