// kx_agent end to end: the built program copied into a fresh directory with
// its two settings files, the terminal simulator on the pseudo-terminal
// behind COM port 9, and real TCP servers and clients on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AgentTest.h"
#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"

#if defined(__SANITIZE_ADDRESS__)
#define KX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_UNDER_ASAN 1
#endif
#endif

namespace {

using namespace termsim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking TCP client of the test with bounded reads; closes on destruction.
class Client {
 public:
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // Tries until the connect succeeds (the agent's listen may not be up yet).
  bool Connect(uint16_t port, Millis limit) {
    return Eventually(
        [&] {
          if (fd >= 0) ::close(fd);
          fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          address.sin_port = htons(port);
          return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        },
        limit);
  }
  bool Send(const Bytes& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  // Exactly count bytes, or fewer when the peer closed or time ran out.
  Bytes Read(size_t count, Millis limit) {
    timeval timeout{};
    timeout.tv_usec = 100000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Bytes got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < count && Clock::now() < deadline) {
      uint8_t buffer[4096];
      const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
      if (n == 0) break;
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  int fd = -1;  // owned
};

// Each test runs its own agent.
class AgentE2E : public AgentTest {
 protected:
  // A call to the server, answered with call result 0.
  void Connect(uint32_t socketId, const LoopbackServer& server) {
    sim->Call(socketId, kLoopback, server.Port());
    ASSERT_EQ(sim->WaitCallResult(socketId, kWait), 0u) << "socket " << socketId;
  }
};

TEST_F(AgentE2E, FirstBytesOnTheLineAreTheResetFrame) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const Bytes raw = sim->RawReceived();
  ASSERT_GE(raw.size(), kResetFrameWire.size());
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + kResetFrameWire.size()), kResetFrameWire);
  EXPECT_TRUE(harness->AgentHasPortOpen());
}

TEST_F(AgentE2E, CallDataBothWaysCloseAndTraceFiles) {
  LoopbackServer server({ServerMode::kManual});
  ASSERT_TRUE(server.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect(1, server));
  ASSERT_TRUE(server.WaitAccepted(1, kWait));

  // The SLIP bytes themselves, alone, doubled and as their escapes.
  Bytes up = {0xC0, 0xDB, 0xC0, 0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0x00, 0xFF};
  const Bytes more = Pattern(0, 3000);
  up.insert(up.end(), more.begin(), more.end());
  sim->SendData(1, up);
  ASSERT_TRUE(server.WaitBytesReceived(0, up.size(), kWait));
  EXPECT_EQ(server.Received(0), up);

  const Bytes down = {0xDB, 0xC0, 0xDC, 0xDD, 0xC0, 0xDB};
  server.Send(0, down);
  server.Send(0, Pattern(7, 5000));
  Bytes expected = down;
  const Bytes tail = Pattern(7, 5000);
  expected.insert(expected.end(), tail.begin(), tail.end());
  ASSERT_TRUE(sim->WaitData(1, expected.size(), kWait));
  EXPECT_EQ(sim->TakeData(1), expected);

  // The call result comes before the first data of its socket.
  const std::vector<Packet> log = sim->PacketLog();
  size_t result = log.size(), firstData = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].socketId != 1) continue;
    if (log[i].action == kCallResult && result == log.size()) result = i;
    if (log[i].action == kDataIn && firstData == log.size()) firstData = i;
  }
  EXPECT_LT(result, firstData);

  // The terminal closes: the server sees the close, nothing is reported.
  sim->Close(1);
  EXPECT_TRUE(server.WaitPeerClosed(0, kWait));

  // The server closes: the terminal gets kConnectionClosed.
  ASSERT_NO_FATAL_FAILURE(Connect(2, server));
  ASSERT_TRUE(server.WaitAccepted(2, kWait));
  server.Close(1);
  EXPECT_TRUE(sim->WaitClosed(2, kWait));
  EXPECT_FALSE(sim->WaitClosed(1, 100ms));

  const std::vector<std::string> trace = harness->TraceFiles();
  EXPECT_NE(std::find(trace.begin(), trace.end(), "CommLog9.txt"), trace.end());
  const std::regex socketLog("sock[0-9]{10}\\.txt");
  EXPECT_TRUE(std::any_of(trace.begin(), trace.end(),
                          [&](const std::string& name) { return std::regex_match(name, socketLog); }))
      << "no socket log among " << trace.size() << " trace files";
}

