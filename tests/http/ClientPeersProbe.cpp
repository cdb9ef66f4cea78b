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
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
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
  kScripted,     // reads it whole, then runs the peer's sender and closes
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
  // Writes a reply on the client's socket for Answer::kScripted; it should
  // end soon once stopping is true.
  using Sender = std::function<void(LoopbackSocket& client, const std::atomic<bool>& stopping)>;

  explicit Peer(Script script, Sender sender = nullptr)
      : listener(LoopbackSocket::Bound()), script(std::move(script)), sender(std::move(sender)) {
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
        case Answer::kScripted:
          sender(client, stop);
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
  Sender sender;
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


// Sends text, then piece after piece every everyMs, until the client goes,
// the peer stops, limit bytes went or kDripMs passed.
constexpr int kDripMs = 20000;
void Drip(LoopbackSocket& client, const std::atomic<bool>& stopping, const std::string& text, const std::string& piece,
          int everyMs, size_t limit = SIZE_MAX) {
  const auto deadline = Clock::now() + milliseconds(kDripMs);
  size_t sent = text.size();
  bool going = client.Send(text);
  while (going && !stopping && sent < limit && Clock::now() < deadline) {
    if (everyMs > 0) std::this_thread::sleep_for(milliseconds(everyMs));
    going = client.Send(piece);
    sent += piece.size();
  }
}

std::string ReadWhole(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The client against servers that drip their heads or bodies, never end
// them, or speak HTTP in ways RFC 9110 and 9112 allow or forbid. Each
// exchange ends by itself, within its bound, with the code the RFC asks
// for; a failed download leaves the previous file and no partial one.
TEST(ClientPeers, ScriptedServers) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string piece(4096, 'd');
  const std::string chunk = "1000\r\n" + piece + "\r\n";
  constexpr uint32_t kMiB = 1u << 20;
  struct Case {
    const char* what;
    Peer::Sender sender;
    bool download;          // GetFile("a.bin", expectedSize), else Post of an empty body
    uint32_t expectedSize;
    std::function<void(THttpClient&)> settings;
    unsigned long code;
    const char* reply;      // after a Post; null: not looked at (the part of a body received)
    int withinMs;           // the exchange ends this soon (generous: it guards the bound, not the speed)
  };
  const auto none = [](THttpClient&) {};
  const auto slowBody = [](THttpClient& c) { c.SetMinBodyRate(2000, 1000); };
  const std::vector<Case> cases = {
      {"slow head: a header line every 300 ms",
       [&](LoopbackSocket& c, const std::atomic<bool>& s) { Drip(c, s, ok, "X-Slow: 1\r\n", 300); }, false, 0, none,
       HTTP_ERROR_LINE, "", 8000},
      {"slow body: 100 bytes every 200 ms",
       [&](LoopbackSocket& c, const std::atomic<bool>& s) {
         Drip(c, s, ok + "Content-Length: 100000000\r\n\r\n", std::string(100, 'b'), 200);
       },
       false, 0, slowBody, HTTP_ERROR_TRANSFER, nullptr, 8000},
      {"slow endless chunked body",
       [&](LoopbackSocket& c, const std::atomic<bool>& s) { Drip(c, s, chunked, "1\r\nx\r\n", 100); }, false, 0,
       slowBody, HTTP_ERROR_TRANSFER, nullptr, 8000},
      {"endless chunked body, downloaded",
       [&](LoopbackSocket& c, const std::atomic<bool>& s) { Drip(c, s, chunked, chunk, 0, 256 * kMiB); }, true, 0,
       [](THttpClient& c) { c.SetMaxDownloadSize(4 * kMiB); }, HTTP_ERROR_TRANSFER, "", 15000},
      {"endless download up to the close, beyond its expected size",
       [&](LoopbackSocket& c, const std::atomic<bool>& s) { Drip(c, s, ok + "\r\n", piece, 0, 256 * kMiB); }, true,
       kMiB, none, HTTP_ERROR_TRANSFER, "", 15000},
      {"length beyond the cap",
       [&](LoopbackSocket& c, const std::atomic<bool>& s) {
         Drip(c, s, ok + "Content-Length: 8388608\r\n\r\n", piece, 0, 8 * kMiB);
       },
       true, 0, [](THttpClient& c) { c.SetMaxDownloadSize(4 * kMiB); }, HTTP_ERROR_TRANSFER, "", 15000},
      {"interim replies 100 and 103",
       [&](LoopbackSocket& c, const std::atomic<bool>&) {
         c.Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" +
                ok + "Content-Length: 2\r\n\r\nok");
       },
       false, 0, none, ERROR_NONE, "ok", 8000},
      {"no blank after the colon",
       [&](LoopbackSocket& c, const std::atomic<bool>&) { c.Send(ok + "Content-Length:2\r\n\r\nok"); }, false, 0, none,
       ERROR_NONE, "ok", 8000},
      {"two lengths that differ",
       [&](LoopbackSocket& c, const std::atomic<bool>&) {
         c.Send(ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nokk");
       },
       false, 0, none, HTTP_ERROR_TRANSFER, "", 8000},
      {"a four-digit status",
       [&](LoopbackSocket& c, const std::atomic<bool>&) { c.Send("HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok"); },
       false, 0, none, HTTP_ERROR_STATUS, "HTTP/1.1 2000 OK", 8000},
  };
  constexpr uint32_t kHeadTimeoutMs = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream previous("a.bin", std::ios::binary | std::ios::trunc);
      previous << "previous";
    }
    Peer peer([](int, const std::string&) { return Answer::kScripted; }, c.sender);
    THttpClient client(kAgent, peer.Url("/file"), kHeadTimeoutMs, nullptr);
    c.settings(client);
    std::string reply;
    const auto start = Clock::now();
    const Error result = c.download ? client.GetFile("a.bin", c.expectedSize) : client.Post("", reply, false);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(result.Code(), c.code);
    EXPECT_LT(took, c.withinMs);
    if (c.download) {
      EXPECT_TRUE(ReadWhole("a.bin") == "previous") << ReadWhole("a.bin").size() << " bytes";
      EXPECT_FALSE(std::ifstream("a.bin.part").good());
    } else if (c.reply != nullptr) {
      EXPECT_EQ(reply, c.reply);
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return RunSocketProbeTests(argc, argv); }
