// Serial manager over real loopback TCP (the Linux socket interface as
// device 9) with the scripted terminal: calls, failed connects, listens,
// data both ways, a reset, a download far larger than any buffer of the
// gateway with memory flat, an upload to a peer that is slow to read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "LoopbackSocket.h"
#include "SerialStackFixture.h"
#include "platform/linux/TLinEthernetInterface.h"

namespace {

class ManagerTcpTest : public SerialStackTest {
 protected:
  void SetUp() override {
    Build(&tcp);
    Start();
  }

  // Pumps the gateway until done() or timeoutMs have passed.
  template <class Done>
  bool PumpUntil(Done done, int timeoutMs = kLoopbackEventWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      manager->ProcessContinuously();
    }
    return true;
  }
  // Pumps until the terminal has heard count more packets; returns them.
  Packets Heard(size_t count) {
    Packets heard;
    PumpUntil([&] {
      for (Bytes& packet : terminal->TakePackets()) heard.push_back(std::move(packet));
      return heard.size() >= count;
    });
    return heard;
  }
  // The listener's next peer, pumping the gateway meanwhile.
  LoopbackSocket AcceptPumping(LoopbackSocket& listener) {
    PumpUntil([&] {
      pollfd entry{listener.Fd(), POLLIN, 0};
      return ::poll(&entry, 1, 0) == 1;
    });
    return listener.Accept(0);
  }
  // A call from the terminal under socketId to a listener, accepted by it.
  LoopbackSocket Call(uint32_t socketId, LoopbackSocket& listener) {
    terminal->SendPacket(CallRequest(socketId, kLoopbackHostOrder, listener.Port()));
    LoopbackSocket peer = AcceptPumping(listener);
    EXPECT_TRUE(peer.Valid());
    EXPECT_EQ(Heard(1), Packets{CallResult(socketId, 0)});
    return peer;
  }

  TLinEthernetInterface tcp{nullptr};
};

// Resident memory of this process, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ManagerTcpTest, ACallReportsBeforeItsFirstDataAndCarriesBothWays) {
  LoopbackSocket listener = LoopbackSocket::Bound();
  ASSERT_TRUE(listener.Valid());
  terminal->SendPacket(CallRequest(1, kLoopbackHostOrder, listener.Port()));
  LoopbackSocket peer = AcceptPumping(listener);
  ASSERT_TRUE(peer.Valid());
  ASSERT_TRUE(peer.Send("220 ready\r\n"));  // data at once with the connect
  EXPECT_EQ(Heard(2), (Packets{CallResult(1, 0), DataIn(1, BytesOf("220 ready\r\n"))}));

  terminal->SendPacket(DataOut(1, BytesOf("QUIT\r\n")));
  std::string got;
  EXPECT_TRUE(PumpUntil([&] {
    got += peer.Receive(6 - got.size(), 5);
    return got.size() >= 6;
  }));
  EXPECT_EQ(got, "QUIT\r\n");

  peer.Close();
  EXPECT_EQ(Heard(1), Packets{ConnectionClosed(1)});
}

TEST_F(ManagerTcpTest, AConnectThatFailsLaterIsReportedClosedOnly) {
  LoopbackSocket holder = LoopbackSocket::Bound(false);  // holds a port; nothing listens
  ASSERT_TRUE(holder.Valid());
  terminal->SendPacket(CallRequest(1, kLoopbackHostOrder, holder.Port()));
  EXPECT_EQ(Heard(1), Packets{ConnectionClosed(1)});
}

TEST_F(ManagerTcpTest, AListenReportsThePeerAddressReversedAndPortZero) {
  unsigned short port = 0;
  {
    LoopbackSocket probe = LoopbackSocket::Bound(false, true);  // a port the system picks, given back
    port = probe.Port();
  }
  terminal->SendPacket(ListenRequest(2, port));
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(terminal->TakePackets(), Packets{});  // nothing until a peer comes
  LoopbackSocket peer = LoopbackSocket::Connect(port);
  ASSERT_TRUE(peer.Valid());
  // 127.0.0.1 as the socket layer stores it, read on this little-endian host.
  EXPECT_EQ(Heard(1), (Packets{{0x00, 0x0B, 0x03, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x7F, 0x00, 0x00}}));
  ASSERT_TRUE(peer.Send("hi"));
  EXPECT_EQ(Heard(1), Packets{DataIn(2, BytesOf("hi"))});
}

