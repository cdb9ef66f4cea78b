// The HTTP client's exchange over scripted connections: the request bytes,
// the reply reader (cut at every offset), every error of the exchange, the
// connection kept or dropped, downloads, trace lines and status texts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HttpClientFixture.h"

namespace {

// Seven bytes, matching the Content-Length: 7 in kPostHead.
const std::string kBody = "{\"a\":1}";
// The exact head the client must send for kUrl and kUserAgent; tests compare the sent bytes with
// it, and its size fixes the longest user agent that still fits.
const std::string kPostHead =
    "POST /upload HTTP/1.1\r\nHost: 10.0.0.5\r\nConnection: keep-alive\r\nUser-Agent: kx-test/1.0\r\n"
    "Accept: application/json, application/*+json\r\nContent-type: application/json;charset=UTF-8\r\n"
    "Content-Length: 7\r\n\r\n";
// A GET head carries no Content-Length and is sent when the body is empty.
const std::string kGetHead =
    "GET /upload HTTP/1.1\r\nHost: 10.0.0.5\r\nConnection: keep-alive\r\nUser-Agent: kx-test/1.0\r\n"
    "Accept: application/octet-stream\r\nContent-Type: application/octet-stream\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
// One chunk of size 0x1a, which is 26, the alphabet's length, then the last chunk of size 0 and an
// empty trailer.
const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n\r\n1a\r\n" + kAlphabet + "\r\n0\r\n\r\n";

std::string Sent(const FakeLine& line) { return std::string(line.sent.begin(), line.sent.end()); }

// Header lines of exactly size bytes in all, CR LFs included, each line
// well within the line limit.
std::string FieldLinesOfSize(size_t size) {
  // Each line is "X: ", n - 5 fill bytes and CR LF, so n bytes; size must be 0 or at least 5, and
  // 2010 gives lines of 1000, 1000 and 10 bytes.
  std::string lines;
  for (size_t rest = size; rest > 0;) {
    const size_t n = rest >= 1005 ? 1000 : rest;  // the last line takes the rest, 5 to 1004 bytes
    lines += "X: " + std::string(n - 5, 'f') + "\r\n";
    rest -= n;
  }
  return lines;
}

// A reply head (status line, header lines and the empty line) of the size,
// and a chunked reply whose trailer (its lines and the empty line) has the
// size; both with the body "ok".
constexpr size_t kMaxHead = 64 * 1024;
std::string ReplyWithHeadOf(size_t size) {
  const std::string length = "Content-Length: 2\r\n";
  return kOk + length + FieldLinesOfSize(size - kOk.size() - length.size() - 2) + "\r\nok";
}
std::string ReplyWithTrailerOf(size_t size) {
  // The empty line that ends the trailer takes the last 2 bytes; the field lines get the rest.
  return kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" + FieldLinesOfSize(size - 2) + "\r\n";
}

class HttpExchange : public HttpClientTest {
 protected:
  // Kept in the fixture so one client can serve several exchanges within a test.
  std::unique_ptr<TestClient> client;
  std::string reply;
};

TEST_F(HttpExchange, RequestsAreSentAsTheirHeadsGiveThem) {
  auto line = Line();
  line->Feed(kOk + "Content-Length: 5\r\n\r\nhello");
  client = Client();
  // With keep-alive false, the line is deleted once the exchange is done.
  EXPECT_EQ(client->Post(kBody, reply, false), ERROR_NONE);
  EXPECT_EQ(Sent(*line), kPostHead + kBody);
  EXPECT_EQ(line->sendCalls.size(), 1u);  // head and body in one Send
  EXPECT_EQ(reply, "hello");
  EXPECT_TRUE(client->GetStatistics()->serverAnswered);
  EXPECT_TRUE(line->deleted);

  // An empty body makes a GET.
  line = Line();
  // The same client makes a second connection on the new line.
  line->Feed(kOk + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(client->Post("", reply, false), ERROR_NONE);
  EXPECT_EQ(Sent(*line), kGetHead);
}

TEST_F(HttpExchange, GoodRepliesCutAtEveryOffset) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string body;
    bool closes;  // the body ends where the server closes
  };
  const std::vector<Case> cases = {
      {"length", kOk + "Server: x\r\nContent-Length: 5\r\n\r\nhello", "hello", false},
      {"chunked", kChunked, kAlphabet, false},
      {"chunks with extension, upper-case size and a trailer",
       kOk + "Transfer-Encoding: chunked\r\n\r\n1A;x=y\r\n" + kAlphabet + "\r\n3 ; q\r\nend\r\n0\r\nX-T: 1\r\n\r\n",
       kAlphabet + "end", false},
      {"case-blind names and blanks around values", kOk + "content-length:   3 \r\n\r\nabc", "abc", false},
      {"chunked wins over a length", kOk + "Content-Length: 99\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                                         "2\r\nok\r\n0\r\n\r\n",
       "ok", false},
      {"until close", kOk + "Server: x\r\n\r\nall of it\r\n", "all of it\r\n", true},
      {"200 without reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nz", "z", false},
      {"one length given twice", kOk + "Content-Length: 2\r\nContent-Length: 2, 2\r\n\r\nhi", "hi", false},
      {"no blank after the colon", kOk + "Content-Length:5\r\n\r\nhello", "hello", false},
      {"interim replies first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" +
                                    kOk + "Content-Length: 2\r\n\r\nhi",
       "hi", false},
      {"binary body", kOk + "Content-Length: 4\r\n\r\n" + std::string("\0\r\n\xFF", 4), std::string("\0\r\n\xFF", 4),
       false},
  };
  for (const Case& c : cases) {
    // Cuts 0 to size split the reply into two feeds (0 and size give one empty feed); the extra
    // value size + 1 feeds it with FeedBytewise instead.
    for (size_t cut = 0; cut <= c.bytes.size() + 1; ++cut) {
      SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
      auto line = Line();
      if (cut <= c.bytes.size()) {
        line->Feed(c.bytes.substr(0, cut));
        line->Feed(c.bytes.substr(cut));
      } else {
        line->FeedBytewise(FakeLine::Bytes(c.bytes.begin(), c.bytes.end()));
      }
      // Without a length or chunks, the body ends only when the line reports an orderly close.
      if (c.closes) CloseAfterData(*line);
      client = Client();
      ASSERT_EQ(client->Post(kBody, reply, false), ERROR_NONE);
      EXPECT_EQ(reply, c.body);
    }
  }
}

