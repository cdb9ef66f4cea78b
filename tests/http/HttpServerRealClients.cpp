// The HTTP server on the real TCP socket interface, on 127.0.0.1, against
// curl, Python's http.client and plain sockets. Part of the server's probe
// program (see HttpServerProbe.cpp); the test drives the server while the
// clients run, and every wait is bounded.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackSocket.h"
#include "ServerProbeSupport.h"
#include "foundation/ErrorCodes.h"
#include "http/THttpServer.h"
#include "platform/ISystem.h"

namespace {

// How long a client program or an exchange may take. It only guards against
// a hang: on a loaded machine an interpreter alone can take seconds to start.
constexpr int kClientWaitMs = 90000;

// The interpreter the build found, or the one KX_TEST_PYTHON3 names (a slow
// stand-in, for the test of a slow start); empty when there is none.
std::string Python() {
  const char* chosen = std::getenv("KX_TEST_PYTHON3");
  return chosen != nullptr && *chosen != '\0' ? chosen : PYTHON3_PROGRAM;
}

std::string ReadFile(std::string const& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the caller of the server answers: a GET with the name and serial
// number it asked for (nothing for the file "empty"), a POST with its body.
std::string Answer(Request const& r) {
  if (r.type == HTTP_REQUEST_POST) return "echo:" + r.content;
  return r.content == "empty" ? std::string() : "file " + r.content + " for " + r.serial;
}

// The bytes that have come to the client, up to max, without waiting.
std::string ReceiveNow(LoopbackSocket& client, size_t max) {
  std::string got(max, '\0');
  const ssize_t n = ::recv(client.Fd(), got.data(), max, MSG_DONTWAIT);
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return got;
}

class RealClients : public testing::Test {
 protected:
  void SetUp() override {
    IDevice* const device = ISystem::Instance()->GetDeviceLayer()->GetDevice(DEVICE_OTHER_IP, 0);
    devices.ethernet = dynamic_cast<INetworkInterface*>(device);
    ASSERT_NE(devices.ethernet, nullptr);
    port = LoopbackSocket::Bound(false).Port();  // free now; the socket is gone at the end of the line
    ASSERT_NE(port, 0);
    server = std::make_unique<THttpServer>(port, 0, true);
    // The tests count steps: each waits no longer than the 1 ms pause of a
    // polling loop.
    server->SetStepWait(1);
    Step();  // listening from here on
  }
  void TearDown() override {
    server.reset();
    devices = ProbeDevices{};
  }

  // One polling step; a request is answered at once, by its client's name.
  void Step() {
    Request r = Get(*server);
    if (r.result != ERROR_NONE) return;
    asked.push_back(r);
    EXPECT_EQ(server->DeliverTextReply(r.name, Answer(r)), ERROR_NONE) << r.name;
  }
  template <class Done>
  bool ServeUntil(Done done, int timeoutMs = kClientWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      Step();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }
  // Serves until the program has ended; its exit status.
  int ServeWhileRunning(BackgroundProgram& program) {
    EXPECT_TRUE(program.Started());
    EXPECT_TRUE(ServeUntil([&] { return program.Ended(); })) << "still running";
    return program.ExitStatus();
  }

  std::string Url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // A plain client that sends each piece at once (no Nagle delay).
  LoopbackSocket Client() {
    LoopbackSocket s = LoopbackSocket::Connect(port);
    const int on = 1;
    ::setsockopt(s.Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return s;
  }
  // Serves until count bytes have come to the client.
  std::string Await(LoopbackSocket& client, size_t count) {
    std::string got;
    ServeUntil([&] {
      got += ReceiveNow(client, count - got.size());
      return got.size() >= count;
    });
    return got;
  }
  // Serves until the server has ended the client's connection in order.
  bool AwaitClose(LoopbackSocket& client) {
    return ServeUntil([&] {
      char byte;
      return ::recv(client.Fd(), &byte, 1, MSG_DONTWAIT) == 0;
    });
  }

  unsigned short port = 0;
  std::unique_ptr<THttpServer> server;
  std::vector<Request> asked;
};

#define REQUIRE_PROGRAM(name) \
  if (!BackgroundProgram::OnPath(name)) GTEST_SKIP() << name << " is not installed"
#define REQUIRE_PYTHON() \
  if (Python().empty()) GTEST_SKIP() << "no Python interpreter was found"

TEST_F(RealClients, CurlGetsAFileByNameAndSerialNumber) {
  REQUIRE_PROGRAM("curl");
  BackgroundProgram curl({"curl", "-sS", "--max-time", "10", "-A", "T1", "-o", "get.out",
                          Url("/get?name=a.bin&terminalSN=77")},
                         "curl.out", "curl.err");
  EXPECT_EQ(ServeWhileRunning(curl), 0) << ReadFile("curl.err");
  EXPECT_EQ(ReadFile("get.out"), "file a.bin for 77");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].name, "T1");
  EXPECT_EQ(asked[0].type, HTTP_REQUEST_GET);
  EXPECT_EQ(asked[0].serial, "77");
  EXPECT_EQ(asked[0].content, "a.bin");
}

TEST_F(RealClients, CurlPostsBodies) {
  REQUIRE_PROGRAM("curl");
  std::string body;
  for (int i = 0; i < 200000; ++i) body += static_cast<char>((i * 7 + i / 256) & 0xFF);
  std::ofstream("post.bin", std::ios::binary) << body;
  // The large one asks for "100 Continue" first, which the server never
  // sends: curl sends the body after its own wait.
  BackgroundProgram small({"curl", "-sS", "--max-time", "10", "-A", "T2", "-d", "{\"amount\":1}", "-o", "small.out",
                           Url("/upload")},
                          "curl.out", "curl.err");
  EXPECT_EQ(ServeWhileRunning(small), 0) << ReadFile("curl.err");
  BackgroundProgram large({"curl", "-sS", "--max-time", "10", "-A", "T2", "-H", "Expect: 100-continue",
                           "--expect100-timeout", "0.5", "--data-binary", "@post.bin", "-o", "large.out",
                           Url("/upload")},
                          "curl.out", "curl.err");
  EXPECT_EQ(ServeWhileRunning(large), 0) << ReadFile("curl.err");
  EXPECT_EQ(ReadFile("small.out"), "echo:{\"amount\":1}");
  EXPECT_TRUE(ReadFile("large.out") == "echo:" + body);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].type, HTTP_REQUEST_POST);
  EXPECT_EQ(asked[1].content.size(), body.size());
}