TEST_F(AgentE2E, RefusedCallIsReportedClosedAndLeavesNothingBehind) {
  const uint16_t closed = UnusedPort();
  ASSERT_NE(closed, 0);
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(echo.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  sim->Call(1, kLoopback, closed);
  ASSERT_TRUE(sim->WaitClosed(1, kWait));
  EXPECT_FALSE(sim->WaitCallResult(1, 300ms).has_value());
  // Nothing is registered under the id any more: data for it is refused.
  sim->SendData(1, {1, 2, 3});
  EXPECT_TRUE(sim->WaitClosed(1, kWait));

  // The agent serves the next call.
  ASSERT_NO_FATAL_FAILURE(Connect(2, echo));
  sim->SendData(2, {0xC0, 0xDB});
  ASSERT_TRUE(sim->WaitData(2, 2, kWait));
  EXPECT_EQ(sim->TakeData(2), (Bytes{0xC0, 0xDB}));
}

TEST_F(AgentE2E, ListenAcceptsAPeerAndRelaysItsData) {
  const uint16_t port = UnusedPort();
  ASSERT_NE(port, 0);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  sim->Listen(3, port);
  Client peer;
  ASSERT_TRUE(peer.Connect(port, kWait));

  const std::optional<Packet> accepted = sim->WaitAccepted(3, kWait);
  ASSERT_TRUE(accepted.has_value());
  // The agent sends the accepted address as the socket layer stores it:
  // 127.0.0.1 goes out as 01 00 00 7F, and the port as 0.
  EXPECT_EQ(accepted->ip, Ipv4(1, 0, 0, 127));
  EXPECT_EQ(accepted->port, 0);

  ASSERT_TRUE(peer.Send({'h', 0xC0, 'i', 0xDB}));
  ASSERT_TRUE(sim->WaitData(3, 4, kWait));
  EXPECT_EQ(sim->TakeData(3), (Bytes{'h', 0xC0, 'i', 0xDB}));
  sim->SendData(3, {0xDB, 0xDC, 0xC0});
  EXPECT_EQ(peer.Read(3, kWait), (Bytes{0xDB, 0xDC, 0xC0}));
}

TEST_F(AgentE2E, ResetDropsEveryConnectionWithoutReports) {
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(echo.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect(1, echo));
  ASSERT_NO_FATAL_FAILURE(Connect(2, echo));
  ASSERT_TRUE(echo.WaitAccepted(2, kWait));

  sim->Reset();
  EXPECT_TRUE(echo.WaitPeerClosed(0, kWait));
  EXPECT_TRUE(echo.WaitPeerClosed(1, kWait));
  EXPECT_FALSE(sim->WaitClosed(1, 300ms));
  EXPECT_FALSE(sim->WaitClosed(2, 0ms));

  // Both ids are unknown now; a new call under one of them works.
  sim->SendData(2, {9});
  EXPECT_TRUE(sim->WaitClosed(2, kWait));
  ASSERT_NO_FATAL_FAILURE(Connect(1, echo));
  sim->SendData(1, {7, 0xC0});
  ASSERT_TRUE(sim->WaitData(1, 2, kWait));
  EXPECT_EQ(sim->TakeData(1), (Bytes{7, 0xC0}));
}

TEST_F(AgentE2E, OneMebibyteThroughAnEchoServerByteForByte) {
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(echo.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect(1, echo));

  constexpr size_t kTotal = 1 << 20;
  constexpr size_t kChunk = 32 * 1024;
  Bytes back;
  back.reserve(kTotal);
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    ASSERT_TRUE(sim->WaitSendQueueBelow(kChunk, 30s));
    sim->SendData(1, Pattern(sent, kChunk));
    const Bytes got = sim->TakeData(1);
    back.insert(back.end(), got.begin(), got.end());
  }
  const auto deadline = Clock::now() + 60s;
  while (back.size() < kTotal && Clock::now() < deadline) {
    sim->WaitData(1, 1, 1s);
    const Bytes got = sim->TakeData(1);
    back.insert(back.end(), got.begin(), got.end());
  }
  ASSERT_EQ(back.size(), kTotal);
  EXPECT_EQ(echo.BytesReceived(0), kTotal);
  EXPECT_TRUE(back == Pattern(0, kTotal)) << "the echoed bytes differ";
  EXPECT_EQ(sim->Stats().repeatedSeq, 0u);
}

