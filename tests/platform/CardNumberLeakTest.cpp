// No card data survives into any log: a table of events (numbers split
// across events, printed in groups with every separator, packed as BCD in
// two halves, as hex text, in track 2, security codes, passwords and
// credential headers, with the other direction in between) goes through a
// traffic log and through the system tracer, then every file written is
// read back, its hex dumps turned into bytes again, and searched for each
// number in every form and for each secret.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FakeFileSystem.h"
#include "FakeSystem.h"
#include "platform/TLoggerToFile.h"
#include "platform/TSysTracer.h"

namespace {

// Test numbers of the card schemes (they pass the Luhn check).
const std::vector<std::string> kCardNumbers = {
    "4111111111111111", "5500005555555559", "4012888888881881", "378282246310005",
    "6011000990139424", "4242424242424242", "4000056655665556", "5105105105105100",
    "5555555555554444", "371449635398431",  "6011111111111117", "3530111333300000",
    "5019717010103742", "36227206271667",   "4222222222222",
};
// Security codes, passwords, cookies and the rest of track 2 of the events
// below, as the logs would show them unmasked.
const std::vector<std::string> kSecrets = {
    "\"893\"", "s3cr3tPass", "3tPass", "4471", "2580", "9f8e7d6c", "5b4a", "eyJhbGci", "q1w2e3", "=2912", "912501", "hunter2",
};
// What the logs show of them: the traffic log keeps each direction a
// stream of its own, the tracer has one stream for both.
struct MaskedSecret {
  std::string text;
  bool inTrace;  // false: the other direction comes between its pieces in the trace
};
const std::vector<MaskedSecret> kMaskedSecrets = {
    {"\"cvv\": \"***\"", true},
    {"\"Password\":\"**********\"", true},
    {"Set-Cookie: **************************\r\n", true},
    {"Authorization: ******************\r\n", true},
    {"Cookie: ************\r\n", true},
    {"?user=ann&password=******* HTTP/1.1\r\n", true},
    {"cvc2=****&pin=****\r\n", false},
    {";************9424=********************?", false},
};
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

// Numbers that must stay as they are.
const std::string kNoCardNumbers = "Amount: 1234.56 EUR, 2026-12-15 23:04:00, 192.168.0.1, SN 123456789012\r\n";
const std::string kResetFrame =
    Bytes({0xC0, 0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20, 0xC0});
const std::string kEmvAmount = Bytes({0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x65, 0x31, 0x59, 0x5F, 0x2A});

struct Event {
  char direction;  // '<' received, '>' sent
  std::string bytes;
};

std::vector<Event> Events() {
  std::vector<Event> events = {
      {'<', "POST /pay HTTP/1.1\r\n\r\n{\"pan\":\"4111111111111111\"}"},
      {'<', "{\"pan\":\"55000055"},  // cut by a read
      {'<', "55555559\"}"},
      {'>', "card 4012 8888 "},  // groups, cut, with the other direction in between
      {'<', "OK"},
      {'>', "8888 1881\r\n"},
      {'<', "3782-822463-"},  // 4-6-5 with dashes
      {'<', "10005;"},
      {'>', Bytes({0x02, 0x16, 0x60, 0x11, 0x00, 0x09})},  // BCD, its length byte first
      {'>', Bytes({0x90, 0x13, 0x94, 0x24, 0xD2, 0x51})},  // the other half, then track 2's separator
      {'<', Bytes({0xAB, 0x42, 0x42, 0x42, 0x42})},        // BCD whose first half is printable: "BBBB"
      {'<', Bytes({0x42, 0x42, 0x42, 0x42, 0x01, 0xAB})},
      {'<', kNoCardNumbers},
      // Groups with every separator, cut, with the other direction in between.
      {'<', "q=5555+5555+"},
      {'>', "ok"},
      {'<', "5555+4444&r=3714%20496353%20"},
      {'<', "98431&"},
      {'<', "6011.1111.1111.1117 / 3530/1113/"},
      {'<', "3330/0000\r\n"},
      {'>', "4222\t2222\t"},
      {'<', "x"},
      {'>', "22222;"},
      // Hex text of packed digits, with blanks and without.
      {'<', "tlv=5A 08 50 19 71 70 "},
      {'<', "10 10 37 42 5F 24&hex=5A0836227206"},
      {'<', "271667FF\r\n"},
      // Track 2 in text and packed.
      {'<', ";6011000990139424=2912"},
      {'>', "y"},
      {'<', "5010000012345678?"},
      {'>', Bytes({0x57, 0x13, 0x42, 0x42, 0x42, 0x42})},
      {'>', Bytes({0x42, 0x42, 0x42, 0x42, 0xD2, 0x91, 0x25, 0x01, 0x23, 0x45, 0x67, 0x8F, 0x5F, 0x20})},
      // Security codes, passwords and credential headers, their keys cut.
      {'<', "{\"pan\":\"x\",\"cv"},
      {'<', "v\": \"893\",\"Password\":\"s3cr3tPass\"}"},
      {'>', "amount=100&cvc2=4"},
      {'<', "z"},
      {'>', "471&pin=2580\r\n"},
      {'>', "GET /login?user=ann&passw"},
      {'>', "ord=hunter2 HTTP/1.1\r\n"},
      {'<', "HTTP/1.1 200 OK\r\nSet-Cookie: sid=9f8e7d6c"},
      {'<', "5b4a; HttpOnly\r\nAuthorization: Bearer eyJhbGciOiJ\r\nCookie: token=q1w2e3\r\n\r\n"},
      // Binary bytes that hold no number: the agent's reset frame, an EMV amount.
      {'>', kResetFrame},
      {'<', kEmvAmount},
  };
  for (char digit : std::string("4000056655665556")) events.push_back({'>', std::string(1, digit)});
  events.push_back({'<', "last 5105105105105100"});  // waits for the end of the connection
  return events;
}

class ConnectionLog : public TLoggerToFile {
 public:
  explicit ConnectionLog(IFileSystem* fs) : TLoggerToFile("sock0000000007.txt", fs, 0) {}
  ~ConnectionLog() { LogData(T_LE_Disconnected()); }
};

std::string WithoutSeparators(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "%20") == 0) {
      i += 2;
    } else if (std::string(" -+./\t").find(text[i]) == std::string::npos) {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

bool IsHexLine(const std::string& line) {
  return !line.empty() && line.size() % 2 == 0 &&
         line.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  lines.push_back(text.substr(start));
  return lines;
}

// The byte streams that a file shows: the traffic log's rows by direction
// (from their hex cells), the tracer's hexadecimal lines, one after another.
std::map<char, std::string> DumpedStreams(const std::string& file) {
  std::map<char, std::string> streams;
  for (const std::string& line : Lines(file)) {
    if (line.size() >= 64 && line[63] == '|') {
      streams[line[15]] += FromHex(WithoutSeparators(line.substr(16, 47)));
    } else if (IsHexLine(line)) {
      streams['h'] += FromHex(line);
    }
  }
  return streams;
}

// Every form of the number that the file shows: digits in the text (with or
// without blanks and dashes), in the bytes of a dump, or packed as BCD.
void ExpectNoCardNumber(const std::string& name, const std::string& file) {
  std::vector<std::string> views = {WithoutSeparators(file), Hex(file)};
  for (const auto& stream : DumpedStreams(file)) {
    views.push_back(WithoutSeparators(stream.second));
    views.push_back(Hex(stream.second));
  }
  for (const std::string& number : kCardNumbers) {
    for (const std::string& view : views) {
      EXPECT_EQ(view.find(number), std::string::npos) << number << " in " << name << ":\n" << file;
    }
  }
  views.push_back(file);
  for (const auto& stream : DumpedStreams(file)) views.push_back(stream.second);
  for (const std::string& secret : kSecrets) {
    for (const std::string& view : views) {
      EXPECT_EQ(view.find(secret), std::string::npos) << secret << " in " << name << ":\n" << file;
    }
  }
  // The rest of the packed track 2 (D2 91 25 ...) is masked too.
  EXPECT_EQ(Hex(DumpedStreams(file)[name == "kxtrace.txt" ? 'h' : '>']).find("D29125"), std::string::npos) << name;
}

class CardNumberLeak : public testing::Test {
 protected:
  void SetUp() override {
    FakeSystem::The().Reset();
    FakeSystem::The().defaultFileSystem = &files;
  }
  void TearDown() override {
    TSystemTracer::Instance()->SetOutput(0, false);
    FakeSystem::The().Reset();
  }
  FakeFileSystem files;
};

TEST_F(CardNumberLeak, NoLogShowsACardNumber) {
  {
    ConnectionLog log(&files);
    log.LogData(T_LE_Connected(nullptr));
    for (const Event& e : Events()) {
      const auto* data = reinterpret_cast<const unsigned char*>(e.bytes.data());
      if (e.direction == '<') {
        log.LogData(T_LE_Received(data, e.bytes.size()));
      } else {
        log.LogData(T_LE_Sent(data, e.bytes.size()));
      }
    }
  }
  TSystemTracer* tracer = TSystemTracer::Instance();
  tracer->SetOutput(TRACE_TO_FILE, true);
  // The trace lines one after another, so that the text stream holds the
  // pieces as the events cut them; then the same bytes hex-dumped.
  for (const Event& e : Events()) tracer->LogData(TSysTraceLine(e.bytes));
  for (const Event& e : Events()) {
    tracer->LogData(T_LE_Received(reinterpret_cast<const unsigned char*>(e.bytes.data()), e.bytes.size()));
  }
  tracer->SetOutput(0, false);  // the trace ends: what waited is written

  ASSERT_EQ(files.files.size(), 2u);
  for (const auto& file : files.files) ExpectNoCardNumber(file.first, file.second);

  // What is no card number stays, and the number that ended the
  // connection was written, masked.
  const std::string& log = files.files["sock0000000007.txt"];
  EXPECT_NE(DumpedStreams(log)['<'].find(kNoCardNumbers), std::string::npos);
  EXPECT_NE(DumpedStreams(log)['<'].find("last ************5100"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 30), "05.03 08:05:07 Disconnected\n\r\n");
  const std::string& trace = files.files["kxtrace.txt"];
  EXPECT_NE(trace.find(kNoCardNumbers), std::string::npos);
  EXPECT_NE(DumpedStreams(trace)['h'].find(kNoCardNumbers), std::string::npos);
  EXPECT_NE(trace.find("last ************5100"), std::string::npos);
  EXPECT_NE(DumpedStreams(trace)['h'].find("last ************5100"), std::string::npos);
  // Secrets are masked whole, wherever their keys were cut.
  for (const MaskedSecret& masked : kMaskedSecrets) {
    const bool logged = DumpedStreams(log)['<'].find(masked.text) != std::string::npos ||
                        DumpedStreams(log)['>'].find(masked.text) != std::string::npos;
    EXPECT_TRUE(logged) << masked.text;
    if (masked.inTrace) {
      EXPECT_NE(trace.find(masked.text), std::string::npos) << masked.text;
      EXPECT_NE(DumpedStreams(trace)['h'].find(masked.text), std::string::npos) << masked.text;
    }
  }
  // Binary bytes that are no card data are logged as they went.
  EXPECT_NE(DumpedStreams(log)['>'].find(kResetFrame), std::string::npos);
  EXPECT_NE(DumpedStreams(log)['<'].find(kEmvAmount), std::string::npos);
  EXPECT_NE(DumpedStreams(trace)['h'].find(kResetFrame), std::string::npos);
  EXPECT_NE(DumpedStreams(trace)['h'].find(kEmvAmount), std::string::npos);
}

}  // namespace