TEST_F(HttpExchange, BadRepliesAndTheirErrors) {
  struct Case {
    const char* what;
    std::string bytes;
    unsigned long expected;
    std::string replyAfter;
  };
  // A chunked head with no chunks yet; the chunk-size cases go on from it.
  const std::string noSize = kOk + "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"short code", "HTTP/1.1 20\r\n\r\n", HTTP_ERROR_STATUS, "HTTP/1.1 20"},
      {"other code", "HTTP/1.1 204 No Content\r\n\r\n", HTTP_ERROR_STATUS, "HTTP/1.1 204 No Content"},
      {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", HTTP_ERROR_STATUS, "HTTX/1.1 200 OK"},
      {"four-digit code", "HTTP/1.1 2000 OK\r\n\r\n", HTTP_ERROR_STATUS, "HTTP/1.1 2000 OK"},
      {"code run into its reason", "HTTP/1.1 200OK\r\n\r\n", HTTP_ERROR_STATUS, "HTTP/1.1 200OK"},
      {"a change of protocol", "HTTP/1.1 101 Switching Protocols\r\n\r\n", HTTP_ERROR_STATUS,
       "HTTP/1.1 101 Switching Protocols"},
      {"two lengths that differ", kOk + "Content-Length: 9\r\nContent-Length: 2\r\n\r\nhi", HTTP_ERROR_TRANSFER, ""},
      {"a list of lengths that differ", kOk + "Content-Length: 2, 9\r\n\r\nhi", HTTP_ERROR_TRANSFER, ""},
      {"header line without colon", kOk + "Server\r\n\r\n", HTTP_ERROR_HEADER_LINE, "Server"},
      {"negative length", kOk + "Content-Length: -1\r\n\r\n", HTTP_ERROR_TRANSFER, ""},
      {"length with letters", kOk + "Content-Length: 5x\r\n\r\nhello", HTTP_ERROR_TRANSFER, ""},
      {"empty length", kOk + "Content-Length: \r\n\r\n", HTTP_ERROR_TRANSFER, ""},
      {"length beyond 32 bits", kOk + "Content-Length: 4294967296\r\n\r\n", HTTP_ERROR_TRANSFER, ""},
      {"chunk size without digit", noSize + "zz\r\nab\r\n0\r\n\r\n", HTTP_ERROR_TRANSFER, ""},
      {"negative chunk size", noSize + "-1\r\n", HTTP_ERROR_TRANSFER, ""},
      {"empty chunk size", noSize + "\r\n", HTTP_ERROR_TRANSFER, ""},
      {"chunk size beyond 32 bits", noSize + "100000000\r\n", HTTP_ERROR_TRANSFER, ""},
      {"chunk size with junk", noSize + "2x\r\nab\r\n0\r\n\r\n", HTTP_ERROR_TRANSFER, ""},
      {"chunk longer than its size", noSize + "2\r\nabc\r\n0\r\n\r\n", HTTP_ERROR_TRANSFER, "ab"},
      {"line of 1024 bytes", kOk + std::string(1024, 'x'), HTTP_ERROR_LINE, ""},
      {"head beyond 64 KiB", ReplyWithHeadOf(kMaxHead + 1), HTTP_ERROR_LINE, ""},
      {"trailer beyond 64 KiB", ReplyWithTrailerOf(kMaxHead + 1), HTTP_ERROR_LINE, "ok"},
      {"lone line feeds", "HTTP/1.1 200 OK\n\n", HTTP_ERROR_LINE, ""},
      {"closed in the header", kOk + "Content-", HTTP_ERROR_LINE, ""},
      {"closed in the body", kOk + "Content-Length: 10\r\n\r\nabcd", HTTP_ERROR_TRANSFER, "abcd"},
      {"closed in a chunk-size line", noSize + "2\r\nab\r\n", HTTP_ERROR_LINE, "ab"},
      {"closed in the trailer", noSize + "2\r\nab\r\n0\r\nX: 1\r\n", HTTP_ERROR_LINE, "ab"},
  };
  // The peer closes after each case's bytes, so a reply that stops early fails at once instead of
  // waiting out the time-out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto line = Line();
    line->Feed(c.bytes);
    CloseAfterData(*line);
    client = Client();
    // Keep-alive is asked, yet every failure below must still drop the line.
    EXPECT_EQ(client->Post(kBody, reply, true), c.expected);
    // The reply shows what was read before the failure: the status line for status errors, the bad
    // line for a header error, and body bytes for failures inside a body.
    EXPECT_EQ(reply, c.replyAfter);
    EXPECT_TRUE(line->deleted);  // a failed exchange drops its connection
  }
}

