// The stop-and-wait floor: a minimal responder on its own pseudo-terminal.
#include "bench/StopAndWaitFloor.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "bench/ProcessStats.h"
#include "sim/LoopbackServer.h"
#include "sim/SimCodec.h"
#include "sim/TerminalSim.h"

namespace kxbench {

namespace {

using namespace termsim;
using Clock = std::chrono::steady_clock;

constexpr size_t kPacketData = 4096;  // per kDataIn packet, as the agent reads a socket
constexpr int kAckWaitMsec = 2000;
// What the agent's traffic log writes a portion: the hex dump of the
// 262-byte frame sent (17 rows of 82 characters and the entry's header
// line) and of the 7-byte ACK received (one row and the header).
constexpr size_t kSentEntry = 17 * 82 + 32;
constexpr size_t kReceivedEntry = 82 + 32;

// The download's frames on the wire, seq 1 on.
std::vector<Bytes> Frames(uint64_t payloadBytes) {
  Bytes stream;
  for (uint64_t at = 0; at < payloadBytes; at += kPacketData) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kPacketData, payloadBytes - at));
    const Bytes packet = BuildPacket(Packet::DataIn(1, Pattern(at, length)));
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  return WireDataFrames(stream, 1);
}

// What the responder process tells the benchmark when it is done.
struct Report {
  enum Outcome : uint32_t { kDone, kShortWrite, kNoAck, kTimeLimit };
  Outcome outcome = kDone;
  uint64_t portions = 0;
  uint64_t reads = 0;
};

// The descriptors the responder uses; every other one of the benchmark (the
// agent's line, the servers' sockets) is closed in it, so it holds nothing
// open that the benchmark closes meanwhile.
struct ResponderFds {
  int line = -1;
  int sentLog = -1;
  int receivedLog = -1;
  int go = -1;      // read end: a byte starts the transfer, end of file ends the process
  int report = -1;  // write end: "ready", then the Report
};

void CloseAllBut(const ResponderFds& fds) {
  std::array<int, 5> keep = {fds.line, fds.sentLog, fds.receivedLog, fds.go, fds.report};
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (const int fd : keep) {
    const unsigned kept = static_cast<unsigned>(fd);
    if (kept > from) ::close_range(from, kept - 1, 0);
    from = std::max(from, kept + 1);
  }
  ::close_range(from, UINT_MAX, 0);
}

// The responder, in a child of a process that may run other threads: only
// system calls from here on, no allocation, no lock.
[[noreturn]] void Respond(const ResponderFds& fds, const std::vector<Bytes>& frames, const char* sentEntry,
                          const char* receivedEntry, Clock::duration limit) {
  CloseAllBut(fds);
  uint8_t input[4096];
  std::memset(input, 0, sizeof input);  // its pages are the child's own before the transfer
  Report report;
  char token = 0;
  const bool started = ::write(fds.report, &token, 1) == 1 && ::read(fds.go, &token, 1) == 1;
  const auto start = Clock::now();
  for (size_t i = 0; started && i < frames.size(); ++i) {
    const Bytes& frame = frames[i];
    if (::write(fds.line, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      report.outcome = Report::kShortWrite;
      break;
    }
    ++report.portions;
    // The ACK: two ENDs, in one read after one wake-up while the simulator
    // writes it whole.
    int ends = 0;
    while (ends < 2) {
      pollfd entry{fds.line, POLLIN, 0};
      if (::poll(&entry, 1, kAckWaitMsec) != 1) break;
      const ssize_t n = ::read(fds.line, input, sizeof input);
      if (n <= 0) break;
      ++report.reads;
      for (ssize_t at = 0; at < n; ++at) ends += input[at] == 0xC0;
    }
    if (ends < 2) {
      report.outcome = Report::kNoAck;
      break;
    }
    static_cast<void>(::write(fds.sentLog, sentEntry, kSentEntry));
    static_cast<void>(::write(fds.receivedLog, receivedEntry, kReceivedEntry));
    if (Clock::now() - start > limit) {
      report.outcome = Report::kTimeLimit;
      break;
    }
  }
  static_cast<void>(::write(fds.report, &report, sizeof report));
  while (::read(fds.go, &token, 1) > 0) {
  }
  ::_exit(0);
}

}  // namespace