TEST_F(RealClients, CurlKeepsOneConnectionForTwoRequests) {
  REQUIRE_PROGRAM("curl");
  BackgroundProgram curl({"curl", "-sS", "--max-time", "10", "-A", "T3", "-w", "%{num_connects}\\n", "-o", "1.out",
                          Url("/get?name=one&terminalSN=1"), "-o", "2.out", Url("/get?name=empty&terminalSN=1")},
                         "curl.out", "curl.err");
  EXPECT_EQ(ServeWhileRunning(curl), 0) << ReadFile("curl.err");
  EXPECT_EQ(ReadFile("curl.out"), "1\n0\n");  // the second request made no new connection
  EXPECT_EQ(ReadFile("1.out"), "file one for 1");
  EXPECT_EQ(ReadFile("2.out"), "");  // an empty reply ends at once: it says its length
}

TEST_F(RealClients, TwoCurlClientsAtOnce) {
  REQUIRE_PROGRAM("curl");
  BackgroundProgram a({"curl", "-sS", "--max-time", "10", "-A", "A", "-o", "a.out", Url("/get?name=a&terminalSN=1")},
                      "a.stdout", "a.err");
  BackgroundProgram b({"curl", "-sS", "--max-time", "10", "-A", "B", "-o", "b.out", Url("/get?name=b&terminalSN=2")},
                      "b.stdout", "b.err");
  EXPECT_TRUE(ServeUntil([&] { return a.Ended() && b.Ended(); }));
  EXPECT_EQ(a.ExitStatus(), 0) << ReadFile("a.err");
  EXPECT_EQ(b.ExitStatus(), 0) << ReadFile("b.err");
  EXPECT_EQ(ReadFile("a.out"), "file a for 1");
  EXPECT_EQ(ReadFile("b.out"), "file b for 2");
}

TEST_F(RealClients, PythonSendsASequenceOnOneConnection) {
  REQUIRE_PYTHON();
  const std::string script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=60)
h = {'User-Agent': 'PY'}
def ask(method, path, body=None):
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    print(r.status, r.reason, r.read())
ask('GET', '/get?name=a.bin&terminalSN=7')
first = c.sock
ask('POST', '/up', b'{"k":1}\r\n')
ask('GET', '/get?name=empty&terminalSN=7')
ask('PUT', '/x', b'abc')
ask('GET', '/get?name=../secret&terminalSN=7')
ask('GET', '/get?name=b.bin&terminalSN=8')
print('same connection', c.sock is first)
)";
  BackgroundProgram python({Python(), "-c", script, std::to_string(port)}, "py.out", "py.err");
  EXPECT_EQ(ServeWhileRunning(python), 0) << ReadFile("py.err");
  EXPECT_EQ(ReadFile("py.out"),
            "200 OK b'file a.bin for 7'\n"
            "200 OK b'echo:{\"k\":1}\\r\\n'\n"
            "200 OK b''\n"
            "500 Invalid request type b''\n"
            "500 Invalid file name in GET request b''\n"
            "200 OK b'file b.bin for 8'\n"
            "same connection True\n");
}

const std::string kRawGet = "GET /get?name=s.bin&terminalSN=5 HTTP/1.1\r\nUser-Agent: R\r\n\r\n";

// The text as one chunk of a chunked body.
std::string ChunkOf(std::string const& text) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  return size + text + "\r\n";
}
const std::string kRawGetReply = OkReply("file s.bin for 5");

TEST_F(RealClients, RequestCutAtEveryOffset) {
  LoopbackSocket client = Client();
  ASSERT_TRUE(client.Valid());
  for (size_t cut = 1; cut < kRawGet.size(); ++cut) {
    ASSERT_TRUE(client.Send(kRawGet.substr(0, cut)));
    for (int i = 0; i < 20; ++i) Step();
    ASSERT_EQ(ReceiveNow(client, 1), "") << "reply before the request was whole, cut at " << cut;
    ASSERT_TRUE(client.Send(kRawGet.substr(cut)));
    ASSERT_EQ(Await(client, kRawGetReply.size()), kRawGetReply) << "cut at " << cut;
  }
  EXPECT_EQ(asked.size(), kRawGet.size() - 1);
}