TEST_F(HttpExchange, AHeadAndATrailerOf64KiBAreRead) {
  // Both replies are exactly kMaxHead; the same builders at kMaxHead + 1 fail with HTTP_ERROR_LINE
  // in BadRepliesAndTheirErrors.
  for (const std::string& bytes : {ReplyWithHeadOf(kMaxHead), ReplyWithTrailerOf(kMaxHead)}) {
    Line()->Feed(bytes);
    client = Client();
    EXPECT_EQ(client->Post(kBody, reply, false), ERROR_NONE);
    EXPECT_EQ(reply, "ok");
  }
}

TEST_F(HttpExchange, ABrokenConnectionIsNoEndOfTheBody) {
  auto line = Line();
  line->Feed(kOk + "\r\npart");
  // Unlike CloseAfterData, the line ends with an I/O error, so a body that runs until close fails
  // and keeps what it has.
  line->receiveWhenEmpty = -3;
  line->lastError = Error(NET_ERROR_IO);
  client = Client();
  EXPECT_EQ(client->Post(kBody, reply, false), HTTP_ERROR_TRANSFER);
  EXPECT_EQ(reply, "part");
}

TEST_F(HttpExchange, WaitsEndAtTheirTimeOuts) {
  // No status line within the reply time-out.
  Line();
  client = Client();
  // With no bytes at all, the status-line wait runs the whole kReplyTimeout of fake time, and
  // serverAnswered stays false.
  EXPECT_EQ(client->Post(kBody, reply, false), HTTP_ERROR_LINE);
  EXPECT_EQ(client->GetStatistics()->lineReadMs, kReplyTimeout);
  EXPECT_FALSE(client->GetStatistics()->serverAnswered);

  // The whole head, header lines included, within the reply time-out,
  // however steadily its lines come.
  Line()->Feed(kOk + "Server: x");
  EXPECT_EQ(client->Post(kBody, reply, false), HTTP_ERROR_LINE);
  const uint32_t lineReadMs = client->GetStatistics()->lineReadMs;  // the status line took an idle moment or two
  EXPECT_GE(lineReadMs, kReplyTimeout);
  EXPECT_LE(lineReadMs, kReplyTimeout + 2);
  EXPECT_TRUE(client->GetStatistics()->serverAnswered);
  auto line = Line();
  line->Feed(kOk);
  System().clock->now = 0;
  // A header line arrives every 1000 ms, but the one time-out covers the whole head, so the steady
  // lines never restart it and the wait ends between 5000 and 5002.
  System().onIdle = [line, this]() {
    if (System().clock->now % 1000 == 0) line->Feed("X: y\r\n");
  };
  EXPECT_EQ(client->Post(kBody, reply, false), HTTP_ERROR_LINE);
  EXPECT_GE(System().clock->now, kReplyTimeout);
  EXPECT_LE(System().clock->now, kReplyTimeout + 2);

  // A body that stops for 90 seconds; every byte gives it 90 seconds more
  // (with no minimum rate; see BodiesKeepAMinimumRate).
  client->SetMinBodyRate(0, 0);
  // SetMinBodyRate(0, 0) switches the rate check off, so only the idle time-out per byte ends the
  // wait.
  line = Line();
  line->Feed(kOk + "Content-Length: 3\r\n\r\na");
  // "a" comes at once and "b" at 50000 ms; each byte restarts the 90 s wait, so the body fails at
  // 50000 + 90000 = 140000 with "ab" read.
  System().onIdle = [line, this]() {
    if (System().clock->now == 50000) line->Feed("b");
  };
  System().clock->now = 0;
  EXPECT_EQ(client->Post(kBody, reply, false), HTTP_ERROR_TRANSFER);
  EXPECT_EQ(reply, "ab");
  EXPECT_GE(System().clock->now, 140000u);
  EXPECT_LE(System().clock->now, 140002u);
}

TEST_F(HttpExchange, ARequestNotSentWholeReadsNoReply) {
  auto line = Line();
  // The line takes part of the request and then fails the next send, so the head never goes out
  // whole.
  line->sendSteps = {10, -1};
  line->Feed(kOk + "Content-Length: 5\r\n\r\nhello");
  client = Client();
  EXPECT_EQ(client->Post(kBody, reply, true), HTTP_ERROR_TRANSFER);
  EXPECT_EQ(reply, "");
  // No receive is tried after the failed send, though a full reply waits on the line.
  EXPECT_TRUE(line->receiveCalls.empty());
  EXPECT_TRUE(line->deleted);
}

