// The tap's contract, on the gateway's fakes: what SLIP, the frame level and
// the serial manager tell of the wire bytes (platform/IWireTap.h), each
// where it decides it. A recording tap keeps each layer's calls as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ByteHelpers.h"
#include "SerialStackFixture.h"
#include "SerialWire.h"
#include "platform/IWireTap.h"

namespace {

class RecordingTap : public IWireTap {
 public:
  // By direction ('>' sent, '<' received): SLIP's calls, the frames' fates
  // and the packet stream's parts.
  std::string wire[2];
  std::string fates[2];
  std::string parts[2];
  std::string queue;

  void ReaderStarts() override {}
  void Wire(Direction direction, WireRole role, const unsigned char* bytes, uint32_t count) override {
    static const char* const kRoles[] = {"end", "frame", "escape", "dropped"};
    std::string& to = wire[direction];
    to += std::string(to.empty() ? "" : " ") + kRoles[role] + ":" + std::to_string(count);
    if (role == kWireDropped) {
      to += "(";
      for (uint32_t i = 0; i < count; ++i) to += ToHex(bytes[i]);
      to += ")";
    }
  }
  void FrameEnd(Direction direction, const unsigned char*, uint32_t length) override {
    wire[direction] += " | " + std::to_string(length);
    wire[direction] += ";";
  }
  void FrameTaken(Direction direction, FrameFate fate, uint32_t payloadAt, uint32_t payloadLength,
                  uint32_t frameEnd) override {
    static const char* const kFates[] = {"control", "delivered", "repeated", "dropped", "ignored"};
    std::string& to = fates[direction];
    to += std::string(to.empty() ? "" : " ") + kFates[fate] + ":" + std::to_string(payloadAt) + "+" +
          std::to_string(payloadLength) + "/" + std::to_string(frameEnd);
  }
  void Queued(uint32_t count) override { queue += "queued:" + std::to_string(count) + " "; }
  void Unsent(uint32_t count) override { queue += "unsent:" + std::to_string(count) + " "; }
  void PacketPart(Direction direction, PacketRole role, uint32_t socketId, uint32_t count,
                  bool startsPacket) override {
    static const char* const kParts[] = {"shown", "data", "unread"};
    std::string& to = parts[direction];
    to += std::string(to.empty() ? "" : " ") + (startsPacket ? "|" : "") + kParts[role] +
          (role == kPacketData ? "@" + std::to_string(socketId) : "") + ":" + std::to_string(count);
  }

