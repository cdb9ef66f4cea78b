// termsim: runs the agent on a pseudo-terminal with the terminal simulator
// on the other side, and makes one connection through it: fetch a page, or
// move bytes to and from a loopback server and print the timings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"
#include "sim/ToolArgs.h"

namespace {

using namespace termsim;
using Clock = std::chrono::steady_clock;

// Exit status of the tool. Run returns kExitOk, kExitFailed, or kExitUsage for a target that does
// not parse. main adds kExitUsage for bad flags and kExitSetup when the agent does not start.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // no 200, wrong bytes, refused call, time-out
constexpr int kExitUsage = 2;
constexpr int kExitSetup = 3;   // the harness could not start the agent

// The one socket id used for the call, every data packet and the close; the simulator keys its
// data buffers and events by it.
constexpr uint32_t kSocketId = 1;
// Feed hands over a chunk only when WaitSendQueueBelow reports fewer than this many bytes queued
// or in flight. The bytes waiting ahead of the line therefore stay under about two chunks.
constexpr size_t kStreamChunk = 32 * 1024;  // bytes handed to the simulator at a time
// Size of each latency probe; Latency reports count * 32 as its byte total.
constexpr size_t kLatencyBytes = 32;

// Printed on stderr whenever ParseArgs fails, with exit status kExitUsage.
const char cUsage[] =
    "usage: termsim --agent PATH [--rate BYTES_PER_SECOND] [--timeout SECONDS] MODE\n"
    "modes:\n"
    "  --get http://A.B.C.D[:PORT][/PATH]   GET through the agent; prints the reply; exit 0 on status 200\n"
    "  --echo A.B.C.D:PORT --bytes N        N bytes to an echo server and back, checked byte for byte\n"
    "  --upload A.B.C.D:PORT --bytes N      N bytes to a server, until the agent has acknowledged them\n"
    "  --download A.B.C.D:PORT [--bytes N]  bytes from a server until it closes (or N have come)\n"
    "  --latency A.B.C.D:PORT [--count N]   N round trips of 32 bytes through an echo server\n"
    "--rate 11520 emulates a 115200 baud 8N1 line; unpaced by default.\n"
    "Timings go to stdout as one line of key=value pairs.\n";

// Filled by ParseArgs; for flags not given the defaults stand: an unpaced line, 100 latency rounds
// and 60 seconds for the whole session.
struct Args {
  std::string agent;
  std::string mode;
  std::string target;
  uint32_t rate = 0;
  uint64_t bytes = 0;
  // Separates "--bytes 0" from no --bytes at all. Echo and upload require the flag, and download
  // stops on a byte count only when it is set.
  bool bytesGiven = false;
  uint64_t count = 100;
  std::chrono::seconds timeout{60};
};

// The parsed target; port stays 80 when an http URL names none.
struct Endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
  std::string authority;  // the text before the path, for the Host header
  std::string path = "/";
};

// "A.B.C.D:PORT" (port required) or "A.B.C.D[:PORT]" after "http://".
bool ParseHostPort(const std::string& text, bool portOptional, Endpoint& out) {
  // %3u reads at most three digits, so "1234.0.0.1" stops at '4' where a dot is expected and
  // fails. Values up to 999 pass the scan and are refused by the range check below.
  unsigned a = 0, b = 0, c = 0, d = 0, port = 80;
  int used = 0;
  // %n is not counted in sscanf's result, so 4 means all four octets were read; used is how many
  // characters they took.
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%n", &a, &b, &c, &d, &used) != 4) return false;
  const char* rest = text.c_str() + used;
  if (*rest == ':') {
    int more = 0;
    // %5u takes at most five digits: "99999" is scanned and refused by the range check, and a
    // sixth digit stays in rest and is refused as trailing text.
    if (std::sscanf(rest + 1, "%5u%n", &port, &more) != 1) return false;
    rest += 1 + more;
  } else if (!portOptional) {
    return false;
  }
  if (a > 255 || b > 255 || c > 255 || d > 255 || port == 0 || port > 65535) return false;
  if (*rest != '\0' && *rest != '/') return false;
  out.ip = Ipv4(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d));
  out.port = static_cast<uint16_t>(port);
  out.authority.assign(text.c_str(), rest);
  if (*rest == '/') out.path = rest;
  return true;
}

