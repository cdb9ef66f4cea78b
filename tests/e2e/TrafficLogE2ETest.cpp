// The built agent's traffic logs read back: the hex dumps of "CommLog9.txt"
// and of the call's socket log, turned into bytes again by direction, against
// what the terminal simulator and a loopback server saw go over the line and
// the socket.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "AgentTest.h"
#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Binary filler with every byte value, SLIP's own among them, but never six
// bytes in a row of two decimal digits each, nor one such byte first (it
// follows TLV data that may end in five): no packed number hides in it.
Bytes Binary(size_t length) {
  Bytes bytes;
  size_t decimalRun = 5;
  for (uint64_t i = 0; bytes.size() < length; ++i) {
    const uint8_t b = PatternByte(i);
    const bool decimal = (b >> 4) <= 9 && (b & 0x0F) <= 9;
    if (decimal && decimalRun == 5) continue;
    decimalRun = decimal ? decimalRun + 1 : 0;
    bytes.push_back(b);
  }
  return bytes;
}

// EMV data of a payment: amount 653.159, currency 978, date 26-12-15, time
// 23:04:00, a terminal serial number and transaction counter 7.
const Bytes kTlv = {0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x65, 0x31, 0x59, 0x5F, 0x2A, 0x02, 0x09, 0x78,
                    0x9A, 0x03, 0x26, 0x12, 0x15, 0x9F, 0x21, 0x03, 0x23, 0x04, 0x00, 0x9F, 0x1E, 0x08,
                    'S',  'N',  '1',  '2',  '3',  '4',  '5',  '6',  0x9F, 0x41, 0x04, 0x00, 0x00, 0x00, 0x07};

// The bytes of one direction's hex dumps ('>' sent, '<' received), from
// their hex cells.
Bytes Dumped(const std::string& log, char direction) {
  Bytes bytes;
  size_t start = 0;
  for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = log.substr(start, end - start);
    if (line.size() < 64 || line[63] != '|' || line[15] != direction) continue;
    for (size_t cell = 16; cell + 1 < 63; cell += 3) {
      if (line[cell] != ' ') bytes.push_back(static_cast<uint8_t>(std::stoi(line.substr(cell, 2), nullptr, 16)));
    }
  }
  return bytes;
}

std::string FirstDifference(const Bytes& logged, const Bytes& sent) {
  size_t i = 0;
  while (i < logged.size() && i < sent.size() && logged[i] == sent[i]) ++i;
  return "logged " + std::to_string(logged.size()) + " bytes, sent " + std::to_string(sent.size()) +
         ", first difference at " + std::to_string(i);
}

class TrafficLogE2E : public AgentTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartAgent()); }
  std::optional<std::string> SocketLogName() const {
    const std::regex socketLog("sock[0-9]{10}\\.txt");
    for (const std::string& name : harness->TraceFiles()) {
      if (std::regex_match(name, socketLog)) return name;
    }
    return std::nullopt;
  }
};

// Plain HTTP and binary TLV traffic carry no card number: every log holds
// exactly the bytes that went over the line and the socket, the reset frame
// and the frames' headers and CRCs included. The line then goes quiet with
// the agent running: what the logs held back is written within a second or
// so, without any further traffic.
TEST_F(TrafficLogE2E, LogsWithoutCardNumbersHoldTheBytesAsTheyWent) {
  LoopbackServer server({ServerMode::kManual});
  ASSERT_TRUE(server.Ok());
  sim->Call(1, kLoopback, server.Port());
  ASSERT_EQ(sim->WaitCallResult(1, kWait), 0u);
  ASSERT_TRUE(server.WaitAccepted(1, kWait));

  // Each ends in a byte that ends any run: digits still open when the line
  // goes quiet are decided after a second, as a number may be shown.
  const Bytes body = Join({kTlv, Binary(700), kTlv, Text("\r\n")});
  const Bytes request = Join({Text("POST /pay?amount=653.159&date=2026-12-15 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Content-Type: application/octet-stream\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n"),
                              body});
  sim->SendData(1, request);
  ASSERT_TRUE(server.WaitBytesReceived(0, request.size(), kWait));

  const std::string json = "{\"amount\":\"1234.56\",\"currency\":978,\"approved\":true,\"rrn\":\"123456789012\","
                           "\"time\":\"2026-12-15T23:04:00\",\"terminal\":\"SN1234\"}";
  const Bytes reply = Join({Text("HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 23:04:00 GMT\r\nContent-Length: " +
                                 std::to_string(json.size() + 2 * kTlv.size() + 5002) + "\r\n\r\n" + json),
                            kTlv, Binary(5000), kTlv, Text("\r\n")});
  server.Send(0, reply);
  ASSERT_TRUE(sim->WaitData(1, reply.size(), kWait));
  ASSERT_EQ(sim->TakeData(1), reply);
  ASSERT_TRUE(sim->WaitSendIdle(kWait));

  // The line and the socket are quiet from here on, but for what the agent
  // and the simulator may still owe each other (an acknowledgement on its
  // way): each check compares the logs with the simulator's figures of the
  // same moment.
  std::optional<std::string> socketLogName;
  std::string serialLog, socketLog;
  Bytes lineOut, lineIn;  // what the simulator had read from and written onto the line
  const bool complete = Eventually(
      [&] {
        socketLogName = SocketLogName();
        if (!socketLogName) return false;
        lineOut = sim->RawReceived();
        lineIn = sim->RawSent();
        serialLog = harness->ReadFile("Trace/CommLog9.txt").value_or("");
        socketLog = harness->ReadFile("Trace/" + *socketLogName).value_or("");
        return Dumped(serialLog, '>') == lineOut && Dumped(serialLog, '<') == lineIn &&
               Dumped(socketLog, '>') == request && Dumped(socketLog, '<') == reply;
      },
      5s);
  EXPECT_TRUE(complete);
  ASSERT_TRUE(socketLogName);
  ASSERT_GE(lineOut.size(), kResetFrameWire.size());
  EXPECT_EQ(Bytes(lineOut.begin(), lineOut.begin() + kResetFrameWire.size()), kResetFrameWire);
  EXPECT_EQ(Dumped(serialLog, '>'), lineOut) << FirstDifference(Dumped(serialLog, '>'), lineOut);
  EXPECT_EQ(Dumped(serialLog, '<'), lineIn) << FirstDifference(Dumped(serialLog, '<'), lineIn);
  EXPECT_EQ(Dumped(socketLog, '>'), request) << FirstDifference(Dumped(socketLog, '>'), request);
  EXPECT_EQ(Dumped(socketLog, '<'), reply) << FirstDifference(Dumped(socketLog, '<'), reply);
}

}  // namespace