 private:
  static std::string ToHex(unsigned char b) {
    static const char kHex[] = "0123456789ABCDEF";
    return std::string{kHex[b >> 4], kHex[b & 0x0F]};
  }
};

class WireTapTest : public SerialStackTest {
 protected:
  void SetUp() override {
    // The tap is the frame level's before the manager sends its reset.
    manager.reset();
    terminal = std::make_shared<TerminalSide>();
    frameLevel = new TFrameLevel(new SLIP(new TBufferedConnection(new FakeTerminal(terminal), new FakeTimer(clock, 0))),
                                 new FakeTimer(clock, 0));
    frameLevel->SetWireTap(&tap);
    manager = std::make_unique<TSerialManager>(frameLevel, &network, new FakeTimer(clock, TSerialManager::kPumpPeriodMsec));
    Start();
    Clear();
  }
  void Clear() {
    for (int d = 0; d < 2; ++d) tap.wire[d].clear(), tap.fates[d].clear(), tap.parts[d].clear();
    tap.queue.clear();
  }
  RecordingTap tap;
};

constexpr int kOut = IWireTap::kSent;
constexpr int kIn = IWireTap::kReceived;

// Sending: the manager's parts of each packet, the frame level's queue and
// fate, SLIP's runs and escapes between the ENDs; the reset packet first.
TEST_F(WireTapTest, SentPacketsFramesAndEscapesAreToldBeforeTheyGo) {
  terminal->SendPacket(CallRequest(3, 0x0A000005, 443));
  Settle();
  network.lines.back()->state = CONN_CONNECTED;
  Settle();
  Clear();
  network.lines.back()->Feed(Bytes{0x31, 0xC0, 0x32});
  Settle();
  EXPECT_EQ(tap.parts[kOut], "|shown:7 data@3:3");
  EXPECT_EQ(tap.queue, "queued:10 ");
  EXPECT_EQ(tap.fates[kOut], "delivered:3+10/15");
  // END, 9 bytes as they are (header, packet head, '1'), C0 escaped, '2' and
  // the CRC, END (the CRC holds no C0 or DB here).
  EXPECT_EQ(tap.wire[kOut], "end:1 frame:11 escape:1 frame:3 end:1 | 15;");
}

// Receiving: bytes between frames and a broken escape are dropped with
// their values; a data frame received again is a repeat; a damaged one is
// dropped; a frame too short for its length byte is ignored; ACKs are
// control frames.
TEST_F(WireTapTest, ReceivedFramesAreToldAsTheGatewayTookThem) {
  const Bytes frame = DataFrame(1, DataOut(5, BytesOf("ab")));
  Bytes wire = {0x11, 0x22};
  const Bytes whole = Wire(frame);
  wire.insert(wire.end(), whole.begin(), whole.end());
  wire.insert(wire.end(), whole.begin(), whole.end());  // the ACK was lost
  const Bytes damaged = Wire(Frame(kData, 2, DataOut(5, BytesOf("cd")), false));
  wire.insert(wire.end(), damaged.begin(), damaged.end());
  const Bytes shortFrame = {0xC0, 0x41, 0x03, 0x09, 0x00, 0x00, 0xDB, 0x41, 0xC0};
  wire.insert(wire.end(), shortFrame.begin(), shortFrame.end());
  terminal->SendWire(wire);
  Settle();
  // Last, the terminal's ACK of the agent's answer (socket 5 is unknown).
  EXPECT_EQ(tap.fates[kIn], "delivered:3+9/14 repeated:3+9/14 dropped:3+9/14 ignored:0+0/0 control:3+0/5");
  EXPECT_EQ(tap.wire[kIn],
            "dropped:2(1122) end:1 frame:14 end:1 | 14; end:1 frame:14 end:1 | 14; end:1 frame:14 end:1 | 14;"
            " end:1 frame:5 dropped:2(DB41) end:1 | 5; end:1 frame:5 end:1 | 5;");
  // The packet once: its head shown, its data socket 5's.
  EXPECT_EQ(tap.parts[kIn], "|shown:7 data@5:2");
}

// A fresh start inside a packet: the given-up packet's last bytes are told
// as its own, and the packets of the fresh start from a packet's start.
TEST_F(WireTapTest, AFreshStartEndsThePacketItGaveUp) {
  Bytes longPacket = DataOut(1, Bytes(300, 'x'));
  terminal->SendWire(Wire(DataFrame(2, Slice(longPacket, 0, 100))));
  Settle();
  Bytes fresh = ResetPacket();
  const Bytes data = DataOut(2, BytesOf("12"));
  fresh.insert(fresh.end(), data.begin(), data.end());
  terminal->SendWire(Wire(DataFrame(1, fresh)));
  Settle();
  EXPECT_EQ(tap.parts[kIn], "|shown:7 data@1:93 |shown:7 |shown:7 data@2:2");
}

// Queued bytes dropped unsent: what the frame level drops when the link is
// reset while they wait.
TEST_F(WireTapTest, BytesDroppedFromTheQueueAreTold) {
  terminal->answers = false;
  manager->SendData(Data(DataIn(9, Bytes(600, 'y'))));
  for (int i = 0; i < 10; ++i) manager->ProcessContinuously();
  frameLevel->ResetLink();
  EXPECT_EQ(tap.queue, "queued:607 unsent:352 ");
}

}  // namespace
