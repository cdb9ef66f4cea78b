// The loopback server: one thread polls the listening socket and every
// accepted connection, all non-blocking.
#include "sim/LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace termsim {

namespace {

// One recv or send moves at most this many bytes, and a kSource connection generates its pattern
// in pieces of this size: a 200 KiB source goes out as pieces of 64, 64, 64 and 8 KiB.
constexpr size_t kIoChunk = 64 * 1024;
// Longest sleep in poll, so the serving loop comes round at least this often even when no wake-up
// arrives.
constexpr int kIdlePollMs = 100;
// The blank line that ends an HTTP request's header; the 4 bytes searched for leave out the
// terminating zero.
constexpr char cHeaderEnd[] = "\r\n\r\n";

}  // namespace

// Byte i is PatternByte(from + i), so pieces made one after another with a running offset, as
// OnWritable does, join into Pattern(0, total).
Bytes Pattern(uint64_t from, size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = PatternByte(from + i);
  return bytes;
}

// Sets up the wake pipe, then the listener, then the thread. On any failure it returns with
// listener still -1, so Ok() is false and no thread runs; the destructor copes because it joins
// only a joinable thread and closes only descriptors that are set.
LoopbackServer::LoopbackServer(Options options) : options(std::move(options)) {
  int pipeFds[2] = {-1, -1};
  // Both ends are non-blocking, so Wake never blocks on a full pipe and Serve's drain loop stops
  // once the pipe is empty.
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) return;
  wakeRead = pipeFds[0];
  wakeWrite = pipeFds[1];
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system picks
  socklen_t length = sizeof address;
  // getsockname reads back the port the system chose for port 0, which Port() then reports.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return;
  }
  listener = fd;
  port = ntohs(address.sin_port);
  // The thread starts only after listener and port hold their final values, so Serve never sees
  // them unset.
  server = std::thread(&LoopbackServer::Serve, this);
}

// stopping is set under the mutex, and Wake makes the poll return at once instead of after up to
// kIdlePollMs. The sockets are closed only after the join, so the thread never polls a closed
// descriptor.
LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  Wake();
  if (server.joinable()) server.join();
  for (Connection& connection : connections) CloseSocket(connection);
  for (int fd : {listener, wakeRead, wakeWrite}) {
    if (fd >= 0) ::close(fd);
  }
}

// Interrupts Serve's poll, so a Send, a Close or a stop takes effect without waiting for the poll
// timeout.
void LoopbackServer::Wake() {
  const uint8_t token = 1;
  if (wakeWrite >= 0) (void)!::write(wakeWrite, &token, 1);  // a full pipe already holds a wake-up
}

// Drops whatever is still queued, including pattern not yet generated, so the connection no longer
// counts as pending and is not polled again. Received bytes and counters stay for the test to
// read.
void LoopbackServer::CloseSocket(Connection& connection) {
  if (connection.fd >= 0) ::close(connection.fd);
  connection.fd = -1;
  connection.out.clear();
  connection.outHead = 0;
  connection.sourceLeft = 0;
}

