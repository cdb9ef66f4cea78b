// FakeTerminal: the PIN-pad terminal at the far end of the serial line,
// played in-process. It is the connection at the bottom of the gateway's
// serial stack (under the read-ahead connection, SLIP and the frame level)
// and answers at once, as the gateway sends: every good data frame is
// acknowledged (unless the terminal is silent) and its payload read as
// packets; the test has the terminal send packets in data frames of its own.
//
// The script and the record live in a TerminalSide that the test and the
// connection share, so the test keeps both after the stack took the
// connection, and sees when the stack deleted it:
//
//   auto terminal = std::make_shared<TerminalSide>();
//   ... new TBufferedConnection(new FakeTerminal(terminal)) ...
//   terminal->SendPacket(CallRequest(1, 0x0A000005, 443));
//   ... pump the gateway ...
//   EXPECT_EQ(terminal->TakePackets(), (std::vector<Bytes>{CallResult(1, 0)}));
#ifndef KX_TESTS_SUPPORT_FAKETERMINAL_H
#define KX_TESTS_SUPPORT_FAKETERMINAL_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "SerialWire.h"
#include "platform/IConnection.h"

struct TerminalSide {
  static constexpr size_t kMaxPayload = 255;

  // ---- Script
  bool answers = true;  // false: a silent terminal (it still hears), or none at all
  bool lineFails = false;  // every Send of the gateway fails
  bool keepDataFrames = false;  // record every good data frame in dataFrames

  // ---- Record
  std::vector<Bytes> packets;  // whole packets from the gateway, in order, not yet taken
  Bytes partialPacket;         // the start of the next one
  uint64_t payloadBytes = 0;   // payload bytes of good data frames, in all
  std::vector<Bytes> dataFrames;  // good data frames from the gateway, CRC included, while keepDataFrames
  std::vector<unsigned char> acks;  // seq of every ACK the gateway sent
  std::vector<unsigned char> naks;
  unsigned char lastDataSeq = 0;  // of the gateway's last good data frame
  int badFrames = 0;  // data frames from the gateway whose CRC did not match
  bool deleted = false;

  // ---- What the terminal sends, not yet read by the gateway
  std::deque<unsigned char> toGateway;
  unsigned char seq = 0;  // of the terminal's last data frame

  // The packet bytes in data frames of at most kMaxPayload bytes.
  void SendPacket(const Bytes& packet) {
    for (size_t pos = 0; pos < packet.size(); pos += kMaxPayload) {
      SendWire(Wire(DataFrame(++seq, Slice(packet, pos, std::min(kMaxPayload, packet.size() - pos)))));
    }
  }
  void SendWire(const Bytes& wire) { toGateway.insert(toGateway.end(), wire.begin(), wire.end()); }

  std::vector<Bytes> TakePackets() {
    std::vector<Bytes> taken;
    taken.swap(packets);
    return taken;
  }

  // A frame from the gateway.
  void Take(const Bytes& frame) {
    if (frame.size() < 5) return;
    const size_t length = frame[2];
    if (frame[0] == kAck) acks.push_back(frame[1]);
    if (frame[0] == kNak) naks.push_back(frame[1]);
    if (frame[0] != kData || frame.size() < length + 5) return;
    if (Crc(Slice(frame, 0, 3 + length)) != ((frame[3 + length] << 8) | frame[4 + length])) {
      ++badFrames;
      return;
    }
    lastDataSeq = frame[1];
    if (keepDataFrames) dataFrames.push_back(Slice(frame, 0, 5 + length));
    if (answers) SendWire(Wire(Frame(kAck, frame[1], {})));
    payloadBytes += length;
    partialPacket.insert(partialPacket.end(), frame.begin() + 3, frame.begin() + 3 + static_cast<long>(length));
    while (partialPacket.size() >= 2) {
      const size_t whole = 2 + ((partialPacket[0] << 8) | partialPacket[1]);
      if (partialPacket.size() < whole) break;
      packets.push_back(Slice(partialPacket, 0, whole));
      partialPacket.erase(partialPacket.begin(), partialPacket.begin() + static_cast<long>(whole));
    }
  }

  Unstuffer fromGateway;
};

class FakeTerminal : public IConnection {
 public:
  explicit FakeTerminal(std::shared_ptr<TerminalSide> side) : side(std::move(side)) {}
  ~FakeTerminal() override { side->deleted = true; }
  FakeTerminal(const FakeTerminal&) = delete;
  FakeTerminal& operator=(const FakeTerminal&) = delete;

  int Send(const unsigned char* data, uint32_t length) override {
    if (side->lineFails) return -1;
    for (const Bytes& frame : side->fromGateway.Feed(data, length)) side->Take(frame);
    return static_cast<int>(length);
  }
  int Receive(unsigned char* buffer, uint32_t size) override {
    const size_t n = std::min<size_t>(size, side->toGateway.size());
    std::copy(side->toGateway.begin(), side->toGateway.begin() + static_cast<long>(n), buffer);
    side->toGateway.erase(side->toGateway.begin(), side->toGateway.begin() + static_cast<long>(n));
    return static_cast<int>(n);
  }
  uint32_t GetPeerAddress() override { return 0; }
  CONNSTATE GetState() override { return CONN_CONNECTED; }
  Error GetLastError() override { return Error(0); }

 private:
  std::shared_ptr<TerminalSide> side;  // shared with the test
};

#endif  // KX_TESTS_SUPPORT_FAKETERMINAL_H
