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
#include "foundation/CardNumberMask.h"
#include "foundation/FormatConverters.h"
#include "platform/FramePayloadMask.h"
#include "platform/ILogger.h"
#include "platform/TLoggerToFile.h"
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
    MaskFramePayloads();
  }
  ~BenchSerialLog() = default;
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
std::vector<unsigned char> WireFrame(unsigned char kind, unsigned char seq, const unsigned char* payload,
                                     size_t length) {
  std::vector<unsigned char> frame = {kind, seq, static_cast<unsigned char>(length)};
  frame.insert(frame.end(), payload, payload + length);
  const unsigned short crc = CountCrc(frame.data(), static_cast<int>(frame.size()));
  frame.push_back(static_cast<unsigned char>(crc >> 8));
  frame.push_back(static_cast<unsigned char>(crc & 0xFF));
  std::vector<unsigned char> wire;
  AppendSlip(wire, frame);
  return wire;
}

// The wire bytes of a download, portion by portion: the data frames of a
// stream of 4096-byte data-in packets of arbitrary bytes, and their ACKs.
struct Portions {
  std::vector<std::vector<unsigned char>> frames;
  std::vector<std::vector<unsigned char>> acks;
};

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
    frames.push_back(WireFrame(0x41, seq, stream.data() + at, kPortion));
    acks.push_back(WireFrame(0x06, seq, nullptr, 0));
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
// 4096-byte data-in packets of arbitrary bytes) and the terminal's ACK.
void BM_SerialLogPortion(benchmark::State& state) {
  const TempDir dir;
  if (dir.path.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const Portions portions = DownloadPortions();
  const std::vector<std::vector<unsigned char>>& frames = portions.frames;
  const std::vector<std::vector<unsigned char>>& acks = portions.acks;
  {
    TLinFileSystem fs(dir.path.c_str());
    BenchSerialLog log("CommLog9.txt", &fs);
    size_t next = 0;
    for (auto _ : state) {
      const std::vector<unsigned char>& frame = frames[next];
      const std::vector<unsigned char>& ack = acks[next];
      log.LogData(T_LE_Sent(frame.data(), static_cast<uint32_t>(frame.size())));
      log.LogData(T_LE_Received(ack.data(), static_cast<uint32_t>(ack.size())));
      next = (next + 1) % frames.size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SerialLogPortion);

// The masking alone, in memory, of what BM_SerialLogPortion logs: a
// portion's data frame through the mask of the sent bytes and its ACK
// through that of the received bytes, the bytes kept until decided.
void BM_FramePayloadMask(benchmark::State& state) {
  const Portions portions = DownloadPortions();
  TFramePayloadMask sent(true);
  TFramePayloadMask received(false);
  std::vector<unsigned char> sentBytes;
  std::vector<unsigned char> receivedBytes;
  uint64_t sentBase = 0;
  uint64_t receivedBase = 0;
  const auto feed = [](TFramePayloadMask& mask, std::vector<unsigned char>& bytes, uint64_t& base,
                       const std::vector<unsigned char>& wire) {
    bytes.insert(bytes.end(), wire.begin(), wire.end());
    mask.Scan(bytes.data(), base, bytes.size());
    const uint64_t keep = mask.Undecided();
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep - base));
    base = keep;
  };
  size_t next = 0;
  for (auto _ : state) {
    feed(sent, sentBytes, sentBase, portions.frames[next]);
    feed(received, receivedBytes, receivedBase, portions.acks[next]);
    next = (next + 1) % portions.frames.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 269);
}
BENCHMARK(BM_FramePayloadMask);

// The card-number mask alone over a stream of arbitrary bytes, in pieces of
// the argument's size (a socket log's 4096-byte reads), the bytes kept
// until decided.
void BM_CardNumberMask(benchmark::State& state) {
  const auto length = static_cast<uint32_t>(state.range(0));
  std::vector<std::vector<unsigned char>> pieces;
  for (uint32_t seed = 1; seed <= 64; ++seed) pieces.push_back(kxbench::Arbitrary(length, seed));
  TCardNumberMask mask;
  std::vector<unsigned char> bytes;
  uint64_t base = 0;
  size_t next = 0;
  for (auto _ : state) {
    bytes.insert(bytes.end(), pieces[next].begin(), pieces[next].end());
    mask.Scan(bytes.data(), base, bytes.size());
    const uint64_t keep = mask.Undecided();
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep - base));
    base = keep;
    next = (next + 1) % pieces.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CardNumberMask)->Arg(255)->Arg(4096);

// The mask over 4096-byte pieces of one kind of data: packed digits (every
// byte two decimal digits), or text (an HTTP exchange with JSON, numbers and
// words), the bytes kept until decided.
void MaskPieces(benchmark::State& state, const std::vector<unsigned char>& piece) {
  TCardNumberMask mask;
  std::vector<unsigned char> bytes;
  uint64_t base = 0;
  for (auto _ : state) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    mask.Scan(bytes.data(), base, bytes.size());
    const uint64_t keep = mask.Undecided();
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep - base));
    base = keep;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece.size()));
}

void BM_CardNumberMaskPacked(benchmark::State& state) {
  std::vector<unsigned char> piece;
  for (uint32_t i = 0; piece.size() < 4096; ++i) piece.push_back(static_cast<unsigned char>((i * 7 % 10) << 4 | (i * 3 % 10)));
  MaskPieces(state, piece);
}
BENCHMARK(BM_CardNumberMaskPacked);

void BM_CardNumberMaskText(benchmark::State& state) {
  const std::string unit =
      "POST /pay?amount=1234.56&terminalSN=123456789 HTTP/1.1\r\nHost: 10.0.0.5\r\nContent-Length: 96\r\n\r\n"
      "{\"amount\":\"1234.56\",\"currency\":978,\"rrn\":\"123456789012\",\"time\":\"2026-12-15T23:04:00\"}\r\n";
  std::vector<unsigned char> piece;
  while (piece.size() < 4096) piece.insert(piece.end(), unit.begin(), unit.end());
  piece.resize(4096);
  MaskPieces(state, piece);
}
BENCHMARK(BM_CardNumberMaskText);

}  // namespace