// Runs with the mutex held. A recv of 0 is an orderly close: peerClosed is set but the socket
// stays open, so queued output can still go out, and Serve closes it once nothing is pending. A
// failed recv closes the socket at once and keeps errno for PeerError.
void LoopbackServer::OnReadable(Connection& connection) {
  uint8_t buffer[kIoChunk];
  const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    connection.peerClosed = true;
    if (got < 0) {
      connection.peerError = errno;
      CloseSocket(connection);
    }
    return;
  }
  const size_t count = static_cast<size_t>(got);
  // Only the room left under keepLimit is stored, and the inner min keeps the subtraction from
  // going below zero. With a 1 MiB limit and 1 048 000 bytes already kept, a 1 000-byte read
  // stores 576 bytes but adds all 1 000 to receivedTotal.
  const size_t keep = std::min(count, options.keepLimit - std::min(options.keepLimit, connection.received.size()));
  // Checked before the new bytes are appended, so the reply is queued only by the read that first
  // completes the blank line, even when the line is split across reads.
  const bool hadHeaderEnd =
      std::search(connection.received.begin(), connection.received.end(), cHeaderEnd, cHeaderEnd + 4) !=
      connection.received.end();
  connection.received.insert(connection.received.end(), buffer, buffer + keep);
  connection.receivedTotal += count;
  switch (options.mode) {
    case ServerMode::kEcho:
      // Echo sends back all count bytes, not just the kept ones, so echoing goes on past
      // keepLimit.
      connection.out.insert(connection.out.end(), buffer, buffer + count);
      break;
    case ServerMode::kHttp:
      if (!hadHeaderEnd && std::search(connection.received.begin(), connection.received.end(), cHeaderEnd,
                                       cHeaderEnd + 4) != connection.received.end()) {
        connection.out.insert(connection.out.end(), options.httpReply.begin(), options.httpReply.end());
        connection.closeWhenSent = true;
      }
      break;
    case ServerMode::kSink:
    case ServerMode::kSource:
    case ServerMode::kManual:
      break;
  }
}

// In kSource, when the queue is empty the next piece of pattern is generated, so at most kIoChunk
// bytes of it are held at a time; sourceAt carries the stream offset from one piece to the next.
// Then as much of the queue as the socket takes is sent.
void LoopbackServer::OnWritable(Connection& connection) {
  if (connection.outHead == connection.out.size() && connection.sourceLeft > 0) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kIoChunk, connection.sourceLeft));
    connection.out = Pattern(connection.sourceAt, length);
    connection.outHead = 0;
    connection.sourceAt += length;
    connection.sourceLeft -= length;
  }
  if (connection.outHead == connection.out.size()) return;
  // MSG_NOSIGNAL makes a send to a vanished peer fail with EPIPE instead of raising SIGPIPE in the
  // test process.
  const ssize_t sent = ::send(connection.fd, connection.out.data() + connection.outHead,
                              connection.out.size() - connection.outHead, MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EINTR) {
      connection.peerError = errno;
      connection.peerClosed = true;
      CloseSocket(connection);
    }
    return;
  }
  connection.outHead += static_cast<size_t>(sent);
  // Emptying the spent buffer means a later Send appends to an empty vector instead of behind
  // bytes already sent.
  if (connection.outHead == connection.out.size()) {
    connection.out.clear();
    connection.outHead = 0;
  }
}

