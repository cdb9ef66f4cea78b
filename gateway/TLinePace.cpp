// The line's pace: the estimate of the terminal's next frame.
#include "gateway/TLinePace.h"

#include <cassert>

#include "gateway/TFrameLevel.h"

TLinePace::TLinePace(uint32_t baudRate, uint32_t bitsPerByte) : baudRate(baudRate), bitsPerByte(bitsPerByte) {
  assert(baudRate > 0 && bitsPerByte > 0);
}

void TLinePace::FrameTaken(const unsigned char* frame, uint32_t length, bool cameInPieces) {
  const bool fullPortion = length >= TFrameLevel::kMinFrame && frame[0] == TFrameHeader::FRAME_DATA &&
                           frame[2] == TFrameLevel::kMaxPortion;
  if (!fullPortion) {
    pacedPortionsLeft = 0;
  } else if (cameInPieces) {
    pacedPortionsLeft = kPacedPortions;
  } else if (pacedPortionsLeft > 0) {
    --pacedPortionsLeft;
  }
}

void TLinePace::FrameSoFar(uint32_t arrivedBytes, const unsigned char* head) {
  arrived = arrivedBytes;
  if (arrived >= TFrameHeader::kSize) lengthByte = head[2];
}

uint32_t TLinePace::BytesUntilNextFrame() const {
  if (arrived == 0) {
    // Both ENDs of a full portion, and the portion.
    return pacedPortionsLeft > 0 ? TFrameLevel::kMinFrame + TFrameLevel::kMaxPortion + 2 : 0;
  }
  // The whole frame unescaped, as far as its header tells, then the END.
  const uint32_t frame =
      arrived >= TFrameHeader::kSize ? TFrameLevel::kMinFrame + lengthByte : TFrameLevel::kMinFrame;
  return (frame > arrived ? frame - arrived : 0) + 1;
}

uint32_t TLinePace::MsecUntilNextFrame() const {
  const uint64_t bits = uint64_t{BytesUntilNextFrame()} * bitsPerByte * 1000;
  return static_cast<uint32_t>((bits + baudRate - 1) / baudRate);
}
