// kx_agent end to end on a faulty line: the reset packet of a new stack and
// of a session restart getting through whatever befalls it, frames the
// terminal sends again or gives up on, an upload whose numbering goes round,
// damaged NAKs, an ACK lost before a quiet spell, and what the hosts see of
// connections the agent ends. Each case checks the bytes that reached the
// other end and, where the agent goes on, ends with a call that succeeds.
#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentTest.h"
#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AgentLinkRecovery : public AgentTest {
 protected:
  // A call answered with call result 0 within limit.
  void Connect(uint32_t socketId, const LoopbackServer& server, Millis limit = kWait) {
    sim->Call(socketId, kLoopback, server.Port());
    ASSERT_EQ(sim->WaitCallResult(socketId, limit), 0u) << "socket " << socketId;
  }
  // A call and an echo through it: the agent serves the terminal.
  void CallAndEcho(uint32_t socketId, const LoopbackServer& echo, Millis limit = kWait) {
    ASSERT_NO_FATAL_FAILURE(Connect(socketId, echo, limit));
    const Bytes bytes = {0xC0, 0x01, 0xDB};
    sim->SendData(socketId, bytes);
    ASSERT_TRUE(sim->WaitData(socketId, bytes.size(), kWait));
    EXPECT_EQ(sim->TakeData(socketId), bytes);
  }
  // Downloads from the source until atLeast bytes have come; they must be
  // its first bytes.
  void DownloadSome(uint32_t socketId, size_t atLeast) {
    ASSERT_TRUE(sim->WaitData(socketId, atLeast, kWait));
    downloaded = sim->TakeData(socketId);
  }
  // The rest of the download so far, checked to be the source's next bytes.
  void CheckDownloadIsAPrefix(uint32_t socketId) {
    const Bytes rest = sim->TakeData(socketId);
    downloaded.insert(downloaded.end(), rest.begin(), rest.end());
    EXPECT_TRUE(downloaded == Pattern(0, downloaded.size()))
        << "the " << downloaded.size() << " bytes received are no prefix of the source";
  }

  Bytes downloaded;
};

// A download from a source under socket id 1, 32 KiB of it received, and
// an echo server for the calls after a fault.
class AgentDownload : public AgentLinkRecovery {
 protected:
  void SetUp() override {
    ASSERT_TRUE(source.Ok() && echo.Ok());
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    ASSERT_NO_FATAL_FAILURE(Connect(1, source));
    ASSERT_NO_FATAL_FAILURE(DownloadSome(1, 32 * 1024));
  }

  LoopbackServer source{{ServerMode::kSource, 4u << 20}};
  LoopbackServer echo{{ServerMode::kEcho}};
};

// ---- The new stack's reset packet

