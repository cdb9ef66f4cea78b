// No card data survives into any log: a table of events (numbers split
// across events, printed in groups with every separator, packed as BCD in
// two halves, as hex text, in track 2, security codes, passwords and
// credential headers, with the other direction in between) goes through a
// traffic log and through the system tracer, then every file written is
// read back, its hex dumps turned into bytes again, and searched for each
// number in every form and for each secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeFileSystem.h"
#include "FakeNetwork.h"
#include "FakeSystem.h"
#include "FakeTimer.h"
#include "TappedLine.h"
#include "gateway/SLIP.h"
#include "gateway/TFrameLevel.h"
#include "gateway/TSerialManager.h"
#include "platform/TBufferedConnection.h"
#include "platform/TLoggerToFile.h"
#include "platform/TRS232Interface.h"
#include "platform/TSysTracer.h"
#include "sim/SimCodec.h"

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

// The serial line's log. A call's packets go over the line in data frames
// of at most 255 bytes, each answered by an ACK the other way; a number the
// frames carry is cut wherever a portion ends. The frames are built with
// the terminal simulator's codec, written apart from the agent's.
using Octets = termsim::Bytes;

Octets ToWire(const std::string& text) { return Octets(text.begin(), text.end()); }

// One direction's bytes as they went over the line, and which of them
// carry a card number's form (the only bytes the log may change).
struct Wire {
  Octets bytes;
  std::vector<bool> secret;
  void Add(const Wire& more) {
    bytes.insert(bytes.end(), more.bytes.begin(), more.bytes.end());
    secret.insert(secret.end(), more.secret.begin(), more.secret.end());
  }
};

// The data frames of a packet stream (seq from firstSeq), each as sent:
// END, the frame with C0 and DB escaped, END.
std::vector<Wire> DataFrames(const Octets& packets, const std::vector<bool>& secret, uint8_t firstSeq) {
  std::vector<Wire> frames;
  for (size_t from = 0; from < packets.size(); from += termsim::kMaxPortion) {
    const size_t length = std::min(termsim::kMaxPortion, packets.size() - from);
    const Octets frame = termsim::BuildFrame(termsim::kFrameData, static_cast<uint8_t>(firstSeq + frames.size()),
                                            Octets(packets.begin() + static_cast<long>(from),
                                                  packets.begin() + static_cast<long>(from + length)));
    Wire wire;
    auto put = [&](uint8_t b, bool isSecret) {
      wire.bytes.push_back(b);
      wire.secret.push_back(isSecret);
    };
    put(termsim::kSlipEnd, false);
    for (size_t i = 0; i < frame.size(); ++i) {
      const bool inPayload = i >= termsim::kFrameHeader && i < termsim::kFrameHeader + length;
      const bool isSecret = inPayload && secret[from + i - termsim::kFrameHeader];
      if (frame[i] == termsim::kSlipEnd || frame[i] == termsim::kSlipEsc) {
        put(termsim::kSlipEsc, isSecret);
        put(frame[i] == termsim::kSlipEnd ? termsim::kSlipEscEnd : termsim::kSlipEscEsc, isSecret);
      } else {
        put(frame[i], isSecret);
      }
    }
    put(termsim::kSlipEnd, false);
    frames.push_back(wire);
  }
  return frames;
}

Wire Answer(uint8_t kind, uint8_t seq) {
  Wire wire;
  wire.bytes = termsim::SlipEncode(termsim::BuildFrame(kind, seq, {}));
  wire.secret.assign(wire.bytes.size(), false);
  return wire;
}
// Keeps the log open from entry to entry, as the real file system does, so
// that a long call is not written again at every entry.
class KeptOpenFileSystem : public FakeFileSystem {
 public:
  bool IsStillNamed(IFileReadable*, const char*) override { return true; }
};

