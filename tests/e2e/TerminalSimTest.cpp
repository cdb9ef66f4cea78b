// Two simulators on the two ends of a socket pair, one in the agent's place:
// the frame rules, the NAK and time-out paths, noise, logs and pacing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;

constexpr Millis kWait = 60s;  // guards against a hang only

// The two ends of a fresh line; "terminal" and "agent" name the roles only.
class SimPair : public ::testing::Test {
 protected:
  void Open(SimOptions terminalOptions = {}, SimOptions agentOptions = {}) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    terminal = std::make_unique<TerminalSim>(fds[0], terminalOptions);
    agent = std::make_unique<TerminalSim>(fds[1], agentOptions);
  }
  void TearDown() override {
    terminal.reset();
    agent.reset();
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  int fds[2] = {-1, -1};
  std::unique_ptr<TerminalSim> terminal;  // destroyed before the descriptors close
  std::unique_ptr<TerminalSim> agent;
};

TEST_F(SimPair, FirstBytesAndAnswersAreTheWorkedExamples) {
  Open();
  agent->SendPacket(Packet::Reset());
  ASSERT_TRUE(terminal->WaitReset(kWait));
  ASSERT_TRUE(agent->WaitSendIdle(kWait));
  EXPECT_EQ(terminal->RawReceived(),
            (Bytes{0xC0, 0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20, 0xC0}));
  EXPECT_EQ(agent->RawReceived(), (Bytes{0xC0, 0x06, 0x01, 0x00, 0x4D, 0x0D, 0xC0}));  // the terminal's ACK

  terminal->Call(1, Ipv4(10, 0, 0, 5), 443);
  const std::optional<Packet> call = agent->NextPacket(kWait);
  ASSERT_TRUE(call);
  EXPECT_EQ(*call, Packet::Call(1, Ipv4(10, 0, 0, 5), 443));
  ASSERT_TRUE(terminal->WaitSendIdle(kWait));
  const Bytes ack{0xC0, 0x06, 0x01, 0x00, 0x4D, 0x0D, 0xC0};
  const Bytes seen = terminal->RawReceived();
  EXPECT_TRUE(std::equal(ack.begin(), ack.end(), seen.end() - static_cast<std::ptrdiff_t>(ack.size())));

  agent->SendPacket(Packet::CallResult(1, 0));
  EXPECT_EQ(terminal->WaitCallResult(1, kWait), 0u);
  const std::vector<FrameRecord> frames = terminal->Frames();
  ASSERT_EQ(frames.size(), 3u);  // reset, ACK of the call, call result
  EXPECT_EQ(frames[2].raw, (Bytes{0x41, 0x02, 0x0B, 0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                  0x7E, 0xF5}));
}

TEST_F(SimPair, DataBothWaysArrivesWholeAndInOrder) {
  Open();
  const Bytes up = Pattern(0, 100000);
  const Bytes down = Pattern(7, 70000);
  terminal->SendData(5, up);
  for (size_t at = 0; at < down.size(); at += 4096) {
    const size_t length = std::min<size_t>(4096, down.size() - at);
    agent->SendPacket(Packet::DataIn(5, Bytes(down.begin() + static_cast<std::ptrdiff_t>(at),
                                              down.begin() + static_cast<std::ptrdiff_t>(at + length))));
  }
  agent->SendPacket(Packet::Closed(5));
  ASSERT_TRUE(agent->WaitData(5, up.size(), 20s));
  ASSERT_TRUE(terminal->WaitClosed(5, 20s));
  EXPECT_EQ(agent->TakeData(5), up);
  EXPECT_EQ(terminal->TakeData(5), down);
  EXPECT_EQ(terminal->DataTotal(5), down.size());

  // kDataIn packets come before the close, in the order they were sent.
  const std::vector<Packet> log = terminal->PacketLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().action, kConnectionClosed);
  for (size_t i = 0; i + 1 < log.size(); ++i) EXPECT_EQ(log[i].action, kDataIn);

  for (const SimStats& stats : {terminal->Stats(), agent->Stats()}) {
    EXPECT_EQ(stats.badCrcFrames, 0u);
    EXPECT_EQ(stats.resends, 0u);
    EXPECT_EQ(stats.abandonedSends, 0u);
    EXPECT_EQ(stats.repeatedSeq, 0u);
    EXPECT_EQ(stats.strayAnswers, 0u);
  }
  // Stop-and-wait in portions of at most 255 bytes.
  for (const FrameRecord& record : agent->Frames()) EXPECT_LE(record.frame.payload.size(), kMaxPortion);
}

TEST_F(SimPair, NakResendsThePortionAndTheThirdGivesUp) {
  Open();
  agent->NakNextDataFrames(2);
  terminal->Close(9);
  EXPECT_EQ(agent->WaitPacket(kCloseRequest, 9, kWait), Packet::CloseRequest(9));
  ASSERT_TRUE(terminal->WaitSendIdle(kWait));
  EXPECT_EQ(terminal->Stats().naksReceived, 2u);
  EXPECT_EQ(terminal->Stats().resends, 2u);
  EXPECT_EQ(agent->Stats().naksSent, 2u);
  // The three transmissions carried the same seq and bytes.
  const std::vector<FrameRecord> sent = agent->Frames();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].raw, sent[2].raw);

  agent->NakNextDataFrames(3);
  terminal->Close(10);  // refused three times: given up, never delivered
  ASSERT_TRUE(terminal->WaitSendIdle(kWait));
  EXPECT_EQ(terminal->Stats().abandonedSends, 1u);
  EXPECT_FALSE(agent->NextPacket(200ms));

  terminal->Close(12);  // the next request starts afresh
  EXPECT_EQ(agent->WaitPacket(kCloseRequest, 12, kWait), Packet::CloseRequest(12));
}