// Every flag consumes the next argument as its value, so a trailing flag fails. A number that does
// not parse, or is out of range, falls through to the final else and fails. A repeated option
// overwrites the earlier value, but a second mode flag is refused.
bool ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    uint64_t number = 0;
    if (flag == "--agent") {
      args.agent = value;
    } else if (flag == "--get" || flag == "--echo" || flag == "--upload" || flag == "--download" ||
               flag == "--latency") {
      if (!args.mode.empty()) return false;
      args.mode = flag.substr(2);
      args.target = value;
    } else if (flag == "--rate" && ParseNumber(value, number) && number <= UINT32_MAX) {
      args.rate = static_cast<uint32_t>(number);
    } else if (flag == "--bytes" && ParseNumber(value, number)) {
      args.bytes = number;
      args.bytesGiven = true;
    } else if (flag == "--count" && ParseNumber(value, number) && number > 0) {
      args.count = number;
    } else if (flag == "--timeout" && ParseNumber(value, number) && number > 0) {
      args.timeout = std::chrono::seconds(number);
    } else {
      return false;
    }
  }
  // Echo and upload need a byte count; download treats it as optional, latency uses --count
  // instead, and get ignores both.
  const bool needsBytes = args.mode == "echo" || args.mode == "upload";
  return !args.agent.empty() && !args.mode.empty() && (!needsBytes || args.bytesGiven);
}

// Time left until the deadline, clamped at zero, so a wait started after the deadline only checks
// once.
Millis Left(Clock::time_point deadline) {
  return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
}

// One connection through the agent. The call, the transfer and its waits all share one deadline
// fixed at construction; only the closing wait in Run has its own two seconds.
class Session {
 public:
  Session(const Args& args, AgentHarness& harness, TerminalSim& sim)
      : args(args), harness(harness), sim(sim), deadline(Clock::now() + args.timeout) {}

  // Order: parse the target, wait for the agent's reset packet, place the call, then run the mode.
  // The target is checked before any wait, so a bad one exits with kExitUsage at once.
  int Run() {
    Endpoint endpoint;
    const bool isUrl = args.mode == "get";
    const std::string prefix = "http://";
    if (isUrl ? args.target.compare(0, prefix.size(), prefix) != 0 ||
                    !ParseHostPort(args.target.substr(prefix.size()), true, endpoint)
              : !ParseHostPort(args.target, false, endpoint)) {
      std::fprintf(stderr, "termsim: not an IPv4 %s: %s\n", isUrl ? "http URL" : "address:port", args.target.c_str());
      return kExitUsage;
    }
    // The simulator sends nothing until asked, so the first thing seen is the agent starting its
    // link; the call goes out only after that.
    if (!sim.WaitReset(Left(deadline))) return Failed("the agent sent no reset packet");
    sim.Call(kSocketId, endpoint.ip, endpoint.port);
    const std::optional<uint32_t> result = sim.WaitCallResult(kSocketId, Left(deadline));
    if (!result) return Failed("no call result");
    if (*result != 0) return Failed("the call failed with code " + std::to_string(*result));
    // The CPU baseline and the start time are taken after the call succeeded, so Report's seconds
    // and CPU figures cover only the transfer.
    cpuBefore = harness.CpuSeconds().value_or(0);
    started = Clock::now();
    int status = kExitFailed;
    if (args.mode == "get") status = Get(endpoint);
    if (args.mode == "echo") status = Echo();
    if (args.mode == "upload") status = Upload();
    if (args.mode == "download") status = Download();
    if (args.mode == "latency") status = Latency();
    // The close is sent whatever the status. Its acknowledgement gets at most two seconds beyond
    // the deadline, and the outcome of that wait does not change the status.
    sim.Close(kSocketId);
    sim.WaitSendIdle(Millis(2000));
    return status;
  }