struct StartCase {
  const char* name;
  TerminalSim::ResetFault fault;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class AgentStartFault : public AgentLinkRecovery, public ::testing::WithParamInterface<StartCase> {};

// The agent's first frame, the reset packet of its new stack, meets a fault:
// it must still reach the terminal, and the terminal's first call be
// answered within 10 s.
TEST_P(AgentStartFault, TheFirstResetGetsThroughAndACallIsAnswered) {
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(echo.Ok());
  harness = std::make_unique<AgentHarness>(AgentOptions());
  ASSERT_TRUE(harness->Prepare()) << harness->LastError();
  sim = std::make_unique<TerminalSim>(harness->MasterFd());
  sim->SpoilNextResets(1, GetParam().fault);
  ASSERT_TRUE(harness->Launch()) << harness->LastError();
  const auto started = Clock::now();

  ASSERT_TRUE(sim->WaitReset(kWait)) << "no reset packet reached the terminal";
  EXPECT_EQ(sim->Stats().linkStarts, 1u);  // the spoilt one is not counted
  const auto left = kWait - std::chrono::duration_cast<Millis>(Clock::now() - started);
  ASSERT_GT(left.count(), 0) << "the reset came too late";
  ASSERT_NO_FATAL_FAILURE(CallAndEcho(1, echo, left));
}

INSTANTIATE_TEST_SUITE_P(Faults, AgentStartFault,
                         ::testing::Values(StartCase{"ResetFrameNaked", TerminalSim::ResetFault::kNak},
                                           StartCase{"ResetFrameLost", TerminalSim::ResetFault::kLost}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---- The session restart's reset packet

enum class RestartFault { kResetNaked, kResetLost, kLineBlocked6s, kLineBlocked10s };

struct RestartCase {
  const char* name;
  RestartFault fault;
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class AgentRestartFault : public AgentDownload, public ::testing::WithParamInterface<RestartCase> {};

// A download is under way when the session must restart (an ACK lost, or
// the line refusing the agent's frames); the restart's reset frame meets
// the fault. The terminal must get a reset packet and its next call must
// be answered within 10 s of the line moving again.
TEST_P(AgentRestartFault, TheResetGetsThroughAndTheNextCallIsAnswered) {
  const RestartFault fault = GetParam().fault;

  const uint64_t startsBefore = sim->Stats().linkStarts;
  switch (fault) {
    case RestartFault::kResetNaked:
    case RestartFault::kResetLost:
      // The ACK of a portion is lost: the agent's frame timer restarts the
      // session, and the reset frame is NAKed or lost in its turn.
      sim->SpoilNextResets(1, fault == RestartFault::kResetNaked ? TerminalSim::ResetFault::kNak
                                                                   : TerminalSim::ResetFault::kLost);
      sim->SpoilNextAcks(1, TerminalSim::AckFault::kLost);
      break;
    case RestartFault::kLineBlocked6s:
    case RestartFault::kLineBlocked10s: {
      // The terminal stops reading; once the line's buffer has taken the
      // frame under way, the line takes nothing more. That frame's ACK never
      // comes, so the session restarts, and the line refuses the reset frame.
      const Millis blocked = fault == RestartFault::kLineBlocked6s ? 6s : 10s;
      constexpr Millis kBuffered = 500ms;
      sim->GoSilent(blocked);
      std::this_thread::sleep_for(kBuffered);
      ASSERT_TRUE(harness->BlockLine(true)) << harness->LastError();
      std::this_thread::sleep_for(blocked - kBuffered);
      ASSERT_TRUE(harness->BlockLine(false)) << harness->LastError();
      break;
    }
  }
  const auto moving = Clock::now();

  // The link serves again within this of the fault's end.
  constexpr Millis kRecovered = 10s;
  EXPECT_TRUE(sim->WaitReset(kRecovered)) << "no reset packet since the fault";
  EXPECT_GT(sim->Stats().linkStarts, startsBefore);
  CheckDownloadIsAPrefix(1);
  const auto left = kRecovered - std::chrono::duration_cast<Millis>(Clock::now() - moving);
  ASSERT_GT(left.count(), 0) << "the reset came too late";
  ASSERT_NO_FATAL_FAILURE(CallAndEcho(2, echo, left));
  EXPECT_LT(Clock::now() - moving, kRecovered + 1s);
  EXPECT_EQ(sim->Stats().repeatedSeq, 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, AgentRestartFault,
                         ::testing::Values(RestartCase{"ResetFrameNaked", RestartFault::kResetNaked},
                                           RestartCase{"ResetFrameLost", RestartFault::kResetLost},
                                           RestartCase{"LineBlocked6s", RestartFault::kLineBlocked6s},
                                           RestartCase{"LineBlocked10s", RestartFault::kLineBlocked10s}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// ---- Frames of the terminal sent again or given up

// A connection to a sink under socket id 1, and the 17 wire frames (seq 2
// on) of a kDataOut of 4096 bytes for it (a 4101-byte packet), which the
// tests write by hand; the simulator's own numbering has reached 1.
class AgentRepeatedFrames : public AgentLinkRecovery {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink.Ok() && echo.Ok());
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    ASSERT_NO_FATAL_FAILURE(Connect(1, sink));
    ASSERT_TRUE(sim->WaitSendIdle(kWait));
    frames = WireDataFrames(BuildPacket(Packet::DataOut(1, data)), 2);
    ASSERT_EQ(frames.size(), 17u);
  }

  LoopbackServer sink{{ServerMode::kSink}};
  LoopbackServer echo{{ServerMode::kEcho}};
  const Bytes data = Pattern(0, 4096);
  std::vector<Bytes> frames;
};

// A kDataOut of 4096 bytes (a 4101-byte packet, 17 frames) whose frame 7
// comes twice, as from a terminal that missed its ACK: the server gets every
// byte once, in order.
TEST_F(AgentRepeatedFrames, AFrameSentAgainIsDeliveredOnce) {
  for (size_t i = 0; i < frames.size(); ++i) {
    sim->WriteRaw(frames[i]);
    if (i == 6) sim->WriteRaw(frames[i]);
  }
  ASSERT_TRUE(sink.WaitBytesReceived(0, data.size(), kWait));
  ASSERT_NO_FATAL_FAILURE(CallAndEcho(2, echo));
  EXPECT_EQ(sink.BytesReceived(0), data.size());
  EXPECT_TRUE(sink.Received(0) == data) << "the server's bytes differ";
  EXPECT_FALSE(sim->WaitClosed(1, 0ms));
}

// The terminal gives up a 4101-byte kDataOut after frame 8 and starts
// afresh: a kReset at seq 1, then a call. The server has a prefix and sees
// its connection end; the call is answered.
TEST_F(AgentRepeatedFrames, APacketGivenUpThenAResetAtSeqOneLeavesTheStreamInStep) {
  for (size_t i = 0; i < 8; ++i) sim->WriteRaw(frames[i]);
  // The simulator's next request goes out with seq 2, the frame after the
  // new start.
  sim->WriteRaw(SlipEncode(BuildFrame(kFrameData, 1, BuildPacket(Packet::Reset()))));

  EXPECT_TRUE(sink.WaitPeerClosed(0, kWait)) << "the reset did not end the connection";
  ASSERT_NO_FATAL_FAILURE(CallAndEcho(2, echo));
  const Bytes got = sink.Received(0);
  EXPECT_LE(got.size(), 8 * kMaxPortion);
  EXPECT_TRUE(got == Pattern(0, got.size())) << "the server's " << got.size() << " bytes are no prefix";
}

// The terminal's numbering goes round in the middle of an upload: the frame
// with seq 1 follows seq 0 and begins with the bytes of a kReset packet,
// which are the upload's. The server gets all of it, and the next call is
// answered.
TEST_F(AgentRepeatedFrames, AResetLookAlikeAtSeqOneAfterTheWrapIsUploaded) {
  // Frames 250 to 255, 0, 1: the eighth, seq 1, begins at stream byte 7 * 255.
  constexpr uint8_t kFirstSeq = 250;
  constexpr size_t kPacketHeader = 7;
  Bytes upload = Pattern(0, 2000);
  const Bytes lookAlike = {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00};
  std::copy(lookAlike.begin(), lookAlike.end(), upload.begin() + 7 * kMaxPortion - kPacketHeader);
  const std::vector<Bytes> wrapped = WireDataFrames(BuildPacket(Packet::DataOut(1, upload)), kFirstSeq);
  ASSERT_EQ(wrapped.size(), 8u);
  for (const Bytes& frame : wrapped) sim->WriteRaw(frame);

  ASSERT_TRUE(sink.WaitBytesReceived(0, upload.size(), kWait)) << sink.BytesReceived(0) << " bytes came";
  ASSERT_NO_FATAL_FAILURE(CallAndEcho(2, echo));
  EXPECT_TRUE(sink.Received(0) == upload) << "the server's bytes differ";
  EXPECT_FALSE(sink.PeerClosed(0));
  EXPECT_FALSE(sim->WaitClosed(1, 0ms));
}

// ---- What the hosts see of connections the agent ends

enum class HostEnd { kSessionRestart, kLineDropped, kAgentStopped };

struct HostEndCase {
  const char* name;
  HostEnd end;
};

void PrintTo(const HostEndCase& c, std::ostream* out) { *out << c.name; }

class AgentHostEnd : public AgentLinkRecovery, public ::testing::WithParamInterface<HostEndCase> {};

// Two connections when the agent ends them: one whose exchange was finished,
// one whose host sent a reply that never reached the terminal. The first
// host reads an orderly end (FIN); the second a reset (ECONNRESET), so it
// knows its reply was not delivered.
TEST_P(AgentHostEnd, AnUndeliveredReplyIsResetAndAFinishedExchangeClosedInOrder) {
  const HostEnd end = GetParam().end;
  LoopbackServer echo({ServerMode::kEcho});
  LoopbackServer host({ServerMode::kManual});
  ASSERT_TRUE(echo.Ok() && host.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(CallAndEcho(1, echo));
  ASSERT_NO_FATAL_FAILURE(Connect(2, host));
  ASSERT_TRUE(host.WaitAccepted(1, kWait));

  const uint64_t startsBefore = sim->Stats().linkStarts;
  if (end == HostEnd::kSessionRestart) {
    sim->SpoilNextAcks(1, TerminalSim::AckFault::kLost);  // the session restarts 2 s later
  } else {
    sim->GoSilent(kWait);  // the reply waits in the agent
  }
  host.Send(0, Pattern(0, 2000));
  ASSERT_TRUE(Eventually([&] { return host.Unacknowledged(0) == 0; }, kWait)) << "the reply did not leave";
  switch (end) {
    case HostEnd::kSessionRestart:
      break;
    case HostEnd::kLineDropped:
      sim.reset();
      ASSERT_TRUE(harness->DropLine()) << harness->LastError();
      break;
    case HostEnd::kAgentStopped:
      harness->Kill();
      break;
  }

  ASSERT_TRUE(host.WaitPeerClosed(0, kWait)) << "the unfinished connection stayed open";
  EXPECT_EQ(host.PeerError(0), ECONNRESET) << "the host was not told its reply was lost";
  ASSERT_TRUE(echo.WaitPeerClosed(0, kWait)) << "the finished connection stayed open";
  EXPECT_EQ(echo.PeerError(0), 0) << "a finished exchange did not end in order";

  switch (end) {
    case HostEnd::kSessionRestart:
      EXPECT_TRUE(sim->WaitReset(kWait));
      EXPECT_GT(sim->Stats().linkStarts, startsBefore);
      ASSERT_NO_FATAL_FAILURE(CallAndEcho(3, echo));
      break;
    case HostEnd::kLineDropped:
      ASSERT_TRUE(harness->NewLine()) << harness->LastError();
      sim = std::make_unique<TerminalSim>(harness->MasterFd());
      ASSERT_TRUE(sim->WaitReset(kWait));
      ASSERT_NO_FATAL_FAILURE(CallAndEcho(3, echo));
      break;
    case HostEnd::kAgentStopped:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, AgentHostEnd,
                         ::testing::Values(HostEndCase{"SessionRestart", HostEnd::kSessionRestart},
                                           HostEndCase{"LineDropped", HostEnd::kLineDropped},
                                           HostEndCase{"AgentStopped", HostEnd::kAgentStopped}),
                         [](const ::testing::TestParamInfo<HostEndCase>& info) { return std::string(info.param.name); });

// ---- Answers damaged or lost

// A NAK damaged into the look of an ACK must not acknowledge the portion the
// terminal never got: the download stays a prefix, and the link comes back.
TEST_F(AgentDownload, ADamagedNakLosesNoPortion) {

  const uint64_t naksBefore = sim->Stats().naksSent;
  sim->DamageNextNaks(1);
  sim->NakNextDataFrames(1);
  ASSERT_TRUE(Eventually([&] { return sim->Stats().naksSent > naksBefore; }, kWait));
  // Whatever follows (the session restarting, as nothing answered the
  // portion), the terminal must read the source in order.
  std::this_thread::sleep_for(3s);
  CheckDownloadIsAPrefix(1);
  ASSERT_NO_FATAL_FAILURE(CallAndEcho(2, echo));
  CheckDownloadIsAPrefix(1);
}

// The ACK of the echo reply is lost, then the terminal pauses for 3 s: the
// agent must restart the session within that pause, so the terminal's next
// request meets a fresh session and is answered.
TEST_F(AgentLinkRecovery, AnAckLostBeforeAPauseRestartsTheSessionWithinIt) {
  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(echo.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(CallAndEcho(1, echo));

  const uint64_t startsBefore = sim->Stats().linkStarts;
  const Bytes request = Pattern(100, 40);
  sim->SpoilNextAcks(1, TerminalSim::AckFault::kLost);
  sim->SendData(1, request);
  ASSERT_TRUE(sim->WaitData(1, request.size(), kWait));
  EXPECT_EQ(sim->TakeData(1), request);
  const auto lost = Clock::now();
  EXPECT_TRUE(Eventually([&] { return sim->Stats().linkStarts > startsBefore; }, 3s))
      << "no fresh session during the pause";
  std::this_thread::sleep_until(lost + 3s);
  EXPECT_TRUE(sim->WaitReset(0ms));

  ASSERT_NO_FATAL_FAILURE(CallAndEcho(2, echo, 5s));
  EXPECT_EQ(echo.BytesReceived(0), 3 + request.size());
  EXPECT_TRUE(echo.WaitPeerClosed(0, kWait)) << "the old connection stayed open";
}

}  // namespace