TEST_F(SimPair, SilentPeerTimesOutTheFrameInFlight) {
  SimOptions quick;
  quick.ackTimeout = 200ms;
  Open(quick);
  agent->SetAnswering(false);
  const auto start = std::chrono::steady_clock::now();
  terminal->Close(1);
  ASSERT_TRUE(terminal->WaitSendIdle(kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(terminal->Stats().abandonedSends, 1u);
  EXPECT_EQ(agent->FrameCount(), 1u);  // seen and logged, not answered
  EXPECT_FALSE(agent->NextPacket(0ms));
}

TEST_F(SimPair, NoiseIsAnsweredWhereDueAndTheLinkGoesOn) {
  Open();
  Bytes badCrc = BuildFrame(kFrameData, 0x77, BuildPacket(Packet::Closed(4)));
  badCrc.back() ^= 0xFF;
  Bytes noise(3000, 0x5A);            // a long run without END, outside any frame
  noise.push_back(0xC0);
  noise.insert(noise.end(), 2000, 0x33);  // an open frame that grows too long
  const Bytes bad = SlipEncode(badCrc);
  noise.insert(noise.end(), bad.begin(), bad.end());
  noise.insert(noise.end(), {0xC0, 0xDB, 0x41, 0xC0});  // a broken escape: an empty frame
  noise.insert(noise.end(), {0xC0, 0x06, 0x01, 0xC0});  // too short for an ACK
  const uint64_t from = terminal->FrameCount();
  agent->WriteRaw(noise);
  EXPECT_TRUE(agent->WaitFrame(kFrameNak, 0x77, 0, kWait));
  EXPECT_FALSE(agent->WaitFrame(kFrameAck, 0x77, 0, 0ms));

  const SimStats stats = terminal->Stats();
  EXPECT_EQ(stats.badCrcFrames, 1u);
  EXPECT_EQ(stats.oversizedFrames, 1u);
  EXPECT_EQ(stats.shortFrames, 2u);
  EXPECT_EQ(stats.packetsReceived, 0u);
  EXPECT_EQ(terminal->FrameCount(), from + 1);

  agent->SendPacket(Packet::Closed(4));
  EXPECT_TRUE(terminal->WaitClosed(4, kWait));
}

TEST_F(SimPair, PacedLineKeepsToItsRate) {
  SimOptions paced;
  paced.bytesPerSecond = 20000;
  Open(paced);
  const Bytes data = Pattern(0, 6000);
  const auto start = std::chrono::steady_clock::now();
  terminal->SendData(2, data);
  ASSERT_TRUE(agent->WaitData(2, data.size(), kWait));
  ASSERT_TRUE(terminal->WaitSendIdle(kWait));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double lineBytes = static_cast<double>(terminal->Stats().bytesWritten);
  EXPECT_GT(lineBytes, static_cast<double>(data.size()));
  // The first burst may go at once; the rest keeps to the rate.
  EXPECT_GE(seconds, (lineBytes - 200) / paced.bytesPerSecond);
  EXPECT_LE(seconds, 2 * lineBytes / paced.bytesPerSecond + 0.5);
}

// A blocking client socket on the server's port, with a receive time-out.
int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes.
Bytes ReadToEnd(int fd) {
  Bytes all;
  uint8_t buffer[4096];
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) all.insert(all.end(), buffer, buffer + got);
  return all;
}

TEST(LoopbackServerTest, EchoSourceAndHttpServe) {
  LoopbackServer echo({ServerMode::kEcho});
  LoopbackServer source({ServerMode::kSource, 300000});
  LoopbackServer http({ServerMode::kHttp, 0, "HTTP/1.0 200 OK\r\n\r\nhello"});
  ASSERT_TRUE(echo.Ok() && source.Ok() && http.Ok());

  const int e = ConnectTo(echo.Port());
  const Bytes probe = Pattern(0, 1000);
  ASSERT_EQ(::send(e, probe.data(), probe.size(), 0), 1000);
  ::shutdown(e, SHUT_WR);
  EXPECT_EQ(ReadToEnd(e), probe);
  EXPECT_EQ(echo.Received(0), probe);
  EXPECT_TRUE(echo.WaitPeerClosed(0, kWait));
  ::close(e);

  const int s = ConnectTo(source.Port());
  EXPECT_EQ(ReadToEnd(s), Pattern(0, 300000));
  ::close(s);

  const int h = ConnectTo(http.Port());
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(h, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  const Bytes reply = ReadToEnd(h);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "HTTP/1.0 200 OK\r\n\r\nhello");
  ::close(h);
  EXPECT_EQ(http.Accepted(), 1u);
}

}  // namespace
