// Fuzz target for the HTTP client's reply reader: the status line, the
// header, and bodies by length, chunked or up to the server's close, read
// into the reply text or into a download file. The first bytes choose the
// exchange (Post or GetFile, keep-alive, a second exchange on a kept
// connection, whether the server closes after its bytes) and how the bytes
// arrive; the rest is what the server sends. A scripted system object,
// network interface and file system stand in for the machine, and time
// passes only while the line is silent. The exchange runs twice, once with
// the bytes all at hand and once in small pieces with pauses between them:
// both must end alike (the first exchange, and the files), with results the
// client may give.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ByteHelpers.h"
#include "FakeConnection.h"
#include "FakeFileSystem.h"
#include "FakeNetworkInterface.h"
#include "FakeSystem.h"
#include "FuzzSupport.h"
#include "ScriptedPeer.h"
#include "foundation/ErrorCodes.h"
#include "http/THttpClient.h"

ISystem* ISystem::Instance() { return &FakeSystem::The(); }

namespace {

constexpr uint32_t kReplyTimeoutMsec = 5000;
constexpr uint32_t kSilenceStepMsec = 1000;  // per idle moment with nothing to read
constexpr uint32_t kMaxBodyInMemory = 64 * 1024;

// A second exchange on a kept connection is not compared: whether the
// client may use the connection again depends on whether the server's next
// bytes have arrived yet (they would be unasked for), which is a matter of
// timing.
struct Outcome {
  std::vector<unsigned long> codes;
  std::vector<std::string> replies;
  std::map<std::string, std::string> files;
  bool operator==(const Outcome& o) const {
    return codes[0] == o.codes[0] && replies[0] == o.replies[0] && files == o.files;
  }
};

bool ClientCode(unsigned long code) {
  switch (code) {
    case 0:
    case HTTP_ERROR_TRANSFER:
    case HTTP_ERROR_FILE_OPEN:
    case HTTP_ERROR_LINE:
    case HTTP_ERROR_STATUS:
    case HTTP_ERROR_HEADER_LINE:
    case HTTP_ERROR_NO_CONNECTION:  // a second exchange that must connect anew finds no line
      return true;
    default:
      return false;
  }
}

Outcome Exchange(uint8_t flags, const Bytes& server, size_t piece) {
  FakeSystem& system = FakeSystem::The();
  system.Reset();
  FakeFileSystem files;
  FakeNetworkInterface ethernet;
  system.defaultFileSystem = &files;
  system.layer.devices[{DEVICE_ETHERNET, 0}] = &ethernet;
  std::shared_ptr<FakeLine> line = ethernet.AddLine();
  FeedInPieces(*line, server, piece);
  if ((flags & 0x02) != 0) line->receiveWhenEmpty = -2;  // the server closes after its bytes
  // Pauses between pieces take no time: only silence does.
  system.idleStepMsec = 0;
  system.onIdle = [&system, line]() {
    if (line->incoming.empty()) system.clock->now += kSilenceStepMsec;
  };

  Outcome outcome;
  {
    THttpClient client("kx-fuzz/1.0", "http://10.0.0.5:8080/get?name=a.bin&terminalSN=12", kReplyTimeoutMsec,
                       nullptr);
    client.SetNoDesktop(true);
    client.SetMaxBodyInMemory(kMaxBodyInMemory);
    const int exchanges = (flags & 0x08) != 0 ? 2 : 1;
    for (int i = 0; i < exchanges; ++i) {
      std::string reply;
      Error result(0);
      if ((flags & 0x01) != 0) {
        result = client.GetFile((flags & 0x10) != 0 ? std::string() : "a.bin", (flags & 0x20) != 0 ? 1000 : 0);
      } else {
        result = client.Post((flags & 0x10) != 0 ? std::string() : "{\"a\":1}", reply, (flags & 0x04) != 0);
      }
      const unsigned long code = result;
      FUZZ_CHECK(ClientCode(code));
      FUZZ_CHECK(reply.size() <= kMaxBodyInMemory + THttpClient::kMaxLine);
      outcome.codes.push_back(code);
      outcome.replies.push_back(reply);
    }
  }
  system.onIdle = nullptr;
  system.Reset();
  outcome.files = files.files;
  outcome.files.erase("kxtrace.txt");
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  const size_t piece = PieceSize(in.Byte());
  const Bytes server = in.Rest();
  const Outcome whole = Exchange(flags, server, 0);
  const Outcome pieces = Exchange(flags, server, piece);
  if (!(whole == pieces)) {
    for (const Outcome* o : {&whole, &pieces}) {
      std::fprintf(stderr, "%s:", o == &whole ? "whole" : "pieces");
      for (size_t i = 0; i < o->codes.size(); ++i) std::fprintf(stderr, " %lu [%s]", o->codes[i], o->replies[i].c_str());
      for (const auto& [name, content] : o->files) std::fprintf(stderr, " file %s: %zu bytes", name.c_str(), content.size());
      std::fprintf(stderr, "\n");
    }
  }
  FUZZ_CHECK(whole == pieces);
  return 0;
}
