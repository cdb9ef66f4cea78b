// The HTTP client against real servers on 127.0.0.1 that share nothing with
// it: Python's http.server (HTTP/1.0, one reply per connection) and a small
// fixture server of scripted HTTP/1.1 replies (fixture_server.py), with curl
// as the oracle: for every good reply the client's body equals curl's, and
// both fail on the bad ones. The client runs in a helper program over the
// real system object and TCP socket interface, as a copy in a temporary
// directory. Every server is killed when its test ends.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackSocket.h"
#include "TempDir.h"
#include "foundation/ErrorCodes.h"

namespace {

// How long a server may take to announce its port. It only guards against a
// server that never comes up: the interpreter can take seconds to start on
// a loaded machine.
constexpr int kServerStartMs = 60000;
// How long the probe and curl may run; it too only guards against a hang.
constexpr int kProgramWaitMs = 90000;

// The interpreter the build found, or the one KX_TEST_PYTHON3 names (a slow
// stand-in, for the test of a slow start).
std::string Python() {
  const char* chosen = std::getenv("KX_TEST_PYTHON3");
  return chosen != nullptr && *chosen != '\0' ? chosen : PYTHON3_PROGRAM;
}

struct Result {
  unsigned long code = 0;
  unsigned long cause = 0;
  unsigned long causeCause = 0;
  unsigned long connectMs = 0;
  unsigned long lineReadMs = 0;
};

class HttpLoopback : public testing::Test {
 protected:
  void SetUp() override {
    if (Python().empty() || std::string(CURL_PROGRAM).empty()) {
      GTEST_SKIP() << "Python or curl not found";
    }
    dir.MakeDirectory("bin");
    dir.MakeDirectory("work");
    dir.MakeDirectory("www");
    probe = CopyProgram(HTTP_PROBE, dir / "bin");
  }

  // Starts the fixture server; its port, 0 when it did not come up.
  unsigned short StartFixture() {
    fixture = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{Python(), FIXTURE_SERVER, dir / "fixture.port"}, dir / "fixture.out",
        dir / "fixture.err");
    std::string port;
    WaitUntil([&] { return !(port = dir.Read("fixture.port")).empty(); }, kServerStartMs);
    return port.empty() ? 0 : static_cast<unsigned short>(std::stoi(port));
  }

  // Starts "python3 -m http.server" on the www directory; its port, or 0.
  unsigned short StartStaticServer() {
    staticServer = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{Python(), "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                 "--directory", dir / "www"},
        dir / "static.out", dir / "static.err");
    std::smatch match;
    const std::regex announced(" port ([0-9]+) ");
    std::string log;
    WaitUntil([&] { return std::regex_search(log = dir.Read("static.out"), match, announced); }, kServerStartMs);
    return match.empty() ? 0 : static_cast<unsigned short>(std::stoi(match[1].str()));
  }

  // Runs the probe's exchanges on one client; one result per exchange.
  std::vector<Result> Probe(const std::string& url, const std::vector<std::string>& exchanges,
                            unsigned long replyTimeoutMs = 5000, int waitMs = kProgramWaitMs) {
    std::vector<std::string> args{std::to_string(replyTimeoutMs), url};
    args.insert(args.end(), exchanges.begin(), exchanges.end());
    EXPECT_EQ(RunProgram(probe, dir / "work", args, waitMs), 0);
    std::vector<Result> results;
    std::istringstream lines(dir.Read("bin/results.txt"));
    for (Result r; lines >> r.code >> r.cause >> r.causeCause >> r.connectMs >> r.lineReadMs;) results.push_back(r);
    std::remove((dir / "bin/results.txt").c_str());
    EXPECT_EQ(results.size(), exchanges.size());
    results.resize(exchanges.size());
    return results;
  }
  std::string Reply(int n) { return dir.Read("bin/reply" + std::to_string(n) + ".txt"); }

  // curl's exit status; the body it got is in "curl.out".
  int Curl(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-s", "-f", "--max-time", "60", "-o", dir / "curl.out"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    std::remove((dir / "curl.out").c_str());
    return RunProgram(CURL_PROGRAM, dir / "work", args, kProgramWaitMs);
  }
  std::string CurlBody() { return dir.Read("curl.out"); }