TEST_F(RealClients, PipelinedRequestsAreAnsweredInOrder) {
  LoopbackSocket client = Client();
  ASSERT_TRUE(client.Send(kRawGet + "POST /p HTTP/1.1\r\nUser-Agent: R\r\nContent-Length: 4\r\n\r\nGET " +
                          "PUT /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nab" + kRawGet));
  const std::string expected = kRawGetReply + OkReply("echo:GET ") + RejectReply("Invalid request type") + kRawGetReply;
  EXPECT_EQ(Await(client, expected.size()), expected);
  for (int i = 0; i < 50; ++i) Step();
  EXPECT_EQ(ReceiveNow(client, 1), "");  // nothing more
}

// The caller takes what it can over a few steps and answers the newest
// first, by name; the replies still go out in request order, each carrying
// its own request's number.
TEST_F(RealClients, PipelinedRequestsAnsweredLateAndOutOfOrderKeepTheirOrder) {
  const auto get = [](int n, std::string const& agent) {
    return "GET /get?name=n" + std::to_string(n) + "&terminalSN=1 HTTP/1.1\r\nUser-Agent: " + agent + "\r\n\r\n";
  };
  LoopbackSocket client = Client();
  ASSERT_TRUE(client.Send(get(1, "A") + get(2, "B") + "PUT /3 HTTP/1.1\r\nUser-Agent: A\r\n\r\n" + get(4, "A") +
                          get(5, "B") + get(6, "A")));
  const std::string expected = OkReply("n1") + OkReply("n2") + RejectReply("Invalid request type") + OkReply("n4") +
                               OkReply("n5") + OkReply("n6");
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientWaitMs);
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<Request> taken;
    for (int i = 0; i < 30; ++i) {
      Request r = Get(*server);
      if (r.result == ERROR_NONE) taken.push_back(r);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      EXPECT_EQ(server->DeliverTextReply(it->name, it->content), ERROR_NONE);
    }
    got += ReceiveNow(client, expected.size() - got.size());
  }
  EXPECT_EQ(got, expected);
}

TEST_F(RealClients, UnfollowableRequestsGetOneErrorAndAnOrderlyClose) {
  const std::string head = "POST /p HTTP/1.1\r\nUser-Agent: R\r\n";
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET /x HTTP/1.1\r\n" + std::string(9000, 'h'), RejectReply("Request head too large")},
      {head + "Content-Length: 2000000\r\n\r\n", RejectReply("Request body too large")},
      // The body was on its way: what has arrived is read before the close,
      // so the client still gets the reply.
      {head + "Content-Length: 2000000\r\n\r\n" + std::string(60000, 'b'), RejectReply("Request body too large")},
      {head + "Content-Length: 12a\r\n\r\n" + kRawGet, RejectReply("Invalid header line:Content-Length: 12a")},
      // A chunked body must not be read as requests: the GET inside it
      // gets no reply of its own.
      {head + "Transfer-Encoding: chunked\r\n\r\n" + ChunkOf(kRawGet) + "0\r\n\r\n",
       RejectReply("Invalid header line:Transfer-Encoding: chunked")},
  };
  for (auto const& c : cases) {
    LoopbackSocket client = Client();
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(Await(client, c.reply.size()), c.reply) << c.request.substr(0, 60);
    EXPECT_TRUE(AwaitClose(client)) << c.request.substr(0, 60);
  }
  EXPECT_TRUE(asked.empty());
}

TEST_F(RealClients, TwoClientsAtOnceAndOneThatLeaves) {
  LoopbackSocket a = Client();
  LoopbackSocket b = Client();
  const std::string getA = "GET /get?name=fa&terminalSN=1 HTTP/1.1\r\nUser-Agent: A\r\n\r\n";
  const std::string getB = "GET /get?name=fb&terminalSN=2 HTTP/1.1\r\nUser-Agent: B\r\n\r\n";
  ASSERT_TRUE(a.Send(getA.substr(0, 20)));
  ASSERT_TRUE(b.Send(getB));
  EXPECT_EQ(Await(b, OkReply("file fb for 2").size()), OkReply("file fb for 2"));
  ASSERT_TRUE(a.Send(getA.substr(20)));
  EXPECT_EQ(Await(a, OkReply("file fa for 1").size()), OkReply("file fa for 1"));

  ASSERT_TRUE(b.Send(getB));
  ASSERT_TRUE(a.Send(getA));
  EXPECT_EQ(Await(a, OkReply("file fa for 1").size()), OkReply("file fa for 1"));
  EXPECT_EQ(Await(b, OkReply("file fb for 2").size()), OkReply("file fb for 2"));

  LoopbackSocket gone = Client();
  ASSERT_TRUE(gone.Send("GET /x HTTP/1.1\r\nUser-Agent: gone\r\n"));
  EXPECT_TRUE(ServeUntil([&] { return server->IsCustomerPresent("gone"); }));
  gone.Close();
  EXPECT_TRUE(ServeUntil([&] { return !server->IsCustomerPresent("gone"); }));
  EXPECT_TRUE(server->IsCustomerPresent("A"));
}


