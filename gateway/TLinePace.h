// TLinePace: how long the terminal's next frame is likely still to take to
// arrive whole over the serial line. The SLIP reader feeds it with what its
// reads bring; the serial manager asks it whether to go on taking frames,
// and the agent's main loop how long to pause, so that a frame on its way
// costs one wake-up instead of one for each piece the line brings.
#ifndef KX_GATEWAY_TLINEPACE_H
#define KX_GATEWAY_TLINEPACE_H

#include <cstdint>

// The estimate, in line bytes:
// - a frame under way: the rest of it as its header tells (its length byte
//   once that has come; before, as much as an ACK), and its closing END;
// - none under way, during a bulk transfer over a line slower than its
//   reader: a whole full portion on the wire. A full data portion that
//   came in pieces starts such a run: the next kPacedPortions full
//   portions are expected at the line's pace, one less for each that came
//   whole (a caller that waited for it sees it whole). Any other frame, or
//   a read that finds the line quiet, ends the run;
// - otherwise 0.
// Escapes not seen yet are not counted, so a frame may take longer, never
// less.
class TLinePace {
 public:
  static constexpr uint32_t kPacedPortions = 8;

  // The line's rate: baudRate bits a second, bitsPerByte of them a byte
  // (10 for 8N1). Neither is 0.
  TLinePace(uint32_t baudRate, uint32_t bitsPerByte);

  // ---- Fed by the SLIP reader
  // A read of the line brought nothing.
  void ReadFoundNothing() { pacedPortionsLeft = 0; }
  // A frame was handed on (unescaped, length bytes, not 0); cameInPieces:
  // its bytes came in more than one read.
  void FrameTaken(const unsigned char* frame, uint32_t length, bool cameInPieces);
  // The frame under way: arrived unescaped bytes of it so far (0: none
  // under way), of which head holds the first min(arrived, 3): the header
  // as far as it has come.
  void FrameSoFar(uint32_t arrived, const unsigned char* head);

  // ---- Asked by the serial manager and the main loop
  uint32_t BytesUntilNextFrame() const;
  // BytesUntilNextFrame at the line's rate, in milliseconds rounded up.
  uint32_t MsecUntilNextFrame() const;
  // The unescaped bytes of the frame under way so far (0: none): a caller
  // that waited for the frame tells from it whether the line moved.
  uint32_t FrameBytesSoFar() const { return arrived; }

 private:
  uint32_t baudRate;
  uint32_t bitsPerByte;
  uint32_t pacedPortionsLeft = 0;  // full portions still expected at the line's pace
  uint32_t arrived = 0;            // of the frame under way, unescaped
  unsigned char lengthByte = 0;    // of the frame under way, once its header has come
};

#endif  // KX_GATEWAY_TLINEPACE_H
