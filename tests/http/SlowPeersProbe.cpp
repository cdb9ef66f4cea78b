// Test helper: the HTTP server and client over the real system object and
// TCP socket interface, against peers on 127.0.0.1 that read at a set pace,
// and a server that stops. Run as a copy in a temporary directory by
// SlowPeersTest.cpp, one test per process.
// Usage: http_slow_peers_probe --gtest_filter=SlowPeers.<name>
//
// The socket interface's send buffers are held to a limit for each case, so
// that every machine shows what a default system shows: the bytes a socket
// takes at once are a fraction of the reply, and the rest must go while
// the peer reads.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cassert>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "LoopbackSocket.h"
#include "SocketProbe.h"
#include "foundation/ErrorCodes.h"
#include "http/THttpClient.h"
#include "http/THttpServer.h"
#include "platform/ISystem.h"

namespace {

using Clock = std::chrono::steady_clock;

// The paced peer's own buffer: small, though large enough for its pace
// when acknowledgements are delayed (40 ms) on a loaded machine.
constexpr int kSmallReceiveBuffer = 4096;
constexpr int kLargerReceiveBuffer = 65536;
constexpr int kTransferWaitMs = 80000;

TSocketInterface& Sockets() {
  auto* sockets = dynamic_cast<TSocketInterface*>(ISystem::Instance()->GetDeviceLayer()->GetDevice(DEVICE_ETHERNET, 0));
  assert(sockets != nullptr);
  return *sockets;
}

std::string Numbered(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + i / 251);
  return text;
}

// A blocking socket to 127.0.0.1:port with a receive buffer of that size,
// set before the connect so that the window it offers is small too.
LoopbackSocket PacedClient(unsigned short port, int receiveBuffer) {
  LoopbackSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setsockopt(s.Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return LoopbackSocket();
  return s;
}

// Reads from the socket at no more than bytesPerSecond until done() says
// the bytes are complete, the peer closes or the wait ends.
template <class Done>
std::string ReadPaced(int fd, double bytesPerSecond, Done done) {
  timeval pollEvery{0, 20000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &pollEvery, sizeof pollEvery);
  std::string got;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(kTransferWaitMs);
  char buffer[4096];
  while (!done(got) && Clock::now() < deadline) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double allowed = bytesPerSecond * seconds - static_cast<double>(got.size());
    if (allowed < 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const size_t want = std::min(sizeof buffer, static_cast<size_t>(allowed));
    const ssize_t n = ::recv(fd, buffer, want, 0);
    if (n == 0) break;
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// The length of a whole HTTP message in text (head and Content-Length
// body), or 0 while its head is incomplete.
size_t MessageLength(std::string const& text) {
  const size_t headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  const char kField[] = "Content-Length: ";
  const size_t field = text.find(kField);
  const size_t body = field < headEnd ? std::stoul(text.substr(field + sizeof kField - 1, headEnd - field)) : 0;
  return headEnd + 4 + body;
}
bool Whole(std::string const& text) { return MessageLength(text) != 0 && text.size() >= MessageLength(text); }

class SlowPeers : public testing::Test {
 protected:
  void TearDown() override { Sockets().SetSendBufferLimit(0); }

  // The server answers one GET with a body of the size; a client reading
  // at the pace must get all of it.
  void ServerReplyReadAtPace(uint32_t sendBufferLimit, size_t bodySize, double bytesPerSecond, int receiveBuffer) {
    Sockets().SetSendBufferLimit(sendBufferLimit);
    const unsigned short port = LoopbackSocket::Bound(false).Port();
    THttpServer server(port, 0, true);
    std::string name;
    HTTP_REQUEST_TYPE type = HTTP_REQUEST_INVALID;
    std::string serial;
    T_BinaryData content;
    ASSERT_EQ(server.GetRequest(name, type, serial, content).Code(), HTTP_SERVER_ERROR_NO_REQUEST);  // listening

    std::string got;
    std::thread reader([&] {
      LoopbackSocket client = PacedClient(port, receiveBuffer);
      if (!client.Valid() || !client.Send("GET /get?name=big.bin&terminalSN=1 HTTP/1.1\r\nUser-Agent: slow\r\n\r\n")) {
        return;
      }
      got = ReadPaced(client.Fd(), bytesPerSecond, Whole);
    });
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTransferWaitMs);
    Error asked(HTTP_SERVER_ERROR_NO_REQUEST);
    while (asked != ERROR_NONE && Clock::now() < deadline) asked = server.GetRequest(name, type, serial, content);
    const std::string body = Numbered(bodySize);
    if (asked == ERROR_NONE) {
      EXPECT_EQ(server.DeliverTextReply("slow", body).Code(), ERROR_NONE);
    }
    // Whatever the server still has to send goes out in later steps.
    while (!Whole(got) && server.IsCustomerPresent("slow") && Clock::now() < deadline) {
      static_cast<void>(server.GetRequest(name, type, serial, content));
    }
    reader.join();
    ASSERT_EQ(asked.Code(), ERROR_NONE);
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n" + body;
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the reply's bytes differ";
  }
};

// Each pace with a send buffer large enough that a third of it takes the
// peer longer than 3 s to read, so a send that waits for the system to
// report room would wait that long while the peer reads.
TEST_F(SlowPeers, ServerReplyReadAt20KBps) {
  ServerReplyReadAtPace(128 * 1024, 384 * 1024, 20000, kSmallReceiveBuffer);
}

TEST_F(SlowPeers, ServerReplyReadAt500KBps) {
  ServerReplyReadAtPace(3 << 20, 10 << 20, 500000, kLargerReceiveBuffer);
}

TEST_F(SlowPeers, ClientPostToA40KBpsSink) {
  Sockets().SetSendBufferLimit(256 * 1024);
  LoopbackSocket listener = LoopbackSocket::Bound(false);
  ASSERT_TRUE(listener.Valid());
  // Set before the listen, so that the accepted socket offers a small window.
  ::setsockopt(listener.Fd(), SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBuffer, sizeof kSmallReceiveBuffer);
  ASSERT_EQ(::listen(listener.Fd(), 1), 0);
  std::string got;
  std::thread sink([&] {
    LoopbackSocket peer = listener.Accept();
    if (!peer.Valid()) return;
    got = ReadPaced(peer.Fd(), 40000, Whole);
    const std::string count = std::to_string(got.size());
    peer.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) + "\r\n\r\n" + count);
  });
  const std::string body = Numbered(768 * 1024);
  THttpClient client("kx-slow/1.0", "http://127.0.0.1:" + std::to_string(listener.Port()) + "/sink", 60000, nullptr);
  std::string reply;
  const Error result = client.Post(body, reply, false);
  sink.join();
  EXPECT_EQ(result.Code(), ERROR_NONE);
  ASSERT_TRUE(Whole(got));
  const size_t bodyStart = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(got.size() - bodyStart, body.size());
  EXPECT_TRUE(got.compare(bodyStart, std::string::npos, body) == 0) << "the body's bytes differ";
  EXPECT_EQ(reply, std::to_string(got.size()));
}