 private:
  int Failed(const std::string& why) {
    std::fprintf(stderr, "termsim: %s\n", why.c_str());
    return kExitFailed;
  }

  // bytes_per_second is 0 when no time was measured. extra is appended as it is, so it must start
  // with a space.
  void Report(uint64_t bytes, const std::string& extra = "") {
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const SimStats stats = sim.Stats();
    std::printf("mode=%s bytes=%llu seconds=%.3f bytes_per_second=%.0f agent_cpu_seconds=%.3f agent_peak_kib=%llu "
                "line_bytes_read=%llu line_bytes_written=%llu resends=%llu abandoned=%llu%s\n",
                args.mode.c_str(), static_cast<unsigned long long>(bytes), seconds,
                seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0,
                harness.CpuSeconds().value_or(0) - cpuBefore,
                static_cast<unsigned long long>(harness.PeakResidentKiB().value_or(0)),
                static_cast<unsigned long long>(stats.bytesRead), static_cast<unsigned long long>(stats.bytesWritten),
                static_cast<unsigned long long>(stats.resends), static_cast<unsigned long long>(stats.abandonedSends),
                extra.c_str());
  }

  // Hands the next chunk of n pattern bytes to the simulator when its queue has room.
  void Feed(uint64_t total, uint64_t& sent) {
    // A zero time-out makes this a poll: while the queue holds a chunk or more, nothing is fed and
    // the caller's own 10 ms wait paces the loop. With total 70000, three calls feed 32768, 32768
    // and 4464 bytes, each continuing the pattern at offset sent.
    if (sent < total && sim.WaitSendQueueBelow(kStreamChunk, Millis(0))) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(kStreamChunk, total - sent));
      sim.SendData(kSocketId, Pattern(sent, length));
      sent += length;
    }
  }

  int Get(const Endpoint& endpoint) {
    // HTTP/1.0 with "Connection: close" makes the server end the reply by closing, so the reply is
    // taken whole only after WaitClosed.
    const std::string request =
        "GET " + endpoint.path + " HTTP/1.0\r\nHost: " + endpoint.authority + "\r\nConnection: close\r\n\r\n";
    sim.SendData(kSocketId, Bytes(request.begin(), request.end()));
    if (!sim.WaitClosed(kSocketId, Left(deadline))) return Failed("the server did not close the connection in time");
    const Bytes reply = sim.TakeData(kSocketId);
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    // The first 12 bytes must read "HTTP/1.x 200" with any character at x. "HTTP/1.1 200 OK"
    // passes, "HTTP/1.1 404" fails, and a reply shorter than 12 bytes fails.
    const std::string head(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(reply.size(), 12)));
    const bool ok = head.size() == 12 && head.compare(0, 7, "HTTP/1.") == 0 && head.compare(8, 4, " 200") == 0;
    return ok ? kExitOk : Failed("the reply is not \"200\"");
  }

  int Echo() {
    uint64_t sent = 0;
    uint64_t received = 0;
    // Sending and receiving share one loop, so the echo is drained while more is fed. A byte
    // beyond the expected total, or one differing from PatternByte at its position, fails the run.
    while (received < args.bytes) {
      if (Clock::now() >= deadline) return Failed("time-out after " + std::to_string(received) + " bytes back");
      Feed(args.bytes, sent);
      sim.WaitData(kSocketId, 1, Millis(10));
      for (uint8_t byte : sim.TakeData(kSocketId)) {
        if (received >= args.bytes || byte != PatternByte(received)) {
          return Failed("byte " + std::to_string(received) + " came back wrong");
        }
        ++received;
      }
    }
    Report(received);
    return kExitOk;
  }

  int Upload() {
    uint64_t sent = 0;
    while (sent < args.bytes) {
      if (Clock::now() >= deadline) return Failed("time-out after " + std::to_string(sent) + " bytes queued");
      Feed(args.bytes, sent);
      sim.WaitSendQueueBelow(kStreamChunk, Millis(10));
    }
    // A queue the simulator gave up also counts as idle, so the abandonedSends check that follows
    // is what tells a finished upload from a failed one.
    if (!sim.WaitSendIdle(Left(deadline))) return Failed("time-out waiting for the last acknowledgements");
    if (sim.Stats().abandonedSends != 0) return Failed("the agent stopped acknowledging");
    Report(sent);
    return kExitOk;
  }

  int Download() {
    uint64_t received = 0;
    bool closed = false;
    // Ends on the server's close or, with --bytes, once at least that many bytes came. The last
    // TakeData may push received past the count.
    while (!closed && !(args.bytesGiven && received >= args.bytes)) {
      if (Clock::now() >= deadline) return Failed("time-out after " + std::to_string(received) + " bytes");
      sim.WaitData(kSocketId, 1, Millis(10));
      closed = sim.WaitClosed(kSocketId, Millis(0));
      received += sim.TakeData(kSocketId).size();  // after the close: all data packets precede it
    }
    Report(received);
    return kExitOk;
  }

  int Latency() {
    std::vector<double> micros;
    // Rounds run one at a time. Round r sends the pattern from offset r * 32, so consecutive
    // probes differ. The time covers the line both ways, the agent and the echo server.
    for (uint64_t round = 0; round < args.count; ++round) {
      const Bytes probe = Pattern(round * kLatencyBytes, kLatencyBytes);
      const auto sent = Clock::now();
      sim.SendData(kSocketId, probe);
      if (!sim.WaitData(kSocketId, kLatencyBytes, Left(deadline))) return Failed("no echo in time");
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      // The whole buffer is compared, so an echo that brought more than the probe also fails.
      if (sim.TakeData(kSocketId) != probe) return Failed("the echo differs");
    }
    std::sort(micros.begin(), micros.end());
    // Index floor(q * size), clamped to the last element. With 100 rounds the median is micros[50]
    // and p99 is micros[99]; with 10 rounds p99 becomes floor(9.9) = 9, the last element.
    // ParseArgs refuses --count 0, so micros is never empty here.
    const auto at = [&](double quantile) {
      return micros[std::min(micros.size() - 1, static_cast<size_t>(quantile * static_cast<double>(micros.size())))];
    };
    char extra[96];
    std::snprintf(extra, sizeof extra, " rounds=%zu median_us=%.0f p99_us=%.0f", micros.size(), at(0.5), at(0.99));
    // Bytes one way only: count probes of 32 bytes.
    Report(args.count * kLatencyBytes, extra);
    return kExitOk;
  }

  const Args& args;
  AgentHarness& harness;
  TerminalSim& sim;
  const Clock::time_point deadline;
  Clock::time_point started;
  double cpuBefore = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    std::fputs(cUsage, stderr);
    return kExitUsage;
  }
  HarnessOptions options;
  options.agentPath = args.agent;
  // The harness starts the agent on a pseudo-terminal whose master side the simulator serves.
  AgentHarness harness(options);
  if (!harness.Start()) {
    std::fprintf(stderr, "termsim: %s\n", harness.LastError().c_str());
    return kExitSetup;
  }
  SimOptions simOptions;
  simOptions.bytesPerSecond = args.rate;
  int status = kExitFailed;
  {
    TerminalSim sim(harness.MasterFd(), simOptions);  // gone before the harness closes its descriptor
    status = Session(args, harness, sim).Run();
  }
  harness.Stop();
  return status;
}
