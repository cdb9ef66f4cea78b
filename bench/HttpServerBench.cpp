// kx_http_server_bench: the HTTP server under load on 127.0.0.1, beside
// nginx on the same machine in the same run. Each scene runs against our
// server (THttpServer over the real system object and socket interface,
// driven by a caller that answers every request at once: with a 100-byte
// body, or for "big.bin" with that file) and against nginx (one worker, the
// same 100-byte body, the same file with sendfile off), when nginx is
// installed:
//   - keep-alive: 16 clients, and then one, each sending its next request
//     as soon as its reply is whole: requests a second, requests completed
//     per client (min / median / max) and the worst wait for one reply
//     (three rounds in turn with nginx's, the median round kept);
//   - idle: 64 keep-alive clients that have each had one reply and then
//     send nothing, and no client at all: the server's processor time as a
//     share of one core and its wake-ups a second (voluntary context
//     switches of our server's thread, of nginx's processes);
//   - file: one keep-alive client fetching the 24 MiB file again and again:
//     bytes a second (in rounds, as keep-alive);
//   - drip: 64 clients that send their request heads one byte at a time and
//     never finish them (closed, they come back), and one well-behaved
//     client that sends a whole request on a new connection every 50 ms:
//     how many of its requests were served, and the 95th percentile of
//     their times from connect to reply;
//   - slow readers: 64 clients fetching the file over a small receive
//     window, each emptying its socket only every few seconds (started
//     again when closed or done), while a good client asks on a new
//     connection every 100 ms; our server keeps 64 places here, so the slow
//     readers hold them all: how many of the good client's requests were
//     served;
//   - burst: 1000 connections, each sending one GET at once: how many
//     replies came whole;
//   - flood: 1000 silent connections (back at once when closed) beside a
//     good client asking every 20 ms on its kept connection and every
//     tenth time on a new one: how many of its requests were served.
// Prints one table. --quick: short scenes and small crowds, for a smoke run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "platform/IFileSystem.h"
#include "platform/ISystem.h"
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
constexpr size_t kSlowReaders = 64;
constexpr auto kWellBehavedPause = std::chrono::milliseconds(50);
constexpr auto kGoodClientPause = std::chrono::milliseconds(100);  // among slow readers
constexpr auto kKeptPause = std::chrono::milliseconds(20);         // during the flood
constexpr int kFreshEvery = 10;  // during the flood, every tenth request on a new connection
constexpr int kReplyWaitMs = 2000;  // a client's wait for one reply; longer is a failure
constexpr int kSlowReaderWindow = 32 * 1024;  // a slow reader's receive buffer
constexpr double kCrowdSeconds = 20;  // the most a burst waits for its replies
constexpr int kNginxConnections = 4096;

// The targets the server is held to.
constexpr double kThroughputShareTarget = 0.6;  // of nginx's requests a second, 16 clients
constexpr double kOneClientShareTarget = 0.5;   // of nginx's requests a second, one client
constexpr double kFileShareTarget = 0.8;        // of nginx's bytes a second
constexpr double kFairnessTarget = 0.8;         // per-client min over median
constexpr double kWorstWaitTargetMs = 100;
constexpr double kIdlePercentTarget = 2.0;
constexpr double kIdleWakeUpsTarget = 50;  // a second
constexpr double kDripP95TargetMs = 100;
constexpr double kSlowReadersServedTarget = 0.9;
constexpr double kBurstServedTarget = 0.99;
constexpr double kFloodServedTarget = 0.99;

const std::string kBody(100, 'b');
const char* const kFileName = "big.bin";

