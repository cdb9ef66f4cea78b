// The stop-and-wait floor: a minimal responder on its own pseudo-terminal.
#include "bench/StopAndWaitFloor.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "sim/LoopbackServer.h"
#include "sim/SimCodec.h"
#include "sim/TerminalSim.h"

namespace kxbench {

namespace {

using namespace termsim;

constexpr size_t kPacketData = 4096;  // per kDataIn packet, as the agent reads a socket
constexpr size_t kPortion = 255;
constexpr int kAckWaitMsec = 2000;
// What the agent's traffic log writes a portion: the hex dump of the
// 262-byte frame sent (17 rows of 82 characters and the entry's header
// line) and of the 7-byte ACK received (one row and the header).
constexpr size_t kSentEntry = 17 * 82 + 32;
constexpr size_t kReceivedEntry = 82 + 32;

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The download's frames on the wire, seq 1 on.
std::vector<Bytes> Frames(uint64_t payloadBytes) {
  Bytes stream;
  for (uint64_t at = 0; at < payloadBytes; at += kPacketData) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kPacketData, payloadBytes - at));
    const Bytes packet = BuildPacket(Packet::DataIn(1, Pattern(at, length)));
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  std::vector<Bytes> frames;
  uint8_t seq = 0;
  for (size_t at = 0; at < stream.size(); at += kPortion) {
    const size_t length = std::min(kPortion, stream.size() - at);
    frames.push_back(SlipEncode(BuildFrame(kFrameData, ++seq, Bytes(stream.begin() + static_cast<long>(at),
                                                                    stream.begin() + static_cast<long>(at + length)))));
  }
  return frames;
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
  const int sentLog = ::open((logDir + "/floor-sent.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  const int receivedLog =
      ::open((logDir + "/floor-received.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  const std::vector<Bytes> frames = Frames(payloadBytes);
  const std::vector<char> sentEntry(kSentEntry, 'x');
  const std::vector<char> receivedEntry(kReceivedEntry, 'x');
  {
    SimOptions options;
    options.bytesPerSecond = bytesPerSecond;
    TerminalSim sim(master, options);
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(limitSeconds);
    double cpu = 0;
    // The responder: a thread of its own, so its processor time is its own.
    std::thread responder([&] {
      const double before = ThreadCpuSeconds();
      uint8_t input[4096];
      for (const Bytes& frame : frames) {
        if (::write(slave, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
          result.failure = "a frame was not written whole";
          break;
        }
        // The ACK: two ENDs, almost always in one read after one wake-up.
        int ends = 0;
        while (ends < 2) {
          pollfd entry{slave, POLLIN, 0};
          if (::poll(&entry, 1, kAckWaitMsec) != 1) break;
          const ssize_t n = ::read(slave, input, sizeof input);
          if (n <= 0) break;
          for (ssize_t i = 0; i < n; ++i) ends += input[i] == 0xC0;
        }
        if (ends < 2) {
          result.failure = "no ACK";
          break;
        }
        static_cast<void>(::write(sentLog, sentEntry.data(), sentEntry.size()));
        static_cast<void>(::write(receivedLog, receivedEntry.data(), receivedEntry.size()));
        if (std::chrono::steady_clock::now() - start > limit) break;
      }
      cpu = ThreadCpuSeconds() - before;
    });
    responder.join();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpuSeconds = cpu;
    sim.WaitData(1, static_cast<size_t>(payloadBytes), Millis(1000));
    const Bytes got = sim.TakeData(1);
    result.bytes = got.size();
    if (result.failure.empty() && got != Pattern(0, got.size())) result.failure = "the simulator got other bytes";
    if (result.failure.empty() && got.size() < payloadBytes) result.failure = "not every byte arrived";
  }
  ::close(sentLog);
  ::close(receivedLog);
  ::close(master);
  ::close(slave);
  return result;
}

}  // namespace kxbench