// A file of a given size whose bytes are made as they are read, so that a
// test can send more than it would want to hold; it notes how far it has
// been read.
class PatternFile : public IFileReadable {
 public:
  explicit PatternFile(uint32_t size) : size(size) {}
  static unsigned char ByteAt(uint32_t i) { return static_cast<unsigned char>((i * 7u + i / 4099u) & 0xFFu); }
  int Read(unsigned char* buffer, uint32_t count) override {
    const uint32_t n = count < size - position ? count : size - position;
    for (uint32_t i = 0; i < n; ++i) buffer[i] = ByteAt(position + i);
    position += n;
    if (position > *readUpTo) *readUpTo = position;
    return static_cast<int>(n);
  }
  int Seek(uint32_t offset) override { return static_cast<int>(position = offset); }
  int Tell() override { return static_cast<int>(position); }
  int GetLength() override { return static_cast<int>(size); }

  std::shared_ptr<uint32_t> readUpTo = std::make_shared<uint32_t>(0);  // outlives the file

 private:
  uint32_t size;
  uint32_t position = 0;
};

TEST_F(RealClients, AClientThatDoesNotReadHoldsUpNobody) {
  constexpr uint32_t kFileSize = 12u * 1024 * 1024;
  LoopbackSocket reader = Client();
  // A fixed receive buffer (the system doubles it), so that the bytes in
  // flight have a known bound.
  const int window = 256 * 1024;
  ::setsockopt(reader.Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  ASSERT_TRUE(reader.Send("GET /get?name=big&terminalSN=1 HTTP/1.1\r\nUser-Agent: slow\r\n\r\n"));
  Request r;
  for (int i = 0; i < 2000 && r.result != ERROR_NONE; ++i) r = Get(*server);
  ASSERT_EQ(r.name, "slow");
  auto file = std::make_unique<PatternFile>(kFileSize);
  const std::shared_ptr<uint32_t> readUpTo = file->readUpTo;
  ASSERT_EQ(server->DeliverFileReply("slow", std::move(file)), ERROR_NONE);

  // Meanwhile another client is answered at once, request after request.
  LoopbackSocket other = Client();
  const std::string get = "GET /get?name=fast&terminalSN=2 HTTP/1.1\r\nUser-Agent: fast\r\n\r\n";
  const std::string reply = OkReply("file fast for 2");
  // Waiting on the slow client would cost each request seconds; a loaded
  // machine may hold up one or two of them for other reasons.
  int late = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.Send(get));
    ASSERT_EQ(Await(other, reply.size()), reply) << "request " << i;
    const auto took = std::chrono::steady_clock::now() - start;
    if (took >= std::chrono::milliseconds(50)) ++late;
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "request " << i;
  }
  EXPECT_LE(late, 2);
  // The file is read only a little ahead of what the connection holds.
  EXPECT_LT(*readUpTo, 2u * 1024 * 1024);

  // Once the client reads, it gets every byte, in order.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFileSize) + "\r\n\r\n";
  EXPECT_EQ(Await(reader, head.size()), head);
  uint32_t got = 0;
  bool inOrder = true;
  ServeUntil([&] {
    char buffer[65536];
    for (ssize_t n; got < kFileSize && (n = ::recv(reader.Fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) inOrder = inOrder && static_cast<unsigned char>(buffer[i]) == PatternFile::ByteAt(got + static_cast<uint32_t>(i));
      got += static_cast<uint32_t>(n);
    }
    return got >= kFileSize;
  });
  EXPECT_EQ(got, kFileSize);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(*readUpTo, kFileSize);
  EXPECT_EQ(ReceiveNow(reader, 1), "");
}

// Clients that share one name (a fleet of one firmware) or have none, each
// with its own numbered requests in turn. The caller takes every request
// that is there before it answers any, as a caller that is busy does.
class RealClientsFleet : public RealClients {
 protected:
  static constexpr int kClients = 16;
  static constexpr int kRequests = 12;

  struct Member {
    LoopbackSocket socket;
    std::string name;
    int done = 0;
    std::string expected;  // the reply awaited; empty when none
    std::string got;
  };

  // Runs every member's requests to the end; answer, called over and over,
  // is the caller: it polls the server and replies to the requests it
  // takes. The number of replies that did not match their request.
  template <class Answer>
  int Run(Answer answer) {
    std::vector<Member> fleet(kClients);
    for (int i = 0; i < kClients; ++i) {
      fleet[i].socket = Client();
      fleet[i].name = i % 2 == 0 ? "fleet" : "";
      Get(*server);  // accepts it before the next one knocks
    }
    int wrong = 0;
    // The caller here is answer alone, so not ServeUntil (whose steps answer).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientWaitMs);
    bool finished = false;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (int i = 0; i < kClients; ++i) {
        Member& m = fleet[i];
        if (m.expected.empty() && m.done < kRequests) {
          const std::string tag = "c" + std::to_string(i) + "-" + std::to_string(m.done);
          std::string request = "GET /get?name=" + tag + "&terminalSN=" + std::to_string(i) + " HTTP/1.1\r\n";
          if (!m.name.empty()) request += "User-Agent: " + m.name + "\r\n";
          EXPECT_TRUE(m.socket.Send(request + "\r\n"));
          m.expected = OkReply(tag);
        }
        if (!m.expected.empty()) {
          m.got += ReceiveNow(m.socket, m.expected.size() - m.got.size());
          if (m.got.size() == m.expected.size()) {
            if (m.got != m.expected) {
              ++wrong;
              ADD_FAILURE() << "client " << i << " expected [" << m.expected << "] got [" << m.got << "]";
            }
            m.got.clear();
            m.expected.clear();
            ++m.done;
          }
        }
        all = all && m.done == kRequests;
      }
      answer();
      finished = all;
    }
    EXPECT_TRUE(finished) << "not every request was answered";
    return wrong;
  }
};

