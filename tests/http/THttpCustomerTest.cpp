// The server's client connection over a scripted connection and clock:
// requests cut at every offset and sent back to back, rejected requests
// with exactly one error each, the head and body limits, header edge
// cases, requests that end the connection, replies that go out as the
// client takes them, the link.
#include "http/THttpCustomer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "FakeFile.h"
#include "FakeTimer.h"

namespace {

// What the server would see of one request.
struct Taken {
  HTTP_REQUEST_TYPE type;
  std::string name;
  std::string serial;
  std::string content;
  std::string error;  // empty for a valid request

  bool operator==(Taken const& o) const {
    return type == o.type && name == o.name && serial == o.serial && content == o.content && error == o.error;
  }
};

std::ostream& operator<<(std::ostream& out, Taken const& t) {
  return out << "{type " << t.type << ", name '" << t.name << "', serial '" << t.serial << "', content '"
             << t.content << "', error '" << t.error << "'}";
}

Taken Valid(HTTP_REQUEST_TYPE type, std::string name, std::string serial, std::string content) {
  return Taken{type, std::move(name), std::move(serial), std::move(content), ""};
}
// A rejected request has the name its head gave.
Taken Rejected(std::string error, std::string name = "") {
  return Taken{HTTP_REQUEST_INVALID, std::move(name), "", "", std::move(error)};
}

const std::string kRejectReply = "HTTP/1.1 500 x\r\nContent-Length: 0\r\n\r\n";

class Customer : public testing::Test {
 protected:
  void Make(uint32_t maxBody = THttpCustomer::kDefaultMaxBodySize) {
    customer = std::make_unique<THttpCustomer>(new FakeConnection(line), new FakeTimer(clock, 0), maxBody);
  }
  void SetUp() override { Make(); }

  // Polls as the server does, taking each request as it appears (a rejected
  // one is flushed and answered; a valid one is answered with no bytes, so
  // that the next one may be read), until the connection has had nothing
  // to give for a while.
  std::vector<Taken> Serve() {
    std::vector<Taken> taken;
    int idle = 0;
    for (int step = 0; step < 200000 && idle < 12 && !customer->IsLinkAborted(); ++step) {
      customer->TryToReadRawData();
      if (customer->IsRequestReceived()) {
        taken.push_back(Take());
        if (taken.back().error.empty()) customer->DeliverReply(T_BinaryData());
        idle = 0;
      } else if (line->Pending() == 0) {
        ++idle;
      }
    }
    return taken;
  }
  Taken Take() {
    Taken t{customer->GetRequestType(), customer->GetName(), "", "", customer->GetErrorMessage()};
    if (!t.error.empty()) {
      t.type = HTTP_REQUEST_INVALID;
      customer->FlushRequest();
      customer->DeliverReply(T_BinaryData(kRejectReply));
    } else {
      t.content = customer->ReadRequest().ToString(0, cWholeWindow);
      t.serial = customer->GetSerialNumber();
    }
    return t;
  }
  std::string Sent() const { return std::string(line->sent.begin(), line->sent.end()); }

  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<THttpCustomer> customer;
};

const std::string kGetA = "GET /get?name=a.bin&terminalSN=77 HTTP/1.1\r\nUser-Agent: T1\r\n\r\n";
const Taken kTakenA = Valid(HTTP_REQUEST_GET, "T1", "77", "a.bin");

TEST_F(Customer, GetCarriesFileNameSerialNumberAndName) {
  line->Feed(kGetA);
  EXPECT_EQ(Serve(), std::vector<Taken>{kTakenA});
  EXPECT_TRUE(line->sent.empty());
  EXPECT_FALSE(customer->IsLinkAborted());

  line->Feed("GET /get?name=b&terminalSN=8 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Serve(), std::vector<Taken>{Valid(HTTP_REQUEST_GET, "", "8", "b")});
}

TEST_F(Customer, PostGetsItsBodyAndTheSerialNumberOfTheLastGet) {
  line->Feed("POST /up HTTP/1.1\r\nUser-Agent: T2\r\nContent-Length: 4\r\n\r\n{\"\"}");
  line->Feed(kGetA);
  line->Feed("POST /up HTTP/1.1\r\nUser-Agent: T2\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(Serve(), (std::vector<Taken>{Valid(HTTP_REQUEST_POST, "T2", "", "{\"\"}"), kTakenA,
                                         Valid(HTTP_REQUEST_POST, "T2", "77", "ok")}));
}

