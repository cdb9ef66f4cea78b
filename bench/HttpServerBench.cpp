// kx_http_server_bench: the HTTP server under load on 127.0.0.1, beside
// nginx on the same machine in the same run. Three scenes, each against our
// server (THttpServer over the real system object and socket interface,
// driven by a caller that answers every request at once with a 100-byte
// body) and against nginx (one worker, the same 100-byte body), when nginx
// is installed:
//   - keep-alive: 16 clients, each sending its next request as soon as its
//     reply is whole: requests a second, requests completed per client
//     (min / median / max) and the worst wait for one reply;
//   - idle: 64 keep-alive clients that have each had one reply and then
//     send nothing: the server's processor time as a share of one core,
//     beside the same without any client (what the pause between polling
//     steps costs by itself on this machine);
//   - drip: 64 clients that send their request heads one byte at a time and
//     never finish them (closed, they come back), and one well-behaved
//     client that sends a whole request on a new connection every 50 ms:
//     how many of its requests were served, and the 95th percentile of
//     their times from connect to reply.
// Prints one table. --quick: short scenes, for a smoke run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ErrorCodes.h"
#include "http/THttpServer.h"
#include "bench/LoopbackDevices.h"

namespace {

using kxbench::FreePort;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int kExitOk = 0;      // every figure was taken (targets met or not)
constexpr int kExitFailed = 1;  // our server could not be measured
constexpr int kExitUsage = 2;

constexpr size_t kKeepAliveClients = 16;
constexpr size_t kIdleClients = 64;
constexpr size_t kDrippers = 64;
constexpr auto kWellBehavedPause = std::chrono::milliseconds(50);
constexpr int kReplyWaitMs = 2000;  // a client's wait for one reply; longer is a failure

// The targets the server is held to.
constexpr double kThroughputShareTarget = 0.25;  // of nginx's requests a second
constexpr double kFairnessTarget = 0.8;          // per-client min over median
constexpr double kWorstWaitTargetMs = 100;
constexpr double kIdlePercentTarget = 2.0;
constexpr double kDripP95TargetMs = 100;

const std::string kBody(100, 'b');

struct Settings {
  double keepAliveSeconds = 5;
  double idleSeconds = 5;
  double dripSeconds = 6;
  std::chrono::milliseconds dripPause{1000};  // between two bytes of one dripper
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Request(std::string const& agent) {
  return "GET /get?name=f.bin&terminalSN=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent + "\r\n\r\n";
}

// ------------------------------------------------------------------ clients

int Connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval wait{kReplyWaitMs / 1000, (kReplyWaitMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string const& text) {
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one reply with a Content-Length body; pending keeps what came
// beyond it. False on a close, an error, a time-out or another body.
bool ReadReply(int fd, std::string& pending) {
  size_t headEnd;
  char buffer[4096];
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
  }
  std::string head = pending.substr(0, headEnd);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return false;
  const size_t length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
  const size_t end = headEnd + 4 + length;
  while (pending.size() < end) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
  }
  const bool ok = head.compare(0, 12, "http/1.1 200") == 0 && pending.compare(headEnd + 4, length, kBody) == 0;
  pending.erase(0, end);
  return ok;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

struct KeepAlive {
  double perSecond = 0;
  long minDone = 0, medianDone = 0, maxDone = 0;
  double worstWaitMs = 0;
  long failures = 0;
};

KeepAlive RunKeepAlive(unsigned short port, double seconds) {
  std::vector<long> done(kKeepAliveClients, 0);
  std::vector<double> worst(kKeepAliveClients, 0);
  std::vector<long> failed(kKeepAliveClients, 0);
  std::atomic<size_t> connected{0};
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kKeepAliveClients; ++i) {
    clients.emplace_back([&, i] {
      const int fd = Connect(port);
      ++connected;
      while (!go) std::this_thread::yield();
      if (fd < 0) {
        ++failed[i];
        return;
      }
      const std::string request = Request("c" + std::to_string(i));
      std::string pending;
      while (Clock::now() < end) {
        const auto start = Clock::now();
        if (!SendAll(fd, request) || !ReadReply(fd, pending)) {
          ++failed[i];
          break;
        }
        worst[i] = std::max(worst[i], Millis(Clock::now() - start).count());
        ++done[i];
      }
      ::close(fd);
    });
  }
  while (connected < kKeepAliveClients) std::this_thread::yield();
  const auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (std::thread& client : clients) client.join();
  const double took = Seconds(Clock::now() - start);
  KeepAlive result;
  long total = 0;
  for (size_t i = 0; i < kKeepAliveClients; ++i) {
    total += done[i];
    result.failures += failed[i];
    result.worstWaitMs = std::max(result.worstWaitMs, worst[i]);
  }
  std::vector<long> sorted = done;
  std::sort(sorted.begin(), sorted.end());
  result.minDone = sorted.front();
  result.medianDone = sorted[sorted.size() / 2];
  result.maxDone = sorted.back();
  result.perSecond = static_cast<double>(total) / took;
  return result;
}

// Opens count idle clients, each with one reply had; measure runs while
// they are silent. False when a client could not be served.
bool RunIdle(unsigned short port, size_t count, std::function<void()> const& measure) {
  std::vector<int> fds;
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i) {
    const int fd = Connect(port);
    std::string pending;
    ok = fd >= 0 && SendAll(fd, Request("idle" + std::to_string(i))) && ReadReply(fd, pending);
    if (fd >= 0) fds.push_back(fd);
  }
  if (ok) measure();
  for (int fd : fds) ::close(fd);
  return ok;
}

struct Drip {
  int asked = 0;
  int served = 0;
  double p95Ms = 0;
};

Drip RunDrip(unsigned short port, Settings const& settings) {
  std::atomic<bool> stop{false};
  // The drippers, in one thread: a byte each per pause, back when closed.
  std::thread drippers([&] {
    const std::string head = Request("drip") + std::string(4000, 'x');  // never reaches its end in time
    std::vector<int> fds(kDrippers, -1);
    std::vector<size_t> sent(kDrippers, 0);
    auto next = Clock::now();
    while (!stop) {
      for (size_t i = 0; i < kDrippers; ++i) {
        char byte;
        if (fds[i] >= 0 && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) == 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
        if (fds[i] < 0) {
          fds[i] = Connect(port);
          sent[i] = 0;
        }
        if (fds[i] >= 0 && sent[i] < head.size() && ::send(fds[i], head.data() + sent[i], 1, MSG_NOSIGNAL) == 1) {
          ++sent[i];
        }
      }
      next += settings.dripPause;
      while (!stop && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every place taken

  Drip result;
  std::vector<double> times;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(settings.dripSeconds));
  while (Clock::now() < end) {
    ++result.asked;
    const auto start = Clock::now();
    const int fd = Connect(port);
    std::string pending;
    if (fd >= 0 && SendAll(fd, Request("good")) && ReadReply(fd, pending)) {
      ++result.served;
      times.push_back(Millis(Clock::now() - start).count());
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(kWellBehavedPause);
  }
  stop = true;
  drippers.join();
  result.p95Ms = Percentile(times, 0.95);
  return result;
}

// ------------------------------------------------------------- our server

bool WaitForPort(unsigned short port) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    const int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The server and its caller in a thread of their own: every request is
// answered at once.
class OurServer {
 public:
  OurServer() : port(FreePort()) {
    thread = std::thread([this] {
      THttpServer server(port, 0, true);
      pthread_getcpuclockid(pthread_self(), &cpuClock);
      ready = true;
      std::string name, serial;
      HTTP_REQUEST_TYPE type = HTTP_REQUEST_INVALID;
      T_BinaryData content;
      const T_BinaryData body(kBody);
      while (!stopping) {
        if (server.GetRequest(name, type, serial, content) == ERROR_NONE) {
          static_cast<void>(server.DeliverBinaryReply(name, body));  // a client gone is the client's matter
        }
      }
    });
    while (!ready) std::this_thread::yield();
  }
  ~OurServer() {
    stopping = true;
    thread.join();
  }
  OurServer(const OurServer&) = delete;
  OurServer& operator=(const OurServer&) = delete;

  unsigned short Port() const { return port; }
  double CpuSeconds() const {
    timespec now{};
    ::clock_gettime(cpuClock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }

 private:
  unsigned short port;
  clockid_t cpuClock{};
  std::atomic<bool> ready{false};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// ------------------------------------------------------------------ nginx

std::string FindNginx() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return std::string();
}

// nginx with one worker in a temporary directory, until destroyed.
class Nginx {
 public:
  explicit Nginx(std::string const& program) : port(FreePort()) {
    char pattern[] = "/tmp/kx-nginx-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process on;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
        << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
        << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
        << "  scgi_temp_path " << dir << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    location / { default_type text/plain; return 200 \"" << kBody << "\"; }\n  }\n}\n";
    pid = ::fork();
    if (pid == 0) {
      const std::string conf = dir + "/nginx.conf";
      const std::string errors = dir + "/error.log";
      ::execl(program.c_str(), program.c_str(), "-p", dir.c_str(), "-e", errors.c_str(), "-c", conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0 && !WaitForPort(port)) Stop();
  }
  ~Nginx() {
    Stop();
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool Running() const { return pid > 0; }
  unsigned short Port() const { return port; }

  // Processor time of the master and its workers.
  double CpuSeconds() const {
    double total = Schedstat(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (int child; children >> child;) total += Schedstat(child);
    return total;
  }

 private:
  static double Schedstat(int process) {
    std::ifstream in("/proc/" + std::to_string(process) + "/schedstat");
    double nanoseconds = 0;
    in >> nanoseconds;
    return nanoseconds * 1e-9;
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  unsigned short port;
  std::string dir;
  pid_t pid = -1;
};

// ------------------------------------------------------------------ table

struct Figures {
  KeepAlive keepAlive;
  double alonePercent = 0;  // idle without clients: what the pause alone costs
  double idlePercent = 0;
  bool idleOk = false;
  Drip drip;
};

Figures Measure(unsigned short port, std::function<double()> const& cpuSeconds, Settings const& settings) {
  Figures f;
  const auto share = [&](double& percent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settled
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
    percent = 100 * (cpuSeconds() - cpu) / Seconds(Clock::now() - start);
  };
  RunIdle(port, 0, [&] { share(f.alonePercent); });
  f.keepAlive = RunKeepAlive(port, settings.keepAliveSeconds);
  f.idleOk = RunIdle(port, kIdleClients, [&] { share(f.idlePercent); });
  f.drip = RunDrip(port, settings);
  return f;
}

std::string Format(const char* format, double a, double b = 0, double c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

void Row(std::string const& figure, std::string const& ours, std::string const& nginx, std::string const& target,
         std::string const& verdict) {
  std::printf("| %s | %s | %s | %s | %s |\n", figure.c_str(), ours.c_str(), nginx.c_str(), target.c_str(),
              verdict.c_str());
}

void PrintTable(Figures const& ours, std::optional<Figures> const& nginx) {
  const std::string none = "(no nginx)";
  const auto peer = [&](std::function<std::string(Figures const&)> const& show) {
    return nginx ? show(*nginx) : none;
  };
  const auto yes = [](bool met) { return std::string(met ? "met" : "MISSED"); };
  std::printf("| figure | kx server | nginx | target | |\n|---|---|---|---|---|\n");
  const KeepAlive& k = ours.keepAlive;
  Row("16 keep-alive clients: requests a second", Format("%.0f", k.perSecond),
      peer([](Figures const& f) { return Format("%.0f", f.keepAlive.perSecond); }),
      Format(">= %.2f of nginx", kThroughputShareTarget),
      nginx ? yes(k.perSecond >= kThroughputShareTarget * nginx->keepAlive.perSecond) + Format(" (%.2f)", k.perSecond / nginx->keepAlive.perSecond)
            : "-");
  Row("requests completed per client, min / median / max",
      Format("%.0f / %.0f / %.0f", static_cast<double>(k.minDone), static_cast<double>(k.medianDone),
             static_cast<double>(k.maxDone)),
      peer([](Figures const& f) {
        return Format("%.0f / %.0f / %.0f", static_cast<double>(f.keepAlive.minDone),
                      static_cast<double>(f.keepAlive.medianDone), static_cast<double>(f.keepAlive.maxDone));
      }),
      Format("min >= %.1f of median", kFairnessTarget),
      yes(k.medianDone > 0 && static_cast<double>(k.minDone) >= kFairnessTarget * static_cast<double>(k.medianDone)));
  Row("worst wait for one reply", Format("%.1f ms", k.worstWaitMs),
      peer([](Figures const& f) { return Format("%.1f ms", f.keepAlive.worstWaitMs); }),
      Format("< %.0f ms", kWorstWaitTargetMs), yes(k.worstWaitMs < kWorstWaitTargetMs));
  Row("failed exchanges", Format("%.0f", static_cast<double>(k.failures)),
      peer([](Figures const& f) { return Format("%.0f", static_cast<double>(f.keepAlive.failures)); }), "0",
      yes(k.failures == 0));
  Row("idle, no clients: share of a core", Format("%.2f %%", ours.alonePercent),
      peer([](Figures const& f) { return Format("%.2f %%", f.alonePercent); }), "-", "-");
  Row("idle, 64 silent keep-alive clients: share of a core",
      ours.idleOk ? Format("%.2f %%", ours.idlePercent) : "clients not served",
      peer([](Figures const& f) { return f.idleOk ? Format("%.2f %%", f.idlePercent) : "clients not served"; }),
      Format("< %.0f %%", kIdlePercentTarget), yes(ours.idleOk && ours.idlePercent < kIdlePercentTarget));
  Row("64 drippers: well-behaved requests served",
      Format("%.0f of %.0f", ours.drip.served, ours.drip.asked),
      peer([](Figures const& f) { return Format("%.0f of %.0f", f.drip.served, f.drip.asked); }), "all",
      yes(ours.drip.served == ours.drip.asked));
  Row("64 drippers: well-behaved p95, connect to reply", Format("%.1f ms", ours.drip.p95Ms),
      peer([](Figures const& f) { return Format("%.1f ms", f.drip.p95Ms); }), Format("< %.0f ms", kDripP95TargetMs),
      yes(ours.drip.served > 0 && ours.drip.p95Ms < kDripP95TargetMs));
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      settings.keepAliveSeconds = 0.3;
      settings.idleSeconds = 0.3;
      settings.dripSeconds = 0.4;
      settings.dripPause = std::chrono::milliseconds(50);
    } else {
      std::fprintf(stderr, "usage: kx_http_server_bench [--quick]\n");
      return kExitUsage;
    }
  }
  kxbench::UseLoopbackDevices();

  std::optional<Figures> nginxFigures;
  const std::string program = FindNginx();
  if (!program.empty()) {
    Nginx nginx(program);
    if (nginx.Running()) {
      nginxFigures = Measure(nginx.Port(), [&] { return nginx.CpuSeconds(); }, settings);
    } else {
      std::fprintf(stderr, "nginx (%s) did not start: its rows are left out\n", program.c_str());
    }
  }
  Figures ours;
  {
    OurServer server;
    if (!WaitForPort(server.Port())) {
      std::fprintf(stderr, "the server does not accept clients\n");
      return kExitFailed;
    }
    ours = Measure(server.Port(), [&] { return server.CpuSeconds(); }, settings);
  }
  PrintTable(ours, nginxFigures);
  return ours.keepAlive.perSecond > 0 && ours.drip.served > 0 ? kExitOk : kExitFailed;
}
