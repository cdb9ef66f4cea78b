// Test helper: the HTTP client over the real system object and TCP socket
// interface, against a peer on 127.0.0.1 (a thread of this program, written
// straight on the socket calls) that ends a kept connection under a request,
// answers a request before its body is in, or never ends a reply head. Run
// as a copy in a temporary directory by ClientPeersTest.cpp, one test per
// process.
// Usage: http_client_peers_probe --gtest_filter=ClientPeers.<name>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackSocket.h"
#include "SocketProbe.h"
#include "foundation/ErrorCodes.h"
#include "http/THttpClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the peer does with one request.
enum class Answer {
  kReply,        // reads it whole and answers "<path> on connection <n>"
  kClose,        // reads it whole and closes without a word
  kReset,        // reads it whole and resets the connection
  kCloseLater,   // reads it whole, waits 1 s and closes
  kPartial,      // reads it whole, sends the start of a status line and closes
  kEarly200,     // reads the head only, answers 200 and closes while the body still comes
  kEarly413,     // the same with a 413
  kEndlessHead,  // reads it whole, then sends header lines, one a millisecond, until the client goes
};

constexpr const char* kEarlyReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly";
constexpr const char* kEarlyStatus = "HTTP/1.1 413 Content Too Large";
constexpr int kPeerWaitMs = 5000;          // for the next byte of a request, and for the next client
constexpr size_t kEndlessLine = 128;       // bytes of one header line of the endless head, CR LF included
constexpr size_t kEndlessCap = 1u << 20;   // the endless head stops here even when the client reads on

// Serves the clients of its listening socket one after the other, each
// request as the script says. Every wait is bounded; the destructor stops
// the thread.
class Peer {
 public:
  using Script = std::function<Answer(int connection, const std::string& requestLine)>;

  explicit Peer(Script script) : listener(LoopbackSocket::Bound()), script(std::move(script)) {
    thread = std::thread([this] { Run(); });
  }
  ~Peer() {
    stop = true;
    thread.join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener.Port()) + path;
  }
  // How often the request line has come, on any connection.
  int Seen(const std::string& requestLine) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const std::string& seen : requestLines) n += seen == requestLine;
    return n;
  }
  // Once the endless head is over: whether the client ended it, and the bytes sent until then.
  bool EndlessOver() const { return endlessOver; }
  bool EndlessEndedByClient() const { return endlessEndedByClient; }
  size_t EndlessSent() const { return endlessSent; }

 private:
  void Run() {
    const auto deadline = Clock::now() + milliseconds(60000);
    for (int connection = 1; !stop && Clock::now() < deadline;) {
      LoopbackSocket client = listener.Accept(20);
      if (client.Valid()) Serve(client, connection++);
    }
  }

  // Appends what the client sends next; false when it closed, failed or
  // stayed silent for kPeerWaitMs, or the peer is stopping.
  bool ReadMore(LoopbackSocket& client, std::string& pending) {
    const auto deadline = Clock::now() + milliseconds(kPeerWaitMs);
    while (!stop && Clock::now() < deadline) {
      pollfd entry{client.Fd(), POLLIN, 0};
      if (::poll(&entry, 1, 20) != 1) continue;
      char buffer[65536];
      const ssize_t n = ::recv(client.Fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  void Serve(LoopbackSocket& client, int connection) {
    std::string pending;
    for (;;) {
      size_t headEnd = std::string::npos;
      while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(client, pending)) return;
      }
      const std::string head = pending.substr(0, headEnd + 4);
      pending.erase(0, headEnd + 4);
      const std::string requestLine = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard<std::mutex> lock(mutex);
        requestLines.push_back(requestLine);
      }
      const Answer answer = script(connection, requestLine);
      if (answer == Answer::kEarly200 || answer == Answer::kEarly413) {
        // Closed with the body unread: the system resets the connection.
        client.Send(answer == Answer::kEarly200 ? kEarlyReply : std::string(kEarlyStatus) + "\r\n\r\n");
        return;
      }
      const char kLength[] = "Content-Length: ";
      const size_t field = head.find(kLength);
      const size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + sizeof kLength - 1));
      while (pending.size() < length) {
        if (!ReadMore(client, pending)) return;
      }
      pending.erase(0, length);

      switch (answer) {
        case Answer::kReply: {
          const std::string path = requestLine.substr(requestLine.find(' ') + 1);
          const std::string body = path.substr(0, path.find(' ')) + " on connection " + std::to_string(connection);
          if (!client.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) {
            return;
          }
          break;
        }
        case Answer::kClose:
          return;
        case Answer::kReset:
          client.Reset();
          return;
        case Answer::kCloseLater:
          std::this_thread::sleep_for(milliseconds(1000));
          return;
        case Answer::kPartial:
          client.Send("HTTP/1.1 2");
          return;
        case Answer::kEndlessHead:
          SendEndlessHead(client);
          return;
        case Answer::kEarly200:
        case Answer::kEarly413:
          return;
      }
    }
  }

  void SendEndlessHead(LoopbackSocket& client) {
    size_t sent = 0;
    bool endedByClient = !client.Send("HTTP/1.1 200 OK\r\n");
    for (int n = 0; !endedByClient && sent < kEndlessCap && !stop; ++n) {
      std::string line = "X-Filler-" + std::to_string(n) + ": ";
      line.resize(kEndlessLine - 2, 'f');
      endedByClient = !client.Send(line + "\r\n");
      if (!endedByClient) sent += kEndlessLine;
      std::this_thread::sleep_for(milliseconds(1));
    }
    endlessSent = sent;
    endlessEndedByClient = endedByClient;
    endlessOver = true;
  }

  LoopbackSocket listener;
  Script script;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> requestLines;  // guarded by mutex
  std::atomic<bool> endlessOver{false};
  std::atomic<bool> endlessEndedByClient{false};
  std::atomic<size_t> endlessSent{0};
  std::thread thread;  // last: it starts once everything above is made
};