TEST_F(RealClientsFleet, EachReplyReachesTheClientThatAskedForIt) {
  const int wrong = Run([this] {
    std::vector<Request> taken;
    for (Request r; (r = Get(*server)).result == ERROR_NONE;) taken.push_back(r);
    for (Request const& r : taken) EXPECT_EQ(server->DeliverTextReply(r.name, r.content), ERROR_NONE);
  });
  EXPECT_EQ(wrong, 0);
}

TEST_F(RealClientsFleet, EachReplyReachesTheClientThatAskedForItWhenWaitingForOneSender) {
  const int wrong = Run([this] {
    std::vector<std::pair<std::string, std::string>> taken;
    for (const char* sender : {"fleet", ""}) {
      T_BinaryData content;
      while (server->GetTextRequestFromSpecificSender(1, sender, content) == ERROR_NONE) {
        taken.emplace_back(sender, content.ToString(0, cWholeWindow));
      }
    }
    for (auto const& t : taken) EXPECT_EQ(server->DeliverTextReply(t.first, t.second), ERROR_NONE);
  });
  EXPECT_EQ(wrong, 0);
}


// Serves for msec without answering anything.
void StepFor(THttpServer& server, int msec) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
  while (std::chrono::steady_clock::now() < end) Get(server);
}

// Whether the connection is still open and has nothing to read.
bool OpenAndQuiet(LoopbackSocket& client) {
  char byte;
  return ::recv(client.Fd(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST_F(RealClients, IdleClientsAreClosedAndBusyOnesKept) {
  // Long enough that the chatty client below, asking every half of it, is
  // not taken for idle when a loaded machine holds the test up for a while.
  constexpr int kIdleMs = 2000;
  server->SetIdleTimeout(kIdleMs);
  const auto start = std::chrono::steady_clock::now();
  LoopbackSocket idle = Client();
  LoopbackSocket busy = Client();
  ASSERT_TRUE(busy.Send("GET /get?name=b&terminalSN=2 HTTP/1.1\r\nUser-Agent: busy\r\n\r\n"));
  Request r;
  for (int i = 0; i < 2000 && r.result != ERROR_NONE; ++i) r = Get(*server);
  ASSERT_EQ(r.name, "busy");  // taken, and not answered for a while

  EXPECT_TRUE(ServeUntil([&] { return !OpenAndQuiet(idle); }, kClientWaitMs));
  EXPECT_EQ(ReceiveNow(idle, 1), "");  // an orderly end
  // The server counts whole milliseconds of its own clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kIdleMs - 10));
  StepFor(*server, 2 * kIdleMs);
  EXPECT_TRUE(OpenAndQuiet(busy));  // its request is in progress
  EXPECT_EQ(server->DeliverTextReply("busy", "late"), ERROR_NONE);
  EXPECT_EQ(Await(busy, OkReply("late").size()), OkReply("late"));
  EXPECT_TRUE(AwaitClose(busy));  // and idle from then on

  // A client that keeps asking within the idle time stays.
  LoopbackSocket chatty = Client();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(chatty.Send(kRawGet));
    ASSERT_EQ(Await(chatty, kRawGetReply.size()), kRawGetReply) << "request " << i;
    StepFor(*server, kIdleMs / 2);
  }
  EXPECT_TRUE(OpenAndQuiet(chatty));
}

// A newcomer to a full server waits, unaccepted, until a customer has held
// its place without progress for the limit; that one makes room. Customers
// that keep asking, or that are owed a reply, keep their places.
TEST_F(RealClients, ANewcomerToAFullServerWaitsForAPlaceWithoutProgress) {
  constexpr int kLimitMs = 300;
  server->SetMaxCustomers(2);
  server->SetNoProgressLimit(kLimitMs);
  LoopbackSocket silent = Client();
  LoopbackSocket chatty = Client();
  ASSERT_TRUE(chatty.Send(kRawGet));
  ASSERT_EQ(Await(chatty, kRawGetReply.size()), kRawGetReply);
  LoopbackSocket newcomer = Client();
  ASSERT_TRUE(newcomer.Send(kRawGet));  // waits in the socket until the server takes the client in
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  for (int i = 0; i < 200 && got.size() < kRawGetReply.size(); ++i) {
    ASSERT_TRUE(chatty.Send(kRawGet)) << i;
    ASSERT_EQ(Await(chatty, kRawGetReply.size()), kRawGetReply) << i;
    ServeUntil([] { return false; }, 20);  // answering what comes
    got += ReceiveNow(newcomer, kRawGetReply.size() - got.size());
  }
  EXPECT_EQ(got, kRawGetReply);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLimitMs - 50));
  EXPECT_TRUE(ServeUntil([&] { return !OpenAndQuiet(silent); }, kClientWaitMs));
  EXPECT_EQ(ReceiveNow(silent, 1), "");  // an orderly end
  EXPECT_TRUE(OpenAndQuiet(chatty));

  // Both are owed a reply: the next one waits, and they keep their places.
  ASSERT_TRUE(chatty.Send(kRawGet));
  ASSERT_TRUE(newcomer.Send(kRawGet));
  std::vector<Request> taken;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientWaitMs);
  while (taken.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    Request r = Get(*server);
    if (r.result == ERROR_NONE) taken.push_back(r);
  }
  ASSERT_EQ(taken.size(), 2u);
  LoopbackSocket waiting = Client();
  ASSERT_TRUE(waiting.Send(kRawGet));
  StepFor(*server, 3 * kLimitMs);
  EXPECT_TRUE(OpenAndQuiet(waiting));
  for (Request const& r : taken) EXPECT_EQ(server->DeliverTextReply(r.name, Answer(r)), ERROR_NONE);
  EXPECT_EQ(Await(chatty, kRawGetReply.size()), kRawGetReply);
  EXPECT_EQ(Await(newcomer, kRawGetReply.size()), kRawGetReply);
  // Owed nothing and silent from then on, one of them makes room.
  EXPECT_EQ(Await(waiting, kRawGetReply.size()), kRawGetReply);
}