struct Settings {
  int rounds = 3;  // of each rate, taken in turn with nginx's; the median counts
  double keepAliveSeconds = 5;
  double idleSeconds = 5;
  double fileSeconds = 5;
  double dripSeconds = 6;
  std::chrono::milliseconds dripPause{1000};  // between two bytes of one dripper
  double slowSeconds = 15;
  // How often a slow reader empties its socket (the complaint's readers
  // did every 15 s; 3 s keeps the scene short and still leaves every
  // reply standing for far longer than the server's no-progress limit).
  std::chrono::milliseconds slowPause{3000};
  size_t fileBytes = 24u << 20;
  size_t burst = 1000;
  size_t flood = 1000;
  double floodSeconds = 10;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Request(std::string const& agent) {
  return "GET /get?name=f.bin&terminalSN=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent + "\r\n\r\n";
}

// The file's request: our server reads the name, nginx the path.
std::string FileRequest(std::string const& agent) {
  return std::string("GET /") + kFileName + "?name=" + kFileName +
         "&terminalSN=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent + "\r\n\r\n";
}

// The file's bytes: a pattern no shift of itself matches.
std::string FileBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// A line's number from a /proc status file, -1 when missing.
long StatusField(std::string const& path, std::string const& key) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

long VoluntarySwitches(std::string const& dir) { return StatusField(dir + "/status", "voluntary_ctxt_switches:"); }

// ------------------------------------------------------------------ clients

// A blocking client socket with the reply wait as its time-outs; window
// non-zero: its receive buffer, set before the connection is made.
int Connect(unsigned short port, int window = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (window > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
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

// Reads one reply with a Content-Length body that should be expected
// (compared as it comes, not kept); pending keeps what came beyond it.
// False on a close, an error, a time-out or another body.
bool ReadReply(int fd, std::string& pending, std::string const& expected = kBody) {
  thread_local std::vector<char> buffer(256 * 1024);
  size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), 4096, 0);
    if (n <= 0) return false;
    pending.append(buffer.data(), static_cast<size_t>(n));
  }
  std::string head = pending.substr(0, headEnd);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return false;
  const size_t length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
  bool same = head.compare(0, 12, "http/1.1 200") == 0 && length == expected.size();
  size_t at = std::min(pending.size() - (headEnd + 4), length);
  same = same && pending.compare(headEnd + 4, at, expected, 0, at) == 0;
  pending.erase(0, headEnd + 4 + at);
  while (at < length) {
    const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), length - at), 0);
    if (n <= 0) return false;
    same = same && at + static_cast<size_t>(n) <= expected.size() &&
           std::memcmp(buffer.data(), expected.data() + at, static_cast<size_t>(n)) == 0;
    at += static_cast<size_t>(n);
  }
  return same;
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

