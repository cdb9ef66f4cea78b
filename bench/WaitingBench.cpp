// What waiting costs: the processor time of an idle HTTP server that polls
// for clients, and of an HTTP client waiting for a slow reply, as a share
// of the wall time they wait (counter "cpu_per_wall"; 1 is a whole core).
// Both run over the real system object and TCP socket interface on
// 127.0.0.1; the slow server is a plain socket in a thread of its own, whose
// time is not counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/ErrorCodes.h"
#include "http/THttpClient.h"
#include "http/THttpServer.h"
#include "bench/LoopbackDevices.h"

namespace {

using kxbench::FreePort;
using kxbench::UseLoopbackDevices;

constexpr int kReplyDelayMs = 100;  // the slow server's pause before it answers
const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Processor and wall time of the benchmark's thread over its loop.
class Share {
 public:
  Share() : cpu(ThreadCpuSeconds()), wall(std::chrono::steady_clock::now()) {}
  void Report(benchmark::State& state) const {
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    state.counters["cpu_per_wall"] = wallSeconds > 0 ? (ThreadCpuSeconds() - cpu) / wallSeconds : 0;
  }

 private:
  double cpu;
  std::chrono::steady_clock::time_point wall;
};

// Each iteration is one polling step of a server that no client calls.
void BM_IdleServer(benchmark::State& state) {
  UseLoopbackDevices();
  THttpServer server(FreePort(), 0, true);
  std::string name, serial;
  HTTP_REQUEST_TYPE type = HTTP_REQUEST_INVALID;
  T_BinaryData content;
  const Share share;
  for (auto _ : state) {
    if (server.GetRequest(name, type, serial, content) == ERROR_NONE) state.SkipWithError("a request came");
  }
  share.Report(state);
}
BENCHMARK(BM_IdleServer)->UseRealTime();

// Answers each connection's request kReplyDelayMs after it came, until
// stopped; the listening socket is the benchmark's.
class SlowServer {
 public:
  SlowServer() : listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 4) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
    thread = std::thread([this] { Serve(); });
  }
  ~SlowServer() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);  // ends the accept
    thread.join();
    ::close(listener);
  }
  SlowServer(const SlowServer&) = delete;
  SlowServer& operator=(const SlowServer&) = delete;

  unsigned short Port() const { return port; }

 private:
  void Serve() {
    while (!stopping) {
      const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::string request;
      char buffer[4096];
      for (ssize_t n; request.find("\r\n\r\n") == std::string::npos && (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;) {
        request.append(buffer, static_cast<size_t>(n));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kReplyDelayMs));
      static_cast<void>(::send(peer, kReply.data(), kReply.size(), MSG_NOSIGNAL));
      ::close(peer);
    }
  }

  int listener;  // owned
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// Each iteration is one exchange whose reply comes kReplyDelayMs late.
void BM_ClientWaitingForASlowReply(benchmark::State& state) {
  UseLoopbackDevices();
  SlowServer slow;
  THttpClient client("kx-bench/1.0", "http://127.0.0.1:" + std::to_string(slow.Port()) + "/slow", 5000, nullptr);
  std::string reply;
  const Share share;
  for (auto _ : state) {
    if (client.Post(std::string(), reply, false) != ERROR_NONE || reply != "ok") state.SkipWithError("no reply");
  }
  share.Report(state);
}
BENCHMARK(BM_ClientWaitingForASlowReply)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
