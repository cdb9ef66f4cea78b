// The serial stack of the gateway over a scripted terminal (FakeTerminal
// under the read-ahead connection, SLIP and the frame level) and a scripted
// TCP interface, with the manager on top, every timer on a clock the test
// drives; and the pumping that tests of the layers above need.
#ifndef KX_TESTS_GATEWAY_SERIALSTACKFIXTURE_H
#define KX_TESTS_GATEWAY_SERIALSTACKFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FakeNetwork.h"
#include "FakeTerminal.h"
#include "FakeTimer.h"
#include "gateway/SLIP.h"
#include "gateway/TFrameLevel.h"
#include "gateway/TSerialManager.h"
#include "platform/TBufferedConnection.h"

using Packets = std::vector<Bytes>;

class SerialStackTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(&network); }
  void TearDown() override { manager.reset(); }

  // A new stack over a new terminal, with tcp as the TCP interface (not
  // owned; null: none); the pump timer and the frame timer run on clock.
  void Build(INetworkInterface* tcp) {
    manager.reset();
    terminal = std::make_shared<TerminalSide>();
    frameLevel = new TFrameLevel(new SLIP(new TBufferedConnection(new FakeTerminal(terminal), new FakeTimer(clock, 0))),
                                 new FakeTimer(clock, 0));
    manager = std::make_unique<TSerialManager>(frameLevel, tcp,
                                               new FakeTimer(clock, TSerialManager::kPumpPeriodMsec));
  }

  // Pumps until the terminal has said everything and heard everything:
  // quiet for some rounds, as bytes may wait in the read-ahead buffer.
  void Settle() {
    int quiet = 0;
    for (int round = 0; round < 1000000 && quiet < 10; ++round) {
      const bool handled = manager->ProcessContinuously();
      quiet = !handled && terminal->toGateway.empty() && frameLevel->GetPendingBytes() == 0 ? quiet + 1 : 0;
    }
    ASSERT_EQ(quiet, 10) << "the gateway did not settle";
  }
  // The link is up: the reset packet went out and was acknowledged.
  void Start() {
    Settle();
    ASSERT_EQ(terminal->TakePackets(), Packets{ResetPacket()});
    ASSERT_TRUE(frameLevel->IsOnline());
  }

  std::shared_ptr<TerminalSide> terminal = std::make_shared<TerminalSide>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeNetwork network;
  TFrameLevel* frameLevel = nullptr;  // owned by the manager
  std::unique_ptr<TSerialManager> manager;
};

#endif  // KX_TESTS_GATEWAY_SERIALSTACKFIXTURE_H