struct TappedStack {
  explicit TappedStack(IFileSystem* fs)
      : line(std::make_shared<LineRecord>()), manager(MakeTappedStack(fs, line, &network, clock)) {
    Pump();
  }
  // Until the line is quiet both ways.
  void Pump() {
    for (int quiet = 0, round = 0; quiet < 8 && round < 100000; ++round) {
      const bool handled = manager->ProcessContinuously();
      quiet = !handled && line->toAgent.empty() ? quiet + 1 : 0;
    }
  }
  // The terminal's wire bytes, as it writes them.
  void Write(const Octets& wire) {
    line->toAgent.insert(line->toAgent.end(), wire.begin(), wire.end());
    Pump();
  }
  // The terminal's packets, in data frames of its own.
  void SendPackets(const Octets& packets) {
    for (const Wire& frame : DataFrames(packets, std::vector<bool>(packets.size(), false), NextSeq())) {
      Write(frame.bytes);
    }
    seq = static_cast<uint8_t>(seq + (packets.size() + termsim::kMaxPortion - 1) / termsim::kMaxPortion - 1);
  }
  uint8_t NextSeq() { return ++seq; }
  // A call of the terminal under socketId, connected at once.
  void Call(uint32_t socketId) {
    SendPackets(termsim::BuildPacket(termsim::Packet::Call(socketId, termsim::Ipv4(10, 0, 0, 5), 443)));
    network.lines.back()->state = CONN_CONNECTED;
    Pump();
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeNetwork network;
  std::shared_ptr<LineRecord> line;
  std::unique_ptr<TSerialManager> manager;
  uint8_t seq = 0;  // of the terminal's last data frame
};

// Marks, in a direction's wire, the bytes of every copy of piece that carry
// a number's form.
void MarkSecret(const Octets& wire, const Wire& piece, std::vector<bool>& secret) {
  for (auto at = wire.begin(); (at = std::search(at, wire.end(), piece.bytes.begin(), piece.bytes.end())) != wire.end();
       ++at) {
    const auto from = static_cast<size_t>(at - wire.begin());
    for (size_t i = 0; i < piece.bytes.size(); ++i) secret[from + i] = secret[from + i] || piece.secret[i];
  }
}

// The payload stream of the frames in a direction's logged bytes.
Octets PayloadOf(const Octets& wire) {
  termsim::SlipDecoder decoder;
  Octets payload;
  for (uint8_t b : wire) {
    const std::optional<Octets> frame = decoder.Push(b);
    if (!frame) continue;
    const std::optional<termsim::Frame> parsed = termsim::ParseFrame(*frame);
    if (parsed) payload.insert(payload.end(), parsed->payload.begin(), parsed->payload.end());
  }
  return payload;
}

std::string Text(const Octets& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Form {
  const char* name;
  std::string before;  // the number's form is before + number + after, digits as text
  std::string after;
  bool packed;  // the number's digits packed two to a byte instead
  std::string separator;  // between groups of four, for text
  bool hexText = false;   // the number as hex text: pairs of digits with a blank between
  const char* value = nullptr;  // a secret other than the number, in its place
};

std::string FormOf(const Form& form, const std::string& number) {
  std::string body;
  if (form.value != nullptr) {
    body = form.value;
  } else if (form.hexText) {
    for (size_t i = 0; i < number.size(); i += 2) body += (i > 0 ? " " : "") + number.substr(i, 2);
  } else if (form.packed) {
    body = FromHex(number + (number.size() % 2 != 0 ? "F" : ""));
  } else {
    for (size_t i = 0; i < number.size(); ++i) {
      if (i > 0 && i % 4 == 0) body += form.separator;
      body += number[i];
    }
  }
  return form.before + body + form.after;
}

const Form kForms[] = {
    {"plain", "{\"pan\":\"", "\"}", false, ""},
    {"blanks", "card ", "\r\n", false, " "},
    {"dashes", "card ", ";", false, "-"},
    {"track 2", ";", "=25121010000012300000?", false, ""},
    {"packed in a TLV", Bytes({0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x5A, 0x08}), Bytes({0x5F, 0x24}), true, ""},
    {"plus signs", "GET /pay?card=", "&amount=10 HTTP/1.1\r\n", false, "+"},
    {"%20", "card=", "&amount=10\r\n", false, "%20"},
    {"dots", "card ", ";", false, "."},
    {"slashes", "card ", ";", false, "/"},
    {"tabs", "card\t", "\t", false, "\t"},
    {"hex text", "\"tlv\":\"9F0206000000012345 5A 08 ", " 5F 24\"", false, "", true},
    {"security code", "{\"pan\":\"4111111111111111\",\"cvv\":\"", "\"}", false, "", false, "893"},
};

struct Placement {
  char direction;  // of the frames that carry the number: '>' the agent's, '<' the terminal's
  size_t cut;      // bytes of the form in the first frame
  bool bulk;       // 70 KiB of the other direction between the two frames
  bool resend;     // the first frame goes out again after a NAK
};

TEST_F(CardNumberLeak, TheSerialLogMasksNumbersAcrossFrames) {
  const std::string number = "4111111111111111";
  const std::string kept = kNoCardNumbers + "socket 7, serial 0123456789, expiry 12/25 ";
  for (const Form& form : kForms) {
    const std::string carried = FormOf(form, number);
    std::vector<Placement> placements;
    for (char direction : {'>', '<'}) {
      for (size_t cut : {size_t{1}, size_t{4}, carried.size() / 2, carried.size() - 4, carried.size() - 1}) {
        placements.push_back({direction, cut, false, false});
      }
      placements.push_back({direction, carried.size() / 2, true, false});
      // The first copy ends after ten digits, which it alone would show.
      size_t tenDigits = form.before.size() + 5;
      for (size_t i = form.before.size(), digits = 0; !form.packed && digits < 10 && i < carried.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(carried[i]))) ++digits;
        tenDigits = i + 1;
      }
      placements.push_back({direction, tenDigits, false, true});
    }
    for (const Placement& at : placements) {
      const std::string where = std::string(form.name) + ", " + at.direction + ", cut after " +
                                std::to_string(at.cut) + (at.bulk ? ", 70 KiB between" : "") +
                                (at.resend ? ", sent again" : "");
      // One data packet for socket 1 whose data puts the form across the
      // end of the first portion.
      const size_t start = termsim::kMaxPortion - at.cut;
      const size_t kPacketHead = 7;
      std::string data = kept.substr(0, start - kPacketHead > kept.size() ? kept.size() : start - kPacketHead);
      data.resize(start - kPacketHead, '.');
      data += carried + kept;
      const Octets packets = termsim::BuildPacket(
          at.direction == '>' ? termsim::Packet::DataIn(1, ToWire(data)) : termsim::Packet::DataOut(1, ToWire(data)));
      std::vector<bool> secret(packets.size(), false);
      for (size_t i = start; i < start + carried.size(); ++i) secret[i] = true;

      std::string bulkData;
      while (bulkData.size() < 70 * 1024) bulkData += kept;
      std::map<char, Wire> line;  // what went over the line, by direction

      // Through the agent's stack: socket 1 carries the number, socket 2
      // the bulk of the other direction.
      KeptOpenFileSystem fs;
      std::vector<Wire> pieces;  // what carries the number, as it went over the line
      {
        TappedStack stack(&fs);
        stack.Call(1);
        if (at.bulk) stack.Call(2);
        const auto bulkBetween = [&] {
          if (at.direction == '<') {
            stack.network.lines[1]->Feed(Octets(bulkData.begin(), bulkData.end()));
            stack.Pump();
          } else {
            // The terminal's frames come while the agent waits for its ACK.
            Octets packets;
            for (size_t from = 0; from < bulkData.size(); from += 4096) {
              const Octets packet = termsim::BuildPacket(termsim::Packet::DataOut(2, ToWire(bulkData.substr(from, 4096))));
              packets.insert(packets.end(), packet.begin(), packet.end());
            }
            stack.SendPackets(packets);
          }
        };
        if (at.direction == '<') {
          const std::vector<Wire> frames = DataFrames(packets, secret, stack.NextSeq());
          stack.seq = static_cast<uint8_t>(stack.seq + frames.size() - 1);
          for (size_t f = 0; f < frames.size(); ++f) {
            // The terminal's frames are read in pieces, cut anywhere.
            const auto carry = [&](const Wire& frame) {
              pieces.push_back(frame);
              const size_t piece = 1 + (at.cut * 37 + f * 11) % (frame.bytes.size() - 1);
              stack.Write(Octets(frame.bytes.begin(), frame.bytes.begin() + static_cast<long>(piece)));
              stack.Write(Octets(frame.bytes.begin() + static_cast<long>(piece), frame.bytes.end()));
            };
            if (f == 0 && at.resend) {
              // Read damaged (a byte of the filler before the form), NAKed,
              // and sent again.
              Wire damaged = frames[f];
              damaged.bytes[10] ^= 0x20;
              carry(damaged);
            }
            carry(frames[f]);
            if (f == 0 && at.bulk) bulkBetween();
          }
        } else {
          // The agent's frames: the first one NAKed, when sent again.
          if (at.resend) stack.line->naks = 1;
          if (at.bulk) stack.line->answers = false;
          stack.network.lines[0]->Feed(Octets(data.begin(), data.end()));
          stack.Pump();
          if (at.bulk) {
            bulkBetween();
            stack.line->answers = true;
            stack.Write(Answer(termsim::kFrameAck, static_cast<uint8_t>(stack.line->lastDataSeq)).bytes);
          }
          // The frames as the agent sends them, with its numbering.
          for (int seq = 1; seq < 256 && pieces.empty(); ++seq) {
            const std::vector<Wire> frames = DataFrames(packets, secret, static_cast<uint8_t>(seq));
            const Octets& sent = stack.line->sent;
            if (std::search(sent.begin(), sent.end(), frames[0].bytes.begin(), frames[0].bytes.end()) != sent.end()) {
              pieces = frames;
            }
          }
          ASSERT_FALSE(pieces.empty()) << where << ": the agent sent other frames";
        }
        stack.manager.reset();
        line['>'].bytes = stack.line->sent;
        line['<'].bytes = stack.line->received;
      }
      for (auto& direction : line) {
        direction.second.secret.assign(direction.second.bytes.size(), false);
        for (const Wire& piece : pieces) MarkSecret(direction.second.bytes, piece, direction.second.secret);
      }
      ASSERT_EQ(fs.files.size(), 1u) << where;
      const std::string& file = fs.files["CommLog9.txt"];
      ExpectNoCardNumber(where, file);
      std::map<char, std::string> logged = DumpedStreams(file);
      for (const auto& direction : line) {
        const Octets& sent = direction.second.bytes;
        const std::string& got = logged[direction.first];
        ASSERT_EQ(got.size(), sent.size()) << where << ", " << direction.first;
        for (size_t i = 0; i < sent.size(); ++i) {
          if (!direction.second.secret[i]) {
            EXPECT_EQ(static_cast<uint8_t>(got[i]), sent[i]) << where << ", " << direction.first << " byte " << i;
          }
        }
        const std::string payload = Text(PayloadOf(ToWire(got)));
        // Nor is more of it readable than its first six digits.
        for (const std::string& view : {WithoutSeparators(payload), Hex(payload)}) {
          EXPECT_EQ(view.find(number.substr(0, 7)), std::string::npos) << where << ", " << direction.first;
        }
        if (form.value != nullptr) {
          EXPECT_EQ(payload.find(form.value), std::string::npos) << where;
        }
        if (direction.first == at.direction || at.bulk) {
          EXPECT_NE(payload.find(kept), std::string::npos) << where;
        }
      }
    }
  }
}

}  // namespace