TEST_F(Customer, PostIsReportedOnlyWhenItsWholeBodyHasArrived) {
  line->Feed("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");
  EXPECT_TRUE(Serve().empty());
  line->Feed("67890GET /get?name=a.bin&terminalSN=77 HTTP/1.1\r\n");
  EXPECT_EQ(Serve(), std::vector<Taken>{Valid(HTTP_REQUEST_POST, "", "", "1234567890")});
  line->Feed("User-Agent: T1\r\n\r\n");  // the rest of the request that followed the body
  EXPECT_EQ(Serve(), std::vector<Taken>{kTakenA});
}

TEST_F(Customer, PostWithoutContentLengthEndsAtItsHead) {
  line->Feed("POST /p HTTP/1.1\r\n\r\n" + kGetA);
  EXPECT_EQ(Serve(), (std::vector<Taken>{Valid(HTTP_REQUEST_POST, "", "", ""), kTakenA}));
}

TEST_F(Customer, AHeadEndingInLfCrIsCompleteWhenItsLastByteArrives) {
  // The CR after the empty line's LF belongs to that line end; it cannot
  // be the start of a CR LF still under way.
  line->Feed("GET /get?name=a.bin&terminalSN=77 HTTP/1.1\r\nUser-Agent: T1\r\n\n\r");
  EXPECT_EQ(Serve(), std::vector<Taken>{kTakenA});
  // With a body, that CR is the body's first byte, whenever it arrives.
  line->Feed("POST /p HTTP/1.1\r\nContent-Length: 2\r\n\n\r");
  EXPECT_TRUE(Serve().empty());
  line->Feed("k");
  EXPECT_EQ(Serve(), std::vector<Taken>{Valid(HTTP_REQUEST_POST, "", "77", "\rk")});
}

TEST_F(Customer, GetBodyIsSkippedAndEmptyLinesBeforeARequestAreIgnored) {
  line->Feed("\r\n\r\nGET /g?name=f&terminalSN=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz\r\n" + kGetA);
  EXPECT_EQ(Serve(), (std::vector<Taken>{Valid(HTTP_REQUEST_GET, "", "1", "f"), kTakenA}));
  EXPECT_TRUE(line->sent.empty());
}