  TempDir dir;
  std::string probe;
  std::unique_ptr<BackgroundProgram> fixture;
  std::unique_ptr<BackgroundProgram> staticServer;
};

std::string Url(unsigned short port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

TEST_F(HttpLoopback, GoodRepliesGiveCurlsBody) {
  const unsigned short port = StartFixture();
  ASSERT_NE(port, 0);
  for (const char* path : {"/length", "/chunked", "/close", "/big"}) {
    SCOPED_TRACE(path);
    const std::string url = Url(port, path);
    ASSERT_EQ(Curl(url), 0);
    const std::string expected = CurlBody();
    ASSERT_FALSE(expected.empty());

    // Into the reply text, into a file, and into an update file, which the
    // download reaches by a rename that copies.
    const std::vector<Result> results = Probe(url, {"post", "get=body.bin", "get=kx_agent.new"});
    EXPECT_EQ(results[0].code, ERROR_NONE);
    EXPECT_EQ(Reply(1), expected);
    EXPECT_EQ(results[1].code, ERROR_NONE);
    EXPECT_EQ(dir.Read("bin/body.bin"), expected);
    EXPECT_FALSE(dir.Exists("bin/body.bin.part"));
    EXPECT_EQ(results[2].code, ERROR_NONE);
    EXPECT_EQ(dir.Read("bin/kx_agent.new"), expected);
    EXPECT_FALSE(dir.Exists("bin/kx_agent.new.part"));
    std::remove((dir / "bin/kx_agent.new").c_str());
  }
}

TEST_F(HttpLoopback, PostsTheRequestItsHeadGives) {
  const unsigned short port = StartFixture();
  ASSERT_NE(port, 0);
  const std::string body = "{\"terminal\":\"12\",\"amount\":100}";
  dir.Write("body.json", body);

  ASSERT_EQ(Probe(Url(port, "/echo"), {"post=" + (dir / "body.json")})[0].code, ERROR_NONE);
  EXPECT_EQ(Reply(1), body);
  ASSERT_EQ(Curl(Url(port, "/echo"), {"--data-binary", "@" + (dir / "body.json")}), 0);
  EXPECT_EQ(CurlBody(), body);

  ASSERT_EQ(Probe(Url(port, "/request?x=1"), {"post=" + (dir / "body.json"), "post"})[0].code, ERROR_NONE);
  EXPECT_EQ(Reply(1), "POST /request?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
                      "User-Agent: kx-probe/1.0\r\nAccept: application/json, application/*+json\r\n"
                      "Content-type: application/json;charset=UTF-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(Reply(2), "GET /request?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
                      "User-Agent: kx-probe/1.0\r\nAccept: application/octet-stream\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n");
}

TEST_F(HttpLoopback, KeepAliveReusesTheConnection) {
  const unsigned short port = StartFixture();
  ASSERT_NE(port, 0);
  const std::vector<Result> results = Probe(Url(port, "/count"), {"post+keep", "post+keep", "post", "post"});
  for (const Result& r : results) EXPECT_EQ(r.code, ERROR_NONE);
  EXPECT_EQ(Reply(1), "connection 1 request 1");
  EXPECT_EQ(Reply(2), "connection 1 request 2");
  EXPECT_EQ(Reply(3), "connection 1 request 3");  // kept, then closed by the client
  EXPECT_EQ(Reply(4), "connection 2 request 1");
}

TEST_F(HttpLoopback, AKeptConnectionTheServerClosedIsReplacedForTheNextRequest) {
  const unsigned short port = StartFixture();
  ASSERT_NE(port, 0);
  // Each request goes out well within the 100 ms after the reply before it,
  // on a connection the server is about to close without answering.
  const std::vector<Result> results = Probe(Url(port, "/close-soon"), {"post+keep", "post+keep", "post+keep"});
  for (const Result& r : results) EXPECT_EQ(r.code, ERROR_NONE);
  EXPECT_EQ(Reply(1), "connection 1 request 1");
  EXPECT_EQ(Reply(2), "connection 2 request 1");
  EXPECT_EQ(Reply(3), "connection 3 request 1");
}

TEST_F(HttpLoopback, BadRepliesFailLikeCurl) {
  const unsigned short port = StartFixture();
  ASSERT_NE(port, 0);
  struct Case {
    const char* path;
    unsigned long expected;
  };
  const Case cases[] = {
      {"/status-404", HTTP_ERROR_STATUS},        {"/negative-length", HTTP_ERROR_TRANSFER},
      {"/bad-chunk-size", HTTP_ERROR_TRANSFER},  {"/truncated", HTTP_ERROR_TRANSFER},
      {"/chunk-overrun", HTTP_ERROR_TRANSFER},   {"/garbage-status", HTTP_ERROR_STATUS},
  };
  dir.Write("bin/body.bin", "previous");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_NE(Curl(Url(port, c.path)), 0);
    const std::vector<Result> results = Probe(Url(port, c.path), {"post", "get=body.bin"});
    EXPECT_EQ(results[0].code, c.expected);
    EXPECT_EQ(results[1].code, c.expected);
    EXPECT_EQ(dir.Read("bin/body.bin"), "previous");  // a failed download replaces nothing
    EXPECT_FALSE(dir.Exists("bin/body.bin.part"));
  }
}

