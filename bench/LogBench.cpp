// Microbenchmarks of a traffic log's entries: what each portion on the
// serial line and each network read costs the agent for its log. A data
// entry alternately sent and received, into a real file below a temporary
// directory, stamped by the system's clock, with the socket logs' limit, so
// trims in place are counted too; and one portion of a download in the
// serial line's log: the data frame sent and its ACK received, with the
// frames' packet data masked.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchData.h"
#include "bench/MaskBench.h"
#include "foundation/CardNumberMask.h"
#include "foundation/FormatConverters.h"
#include "platform/ILogger.h"
#include "platform/TLoggerToFile.h"
#include "platform/TWireMask.h"
#include "platform/linux/TLinFileSystem.h"

namespace {

constexpr unsigned long kSocketLogLimit = 4ul << 20;
constexpr unsigned long kSerialLogLimit = 16ul << 20;

class BenchLog : public TLoggerToFile {
 public:
  BenchLog(const char* name, IFileSystem* fs) : TLoggerToFile(name, fs, kSocketLogLimit) {}
  ~BenchLog() = default;
};

class BenchSerialLog : public TLoggerToFile {
 public:
  BenchSerialLog(const char* name, IFileSystem* fs) : TLoggerToFile(name, fs, kSerialLogLimit) {
    tap = MaskFramePayloads();
  }
  ~BenchSerialLog() = default;
  IWireTap* tap;  // the log's
};

// A temporary directory, removed with the object; empty when none was made.
struct TempDir {
  TempDir() : path((std::filesystem::temp_directory_path() / "kx_logbench_XXXXXX").string()) {
    if (::mkdtemp(path.data()) == nullptr) path.clear();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

void AppendSlip(std::vector<unsigned char>& wire, const std::vector<unsigned char>& frame) {
  wire.push_back(0xC0);
  for (const unsigned char b : frame) {
    if (b == 0xC0 || b == 0xDB) {
      wire.push_back(0xDB);
      wire.push_back(b == 0xC0 ? 0xDC : 0xDD);
    } else {
      wire.push_back(b);
    }
  }
  wire.push_back(0xC0);
}

// A frame of kind and seq with its CRC, on the wire.
std::vector<unsigned char> Frame(unsigned char kind, unsigned char seq, const unsigned char* payload, size_t length) {
  std::vector<unsigned char> frame = {kind, seq, static_cast<unsigned char>(length)};
  frame.insert(frame.end(), payload, payload + length);
  const unsigned short crc = CountCrc(frame.data(), static_cast<int>(frame.size()));
  frame.push_back(static_cast<unsigned char>(crc >> 8));
  frame.push_back(static_cast<unsigned char>(crc & 0xFF));
  return frame;
}

std::vector<unsigned char> WireOf(const std::vector<unsigned char>& frame) {
  std::vector<unsigned char> wire;
  AppendSlip(wire, frame);
  return wire;
}

// What SLIP tells the tap of a frame it sends or receives: the runs of
// bytes that go as they are and the escapes, between the two ENDs.
struct Told {
  std::vector<unsigned char> frame;  // unescaped
  std::vector<std::pair<IWireTap::WireRole, uint32_t>> runs;
};

Told TellOf(const std::vector<unsigned char>& frame) {
  Told told{frame, {}};
  uint32_t plain = 0;
  for (const unsigned char b : frame) {
    if (b != 0xC0 && b != 0xDB) {
      ++plain;
      continue;
    }
    if (plain > 0) told.runs.emplace_back(IWireTap::kWireFrame, plain);
    told.runs.emplace_back(IWireTap::kWireEscape, 1);
    plain = 0;
  }
  if (plain > 0) told.runs.emplace_back(IWireTap::kWireFrame, plain);
  return told;
}

// The tap's calls for one frame's wire bytes, as SLIP makes them.
void TellWire(IWireTap* tap, IWireTap::Direction direction, const Told& told) {
  static const unsigned char kEndByte = 0xC0;
  tap->Wire(direction, IWireTap::kWireShown, &kEndByte, 1);
  for (const auto& run : told.runs) tap->Wire(direction, run.first, nullptr, run.second);
  tap->Wire(direction, IWireTap::kWireShown, &kEndByte, 1);
  tap->FrameEnd(direction, told.frame.data(), static_cast<uint32_t>(told.frame.size()));
}

// The wire bytes of a download, portion by portion: the data frames of a
// stream of 4096-byte data-in packets of arbitrary bytes, and their ACKs;
// and what the gateway tells the log's tap of them.
struct Portions {
  std::vector<std::vector<unsigned char>> frames;
  std::vector<std::vector<unsigned char>> acks;
  std::vector<Told> toldFrames;
  std::vector<Told> toldAcks;
  std::vector<bool> packetStarts;  // a data-in packet is queued before the portion
};

// The gateway's calls for one portion of the download and its ACK, and the
// log's entries of them: the manager queues a data-in packet of socket 1
// where one begins, the frame level sends the portion, SLIP stuffs it;
// then the ACK is read, unstuffed and taken.
template <typename Log>
void LogPortion(const Portions& portions, size_t next, IWireTap* tap, Log log) {
  constexpr uint32_t kData = 4096;
  if (portions.packetStarts[next]) {
    tap->PacketPart(IWireTap::kSent, IWireTap::kPacketShown, 0, 7, true);
    tap->PacketPart(IWireTap::kSent, IWireTap::kPacketData, 1, kData, false);
    tap->Queued(7 + kData);
  }
  tap->FrameTaken(IWireTap::kSent, IWireTap::kFrameDelivered, 3, 255, 260);
  TellWire(tap, IWireTap::kSent, portions.toldFrames[next]);
  log(IWireTap::kSent, portions.frames[next]);
  log(IWireTap::kReceived, portions.acks[next]);
  TellWire(tap, IWireTap::kReceived, portions.toldAcks[next]);
  tap->FrameTaken(IWireTap::kReceived, IWireTap::kFrameControl, 3, 0, 5);
}

Portions DownloadPortions() {
  constexpr size_t kData = 4096;
  constexpr size_t kPortion = 255;
  std::vector<unsigned char> stream;
  // 255 packets of 4103 bytes are 4103 whole portions: the benchmark wraps
  // round at a packet's start.
  for (uint32_t packet = 0; packet < 255; ++packet) {
    const std::vector<unsigned char> data = kxbench::Arbitrary(kData, packet + 1);
    const size_t length = 1 + 4 + kData;  // action, socket id, data
    const unsigned char header[] = {static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length),
                                    7, 0, 0, 0, 1};
    stream.insert(stream.end(), std::begin(header), std::end(header));
    stream.insert(stream.end(), data.begin(), data.end());
  }
  Portions portions;
  std::vector<std::vector<unsigned char>>& frames = portions.frames;
  std::vector<std::vector<unsigned char>>& acks = portions.acks;
  for (size_t at = 0; at + kPortion <= stream.size(); at += kPortion) {
    const auto seq = static_cast<unsigned char>(frames.size() % 255 + 1);
    const std::vector<unsigned char> frame = Frame(0x41, seq, stream.data() + at, kPortion);
    const std::vector<unsigned char> ack = Frame(0x06, seq, nullptr, 0);
    frames.push_back(WireOf(frame));
    acks.push_back(WireOf(ack));
    portions.toldFrames.push_back(TellOf(frame));
    portions.toldAcks.push_back(TellOf(ack));
    portions.packetStarts.push_back(at % (7 + kData) + kPortion > 7 + kData || at % (7 + kData) == 0);
  }
  return portions;
}

void BM_LogEntry(benchmark::State& state) {
  const TempDir dir;
  if (dir.path.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string& root = dir.path;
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
}
// The ACK's one byte, the largest portion, a network read.
BENCHMARK(BM_LogEntry)->Arg(1)->Arg(255)->Arg(4096);

// A download's network reads in the socket logs of several connections at
// once, each read an entry of the next connection's log in turn, as the
// agent logs them when that many sockets download together. Arguments: the
// read's bytes, the connections.
void BM_LogEntryOfManyConnections(benchmark::State& state) {
  const TempDir dir;
  if (dir.path.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const auto length = static_cast<uint32_t>(state.range(0));
  const auto connections = static_cast<size_t>(state.range(1));
  std::vector<std::vector<unsigned char>> reads;
  for (uint32_t seed = 1; seed <= 16; ++seed) reads.push_back(kxbench::Arbitrary(length, seed));
  {
    TLinFileSystem fs(dir.path.c_str());
    std::vector<std::unique_ptr<BenchLog>> logs;
    for (size_t i = 0; i < connections; ++i) {
      const std::string name = "sock" + std::to_string(1000000000 + i) + ".txt";
      logs.push_back(std::make_unique<BenchLog>(name.c_str(), &fs));
    }
    size_t next = 0;
    for (auto _ : state) {
      logs[next % connections]->LogData(T_LE_Received(reads[next % reads.size()].data(), length));
      ++next;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LogEntryOfManyConnections)->Args({4096, 1})->Args({4096, 8})->Args({4096, 48});

// One portion of a download in the serial line's log, as the agent logs it
// on the paced line: the data frame it sends (255 bytes of a stream of
// 4096-byte data-in packets of arbitrary bytes) and the terminal's ACK,
// with what the gateway tells the log's tap of them.
void BM_SerialLogPortion(benchmark::State& state) {
  const TempDir dir;
  if (dir.path.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const Portions portions = DownloadPortions();
  const std::vector<std::vector<unsigned char>>& frames = portions.frames;
  {
    TLinFileSystem fs(dir.path.c_str());
    BenchSerialLog log("CommLog9.txt", &fs);
    size_t next = 0;
    for (auto _ : state) {
      LogPortion(portions, next, log.tap, [&log](IWireTap::Direction direction, const std::vector<unsigned char>& wire) {
        const auto length = static_cast<uint32_t>(wire.size());
        if (direction == IWireTap::kSent) {
          log.LogData(T_LE_Sent(wire.data(), length));
        } else {
          log.LogData(T_LE_Received(wire.data(), length));
        }
      });
      next = (next + 1) % frames.size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SerialLogPortion);

// The masking alone, in memory, of what BM_SerialLogPortion logs: a
// portion's data frame and its ACK through the tap's mask, with the
// gateway's calls, the bytes kept until decided.
void BM_WireMask(benchmark::State& state) {
  const Portions portions = DownloadPortions();
  TWireMask mask;
  std::vector<unsigned char> bytes[2];
  uint64_t base[2] = {0, 0};
  size_t next = 0;
  for (auto _ : state) {
    LogPortion(portions, next, &mask, [&](IWireTap::Direction direction, const std::vector<unsigned char>& wire) {
      std::vector<unsigned char>& kept = bytes[direction];
      kept.insert(kept.end(), wire.begin(), wire.end());
      mask.Scan(direction, kept.data(), base[direction], kept.size());
      const uint64_t keep = mask.Undecided(direction);
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep - base[direction]));
      base[direction] = keep;
    });
    next = (next + 1) % portions.frames.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 269);
}
BENCHMARK(BM_WireMask);

// The card-number mask alone: arbitrary bytes in pieces of the argument's
// size, and 4096-byte pieces of packed digits and of text.
void BM_CardNumberMask(benchmark::State& state) { kxbench::MaskArbitrary<TCardNumberMask>(state); }
BENCHMARK(BM_CardNumberMask)->Arg(255)->Arg(4096);
void BM_CardNumberMaskPacked(benchmark::State& state) { kxbench::MaskPacked<TCardNumberMask>(state); }
BENCHMARK(BM_CardNumberMaskPacked);
void BM_CardNumberMaskText(benchmark::State& state) { kxbench::MaskText<TCardNumberMask>(state); }
BENCHMARK(BM_CardNumberMaskText);

}  // namespace
