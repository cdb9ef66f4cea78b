// The HTTP server on the real TCP socket interface, on 127.0.0.1, against
// curl, Python's http.client and plain sockets. Part of the server's probe
// program (see HttpServerProbe.cpp); the test drives the server while the
// clients run, and every wait is bounded.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackSocket.h"
#include "ServerProbeSupport.h"
#include "foundation/ErrorCodes.h"
#include "http/THttpServer.h"
#include "platform/ISystem.h"

namespace {

constexpr int kClientWaitMs = 20000;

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
  REQUIRE_PROGRAM("python3");
  const std::string script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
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
  BackgroundProgram python({"python3", "-c", script, std::to_string(port)}, "py.out", "py.err");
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

}  // namespace
