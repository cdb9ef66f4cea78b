// The plain relay: two bounded byte queues between a raw pseudo-terminal and
// a TCP socket, served by one poll loop.
#include "bench/PlainRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kxbench {

namespace {

constexpr size_t kQueueSize = 64 * 1024;  // bytes read ahead in each direction at most

// Bytes read from one end and not yet written to the other.
// Invariant: head <= tail <= kQueueSize; the waiting bytes are [head, tail).
struct Queue {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kQueueSize);
  size_t head = 0;
  size_t tail = 0;
  bool sourceDone = false;  // the reading end reported end of file or failed

  bool HasRoom() const { return !sourceDone && tail < kQueueSize; }
  bool Pending() const { return head < tail; }

  // One read from fd into the room left; end of file or a failure ends it.
  void Fill(int fd) {
    const ssize_t got = ::read(fd, bytes.data() + tail, kQueueSize - tail);
    if (got > 0) {
      tail += static_cast<size_t>(got);
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      sourceDone = true;
    }
  }
  // One write of the waiting bytes to fd; false when fd has failed.
  bool Drain(int fd, bool isSocket) {
    const ssize_t put = isSocket ? ::send(fd, bytes.data() + head, tail - head, MSG_NOSIGNAL)
                                 : ::write(fd, bytes.data() + head, tail - head);
    if (put < 0) return errno == EAGAIN || errno == EINTR;
    head += static_cast<size_t>(put);
    if (head == tail) head = tail = 0;
    assert(head <= tail && tail <= kQueueSize);
    return true;
  }
};

}  // namespace

PlainRelay::PlainRelay() = default;

PlainRelay::~PlainRelay() { Stop(); }

bool PlainRelay::Fail(const std::string& what) {
  lastError = "plain relay: " + what + ": " + std::strerror(errno);
  return false;
}

bool PlainRelay::Start(const std::string& slaveName, uint16_t port) {
  tty = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0) return Fail("open " + slaveName);
  auto settings = std::make_unique<termios>();
  if (::tcgetattr(tty, settings.get()) != 0) return Fail("tcgetattr");
  termios raw = *settings;
  savedSettings = std::move(settings);
  ::cfmakeraw(&raw);
  if (::tcsetattr(tty, TCSANOW, &raw) != 0) return Fail("tcsetattr");

  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fail("connect");
  if (::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK) != 0) return Fail("fcntl");

  int pipeFds[2] = {-1, -1};
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) return Fail("pipe2");
  wakeRead = pipeFds[0];
  wakeWrite = pipeFds[1];
  thread = std::thread(&PlainRelay::Serve, this);
  threadHandle = thread.native_handle();
  return true;
}

void PlainRelay::Serve() {
  Queue toNetwork;
  Queue toTerminal;
  for (;;) {
    const short ttyEvents = static_cast<short>((toNetwork.HasRoom() ? POLLIN : 0) | (toTerminal.Pending() ? POLLOUT : 0));
    const short socketEvents =
        static_cast<short>((toTerminal.HasRoom() ? POLLIN : 0) | (toNetwork.Pending() ? POLLOUT : 0));
    // An end with nothing to do is left out (a negative descriptor), so a
    // hang-up it keeps reporting cannot spin the loop.
    pollfd fds[3] = {{ttyEvents != 0 ? tty : -1, ttyEvents, 0},
                     {socketEvents != 0 ? socket : -1, socketEvents, 0},
                     {wakeRead, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if ((fds[2].revents & POLLIN) != 0) return;
    const short readable = POLLIN | POLLHUP | POLLERR;
    if ((fds[0].revents & readable) != 0 && toNetwork.HasRoom()) toNetwork.Fill(tty);
    if ((fds[1].revents & readable) != 0 && toTerminal.HasRoom()) toTerminal.Fill(socket);
    if ((fds[1].revents & POLLOUT) != 0 && !toNetwork.Drain(socket, true)) return;
    if ((fds[0].revents & POLLOUT) != 0 && !toTerminal.Drain(tty, false)) return;
  }
}

double PlainRelay::CpuSeconds() const {
  if (!thread.joinable()) return 0;
  clockid_t clock{};
  timespec used{};
  if (::pthread_getcpuclockid(threadHandle, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

void PlainRelay::Stop() {
  if (thread.joinable()) {
    const uint8_t token = 1;
    (void)!::write(wakeWrite, &token, 1);
    thread.join();
  }
  if (tty >= 0 && savedSettings) ::tcsetattr(tty, TCSANOW, savedSettings.get());
  savedSettings.reset();
  for (int* fd : {&tty, &socket, &wakeRead, &wakeWrite}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace kxbench
