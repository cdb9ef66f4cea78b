// LoopbackServer: the network side of end-to-end tests and benchmarks. A TCP
// server on 127.0.0.1 at a port the system picks, served by a thread of its
// own, that echoes, swallows, sends a fixed amount, answers HTTP requests or
// is driven by hand. Every wait is bounded.
#ifndef KX_TESTS_E2E_SIM_LOOPBACKSERVER_H
#define KX_TESTS_E2E_SIM_LOOPBACKSERVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimCodec.h"

namespace termsim {

// Every byte value, C0 and DB included, in a sequence that does not repeat
// every 256 bytes, so a lost or doubled portion shows.
inline uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }
Bytes Pattern(uint64_t from, size_t length);

// A port that nothing listens on, on any local address: the system picks
// it and it is given back at once. 0 when none could be had.
uint16_t UnusedPort();

enum class ServerMode {
  kEcho,    // every byte received is sent back
  kSink,    // bytes are counted (and the first keepLimit kept)
  kSource,  // sends sourceBytes of Pattern() on accept, then closes
  kHttp,    // after a request's empty line, sends httpReply and closes
  kManual,  // nothing by itself: the test sends and closes
};

class LoopbackServer {
 public:
  struct Options {
    ServerMode mode = ServerMode::kEcho;
    uint64_t sourceBytes = 0;
    std::string httpReply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    size_t keepLimit = 1 << 20;  // bytes kept per connection for Received()
  };

  explicit LoopbackServer(Options options);
  ~LoopbackServer();  // stops the thread, closes every socket
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool Ok() const { return listener >= 0; }  // false when the socket could not be set up
  uint16_t Port() const { return port; }

  // Connections are numbered 0, 1, ... in the order they were accepted.
  size_t Accepted() const;
  bool WaitAccepted(size_t count, std::chrono::milliseconds timeout);
  uint64_t BytesReceived(size_t connection) const;
  bool WaitBytesReceived(size_t connection, uint64_t count, std::chrono::milliseconds timeout);
  Bytes Received(size_t connection) const;  // the first keepLimit bytes
  bool PeerClosed(size_t connection) const;  // the client closed its side (or the socket failed)
  bool WaitPeerClosed(size_t connection, std::chrono::milliseconds timeout);
  // How the client's end came: 0 while open or after an orderly close (FIN),
  // else the error the socket reported (ECONNRESET for a reset).
  int PeerError(size_t connection) const;
  void Send(size_t connection, const Bytes& bytes);  // queued; sent as the socket takes it
  // Bytes queued by Send that the client's side has not acknowledged yet;
  // at 0 they wait in the client's socket, read or not.
  uint64_t Unacknowledged(size_t connection) const;
  void Close(size_t connection);                     // after what is queued has gone out

 private:
  struct Connection {
    int fd = -1;  // owned; -1 once closed
    Bytes received;
    uint64_t receivedTotal = 0;
    Bytes out;             // queued for sending; invariant outHead <= out.size()
    size_t outHead = 0;
    uint64_t sourceLeft = 0;  // pattern bytes still to generate (kSource)
    uint64_t sourceAt = 0;
    bool closeWhenSent = false;
    bool peerClosed = false;
    int peerError = 0;  // errno of the receive or send that found the client gone
  };

  void Serve();
  void Wake();
  void OnReadable(Connection& connection);
  void OnWritable(Connection& connection);
  void CloseSocket(Connection& connection);

  const Options options;
  int listener = -1;  // owned
  uint16_t port = 0;
  int wakeRead = -1;  // owned pipe that interrupts the poll
  int wakeWrite = -1;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<Connection> connections;
  std::thread server;  // last: started once everything above is built
};

}  // namespace termsim

#endif  // KX_TESTS_E2E_SIM_LOOPBACKSERVER_H
