// kx_relay_bench: measures the built agent the way a user of the gateway
// sees it. It runs kx_agent on a pseudo-terminal (COM port 9) with the
// terminal simulator on the master side and loopback servers behind it, and
// prints one table: payload throughput in both directions over an unpaced
// line and over an emulated 115200 baud 8N1 line, the round trip of a
// 32-byte echo, and the agent's processor time and peak memory. Each figure
// is also taken in the same run, over the same pseudo-terminal, with a plain
// relay in place of the agent and its protocol: the baseline.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/PlainRelay.h"
#include "bench/ProcessStats.h"
#include "bench/StopAndWaitFloor.h"
#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"
#include "sim/ToolArgs.h"

namespace {

using namespace termsim;
using kxbench::PlainRelay;
using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;      // every figure was taken (targets missed or not)
constexpr int kExitFailed = 1;  // a measurement failed: no agent, wrong bytes, no answer
constexpr int kExitUsage = 2;

// 115200 baud with 8 data bits, no parity and 1 stop bit: 10 bit times a byte.
constexpr uint32_t kLineRate = 11520;
// Stop-and-wait moves one portion of at most 255 payload bytes per round:
// its data frame (3 header bytes, 255, 2 CRC bytes, 2 ENDs: 262 line
// bytes), then its ACK (5 bytes and 2 ENDs: 7) before the next may start.
constexpr double kPortion = 255;
constexpr double kRoundLineBytes = 269;
constexpr double kCeiling = kLineRate * kPortion / kRoundLineBytes;

// The targets the gateway is held to.
constexpr double kPacedShareTarget = 1.0;   // of the ceiling, each way, on the emulated line
constexpr double kIdlePercentTarget = 0.3;  // of one core, on a quiet machine
constexpr double kPeakMiBTarget = 3.4;      // during the long download
constexpr double kFairShareTarget = 0.9;    // least a socket got / most, downloads at once
constexpr double kExchangePacedMsTarget = 250;  // exchange during a download, 115200 8N1
constexpr double kFloorRatioTarget = 1.15;      // CPU per MiB on the line beside the floor
constexpr double kEchoMedianMsTarget = 5;       // idle 32-byte echo, unpaced
constexpr double kEchoP99MsTarget = 10;
constexpr double kPacedEchoFloorTarget = 1.5;   // paced echo median beside the line's floor
constexpr double kIdleWakeUpsTarget = 50;       // a second, with 0 and with 48 connections
constexpr double kIdleCallsTarget = 100;        // system calls a second, the same
constexpr uint32_t kIdleManySockets = 48;
// The agent's traffic-log limits: the serial line's log and each socket's
// log keep their last half once they reach these sizes, so each ends at most
// one entry above its limit (an entry is at most about 21 KiB: a 4096-byte
// read dumped at 82 bytes a row of 16).
constexpr uint64_t kSerialLogLimit = 16 * 1024 * 1024;
constexpr uint64_t kSocketLogLimit = 4 * 1024 * 1024;
constexpr uint64_t kLogEntrySlack = 64 * 1024;

// The 32-byte echo on the emulated line cannot be quicker than its frames:
// the request's data frame (3 header bytes, a 7-byte kDataOut header, 32
// bytes, 2 CRC bytes, 2 ENDs: 46 line bytes), the agent's ACK of it (7)
// and the answer's kDataIn frame (46), one after the other.
constexpr double kEchoLineBytes = 46 + 7 + 46;
constexpr double kEchoFloorMs = kEchoLineBytes * 1000 / kLineRate;

constexpr uint32_t kSocketId = 1;
constexpr size_t kFeedChunk = 64 * 1024;  // payload handed to the line at a time
constexpr size_t kEchoBytes = 32;
constexpr Millis kAgentStart{10000};  // until the agent's reset packet
constexpr Millis kCallWait{10000};    // until the call result
constexpr Millis kAcceptWait{5000};
constexpr auto kRawPoll = std::chrono::microseconds(50);  // the baseline's reads are counted, not signalled
constexpr auto kIdleSettle = std::chrono::seconds(1);
constexpr double kMiB = 1024.0 * 1024.0;

const char cUsage[] =
    "usage: kx_relay_bench [--agent PATH] [--quick] [--upload-bytes N] [--download-bytes N]\n"
    "                      [--download-seconds N] [--paced-bytes N] [--rounds N] [--idle-seconds N]\n"
    "                      [--limit-seconds N] [--many-bytes N] [--many-rounds N] [--exchange-rounds N]\n"
    "                      [--floor-rounds N] [--shared-exchange-rounds N]\n"
    "Runs kx_agent on a pseudo-terminal against loopback servers and prints one table.\n"
    "  --upload-bytes      terminal to network over the unpaced line (default 2 MiB)\n"
    "  --download-bytes    network to terminal over the unpaced line, where peak memory is read\n"
    "                      (default 64 MiB)\n"
    "  --download-seconds  the longest that download may take (default 300)\n"
    "  --paced-bytes       each way over the emulated 115200 8N1 line (default 256 KiB)\n"
    "  --rounds            32-byte echoes on each line (default 200)\n"
    "  --idle-seconds      each idle measurement: processor time with one connection, wake-ups and\n"
    "                      system calls (strace -c -f) with 0 and with 48 (default 20)\n"
    "  --limit-seconds     the longest any other transfer may take (default 900)\n"
    "  --many-bytes        network to terminal over 8 and over 48 sockets at once, in all, and over one\n"
    "                      socket alone, for comparison (default 8 MiB)\n"
    "  --many-rounds       rounds of those three, one after the other; each figure is their median\n"
    "                      (default 5)\n"
    "  --floor-rounds      rounds of the paced download beside the stop-and-wait floor; the floor's\n"
    "                      figures are their medians (default 5)\n"
    "  --exchange-rounds   32-byte exchanges on one socket while another downloads (default 50)\n"
    "  --shared-exchange-rounds\n"
    "                      32-byte exchanges on one socket while 8 download, 115200 8N1 (default 150)\n"
    "A transfer stopped at its limit is measured as far as it got, marked *.\n"
    "  --quick             small amounts, for a smoke run\n";

struct Settings {
#ifdef KX_AGENT_PATH
  std::string agent = KX_AGENT_PATH;
#else
  std::string agent;
#endif
  uint64_t uploadBytes = 2 << 20;
  // The agent's memory must stay bounded however far the network runs ahead
  // of the line: the server offers the whole download at once, so an agent
  // that buffered without bound would show it within the first seconds.
  uint64_t downloadBytes = 64 << 20;
  uint64_t downloadSeconds = 300;
  uint64_t pacedBytes = 256 << 10;
  uint64_t rounds = 200;
  uint64_t idleSeconds = 20;
  uint64_t limitSeconds = 900;
  uint64_t manyBytes = 8 << 20;  // in all, over the sockets of each downloads-at-once figure
  uint64_t manyRounds = 5;       // of one, 8 and 48 sockets in turn
  uint64_t floorRounds = 5;      // of the paced download beside the floor
  uint64_t exchangeRounds = 50;  // exchanges during a download, on each line
  uint64_t sharedExchangeRounds = 150;  // exchanges among the paced downloads
};

bool ParseArgs(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--quick") {
      settings.uploadBytes = 1 << 20;
      settings.downloadBytes = 4 << 20;
      settings.pacedBytes = 16 << 10;
      settings.rounds = 20;
      settings.downloadSeconds = 60;
      settings.idleSeconds = 2;
      settings.manyBytes = 1 << 20;
      settings.manyRounds = 1;
      settings.floorRounds = 1;
      settings.exchangeRounds = 2;
      settings.sharedExchangeRounds = 2;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    uint64_t* number = nullptr;
    if (flag == "--agent") {
      settings.agent = value;
      continue;
    }
    if (flag == "--upload-bytes") number = &settings.uploadBytes;
    if (flag == "--download-bytes") number = &settings.downloadBytes;
    if (flag == "--download-seconds") number = &settings.downloadSeconds;
    if (flag == "--paced-bytes") number = &settings.pacedBytes;
    if (flag == "--rounds") number = &settings.rounds;
    if (flag == "--idle-seconds") number = &settings.idleSeconds;
    if (flag == "--limit-seconds") number = &settings.limitSeconds;
    if (flag == "--many-bytes") number = &settings.manyBytes;
    if (flag == "--many-rounds") number = &settings.manyRounds;
    if (flag == "--floor-rounds") number = &settings.floorRounds;
    if (flag == "--exchange-rounds") number = &settings.exchangeRounds;
    if (flag == "--shared-exchange-rounds") number = &settings.sharedExchangeRounds;
    if (number == nullptr || !ParseNumber(value, *number) || *number == 0) return false;
  }
  return !settings.agent.empty();
}

// Processor time (user and system) of every thread of the agent, from the
// scheduler's nanosecond counts; the tick counts of /proc/<pid>/stat are the
// fallback where those are missing.
std::optional<double> ProcessCpuSeconds(const AgentHarness& harness) {
  if (harness.Pid() <= 0) return std::nullopt;
  const std::optional<double> seconds = kxbench::ProcessCpuSeconds(harness.Pid());
  return seconds ? seconds : harness.CpuSeconds();
}

