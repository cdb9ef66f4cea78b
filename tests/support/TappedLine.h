// TappedLine: a serial connection as the agent's RS-232 port makes it (its
// traffic log "CommLog9.txt", and the log's tap for the stack above), over
// a scripted terminal played in-process with the simulator's codec. The
// terminal reads every frame at once and, while it answers at all, answers
// each good data frame with an ACK, or a NAK as scripted. What went over
// the line both ways is kept in a LineRecord, which outlives the
// connection (the stack deletes it).
#ifndef KX_TESTS_SUPPORT_TAPPEDLINE_H
#define KX_TESTS_SUPPORT_TAPPEDLINE_H

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "FakeTimer.h"
#include "gateway/SLIP.h"
#include "gateway/TFrameLevel.h"
#include "gateway/TSerialManager.h"
#include "platform/TBufferedConnection.h"
#include "platform/TRS232Interface.h"
#include "sim/SimCodec.h"

struct LineRecord {
  termsim::Bytes sent;      // by the agent, as it went over the line
  termsim::Bytes received;  // by the agent
  termsim::Bytes toAgent;   // written by the terminal, not read yet
  termsim::SlipDecoder fromAgent;
  bool answers = true;
  unsigned naks = 0;  // the next good data frames are answered with NAK
  int lastDataSeq = -1;
};

class TappedLine : public TRS232Connection {
 public:
  TappedLine(IFileSystem* fs, std::shared_ptr<LineRecord> line)
      : TRS232Connection("CommLog9.txt", fs), line(std::move(line)) {}
  ~TappedLine() override = default;

 protected:
  int SendData(const unsigned char* data, uint32_t length) override {
    line->sent.insert(line->sent.end(), data, data + length);
    for (uint32_t i = 0; i < length; ++i) {
      const std::optional<termsim::Bytes> frame = line->fromAgent.Push(data[i]);
      if (!frame) continue;
      const std::optional<termsim::Frame> parsed = termsim::ParseFrame(*frame);
      if (!parsed || parsed->kind != termsim::kFrameData || !parsed->crcOk) continue;
      line->lastDataSeq = parsed->seq;
      if (!line->answers) continue;
      const bool nak = line->naks > 0;
      if (nak) --line->naks;
      const termsim::Bytes answer =
          termsim::SlipEncode(termsim::BuildFrame(nak ? termsim::kFrameNak : termsim::kFrameAck, parsed->seq, {}));
      line->toAgent.insert(line->toAgent.end(), answer.begin(), answer.end());
    }
    return static_cast<int>(length);
  }
  int ReceiveData(unsigned char* buffer, uint32_t size) override {
    const size_t n = std::min<size_t>(size, line->toAgent.size());
    std::copy(line->toAgent.begin(), line->toAgent.begin() + static_cast<long>(n), buffer);
    line->toAgent.erase(line->toAgent.begin(), line->toAgent.begin() + static_cast<long>(n));
    line->received.insert(line->received.end(), buffer, buffer + n);
    return static_cast<int>(n);
  }

 private:
  std::shared_ptr<LineRecord> line;
};

// The agent's serial stack (the read-ahead connection, SLIP, the frame
// level and the serial manager) on a TappedLine logging into fs, with tcp
// as the TCP interface (not owned) and every timer on clock.
inline std::unique_ptr<TSerialManager> MakeTappedStack(IFileSystem* fs, std::shared_ptr<LineRecord> line,
                                                       INetworkInterface* tcp, const std::shared_ptr<FakeClock>& clock) {
  auto* serial = new TappedLine(fs, std::move(line));
  IWireTap* tap = serial->WireTap();
  auto* buffered = new TBufferedConnection(serial, new FakeTimer(clock, 0));
  tap->ReaderStarts();
  auto* frames = new TFrameLevel(new SLIP(buffered), new FakeTimer(clock, 0));
  frames->SetWireTap(tap);
  return std::make_unique<TSerialManager>(frames, tcp, new FakeTimer(clock, TSerialManager::kPumpPeriodMsec));
}

#endif  // KX_TESTS_SUPPORT_TAPPEDLINE_H