TEST_F(Customer, AWaitingRequestIsNeverReplacedByLaterBytes) {
  line->Feed(kGetA + "GET /get?name=c&terminalSN=9 HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 50; ++i) customer->TryToReadRawData();
  line->Feed("GET /get?name=d&terminalSN=9 HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 50; ++i) customer->TryToReadRawData();
  ASSERT_TRUE(customer->IsRequestReceived());
  EXPECT_EQ(line->Pending(), std::string("GET /get?name=d&terminalSN=9 HTTP/1.1\r\n\r\n").size());
  EXPECT_EQ(Take(), kTakenA);
  customer->DeliverReply(T_BinaryData());
  EXPECT_EQ(Serve(), (std::vector<Taken>{Valid(HTTP_REQUEST_GET, "", "9", "c"), Valid(HTTP_REQUEST_GET, "", "9", "d")}));
}

// A stream of requests back to back, the requests it holds and where each
// of them ends.
struct Stream {
  const char* label;
  std::vector<std::string> requests;
  std::vector<Taken> expected;
};

const Stream kStreams[] = {
    {"crlf",
     {kGetA, "POST /p HTTP/1.1\r\nUser-Agent: T2\r\nContent-Length: 5\r\n\r\nhe\r\no",
      "GET /q?name=z.txt&terminalSN=5 HTTP/1.1\r\nuser-agent:T3\r\n\r\n"},
     {kTakenA, Valid(HTTP_REQUEST_POST, "T2", "77", "he\r\no"), Valid(HTTP_REQUEST_GET, "T3", "5", "z.txt")}},
    // LF line ends; the body after the empty line begins with a CR.
    {"lf",
     {"GET /get?name=a.bin&terminalSN=77 HTTP/1.1\nUser-Agent: T1\n\n",
      "POST /p HTTP/1.1\nContent-Length: 3\n\n\rab", "GET /x HTTP/1.0\nConnection: keep-alive\n\n",
      "GET /q?name=z&terminalSN=5 HTTP/1.1\n\n"},
     {kTakenA, Valid(HTTP_REQUEST_POST, "", "77", "\rab"), Rejected(cInvalidRequestType),
      Valid(HTTP_REQUEST_GET, "", "5", "z")}},
};

// Cut at every offset: after the first part exactly the requests that lie
// wholly in it are reported, and the rest after the second part.
TEST_F(Customer, RequestsCutAtEveryOffsetAreReportedOnceAndNotEarly) {
  for (Stream const& stream : kStreams) {
    std::string all;
    std::vector<size_t> ends;
    for (std::string const& request : stream.requests) ends.push_back((all += request).size());
    for (size_t cut = 0; cut <= all.size(); ++cut) {
      line = std::make_shared<FakeLine>();
      Make();
      line->Feed(all.substr(0, cut));
      std::vector<Taken> got = Serve();
      size_t whole = 0;
      while (whole < ends.size() && ends[whole] <= cut) ++whole;
      ASSERT_EQ(got, std::vector<Taken>(stream.expected.begin(), stream.expected.begin() + whole))
          << stream.label << " cut at " << cut;
      line->Feed(all.substr(cut));
      std::vector<Taken> rest = Serve();
      got.insert(got.end(), rest.begin(), rest.end());
      ASSERT_EQ(got, stream.expected) << stream.label << " cut at " << cut;
      ASSERT_FALSE(customer->IsLinkAborted()) << stream.label << " cut at " << cut;
    }
  }
}

TEST_F(Customer, RequestsSentByteByByte) {
  for (Stream const& stream : kStreams) {
    line = std::make_shared<FakeLine>();
    Make();
    std::string all;
    for (std::string const& request : stream.requests) all += request;
    line->FeedBytewise(FakeLine::Bytes(all.begin(), all.end()));
    EXPECT_EQ(Serve(), stream.expected) << stream.label;
  }
}

// Each bad request is followed by a good one: one error for the bad one,
// and the good one is read whole.
TEST_F(Customer, ABadRequestGetsExactlyOneErrorAndTheNextOneIsRead) {
  const std::string invalidLine = cInvalidHeaderLine;
  const struct {
    std::string request;
    std::string error;
    std::string name = "";
  } cases[] = {
      {"GET /x HTTP/1.0\r\nUser-Agent: T1\r\nConnection: Keep-Alive\r\n\r\n", cInvalidRequestType, "T1"},
      {" GET /x?name=a&terminalSN=1 HTTP/1.1\r\n\r\n", cInvalidRequestType},
      {"get /x?name=a&terminalSN=1 HTTP/1.1\r\n\r\n", cInvalidRequestType},
      {"PUT /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", cInvalidRequestType},
      {"HELLO\r\n\r\n", cInvalidRequestType},
      {"GET /get?name=a.bin HTTP/1.1\r\n\r\n", cNoFileNameOrSerialNumber},
      {"GET /x?name=&terminalSN=5 HTTP/1.1\r\n\r\n", cNoFileNameOrSerialNumber},
      {"GET /x?name=a&terminalSN= HTTP/1.1\r\n\r\n", cNoFileNameOrSerialNumber},
      {"GET /x?terminalSN=5 HTTP/1.1\r\n\r\n", cNoFileNameOrSerialNumber},
      {"GET /x?name=../etc/passwd&terminalSN=5 HTTP/1.1\r\n\r\n", cInvalidFileName},
      {"GET /x?name=a/b&terminalSN=5 HTTP/1.1\r\n\r\n", cInvalidFileName},
      {"GET /x?name=.profile&terminalSN=5 HTTP/1.1\r\n\r\n", cInvalidFileName},
      {"GET /x?name=a..b&terminalSN=5 HTTP/1.1\r\n\r\n", cInvalidFileName},
      {"GET /x?name=a\tb&terminalSN=5 HTTP/1.1\r\n\r\n", cInvalidFileName},
      {"GET /x?name=a\x7F&terminalSN=5 HTTP/1.1\r\n\r\n", cInvalidFileName},
  };
  for (auto const& c : cases) {
    line = std::make_shared<FakeLine>();
    Make();
    line->Feed(c.request + kGetA);
    EXPECT_EQ(Serve(), (std::vector<Taken>{Rejected(c.error, c.name), kTakenA})) << c.request;
    EXPECT_EQ(Sent(), kRejectReply) << c.request;
    EXPECT_FALSE(customer->IsLinkAborted()) << c.request;
  }
}

// After these the end of the request is unknown: one error, then the
// connection is closed down and nothing after it is read.
TEST_F(Customer, AnUnfollowableRequestGetsOneErrorAndTheLinkCloses) {
  const std::string invalidLine = cInvalidHeaderLine;
  const struct {
    std::string request;
    std::string error;
  } cases[] = {
      {"POST /p HTTP/1.1\r\nContent-Length: 1x\r\n\r\n1x", invalidLine + "Content-Length: 1x"},
      {"POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n", invalidLine + "Content-Length: -1"},
      {"POST /p HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", invalidLine + "Content-Length: +5"},
      {"POST /p HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", invalidLine + "Content-Length: 0x10"},
      {"POST /p HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", invalidLine + "Content-Length: 1 2"},
      {"POST /p HTTP/1.1\r\nContent-Length:\r\n\r\n", invalidLine + "Content-Length:"},
      {"POST /p HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: two\r\n\r\nab",
       invalidLine + "Content-Length: two"},
      {"GET /x HTTP/1.0\r\ncontent-length: 5 \r\nCONTENT-LENGTH: five\r\n\r\n", cInvalidRequestType},
      {"POST /p HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", cRequestBodyTooLarge},
      {"POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", cRequestBodyTooLarge},
      {"POST /p HTTP/1.1\r\nContent-Length: 4294967297\r\n\r\n", cRequestBodyTooLarge},
      {"POST /p HTTP/1.1\r\nContent-Length: 00000000000000000004294967296\r\n\r\n", cRequestBodyTooLarge},
      // No coding is taken: a chunked body must not be read as requests.
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       invalidLine + "Transfer-Encoding: chunked"},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n",
       invalidLine + "transfer-encoding: chunked"},
      {"POST /p HTTP/1.1\r\nTRANSFER-ENCODING: identity\r\n\r\n", invalidLine + "TRANSFER-ENCODING: identity"},
      {"GET /x?name=a&terminalSN=1 HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       invalidLine + "Transfer-Encoding: gzip, chunked"},
      {"GET /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", cInvalidRequestType},
  };
  for (auto const& c : cases) {
    line = std::make_shared<FakeLine>();
    Make();
    line->Feed(c.request + kGetA);
    EXPECT_EQ(Serve(), std::vector<Taken>{Rejected(c.error)}) << c.request;
    EXPECT_EQ(Sent(), kRejectReply) << c.request;
    EXPECT_TRUE(customer->IsLinkAborted()) << c.request;
    EXPECT_EQ(line->Pending(), 0u) << c.request;  // what had arrived was read before closing
  }
}

// Framing that two readers could take in two ways (RFC 9112 sections 2.2,
// 5.1 and 6.3): a proxy in front might see another request boundary, so
// none of these is followed. One error, then the connection is closed down.
TEST_F(Customer, AmbiguousFramingGetsOneErrorAndTheLinkCloses) {
  const std::string invalidLine = cInvalidHeaderLine;
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  const std::string nul(1, '\0');
  const struct {
    std::string request;
    std::string error;
    std::string name = "";
  } cases[] = {
      // Whitespace between a field name and its colon.
      {"POST /p HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n" + chunked,
       invalidLine + "Transfer-Encoding : chunked"},
      {"POST /p HTTP/1.1\r\nContent-Length\t: 5\r\n\r\nhello", invalidLine + "Content-Length\t: 5"},
      {"GET /x?name=a&terminalSN=1 HTTP/1.1\r\nUser-Agent : T1\r\n\r\n", invalidLine + "User-Agent : T1"},
      // Two Content-Length lines, equal or not, in any case.
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       invalidLine + "Content-Length: 5"},
      {"POST /p HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 5\r\n\r\nhello",
       invalidLine + "content-length: 5"},
      // A bare CR ending a line: a header line, the request line, the empty line.
      {"POST /p HTTP/1.1\r\nContent-Length: 5\rX-A: 1\r\n\r\nhello", invalidLine + "Content-Length: 5"},
      {"POST /p HTTP/1.1\r\nX-A: 1\r\r\n", invalidLine + "X-A: 1"},
      {"GET /x?name=a&terminalSN=1 HTTP/1.1\rUser-Agent: T1\r\n\r\n",
       invalidLine + "GET /x?name=a&terminalSN=1 HTTP/1.1", "T1"},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\rhello", invalidLine},
      // A header line without a colon: where the request ends is in doubt.
      {"GET /x?name=a.bin&terminalSN=5 HTTP/1.1\r\nHost\r\n\r\n", invalidLine + "Host"},
      {"POST /p HTTP/1.1\r\nA: 1\r\nHost\r\nBad line\r\nContent-Length: 2\r\n\r\nab", invalidLine + "Host"},
      // An LF followed by a CR ending a line: the CR begins the next line,
      // which hides a header from a reader that follows the RFC.
      {"POST /p HTTP/1.1\r\nX-A: 1\n\rContent-Length: 5\r\n\r\nhello", invalidLine + "X-A: 1"},
      {"GET /x?name=a&terminalSN=1 HTTP/1.1\n\rUser-Agent: T1\r\n\r\n",
       invalidLine + "GET /x?name=a&terminalSN=1 HTTP/1.1", "T1"},
      // Control bytes in a field name.
      {"POST /p HTTP/1.1\r\nContent-Length\v: 5\r\n\r\nhello", invalidLine + "Content-Length\v: 5"},
      {"POST /p HTTP/1.1\r\nX\x01Y: 1\r\n\r\n", invalidLine + "X\x01Y: 1"},
      {"POST /p HTTP/1.1\r\nX\x7F: 1\r\n\r\n", invalidLine + "X\x7F: 1"},
      // A NUL inside a field name (the line reader leaves NULs out).
      {"POST /p HTTP/1.1\r\nContent-Len" + nul + "gth: 5\r\n\r\nhello", invalidLine + "Content-Length: 5"},
      {"POST /p HTTP/1.1\r\nTransfer-" + nul + "Encoding: chunked\r\n\r\n" + chunked,
       invalidLine + "Transfer-Encoding: chunked"},
  };
  for (auto const& c : cases) {
    line = std::make_shared<FakeLine>();
    Make();
    line->Feed(c.request + kGetA);
    EXPECT_EQ(Serve(), std::vector<Taken>{Rejected(c.error, c.name)}) << c.request;
    EXPECT_EQ(Sent(), kRejectReply) << c.request;
    EXPECT_TRUE(customer->IsLinkAborted()) << c.request;
    EXPECT_EQ(line->Pending(), 0u) << c.request;
  }
}