// The size of the agent's traffic logs: every serial and socket transfer is
// written there, so they grow with what is relayed.
uint64_t TraceBytes(const AgentHarness& harness) {
  uint64_t total = 0;
  for (const std::string& name : harness.TraceFiles()) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(harness.PathOf("Trace/" + name), error);
    if (!error) total += size;
  }
  return total;
}

// The most the traffic logs of the files now in "Trace" may hold.
uint64_t TraceBound(const AgentHarness& harness) {
  uint64_t bound = 0;
  for (const std::string& name : harness.TraceFiles()) {
    bound += (name.rfind("CommLog", 0) == 0 ? kSerialLogLimit : kSocketLogLimit) + kLogEntrySlack;
  }
  return bound;
}

// The most "Trace" held, by TraceBytes every few milliseconds in a thread of
// its own while the object lives: often enough to see a trim's moment, when
// a log trimmed through a copy beside it would hold both.
class TraceSampler {
 public:
  explicit TraceSampler(const AgentHarness& harness)
      : thread([this, &harness] {
          while (!stop) {
            most = std::max(most.load(), TraceBytes(harness));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~TraceSampler() {
    stop = true;
    thread.join();
  }
  uint64_t Most() const { return most; }

 private:
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> most{0};
  std::thread thread;  // last: started once the rest is built
};

// One figure's raw result.
struct Measurement {
  std::string failure;    // empty when it ran and the bytes were right
  bool complete = true;   // everything moved before the time limit
  uint64_t bytes = 0;     // payload that arrived
  double seconds = 0;
  double cpuSeconds = 0;  // of the agent, or of the plain relay's thread
  std::optional<double> kernelShare;  // of cpuSeconds, where read (kxbench::KernelShare)
  uint64_t portions = 0;              // frames the terminal received, where counted
  std::optional<uint64_t> wakeUps;    // voluntary context switches of the agent or the floor
  std::optional<uint64_t> lineReads;  // the floor's reads of its line
  std::vector<double> roundTripsUs;  // echoes, sorted
  std::optional<uint64_t> peakKiB;   // the agent's VmHWM when the measurement ended
  std::vector<std::pair<double, uint64_t>> peakRises;  // seconds in, VmHWM KiB: each time it rose
  std::optional<uint64_t> traceBytes;  // the agent's traffic logs ("Trace") when the measurement ended
  std::optional<uint64_t> traceBound;  // what the logs' limits allow for the files there then
  std::optional<uint64_t> traceMost;   // the most "Trace" held at the samples during the measurement
  std::optional<SimStats> line;      // the simulator's counts, over the agent

  bool Ok() const { return failure.empty(); }
  double Rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
  double CpuMsPerMiB() const {
    return bytes > 0 ? cpuSeconds * 1000 / (static_cast<double>(bytes) / kMiB) : 0;
  }
  double QuantileMs(double quantile) const {
    if (roundTripsUs.empty()) return 0;
    const size_t at = std::min(roundTripsUs.size() - 1,
                               static_cast<size_t>(quantile * static_cast<double>(roundTripsUs.size())));
    return roundTripsUs[at] / 1000;
  }
};

Measurement Failed(const std::string& why) {
  Measurement measurement;
  measurement.failure = why;
  return measurement;
}

// The terminal's end of one connection: over the agent, payload travels in
// the protocol's packets; over the plain relay, as it is.
class TerminalEnd {
 public:
  virtual ~TerminalEnd() = default;
  // Queues payload for the network.
  virtual void Send(const Bytes& payload) = 0;
  // Until little enough waits to go out that the next chunk may be queued.
  virtual bool WaitRoom(Millis timeout) = 0;
  // Until total payload bytes have arrived from the network; how many have.
  virtual uint64_t WaitArrived(uint64_t total, Millis timeout) = 0;
  // Whether the payload that arrived, as far as it is checked, is the
  // stream that was sent (Pattern from 0 on).
  virtual bool Intact() const = 0;
  // Processor time of what relays the bytes, and its split between user
  // and system time where that is known.
  virtual double CpuSeconds() const = 0;
  virtual std::optional<kxbench::UserSystemSeconds> UserSystem() const { return std::nullopt; }
};

class AgentEnd : public TerminalEnd {
 public:
  // Neither is owned; both outlive this object.
  AgentEnd(TerminalSim& sim, const AgentHarness& harness) : sim(sim), harness(harness), start(Clock::now()) {}
  void Send(const Bytes& payload) override { sim.SendData(kSocketId, payload); }
  bool WaitRoom(Millis timeout) override { return sim.WaitSendQueueBelow(kFeedChunk, timeout); }
  uint64_t WaitArrived(uint64_t total, Millis timeout) override {
    if (arrived < total) sim.WaitData(kSocketId, static_cast<size_t>(total - arrived), timeout);
    for (uint8_t byte : sim.TakeData(kSocketId)) {  // every byte is checked
      intact = intact && byte == PatternByte(arrived);
      ++arrived;
    }
    SamplePeak();
    return arrived;
  }
  const std::vector<std::pair<double, uint64_t>>& PeakRises() const { return peakRises; }
  bool Intact() const override { return intact; }
  double CpuSeconds() const override { return ProcessCpuSeconds(harness).value_or(0); }
  std::optional<kxbench::UserSystemSeconds> UserSystem() const override {
    return kxbench::ProcessUserSystemSeconds(harness.Pid());
  }

 private:
  // The agent's VmHWM, read at most once a second, kept each time it rose.
  void SamplePeak() {
    const auto now = Clock::now();
    if (now < nextSample) return;
    nextSample = now + std::chrono::seconds(1);
    const std::optional<uint64_t> peak = harness.PeakResidentKiB();
    if (peak && (peakRises.empty() || *peak > peakRises.back().second)) {
      peakRises.emplace_back(std::chrono::duration<double>(now - start).count(), *peak);
    }
  }

  TerminalSim& sim;
  const AgentHarness& harness;
  const Clock::time_point start;
  Clock::time_point nextSample;
  std::vector<std::pair<double, uint64_t>> peakRises;
  uint64_t arrived = 0;
  bool intact = true;
};

class RawEnd : public TerminalEnd {
 public:
  // Neither is owned; both outlive this object.
  RawEnd(TerminalSim& line, const PlainRelay& relay) : line(line), relay(relay) {}
  void Send(const Bytes& payload) override {
    line.WriteRaw(payload);
    queued += payload.size();
  }
  bool WaitRoom(Millis timeout) override {
    return PollUntil(timeout, [&] { return queued - line.Stats().bytesWritten <= kFeedChunk; });
  }
  uint64_t WaitArrived(uint64_t total, Millis timeout) override {
    PollUntil(timeout, [&] { return line.Stats().bytesRead >= total; });
    return line.Stats().bytesRead;
  }
  bool Intact() const override {  // the first bytes: what the simulator's raw log keeps
    const Bytes kept = line.RawReceived();
    return kept == Pattern(0, kept.size());
  }
  double CpuSeconds() const override { return relay.CpuSeconds(); }

 private:
  template <typename Done>
  static bool PollUntil(Millis timeout, Done done) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kRawPoll);
    }
    return true;
  }

  TerminalSim& line;
  const PlainRelay& relay;
  uint64_t queued = 0;
};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// total bytes from the terminal to a sink server's connection.
Measurement Upload(TerminalEnd& end, const LoopbackServer& server, size_t connection, uint64_t total,
                   Clock::duration limit) {
  Measurement measurement;
  const double cpuBefore = end.CpuSeconds();
  const std::optional<kxbench::UserSystemSeconds> splitBefore = end.UserSystem();
  const auto start = Clock::now();
  uint64_t queued = 0;
  while (server.BytesReceived(connection) < total) {
    if (Clock::now() - start >= limit) {
      measurement.complete = false;
      break;
    }
    if (queued < total && end.WaitRoom(Millis(1))) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(kFeedChunk, total - queued));
      end.Send(Pattern(queued, length));
      queued += length;
    } else if (queued == total) {
      std::this_thread::sleep_for(kRawPoll);
    }
  }
  measurement.seconds = SecondsSince(start);
  measurement.cpuSeconds = end.CpuSeconds() - cpuBefore;
  measurement.kernelShare = kxbench::KernelShare(splitBefore, end.UserSystem());
  measurement.bytes = server.BytesReceived(connection);
  const Bytes kept = server.Received(connection);
  if (kept != Pattern(0, kept.size())) measurement.failure = "the server received other bytes than were sent";
  return measurement;
}