TEST_F(HttpLoopback, Http10ServerClosesAfterEveryReply) {
  std::string file;
  for (int i = 0; i < 70000; ++i) file += static_cast<char>(i * 7 % 256);
  dir.Write("www/a.bin", file);
  const unsigned short port = StartStaticServer();
  ASSERT_NE(port, 0);

  const std::string url = Url(port, "/a.bin");
  ASSERT_EQ(Curl(url), 0);
  ASSERT_EQ(CurlBody(), file);
  const std::vector<Result> results = Probe(url, {"post+keep", "post+keep", "get=copy.bin"});
  for (const Result& r : results) EXPECT_EQ(r.code, ERROR_NONE);
  EXPECT_EQ(Reply(1), file);
  EXPECT_EQ(Reply(2), file);
  EXPECT_EQ(dir.Read("bin/copy.bin"), file);

  // A missing file and a POST (which the server does not take) fail in both.
  EXPECT_NE(Curl(Url(port, "/missing")), 0);
  dir.Write("body.json", "{}");
  EXPECT_NE(Curl(url, {"--data-binary", "@" + (dir / "body.json")}), 0);
  const std::vector<Result> failed = Probe(url, {"post=" + (dir / "body.json")});
  EXPECT_EQ(failed[0].code, HTTP_ERROR_STATUS);
  EXPECT_EQ(Probe(Url(port, "/missing"), {"get=missing.bin"})[0].code, HTTP_ERROR_STATUS);
  EXPECT_FALSE(dir.Exists("bin/missing.bin"));
}

TEST_F(HttpLoopback, NoReplyWithinTheReplyTimeOut) {
  const unsigned short port = StartFixture();
  ASSERT_NE(port, 0);
  const Result r = Probe(Url(port, "/silent"), {"post"}, 300)[0];
  EXPECT_EQ(r.code, HTTP_ERROR_LINE);
  EXPECT_GE(r.lineReadMs, 300u);
  EXPECT_LT(r.lineReadMs, 2000u);
}

TEST_F(HttpLoopback, RefusedConnection) {
  // A bound socket that does not listen holds the port: calls to it are refused.
  LoopbackSocket holder = LoopbackSocket::Bound(false);
  ASSERT_TRUE(holder.Valid());
  const Result r = Probe(Url(holder.Port(), "/x"), {"post"})[0];
  EXPECT_EQ(r.code, NET_ERROR_OPEN);
  EXPECT_EQ(r.cause, static_cast<unsigned long>(ECONNREFUSED));
}

TEST_F(HttpLoopback, ConnectionNotCompletedWithinFifteenSeconds) {
  // A listener whose queue is full: the kernel drops further calls' first
  // packet, so they stay connecting.
  LoopbackSocket listener = LoopbackSocket::Bound(false);
  ASSERT_TRUE(listener.Valid());
  ASSERT_EQ(::listen(listener.Fd(), 0), 0);
  LoopbackSocket filler = LoopbackSocket::Connect(listener.Port());
  ASSERT_TRUE(filler.Valid());

  const Result r = Probe(Url(listener.Port(), "/x"), {"post"})[0];
  EXPECT_EQ(r.code, NET_ERROR_NOT_CONNECTED);
  EXPECT_GE(r.connectMs, 15000u);
  EXPECT_LT(r.connectMs, 17000u);
}

}  // namespace
