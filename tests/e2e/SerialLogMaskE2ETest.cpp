// Card numbers in the built agent's serial log ("CommLog9.txt") where the
// framing and the packets are not plain: a terminal frame received twice
// after a lost ACK, a fresh start of the terminal inside a packet, and a
// number whose halves travel in two packets of one socket with another
// socket's packet between them, in both directions. The log must hold every
// wire byte as it went, but for the number's digits, of which no more than
// the first six and the last four may be readable. Which wire bytes carry
// the number is found by a reading of the line written here, apart from
// the agent's.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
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

Bytes Dumped(const std::string& log, char direction) { return DumpedBytes(log, direction); }

// The log of one direction against its wire: equal but for the digits of
// the number in the socket's data, of which none but the first six and the
// last four may be readable, in every copy.
void ExpectMaskedAsWire(const std::string& where, const Bytes& logged, const Bytes& wire, uint32_t socketId,
                        const std::string& number) {
  ASSERT_EQ(logged.size(), wire.size()) << where;
  LineData line = ReadLineData(wire);
  const LineData::Socket& data = line.sockets[socketId];
  // The number's digits, in order, among the socket's data.
  std::vector<size_t> digits;
  const std::string text(data.bytes.begin(), data.bytes.end());
  size_t from = 0;
  for (; from < text.size(); ++from) {
    size_t i = from;
    size_t k = 0;
    std::vector<size_t> found;
    while (i < text.size() && k < number.size()) {
      if (text[i] == number[k]) {
        found.push_back(i);
        ++k;
      } else if (!(text[i] == ' ' && k > 0)) {
        break;
      }
      ++i;
    }
    if (k == number.size()) {
      digits = found;
      break;
    }
  }
  ASSERT_EQ(digits.size(), number.size()) << where << ": the number is not in socket " << socketId << "'s data";
  std::vector<bool> secret(wire.size(), false);
  for (size_t d = 0; d < digits.size(); ++d) {
    for (size_t position : line.positions[data.ids[digits[d]]]) {
      secret[position] = true;
      if (d >= 6 && d + 4 < digits.size()) {
        EXPECT_EQ(logged[position], '*') << where << ": digit " << d << " readable at wire byte " << position;
      }
    }
  }
  for (size_t i = 0; i < wire.size(); ++i) {
    if (secret[i]) {
      EXPECT_TRUE(logged[i] == wire[i] || logged[i] == '*') << where << ": wire byte " << i;
    } else {
      EXPECT_EQ(logged[i], wire[i]) << where << ": wire byte " << i << " is no digit of the number";
    }
  }
}

class SerialLogMaskE2E : public AgentTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartAgent()); }

  // A call for socketId to the server, its connection the server's count-th.
  void Connect(LoopbackServer& server, uint32_t socketId, size_t count) {
    sim->Call(socketId, kLoopback, server.Port());
    ASSERT_EQ(sim->WaitCallResult(socketId, kWait), 0u);
    ASSERT_TRUE(server.WaitAccepted(count, kWait));
    ASSERT_TRUE(sim->WaitSendIdle(kWait));
  }

  // The serial log once it holds as many bytes each way as the line moved.
  std::string LogOfAll() {
    std::string log;
    Eventually(
        [&] {
          log = harness->ReadFile("Trace/CommLog9.txt").value_or("");
          return Dumped(log, '>').size() == sim->RawReceived().size() &&
                 Dumped(log, '<').size() == sim->RawSent().size();
        },
        10s);
    return log;
  }
};

const std::string kNumber = "4111111111111111";
const std::string kOtherNumber = "5500000000000004";

// A data frame of the terminal as it goes over the line.
Bytes DataFrame(uint8_t seq, const Bytes& payload) { return SlipEncode(BuildFrame(kFrameData, seq, payload)); }

TEST_F(SerialLogMaskE2E, AFrameReceivedAgainAfterALostAckShowsWhatTheFirstCopyShows) {
  LoopbackServer server({ServerMode::kManual});
  ASSERT_TRUE(server.Ok());
  ASSERT_NO_FATAL_FAILURE(Connect(server, 1, 1));

  // {"pan":"4111 1111 1111 1111"} cut after ten digits, its first frame
  // received twice: the terminal missed the agent's ACK.
  const std::string head = "{\"pan\":\"4111 1111 11";
  const std::string data = std::string(kMaxPortion - 7 - head.size(), '.') + head + "11 1111\"} and more";
  const Bytes packet = BuildPacket(Packet::DataOut(1, Text(data)));
  const Bytes first(packet.begin(), packet.begin() + kMaxPortion);
  const Bytes second(packet.begin() + kMaxPortion, packet.end());
  Bytes raw = DataFrame(2, first);
  const Bytes again = raw;
  raw.insert(raw.end(), again.begin(), again.end());
  const Bytes last = DataFrame(3, second);
  raw.insert(raw.end(), last.begin(), last.end());
  sim->WriteRaw(raw);
  ASSERT_TRUE(server.WaitBytesReceived(0, data.size(), kWait));
  EXPECT_EQ(server.Received(0), Text(data)) << "delivered once";

  const std::string log = LogOfAll();
  ExpectMaskedAsWire("received", Dumped(log, '<'), sim->RawSent(), 1, kNumber);
  EXPECT_EQ(Dumped(log, '>'), sim->RawReceived());
}