TEST_F(Customer, BodyLimitIsASetting) {
  Make(16);
  line->Feed("POST /p HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
  EXPECT_EQ(Serve(), std::vector<Taken>{Valid(HTTP_REQUEST_POST, "", "", "0123456789abcdef")});
  line->Feed("POST /p HTTP/1.1\r\nContent-Length: 17\r\n\r\n0123456789abcdefg");
  EXPECT_EQ(Serve(), std::vector<Taken>{Rejected(cRequestBodyTooLarge)});
  EXPECT_TRUE(customer->IsLinkAborted());
  EXPECT_EQ(THttpCustomer::kDefaultMaxBodySize, 1024u * 1024u);
}

// A head of exactly n bytes: a GET line, filler header lines, the empty line.
std::string HeadOfSize(size_t n) {
  std::string head = "GET /get?name=a.bin&terminalSN=77 HTTP/1.1\r\nUser-Agent: T1\r\n";
  const std::string prefix = "X-Fill: ";
  const size_t frame = prefix.size() + 2;  // a filler line without its value
  while (n - 2 - head.size() > 120) head += prefix + std::string(100, 'f') + "\r\n";
  const size_t room = n - 2 - head.size();
  if (room >= frame) head += prefix + std::string(room - frame, 'f') + "\r\n";
  return head + "\r\n";
}

TEST_F(Customer, HeadLimit) {
  ASSERT_EQ(HeadOfSize(THttpCustomer::kMaxHeadSize).size(), THttpCustomer::kMaxHeadSize);
  line->Feed(HeadOfSize(THttpCustomer::kMaxHeadSize));
  EXPECT_EQ(Serve(), std::vector<Taken>{kTakenA});

  line->Feed(HeadOfSize(THttpCustomer::kMaxHeadSize + 1) + kGetA);
  EXPECT_EQ(Serve(), std::vector<Taken>{Rejected(cRequestHeadTooLarge, "T1")});
  EXPECT_TRUE(customer->IsLinkAborted());
}

TEST_F(Customer, AHeadThatNeverEndsIsRefusedOnceItPassesTheLimit) {
  line->Feed(std::string(THttpCustomer::kMaxHeadSize, 'G'));
  EXPECT_TRUE(Serve().empty());
  line->Feed("G");
  EXPECT_EQ(Serve(), std::vector<Taken>{Rejected(cRequestHeadTooLarge)});
  EXPECT_TRUE(customer->IsLinkAborted());
}

TEST_F(Customer, HeaderNamesIgnoreCaseAndValuesLoseTheirBlanks) {
  const struct {
    std::string lines;
    std::string name;
  } cases[] = {
      {"User-Agent: T1\r\n", "T1"},
      {"User-Agent:T1\r\n", "T1"},
      {"user-agent: T1\r\n", "T1"},
      {"USER-AGENT: \t T1 x \t\r\n", "T1 x"},
      {"User-Agent:\r\n", ""},
      {"User-Agent: \r\n", ""},
      {"User-Agent: A\r\nuser-agent: B\r\n", "B"},
      {"Host: h:80\r\nContent-length: 0\r\n", ""},
  };
  for (auto const& c : cases) {
    line = std::make_shared<FakeLine>();
    Make();
    line->Feed("GET /g?name=f&terminalSN=1 HTTP/1.1\r\n" + c.lines + "\r\n");
    EXPECT_EQ(Serve(), std::vector<Taken>{Valid(HTTP_REQUEST_GET, c.name, "1", "f")}) << c.lines;
  }
}

TEST_F(Customer, RequestLineParameters) {
  const struct {
    std::string requestLine;
    std::string name;
    std::string serial;
  } cases[] = {
      {"GET /f?name=abc.bin&terminalSN=123 HTTP/1.1", "abc.bin", "123"},
      {"GET /f?name=a%2Fb&x=1&terminalSN=12 34 HTTP/1.1", "a%2Fb", "12 34"},
      {"GET /f?name=b&terminalSN=9&extra=1 HTTP/1.1", "b", "9&extra=1"},
      {"GET ?name=c&terminalSN=7 HTTP/1.1 HTTP/1.1", "c", "7"},
  };
  for (auto const& c : cases) {
    line = std::make_shared<FakeLine>();
    Make();
    line->Feed(c.requestLine + "\r\n\r\n");
    EXPECT_EQ(Serve(), std::vector<Taken>{Valid(HTTP_REQUEST_GET, "", c.serial, c.name)}) << c.requestLine;
  }
}

TEST(CustomerRules, RequestTypeFromTheFirstLine) {
  EXPECT_EQ(THttpCustomer::GetRequestTypeFromFirstLine("GET /x HTTP/1.1"), HTTP_REQUEST_GET);
  EXPECT_EQ(THttpCustomer::GetRequestTypeFromFirstLine("POST /x HTTP/1.1"), HTTP_REQUEST_POST);
  EXPECT_EQ(THttpCustomer::GetRequestTypeFromFirstLine("POST HTTP/1.1"), HTTP_REQUEST_POST);
  EXPECT_EQ(THttpCustomer::GetRequestTypeFromFirstLine("GET /x HTTP/1.0"), HTTP_REQUEST_INVALID);
  EXPECT_EQ(THttpCustomer::GetRequestTypeFromFirstLine("HEAD /x HTTP/1.1"), HTTP_REQUEST_INVALID);
  EXPECT_EQ(THttpCustomer::GetRequestTypeFromFirstLine("GET/x HTTP/1.1"), HTTP_REQUEST_INVALID);
  EXPECT_EQ(THttpCustomer::GetRequestTypeFromFirstLine(""), HTTP_REQUEST_INVALID);
}

TEST(CustomerRules, PlainFileNames) {
  for (const char* name : {"a.bin", "A", "file name.txt", "a.b.c", "~root", "a\\b", "a%2Fb"}) {
    EXPECT_TRUE(THttpCustomer::IsPlainFileName(name)) << name;
  }
  for (const char* name :
       {"", ".", "..", ".a", "a/b", "/a", "a/", "a..", "..a", "x%2F..", "a\nb", "\x1F", "a\x7F"}) {
    EXPECT_FALSE(THttpCustomer::IsPlainFileName(name)) << name;
  }
}

// What a request asks of the connection: it ends after the reply, or it
// stays for the next request.
TEST_F(Customer, RequestsThatEndTheConnectionAreTheLastOneRead) {
  const std::string getLine = "GET /get?name=a.bin&terminalSN=77 HTTP/1.1\r\nUser-Agent: T1\r\n";
  const struct {
    std::string request;
    Taken taken;
    bool ends;
  } cases[] = {
      {getLine + "Connection: close\r\n\r\n", kTakenA, true},
      {getLine + "connection: Keep-Alive, CLOSE\r\n\r\n", kTakenA, true},
      {getLine + "Connection: keep-alive\r\n\r\n", kTakenA, false},
      {getLine + "Connection: closed\r\n\r\n", kTakenA, false},
      {"GET /x HTTP/1.0\r\nUser-Agent: T1\r\n\r\n", Rejected(cInvalidRequestType, "T1"), true},
      {"GET /x HTTP/1.0\r\nConnection: close\r\n\r\n", Rejected(cInvalidRequestType), true},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Rejected(cInvalidRequestType), false},
      {"POST /p HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       Valid(HTTP_REQUEST_POST, "", "", "ok"), true},
      {"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", Rejected(cNoFileNameOrSerialNumber), true},
  };
  const std::string okReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  for (auto const& c : cases) {
    line = std::make_shared<FakeLine>();
    Make();
    line->Feed(c.request + kGetA);
    std::vector<Taken> taken;
    for (int i = 0; i < 20 && taken.empty(); ++i) {
      customer->TryToReadRawData();
      if (customer->IsRequestReceived()) taken.push_back(Take());
    }
    ASSERT_EQ(taken, std::vector<Taken>{c.taken}) << c.request;
    if (c.taken.error.empty()) {  // a rejected one has had its reply
      EXPECT_FALSE(customer->IsLinkAborted()) << c.request;  // not before the reply
      line->sendSteps = {5, 0};  // the reply takes more than one step
      customer->DeliverReply(T_BinaryData(okReply));
      EXPECT_FALSE(customer->IsLinkAborted()) << c.request;
      for (int i = 0; i < 3; ++i) customer->SendWaitingReply();
      EXPECT_EQ(Sent(), okReply) << c.request;
    }
    EXPECT_EQ(customer->IsLinkAborted(), c.ends) << c.request;
    if (c.ends) {
      EXPECT_EQ(line->Pending(), 0u) << c.request;  // what had arrived was read before closing
    } else {
      EXPECT_EQ(Serve(), std::vector<Taken>{kTakenA}) << c.request;
    }
  }
}

TEST_F(Customer, ReplyBytesGoOutInOrderAsTheConnectionTakesThem) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  line->sendSteps = {3, 0, 5};
  line->sendWhenEmpty = 0;
  customer->DeliverReply(T_BinaryData(reply));
  EXPECT_EQ(Sent(), "HTT");  // what the connection takes at once
  EXPECT_EQ(line->sendCalls.size(), 1u);
  EXPECT_TRUE(customer->IsReplyWaiting());
  customer->SendWaitingReply();
  EXPECT_EQ(line->sendCalls.size(), 2u);  // no second try while it takes nothing
  customer->SendWaitingReply();
  EXPECT_EQ(Sent(), "HTTP/1.1");
  // Further replies queue behind, and no request is read meanwhile.
  customer->DeliverReply(T_BinaryData(std::string("A")), T_BinaryData(std::string("BC")));
  line->Feed(kGetA);
  for (int i = 0; i < 10; ++i) {
    customer->TryToReadRawData();
    customer->SendWaitingReply();
  }
  EXPECT_FALSE(customer->IsRequestReceived());
  EXPECT_TRUE(line->receiveCalls.empty());
  line->sendWhenEmpty = FakeLine::kTakeAll;
  customer->SendWaitingReply();
  EXPECT_EQ(Sent(), reply + "ABC");
  EXPECT_FALSE(customer->IsReplyWaiting());
  EXPECT_EQ(Serve(), std::vector<Taken>{kTakenA});
  EXPECT_FALSE(customer->IsLinkAborted());
}