KeepAlive RunKeepAlive(unsigned short port, double seconds, size_t count) {
  std::vector<long> done(count, 0);
  std::vector<double> worst(count, 0);
  std::vector<long> failed(count, 0);
  std::atomic<size_t> connected{0};
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> clients;
  for (size_t i = 0; i < count; ++i) {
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
  while (connected < count) std::this_thread::yield();
  const auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (std::thread& client : clients) client.join();
  const double took = Seconds(Clock::now() - start);
  KeepAlive result;
  long total = 0;
  for (size_t i = 0; i < count; ++i) {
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

// One keep-alive client fetching the file again and again for the given
// time (at least once): bytes a second, 0 when a reply failed.
double RunFile(unsigned short port, double seconds, std::string const& file) {
  const int fd = Connect(port);
  if (fd < 0) return 0;
  const std::string request = FileRequest("file");
  std::string pending;
  size_t bytes = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool ok = true;
  do {
    ok = SendAll(fd, request) && ReadReply(fd, pending, file);
    bytes += file.size();
  } while (ok && Clock::now() < end);
  const double took = Seconds(Clock::now() - start);
  ::close(fd);
  return ok ? static_cast<double>(bytes) / took : 0;
}

struct Served {
  long asked = 0;
  long served = 0;
  double Share() const { return asked > 0 ? static_cast<double>(served) / static_cast<double>(asked) : 0; }
};

// One GET on a new connection; whether its whole reply came in time.
bool FreshGet(unsigned short port, std::string const& agent) {
  const int fd = Connect(port);
  std::string pending;
  const bool ok = fd >= 0 && SendAll(fd, Request(agent)) && ReadReply(fd, pending);
  if (fd >= 0) ::close(fd);
  return ok;
}

// Slow readers fetch the file over a small window, each emptying its socket
// every slowPause (in turn, spread over the pause) and starting again on a
// new connection when closed (a window or so each pause, no reply ends
// within a scene); a good client asks on a new connection every
// kGoodClientPause meanwhile.
Served RunSlowReaders(unsigned short port, Settings const& settings) {
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::thread readers([&] {
    struct Reader {
      int fd = -1;
      Clock::time_point due;
    };
    const std::string request = FileRequest("slow");
    const auto open = [&](Reader& r) {
      r.fd = Connect(port, kSlowReaderWindow);
      if (r.fd >= 0 && !SendAll(r.fd, request)) {
        ::close(r.fd);
        r.fd = -1;
      }
    };
    std::vector<Reader> all(kSlowReaders);
    const auto start = Clock::now();
    for (size_t i = 0; i < all.size(); ++i) {
      open(all[i]);
      all[i].due = start + settings.slowPause * (i + 1) / all.size();
    }
    started = true;
    std::vector<char> buffer(64 * 1024);
    while (!stop) {
      const auto now = Clock::now();
      for (Reader& r : all) {
        if (now < r.due) continue;
        r.due = now + settings.slowPause;
        bool again = r.fd < 0;
        for (int reads = 0; !again && reads < 1024; ++reads) {  // empties the socket
          const ssize_t n = ::recv(r.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          again = n <= 0;
        }
        if (again) {
          if (r.fd >= 0) ::close(r.fd);
          open(r);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (Reader& r : all) {
      if (r.fd >= 0) ::close(r.fd);
    }
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // their replies stand still by now

  Served result;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(settings.slowSeconds));
  while (Clock::now() < end) {
    ++result.asked;
    result.served += FreshGet(port, "good") ? 1 : 0;
    std::this_thread::sleep_for(kGoodClientPause);
  }
  stop = true;
  readers.join();
  return result;
}

// count connections, each made and then sending one GET at once: how many
// had their whole reply within kCrowdSeconds.
Served RunBurst(unsigned short port, size_t count) {
  std::vector<int> fds;
  fds.reserve(count);
  for (size_t i = 0; i < count; ++i) fds.push_back(Connect(port));
  const std::string request = Request("burst");
  std::vector<bool> sent(count, false);
  for (size_t i = 0; i < count; ++i) sent[i] = fds[i] >= 0 && SendAll(fds[i], request);
  Served result;
  result.asked = static_cast<long>(count);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(kCrowdSeconds));
  for (size_t i = 0; i < count; ++i) {
    std::string pending;
    if (sent[i] && Clock::now() < deadline && ReadReply(fds[i], pending)) ++result.served;
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return result;
}

// count silent connections, made again at once when closed, beside a good
// client asking every kKeptPause on its kept connection (made again when
// it fails) and every kFreshEvery-th time on a new one.
Served RunFlood(unsigned short port, Settings const& settings) {
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::thread flood([&] {
    std::vector<int> silent;
    for (size_t i = 0; i < settings.flood && !stop; ++i) silent.push_back(Connect(port));
    started = true;
    while (!stop) {
      for (int& fd : silent) {
        char byte;
        if (fd >= 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) fd = Connect(port);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int fd : silent) {
      if (fd >= 0) ::close(fd);
    }
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every one in by now

  Served result;
  const std::string request = Request("good");
  int kept = -1;
  std::string pending;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(settings.floodSeconds));
  while (Clock::now() < end) {
    ++result.asked;
    if (result.asked % kFreshEvery == 0) {
      result.served += FreshGet(port, "good") ? 1 : 0;
    } else {
      if (kept < 0) {
        kept = Connect(port);
        pending.clear();
      }
      if (kept >= 0 && SendAll(kept, request) && ReadReply(kept, pending)) {
        ++result.served;
      } else if (kept >= 0) {
        ::close(kept);
        kept = -1;
      }
    }
    std::this_thread::sleep_for(kKeptPause);
  }
  if (kept >= 0) ::close(kept);
  stop = true;
  flood.join();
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
// answered at once, one for kFileName with that file of directory dir.
// places non-zero: the most customers at once, else the server's default.
class OurServer {
 public:
  OurServer(std::string const& dir, uint32_t places = 0) : port(FreePort()) {
    thread = std::thread([this, dir, places] {
      IFileSystem* files = nullptr;
      ISystem* system = ISystem::Instance();
      if (system->MountFileSystem(dir.c_str(), &files) != ERROR_NONE) files = nullptr;
      {
        THttpServer server(port, 0, true);
        if (places > 0) server.SetMaxCustomers(places);
        pthread_getcpuclockid(pthread_self(), &cpuClock);
        threadId = static_cast<long>(::syscall(SYS_gettid));
        ready = true;
        std::string name, serial;
        HTTP_REQUEST_TYPE type = HTTP_REQUEST_INVALID;
        T_BinaryData content;
        const T_BinaryData body(kBody);
        const std::string fileName(kFileName);
        while (!stopping) {
          if (server.GetRequest(name, type, serial, content) != ERROR_NONE) continue;
          // A client gone is the client's matter.
          if (files != nullptr && content.Length() == fileName.size() &&
              std::memcmp(content.GetData(), fileName.data(), fileName.size()) == 0) {
            static_cast<void>(
                server.DeliverFileReply(name, std::unique_ptr<IFileReadable>(files->OpenForRead(kFileName))));
          } else {
            static_cast<void>(server.DeliverBinaryReply(name, body));
          }
        }
      }
      if (files != nullptr) static_cast<void>(system->UnmountFileSystem(files));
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
  // The server thread's wake-ups so far.
  long WakeUps() const { return VoluntarySwitches("/proc/self/task/" + std::to_string(threadId)); }

 private:
  unsigned short port;
  clockid_t cpuClock{};
  std::atomic<long> threadId{0};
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

// nginx with one worker in a temporary directory, until destroyed; it
// serves kFileName from directory files, with sendfile off.
class Nginx {
 public:
  Nginx(std::string const& program, std::string const& files) : port(FreePort()) {
    char pattern[] = "/tmp/kx-nginx-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process on;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log;\n"
        // Room for the burst and the flood: near its limit, nginx closes the
        // connections that have not sent a request yet (with 1024, the
        // burst's first 64).
        << "events { worker_connections " << kNginxConnections << "; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
        << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
        << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
        << "  scgi_temp_path " << dir << "/scgi;\n  sendfile off;\n"
        // The queue of connections not yet accepted as long as our server's.
        << "  server {\n    listen 127.0.0.1:" << port << " backlog=" << SOMAXCONN << ";\n"
        << "    location / { default_type text/plain; return 200 \"" << kBody << "\"; }\n"
        << "    location = /" << kFileName << " { root " << files << "; }\n  }\n}\n";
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
    for (int child : Children()) total += Schedstat(child);
    return total;
  }
  // Wake-ups of the master and its workers so far.
  long WakeUps() const {
    long total = VoluntarySwitches("/proc/" + std::to_string(pid));
    for (int child : Children()) total += VoluntarySwitches("/proc/" + std::to_string(child));
    return total;
  }

 private:
  std::vector<int> Children() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<int> children;
    for (int child; in >> child;) children.push_back(child);
    return children;
  }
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

// A directory of its own under /tmp that every user may read (nginx's
// worker runs as another), removed with what it holds; its path is empty
// when it could not be made.
class FilesDir {
 public:
  FilesDir() {
    char pattern[] = "/tmp/kx-http-files-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    path = pattern;
    static_cast<void>(::chmod(pattern, 0755));  // on failure only nginx's file rows are lost
  }
  ~FilesDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  FilesDir(const FilesDir&) = delete;
  FilesDir& operator=(const FilesDir&) = delete;

  std::string const& Path() const { return path; }

 private:
  std::string path;
};

// ------------------------------------------------------------------ table

struct Figures {
  KeepAlive keepAlive;
  KeepAlive one;            // a single keep-alive client
  double alonePercent = 0;  // idle without clients
  double aloneWakeUps = 0;  // a second
  double idlePercent = 0;   // idle with kIdleClients silent keep-alive clients
  double idleWakeUps = 0;   // a second
  bool idleOk = false;
  double fileRate = 0;  // bytes a second
  Drip drip;
  Served slow;
  Served burst;
  Served flood;
};

// A server to measure: where it listens, and its processor time and
// wake-ups so far. slowPort: where it listens for the slow readers.
struct Peer {
  unsigned short port;
  unsigned short slowPort;
  std::function<double()> cpuSeconds;
  std::function<long()> wakeUps;
};

// A scene taken in rounds, the peers' turns alternating (nginx first,
// then ours first, and so on) so that a change of the machine's load
// weighs on both alike: each peer keeps its median round by key.
template <typename Result>
void InRounds(std::vector<Peer> const& peers, std::vector<Figures*> const& figures, int rounds,
              std::function<Result(Peer const&)> const& run, std::function<double(Result const&)> const& key,
              Result Figures::*member) {
  std::vector<std::vector<Result>> taken(peers.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t turn = 0; turn < peers.size(); ++turn) {
      const size_t i = round % 2 == 0 ? turn : peers.size() - 1 - turn;
      taken[i].push_back(run(peers[i]));
    }
  }
  for (size_t i = 0; i < peers.size(); ++i) {
    std::vector<Result>& results = taken[i];
    std::sort(results.begin(), results.end(), [&](Result const& a, Result const& b) { return key(a) < key(b); });
    figures[i]->*member = results[results.size() / 2];
  }
}

// Every scene against each peer in turn, nginx first, so that the two
// figures of a row are taken in the same minute; the rates in rounds.
void Measure(std::vector<Peer> const& peers, std::vector<Figures*> const& figures, Settings const& settings,
             std::string const& file) {
  const auto idle = [&](Peer const& peer, double& percent, double& wakeUps) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settled
    const double cpu = peer.cpuSeconds();
    const long woken = peer.wakeUps();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.idleSeconds));
    const double took = Seconds(Clock::now() - start);
    percent = 100 * (peer.cpuSeconds() - cpu) / took;
    wakeUps = static_cast<double>(peer.wakeUps() - woken) / took;
  };
  const auto each = [&](std::function<void(Peer const&, Figures&)> const& scene) {
    for (size_t i = 0; i < peers.size(); ++i) scene(peers[i], *figures[i]);
  };
  const auto rate = [](KeepAlive const& k) { return k.perSecond; };
  each([&](Peer const& p, Figures& f) { RunIdle(p.port, 0, [&] { idle(p, f.alonePercent, f.aloneWakeUps); }); });
  InRounds<KeepAlive>(
      peers, figures, settings.rounds,
      [&](Peer const& p) { return RunKeepAlive(p.port, settings.keepAliveSeconds, kKeepAliveClients); }, rate,
      &Figures::keepAlive);
  InRounds<KeepAlive>(
      peers, figures, settings.rounds,
      [&](Peer const& p) { return RunKeepAlive(p.port, settings.keepAliveSeconds, 1); }, rate, &Figures::one);
  each([&](Peer const& p, Figures& f) {
    f.idleOk = RunIdle(p.port, kIdleClients, [&] { idle(p, f.idlePercent, f.idleWakeUps); });
  });
  InRounds<double>(
      peers, figures, settings.rounds, [&](Peer const& p) { return RunFile(p.port, settings.fileSeconds, file); },
      [](double r) { return r; }, &Figures::fileRate);
  each([&](Peer const& p, Figures& f) { f.drip = RunDrip(p.port, settings); });
  each([&](Peer const& p, Figures& f) { f.slow = RunSlowReaders(p.slowPort, settings); });
  each([&](Peer const& p, Figures& f) { f.burst = RunBurst(p.port, settings.burst); });
  each([&](Peer const& p, Figures& f) { f.flood = RunFlood(p.port, settings); });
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
  // Ours over nginx's against a share of it as the target, with the ratio.
  const auto ratio = [&](std::function<double(Figures const&)> const& figure, double target) {
    if (!nginx) return std::string("-");
    const double theirs = figure(*nginx);
    const double share = theirs > 0 ? figure(ours) / theirs : 0;
    return yes(theirs > 0 && share >= target) + Format(" (%.2f)", share);
  };
  const auto served = [&](Served const& s, double target) {
    return yes(s.asked > 0 && s.Share() >= target) + Format(" (%.3f)", s.Share());
  };
  const auto count = [](Served const& s) {
    return Format("%.0f of %.0f", static_cast<double>(s.served), static_cast<double>(s.asked));
  };
  std::printf("| figure | kx server | nginx | target | |\n|---|---|---|---|---|\n");
  const KeepAlive& k = ours.keepAlive;
  Row("16 keep-alive clients: requests a second", Format("%.0f", k.perSecond),
      peer([](Figures const& f) { return Format("%.0f", f.keepAlive.perSecond); }),
      Format(">= %.2f of nginx", kThroughputShareTarget),
      ratio([](Figures const& f) { return f.keepAlive.perSecond; }, kThroughputShareTarget));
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
  Row("1 keep-alive client: requests a second", Format("%.0f", ours.one.perSecond),
      peer([](Figures const& f) { return Format("%.0f", f.one.perSecond); }),
      Format(">= %.2f of nginx", kOneClientShareTarget),
      ratio([](Figures const& f) { return f.one.failures == 0 ? f.one.perSecond : 0; }, kOneClientShareTarget));
  Row("idle, no clients: share of a core", Format("%.2f %%", ours.alonePercent),
      peer([](Figures const& f) { return Format("%.2f %%", f.alonePercent); }), "-", "-");
  Row("idle, 64 silent keep-alive clients: share of a core",
      ours.idleOk ? Format("%.2f %%", ours.idlePercent) : "clients not served",
      peer([](Figures const& f) { return f.idleOk ? Format("%.2f %%", f.idlePercent) : "clients not served"; }),
      Format("< %.0f %%", kIdlePercentTarget), yes(ours.idleOk && ours.idlePercent < kIdlePercentTarget));
  Row("idle, no clients: wake-ups a second", Format("%.1f", ours.aloneWakeUps),
      peer([](Figures const& f) { return Format("%.1f", f.aloneWakeUps); }), Format("<= %.0f", kIdleWakeUpsTarget),
      yes(ours.aloneWakeUps <= kIdleWakeUpsTarget));
  Row("idle, 64 silent keep-alive clients: wake-ups a second",
      ours.idleOk ? Format("%.1f", ours.idleWakeUps) : "clients not served",
      peer([](Figures const& f) { return f.idleOk ? Format("%.1f", f.idleWakeUps) : "clients not served"; }),
      Format("<= %.0f", kIdleWakeUpsTarget), yes(ours.idleOk && ours.idleWakeUps <= kIdleWakeUpsTarget));
  Row("24 MiB file, one keep-alive client (nginx: sendfile off): MiB a second",
      Format("%.0f", ours.fileRate / (1 << 20)),
      peer([](Figures const& f) { return Format("%.0f", f.fileRate / (1 << 20)); }),
      Format(">= %.2f of nginx", kFileShareTarget),
      ratio([](Figures const& f) { return f.fileRate; }, kFileShareTarget));
  Row("64 drippers: well-behaved requests served",
      Format("%.0f of %.0f", ours.drip.served, ours.drip.asked),
      peer([](Figures const& f) { return Format("%.0f of %.0f", f.drip.served, f.drip.asked); }), "all",
      yes(ours.drip.served == ours.drip.asked));
  Row("64 drippers: well-behaved p95, connect to reply", Format("%.1f ms", ours.drip.p95Ms),
      peer([](Figures const& f) { return Format("%.1f ms", f.drip.p95Ms); }), Format("< %.0f ms", kDripP95TargetMs),
      yes(ours.drip.served > 0 && ours.drip.p95Ms < kDripP95TargetMs));
  Row("64 slow readers holding all 64 of our places (nginx: " + std::to_string(kNginxConnections) +
          "): good requests served",
      count(ours.slow),
      peer([&](Figures const& f) { return count(f.slow); }), Format(">= %.2f", kSlowReadersServedTarget),
      served(ours.slow, kSlowReadersServedTarget));
  Row("burst of simultaneous GETs: served", count(ours.burst), peer([&](Figures const& f) { return count(f.burst); }),
      Format(">= %.2f", kBurstServedTarget), served(ours.burst, kBurstServedTarget));
  Row("flood of silent connections: good requests served", count(ours.flood),
      peer([&](Figures const& f) { return count(f.flood); }), Format(">= %.2f", kFloodServedTarget),
      served(ours.flood, kFloodServedTarget));
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      settings.rounds = 1;
      settings.keepAliveSeconds = 0.3;
      settings.idleSeconds = 0.3;
      settings.fileSeconds = 0;  // one fetch
      settings.dripSeconds = 0.4;
      settings.dripPause = std::chrono::milliseconds(50);
      settings.slowSeconds = 0.5;
      settings.slowPause = std::chrono::milliseconds(1500);  // still beyond the no-progress limit
      settings.burst = 100;
      settings.flood = 100;
      settings.floodSeconds = 0.3;
    } else {
      std::fprintf(stderr, "usage: kx_http_server_bench [--quick]\n");
      return kExitUsage;
    }
  }
  kxbench::UseLoopbackDevices();

  // The file both servers serve, in a directory of its own.
  const FilesDir files;
  const std::string& dir = files.Path();
  const std::string file = FileBytes(settings.fileBytes);
  if (dir.empty() || !(std::ofstream(dir + "/" + kFileName, std::ios::binary) << file)) {
    std::fprintf(stderr, "the file could not be written\n");
    return kExitFailed;
  }

  std::optional<Figures> nginxFigures;
  Figures ours;
  {
    std::vector<Peer> peers;
    std::vector<Figures*> figures;
    std::optional<Nginx> nginx;
    const std::string program = FindNginx();
    if (!program.empty()) {
      nginx.emplace(program, dir);
      if (nginx->Running()) {
        nginxFigures.emplace();
        peers.push_back({nginx->Port(), nginx->Port(), [&] { return nginx->CpuSeconds(); },
                         [&] { return nginx->WakeUps(); }});
        figures.push_back(&*nginxFigures);
      } else {
        std::fprintf(stderr, "nginx (%s) did not start: its rows are left out\n", program.c_str());
      }
    }
    OurServer server(dir);
    OurServer crowded(dir, static_cast<uint32_t>(kSlowReaders));  // the slow readers hold every place
    if (!WaitForPort(server.Port()) || !WaitForPort(crowded.Port())) {
      std::fprintf(stderr, "the server does not accept clients\n");
      return kExitFailed;
    }
    peers.push_back({server.Port(), crowded.Port(), [&] { return server.CpuSeconds(); },
                     [&] { return server.WakeUps(); }});
    figures.push_back(&ours);
    Measure(peers, figures, settings, file);
  }
  PrintTable(ours, nginxFigures);
  return ours.keepAlive.perSecond > 0 && ours.drip.served > 0 ? kExitOk : kExitFailed;
}
