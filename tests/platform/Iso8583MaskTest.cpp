// ISO 8583 traffic of several sockets at once through the socket logs and
// the system tracer: no card number shows more than its first six and last
// four digits, and the other bytes of the messages stay as they went.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "FakeFileSystem.h"
#include "FakeSystem.h"
#include "Iso8583Traffic.h"
#include "platform/TLoggerToFile.h"
#include "platform/TSysTracer.h"

namespace {

using Octets = std::vector<uint8_t>;

// One direction of a connection: its messages one after another.
struct Stream {
  Octets bytes;
  std::vector<bool> card, tlv;
  std::vector<iso8583::CardField> numbers;  // at: in bytes
  void Add(const iso8583::Message& m) {
    for (iso8583::CardField number : m.numbers) {
      number.at += bytes.size();
      numbers.push_back(number);
    }
    bytes.insert(bytes.end(), m.bytes.begin(), m.bytes.end());
    card.insert(card.end(), m.card.begin(), m.card.end());
    tlv.insert(tlv.end(), m.tlv.begin(), m.tlv.end());
  }
};

struct Event {
  size_t socket;
  bool request;  // sent by the agent; otherwise the host's reply
  size_t from, to;
};

class SocketLog : public TLoggerToFile {
 public:
  SocketLog(const std::string& name, IFileSystem* fs) : TLoggerToFile(name.c_str(), fs, 0) {}
  ~SocketLog() { LogData(T_LE_Disconnected()); }
};

Octets FromHexCells(const std::string& cells) {
  Octets bytes;
  for (size_t i = 0; i + 1 < cells.size(); i += 3) {
    if (cells[i] != ' ') bytes.push_back(static_cast<uint8_t>(std::stoi(cells.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The bytes of a traffic log's hex rows by direction, and the tracer's
// hexadecimal lines one after another ('h').
std::map<char, Octets> Dumped(const std::string& file) {
  std::map<char, Octets> streams;
  size_t start = 0;
  for (size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = file.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 64 && line[63] == '|') {
      const Octets row = FromHexCells(line.substr(16, 48));
      streams[line[15]].insert(streams[line[15]].end(), row.begin(), row.end());
    } else if (!line.empty() && line.size() % 2 == 0 && line.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
      for (size_t i = 0; i < line.size(); i += 2) streams['h'].push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
  }
  return streams;
}

double Percent(size_t part, size_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

struct Figures {
  size_t numbers = 0, readable = 0;
  size_t requestBytes = 0, requestChanged = 0, replyBytes = 0, replyChanged = 0, tlvBytes = 0, tlvChanged = 0;
  void Add(const Stream& sent, const Octets& logged, bool requests) {
    ASSERT_EQ(logged.size(), sent.bytes.size());
    for (size_t i = 0; i < logged.size(); ++i) {
      if (sent.card[i]) continue;
      const bool changed = logged[i] != sent.bytes[i];
      (requests ? requestBytes : replyBytes) += 1;
      (requests ? requestChanged : replyChanged) += changed;
      if (sent.tlv[i]) {
        ++tlvBytes;
        tlvChanged += changed;
      }
    }
    for (const iso8583::CardField& number : sent.numbers) {
      ++numbers;
      bool shows = false;  // a digit between the first six and the last four
      for (size_t d = 6; d + 4 < number.digits; ++d) {
        if (number.packed) {
          const size_t at = number.at + d / 2;
          const unsigned shift = d % 2 == 0 ? 4 : 0;
          shows |= ((logged[at] >> shift) & 0x0F) == ((sent.bytes[at] >> shift) & 0x0F);
        } else {
          shows |= logged[number.at + d] == sent.bytes[number.at + d];
        }
      }
      readable += shows;
    }
  }
  std::string Text() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%zu of %zu card numbers readable; changed outside card data: requests %.3f %%, replies %.3f %%, "
                  "field 55 %.3f %%",
                  readable, numbers, Percent(requestChanged, requestBytes), Percent(replyChanged, replyBytes),
                  Percent(tlvChanged, tlvBytes));
    return text;
  }
};

class Iso8583Mask : public testing::Test {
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

TEST_F(Iso8583Mask, SocketLogsAndTheTracerShowNoCardNumberAndKeepTheMessages) {
  Figures logs, trace;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    files.files.clear();
    iso8583::Generator generate(seed);
    const size_t sockets = 4 + generate.Below(3);
    std::vector<Stream> requests(sockets), replies(sockets);
    std::vector<std::vector<Event>> perSocket(sockets);
    for (size_t s = 0; s < sockets; ++s) {
      for (int exchange = 0; exchange < 12; ++exchange) {
        const bool packed = (s + static_cast<size_t>(exchange)) % 2 == 0;  // both encodings on every socket
        for (bool request : {true, false}) {
          Stream& stream = request ? requests[s] : replies[s];
          const size_t from = stream.bytes.size();
          stream.Add(request ? generate.Request(packed) : generate.Reply(packed));
          size_t at = from;
          for (size_t cut : generate.Cuts(stream.bytes.size() - from, 96)) {
            perSocket[s].push_back({s, request, at, from + cut});
            at = from + cut;
          }
        }
      }
    }
    // The sockets' reads and writes interleaved, each socket's in order.
    std::vector<Event> events;
    std::vector<size_t> next(sockets, 0);
    for (size_t left = 0; ; left = 0) {
      for (size_t s = 0; s < sockets; ++s) left += perSocket[s].size() - next[s];
      if (left == 0) break;
      size_t s = generate.Below(static_cast<uint32_t>(sockets));
      while (next[s] == perSocket[s].size()) s = (s + 1) % sockets;
      events.push_back(perSocket[s][next[s]++]);
    }

    // The tracer takes the traffic of one connection after another, as the
    // HTTP client traces its exchanges.
    TSystemTracer* tracer = TSystemTracer::Instance();
    tracer->SetOutput(TRACE_TO_FILE, true);
    Stream traced;  // what the tracer saw, in its order
    std::vector<Event> oneAfterAnother;
    for (const std::vector<Event>& socket : perSocket) oneAfterAnother.insert(oneAfterAnother.end(), socket.begin(), socket.end());
    for (const Event& e : oneAfterAnother) {
      const Stream& stream = e.request ? requests[e.socket] : replies[e.socket];
      const uint8_t* data = stream.bytes.data() + e.from;
      const size_t length = e.to - e.from;
      if (e.request) {
        tracer->LogData(T_LE_Sent(data, length));
      } else {
        tracer->LogData(T_LE_Received(data, length));
      }
      for (const iso8583::CardField& number : stream.numbers) {
        if (number.at >= e.from && number.at < e.to) {
          traced.numbers.push_back({traced.bytes.size() + number.at - e.from, number.digits, number.packed});
        }
      }
      traced.bytes.insert(traced.bytes.end(), data, data + length);
      traced.card.insert(traced.card.end(), stream.card.begin() + static_cast<long>(e.from),
                         stream.card.begin() + static_cast<long>(e.to));
      traced.tlv.insert(traced.tlv.end(), stream.tlv.begin() + static_cast<long>(e.from),
                        stream.tlv.begin() + static_cast<long>(e.to));
    }
    tracer->SetOutput(0, false);
    {
      std::vector<std::unique_ptr<SocketLog>> logs;
      for (size_t s = 0; s < sockets; ++s) {
        char name[32];
        std::snprintf(name, sizeof name, "sock%010zu.txt", s + 7);
        logs.push_back(std::make_unique<SocketLog>(name, &files));
        logs.back()->LogData(T_LE_Connected(nullptr));
      }
      for (const Event& e : events) {
        const Stream& stream = e.request ? requests[e.socket] : replies[e.socket];
        const uint8_t* data = stream.bytes.data() + e.from;
        const size_t length = e.to - e.from;
        if (e.request) {
          logs[e.socket]->LogData(T_LE_Sent(data, length));
        } else {
          logs[e.socket]->LogData(T_LE_Received(data, length));
        }
      }
    }
    for (size_t s = 0; s < sockets; ++s) {
      char name[32];
      std::snprintf(name, sizeof name, "sock%010zu.txt", s + 7);
      std::map<char, Octets> dumped = Dumped(files.files[name]);
      logs.Add(requests[s], dumped['>'], true);
      logs.Add(replies[s], dumped['<'], false);
    }
    // The tracer's one stream holds requests and replies; both are counted
    // as requests here, the replies' figure comes from the socket logs.
    trace.Add(traced, Dumped(files.files["kxtrace.txt"])['h'], true);
  }
  std::printf("socket logs: %s\ntracer: %s\n", logs.Text().c_str(), trace.Text().c_str());
  EXPECT_EQ(logs.readable, 0u) << logs.Text();
  EXPECT_EQ(trace.readable, 0u) << trace.Text();
  EXPECT_LE(logs.requestChanged * 100, logs.requestBytes) << logs.Text();
  EXPECT_LE(logs.replyChanged * 100, logs.replyBytes) << logs.Text();
  EXPECT_LE(trace.requestChanged * 100, trace.requestBytes) << trace.Text();
  // Field 55 inside these messages: EMV data whose tags are digits too
  // (82, 95) join whole packed runs that now and then pass the Luhn check.
  EXPECT_LE(logs.tlvChanged * 200, logs.tlvBytes) << logs.Text();
}

}  // namespace