// Replies go out in request order only if no later request is handed out,
// or rejected, before the reply to the one taken.
TEST_F(Customer, TheNextRequestWaitsUntilTheTakenOneIsAnswered) {
  line->Feed(kGetA + "PUT /x HTTP/1.1\r\n\r\n" + kGetA);
  for (int i = 0; i < 10 && !customer->IsRequestReceived(); ++i) customer->TryToReadRawData();
  ASSERT_EQ(Take(), kTakenA);
  for (int i = 0; i < 10; ++i) customer->TryToReadRawData();
  EXPECT_FALSE(customer->IsRequestReceived());  // neither the rejected one nor the one after it
  EXPECT_EQ(customer->GetIdleMsec(), 0u);
  customer->DeliverReply(T_BinaryData(std::string("r1")));
  EXPECT_EQ(Serve(), (std::vector<Taken>{Rejected(cInvalidRequestType), kTakenA}));
  EXPECT_EQ(Sent(), "r1" + kRejectReply);
}

TEST_F(Customer, AClientThatTakesNothingForTheStallBoundIsGivenUp) {
  EXPECT_EQ(THttpCustomer::kSendStallLimitMsec, 30000u);
  line->sendWhenEmpty = 0;
  customer->DeliverReply(T_BinaryData(std::string("0123456789")));
  clock->now = THttpCustomer::kSendStallLimitMsec - 1;
  customer->SendWaitingReply();
  EXPECT_FALSE(customer->IsLinkAborted());
  line->sendSteps = {4};  // progress restarts the bound
  customer->SendWaitingReply();
  clock->now += THttpCustomer::kSendStallLimitMsec - 1;
  customer->SendWaitingReply();
  EXPECT_FALSE(customer->IsLinkAborted());
  clock->now += 1;
  customer->SendWaitingReply();
  EXPECT_TRUE(customer->IsLinkAborted());
  EXPECT_EQ(Sent(), "0123");
}