// The line moves about a MiB a second, the server many times that: an agent
// that took in whatever the network offers would have swallowed most of the
// source within the time, so its peak memory shows whether it holds back.
TEST_F(AgentE2E, DownloadFasterThanTheLineStaysInBoundedMemory) {
  constexpr uint64_t kSource = 64ull << 20;
  LoopbackServer source({ServerMode::kSource, kSource});
  ASSERT_TRUE(source.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect(1, source));

  uint64_t at = 0;
  bool same = true;
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    sim->WaitData(1, 1, 200ms);
    const Bytes got = sim->TakeData(1);
    same = same && got == Pattern(at, got.size());
    at += got.size();
  }
  EXPECT_GT(at, 256u << 10) << "bytes downloaded in 20 s";
  EXPECT_TRUE(same) << "the downloaded bytes differ";
  EXPECT_TRUE(harness->IsRunning());
  const std::optional<uint64_t> peakKiB = harness->PeakResidentKiB();
  ASSERT_TRUE(peakKiB.has_value());
#ifndef KX_UNDER_ASAN
  EXPECT_LT(*peakKiB, 16u * 1024u) << "VmHWM in KiB";
#endif
}

// On a line as fast as the pseudo-terminal, each ACK is answered at once by
// the next portion (and each portion by its ACK), within one main-loop step:
// half a MiB each way takes well under a second, where a step per frame
// took some 20 s.
TEST_F(AgentE2E, PortionsFollowEachOtherWithinAStep) {
  constexpr size_t kTotal = 512 * 1024;
  constexpr auto kLimit = 10s;
  LoopbackServer sink({ServerMode::kSink});
  LoopbackServer source({ServerMode::kSource, kTotal});
  ASSERT_TRUE(sink.Ok() && source.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect(1, sink));

  auto start = Clock::now();
  constexpr size_t kChunk = 32 * 1024;
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    ASSERT_TRUE(sim->WaitSendQueueBelow(kChunk, kLimit));
    sim->SendData(1, Pattern(sent, kChunk));
  }
  ASSERT_TRUE(sink.WaitBytesReceived(0, kTotal, kLimit));
  EXPECT_LT(Clock::now() - start, kLimit) << "upload";
  EXPECT_TRUE(sink.Received(0) == Pattern(0, kTotal));

  ASSERT_NO_FATAL_FAILURE(Connect(2, source));
  start = Clock::now();
  Bytes got;
  while (got.size() < kTotal && Clock::now() - start < kLimit) {
    sim->WaitData(2, 1, 200ms);
    const Bytes piece = sim->TakeData(2);
    got.insert(got.end(), piece.begin(), piece.end());
  }
  EXPECT_LT(Clock::now() - start, kLimit) << "download";
  EXPECT_TRUE(got == Pattern(0, kTotal)) << got.size() << " bytes downloaded";
}

