// The frame level: portions, acknowledgements, resending and the link state.
#include "gateway/TFrameLevel.h"

#include <cassert>

#include "foundation/FormatConverters.h"
#include "foundation/byteorder.h"
#include "platform/ISystem.h"

TFrameLevel::TFrameLevel(SLIP* slip) : slip(slip) { assert(slip != nullptr); }

TFrameLevel::TFrameLevel(SLIP* slip, ITimer* frameTimer) : slip(slip), frameTimer(frameTimer) {
  assert(slip != nullptr && frameTimer != nullptr);
}

TFrameLevel::~TFrameLevel() = default;

bool TFrameLevel::Invariant() const {
  return inFlight.Length() <= kMaxPortion && GetPendingBytes() <= kMaxPendingBytes &&
         (!frameTimerRunning || frameTimer != nullptr);
}

bool TFrameLevel::DeliverFrame(const TFrameHeader& header, const T_BinaryData& payload) {
  const unsigned char head[TFrameHeader::kSize] = {header.kind, header.seq, header.length};
  T_BinaryData frame(head, TFrameHeader::kSize);
  frame += payload;
  unsigned char crc[kCrcSize];
  WORD_TO_MSB(CountCrc(frame.GetData(), static_cast<int>(frame.Length())), crc);
  frame.Add(crc, kCrcSize);
  return slip->SendData(frame);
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
  if (!DeliverFrame(header, inFlight)) ResetLink();
}

void TFrameLevel::SendNextDataPortion() {
  inFlight.Clear();  // acknowledged or not, the previous portion is done with
  if (outQueue.Length() == 0) {
    DoneFrameTimer();
    return;
  }
  ++seq;  // unsigned char: 255 wraps to 0
  retriesLeft = kTransmissions;
  inFlight = outQueue.Cut(0, kMaxPortion);
  ResendLastData();
}

bool TFrameLevel::SendData(const T_BinaryData& data) {
  Process();
  if (data.Length() > kMaxPendingBytes - GetPendingBytes()) return false;
  outQueue += data;
  if (streamMode || inFlight.Length() == 0) SendNextDataPortion();
  assert(Invariant());
  return IsOnline();
}

T_BinaryData TFrameLevel::ReceiveData() {
  Process();
  T_BinaryData taken = received;
  if (taken.Length() > 0) {
    offline = false;
    received.Clear();
  }
  return taken;
}

void TFrameLevel::Process() {
  const T_BinaryData frame = slip->ReceiveData();
  if (frame.Length() >= kMinFrame && frame.Length() >= kMinFrame + frame[2]) {
    ProcessReceivedFrame(frame);
  }
  if (frameTimerRunning && frameTimer->IsExpired() && outQueue.Length() > 0) ResetLink();
  assert(Invariant());
}

void TFrameLevel::ProcessReceivedFrame(const T_BinaryData& frame) {
  const unsigned char kind = frame[0];
  const unsigned char frameSeq = frame[1];
  const uint32_t length = frame[2];
  switch (kind) {
    case TFrameHeader::FRAME_DATA: {
      const uint32_t covered = TFrameHeader::kSize + length;
      if (CountCrc(frame.GetData(), static_cast<int>(covered)) == frame.MsbWord(covered)) {
        SendAuxFrame(TFrameHeader::FRAME_ACK, frameSeq);
        received += frame.Copy(TFrameHeader::kSize, length);
      } else {
        SendAuxFrame(TFrameHeader::FRAME_NAK, frameSeq);
      }
      break;
    }
    case TFrameHeader::FRAME_ACK:
      if (frameSeq == seq) {
        offline = false;
        SendNextDataPortion();
      }
      break;
    case TFrameHeader::FRAME_NAK:
      if (frameSeq == seq) {
        if (retriesLeft != 0) {
          ResendLastData();
        } else {
          ResetLink();
        }
      }
      break;
    default:  // the kind byte comes off the line: anything else is ignored
      break;
  }
}

void TFrameLevel::ResetLink() {
  offline = true;
  inFlight.Clear();
  outQueue.Clear();
  DoneFrameTimer();
}
