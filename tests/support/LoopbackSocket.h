// Plain loopback TCP sockets for tests of code on real sockets: the far side
// of a call or a listen, written straight on the socket calls so that it
// shares nothing with the code under test. Every blocking step is bounded
// (socket time-outs, polls with a deadline), and WaitUntil bounds the
// polling loops of the tests themselves.
#ifndef KX_TESTS_SUPPORT_LOOPBACKSOCKET_H
#define KX_TESTS_SUPPORT_LOOPBACKSOCKET_H

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

constexpr int kLoopbackWaitMs = 5000;  // each blocking send, receive and connect
// How long WaitUntil, Accept and Receive wait unless told. They wait for
// something that should happen, so the bound only guards against a hang, and
// a loaded machine may hold either side up for seconds.
constexpr int kLoopbackEventWaitMs = 60000;
constexpr uint32_t kLoopbackHostOrder = 0x7F000001;  // 127.0.0.1, first octet in the top byte

// Calls done() until it is true or timeoutMs have passed, pausing 1 ms
// between calls; true when done() became true.
template <class Done>
bool WaitUntil(Done done, int timeoutMs = kLoopbackEventWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One owned socket on 127.0.0.1 (or none: Valid() false). Blocking, with
// send, receive and connect bounded by kLoopbackWaitMs.
class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  explicit LoopbackSocket(int fd) : fd(fd) {}
  ~LoopbackSocket() { Close(); }
  LoopbackSocket(LoopbackSocket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept {
    if (this != &other) {
      Close();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  LoopbackSocket(LoopbackSocket const&) = delete;
  LoopbackSocket& operator=(LoopbackSocket const&) = delete;

  // Bound to a port the system picks, listening unless listen is false (a
  // bound socket that does not listen holds its port, so calls to it are
  // refused and nobody else can take it meanwhile).
  static LoopbackSocket Bound(bool listen = true, bool reuseAddress = false) {
    LoopbackSocket s(NewSocket());
    if (reuseAddress) {
      const int on = 1;
      ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address = Address(0);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return LoopbackSocket();
    if (listen && ::listen(s.fd, 8) != 0) return LoopbackSocket();
    return s;
  }

  // A connected socket to 127.0.0.1:port, or none.
  static LoopbackSocket Connect(unsigned short port) {
    LoopbackSocket s(NewSocket());
    sockaddr_in address = Address(port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return LoopbackSocket();
    return s;
  }

  // The next peer of a listening socket, waiting at most timeoutMs.
  LoopbackSocket Accept(int timeoutMs = kLoopbackEventWaitMs) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) != 1) return LoopbackSocket();
    LoopbackSocket s(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (s.Valid()) SetTimeouts(s.fd);
    return s;
  }

  bool Valid() const { return fd >= 0; }
  int Fd() const { return fd; }

  // The local port, host byte order; 0 when unknown.
  unsigned short Port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
  }

  // Sends all of text (flags as for send): true when everything went.
  bool Send(std::string const& text, int flags = 0) {
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, flags | MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until count bytes came, the peer closed or timeoutMs passed.
  std::string Receive(size_t count, int timeoutMs = kLoopbackEventWaitMs) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) break;
      const size_t want = count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer;
      const ssize_t n = ::recv(fd, buffer, want, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  // Bytes sent but not yet acknowledged by the far side; once 0, all that
  // was sent waits in the far side's receive queue. -1 when unknown.
  int Unacknowledged() const {
    int count = 0;
    return ::ioctl(fd, SIOCOUTQ, &count) == 0 ? count : -1;
  }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }

  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  static sockaddr_in Address(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(kLoopbackHostOrder);
    return address;
  }

  static void SetTimeouts(int fd) {
    const timeval limit{kLoopbackWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  static int NewSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0) SetTimeouts(fd);
    return fd;
  }

  int fd = -1;
};

#endif  // KX_TESTS_SUPPORT_LOOPBACKSOCKET_H