FloorResult RunStopAndWaitFloor(uint64_t payloadBytes, uint32_t bytesPerSecond, const std::string& logDir,
                                uint64_t limitSeconds) {
  FloorResult result;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    result.failure = "openpty";
    return result;
  }
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  int goPipe[2] = {-1, -1};
  int reportPipe[2] = {-1, -1};
  ResponderFds fds;
  fds.line = slave;
  fds.sentLog = ::open((logDir + "/floor-sent.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  fds.receivedLog = ::open((logDir + "/floor-received.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  const std::vector<Bytes> frames = Frames(payloadBytes);
  const std::vector<char> sentEntry(kSentEntry, 'x');
  const std::vector<char> receivedEntry(kReceivedEntry, 'x');
  const auto closeAll = [&] {
    for (const int fd : {master, slave, fds.sentLog, fds.receivedLog, goPipe[0], goPipe[1], reportPipe[0],
                         reportPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (fds.sentLog < 0 || fds.receivedLog < 0 || ::pipe2(goPipe, O_CLOEXEC) != 0 ||
      ::pipe2(reportPipe, O_CLOEXEC) != 0) {
    result.failure = "no logs or pipes for the responder";
    closeAll();
    return result;
  }
  fds.go = goPipe[0];
  fds.report = reportPipe[1];
  {
    SimOptions options;
    options.bytesPerSecond = bytesPerSecond;
    TerminalSim sim(master, options);
    const pid_t pid = ::fork();
    if (pid == 0) {
      Respond(fds, frames, sentEntry.data(), receivedEntry.data(), std::chrono::seconds(limitSeconds));
    }
    for (int* fd : {&slave, &fds.sentLog, &fds.receivedLog, &goPipe[0], &reportPipe[1]}) {
      ::close(*fd);
      *fd = -1;
    }
    char token = 0;
    Report report;
    bool reported = false;
    if (pid > 0 && ::read(reportPipe[0], &token, 1) == 1) {
      const std::optional<double> cpuBefore = ProcessCpuSeconds(pid);
      const std::optional<UserSystemSeconds> splitBefore = ProcessUserSystemSeconds(pid);
      const std::optional<uint64_t> wakeUpsBefore = ProcessWakeUps(pid);
      const auto start = Clock::now();
      if (::write(goPipe[1], &token, 1) == 1) {
        reported = ::read(reportPipe[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
      }
      result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const std::optional<double> cpuAfter = ProcessCpuSeconds(pid);
      const std::optional<uint64_t> wakeUpsAfter = ProcessWakeUps(pid);
      if (cpuBefore && cpuAfter) result.cpuSeconds = *cpuAfter - *cpuBefore;
      result.kernelShare = KernelShare(splitBefore, ProcessUserSystemSeconds(pid));
      if (wakeUpsBefore && wakeUpsAfter) result.wakeUps = *wakeUpsAfter - *wakeUpsBefore;
      if (reported && (!cpuBefore || !cpuAfter)) result.failure = "the responder's processor time could not be read";
    }
    ::close(goPipe[1]);  // the responder ends
    goPipe[1] = -1;
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    result.portions = report.portions;
    result.reads = report.reads;
    if (pid < 0) {
      result.failure = "fork";
    } else if (!reported) {
      result.failure = "the responder ended without a report";
    } else if (report.outcome == Report::kShortWrite) {
      result.failure = "a frame was not written whole";
    } else if (report.outcome == Report::kNoAck) {
      result.failure = "no ACK";
    }
    sim.WaitData(1, static_cast<size_t>(payloadBytes), Millis(1000));
    const Bytes got = sim.TakeData(1);
    result.bytes = got.size();
    if (result.failure.empty() && got != Pattern(0, got.size())) result.failure = "the simulator got other bytes";
    if (result.failure.empty() && got.size() < payloadBytes) result.failure = "not every byte arrived";
  }
  closeAll();
  return result;
}

}  // namespace kxbench