TEST_F(AgentE2E, NoiseOnTheLineIsSurvived) {
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(echo.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  // A long run without END, then broken escapes, each ended with C0 C0.
  Bytes run(20001, 0x41);
  run[0] = kSlipEnd;
  sim->WriteRaw(run);
  sim->WriteRaw({0xC0, 0xC0});
  sim->WriteRaw({0xC0, 0xDB, 0x41, 0xDB, 0xDB, 0x00, 0xDB, 0xC0, 0xC0});
  sim->WriteRaw({0xC0, 0x41, 0x05, 0xFF, 0xDB, 0xC0, 0xC0, 0xC0, 0xC0});

  // A whole data frame with its CRC spoiled gets a NAK with its seq.
  const uint64_t from = sim->FrameCount();
  Bytes bad = BuildFrame(kFrameData, 0x77, BuildPacket(Packet::Call(5, kLoopback, echo.Port())));
  bad.back() ^= 0x01;
  sim->WriteRaw(SlipEncode(bad));
  EXPECT_TRUE(sim->WaitFrame(kFrameNak, 0x77, from, kWait).has_value()) << "no NAK for a bad CRC";

  EXPECT_TRUE(harness->IsRunning());
  ASSERT_NO_FATAL_FAILURE(Connect(1, echo));
  sim->SendData(1, {0xC0, 0xDB, 0xC0});
  ASSERT_TRUE(sim->WaitData(1, 3, kWait));
  EXPECT_EQ(sim->TakeData(1), (Bytes{0xC0, 0xDB, 0xC0}));
  EXPECT_EQ(echo.Accepted(), 1u);  // the spoiled call was not made
}

TEST_F(AgentE2E, DisablingClosesThePortAndEnablingStartsAfresh) {
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(echo.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect(1, echo));
  ASSERT_TRUE(echo.WaitAccepted(1, kWait));

  const auto off = Clock::now();
  ASSERT_TRUE(harness->WriteAgentIni("Enabled=0\n"));
  EXPECT_TRUE(Eventually([&] { return !harness->AgentHasPortOpen(); }, 8s));
  EXPECT_TRUE(echo.WaitPeerClosed(0, 2s));
  EXPECT_LT(Clock::now() - off, 8s);
  EXPECT_TRUE(harness->IsRunning());

  const uint64_t from = sim->FrameCount();
  ASSERT_TRUE(harness->WriteAgentIni("Enabled=1\n"));
  const std::optional<FrameRecord> reset = sim->WaitFrame(kFrameData, 1, from, 15s);
  ASSERT_TRUE(reset.has_value()) << "no fresh reset frame";
  EXPECT_EQ(reset->raw, Bytes(kResetFrameWire.begin() + 1, kResetFrameWire.end() - 1));
  EXPECT_TRUE(harness->AgentHasPortOpen());

  // The old connection is gone; a new one works.
  sim->SendData(1, {1});
  EXPECT_TRUE(sim->WaitClosed(1, kWait));
  ASSERT_NO_FATAL_FAILURE(Connect(2, echo));
  sim->SendData(2, {0xDB});
  ASSERT_TRUE(sim->WaitData(2, 1, kWait));
  EXPECT_EQ(sim->TakeData(2), Bytes{0xDB});
}

TEST_F(AgentE2E, InputWrittenWhileDisabledIsNotTakenAsAPacket) {
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(echo.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(harness->WriteAgentIni("Enabled=0\n"));
  ASSERT_TRUE(Eventually([&] { return !harness->AgentHasPortOpen(); }, 8s));

  // While nobody serves the line, the terminal sends a data frame with a
  // whole call request and the start of another packet.
  Bytes stale = BuildPacket(Packet::Call(7, kLoopback, echo.Port()));
  const Bytes next = BuildPacket(Packet::Call(8, kLoopback, echo.Port()));
  stale.insert(stale.end(), next.begin(), next.begin() + 4);
  const uint64_t written = sim->Stats().bytesWritten;
  const Bytes wire = SlipEncode(BuildFrame(kFrameData, 0x21, stale));
  sim->WriteRaw(wire);
  ASSERT_TRUE(Eventually([&] { return sim->Stats().bytesWritten >= written + wire.size(); }, kWait));

  const uint64_t from = sim->FrameCount();
  ASSERT_TRUE(harness->WriteAgentIni("Enabled=1\n"));
  ASSERT_TRUE(sim->WaitFrame(kFrameData, 1, from, 15s).has_value()) << "no fresh reset frame";
  ASSERT_NO_FATAL_FAILURE(Connect(2, echo));
  EXPECT_FALSE(sim->WaitCallResult(7, 300ms).has_value());
  EXPECT_FALSE(sim->WaitClosed(7, 0ms));
  EXPECT_EQ(echo.Accepted(), 1u);
}

// ---- Faults of the link, end to end

// Whether a frame numbered from or later was the reset packet as the first
// data frame of a link, byte for byte.
bool FreshResetFrameSince(const TerminalSim& sim, uint64_t from) {
  const Bytes inner(kResetFrameWire.begin() + 1, kResetFrameWire.end() - 1);
  const std::vector<FrameRecord> frames = sim.Frames();
  return std::any_of(frames.begin(), frames.end(),
                     [&](const FrameRecord& record) { return record.number >= from && record.raw == inner; });
}

enum class Transfer { kDownload, kUpload };
enum class Fault { kAckLost, kAckDamaged, kThreeNaks, kSilent2500ms, kSilent10s };

struct LinkFaultCase {
  const char* name;
  Transfer transfer;
  Fault fault;
};

std::string NameOf(const ::testing::TestParamInfo<LinkFaultCase>& info) { return info.param.name; }
void PrintTo(const LinkFaultCase& c, std::ostream* out) { *out << c.name; }

class AgentLinkFault : public AgentE2E, public ::testing::WithParamInterface<LinkFaultCase> {
 protected:
  void Inject(Fault fault) {
    switch (fault) {
      case Fault::kAckLost: sim->SpoilNextAcks(1, TerminalSim::AckFault::kLost); break;
      case Fault::kAckDamaged: sim->SpoilNextAcks(1, TerminalSim::AckFault::kDamaged); break;
      case Fault::kThreeNaks: sim->NakNextDataFrames(3); break;
      case Fault::kSilent2500ms: sim->GoSilent(2500ms); break;
      case Fault::kSilent10s: sim->GoSilent(10s); break;
    }
  }
};

// A MiB from a source server (download), or a MiB through an echo server
// (upload: the faults fall on the frames of the echo while the terminal is
// still sending), on the unpaced line. The fault comes once 32 KiB have
// arrived. The terminal must receive a prefix of the source and then the
// rest or the end of the connection, the link must come back by itself
// with a fresh reset frame, and a new call must be answered.
TEST_P(AgentLinkFault, TheTerminalReadsAPrefixAndTheLinkComesBack) {
  const LinkFaultCase& c = GetParam();
  constexpr size_t kTotal = 1 << 20;
  constexpr size_t kChunk = 32 * 1024;
  constexpr size_t kFaultAt = 32 * 1024;
  const bool upload = c.transfer == Transfer::kUpload;
  LoopbackServer server(upload ? LoopbackServer::Options{ServerMode::kEcho}
                               : LoopbackServer::Options{ServerMode::kSource, kTotal});
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(server.Ok() && echo.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect(1, server));

  Bytes got;
  size_t sent = 0;
  std::optional<uint64_t> faultFrame;  // the frame count when the fault was injected
  const uint64_t startsBefore = sim->Stats().linkStarts;
  bool restarted = false;
  bool closed = false;
  const auto deadline = Clock::now() + 60s;
  while (got.size() < kTotal && !restarted && !closed && Clock::now() < deadline) {
    if (upload && sent < kTotal && sim->WaitSendQueueBelow(kChunk, 0ms)) {
      sim->SendData(1, Pattern(sent, kChunk));
      sent += kChunk;
    }
    sim->WaitData(1, 1, 50ms);
    const Bytes more = sim->TakeData(1);
    got.insert(got.end(), more.begin(), more.end());
    if (!faultFrame && got.size() >= kFaultAt) {
      faultFrame = sim->FrameCount();
      Inject(c.fault);
    }
    restarted = sim->Stats().linkStarts > startsBefore;
    closed = sim->WaitClosed(1, 0ms);
  }
  const Bytes rest = sim->TakeData(1);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_TRUE(faultFrame.has_value());

  EXPECT_TRUE(got == Pattern(0, got.size())) << "the " << got.size() << " bytes received are no prefix of the source";
  EXPECT_TRUE(got.size() == kTotal || restarted || closed) << got.size() << " bytes, then nothing";
  // Data waited when the fault struck: the session ended, and a new one
  // began on the line as at a fresh start of the agent.
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(FreshResetFrameSince(*sim, *faultFrame));
  // The echo server still reads, and sees its connection close; the source
  // server has long put all its bytes into the socket and closed its side.
  if (upload) {
    EXPECT_TRUE(server.WaitPeerClosed(0, kWait)) << "the old connection stayed open";
  }

  ASSERT_TRUE(sim->WaitSendIdle(kWait));
  sim->Call(2, kLoopback, echo.Port());
  EXPECT_EQ(sim->WaitCallResult(2, 5s), 0u);
  // Nothing more of the old connection comes.
  const uint64_t total = sim->DataTotal(1);
  sim->SendData(2, {0xC0});
  ASSERT_TRUE(sim->WaitData(2, 1, kWait));
  EXPECT_EQ(sim->DataTotal(1), total);
  EXPECT_EQ(sim->Stats().repeatedSeq, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AgentLinkFault,
    ::testing::Values(LinkFaultCase{"DownloadAckLost", Transfer::kDownload, Fault::kAckLost},
                      LinkFaultCase{"DownloadAckDamaged", Transfer::kDownload, Fault::kAckDamaged},
                      LinkFaultCase{"DownloadThreeNaks", Transfer::kDownload, Fault::kThreeNaks},
                      LinkFaultCase{"DownloadSilent2500ms", Transfer::kDownload, Fault::kSilent2500ms},
                      LinkFaultCase{"DownloadSilent10s", Transfer::kDownload, Fault::kSilent10s},
                      LinkFaultCase{"UploadAckLost", Transfer::kUpload, Fault::kAckLost},
                      LinkFaultCase{"UploadAckDamaged", Transfer::kUpload, Fault::kAckDamaged},
                      LinkFaultCase{"UploadThreeNaks", Transfer::kUpload, Fault::kThreeNaks},
                      LinkFaultCase{"UploadSilent2500ms", Transfer::kUpload, Fault::kSilent2500ms},
                      LinkFaultCase{"UploadSilent10s", Transfer::kUpload, Fault::kSilent10s}),
    NameOf);

// The line vanishes (an adapter unplugged) while the terminal has an idle
// connection, and a download in progress or not; a new line appears behind
// "ttyS99" half a second later.
class AgentLineVanishes : public AgentE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(AgentLineVanishes, TheNewLineIsServedAndTheOldConnectionsAreGone) {
  const bool downloading = GetParam();
  LoopbackServer idle({ServerMode::kManual});
  LoopbackServer source({ServerMode::kSource, 64ull << 20});
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(idle.Ok() && source.Ok() && echo.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Connect(1, idle));
  ASSERT_TRUE(idle.WaitAccepted(1, kWait));
  if (downloading) {
    ASSERT_NO_FATAL_FAILURE(Connect(2, source));
    ASSERT_TRUE(sim->WaitData(2, 16 * 1024, kWait));
  }

  sim.reset();
  ASSERT_TRUE(harness->DropLine()) << harness->LastError();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(harness->NewLine()) << harness->LastError();
  const auto appeared = Clock::now();
  sim = std::make_unique<TerminalSim>(harness->MasterFd());

  ASSERT_TRUE(sim->WaitReset(10s)) << "no reset frame on the new line";
  EXPECT_LT(Clock::now() - appeared, 10s);
  // The agent opens the line before it sends its reset, and only a failed
  // line closes it again. A reset that came while the agent holds no line
  // came from another process, which had the same pseudo-terminal open
  // through a stale name of it while the agent waited to look again.
  ASSERT_TRUE(harness->AgentHasPortOpen()) << "the reset on the new line is not the agent's\n"
                                           << harness->Descriptors() << harness->TraceReport();
  const Bytes raw = sim->RawReceived();
  ASSERT_GE(raw.size(), kResetFrameWire.size());
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + kResetFrameWire.size()), kResetFrameWire);
  EXPECT_TRUE(idle.WaitPeerClosed(0, 1s)) << "the idle connection stayed open";
  if (downloading) {
    EXPECT_TRUE(source.WaitPeerClosed(0, 1s)) << "the download stayed open";
  }

  sim->Call(3, kLoopback, echo.Port());
  EXPECT_EQ(sim->WaitCallResult(3, 5s), 0u);
  EXPECT_TRUE(harness->AgentHasPortOpen()) << harness->Descriptors() << harness->TraceReport();
}

INSTANTIATE_TEST_SUITE_P(Line, AgentLineVanishes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "MidDownload" : "Idle");
                         });

