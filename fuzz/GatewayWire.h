// Reads what the gateway writes on the serial line, as it comes, with the
// terminal simulator's own codec: every frame must be whole, with a good
// CRC, nothing after it, and of a kind the gateway sends.
#ifndef KX_FUZZ_GATEWAYWIRE_H
#define KX_FUZZ_GATEWAYWIRE_H

#include <optional>
#include <vector>

#include "FuzzSupport.h"
#include "gateway/TFrameLevel.h"
#include "sim/SimCodec.h"

class GatewayWire {
 public:
  // Reads the bytes of sent not read before.
  void Update(const std::vector<unsigned char>& sent) {
    for (; seen < sent.size(); ++seen) {
      std::optional<termsim::Bytes> frame = decoder.Push(sent[seen]);
      if (!frame) continue;
      std::optional<termsim::Frame> parsed = termsim::ParseFrame(*frame);
      FUZZ_CHECK(parsed && parsed->crcOk);
      FUZZ_CHECK(frame->size() == TFrameLevel::kMinFrame + parsed->payload.size());
      FUZZ_CHECK(parsed->kind == termsim::kFrameData || parsed->kind == termsim::kFrameAck ||
                 parsed->kind == termsim::kFrameNak);
      FUZZ_CHECK(parsed->kind == termsim::kFrameData || parsed->payload.empty());
      if (parsed->kind == termsim::kFrameData) {
        lastDataSeq = parsed->seq;
        sentData = true;
      }
      frames.push_back(*parsed);
    }
  }

  std::vector<termsim::Frame> frames;  // every frame so far, in order
  unsigned char lastDataSeq = 0;       // of the last data frame, once sentData
  bool sentData = false;

 private:
  termsim::SlipDecoder decoder;
  size_t seen = 0;  // bytes of sent read
};

#endif  // KX_FUZZ_GATEWAYWIRE_H