TEST_F(SerialLogMaskE2E, AFreshStartInsideAPacketReadsTheNewPacketsAsTheAgentDoes) {
  LoopbackServer server({ServerMode::kManual});
  ASSERT_TRUE(server.Ok());
  ASSERT_NO_FATAL_FAILURE(Connect(server, 1, 1));

  // A packet announcing 1000 bytes given up after 100; the terminal starts
  // afresh (seq 1: reset, then a new call), and the number comes in the
  // new packets, cut across two frames.
  Bytes abandoned = BuildPacket(Packet::DataOut(1, Text(std::string(1000, 'x'))));
  abandoned.resize(100);
  Bytes fresh = BuildPacket(Packet::Reset());
  const Bytes call = BuildPacket(Packet::Call(1, kLoopback, server.Port()));
  fresh.insert(fresh.end(), call.begin(), call.end());
  const std::string data = "{\"pan\":\"" + kNumber + "\",\"amount\":\"10.00\"}";
  const Bytes packet = BuildPacket(Packet::DataOut(1, Text(data)));
  const size_t inFirst = 14;  // "{"pan":"411111" and the packet's head
  Bytes raw = DataFrame(2, abandoned);
  const Bytes afresh = DataFrame(1, fresh);
  raw.insert(raw.end(), afresh.begin(), afresh.end());
  sim->WriteRaw(raw);
  ASSERT_TRUE(server.WaitAccepted(2, kWait));
  Bytes rest = DataFrame(2, Bytes(packet.begin(), packet.begin() + static_cast<long>(inFirst)));
  const Bytes tail = DataFrame(3, Bytes(packet.begin() + static_cast<long>(inFirst), packet.end()));
  rest.insert(rest.end(), tail.begin(), tail.end());
  sim->WriteRaw(rest);
  ASSERT_TRUE(server.WaitBytesReceived(1, data.size(), kWait));
  EXPECT_EQ(server.Received(1), Text(data));

  const std::string log = LogOfAll();
  ExpectMaskedAsWire("received", Dumped(log, '<'), sim->RawSent(), 1, kNumber);
  EXPECT_EQ(Dumped(log, '>'), sim->RawReceived());
}

TEST_F(SerialLogMaskE2E, ANumberSplitByAnotherSocketsPacketIsJoinedBothWays) {
  LoopbackServer server({ServerMode::kManual});
  ASSERT_TRUE(server.Ok());
  ASSERT_NO_FATAL_FAILURE(Connect(server, 1, 1));
  ASSERT_NO_FATAL_FAILURE(Connect(server, 2, 2));

  // Terminal to network: "card 4111 1111" for socket 1, digits for socket
  // 2, then " 1111 1111;" for socket 1, each packet a frame of its own.
  sim->SendPacket(Packet::DataOut(1, Text("card 4111 1111")));
  ASSERT_TRUE(sim->WaitSendIdle(kWait));
  sim->SendPacket(Packet::DataOut(2, Text("serial 0123456789;")));
  ASSERT_TRUE(sim->WaitSendIdle(kWait));
  sim->SendPacket(Packet::DataOut(1, Text(" 1111 1111;")));
  ASSERT_TRUE(sim->WaitSendIdle(kWait));
  ASSERT_TRUE(server.WaitBytesReceived(0, 25, kWait));
  ASSERT_TRUE(server.WaitBytesReceived(1, 18, kWait));

  // Network to terminal: the same with the other number.
  server.Send(0, Text("card 5500 0000"));
  ASSERT_TRUE(sim->WaitData(1, 14, kWait));
  server.Send(1, Text("serial 0123456789;"));
  ASSERT_TRUE(sim->WaitData(2, 18, kWait));
  server.Send(0, Text(" 0000 0004;"));
  ASSERT_TRUE(sim->WaitData(1, 25, kWait));

  const std::string log = LogOfAll();
  ExpectMaskedAsWire("received", Dumped(log, '<'), sim->RawSent(), 1, kNumber);
  ExpectMaskedAsWire("sent", Dumped(log, '>'), sim->RawReceived(), 1, kOtherNumber);
}

}  // namespace