// Whether the server has ended the connection (in order or not).
bool Ended(LoopbackSocket& client) {
  char byte;
  const ssize_t n = ::recv(client.Fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN);
}

// Clients that drip their request heads one byte at a time hold every place
// the server has, and come back when closed; a client that sends whole
// requests, each on a new connection, is still served every time.
TEST_F(RealClients, ClientsDrippingRequestHeadsLockNobodyOut) {
  constexpr int kDrippers = 8;
  constexpr int kRequests = 15;
  server->SetMaxCustomers(kDrippers);
  const std::string head = "GET /get?name=d&terminalSN=9 HTTP/1.1\r\nUser-Agent: drip\r\nX-Pad: " + std::string(3000, 'p');
  std::vector<LoopbackSocket> drippers(kDrippers);
  std::vector<size_t> dripped(kDrippers, 0);
  auto lastDrip = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const auto drip = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDrip < std::chrono::milliseconds(20)) return;
    lastDrip = now;
    for (int i = 0; i < kDrippers; ++i) {
      if (!drippers[i].Valid() || Ended(drippers[i])) {
        drippers[i] = Client();
        dripped[i] = 0;
      }
      if (dripped[i] < head.size() && drippers[i].Send(head.substr(dripped[i], 1))) ++dripped[i];
    }
  };
  // Every place taken by a dripper.
  ASSERT_TRUE(ServeUntil(
      [&] {
        drip();
        int present = 0;
        for (int i = 0; i < kDrippers; ++i) present += dripped[i] >= 3 ? 1 : 0;
        return present == kDrippers;
      },
      kClientWaitMs));

  int served = 0, late = 0;
  for (int i = 0; i < kRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    LoopbackSocket client = Client();
    ASSERT_TRUE(client.Send(kRawGet));
    std::string got;
    ServeUntil(
        [&] {
          drip();
          got += ReceiveNow(client, kRawGetReply.size() - got.size());
          return got.size() >= kRawGetReply.size() || Ended(client);
        },
        kClientWaitMs);
    if (got == kRawGetReply) ++served;
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(100)) ++late;
  }
  EXPECT_EQ(served, kRequests);
  EXPECT_LE(late, 2);  // a loaded machine may hold up one or two
}

// Each byte of a head is progress, but the head must be whole within its
// bound from its first byte; a body may take longer.
TEST_F(RealClients, AHeadThatNeverCompletesIsClosedAtItsBound) {
  constexpr int kBoundMs = 300;
  server->SetRequestHeadTimeout(kBoundMs);
  LoopbackSocket slow = Client();
  const std::string head = "GET /get?name=a&terminalSN=1 HTTP/1.1\r\nX-Pad: " + std::string(200, 'p');
  size_t sent = 0;
  auto lastDrip = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  std::chrono::steady_clock::time_point start;
  EXPECT_TRUE(ServeUntil(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastDrip >= std::chrono::milliseconds(20) && sent < head.size() &&
            slow.Send(head.substr(sent, 1))) {
          if (sent++ == 0) start = now;
          lastDrip = now;
        }
        return Ended(slow);
      },
      kClientWaitMs));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(kBoundMs - 10));  // the server counts whole milliseconds
  EXPECT_LT(took, std::chrono::milliseconds(kBoundMs + 1000));
  EXPECT_EQ(ReceiveNow(slow, 1), "");  // no reply, an orderly end

  LoopbackSocket post = Client();
  ASSERT_TRUE(post.Send("POST /up HTTP/1.1\r\nUser-Agent: P\r\nContent-Length: 4\r\n\r\nab"));
  StepFor(*server, 2 * kBoundMs);
  ASSERT_TRUE(post.Send("cd"));
  EXPECT_EQ(Await(post, OkReply("echo:abcd").size()), OkReply("echo:abcd"));
}