TEST(AgentSettings, NoComPortEndsTheProgramWithStatusZero) {
  for (const std::optional<std::string>& pinpad :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"ComPort=0\n"},
        std::optional<std::string>{"Port=9\n"}}) {
    HarnessOptions options = AgentOptions();
    options.pinpadIni = pinpad;
    AgentHarness harness(options);
    ASSERT_TRUE(harness.Start()) << harness.LastError();
    TerminalSim sim(harness.MasterFd());
    EXPECT_EQ(harness.WaitExit(kWait), 0) << "pinpad.ini: " << pinpad.value_or("(none)");
    EXPECT_EQ(sim.Stats().bytesRead, 0u);
  }
}

TEST(AgentSettings, WithoutAgentIniThePortIsNeverOpened) {
  for (const std::optional<std::string>& agent : {std::optional<std::string>{}, std::optional<std::string>{"Enabled=0\n"}}) {
    HarnessOptions options = AgentOptions();
    options.agentIni = agent;
    AgentHarness harness(options);
    ASSERT_TRUE(harness.Start()) << harness.LastError();
    TerminalSim sim(harness.MasterFd());
    // Until the fork has become the agent: before its exec the child still
    // holds the harness's descriptors.
    ASSERT_TRUE(Eventually([&] { return Canonical("/proc/" + std::to_string(harness.Pid()) + "/exe") ==
                                        Canonical(harness.PathOf("kx_agent")); },
                           kWait));
    // Past the first re-check, 5 s after start.
    const auto until = Clock::now() + 6s;
    bool everOpen = false;
    while (Clock::now() < until) {
      everOpen = everOpen || harness.AgentHasPortOpen();
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(everOpen) << "agent.ini: " << agent.value_or("(none)");
    EXPECT_TRUE(harness.IsRunning());
    EXPECT_EQ(sim.Stats().bytesRead, 0u);
  }
}

// ---- Several connections of the terminal at once, on the unpaced line:
// downloads on two and on eight sockets each get their share while they
// run, and a small exchange on one socket is answered promptly while
// another downloads, whichever has the lower socket id. Every stream
// arrives whole and in order.

// Takes what arrived on socketId into got, checking that it continues the
// server's pattern; false when a byte differs.
bool TakePattern(TerminalSim& sim, uint32_t socketId, uint64_t& got) {
  for (const uint8_t byte : sim.TakeData(socketId)) {
    if (byte != PatternByte(got)) return false;
    ++got;
  }
  return true;
}

// Every download has a good part of its share by the time a few portions'
// worth per socket have come in all, and all end whole.
class ManyDownloads : public AgentE2E, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ManyDownloads, EachSocketGetsItsShareWhileTheyRun) {
  const uint32_t sockets = GetParam();
  constexpr uint64_t kEach = 256 * 1024;
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  LoopbackServer source({ServerMode::kSource, kEach});
  ASSERT_TRUE(source.Ok());
  for (uint32_t id = 1; id <= sockets; ++id) ASSERT_NO_FATAL_FAILURE(Connect(id, source));