std::string Pattern(size_t n) {
  std::string text(n, '\0');
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 31 + i / 977) & 0xFF);
  return text;
}

TEST_F(Customer, AFileReplyIsReadOnlyAsFarAsTheClientTakesIt) {
  const std::string body = Pattern(200000);
  bool deleted = false;
  auto owned = std::make_unique<FakeFile>(body, deleted);
  FakeFile* const file = owned.get();  // watched until deleted
  file->Seek(1000);
  line->sendWhenEmpty = 7000;  // a slow client: less than the outgoing buffer per step
  customer->DeliverReply(T_BinaryData(std::string("head:")), std::move(owned), static_cast<uint32_t>(body.size() - 1000));
  size_t steps = 0;
  while (customer->IsReplyWaiting() && steps++ < 1000) {
    // Read ahead of what was sent: at most one buffer (the file goes once read whole).
    if (!deleted) {
      ASSERT_LE(file->position - 1000 - (line->sent.size() - 5), THttpCustomer::kSendBufferSize);
    }
    customer->SendWaitingReply();
  }
  EXPECT_EQ(Sent(), "head:" + body.substr(1000));
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(customer->IsLinkAborted());
}

TEST_F(Customer, AFileThatGivesOutBeforeItsLengthEndsTheConnection) {
  for (bool failing : {false, true}) {
    line = std::make_shared<FakeLine>();
    Make();
    bool deleted = false;
    auto file = std::make_unique<FakeFile>("short", deleted);
    file->failReads = failing;
    customer->DeliverReply(T_BinaryData(std::string("h")), std::move(file), 100);
    EXPECT_EQ(Sent(), failing ? "h" : "hshort");
    EXPECT_TRUE(customer->IsLinkAborted());
    EXPECT_TRUE(deleted);
  }
  // A link already down sends nothing and keeps no file.
  line = std::make_shared<FakeLine>();
  Make();
  line->state = CONN_CLOSED;
  bool deleted = false;
  customer->DeliverReply(T_BinaryData(std::string("h")), std::make_unique<FakeFile>("abc", deleted), 3);
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(line->sendCalls.empty());
}

