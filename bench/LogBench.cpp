// Microbenchmark of a traffic log's entry: what each portion on the serial
// line and each network read costs the agent for its log. A 255-byte data
// entry, the largest portion, alternately sent and received, into a real
// file below a temporary directory, stamped by the system's clock, with the
// socket logs' limit, so trims in place are counted too.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchData.h"
#include "platform/ILogger.h"
#include "platform/TLoggerToFile.h"
#include "platform/linux/TLinFileSystem.h"

namespace {

constexpr unsigned long kSocketLogLimit = 4ul << 20;

class BenchLog : public TLoggerToFile {
 public:
  BenchLog(const char* name, IFileSystem* fs) : TLoggerToFile(name, fs, kSocketLogLimit) {}
  ~BenchLog() = default;
};

void BM_LogEntry(benchmark::State& state) {
  std::string root = (std::filesystem::temp_directory_path() / "kx_logbench_XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const auto length = static_cast<uint32_t>(state.range(0));
  const std::vector<unsigned char> sent = kxbench::Arbitrary(length, 1);
  const std::vector<unsigned char> received = kxbench::Arbitrary(length, 2);
  {
    TLinFileSystem fs(root.c_str());
    BenchLog log("sock0000000006.txt", &fs);
    bool send = true;
    for (auto _ : state) {
      if (send) {
        log.LogData(T_LE_Sent(sent.data(), length));
      } else {
        log.LogData(T_LE_Received(received.data(), length));
      }
      send = !send;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
// The ACK's one byte, the largest portion, a network read.
BENCHMARK(BM_LogEntry)->Arg(1)->Arg(255)->Arg(4096);

}  // namespace