// total bytes from a source server to the terminal.
Measurement Download(TerminalEnd& end, uint64_t total, Clock::duration limit) {
  Measurement measurement;
  const double cpuBefore = end.CpuSeconds();
  const std::optional<kxbench::UserSystemSeconds> splitBefore = end.UserSystem();
  const auto start = Clock::now();
  while (end.WaitArrived(total, Millis(10)) < total) {
    if (Clock::now() - start >= limit) {
      measurement.complete = false;
      break;
    }
  }
  measurement.seconds = SecondsSince(start);
  measurement.cpuSeconds = end.CpuSeconds() - cpuBefore;
  measurement.kernelShare = kxbench::KernelShare(splitBefore, end.UserSystem());
  measurement.bytes = end.WaitArrived(total, Millis(0));
  if (!end.Intact()) measurement.failure = "the terminal received other bytes than were sent";
  return measurement;
}

// rounds of 32 bytes through an echo server, one at a time.
Measurement Echo(TerminalEnd& end, uint64_t rounds, Clock::duration limit) {
  Measurement measurement;
  const auto start = Clock::now();
  for (uint64_t round = 0; round < rounds; ++round) {
    const uint64_t expected = (round + 1) * kEchoBytes;
    const auto sent = Clock::now();
    end.Send(Pattern(round * kEchoBytes, kEchoBytes));
    const Millis left = std::chrono::duration_cast<Millis>(limit - (sent - start));
    if (end.WaitArrived(expected, std::max(left, Millis(0))) < expected) {
      measurement.failure = "no echo within the time limit";
      break;
    }
    measurement.roundTripsUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  std::sort(measurement.roundTripsUs.begin(), measurement.roundTripsUs.end());
  measurement.bytes = measurement.roundTripsUs.size() * kEchoBytes;
  measurement.seconds = SecondsSince(start);
  if (measurement.Ok() && !end.Intact()) measurement.failure = "the echo differs from what was sent";
  return measurement;
}

enum class Kind { kUpload, kDownload, kEcho };

// One figure over the agent and over the plain relay: the agent's side and the baseline.
struct Pair {
  Measurement agent;
  Measurement baseline;
};

Measurement MeasureKind(Kind kind, TerminalEnd& end, const LoopbackServer& server, size_t connection,
                        uint64_t amount, Clock::duration limit) {
  switch (kind) {
    case Kind::kUpload:
      return Upload(end, server, connection, amount, limit);
    case Kind::kDownload:
      return Download(end, amount, limit);
    case Kind::kEcho:
      return Echo(end, amount, limit);
  }
  return Failed("unknown measurement");
}

// The baseline on the harness's pseudo-terminal before the agent runs on it.
Measurement OverPlainRelay(Kind kind, AgentHarness& harness, LoopbackServer& server, uint32_t rate,
                           uint64_t amount, Clock::duration limit) {
  PlainRelay relay;
  if (!relay.Start(harness.SlaveName(), server.Port())) return Failed(relay.LastError());
  if (!server.WaitAccepted(1, kAcceptWait)) return Failed("the server did not accept the plain relay");
  SimOptions options;
  options.bytesPerSecond = rate;
  options.frameLogLimit = 0;
  TerminalSim line(harness.MasterFd(), options);
  line.SetAnswering(false);  // payload that happens to look like a frame is just payload here
  RawEnd end(line, relay);
  Measurement measurement = MeasureKind(kind, end, server, 0, amount, limit);
  ::tcflush(harness.MasterFd(), TCIOFLUSH);  // nothing of it may reach the agent
  return measurement;
}

// The agent's figure: the agent is started on the pseudo-terminal and asked
// for one connection to the server.
Measurement OverAgent(Kind kind, AgentHarness& harness, LoopbackServer& server, uint32_t rate, uint64_t amount,
                      Clock::duration limit, const std::function<void()>& alongside) {
  if (!harness.Launch()) return Failed(harness.LastError());
  SimOptions options;
  options.bytesPerSecond = rate;
  TerminalSim sim(harness.MasterFd(), options);  // gone before the harness closes the descriptor
  if (!sim.WaitReset(kAgentStart)) return Failed("the agent sent no reset packet");
  const size_t connection = server.Accepted();
  sim.Call(kSocketId, Ipv4(127, 0, 0, 1), server.Port());
  const std::optional<uint32_t> result = sim.WaitCallResult(kSocketId, kCallWait);
  if (!result) return Failed("the agent sent no call result");
  if (*result != 0) return Failed("the call failed with code " + std::to_string(*result));
  AgentEnd end(sim, harness);
  std::optional<TraceSampler> traceSampler;
  if (kind == Kind::kDownload) traceSampler.emplace(harness);
  const uint64_t framesBefore = sim.Stats().framesReceived;
  const std::optional<uint64_t> wakeUpsBefore = kxbench::ProcessWakeUps(harness.Pid());
  std::thread beside;
  if (alongside) beside = std::thread(alongside);
  Measurement measurement = MeasureKind(kind, end, server, connection, amount, limit);
  const std::optional<uint64_t> wakeUpsAfter = kxbench::ProcessWakeUps(harness.Pid());
  if (beside.joinable()) beside.join();
  if (kind == Kind::kDownload) {  // the agent's frames are the download's portions
    measurement.portions = sim.Stats().framesReceived - framesBefore;
    if (wakeUpsBefore && wakeUpsAfter) measurement.wakeUps = *wakeUpsAfter - *wakeUpsBefore;
  }
  if (traceSampler) measurement.traceMost = traceSampler->Most();
  measurement.peakKiB = harness.PeakResidentKiB();
  measurement.peakRises = end.PeakRises();
  measurement.traceBytes = TraceBytes(harness);
  measurement.traceBound = TraceBound(harness);
  measurement.line = sim.Stats();
  return measurement;
}

// alongside, when given, runs in a thread of its own during the agent's
// transfer, so that what it measures sees the machine as the agent does.
Pair Measure(Kind kind, uint32_t rate, uint64_t amount, uint64_t limitSeconds, const Settings& settings,
             const std::function<void()>& alongside = {}) {
  const Clock::duration limit = std::chrono::seconds(limitSeconds);
  LoopbackServer::Options serverOptions;
  serverOptions.mode = kind == Kind::kUpload ? ServerMode::kSink
                       : kind == Kind::kDownload ? ServerMode::kSource
                                                 : ServerMode::kEcho;
  serverOptions.sourceBytes = amount;
  LoopbackServer server(serverOptions);
  HarnessOptions harnessOptions;
  harnessOptions.agentPath = settings.agent;
  AgentHarness harness(harnessOptions);
  if (!server.Ok()) return {Failed("no loopback server"), Failed("no loopback server")};
  if (!harness.Prepare()) return {Failed(harness.LastError()), Failed(harness.LastError())};
  Pair pair;
  pair.baseline = OverPlainRelay(kind, harness, server, rate, amount, limit);
  pair.agent = OverAgent(kind, harness, server, rate, amount, limit, alongside);
  return pair;
}

// The idle agent's cost beside what the machine charges for the wake-ups
// of the agent as it was before it had one wait: a loop that makes only
// those idle system calls (the check for line errors, the 25 ms wait for a
// silent serial line, the 5 ms sleep of the main loop), for span, on a
// pseudo-terminal of its own.
Measurement WakeUpFloor(std::chrono::seconds span) {
  constexpr int kReadWaitMsec = 25;
  constexpr auto kStepPause = std::chrono::milliseconds(5);
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return Failed("openpty");
  Measurement measurement;
  timespec before{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
  const auto start = Clock::now();
  while (Clock::now() - start < span) {
    pollfd errors{slave, POLLPRI, 0};
    ::poll(&errors, 1, 0);
    pollfd input{slave, POLLIN, 0};
    ::poll(&input, 1, kReadWaitMsec);
    std::this_thread::sleep_for(kStepPause);
  }
  timespec after{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
  measurement.seconds = SecondsSince(start);
  measurement.cpuSeconds = static_cast<double>(after.tv_sec - before.tv_sec) +
                           static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
  ::close(master);
  ::close(slave);
  return measurement;
}

// A fresh agent with its simulator, asked for socket ids 1..calls.size()
// to the given servers.
struct Session {
  explicit Session(const Settings& settings) {
    HarnessOptions options;
    options.agentPath = settings.agent;
    harness = std::make_unique<AgentHarness>(options);
  }
  std::string Start(uint32_t rate, const std::vector<uint16_t>& calls) {
    if (!harness->Start()) return harness->LastError();
    SimOptions options;
    options.bytesPerSecond = rate;
    sim = std::make_unique<TerminalSim>(harness->MasterFd(), options);
    if (!sim->WaitReset(kAgentStart)) return "the agent sent no reset packet";
    for (uint32_t id = 1; id <= calls.size(); ++id) {
      sim->Call(id, Ipv4(127, 0, 0, 1), calls[id - 1]);
      const std::optional<uint32_t> result = sim->WaitCallResult(id, kCallWait);
      if (!result || *result != 0) return "the call of socket " + std::to_string(id) + " failed";
    }
    return "";
  }
  std::unique_ptr<AgentHarness> harness;  // declared first: the simulator stops before the line closes
  std::unique_ptr<TerminalSim> sim;
};

// The agent enabled, the link up and one connection open, with nothing to
// carry: its processor time over settings.idleSeconds. The baseline is the
// wake-up floor, taken over the same seconds in a thread of this program.
Pair MeasureIdle(const Settings& settings) {
  const auto span = std::chrono::seconds(settings.idleSeconds);
  LoopbackServer server(LoopbackServer::Options{});
  if (!server.Ok()) return {Failed("no loopback server"), Failed("not taken")};
  Session session(settings);
  const std::string failure = session.Start(0, {server.Port()});
  if (!failure.empty()) return {Failed(failure), Failed("not taken")};
  AgentHarness& harness = *session.harness;
  std::this_thread::sleep_for(kIdleSettle);
  Pair pair;
  const std::optional<double> before = ProcessCpuSeconds(harness);
  const auto start = Clock::now();
  std::thread floor([&] { pair.baseline = WakeUpFloor(span); });
  std::this_thread::sleep_for(span);
  const std::optional<double> after = ProcessCpuSeconds(harness);
  pair.agent.seconds = SecondsSince(start);
  floor.join();
  if (!before || !after) {
    pair.agent = Failed("the agent's processor time could not be read");
    return pair;
  }
  pair.agent.cpuSeconds = *after - *before;
  pair.agent.peakKiB = harness.PeakResidentKiB();
  pair.agent.line = session.sim->Stats();
  return pair;
}

// The idle agent's wake-ups and system calls a second, with `sockets`
// quiet connections to an echo server: wake-ups over one span, then the
// system calls over another with strace attached (it would add wake-ups of
// its own to the first).
struct IdleCounts {
  std::string failure;
  double wakeUpsPerSecond = 0;
  std::optional<double> callsPerSecond;  // none without strace
  bool Ok() const { return failure.empty(); }
};

IdleCounts CountsFailed(const std::string& why) {
  IdleCounts counts;
  counts.failure = why;
  return counts;
}

// The calls strace -c -f counted on pid over span; none when strace could
// not run or its summary not be read.
std::optional<uint64_t> CountSystemCalls(pid_t pid, std::chrono::seconds span) {
  char pattern[] = "/tmp/kx_strace_XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  const std::string out = pattern;
  const std::string target = std::to_string(pid);
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    ::execlp("strace", "strace", "-c", "-f", "-q", "-o", out.c_str(), "-p", target.c_str(), nullptr);
    ::_exit(127);
  }
  if (tracer < 0) return std::nullopt;
  std::this_thread::sleep_for(span);
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  std::optional<uint64_t> calls;
  std::ifstream summary(out);
  // The last line: "100.00  seconds  usecs/call  calls  [errors]  total".
  for (std::string line; std::getline(summary, line);) {
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
      const size_t from = line.find_first_not_of(' ', at);
      if (from == std::string::npos) break;
      const size_t to = line.find(' ', from);
      words.push_back(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
      at = to == std::string::npos ? line.size() : to;
    }
    if (words.size() >= 5 && words.back() == "total") calls = std::strtoull(words[3].c_str(), nullptr, 10);
  }
  std::filesystem::remove(out);
  return calls;
}

IdleCounts MeasureIdleCounts(uint32_t sockets, const Settings& settings) {
  IdleCounts counts;
  const auto span = std::chrono::seconds(settings.idleSeconds);
  LoopbackServer server(LoopbackServer::Options{});
  if (!server.Ok()) return CountsFailed("no loopback server");
  Session session(settings);
  const std::string failure = session.Start(0, std::vector<uint16_t>(sockets, server.Port()));
  if (!failure.empty()) return CountsFailed(failure);
  const pid_t pid = session.harness->Pid();
  std::this_thread::sleep_for(kIdleSettle);
  const std::optional<uint64_t> before = kxbench::ProcessWakeUps(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const std::optional<uint64_t> after = kxbench::ProcessWakeUps(pid);
  if (!before || !after) return CountsFailed("the agent's wake-ups could not be read");
  counts.wakeUpsPerSecond = static_cast<double>(*after - *before) / SecondsSince(start);
  const auto traced = Clock::now();
  const std::optional<uint64_t> calls = CountSystemCalls(pid, span);
  if (calls) counts.callsPerSecond = static_cast<double>(*calls) / SecondsSince(traced);
  return counts;
}

// --- Several connections at once.

// Takes what arrived on socketId, checking it continues the pattern.
bool TakePattern(TerminalSim& sim, uint32_t socketId, uint64_t& got) {
  bool intact = true;
  for (uint8_t byte : sim.TakeData(socketId)) {
    intact = intact && byte == PatternByte(got);
    ++got;
  }
  return intact;
}

struct Many {
  Measurement measurement;  // every socket's bytes together
  double leastOverMost = 0;  // when the first socket had all of its bytes
};

// Rounds of one kind of downloads at once, taken in turn with the other
// kinds so that each meets the machine's changing load alike: the figures
// are the rounds' medians, and the fairness that of the least fair round.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A measurement that stands for every round: failed when one did, partial
// when one stopped at the time limit.
Measurement SummaryOf(const std::vector<const Measurement*>& rounds) {
  Measurement summary;
  for (const Measurement* round : rounds) {
    if (summary.Ok() && !round->Ok()) summary.failure = round->failure;
    summary.complete = summary.complete && round->complete;
  }
  if (rounds.empty()) summary.failure = "not taken";
  return summary;
}

struct ManyRounds {
  std::vector<Many> rounds;

  Measurement Summary() const {
    std::vector<const Measurement*> measurements;
    for (const Many& round : rounds) measurements.push_back(&round.measurement);
    return SummaryOf(measurements);
  }
  double Rate() const {
    return Median([](const Many& round) { return round.measurement.Rate(); });
  }
  double PeakMiB() const {
    return Median([](const Many& round) { return static_cast<double>(round.measurement.peakKiB.value_or(0)) / 1024; });
  }
  double CpuMsPerMiB() const {
    return Median([](const Many& round) { return round.measurement.CpuMsPerMiB(); });
  }
  double LeastOverMost() const {
    double least = 1;
    for (const Many& round : rounds) least = std::min(least, round.leastOverMost);
    return least;
  }

 private:
  template <typename Figure>
  double Median(Figure figure) const {
    std::vector<double> values;
    for (const Many& round : rounds) values.push_back(figure(round));
    return ::Median(values);
  }
};

// The paced download and the stop-and-wait floor in the same seconds, round
// after round: both move with the machine's load from one round to the
// next, more than the agent's changes do, so each figure is the median of
// its rounds.
struct FloorRounds {
  std::vector<Measurement> agent;
  std::vector<Measurement> floor;

  static Measurement Summary(const std::vector<Measurement>& rounds) {
    std::vector<const Measurement*> measurements;
    for (const Measurement& round : rounds) measurements.push_back(&round);
    return SummaryOf(measurements);
  }
  static double CpuMsPerMiB(const std::vector<Measurement>& rounds) {
    std::vector<double> values;
    for (const Measurement& round : rounds) values.push_back(round.CpuMsPerMiB());
    return Median(values);
  }
};

// sockets downloads at once over the unpaced line, total bytes in all.
Many MeasureMany(uint32_t sockets, uint64_t total, const Settings& settings) {
  Many many;
  const uint64_t each = total / sockets;
  LoopbackServer::Options serverOptions;
  serverOptions.mode = ServerMode::kSource;
  serverOptions.sourceBytes = each;
  LoopbackServer server(serverOptions);
  if (!server.Ok()) return {Failed("no loopback server"), 0};
  Session session(settings);
  const std::string failure = session.Start(0, std::vector<uint16_t>(sockets, server.Port()));
  if (!failure.empty()) return {Failed(failure), 0};
  TerminalSim& sim = *session.sim;
  std::vector<uint64_t> got(sockets + 1, 0);
  Measurement& measurement = many.measurement;
  const double cpuBefore = ProcessCpuSeconds(*session.harness).value_or(0);
  const std::optional<kxbench::UserSystemSeconds> splitBefore =
      kxbench::ProcessUserSystemSeconds(session.harness->Pid());
  const auto start = Clock::now();
  bool intact = true;
  uint64_t arrived = 0;
  while (arrived < each * sockets) {
    if (Clock::now() - start >= std::chrono::seconds(settings.limitSeconds)) {
      measurement.complete = false;
      break;
    }
    sim.WaitData(1 + static_cast<uint32_t>(arrived % sockets), 1, Millis(2));
    arrived = 0;
    for (uint32_t id = 1; id <= sockets; ++id) {
      intact = TakePattern(sim, id, got[id]) && intact;
      arrived += got[id];
    }
    const uint64_t most = *std::max_element(got.begin() + 1, got.end());
    if (many.leastOverMost == 0 && most >= each) {
      many.leastOverMost =
          static_cast<double>(*std::min_element(got.begin() + 1, got.end())) / static_cast<double>(most);
    }
  }
  measurement.seconds = SecondsSince(start);
  measurement.cpuSeconds = ProcessCpuSeconds(*session.harness).value_or(0) - cpuBefore;
  measurement.kernelShare =
      kxbench::KernelShare(splitBefore, kxbench::ProcessUserSystemSeconds(session.harness->Pid()));
  measurement.bytes = arrived;
  measurement.line = sim.Stats();
  measurement.peakKiB = session.harness->PeakResidentKiB();
  if (!intact) measurement.failure = "a socket received other bytes than were sent";
  return many;
}

// rounds of 32 bytes through an echo server on socket 2 while socket 1
// downloads from a source that does not run dry.
Measurement MeasureExchange(uint32_t rate, const Settings& settings) {
  LoopbackServer::Options sourceOptions;
  sourceOptions.mode = ServerMode::kSource;
  sourceOptions.sourceBytes = uint64_t{1} << 40;
  LoopbackServer source(sourceOptions);
  LoopbackServer echo(LoopbackServer::Options{});
  if (!source.Ok() || !echo.Ok()) return Failed("no loopback server");
  Session session(settings);
  const std::string failure = session.Start(rate, {source.Port(), echo.Port()});
  if (!failure.empty()) return Failed(failure);
  TerminalSim& sim = *session.sim;
  uint64_t downloaded = 0;
  bool intact = true;
  // The download under way, and the line's queue with it.
  const auto started = Clock::now();
  while (downloaded < 16 * 1024 && Clock::now() - started < kCallWait) {
    sim.WaitData(1, 1, Millis(10));
    intact = TakePattern(sim, 1, downloaded) && intact;
  }
  Measurement measurement;
  const auto start = Clock::now();
  for (uint64_t round = 0; round < settings.exchangeRounds && measurement.Ok(); ++round) {
    const Bytes request = Pattern(round * kEchoBytes, kEchoBytes);
    const auto sent = Clock::now();
    sim.SendData(2, request);
    Bytes echoed;
    while (echoed.size() < kEchoBytes) {
      if (Clock::now() - sent > std::chrono::seconds(20)) {
        measurement.failure = "no echo within 20 s";
        break;
      }
      sim.WaitData(2, kEchoBytes - echoed.size(), Millis(1));
      const Bytes part = sim.TakeData(2);
      echoed.insert(echoed.end(), part.begin(), part.end());
      intact = TakePattern(sim, 1, downloaded) && intact;
    }
    if (!measurement.Ok()) break;
    measurement.roundTripsUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    if (echoed != request) measurement.failure = "the echo differs from what was sent";
  }
  std::sort(measurement.roundTripsUs.begin(), measurement.roundTripsUs.end());
  measurement.bytes = measurement.roundTripsUs.size() * kEchoBytes;
  measurement.seconds = SecondsSince(start);
  measurement.line = sim.Stats();
  if (measurement.Ok() && !intact) measurement.failure = "the download differs from what was sent";
  return measurement;
}

// --- A short exchange among many downloads on the paced line.

constexpr uint32_t kSharedDownloads = 8;
constexpr double kSharedExchangeMedianMsTarget = 250;
constexpr double kSharedExchangeP95MsTarget = 400;

struct SharedExchange {
  Measurement exchange;   // the round trips
  Measurement downloads;  // every download's bytes in the same seconds
  double leastOverMost = 0;  // of the downloads' bytes in those seconds
  // Everything that reached the terminal in those seconds, downloads and
  // echoes, a second.
  double Rate() const {
    return downloads.seconds > 0 ? static_cast<double>(downloads.bytes + exchange.bytes) / downloads.seconds : 0;
  }
};

// Sockets 1 to 8 download from a source that does not run dry over the
// 115200 8N1 line while socket 9 exchanges 32 bytes with an echo server,
// settings.sharedExchangeRounds times: the exchange's round trips, and the
// downloads' bytes over the same seconds.
SharedExchange MeasureSharedExchange(const Settings& settings) {
  SharedExchange result;
  LoopbackServer::Options sourceOptions;
  sourceOptions.mode = ServerMode::kSource;
  sourceOptions.sourceBytes = uint64_t{1} << 40;
  LoopbackServer source(sourceOptions);
  LoopbackServer echo(LoopbackServer::Options{});
  if (!source.Ok() || !echo.Ok()) {
    result.exchange = result.downloads = Failed("no loopback server");
    return result;
  }
  Session session(settings);
  std::vector<uint16_t> ports(kSharedDownloads, source.Port());
  ports.push_back(echo.Port());
  const std::string failure = session.Start(kLineRate, ports);
  if (!failure.empty()) {
    result.exchange = result.downloads = Failed(failure);
    return result;
  }
  TerminalSim& sim = *session.sim;
  constexpr uint32_t kEchoId = kSharedDownloads + 1;
  std::vector<uint64_t> got(kSharedDownloads + 1, 0);
  bool intact = true;
  const auto takeDownloads = [&] {
    for (uint32_t id = 1; id <= kSharedDownloads; ++id) intact = TakePattern(sim, id, got[id]) && intact;
  };
  // Every download under way, and the line's queue with them.
  const auto started = Clock::now();
  while (*std::min_element(got.begin() + 1, got.end()) == 0 && Clock::now() - started < kCallWait) {
    sim.WaitData(kSharedDownloads, 1, Millis(10));
    takeDownloads();
  }
  const std::vector<uint64_t> before = got;
  Measurement& exchange = result.exchange;
  const auto start = Clock::now();
  for (uint64_t round = 0; round < settings.sharedExchangeRounds && exchange.Ok(); ++round) {
    const Bytes request = Pattern(round * kEchoBytes, kEchoBytes);
    const auto sent = Clock::now();
    sim.SendData(kEchoId, request);
    Bytes echoed;
    while (echoed.size() < kEchoBytes) {
      if (Clock::now() - sent > std::chrono::seconds(20)) {
        exchange.failure = "no echo within 20 s";
        break;
      }
      sim.WaitData(kEchoId, kEchoBytes - echoed.size(), Millis(1));
      const Bytes part = sim.TakeData(kEchoId);
      echoed.insert(echoed.end(), part.begin(), part.end());
    }
    if (!exchange.Ok()) break;
    exchange.roundTripsUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    if (echoed != request) exchange.failure = "the echo differs from what was sent";
    takeDownloads();
  }
  takeDownloads();
  std::sort(exchange.roundTripsUs.begin(), exchange.roundTripsUs.end());
  exchange.bytes = exchange.roundTripsUs.size() * kEchoBytes;
  exchange.seconds = SecondsSince(start);
  exchange.line = sim.Stats();
  Measurement& downloads = result.downloads;
  downloads.failure = exchange.failure;
  if (downloads.Ok() && !intact) downloads.failure = "a download differs from what was sent";
  downloads.seconds = exchange.seconds;
  uint64_t least = UINT64_MAX;
  uint64_t most = 0;
  for (uint32_t id = 1; id <= kSharedDownloads; ++id) {
    const uint64_t share = got[id] - before[id];
    downloads.bytes += share;
    least = std::min(least, share);
    most = std::max(most, share);
  }
  result.leastOverMost = most > 0 ? static_cast<double>(least) / static_cast<double>(most) : 0;
  return result;
}

// The stop-and-wait floor over as many bytes as the paced download.
Measurement MeasureFloor(const Settings& settings) {
  char pattern[] = "/tmp/kx_floor_XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) return Failed("no directory for the floor's logs");
  const kxbench::FloorResult floor =
      kxbench::RunStopAndWaitFloor(settings.pacedBytes, kLineRate, dir, settings.limitSeconds);
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  Measurement measurement;
  measurement.failure = floor.failure;
  measurement.bytes = floor.bytes;
  measurement.seconds = floor.seconds;
  measurement.cpuSeconds = floor.cpuSeconds;
  measurement.kernelShare = floor.kernelShare;
  measurement.portions = floor.portions;
  measurement.wakeUps = floor.wakeUps;
  measurement.lineReads = floor.reads;
  return measurement;
}

// --- The table.

struct Cell {
  std::optional<double> value;
  bool failed = false;
  bool partial = false;  // taken over a transfer stopped at the time limit
};

Cell CellOf(const Measurement& measurement, double value) {
  if (!measurement.Ok()) return Cell{std::nullopt, true, false};
  return Cell{value, false, !measurement.complete};
}

struct Row {
  std::string figure;
  std::string unit;
  int decimals = 0;
  Cell agent;
  Cell baseline;
  bool againstLine = false;  // throughput: also as a share of the line rate and of the ceiling
  std::string target;
  std::optional<bool> met;
};

std::string Format(const Cell& cell, int decimals) {
  if (cell.failed) return "failed";
  if (!cell.value) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%.*f%s", decimals, *cell.value, cell.partial ? "*" : "");
  return text;
}

std::string Ratio(std::optional<double> numerator, std::optional<double> denominator) {
  if (!numerator || !denominator || *denominator == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", *numerator / *denominator);
  return text;
}

void PrintTable(const std::vector<Row>& rows) {
  const std::vector<std::string> head = {"figure",     "agent",         "baseline", "agent/baseline",
                                         "/line rate", "/ceiling",      "target",   "met"};
  std::vector<std::vector<std::string>> cells;
  for (const Row& row : rows) {
    const bool lineRatios = row.againstLine && !row.agent.failed;
    cells.push_back({row.figure + (row.unit.empty() ? "" : " (" + row.unit + ")"), Format(row.agent, row.decimals),
                     Format(row.baseline, row.decimals),
                     row.agent.failed || row.baseline.failed ? "-" : Ratio(row.agent.value, row.baseline.value),
                     lineRatios ? Ratio(row.agent.value, kLineRate) : "-",
                     lineRatios ? Ratio(row.agent.value, kCeiling) : "-", row.target.empty() ? "-" : row.target,
                     !row.met ? "-" : *row.met ? "yes" : "MISSED"});
  }
  std::vector<size_t> widths(head.size());
  for (size_t column = 0; column < head.size(); ++column) {
    widths[column] = head[column].size();
    for (const auto& line : cells) widths[column] = std::max(widths[column], line[column].size());
  }
  const auto print = [&](const std::vector<std::string>& line) {
    std::string text = "|";
    for (size_t column = 0; column < line.size(); ++column) {
      const size_t pad = widths[column] - line[column].size();
      // The figure's name reads left-aligned, the numbers right-aligned.
      text += " " + (column == 0 ? line[column] + std::string(pad, ' ') : std::string(pad, ' ') + line[column]) + " |";
    }
    std::printf("%s\n", text.c_str());
  };
  print(head);
  // Markdown's alignment row: the figure's name left, everything else right.
  std::string rule = "|" + std::string(widths[0] + 2, '-') + "|";
  for (size_t column = 1; column < widths.size(); ++column) rule += std::string(widths[column] + 1, '-') + ":|";
  std::printf("%s\n", rule.c_str());
  for (const auto& line : cells) print(line);
}

// The rows of the exchange among the paced downloads; the baseline column
// holds the idle paced echo.
void AddSharedExchangeRows(std::vector<Row>& rows, const SharedExchange& shared, const Measurement& pacedEcho) {
  const Measurement& exchange = shared.exchange;
  const std::string name = "32-byte exchange among " + std::to_string(kSharedDownloads) + " downloads, ";
  const auto met = [&](bool ok, bool value) { return ok ? std::optional<bool>(value) : std::nullopt; };
  rows.push_back(Row{name + "median, 115200 8N1, beside the idle echo", "ms", 2,
                     CellOf(exchange, exchange.QuantileMs(0.5)), CellOf(pacedEcho, pacedEcho.QuantileMs(0.5)), false,
                     "<= 250 ms", met(exchange.Ok(), exchange.QuantileMs(0.5) <= kSharedExchangeMedianMsTarget)});
  rows.push_back(Row{name + "p95, 115200 8N1, beside the idle echo", "ms", 2, CellOf(exchange, exchange.QuantileMs(0.95)),
                     CellOf(pacedEcho, pacedEcho.QuantileMs(0.95)), false, "<= 400 ms",
                     met(exchange.Ok(), exchange.QuantileMs(0.95) <= kSharedExchangeP95MsTarget)});
  const Measurement& downloads = shared.downloads;
  rows.push_back(Row{name + "least/most per download, 115200 8N1", "", 3, CellOf(downloads, shared.leastOverMost),
                     Cell{}, false, ">= 0.90", met(downloads.Ok(), shared.leastOverMost >= kFairShareTarget)});
  rows.push_back(Row{name + "throughput of all, 115200 8N1", "B/s", 0, CellOf(downloads, shared.Rate()), Cell{}, true,
                     ">= 1.00 x ceiling", met(downloads.Ok(), shared.Rate() >= kCeiling)});
}

std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

std::string Now() {
  const std::time_t now = std::time(nullptr);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", std::localtime(&now));
  return text;
}

// "64 MiB", "256 KiB" or "1000 bytes".
std::string SizeText(uint64_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// What a measurement's table cells do not show.
void Note(const std::string& what, const Measurement& measurement, std::vector<std::string>& notes) {
  char text[320];
  if (!measurement.Ok()) {
    std::snprintf(text, sizeof text, "%s: FAILED: %s", what.c_str(), measurement.failure.c_str());
    notes.push_back(text);
    return;
  }
  std::snprintf(text, sizeof text, "%s: %llu bytes in %.2f s%s", what.c_str(),
                static_cast<unsigned long long>(measurement.bytes), measurement.seconds,
                measurement.complete ? "" : ", stopped at the time limit (*)");
  std::string line = text;
  if (measurement.cpuSeconds > 0 && measurement.bytes > 0) {
    std::snprintf(text, sizeof text, ", CPU %.1f ms/MiB", measurement.CpuMsPerMiB());
    line += text;
    if (measurement.kernelShare) {
      std::snprintf(text, sizeof text, " (%.0f %% of it in the kernel)", *measurement.kernelShare * 100);
      line += text;
    }
  }
  if (measurement.line) {
    const SimStats& stats = *measurement.line;
    std::snprintf(text, sizeof text,
                  "; line bytes to terminal %llu, from terminal %llu; resends %llu, NAKs %llu, abandoned %llu, "
                  "repeated frames %llu",
                  static_cast<unsigned long long>(stats.bytesRead), static_cast<unsigned long long>(stats.bytesWritten),
                  static_cast<unsigned long long>(stats.resends), static_cast<unsigned long long>(stats.naksSent),
                  static_cast<unsigned long long>(stats.abandonedSends),
                  static_cast<unsigned long long>(stats.repeatedSeq));
    line += text;
  }
  if (measurement.portions > 0) {
    const double portions = static_cast<double>(measurement.portions);
    std::snprintf(text, sizeof text, "; %llu portions", static_cast<unsigned long long>(measurement.portions));
    line += text;
    if (measurement.wakeUps) {
      std::snprintf(text, sizeof text, ", %.2f wake-ups a portion", static_cast<double>(*measurement.wakeUps) / portions);
      line += text;
    }
    if (measurement.lineReads) {
      std::snprintf(text, sizeof text, ", %.2f reads a portion", static_cast<double>(*measurement.lineReads) / portions);
      line += text;
    }
  }
  if (measurement.traceBytes && measurement.bytes > 0) {
    std::snprintf(text, sizeof text, "; traffic logs %.1f MiB (%.1f bytes per payload byte)",
                  static_cast<double>(*measurement.traceBytes) / kMiB,
                  static_cast<double>(*measurement.traceBytes) / static_cast<double>(measurement.bytes));
    line += text;
  }
  if (!measurement.peakRises.empty()) {
    // The first rises and the last: a bounded agent levels off early.
    line += "; VmHWM rose to";
    const auto& rises = measurement.peakRises;
    for (size_t i = 0; i < rises.size(); ++i) {
      if (i >= 4 && i + 1 < rises.size()) {
        if (i == 4) line += " ...";
        continue;
      }
      std::snprintf(text, sizeof text, "%s %llu KiB at %.0f s", i == 0 ? "" : ",",
                    static_cast<unsigned long long>(rises[i].second), rises[i].first);
      line += text;
    }
  }
  notes.push_back(line);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArgs(argc, argv, settings)) {
    std::fputs(cUsage, stderr);
    return kExitUsage;
  }
  const std::string startLoad = LoadAverage();
  const std::string started = Now();
  std::fprintf(stderr, "kx_relay_bench: measuring %s; this takes a few minutes\n", settings.agent.c_str());

  const auto step = [](const char* what) { std::fprintf(stderr, "  %s\n", what); };
  step("terminal to network, unpaced");
  const Pair upload = Measure(Kind::kUpload, 0, settings.uploadBytes, settings.limitSeconds, settings);
  step("network to terminal, unpaced (the long download)");
  const Pair download = Measure(Kind::kDownload, 0, settings.downloadBytes, settings.downloadSeconds, settings);
  step("terminal to network, 115200 8N1");
  const Pair pacedUpload = Measure(Kind::kUpload, kLineRate, settings.pacedBytes, settings.limitSeconds, settings);
  step("network to terminal, 115200 8N1, and the stop-and-wait floor in the same seconds");
  Measurement floor;
  const Pair pacedDownload = Measure(Kind::kDownload, kLineRate, settings.pacedBytes, settings.limitSeconds, settings,
                                     [&] { floor = MeasureFloor(settings); });
  FloorRounds floorRounds;
  floorRounds.agent.push_back(pacedDownload.agent);
  floorRounds.floor.push_back(floor);
  for (uint64_t round = 1; round < settings.floorRounds; ++round) {
    step("network to terminal, 115200 8N1, and the stop-and-wait floor again");
    Measurement again;
    const Pair paced = Measure(Kind::kDownload, kLineRate, settings.pacedBytes, settings.limitSeconds, settings,
                               [&] { again = MeasureFloor(settings); });
    floorRounds.agent.push_back(paced.agent);
    floorRounds.floor.push_back(again);
  }
  step("32-byte echo, unpaced");
  const Pair echo = Measure(Kind::kEcho, 0, settings.rounds, settings.limitSeconds, settings);
  step("32-byte echo, 115200 8N1");
  const Pair pacedEcho = Measure(Kind::kEcho, kLineRate, settings.rounds, settings.limitSeconds, settings);
  step("idle");
  const Pair idle = MeasureIdle(settings);
  step("idle, wake-ups and system calls with no connection");
  const IdleCounts idleNone = MeasureIdleCounts(0, settings);
  step("idle, wake-ups and system calls with 48 connections");
  const IdleCounts idleMany = MeasureIdleCounts(kIdleManySockets, settings);
  // One socket alone moves the same bytes in the same way as the 8 and the
  // 48, in the same rounds: the figure they stand beside.
  ManyRounds many1;
  ManyRounds many8;
  ManyRounds many48;
  for (uint64_t round = 0; round < settings.manyRounds; ++round) {
    step("one socket downloading alone, unpaced, the bytes of the downloads at once");
    many1.rounds.push_back(MeasureMany(1, settings.manyBytes, settings));
    step("8 sockets downloading at once, unpaced");
    many8.rounds.push_back(MeasureMany(8, settings.manyBytes, settings));
    step("48 sockets downloading at once, unpaced");
    many48.rounds.push_back(MeasureMany(48, settings.manyBytes, settings));
  }
  step("32-byte exchange during a download, unpaced");
  const Measurement exchange = MeasureExchange(0, settings);
  step("32-byte exchange during a download, 115200 8N1");
  const Measurement pacedExchange = MeasureExchange(kLineRate, settings);
  step("32-byte exchange among 8 downloads, 115200 8N1");
  const SharedExchange sharedExchange = MeasureSharedExchange(settings);

  const auto rate = [](const Pair& pair) {
    return std::make_pair(CellOf(pair.agent, pair.agent.Rate()), CellOf(pair.baseline, pair.baseline.Rate()));
  };
  const auto cpu = [](const Pair& pair) {
    return std::make_pair(CellOf(pair.agent, pair.agent.CpuMsPerMiB()),
                          CellOf(pair.baseline, pair.baseline.CpuMsPerMiB()));
  };
  const auto quantile = [](const Pair& pair, double q) {
    return std::make_pair(CellOf(pair.agent, pair.agent.QuantileMs(q)), CellOf(pair.baseline, pair.baseline.QuantileMs(q)));
  };
  const auto pacedMet = [](const Pair& pair) -> std::optional<bool> {
    if (!pair.agent.Ok()) return std::nullopt;
    return pair.agent.Rate() >= kPacedShareTarget * kCeiling;
  };
  char pacedTarget[32];
  std::snprintf(pacedTarget, sizeof pacedTarget, ">= %.2f x ceiling", kPacedShareTarget);
  char idleTarget[32];
  std::snprintf(idleTarget, sizeof idleTarget, "< %.1f %%", kIdlePercentTarget);
  char peakTarget[32];
  std::snprintf(peakTarget, sizeof peakTarget, "<= %.1f MiB", kPeakMiBTarget);

  std::vector<Row> rows;
  const auto add = [&](const std::string& figure, const std::string& unit, int decimals,
                       std::pair<Cell, Cell> cells, bool againstLine = false, const std::string& target = "",
                       std::optional<bool> met = std::nullopt) {
    rows.push_back(Row{figure, unit, decimals, cells.first, cells.second, againstLine, target, met});
  };
  add("throughput terminal->network, unpaced", "B/s", 0, rate(upload), true);
  add("throughput network->terminal, unpaced", "B/s", 0, rate(download), true);
  add("throughput terminal->network, 115200 8N1", "B/s", 0, rate(pacedUpload), true, pacedTarget,
      pacedMet(pacedUpload));
  add("throughput network->terminal, 115200 8N1", "B/s", 0, rate(pacedDownload), true, pacedTarget,
      pacedMet(pacedDownload));
  const auto atMost = [](const Measurement& measurement, double value, double target) -> std::optional<bool> {
    if (!measurement.Ok()) return std::nullopt;
    return value <= target;
  };
  char echoMedianTarget[32];
  std::snprintf(echoMedianTarget, sizeof echoMedianTarget, "<= %.0f ms", kEchoMedianMsTarget);
  char echoP99Target[32];
  std::snprintf(echoP99Target, sizeof echoP99Target, "<= %.0f ms", kEchoP99MsTarget);
  char pacedEchoTarget[48];
  std::snprintf(pacedEchoTarget, sizeof pacedEchoTarget, "<= %.1f x floor (%.1f ms)", kPacedEchoFloorTarget,
                kPacedEchoFloorTarget * kEchoFloorMs);
  add("32-byte echo median, unpaced", "ms", 2, quantile(echo, 0.5), false, echoMedianTarget,
      atMost(echo.agent, echo.agent.QuantileMs(0.5), kEchoMedianMsTarget));
  add("32-byte echo p99, unpaced", "ms", 2, quantile(echo, 0.99), false, echoP99Target,
      atMost(echo.agent, echo.agent.QuantileMs(0.99), kEchoP99MsTarget));
  add("32-byte echo median, 115200 8N1", "ms", 2, quantile(pacedEcho, 0.5));
  add("32-byte echo p99, 115200 8N1", "ms", 2, quantile(pacedEcho, 0.99));
  add("32-byte echo median, 115200 8N1, beside the line's floor", "ms", 2,
      {CellOf(pacedEcho.agent, pacedEcho.agent.QuantileMs(0.5)), Cell{kEchoFloorMs, false, false}}, false,
      pacedEchoTarget,
      atMost(pacedEcho.agent, pacedEcho.agent.QuantileMs(0.5), kPacedEchoFloorTarget * kEchoFloorMs));
  add("CPU per MiB terminal->network, unpaced", "ms/MiB", 1, cpu(upload));
  add("CPU per MiB network->terminal, unpaced", "ms/MiB", 1, cpu(download));
  add("CPU per MiB terminal->network, 115200 8N1", "ms/MiB", 1, cpu(pacedUpload));
  add("CPU per MiB network->terminal, 115200 8N1", "ms/MiB", 1, cpu(pacedDownload));
  const auto percent = [](const Measurement& measurement) {
    return measurement.seconds > 0 ? measurement.cpuSeconds * 100 / measurement.seconds : 0;
  };
  add("CPU while idle and enabled", "% of a core", 3,
      {CellOf(idle.agent, percent(idle.agent)), CellOf(idle.baseline, percent(idle.baseline))}, false, idleTarget,
      idle.agent.Ok() ? std::optional<bool>(percent(idle.agent) < kIdlePercentTarget) : std::nullopt);
  for (const auto& [counts, sockets] : {std::make_pair(&idleNone, 0u), std::make_pair(&idleMany, kIdleManySockets)}) {
    const std::string with = sockets == 0 ? "no connection" : std::to_string(sockets) + " connections";
    const Cell failed{std::nullopt, true, false};
    char wakeTarget[32];
    std::snprintf(wakeTarget, sizeof wakeTarget, "<= %.0f", kIdleWakeUpsTarget);
    char callTarget[32];
    std::snprintf(callTarget, sizeof callTarget, "<= %.0f", kIdleCallsTarget);
    add("idle wake-ups a second, " + with, "1/s", 1,
        {counts->Ok() ? Cell{counts->wakeUpsPerSecond, false, false} : failed, Cell{}}, false, wakeTarget,
        counts->Ok() ? std::optional<bool>(counts->wakeUpsPerSecond <= kIdleWakeUpsTarget) : std::nullopt);
    const bool callsKnown = counts->Ok() && counts->callsPerSecond;
    add("idle system calls a second, " + with, "1/s", 1,
        {callsKnown ? Cell{*counts->callsPerSecond, false, false} : Cell{}, Cell{}}, false, callTarget,
        callsKnown ? std::optional<bool>(*counts->callsPerSecond <= kIdleCallsTarget) : std::nullopt);
  }
  const auto peakMiB = [](const Measurement& measurement) {
    return static_cast<double>(measurement.peakKiB.value_or(0)) / 1024;
  };
  add("VmHWM idle", "MiB", 1, {CellOf(idle.agent, peakMiB(idle.agent)), Cell{}});
  const bool peakKnown = download.agent.Ok() && download.agent.peakKiB.has_value();
  add("VmHWM during the " + SizeText(settings.downloadBytes) + " download", "MiB", 1,
      {peakKnown ? CellOf(download.agent, peakMiB(download.agent)) : Cell{std::nullopt, true, false}, Cell{}}, false,
      peakTarget, peakKnown ? std::optional<bool>(peakMiB(download.agent) <= kPeakMiBTarget) : std::nullopt);
  const bool traceKnown = download.agent.Ok() && download.agent.traceBytes && download.agent.traceBound;
  const auto traceMiB = [](uint64_t bytes) { return static_cast<double>(bytes) / kMiB; };
  char traceTarget[48];
  std::snprintf(traceTarget, sizeof traceTarget, "<= %.1f MiB",
                traceKnown ? traceMiB(*download.agent.traceBound) : 0.0);
  add("Trace after the " + SizeText(settings.downloadBytes) + " download", "MiB", 1,
      {traceKnown ? CellOf(download.agent, traceMiB(*download.agent.traceBytes)) : Cell{std::nullopt, true, false},
       Cell{}},
      false, traceKnown ? traceTarget : "-",
      traceKnown ? std::optional<bool>(*download.agent.traceBytes <= *download.agent.traceBound) : std::nullopt);
  const bool traceMostKnown = traceKnown && download.agent.traceMost;
  add("Trace at most during the " + SizeText(settings.downloadBytes) + " download", "MiB", 1,
      {traceMostKnown ? CellOf(download.agent, traceMiB(*download.agent.traceMost)) : Cell{std::nullopt, true, false},
       Cell{}},
      false, traceMostKnown ? traceTarget : "-",
      traceMostKnown ? std::optional<bool>(*download.agent.traceMost <= *download.agent.traceBound) : std::nullopt);

  // Several connections at once: the baseline column holds the agent's own
  // figure for one socket, or for the idle echo, or the floor. One socket's
  // is that of one socket alone moving the same bytes in the same rounds;
  // the long download's, over eight times the bytes and with its logs
  // trimmed all along, stands in the rows after, for comparison with the
  // runs before.
  const Measurement alone = many1.Summary();
  const auto oneSocket = [&](const ManyRounds& many, uint32_t sockets) {
    const std::string name = std::to_string(sockets) + " sockets downloading at once";
    const Measurement m = many.Summary();
    const bool both = m.Ok() && alone.Ok();
    add(name + ", least/most per socket", "", 3, {CellOf(m, many.LeastOverMost()), Cell{}}, false, ">= 0.90",
        m.Ok() ? std::optional<bool>(many.LeastOverMost() >= kFairShareTarget) : std::nullopt);
    add(name + ", throughput unpaced, beside one socket's", "B/s", 0,
        {CellOf(m, many.Rate()), CellOf(alone, many1.Rate())}, false, ">= 1.0 x one",
        both ? std::optional<bool>(many.Rate() >= many1.Rate()) : std::nullopt);
    add(name + ", CPU per MiB unpaced, beside one socket's", "ms/MiB", 1,
        {CellOf(m, many.CpuMsPerMiB()), CellOf(alone, many1.CpuMsPerMiB())}, false, "<= 1.0 x one",
        both ? std::optional<bool>(many.CpuMsPerMiB() <= many1.CpuMsPerMiB()) : std::nullopt);
    add(name + ", VmHWM, beside one socket's", "MiB", 3, {CellOf(m, many.PeakMiB()), CellOf(alone, many1.PeakMiB())});
  };
  oneSocket(many8, 8);
  oneSocket(many48, 48);
  const std::string longDownload = "the " + SizeText(settings.downloadBytes) + " download's";
  for (const auto& [many, sockets] : {std::make_pair(&many8, 8), std::make_pair(&many48, 48)}) {
    const std::string name = std::to_string(sockets) + " sockets downloading at once";
    const Measurement m = many->Summary();
    add(name + ", throughput unpaced, beside " + longDownload, "B/s", 0,
        {CellOf(m, many->Rate()), CellOf(download.agent, download.agent.Rate())});
    add(name + ", CPU per MiB unpaced, beside " + longDownload, "ms/MiB", 1,
        {CellOf(m, many->CpuMsPerMiB()), CellOf(download.agent, download.agent.CpuMsPerMiB())});
  }
  const double idleEcho = echo.agent.QuantileMs(0.5);
  // Within the idle echo's own target: twice an idle echo of a fraction of
  // a millisecond would hold the exchange to the scheduler's noise.
  add("32-byte exchange during a download, median, unpaced, beside the idle echo", "ms", 2,
      {CellOf(exchange, exchange.QuantileMs(0.5)), CellOf(echo.agent, idleEcho)}, false, echoMedianTarget,
      atMost(exchange, exchange.QuantileMs(0.5), kEchoMedianMsTarget));
  add("32-byte exchange during a download, median, 115200 8N1, beside the idle echo", "ms", 2,
      {CellOf(pacedExchange, pacedExchange.QuantileMs(0.5)), CellOf(pacedEcho.agent, pacedEcho.agent.QuantileMs(0.5))},
      false, "<= 250 ms",
      pacedExchange.Ok() ? std::optional<bool>(pacedExchange.QuantileMs(0.5) <= kExchangePacedMsTarget)
                         : std::nullopt);
  AddSharedExchangeRows(rows, sharedExchange, pacedEcho.agent);
  const Measurement pacedAgents = FloorRounds::Summary(floorRounds.agent);
  const Measurement floors = FloorRounds::Summary(floorRounds.floor);
  const double pacedCpu = FloorRounds::CpuMsPerMiB(floorRounds.agent);
  const double floorCpu = FloorRounds::CpuMsPerMiB(floorRounds.floor);
  add("CPU per MiB network->terminal, 115200 8N1, beside the stop-and-wait floor", "ms/MiB", 1,
      {CellOf(pacedAgents, pacedCpu), CellOf(floors, floorCpu)}, false, "<= 1.15 x floor",
      pacedAgents.Ok() && floors.Ok() ? std::optional<bool>(pacedCpu <= kFloorRatioTarget * floorCpu)
                                      : std::nullopt);

  std::printf("kx_relay_bench: %s\n", settings.agent.c_str());
  std::printf("started %s on %ld cores; load average %s at the start, %s at the end\n", started.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN), startLoad.c_str(), LoadAverage().c_str());
  std::printf("115200 8N1 is emulated as %u B/s each way; stop-and-wait ceiling %u x 255/269 = %.0f B/s\n\n",
              kLineRate, kLineRate, kCeiling);
  PrintTable(rows);

  std::vector<std::string> notes;
  const std::vector<std::pair<std::string, const Pair*>> pairs = {
      {"terminal->network unpaced", &upload},    {"network->terminal unpaced", &download},
      {"terminal->network 115200", &pacedUpload}, {"network->terminal 115200", &pacedDownload},
      {"echo unpaced", &echo},                    {"echo 115200", &pacedEcho}};
  for (const auto& [name, pair] : pairs) {
    Note(name + ", agent", pair->agent, notes);
    Note(name + ", baseline", pair->baseline, notes);
  }
  Note("idle, agent", idle.agent, notes);
  Note("idle, wake-up floor", idle.baseline, notes);
  for (const IdleCounts* counts : {&idleNone, &idleMany}) {
    if (!counts->Ok()) notes.push_back("idle counts: FAILED: " + counts->failure);
  }
  for (const auto& [many, name] : {std::make_pair(&many1, "one socket alone"), std::make_pair(&many8, "8 sockets at once"),
                                    std::make_pair(&many48, "48 sockets at once")}) {
    for (size_t round = 0; round < many->rounds.size(); ++round) {
      Note(std::string(name) + ", round " + std::to_string(round + 1), many->rounds[round].measurement, notes);
    }
  }
  Note("exchange during a download, unpaced", exchange, notes);
  Note("exchange during a download, 115200", pacedExchange, notes);
  Note("exchange among 8 downloads, 115200", sharedExchange.exchange, notes);
  for (size_t round = 0; round < floorRounds.floor.size(); ++round) {
    const std::string name = "floor round " + std::to_string(round + 1);
    Note(name + ", network->terminal 115200, agent", floorRounds.agent[round], notes);
    Note(name + ", stop-and-wait floor, 115200", floorRounds.floor[round], notes);
  }
  std::printf("\nbaseline: the same bytes over the same pseudo-terminal through a plain relay in this program "
              "(no protocol); its CPU is that relay's thread. For the idle row: a loop in this program that makes "
              "only the idle wake-ups of the agent as it was before it had one wait (line error check, 25 ms read "
              "wait, 5 ms sleep). For the paced echo beside the line's floor: the time its three frames take on the "
              "line. Idle system calls: strace -c -f attached to the agent. For the rows of several "
              "sockets, the agent's own figure for one socket alone moving the same bytes in the same rounds (medians "
              "of the rounds), or for the long download; for the exchange during a download, the idle echo; for the "
              "last row, the stop-and-wait floor: a responder process on a pseudo-terminal of its own that sends the "
              "same download at the same pace, in the same seconds as the agent's, with one write, one wake-up, one "
              "read and two plain log writes a portion; its CPU is read from /proc as the agent's is, and both figures "
              "are the medians of the floor rounds. Wake-ups: "
              "voluntary context switches.\n");
  for (const std::string& note : notes) std::printf("- %s\n", note.c_str());

  bool allRan = idle.agent.Ok() && idle.baseline.Ok() && idleNone.Ok() && idleMany.Ok() && many1.Summary().Ok() && many8.Summary().Ok() &&
                many48.Summary().Ok() &&
                exchange.Ok() && pacedExchange.Ok() && floor.Ok() && sharedExchange.downloads.Ok();
  for (const auto& entry : pairs) allRan = allRan && entry.second->agent.Ok() && entry.second->baseline.Ok();
  return allRan ? kExitOk : kExitFailed;
}