// Whether calls to the port are refused, within the wait.
bool Refused(unsigned short port) {
  return WaitUntil([&] { return !LoopbackSocket::Connect(port).Valid(); });
}

TEST_F(SlowPeers, AStoppedOrGoneServerRefusesClients) {
  const unsigned short port = LoopbackSocket::Bound(false).Port();
  auto server = std::make_unique<THttpServer>(port, 0, true);
  std::string name, serial;
  HTTP_REQUEST_TYPE type = HTTP_REQUEST_INVALID;
  T_BinaryData content;
  auto served = [&](LoopbackSocket& client) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::string got;
    WaitUntil([&] {
      if (server->GetRequest(name, type, serial, content) == ERROR_NONE) {
        EXPECT_EQ(server->DeliverTextReply(name, "ok").Code(), ERROR_NONE);
      }
      char buffer[64];
      const ssize_t n = ::recv(client.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
      return got.size() >= reply.size();
    });
    return got == reply;
  };
  auto get = [](std::string const& agent) {
    return "GET /get?name=a&terminalSN=1 HTTP/1.1\r\nUser-Agent: " + agent + "\r\n\r\n";
  };

  static_cast<void>(server->GetRequest(name, type, serial, content));  // listening from here on
  LoopbackSocket first = LoopbackSocket::Connect(port);
  ASSERT_TRUE(first.Valid() && first.Send(get("A")));
  ASSERT_TRUE(served(first));

  server->Stop();
  EXPECT_TRUE(Refused(port));
  ASSERT_TRUE(first.Send(get("A")));  // a connected client is still served
  EXPECT_TRUE(served(first));

  server->Start();
  static_cast<void>(server->GetRequest(name, type, serial, content));
  LoopbackSocket second = LoopbackSocket::Connect(port);
  ASSERT_TRUE(second.Valid() && second.Send(get("B")));
  EXPECT_TRUE(served(second));

  server.reset();
  EXPECT_TRUE(Refused(port));
}

}  // namespace

int main(int argc, char** argv) { return RunSocketProbeTests(argc, argv); }