TEST_F(HttpExchange, BodiesInMemoryAreCapped) {
  struct Case {
    const char* what;
    std::string bytes;
    bool closes;
    std::string replyAfter;
  };
  const std::vector<Case> cases = {
      {"length", kOk + "Content-Length: 11\r\n\r\n0123456789A", false, ""},  // refused before reading
      {"chunks", kOk + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789A\r\n0\r\n\r\n", false, "012345"},
      {"until close", kOk + "\r\n0123456789A", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto line = Line();
    line->Feed(c.bytes);
    if (c.closes) CloseAfterData(*line);
    client = Client();
    client->SetMaxBodyInMemory(10);
    EXPECT_EQ(client->Post(kBody, reply, false), HTTP_ERROR_TRANSFER);
    EXPECT_EQ(reply, c.replyAfter);
  }
  // Exactly the limit fits.
  auto line = Line();
  // The client comes from the last loop case; the limit of 10 is set again, and a body of exactly
  // 10 bytes fits.
  line->Feed(kOk + "Content-Length: 10\r\n\r\n0123456789");
  client->SetMaxBodyInMemory(10);
  EXPECT_EQ(client->Post(kBody, reply, false), ERROR_NONE);
}

TEST_F(HttpExchange, RefusedBeforeAnythingHappens) {
  struct Case {
    std::string url;
    std::string userAgent;
    unsigned long expected;
  };
  // Each case fails before any interface is asked, for Post and for GetFile alike, and nothing is
  // traced.
  const std::vector<Case> cases = {
      {"http://:8080/x", kUserAgent, HTTP_ERROR_BAD_URL},
      {"http://10.0.0.5:0/x", kUserAgent, HTTP_ERROR_BAD_URL},
      {"http://10.0.0.5/x\r\nX-Injected: 1", kUserAgent, HTTP_ERROR_BAD_URL},
      {kUrl, "kx\r\nX-Injected: 1", HTTP_ERROR_BAD_URL},
      {kUrl, std::string("kx\0", 3), HTTP_ERROR_BAD_URL},
      {kUrl, std::string(1024, 'u'), HTTP_ERROR_BAD_URL},  // the head would not fit
      {"http://10.0.0.5/" + std::string(1000, 'd'), kUserAgent, HTTP_ERROR_BAD_URL},
      {"https://10.0.0.5/x", kUserAgent, ERROR_NOT_SUPPORTED},
      {"HTTPS://10.0.0.5/x", kUserAgent, ERROR_NOT_SUPPORTED},
  };
  TraceToFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.userAgent);
    TestClient refused(c.userAgent, c.url, kReplyTimeout, nullptr);
    EXPECT_EQ(refused.Post(kBody, reply, false), c.expected);
    EXPECT_EQ(refused.GetFile("a.bin", 0), c.expected);
  }
  EXPECT_TRUE(System().layer.asked.empty());
  EXPECT_TRUE(ethernet.calls.empty());
  EXPECT_EQ(TraceText(), "");

  // The longest head that fits is sent; one character more is refused.
  const std::string agent(1023 - (kPostHead.size() - std::string(kUserAgent).size()), 'u');
  // The agent is sized so the head comes to 1023 bytes: kPostHead less kUserAgent's 11 bytes plus
  // the agent; one more character makes 1024, which is refused.
  EXPECT_EQ(TestClient(agent + "u", kUrl, kReplyTimeout, nullptr).Post(kBody, reply, false), HTTP_ERROR_BAD_URL);
  auto line = Line();
  line->Feed(kOk + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(TestClient(agent, kUrl, kReplyTimeout, nullptr).Post(kBody, reply, false), ERROR_NONE);
  // The 1023-byte head and the 7-byte body go out together: 1030 bytes.
  EXPECT_EQ(line->sent.size(), 1023u + kBody.size());
}

TEST_F(HttpExchange, PutFileIsNotSupported) {
  client = Client();
  EXPECT_EQ(client->PutFile("a.bin"), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(System().layer.asked.empty());
}

TEST_F(HttpExchange, AKeptConnectionServesTheNextExchange) {
  auto line = Line();
  // Serve answers each whole request head with the next reply, so the second reply is fed only
  // after the second request is on the same line.
  Serve(line, {kChunked, kOk + "Content-Length: 2\r\n\r\nok"});
  TraceToFile();
  client = Client();
  EXPECT_EQ(client->Post(kBody, reply, true), ERROR_NONE);
  EXPECT_EQ(reply, kAlphabet);
  EXPECT_FALSE(line->deleted);

  System().layer.asked.clear();
  // With the files cleared, the trace holds only the second exchange, and it still opens with the
  // connect line even though no call is made.
  files.files.clear();
  EXPECT_EQ(client->Post(kBody, reply, true), ERROR_NONE);
  EXPECT_EQ(reply, "ok");  // the chunked reply was read to its very end
  EXPECT_TRUE(System().layer.asked.empty());  // no search, no new call
  EXPECT_EQ(ethernet.calls.size(), 1u);
  EXPECT_EQ(TraceText().rfind("Connecting to http://10.0.0.5:8080/upload, result=0\n\n", 0), 0u);
  EXPECT_EQ(Sent(*line), kPostHead + kBody + kPostHead + kBody);

  // The destructor deletes a kept connection.
  client.reset();
  EXPECT_TRUE(line->deleted);
}

TEST_F(HttpExchange, ConnectionsThatMayNotStayAreDropped) {
  struct Case {
    const char* what;
    std::string reply;
    bool closes;
    bool kept;
  };
  // HTTP/1.1 stays by default, a close token in Connection drops it (any case, even in a list),
  // HTTP/1.0 stays only with keep-alive, and bodies that run until the close drop the line.
  const std::vector<Case> cases = {
      {"HTTP/1.1", kOk + "Content-Length: 2\r\n\r\nok", false, true},
      {"close asked", kOk + "Connection: Close\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"close among others", kOk + "Connection: TE, close\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false},
      {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false, true},
      {"length unknown", kOk + "\r\nok", true, false},
      {"coded without chunks", kOk + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto line = Line();
    line->Feed(c.reply);
    if (c.closes) CloseAfterData(*line);
    client = Client();
    EXPECT_EQ(client->Post(kBody, reply, true), ERROR_NONE);
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(line->deleted, !c.kept);
  }
  // Without keep-alive asked, nothing stays.
  auto line = Line();
  // The client from the last loop case posts with keep-alive false, so even a reply that could
  // stay is dropped.
  line->Feed(kOk + "Content-Length: 2\r\n\r\nok");
  EXPECT_EQ(client->Post(kBody, reply, false), ERROR_NONE);
  EXPECT_TRUE(line->deleted);
}

TEST_F(HttpExchange, AKeptConnectionIsNotUsedAfterTheServerClosedIt) {
  struct Case {
    const char* what;
    int receiveWhenEmpty;  // on the kept line after the first exchange
    std::string unasked;   // bytes the server sent after its reply
    CONNSTATE state;
  };
  // The kept line shows its end three ways: a read that reports a close, bytes no request asked
  // for, or a closed state.
  const std::vector<Case> cases = {
      {"closed", -2, "", CONN_CONNECTED},
      {"sent more", 0, "HTTP/1.1 200 OK\r\n", CONN_CONNECTED},
      {"state closed", 0, "", CONN_CLOSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = Line();
    first->Feed(kOk + "Content-Length: 2\r\n\r\nok");
    client = Client();
    ASSERT_EQ(client->Post(kBody, reply, true), ERROR_NONE);
    ASSERT_FALSE(first->deleted);
    first->receiveWhenEmpty = c.receiveWhenEmpty;
    if (!c.unasked.empty()) first->Feed(c.unasked);
    first->state = c.state;

    auto second = Line();
    second->Feed(kOk + "Content-Length: 3\r\n\r\nnew");
    // The client checks the kept line before reuse, drops it and connects on the second line,
    // whose reply "new" comes back.
    EXPECT_EQ(client->Post(kBody, reply, true), ERROR_NONE);
    EXPECT_EQ(reply, "new");
    EXPECT_TRUE(first->deleted);
    EXPECT_EQ(Sent(*first), kPostHead + kBody);  // the second request went on the new line
  }
}

TEST_F(HttpExchange, SetUrlToAnotherServerDropsTheKeptConnection) {
  auto line = Line();
  Serve(line, {kOk + "Content-Length: 0\r\n\r\n", kOk + "Content-Length: 0\r\n\r\n"});
  client = Client();
  ASSERT_EQ(client->Post(kBody, reply, true), ERROR_NONE);
  // The same host and port keep the line; SetURL to another host deletes it at once.
  client->SetURL("http://10.0.0.5:8080/other");  // same server
  EXPECT_FALSE(line->deleted);
  ASSERT_EQ(client->Post(kBody, reply, true), ERROR_NONE);
  client->SetURL("http://10.0.0.6:8080/other");
  EXPECT_TRUE(line->deleted);
  // A bare host name is resolved through the interface, and with no port given the call goes to
  // port 80.
  client->SetURL("gateway");
  Line()->Feed(kOk + "Content-Length: 0\r\n\r\n");
  ethernet.resolvedAddress = 0x0A000007;
  EXPECT_EQ(client->Post(kBody, reply, false), ERROR_NONE);
  EXPECT_EQ(ethernet.calls.back().port, 80);  // no port in the text: 80
}

TEST_F(HttpExchange, AnExchangeTracesItsWholeCourse) {
  TraceToFile();
  auto line = Line();
  line->Feed(kOk + "Content-Length: 5\r\n\r\nhello");
  client = Client();
  ASSERT_EQ(client->Post(kBody, reply, false), ERROR_NONE);
  // Received lines end in LF without the CR, the empty line that ends the head is left out, and
  // the body follows as it came.
  EXPECT_EQ(TraceText(), "Connecting to http://10.0.0.5:8080/upload, result=0\n\n"
                         "Sent:\n-----\n" + kPostHead + kBody + "\n\n"
                         "Received:\n---------\n"
                         "HTTP/1.1 200 OK\n"
                         "Content-Length: 5\n"
                         "hello"
                         "\n\nDisconnected.\n\n\n\n");

  // A failed set-up traces its result only.
  files.files.clear();
  // A failed call traces only its connect line with the numeric result.
  ethernet.callError = Error(NET_ERROR_SOCKET);
  EXPECT_EQ(client->Post(kBody, reply, false), HTTP_ERROR_NO_CONNECTION);
  EXPECT_EQ(TraceText(), "Connecting to http://10.0.0.5:8080/upload, result=27002\n\n");
}

// A binary body (an ISO 8583 reply: length header, MTI, bitmap, a packed
// LLVAR card number, NULs throughout) is traced by its length, its card
// number masked.
TEST_F(HttpExchange, ABinaryBodyIsTracedWhole) {
  const std::string body("\x00\x14\x02\x10\x60\x00\x00\x00\x00\x00\x00\x00\x16\x41\x11\x11\x11\x11\x11\x11\x11"
                         "\x00\x00\x00",
                         24);
  const std::string masked("\x00\x14\x02\x10\x60\x00\x00\x00\x00\x00\x00\x00\x16\xFF\xFF\xFF\xFF\xFF\xFF\x11\x11"
                           "\x00\x00\x00",
                           24);
  TraceToFile();
  auto line = Line();
  line->Feed(kOk + "Content-Length: 24\r\n\r\n" + body);
  client = Client();
  ASSERT_EQ(client->Post(kBody, reply, false), ERROR_NONE);
  EXPECT_EQ(reply, body);
  const std::string trace = TraceText();
  const std::string head = "Content-Length: 24\n";
  ASSERT_NE(trace.find(head), std::string::npos) << trace;
  // The bytes right after the traced length line must be the masked body followed by two line
  // feeds.
  EXPECT_EQ(trace.substr(trace.find(head) + head.size(), masked.size() + 2), masked + "\n\n");
}

TEST_F(HttpExchange, StatusTextsReachTheDesktop) {
  InstalledDesktop() = &desktop;
  auto line = Line();
  line->Feed(kOk + "Content-Length: 5\r\n\r\nhello");
  client = Client();
  ASSERT_EQ(client->Post(kBody, reply, false), ERROR_NONE);
  // Windows-1251 bytes of the three status words.
  using Messages = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(desktop.messages, (Messages{{"\xCE\xF2\xEF\xF0\xE0\xE2\xEA\xE0", "Ethernet"},
                                        {"\xCF\xF0\xE8\xE5\xEC", "Ethernet"},
                                        {"\xC3\xEE\xF2\xEE\xE2\xEE", "Ethernet"}}));
  // A status other than ERROR_PENDING ends the wait for a reply line.
  line = Line();
  // The desktop can also end the wait for a reply line; the abort becomes Post's result.
  desktop.statuses = {Error(ERROR_PENDING), Error(ERROR_ABORT)};
  EXPECT_EQ(client->Post(kBody, reply, false), ERROR_ABORT);
}

class HttpDownload : public HttpExchange {
 protected:
  // The query carries name= followed by another parameter, the form GetFileNameFromUrl takes a
  // name from.
  static constexpr const char* kFileUrl = "http://10.0.0.5:8080/get?name=a.bin&terminalSN=12";
};

TEST_F(HttpDownload, TheBodyReplacesTheFileOnlyWhenItArrivedWhole) {
  files.files["a.bin"] = "previous";
  Line()->Feed(kChunked);
  client = Client(kFileUrl);
  // The body goes to a.bin.part first, and only the rename puts it in place of a.bin.
  EXPECT_EQ(client->GetFile("a.bin", 0), ERROR_NONE);
  EXPECT_EQ(files.files["a.bin"], kAlphabet);
  EXPECT_EQ(files.files.count("a.bin.part"), 0u);
  EXPECT_EQ(files.calls, (std::vector<std::string>{"write a.bin.part 14", "rename a.bin.part a.bin"}));

  // A failed download keeps the previous file and leaves no part behind.
  auto line = Line();
  line->Feed(kOk + "Content-Length: 10\r\n\r\nabcd");
  CloseAfterData(*line);
  files.calls.clear();
  // The body closes 6 bytes short, so the part file is erased and a.bin keeps the earlier
  // download.
  EXPECT_EQ(client->GetFile("a.bin", 0), HTTP_ERROR_TRANSFER);
  EXPECT_EQ(files.files["a.bin"], kAlphabet);
  EXPECT_EQ(files.files.count("a.bin.part"), 0u);
  EXPECT_EQ(files.calls, (std::vector<std::string>{"write a.bin.part 14", "erase a.bin.part"}));
}

// A download stops at its limit: the cap, and the expected size when one is
// given. It fails, leaves no part behind and keeps the previous file; not
// a byte beyond the limit is written.
TEST_F(HttpDownload, ADownloadStopsAtItsLimit) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string more;   // fed after bytes, to be received apart
    uint32_t expected;  // GetFile's expected size
    bool closes;
    std::vector<std::string> calls;
  };
  // An announced length beyond the limit is refused before any file call, so the expected list is
  // empty.
  const std::vector<std::string> refused;  // announced beyond the limit: no file is opened
  const std::vector<std::string> written = {"write a.bin.part 14", "erase a.bin.part"};
  const std::string chunks = kOk + "Transfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789AB\r\n0\r\n\r\n";
  // Chunks bring 12 bytes, beyond both the cap of 10 and an expected 8; until close, 4 + 7 = 11
  // passes the cap and 4 + 3 = 7 passes an expected 5, so each fails after its file is opened.
  const std::vector<Case> cases = {
      {"length beyond the cap", kOk + "Content-Length: 11\r\n\r\n0123456789A", "", 0, false, refused},
      {"length beyond the expected size", kOk + "Content-Length: 6\r\n\r\n012345", "", 5, false, refused},
      {"chunks beyond the cap", chunks, "", 0, false, written},
      {"chunks beyond the expected size", chunks, "", 8, false, written},
      {"until close beyond the cap", kOk + "\r\n0123", "456789A", 0, true, written},
      {"until close beyond the expected size", kOk + "\r\n0123", "456", 5, true, written},
  };
  client = Client(kFileUrl);
  client->SetMaxDownloadSize(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files.files = {{"a.bin", "previous"}};
    files.calls.clear();
    auto line = Line();
    line->Feed(c.bytes);
    line->Feed(c.more);
    if (c.closes) CloseAfterData(*line);
    EXPECT_EQ(client->GetFile("a.bin", c.expected), HTTP_ERROR_TRANSFER);
    EXPECT_EQ(files.files, (std::map<std::string, std::string>{{"a.bin", "previous"}}));
    EXPECT_EQ(files.calls, c.calls);
    // The largest write must never pass the cap of 10, even when more bytes arrive in one read.
    EXPECT_LE(files.largestWritten, 10u);
  }
  // Exactly the limit is a download.
  Line()->Feed(kOk + "Content-Length: 10\r\n\r\n0123456789");
  // A body of exactly 10 bytes meets the cap and is saved.
  EXPECT_EQ(client->GetFile("a.bin", 0), ERROR_NONE);
  EXPECT_EQ(files.files["a.bin"], "0123456789");
}

// However steadily its bytes come, a body that brings fewer than the
// minimum in a window fails at that window's end.
TEST_F(HttpExchange, BodiesKeepAMinimumRate) {
  struct Case {
    const char* what;
    std::string head;
    std::string drip;  // fed every 1000 ms
  };
  const std::vector<Case> cases = {
      {"length", kOk + "Content-Length: 100000\r\n\r\n", "abc"},
      {"chunked", kOk + "Transfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
      {"until close", kOk + "\r\n", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client = Client();
    // The minimum is 100 bytes per 10000 ms; the drips bring 3 bytes a second (1 for chunks), 30
    // or 10 per window, so each body fails at the first window's end, 10000 to 10002.
    client->SetMinBodyRate(100, 10000);
    auto line = Line();
    line->Feed(c.head);
    System().clock->now = 0;
    System().onIdle = [line, &c, this]() {
      if (System().clock->now % 1000 == 0) line->Feed(c.drip);
    };
    EXPECT_EQ(client->Post(kBody, reply, false), HTTP_ERROR_TRANSFER);
    EXPECT_GE(System().clock->now, 10000u);
    EXPECT_LE(System().clock->now, 10002u);
    // The callback holds the case by reference, so it is cleared before the next case and the
    // tail.
    System().onIdle = nullptr;
  }
  // At the minimum it goes on.
  client = Client();
  // 3 bytes each second make exactly 30 per 10000 ms window, which meets the minimum, so all 90
  // bytes arrive.
  client->SetMinBodyRate(30, 10000);
  auto line = Line();
  line->Feed(kOk + "Content-Length: 90\r\n\r\n");
  System().onIdle = [line, this]() {
    if (System().clock->now % 1000 == 0) line->Feed("abc");
  };
  EXPECT_EQ(client->Post(kBody, reply, false), ERROR_NONE);
  EXPECT_EQ(reply.size(), 90u);
}

TEST_F(HttpDownload, FileFailures) {
  client = Client(kFileUrl);
  files.files["a.bin"] = "previous";

  Line()->Feed(kOk + "Content-Length: 3\r\n\r\nabc");
  // A failed open and a failed write both give HTTP_ERROR_FILE_OPEN.
  files.failWriteOpens = true;
  EXPECT_EQ(client->GetFile("a.bin", 0), HTTP_ERROR_FILE_OPEN);
  files.failWriteOpens = false;

  Line()->Feed(kOk + "Content-Length: 3\r\n\r\nabc");
  files.failWrites = true;
  EXPECT_EQ(client->GetFile("a.bin", 0), HTTP_ERROR_FILE_OPEN);
  files.failWrites = false;

  Line()->Feed(kOk + "Content-Length: 3\r\n\r\nabc");
  files.failRenames = true;
  // A failed rename returns the file system's error, keeps the previous file and leaves no part
  // file.
  EXPECT_EQ(client->GetFile("a.bin", 0), FS_ERROR_RENAME);
  EXPECT_EQ(files.files["a.bin"], "previous");
  EXPECT_EQ(files.files.count("a.bin.part"), 0u);
}

TEST_F(HttpDownload, AnEmptyBodyMakesNoFile) {
  client = Client(kFileUrl);
  for (const std::string& bytes : {kOk + "Content-Length: 0\r\n\r\n", kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}) {
    Line()->Feed(bytes);
    // A zero-length body, by length or by chunks, opens no file at all.
    EXPECT_EQ(client->GetFile("a.bin", 0), ERROR_NONE);
  }
  EXPECT_TRUE(files.files.empty());
  EXPECT_TRUE(files.calls.empty());

  // Without a file name the body is read and dropped.
  Line()->Feed(kOk + "Content-Length: 3\r\n\r\nabc");
  // With an empty name the body is still read but dropped, with no file calls.
  EXPECT_EQ(client->GetFile("", 0), ERROR_NONE);
  EXPECT_TRUE(files.calls.empty());
}

TEST_F(HttpDownload, ProgressTextsInStepsOfFivePercent) {
  InstalledDesktop() = &desktop;
  auto line = Line();
  // Three feeds make the reads end at 30, 60 and 1000 bytes: 3% gives no text, 6% is the first
  // past a 5% step, and 100% ends it.
  line->Feed(kOk + "Content-Length: 1000\r\n\r\n");
  line->Feed(std::string(30, 'a'));
  line->Feed(std::string(30, 'b'));
  line->Feed(std::string(940, 'c'));
  client = Client(kFileUrl);
  EXPECT_EQ(client->GetFile("a.bin", 1000), ERROR_NONE);
  std::vector<std::string> progress;
  for (const auto& message : desktop.messages) {
    if (message.first.rfind("a.bin... ", 0) == 0) progress.push_back(message.first);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"a.bin... 6%", "a.bin... 100%"}));
  EXPECT_EQ(files.files["a.bin"].size(), 1000u);
}

TEST_F(HttpDownload, AfterAKeptPostTheDownloadReusesAndClosesTheConnection) {
  auto line = Line();
  // The download reuses the line the kept Post left open, so one call serves both, and it deletes
  // the line afterwards.
  Serve(line, {kOk + "Content-Length: 2\r\n\r\nok", kOk + "Content-Length: 3\r\n\r\nabc"});
  client = Client(kFileUrl);
  ASSERT_EQ(client->Post(kBody, reply, true), ERROR_NONE);
  EXPECT_EQ(client->GetFile("a.bin", 0), ERROR_NONE);
  EXPECT_EQ(ethernet.calls.size(), 1u);
  EXPECT_TRUE(line->deleted);
  EXPECT_EQ(files.files["a.bin"], "abc");
}

TEST(HttpClientParts, StatusLinesHeaderLinesAndFileNames) {
  // The code must be exactly three digits after the version, with or without a reason.
  EXPECT_EQ(TestClient::TestHttpReplyCode("HTTP/1.1 200"), ERROR_NONE);
  EXPECT_EQ(TestClient::TestHttpReplyCode("HTTP/1.0 200 OK"), ERROR_NONE);
  EXPECT_EQ(TestClient::TestHttpReplyCode("HTTP/1.1 20"), HTTP_ERROR_STATUS);
  EXPECT_EQ(TestClient::TestHttpReplyCode("HTTP/1.1 2000"), HTTP_ERROR_STATUS);
  EXPECT_EQ(TestClient::TestHttpReplyCode(""), HTTP_ERROR_STATUS);
  // Only 1xx codes count as interim, and 101 does not.
  EXPECT_TRUE(TestClient::IsInterimStatus("HTTP/1.1 100 Continue"));
  EXPECT_TRUE(TestClient::IsInterimStatus("HTTP/1.1 103"));
  EXPECT_FALSE(TestClient::IsInterimStatus("HTTP/1.1 101 Switching Protocols"));
  EXPECT_FALSE(TestClient::IsInterimStatus("HTTP/1.1 1000"));
  EXPECT_FALSE(TestClient::IsInterimStatus("HTTP/1.1 200 OK"));

  std::string name, value;
  // The name ends at the first colon, and the value keeps its leading blank and any later colons.
  EXPECT_EQ(TestClient::GetAttributeNameAndValue("A: b: c", name, value), ERROR_NONE);
  EXPECT_EQ(name, "A");
  EXPECT_EQ(value, " b: c");
  EXPECT_EQ(TestClient::GetAttributeNameAndValue("A:b", name, value), ERROR_NONE);
  EXPECT_EQ(value, "b");
  EXPECT_EQ(TestClient::GetAttributeNameAndValue("A b", name, value), HTTP_ERROR_HEADER_LINE);
}

TEST_F(HttpExchange, FileNamesComeFromTheQuery) {
  // A name comes only from a name parameter followed by another one; a bare name parameter or a
  // path gives none.
  EXPECT_EQ(Client("http://h/get?name=a.bin&terminalSN=12")->GetFileNameFromUrl(), "a.bin");
  EXPECT_EQ(Client("http://h/get?name=a.bin")->GetFileNameFromUrl(), "");
  EXPECT_EQ(Client("http://h/get&x=a.bin")->GetFileNameFromUrl(), "");
  EXPECT_EQ(Client("http://h/files/a.bin")->GetFileNameFromUrl(), "");
}

}  // namespace