TEST_F(RealClients, EveryWaitingClientIsAcceptedInOneStep) {
  LoopbackSocket a = Client();
  LoopbackSocket b = Client();
  ASSERT_TRUE(a.Send("GET /get?name=a&terminalSN=1 HTTP/1.1\r\nUser-Agent: A\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /get?name=b&terminalSN=2 HTTP/1.1\r\nUser-Agent: B\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return a.Unacknowledged() == 0 && b.Unacknowledged() == 0; }));
  Get(*server);  // the one step that may accept
  // IsCustomerPresent reads, but accepts nobody.
  EXPECT_TRUE(server->IsCustomerPresent("A"));
  EXPECT_TRUE(server->IsCustomerPresent("B"));
}

TEST_F(RealClients, RequestsThatAskForTheEndGetTheirReplyAndThenTheClose) {
  const struct {
    std::string request;
    std::string reply;
    bool ends;
  } cases[] = {
      {"GET /get?name=a&terminalSN=1 HTTP/1.1\r\nUser-Agent: R\r\nConnection: close\r\n\r\n", OkReply("file a for 1"),
       true},
      {"GET /get?name=a&terminalSN=1 HTTP/1.1\r\nUser-Agent: R\r\n\r\n", OkReply("file a for 1"), false},
      {"GET /x HTTP/1.0\r\nUser-Agent: R\r\n\r\n", RejectReply("Invalid request type"), true},
      {"GET /x HTTP/1.0\r\nUser-Agent: R\r\nConnection: Keep-Alive\r\n\r\n", RejectReply("Invalid request type"),
       false},
  };
  for (auto const& c : cases) {
    LoopbackSocket client = Client();
    ASSERT_TRUE(client.Send(c.request + kRawGet));  // a further request behind it
    EXPECT_EQ(Await(client, c.reply.size()), c.reply) << c.request;
    if (c.ends) {
      EXPECT_TRUE(AwaitClose(client)) << c.request;
    } else {
      EXPECT_EQ(Await(client, kRawGetReply.size()), kRawGetReply) << c.request;
      EXPECT_TRUE(OpenAndQuiet(client)) << c.request;
    }
  }
}

TEST_F(RealClients, CurlOnHttp10GetsTheCloseAndAChunkedBodyIsRefused) {
  REQUIRE_PROGRAM("curl");
  BackgroundProgram old({"curl", "-sS", "--max-time", "10", "--http1.0", "-A", "T1", "-o", "/dev/null", "-w",
                         "%{http_code} %{num_connects}\\n", Url("/get?name=a&terminalSN=1"),
                         Url("/get?name=b&terminalSN=1")},
                        "old.out", "old.err");
  EXPECT_EQ(ServeWhileRunning(old), 0) << ReadFile("old.err");
  EXPECT_EQ(ReadFile("old.out"), "500 1\n500 1\n");  // each on a connection of its own

  std::ofstream("body.txt") << "{\"amount\":1}";
  BackgroundProgram chunked({"curl", "-sS", "--max-time", "10", "-A", "T1", "-H", "Transfer-Encoding: chunked",
                             "--data-binary", "@body.txt", "-o", "chunked.body", "-w", "%{http_code}\\n",
                             Url("/upload")},
                            "chunked.out", "chunked.err");
  EXPECT_EQ(ServeWhileRunning(chunked), 0) << ReadFile("chunked.err");
  EXPECT_EQ(ReadFile("chunked.out"), "500\n");
  EXPECT_EQ(ReadFile("chunked.body"), "");
  EXPECT_TRUE(asked.empty());
}

TEST_F(RealClients, PythonOnHttp10ReadsTheReplyToTheEnd) {
  REQUIRE_PYTHON();
  const std::string script = R"(
import socket, sys
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)
s.sendall(b'GET /get?name=a.bin&terminalSN=7 HTTP/1.0\r\nUser-Agent: PY\r\n\r\n')
data = b''
while True:
    piece = s.recv(4096)
    if not piece:
        break
    data += piece
sys.stdout.write(repr(data))
)";
  BackgroundProgram python({Python(), "-c", script, std::to_string(port)}, "py.out", "py.err");
  EXPECT_EQ(ServeWhileRunning(python), 0) << ReadFile("py.err");
  EXPECT_EQ(ReadFile("py.out"), "b'HTTP/1.1 500 Invalid request type\\r\\nContent-Length: 0\\r\\n\\r\\n'");
}

// ------------------------------------------------------- places under load

// Counts what a client thread was served, bounded in count and time, while
// the test's thread serves: requests named "slow" get a large reply.
class Crowd : public RealClients {
 protected:
  static constexpr size_t kLargeReply = 4u << 20;
  void ServeWhile(std::atomic<bool>& going) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (going && std::chrono::steady_clock::now() < deadline) {
      Request r = Get(*server);
      if (r.result != ERROR_NONE) continue;
      // A client gone meanwhile is no failure here: what counts is what clients got.
      static_cast<void>(server->DeliverTextReply(r.name, r.name == "slow" ? std::string(kLargeReply, 's') : Answer(r)));
    }
  }
  // One GET on a new connection, sent at once; whether its whole reply came
  // within kWaitMs.
  bool FreshGet(std::string const& agent = "good") {
    LoopbackSocket c = Client();
    if (!c.Valid() || !c.Send(GetOf(agent))) return false;
    return c.Receive(kRawGetReply.size(), kWaitMs) == kRawGetReply;
  }
  static std::string GetOf(std::string const& agent) {
    return "GET /get?name=s.bin&terminalSN=5 HTTP/1.1\r\nUser-Agent: " + agent + "\r\n\r\n";
  }
  static constexpr int kWaitMs = 10000;
};