// Holds the mutex except while polling. Each round builds the poll set, polls, drains the wake
// pipe, serves ready sockets, closes finished ones, accepts new ones and notifies waiters.
void LoopbackServer::Serve() {
  std::unique_lock<std::mutex> lock(mutex);
  std::vector<pollfd> fds;
  std::vector<size_t> owners;  // connection index of each pollfd after the first two
  while (!stopping) {
    fds.assign({{listener, POLLIN, 0}, {wakeRead, POLLIN, 0}});
    owners.clear();
    for (size_t i = 0; i < connections.size(); ++i) {
      const Connection& connection = connections[i];
      // Closed connections stay in the vector so the numbers tests use keep pointing at the same
      // connection.
      if (connection.fd < 0) continue;
      const bool pending = connection.outHead < connection.out.size() || connection.sourceLeft > 0;
      // Reading stops once the peer has closed. Writing is asked for only while bytes are queued
      // or still to be generated, so an idle connection does not wake poll constantly.
      fds.push_back({connection.fd, static_cast<short>((connection.peerClosed ? 0 : POLLIN) | (pending ? POLLOUT : 0)), 0});
      owners.push_back(i);
    }
    lock.unlock();
    ::poll(fds.data(), fds.size(), kIdlePollMs);
    lock.lock();
    uint8_t drain[64];
    while (::read(wakeRead, drain, sizeof drain) > 0) {
    }
    for (size_t k = 0; k < owners.size(); ++k) {
      Connection& connection = connections[owners[k]];
      // POLLHUP and POLLERR also go to OnReadable, whose recv then reports the end or the error
      // and records it.
      if (connection.fd >= 0 && (fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) OnReadable(connection);
      // The descriptor is checked again because OnReadable may just have closed the socket.
      if (connection.fd >= 0 && (fds[k + 2].revents & POLLOUT) != 0) OnWritable(connection);
    }
    for (Connection& connection : connections) {
      const bool pending = connection.outHead < connection.out.size() || connection.sourceLeft > 0;
      // A socket is closed only once nothing is pending, so Close(), kHttp and kSource get
      // everything queued out first.
      if (connection.fd >= 0 && !pending && (connection.closeWhenSent || connection.peerClosed)) {
        CloseSocket(connection);
      }
      assert(connection.outHead <= connection.out.size());
    }
    // Accepts until the non-blocking listener reports nothing waiting.
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      Connection connection;
      connection.fd = fd;
      // A kSource connection gets its whole amount on accept and closes after the last byte; with
      // sourceBytes 0 it is closed in the next round without sending anything.
      if (options.mode == ServerMode::kSource) {
        connection.sourceLeft = options.sourceBytes;
        connection.closeWhenSent = true;
      }
      connections.push_back(std::move(connection));
    }
    // Wakes every waiter after each round, so each Wait re-checks its condition at least every
    // kIdlePollMs.
    changed.notify_all();
  }
}

size_t LoopbackServer::Accepted() const {
  std::lock_guard<std::mutex> lock(mutex);
  return connections.size();
}

// Counts every connection accepted so far, closed ones included, since none are ever removed.
bool LoopbackServer::WaitAccepted(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return connections.size() >= count; });
}

uint64_t LoopbackServer::BytesReceived(size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex);
  return connection < connections.size() ? connections[connection].receivedTotal : 0;
}

bool LoopbackServer::WaitBytesReceived(size_t connection, uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, [&] {
    return connection < connections.size() && connections[connection].receivedTotal >= count;
  });
}

Bytes LoopbackServer::Received(size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex);
  return connection < connections.size() ? connections[connection].received : Bytes();
}

bool LoopbackServer::PeerClosed(size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex);
  return connection < connections.size() && connections[connection].peerClosed;
}

// Bytes still queued here plus the kernel's count of unacknowledged bytes in the send queue
// (SIOCOUTQ). A closed socket or a failed ioctl adds 0, and a closed socket's queue was cleared by
// CloseSocket.
uint64_t LoopbackServer::Unacknowledged(size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex);
  if (connection >= connections.size()) return 0;
  const Connection& c = connections[connection];
  int inKernel = 0;
  if (c.fd >= 0 && ::ioctl(c.fd, SIOCOUTQ, &inKernel) != 0) inKernel = 0;
  return (c.out.size() - c.outHead) + static_cast<uint64_t>(inKernel);
}

int LoopbackServer::PeerError(size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex);
  return connection < connections.size() ? connections[connection].peerError : 0;
}

bool LoopbackServer::WaitPeerClosed(size_t connection, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout,
                          [&] { return connection < connections.size() && connections[connection].peerClosed; });
}

// Ignored for an unknown or closed connection. Wake lets Serve add POLLOUT for the new bytes
// without waiting for the poll timeout.
void LoopbackServer::Send(size_t connection, const Bytes& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (connection >= connections.size() || connections[connection].fd < 0) return;
    Bytes& out = connections[connection].out;
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  Wake();
}

// Only marks the connection. Serve closes it once its queue is empty.
void LoopbackServer::Close(size_t connection) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (connection < connections.size()) connections[connection].closeWhenSent = true;
  }
  Wake();
}

// Binds to port 0 on the zeroed any-address, reads back the port the system chose and closes the
// socket, so that port is free again. Returns 0 if any step fails.
uint16_t UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace termsim
