// Fuzz target for the serial log's masking through the gateway's tap: the
// agent's whole serial stack (the read-ahead connection, SLIP, the frame
// level and the serial manager) on a line whose connection logs as the
// agent's RS-232 port does, under a scripted network. The input is at once
// the network's data for a call the terminal makes (it reaches the line as
// kDataIn packets) and bytes the terminal writes onto the line, any garbage
// at all, cut into pieces: frames, escapes, repeats, fresh starts, packets
// of any kind. Checked, for both directions:
// - the log holds every wire byte, and each one as it went or masked: a
//   '*' or a half byte F where the wire had another, never an END or an
//   ESC made or taken away;
// - the data of the call's kDataIn packets, read off the wire with the
//   simulator's own codec, shows in the log exactly as the masking rule
//   masks that data on its own, as one stream, in every copy of its frames;
//   and every other byte the agent sent is logged as it went.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeFileSystem.h"
#include "FakeNetwork.h"
#include "FakeSystem.h"
#include "FakeTimer.h"
#include "FuzzSupport.h"
#include "TappedLine.h"
#include "foundation/CardNumberMask.h"
#include "sim/SimCodec.h"

ISystem* ISystem::Instance() { return &FakeSystem::The(); }

namespace {

using Bytes = termsim::Bytes;

// The bytes of one direction's hex dumps ('>' sent, '<' received).
Bytes Dumped(const std::string& log, char direction) {
  Bytes bytes;
  size_t start = 0;
  for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = log.substr(start, end - start);
    if (line.size() < 64 || line[63] != '|' || line[15] != direction) continue;
    for (size_t cell = 16; cell + 1 < 63; cell += 3) {
      if (line[cell] != ' ') bytes.push_back(static_cast<unsigned char>(std::stoi(line.substr(cell, 2), nullptr, 16)));
    }
  }
  return bytes;
}

bool IsMaskingOf(unsigned char logged, unsigned char wire) {
  if (logged == wire) return true;
  if (logged == termsim::kSlipEnd || logged == termsim::kSlipEsc) return false;
  if (logged == '*') return true;
  const bool high = (logged >> 4) == (wire >> 4) || (logged >> 4) == 0xF;
  const bool low = (logged & 0x0F) == (wire & 0x0F) || (logged & 0x0F) == 0x0F;
  return high && low;
}

class KeptOpenFileSystem : public FakeFileSystem {
 public:
  bool IsStillNamed(IFileReadable*, const char*) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FakeSystem::The().Reset();
  const size_t pieceSize = 1 + data[0] % 64;
  const size_t split = 1 + (size - 1) * data[1] / 256;
  const Bytes network(data + 2, data + std::max<size_t>(2, split));
  const Bytes terminal(data + std::max<size_t>(2, split), data + size);

  KeptOpenFileSystem fs;
  auto line = std::make_shared<LineRecord>();
  auto clock = std::make_shared<FakeClock>();
  FakeNetwork tcp;
  {
    std::unique_ptr<TSerialManager> manager = MakeTappedStack(&fs, line, &tcp, clock);
    const auto pump = [&] {
      for (int quiet = 0, round = 0; quiet < 4 && round < 2000; ++round) {
        quiet = !manager->ProcessContinuously() && line->toAgent.empty() ? quiet + 1 : 0;
      }
    };
    pump();
    // The terminal's call, connected at once, and the network's data.
    const Bytes call = termsim::BuildPacket(termsim::Packet::Call(1, termsim::Ipv4(10, 0, 0, 5), 443));
    for (const Bytes& frame : termsim::WireDataFrames(call, 1)) line->toAgent.insert(line->toAgent.end(), frame.begin(), frame.end());
    pump();
    if (!tcp.lines.empty()) {
      tcp.lines[0]->state = CONN_CONNECTED;
      tcp.lines[0]->Feed(network);
    }
    pump();
    // Whatever the terminal writes, in pieces.
    for (size_t at = 0; at < terminal.size();) {
      const size_t n = std::min(terminal.size() - at, 1 + terminal[at] % pieceSize);
      line->toAgent.insert(line->toAgent.end(), terminal.begin() + static_cast<long>(at),
                           terminal.begin() + static_cast<long>(at + n));
      at += n;
      pump();
    }
  }
  const std::string& log = fs.files["CommLog9.txt"];
  const Bytes loggedSent = Dumped(log, '>');
  const Bytes loggedReceived = Dumped(log, '<');
  FUZZ_CHECK(loggedSent.size() == line->sent.size());
  FUZZ_CHECK(loggedReceived.size() == line->received.size());
  for (size_t i = 0; i < loggedSent.size(); ++i) FUZZ_CHECK(IsMaskingOf(loggedSent[i], line->sent[i]));
  for (size_t i = 0; i < loggedReceived.size(); ++i) FUZZ_CHECK(IsMaskingOf(loggedReceived[i], line->received[i]));

  // The call's data as the agent sent it: masked as the rule masks it alone.
  const termsim::LineData sent = termsim::ReadLineData(line->sent);
  const auto found = sent.sockets.find(1);
  std::vector<bool> isData(line->sent.size(), false);
  // Only where all of it went over the line: a packet cut by a restart of
  // the link reached the rule in part, and the reading here drops it.
  if (found != sent.sockets.end() && found->second.bytes == network) {
    Bytes expected = found->second.bytes;
    TCardNumberMask mask;
    mask.End(expected.data(), 0, expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      for (size_t position : sent.positions[found->second.ids[k]]) {
        // An escaped byte stays as it went.
        const bool escaped = line->sent[position] != found->second.bytes[k];
        FUZZ_CHECK(loggedSent[position] == (escaped ? line->sent[position] : expected[k]));
        isData[position] = true;
      }
    }
    for (size_t i = 0; i < loggedSent.size(); ++i) FUZZ_CHECK(isData[i] || loggedSent[i] == line->sent[i]);
  }
  return 0;
}