TEST_F(ManagerTcpTest, AResetClosesEveryConnectionAndSendsNothing) {
  LoopbackSocket listener = LoopbackSocket::Bound();
  LoopbackSocket one = Call(1, listener);
  LoopbackSocket two = Call(2, listener);
  terminal->SendPacket(ResetPacket());
  EXPECT_TRUE(PumpUntil([&] {
    pollfd entries[2] = {{one.Fd(), POLLIN, 0}, {two.Fd(), POLLIN, 0}};
    return ::poll(entries, 2, 0) == 2;
  }));
  EXPECT_EQ(one.Receive(1, 100), "");  // end of stream
  EXPECT_EQ(two.Receive(1, 100), "");
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(terminal->TakePackets(), Packets{});
}

TEST_F(ManagerTcpTest, ADownloadFarLargerThanTheBuffersArrivesWholeWithMemoryFlat) {
  constexpr size_t kSize = 6 * 1024 * 1024;
  std::string download(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) download[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  LoopbackSocket listener = LoopbackSocket::Bound();
  LoopbackSocket peer = Call(1, listener);

  [[maybe_unused]] const long residentBefore = ResidentKiB();
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = peer.Send(download); });
  size_t received = 0;
  bool inOrder = true;
  uint32_t peakPending = 0;
  PumpUntil(
      [&] {
        peakPending = std::max(peakPending, frameLevel->GetPendingBytes());
        for (const Bytes& packet : terminal->TakePackets()) {
          const Bytes data = Slice(packet, 7, packet.size() - 7);
          inOrder = inOrder && packet.size() > 7 && Slice(packet, 0, 7) == Slice(DataIn(1, data), 0, 7) &&
                    received + data.size() <= kSize &&
                    download.compare(received, data.size(), std::string(data.begin(), data.end())) == 0;
          received += data.size();
        }
        return received >= kSize || !inOrder;
      },
      60000);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(received, kSize);
  // The serial side held no more than its limit and one read.
  EXPECT_LE(peakPending, TFrameLevel::kBacklogLimit + TSerialManager::kReceiveChunk + 64);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed blocks out of use for a while, so only a
  // plain build measures the process itself.
  EXPECT_LT(ResidentKiB() - residentBefore, 2048) << "resident memory grew";
#endif
}

TEST_F(ManagerTcpTest, AnUploadToASlowReaderLosesNothing) {
  constexpr size_t kSize = 200 * 1024;  // below the pending cap: all of it must arrive
  const Bytes upload = Counting(kSize, 3);
  LoopbackSocket listener = LoopbackSocket::Bound();
  const int small = 4096;
  ::setsockopt(listener.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the peer
  LoopbackSocket peer = Call(1, listener);

  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // not reading at first
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < kSize && std::chrono::steady_clock::now() < deadline) {
      got += peer.Receive(std::min<size_t>(1024, kSize - got.size()), 100);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Large pieces: the socket layer then fixes its send buffer to their size
  // instead of letting it grow, so the socket soon takes no more.
  constexpr size_t kPiece = 16 * 1024;
  for (size_t pos = 0; pos < kSize; pos += kPiece) {
    terminal->SendPacket(DataOut(1, Slice(upload, pos, std::min<size_t>(kPiece, kSize - pos))));
  }
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    reader.join();
    done = true;
  });
  PumpUntil([&] { return done.load(); }, 40000);
  watcher.join();
  EXPECT_EQ(got, std::string(upload.begin(), upload.end()));
  EXPECT_EQ(terminal->TakePackets(), Packets{});  // never reported closed
}

}  // namespace