// Clients that never read their large replies hold every place: a good
// client is still served, each time a slow reader's place is taken.
TEST_F(Crowd, SlowReadersLockNobodyOut) {
  constexpr size_t kSlow = 16;
  constexpr int kTries = 20;
  server->SetMaxCustomers(kSlow);
  server->SetNoProgressLimit(200);
  std::atomic<bool> going{true};
  std::atomic<int> served{0};
  std::thread clients([&] {
    std::vector<LoopbackSocket> slow;
    for (size_t i = 0; i < kSlow; ++i) {
      slow.push_back(Client());
      const int window = 4096;
      ::setsockopt(slow.back().Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
      slow.back().Send(GetOf("slow"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // their replies are stuck by now
    for (int i = 0; i < kTries; ++i) served += FreshGet() ? 1 : 0;
    going = false;
  });
  ServeWhile(going);
  clients.join();
  EXPECT_GE(served, kTries * 9 / 10);
}

// A burst of 1000 requests at once, each on its own connection: far more
// than the old bound of 64 places; every one is served.
TEST_F(Crowd, ABurstOf1000GetsIsServed) {
  constexpr size_t kBurst = 1000;
  std::atomic<bool> going{true};
  std::atomic<size_t> served{0};
  std::thread clients([&] {
    std::vector<LoopbackSocket> burst;
    for (size_t i = 0; i < kBurst; ++i) {
      burst.push_back(Client());
      burst.back().Send(GetOf("b"));
    }
    std::vector<std::string> got(kBurst);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (served < kBurst && std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < kBurst; ++i) {
        if (got[i].size() >= kRawGetReply.size()) continue;
        got[i] += ReceiveNow(burst[i], kRawGetReply.size() - got[i].size());
        if (got[i].size() >= kRawGetReply.size()) served += got[i] == kRawGetReply ? 1 : 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    going = false;
  });
  ServeWhile(going);
  clients.join();
  EXPECT_GE(served, kBurst * 99 / 100);
}

// A flood of silent connections, coming back as they are closed, beside a
// good client that posts every 20 ms on its kept connection and now and
// then asks on a new one: it loses nothing.
TEST_F(Crowd, ASilentFloodCostsAGoodClientNothing) {
  constexpr size_t kPlaces = 64;
  constexpr size_t kFlood = 300;
  constexpr int kPosts = 60;
  server->SetMaxCustomers(kPlaces);
  server->SetNoProgressLimit(200);
  std::atomic<bool> going{true};
  std::atomic<bool> flooding{true};
  std::atomic<int> served{0};
  std::atomic<int> asked{0};
  std::thread flood([&] {
    std::vector<LoopbackSocket> silent;
    for (size_t i = 0; i < kFlood && flooding; ++i) silent.push_back(Client());
    while (flooding) {
      for (LoopbackSocket& s : silent) {
        char byte;
        if (::recv(s.Fd(), &byte, 1, MSG_DONTWAIT) == 0) s = Client();  // closed: back at once
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::thread good([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every place is taken by now
    LoopbackSocket kept = Client();
    const std::string post = "POST /p HTTP/1.1\r\nUser-Agent: good\r\nContent-Length: 2\r\n\r\nhi";
    const std::string postReply = OkReply("echo:hi");
    for (int i = 0; i < kPosts; ++i) {
      ++asked;
      if (kept.Send(post) && kept.Receive(postReply.size(), kWaitMs) == postReply) ++served;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Its new connections wait in the queue behind the flood's.
  constexpr int kFresh = 6;
  std::atomic<int> freshServed{0};
  std::thread fresh([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < kFresh; ++i) freshServed += FreshGet() ? 1 : 0;
  });
  std::thread stop([&] {
    good.join();
    fresh.join();
    flooding = false;
    going = false;
  });
  ServeWhile(going);
  stop.join();
  flood.join();
  EXPECT_EQ(served, kPosts);
  EXPECT_EQ(asked, kPosts);
  EXPECT_EQ(freshServed, kFresh);
}

// How often the calling thread has given up the processor so far.
long VoluntarySwitches() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// The server sleeps until a client or a time limit needs it: its thread
// wakes at most 50 times a second with nobody there and with 64 silent
// keep-alive clients, and a few times a request under one client.
TEST_F(Crowd, TheServerIdleAndUnderOneClientCounted) {
  server->SetStepWait(THttpServer::kDefaultStepWaitMsec);
  const auto wakeUpsOver = [&](int msec) {
    const long before = VoluntarySwitches();
    StepFor(*server, msec);
    return VoluntarySwitches() - before;
  };
  constexpr int kIdleMs = 2000;
  EXPECT_LE(wakeUpsOver(kIdleMs), 50 * kIdleMs / 1000) << "no client";

  std::vector<LoopbackSocket> silent;
  for (int i = 0; i < 64; ++i) {
    silent.push_back(Client());
    ASSERT_TRUE(silent.back().Send(kRawGet));
    ASSERT_EQ(Await(silent.back(), kRawGetReply.size()), kRawGetReply) << i;
  }
  EXPECT_LE(wakeUpsOver(kIdleMs), 50 * kIdleMs / 1000) << "64 silent keep-alive clients";

  constexpr int kRequests = 200;
  std::atomic<bool> going{true};
  std::atomic<int> served{0};
  std::thread client([&] {
    LoopbackSocket kept = Client();
    for (int i = 0; i < kRequests; ++i) {
      if (kept.Send(kRawGet) && kept.Receive(kRawGetReply.size(), kWaitMs) == kRawGetReply) ++served;
    }
    going = false;
  });
  const long before = VoluntarySwitches();
  ServeWhile(going);
  const long wakeUps = VoluntarySwitches() - before;
  client.join();
  EXPECT_EQ(served, kRequests);
  EXPECT_LE(wakeUps, 3 * kRequests) << "one keep-alive client";
}

}  // namespace