// The client reads slowly, so the short body still waits when the next
// reply comes: that reply must not reach the wire, where the client would
// take it for the missing end of the body.
TEST_F(Customer, NothingFollowsAFileReplyCutShort) {
  line->sendWhenEmpty = 0;
  bool deleted = false;
  customer->DeliverReply(T_BinaryData(std::string("H:")), std::make_unique<FakeFile>("0123456789", deleted), 12);
  EXPECT_FALSE(customer->DeliverReply(T_BinaryData(std::string("REPLY"))));
  line->sendWhenEmpty = FakeLine::kTakeAll;
  for (int i = 0; i < 3; ++i) customer->SendWaitingReply();
  EXPECT_EQ(Sent(), "H:0123456789");
  EXPECT_TRUE(customer->IsLinkAborted());
  EXPECT_TRUE(deleted);
}

TEST_F(Customer, IdleTimeCountsOnlyWhileTheClientIsOwedNothing) {
  clock->now = 500;
  EXPECT_EQ(customer->GetIdleMsec(), 500u);
  line->Feed("GET /get?name=a.bin&terminalSN=77 HTTP/1.1\r\n");
  customer->TryToReadRawData();
  EXPECT_EQ(customer->GetIdleMsec(), 0u);  // bytes came: the count starts again
  clock->now += 300;
  EXPECT_EQ(customer->GetIdleMsec(), 300u);  // a request under way is no answer owed
  line->Feed("\r\n");
  customer->TryToReadRawData();
  ASSERT_TRUE(customer->IsRequestReceived());
  clock->now += 1000;
  EXPECT_EQ(customer->GetIdleMsec(), 0u);  // waiting to be taken
  customer->ReadRequest();
  EXPECT_EQ(customer->GetIdleMsec(), 0u);  // taken, not answered
  line->sendWhenEmpty = 0;
  customer->DeliverReply(T_BinaryData(std::string("reply")));
  clock->now += 1000;
  EXPECT_EQ(customer->GetIdleMsec(), 0u);  // reply bytes waiting
  line->sendWhenEmpty = FakeLine::kTakeAll;
  customer->SendWaitingReply();
  clock->now += 200;
  EXPECT_EQ(customer->GetIdleMsec(), 200u);
}

TEST_F(Customer, LinkFailures) {
  line->Feed("GET /g?name=f");
  line->FeedResult(-2);
  EXPECT_TRUE(Serve().empty());
  EXPECT_TRUE(customer->IsLinkAborted());

  line = std::make_shared<FakeLine>();
  Make();
  line->sendWhenEmpty = -1;
  customer->DeliverReply(T_BinaryData(std::string("x")));
  EXPECT_TRUE(customer->IsLinkAborted());
  line->sendWhenEmpty = FakeLine::kTakeAll;
  customer->DeliverReply(T_BinaryData(std::string("y")));
  EXPECT_TRUE(line->sent.empty());  // nothing more after a failure

  line = std::make_shared<FakeLine>();
  Make();
  line->Feed(kGetA);
  line->state = CONN_CLOSED;
  EXPECT_TRUE(customer->IsLinkAborted());
  customer->TryToReadRawData();
  EXPECT_TRUE(line->receiveCalls.empty());  // a connection that is not connected is not read
}

TEST_F(Customer, DeletingTheCustomerClosesItsConnection) {
  customer.reset();
  EXPECT_TRUE(line->deleted);
}

}  // namespace