  std::vector<uint64_t> got(sockets + 1, 0);
  const auto total = [&] { return std::accumulate(got.begin(), got.end(), uint64_t{0}); };
  const auto takeAll = [&] {
    for (uint32_t id = 1; id <= sockets; ++id) {
      if (!TakePattern(*sim, id, got[id])) return false;
    }
    return true;
  };
  // A quarter of each one's bytes in all: by then a fair relay has given
  // each socket about a quarter, one that serves them in turn all to one.
  const uint64_t checkpoint = sockets * kEach / 4;
  const auto deadline = Clock::now() + 60s;
  while (total() < checkpoint && Clock::now() < deadline) {
    ASSERT_TRUE(takeAll()) << "a stream differs from what the server sent";
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(total(), checkpoint) << "the downloads stalled";
  const uint64_t least = *std::min_element(got.begin() + 1, got.end());
  EXPECT_GE(least, kEach / 16) << "a socket got " << least << " of the first " << total() << " bytes";

  while (total() < sockets * kEach && Clock::now() < deadline) {
    ASSERT_TRUE(takeAll()) << "a stream differs from what the server sent";
    std::this_thread::sleep_for(2ms);
  }
  for (uint32_t id = 1; id <= sockets; ++id) EXPECT_EQ(got[id], kEach) << "socket " << id;
}

INSTANTIATE_TEST_SUITE_P(Sockets, ManyDownloads, ::testing::Values(2u, 8u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::to_string(info.param) + "Sockets";
                         });

// 32 bytes through an echo server on one socket while another downloads;
// the download's socket id is the lower one or the higher one. Idle, such an
// exchange takes some tens of milliseconds; behind a download it waits for
// a few portions at most.
TEST_F(AgentE2E, ASmallExchangeIsAnsweredDuringADownload) {
  struct Case {
    uint32_t download;
    uint32_t exchange;
  };
  for (const Case c : {Case{1, 7}, Case{9, 2}}) {
    SCOPED_TRACE("download on " + std::to_string(c.download) + ", exchange on " + std::to_string(c.exchange));
    sim.reset();  // a fresh agent for each case, the simulator of the last one stopped first
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    LoopbackServer source({ServerMode::kSource, 1ull << 30});  // runs for the whole test
    LoopbackServer echo({ServerMode::kEcho});
    ASSERT_TRUE(source.Ok() && echo.Ok());
    ASSERT_NO_FATAL_FAILURE(Connect(c.exchange, echo));
    ASSERT_NO_FATAL_FAILURE(Connect(c.download, source));
    uint64_t downloaded = 0;
    ASSERT_TRUE(sim->WaitData(c.download, 64 * 1024, kWait)) << "the download did not start";
    for (uint64_t round = 0; round < 5; ++round) {
      const Bytes request = Pattern(round * 32, 32);
      sim->SendData(c.exchange, request);
      const auto sent = Clock::now();
      Bytes echoed;
      while (echoed.size() < request.size() && Clock::now() - sent < 2s) {
        ASSERT_TRUE(TakePattern(*sim, c.download, downloaded)) << "the download differs from what the server sent";
        sim->WaitData(c.exchange, request.size() - echoed.size(), 10ms);
        const Bytes part = sim->TakeData(c.exchange);
        echoed.insert(echoed.end(), part.begin(), part.end());
      }
      ASSERT_EQ(echoed, request) << "round " << round << ": no whole answer within 2 s";
    }
    ASSERT_TRUE(TakePattern(*sim, c.download, downloaded));
    EXPECT_GT(downloaded, 64u * 1024u);
    sim->Close(c.download);
    sim->Close(c.exchange);
    ASSERT_TRUE(source.WaitPeerClosed(0, kWait));
  }
}

}  // namespace
