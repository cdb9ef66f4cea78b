// Test helper: runs HTTP client exchanges through the real system object and
// the real TCP socket interface (device 9; no other device exists), one
// client for all of them. Run as a copy in a temporary directory.
//
//   http_probe <reply time-out ms> <url> <exchange>...
//
// Each exchange is "post[+keep][=<absolute path of the body file>]" (no
// body file: an empty body, which makes a GET) or "get=<file name>" (a
// download into the file beside the probe). For exchange N the probe writes
// the reply text to "replyN.txt" beside itself and a line to "results.txt":
// the result code, the code of its cause and of the cause's cause, and the
// statistics' connectMs and lineReadMs, separated by blanks.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "http/THttpClient.h"
#include "platform/IFileSystem.h"
#include "platform/TSysUtil.h"
#include "platform/linux/TLinDeviceLayer.h"
#include "platform/linux/TLinEthernetInterface.h"
#include "platform/linux/TLinSystem.h"

namespace {

class ProbeLayer : public TLinDeviceLayer {
 public:
  IDevice* CreateDevice(DEVICE id, unsigned int) override {
    return id == DEVICE_ETHERNET ? new TLinEthernetInterface(nullptr) : nullptr;
  }
};

IDeviceLayer* MakeLayer(IFileSystem*) { return new ProbeLayer(); }

unsigned long CauseCode(const Error& error, int depth) {
  const ErrorData* record = error.Record();
  for (int i = 0; i < depth && record != nullptr; ++i) record = record->next;
  return record != nullptr ? record->code : 0;
}

bool WriteBeside(const std::string& name, const std::string& text, unsigned short mode) {
  std::unique_ptr<IFileWritable> file(SysUtil::DefaultFS()->OpenForWrite(name.c_str(), mode));
  return file && file->Write(reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<uint32_t>(text.size())) == static_cast<int>(text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  TLinSystem::SetDeviceLayerFactory(MakeLayer);
  THttpClient client("kx-probe/1.0", argv[2], static_cast<uint32_t>(std::stoul(argv[1])), nullptr);

  for (int n = 3; n < argc; ++n) {
    const std::string exchange = argv[n];
    const std::string::size_type equals = exchange.find('=');
    const std::string kind = exchange.substr(0, equals);
    const std::string argument = equals == std::string::npos ? std::string() : exchange.substr(equals + 1);
    std::string reply;
    Error result(0);
    if (kind == "get") {
      result = client.GetFile(argument, 0);
    } else if (kind == "post" || kind == "post+keep") {
      std::string body;
      if (!argument.empty()) {
        std::ifstream in(argument, std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      result = client.Post(body, reply, kind == "post+keep");
    } else {
      return 2;
    }
    const THttpStatistics& statistics = *client.GetStatistics();
    const std::string line = std::to_string(result.Code()) + " " + std::to_string(CauseCode(result, 1)) + " " +
                             std::to_string(CauseCode(result, 2)) + " " + std::to_string(statistics.connectMs) +
                             " " + std::to_string(statistics.lineReadMs) + "\n";
    if (!WriteBeside("reply" + std::to_string(n - 2) + ".txt", reply, OPEN_CREATE | OPEN_TRUNCATE)) return 3;
    if (!WriteBeside("results.txt", line, OPEN_APPEND)) return 3;
  }
  return 0;
}
