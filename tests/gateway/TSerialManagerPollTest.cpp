// The serial manager with a poll set, over real loopback TCP: each TCP
// connection is watched for what its turn waits for, a quiet one lets the
// caller sleep, a peer's data or close ends that sleep, and nothing stays
// watched after its connection is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "LoopbackSocket.h"
#include "SerialStackFixture.h"
#include "platform/IPollSet.h"
#include "platform/linux/TLinEthernetInterface.h"

namespace {

class ManagerPollTest : public SerialStackTest {
 protected:
  void SetUp() override {
    ASSERT_NE(pollSet, nullptr);
    Build(&tcp);
    Start();
    manager->SetPollSet(pollSet.get());
  }
  void TearDown() override {
    manager.reset();
    EXPECT_EQ(pollSet->WatchedCount(), 0u);  // forgotten with the manager
  }

  // One turn of the caller's loop: a step, then the wait the manager asks
  // for (never longer than kLongestWaitMsec, and 0 while the terminal has
  // bytes on their way: its line is in memory, not in the set). Returns
  // the wait asked for.
  uint32_t Step(bool waitAsAsked = true) {
    manager->ProcessContinuously();
    TWaitTime wait;
    manager->OfferDeadlines(wait);
    if (!terminal->toGateway.empty()) wait.Offer(0);
    const uint32_t asked = wait.Msec();
    static_cast<void>(pollSet->Wait(waitAsAsked ? std::min(asked, kLongestWaitMsec) : 0));
    return asked;
  }
  // Steps until the terminal has heard count packets, at most kMostSteps.
  Packets Heard(size_t count) {
    Packets heard;
    for (int step = 0; step < kMostSteps && heard.size() < count; ++step) {
      Step();
      for (Bytes& packet : terminal->TakePackets()) heard.push_back(std::move(packet));
    }
    return heard;
  }
  // Steps until the manager would sleep (nothing left to do at once),
  // without that sleep; returns how long it would be.
  uint32_t StepUntilAsleep() {
    uint32_t asked = 0;
    for (int step = 0; step < kMostSteps && asked == 0; ++step) asked = Step(false);
    return asked;
  }

  static constexpr uint32_t kLongestWaitMsec = 10000;
  static constexpr int kMostSteps = 50;

  std::unique_ptr<IPollSet> pollSet{IPollSet::Create()};
  TLinEthernetInterface tcp{nullptr};
};

TEST_F(ManagerPollTest, AQuietConnectionLetsTheCallerSleepUntilItsPeerSendsOrCloses) {
  LoopbackSocket listener = LoopbackSocket::Bound();
  ASSERT_TRUE(listener.Valid());
  terminal->SendPacket(CallRequest(1, kLoopbackHostOrder, listener.Port()));
  // The attempt's end is watched for: the call result comes by waiting.
  EXPECT_EQ(Heard(1), Packets{CallResult(1, 0)});
  LoopbackSocket peer = listener.Accept();
  ASSERT_TRUE(peer.Valid());
  ASSERT_EQ(pollSet->WatchedCount(), 1u);

  // Nothing to do: the caller may sleep until the sweep.
  const uint32_t asleep = StepUntilAsleep();
  EXPECT_GT(asleep, 0u);
  EXPECT_LE(asleep, TSerialManager::kSweepMsec);

  // The peer's bytes end the wait: one wait, one step.
  ASSERT_TRUE(peer.Send("hello"));
  ASSERT_EQ(pollSet->Wait(kLongestWaitMsec), 1u);
  EXPECT_EQ(pollSet->Ready()[0].events, IPollSet::kReadable);
  manager->ProcessContinuously();
  EXPECT_EQ(terminal->TakePackets(), Packets{DataIn(1, BytesOf("hello"))});

  // So does its close; the connection is reported and forgotten.
  EXPECT_GT(StepUntilAsleep(), 0u);
  peer.Close();
  ASSERT_EQ(pollSet->Wait(kLongestWaitMsec), 1u);
  EXPECT_EQ(Heard(1), Packets{ConnectionClosed(1)});
  EXPECT_EQ(pollSet->WatchedCount(), 0u);
}

TEST_F(ManagerPollTest, ListensOnOnePortShareItsSocketUntilTheLastGoes) {
  unsigned short port = 0;
  {
    LoopbackSocket probe = LoopbackSocket::Bound(false, true);  // a port the system picks, given back
    port = probe.Port();
  }
  terminal->SendPacket(ListenRequest(1, port));
  terminal->SendPacket(ListenRequest(2, port));
  EXPECT_GT(StepUntilAsleep(), 0u);
  EXPECT_EQ(pollSet->WatchedCount(), 1u);  // the port's one listening socket

  terminal->SendPacket(CloseRequest(1));
  EXPECT_GT(StepUntilAsleep(), 0u);
  EXPECT_EQ(pollSet->WatchedCount(), 1u);  // still listened on by socket 2

  LoopbackSocket peer = LoopbackSocket::Connect(port);
  ASSERT_TRUE(peer.Valid());
  ASSERT_EQ(pollSet->Wait(kLongestWaitMsec), 1u);  // the peer waiting wakes the caller
  const Packets heard = Heard(1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0][2], 0x03);  // kIncomingAccepted
  EXPECT_EQ(heard[0][6], 0x02);  // for socket 2
  EXPECT_EQ(pollSet->WatchedCount(), 1u);  // the accepted socket in place of the listening one
}

}  // namespace