constexpr const char* kAgent = "kx-peers/1.0";
constexpr uint32_t kReplyTimeoutMs = 5000;

// The server may have acted on a request with a body: when the kept
// connection ends under it, it is not sent again. A request without one is,
// once, when no byte of a reply came.
TEST(ClientPeers, AKeptConnectionThatEndsUnderARequest) {
  struct Case {
    const char* what;
    Answer answer;  // to the second request, on the first connection
    bool withBody;
    unsigned long expected;
    int seen;  // times the peer saw the second request
    const char* reply;
  };
  const Case cases[] = {
      {"POST read, then closed", Answer::kClose, true, HTTP_ERROR_LINE, 1, ""},
      {"POST read, then reset", Answer::kReset, true, HTTP_ERROR_LINE, 1, ""},
      {"POST read, closed 1 s later", Answer::kCloseLater, true, HTTP_ERROR_LINE, 1, ""},
      {"GET read, then closed", Answer::kClose, false, ERROR_NONE, 2, "/second on connection 2"},
      {"GET read, then reset", Answer::kReset, false, ERROR_NONE, 2, "/second on connection 2"},
      {"GET read, closed 1 s later", Answer::kCloseLater, false, ERROR_NONE, 2, "/second on connection 2"},
      {"GET answered in part, then closed", Answer::kPartial, false, HTTP_ERROR_LINE, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer([&c](int connection, const std::string& requestLine) {
      return connection == 1 && requestLine.find(" /second ") != std::string::npos ? c.answer : Answer::kReply;
    });
    THttpClient client(kAgent, peer.Url("/first"), kReplyTimeoutMs, nullptr);
    const std::string body = c.withBody ? "{\"amount\":100}" : "";
    std::string reply;
    ASSERT_EQ(client.Post(body, reply, true).Code(), ERROR_NONE);
    ASSERT_EQ(reply, "/first on connection 1");

    client.SetURL(peer.Url("/second"));  // the same server: the connection stays
    EXPECT_EQ(client.Post(body, reply, true).Code(), c.expected);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(peer.Seen(std::string(c.withBody ? "POST" : "GET") + " /second HTTP/1.1"), c.seen);
  }
}

// A server may answer before it has read the whole body and close; the
// client stops sending and takes that answer.
TEST(ClientPeers, AnAnswerBeforeTheBodyIsInIsTheReply) {
  struct Case {
    const char* what;
    bool kept;  // the request goes on a connection kept from an exchange before
    Answer answer;
    unsigned long expected;
    const char* reply;
  };
  const Case cases[] = {
      {"200 on a kept connection", true, Answer::kEarly200, ERROR_NONE, "early"},
      {"200 on a new connection", false, Answer::kEarly200, ERROR_NONE, "early"},
      {"413 on a kept connection", true, Answer::kEarly413, HTTP_ERROR_STATUS, kEarlyStatus},
  };
  // Far more than the two sockets' buffers hold, so the body is still
  // going out when the answer comes.
  const std::string large(8u << 20, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer([&c](int connection, const std::string& requestLine) {
      return connection == 1 && requestLine.find(" /second ") != std::string::npos ? c.answer : Answer::kReply;
    });
    THttpClient client(kAgent, peer.Url("/first"), kReplyTimeoutMs, nullptr);
    std::string reply;
    if (c.kept) {
      ASSERT_EQ(client.Post("{}", reply, true).Code(), ERROR_NONE);
    }
    client.SetURL(peer.Url("/second"));
    EXPECT_EQ(client.Post(large, reply, true).Code(), c.expected);
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(peer.Seen("POST /second HTTP/1.1"), 1);
  }
}

TEST(ClientPeers, AReplyHeadThatNeverEndsFailsPast64KiB) {
  Peer peer([](int, const std::string&) { return Answer::kEndlessHead; });
  THttpClient client(kAgent, peer.Url("/endless"), kReplyTimeoutMs, nullptr);
  std::string reply;
  const auto start = Clock::now();
  EXPECT_EQ(client.Post("", reply, false).Code(), HTTP_ERROR_LINE);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(reply, "");
  // 64 KiB at one 128-byte line a millisecond take about half a second.
  EXPECT_LT(took, 5000);
  ASSERT_TRUE(WaitUntil([&] { return peer.EndlessOver(); }, 15000));
  EXPECT_TRUE(peer.EndlessEndedByClient());
  EXPECT_LT(peer.EndlessSent(), 256u * 1024);
}

}  // namespace

int main(int argc, char** argv) { return RunSocketProbeTests(argc, argv); }