namespace {

// More sockets at once than the log keeps streams for: those holding
// nothing give way first, so a number cut by the packets of a hundred other
// sockets is still joined.
TEST_F(CardNumberLeak, TheSerialLogJoinsANumberAcrossMoreSocketsThanItKeeps) {
  KeptOpenFileSystem fs;
  {
    TappedStack stack(&fs);
    constexpr uint32_t kSockets = TWireMask::kMaxStreams + 36;
    for (uint32_t id = 1; id <= kSockets; ++id) stack.Call(id);
    stack.SendPackets(termsim::BuildPacket(termsim::Packet::DataOut(1, ToWire("card 4111 1111"))));
    for (uint32_t id = 2; id <= kSockets; ++id) {
      stack.SendPackets(termsim::BuildPacket(termsim::Packet::DataOut(id, ToWire("socket " + std::to_string(id) + ";"))));
    }
    stack.SendPackets(termsim::BuildPacket(termsim::Packet::DataOut(1, ToWire(" 1111 1111;"))));
    EXPECT_EQ(stack.network.lines[0]->sent, ToWire("card 4111 1111 1111 1111;"));
    stack.manager.reset();
  }
  const std::string payload = Text(PayloadOf(ToWire(DumpedStreams(fs.files["CommLog9.txt"])['<'])));
  // Joined, the first half is masked whole; cut, it would show its first
  // six digits, and the second half all of its own.
  EXPECT_NE(payload.find("card **** ****"), std::string::npos);
  EXPECT_NE(payload.find(" **** 1111;"), std::string::npos);
  EXPECT_NE(payload.find("socket 99;"), std::string::npos);
}

}  // namespace
