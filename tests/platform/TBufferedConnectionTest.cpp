// The read-ahead connection: refill rule, direct reads, remembered failure,
// whole-block sending with its stall bound, flushing, ownership.
#include "platform/TBufferedConnection.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "FakeConnection.h"
#include "FakeTimer.h"
#include "foundation/ErrorCodes.h"

namespace {

using Bytes = FakeLine::Bytes;

class BufferedConnection : public ::testing::Test {
 protected:
  // The test keeps the line and clock to feed bytes and move time; the connection owns the
  // FakeConnection and FakeTimer it is given.
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<TBufferedConnection> conn = std::make_unique<TBufferedConnection>(
      new FakeConnection(line), new FakeTimer(clock, 0));

  // Byte i is i*7+1 modulo 256, so each position is recognizable: 1, 8, 15 and on.
  Bytes Numbered(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
    return b;
  }
};

TEST_F(BufferedConnection, SmallReadsSeeZeroAtEachRefillThenTheBytes) {
  const Bytes ten = Numbered(10);
  line->Feed(ten);
  unsigned char byte = 0;
  EXPECT_EQ(conn->Receive(&byte, 1), 0);  // the refill call
  // A one-byte read on an empty buffer asks the line for a full kBufferSize and returns 0 even
  // though bytes arrived.
  EXPECT_EQ(line->receiveCalls, (std::vector<uint32_t>{TBufferedConnection::kBufferSize}));
  Bytes got;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(conn->Receive(&byte, 1), 1);
    got.push_back(byte);
  }
  EXPECT_EQ(got, ten);
  EXPECT_EQ(line->receiveCalls.size(), 1u);  // served from the buffer
  EXPECT_EQ(conn->Receive(&byte, 1), 0);     // dry again: another refill
  EXPECT_EQ(line->receiveCalls.size(), 2u);
}

TEST_F(BufferedConnection, BufferedBytesGoFirstWithoutAskingTheWrappedConnection) {
  line->Feed(Numbered(10));
  unsigned char buf[4096];
  ASSERT_EQ(conn->Receive(buf, 1), 0);
  line->Feed(Numbered(100));  // must wait behind the buffered bytes
  // A large read still gets only the 10 buffered bytes; the line is not asked for more in the same
  // call.
  EXPECT_EQ(conn->Receive(buf, 4096), 10);
  EXPECT_EQ(Bytes(buf, buf + 10), Numbered(10));
  EXPECT_EQ(line->receiveCalls.size(), 1u);

  // Partial takes leave the rest for later calls.
  ASSERT_EQ(conn->Receive(buf, 1), 0);
  // The 100 bytes of the second refill come out as 60, then the remaining 40.
  EXPECT_EQ(conn->Receive(buf, 60), 60);
  EXPECT_EQ(conn->Receive(buf + 60, 60), 40);
  EXPECT_EQ(Bytes(buf, buf + 100), Numbered(100));
}

TEST_F(BufferedConnection, LargeReadsOnAnEmptyBufferGoStraightThrough) {
  unsigned char buf[4096];
  const Bytes data = Numbered(3000);
  line->FeedResult(-2);  // a failed direct read is passed on, not remembered
  line->Feed(data);
  // 2048 bytes on an empty buffer is a direct read: the requested length goes to the line
  // unchanged.
  EXPECT_EQ(conn->Receive(buf, 2048), -2);
  EXPECT_EQ(conn->Receive(buf, 2048), 2048);
  EXPECT_EQ(line->receiveCalls, (std::vector<uint32_t>{2048, 2048}));
  EXPECT_EQ(Bytes(buf, buf + 2048), Bytes(data.begin(), data.begin() + 2048));
  // The remaining 3000 - 2048 = 952 bytes also come by direct read.
  EXPECT_EQ(conn->Receive(buf, 4000), 952);

  EXPECT_EQ(conn->Receive(buf, 2047), 0);  // below the threshold: a refill
  EXPECT_EQ(line->receiveCalls.back(), static_cast<uint32_t>(TBufferedConnection::kBufferSize));
}

TEST_F(BufferedConnection, AFailedRefillIsRememberedForEveryLaterRead) {
  line->FeedResult(-3);
  line->Feed(Numbered(5));
  unsigned char buf[4096];
  // The refill fails with -3, but this read still reports 0.
  EXPECT_EQ(conn->Receive(buf, 1), 0);
  const size_t calls = line->receiveCalls.size();
  // From then on every read, small or large, gives -1 without asking the line.
  EXPECT_EQ(conn->Receive(buf, 1), -1);
  EXPECT_EQ(conn->Receive(buf, 4096), -1);
  EXPECT_EQ(line->receiveCalls.size(), calls);  // not asked again

  conn->FlushInputData();  // the failure stays
  EXPECT_EQ(conn->Receive(buf, 1), -1);
  // The 5 fed bytes stay on the line: with the failure remembered, flushing does not read them.
  EXPECT_EQ(line->Pending(), 5u);
}

TEST_F(BufferedConnection, SendPushesTheWholeBlock) {
  const Bytes data = Numbered(300);
  // Each line call takes 100 bytes and Send keeps asking with what remains: 300, 200, then 100.
  line->sendWhenEmpty = 100;
  EXPECT_EQ(conn->Send(data.data(), 300), 300);
  EXPECT_EQ(line->sendCalls, (std::vector<uint32_t>{300, 200, 100}));
  EXPECT_EQ(line->sent, data);
}

TEST_F(BufferedConnection, SendAsksAgainAfterNothingWasTaken) {
  const Bytes data = Numbered(50);
  // A call that takes nothing is repeated with the same length: 50 three times, 20 taken, then 30
  // twice.
  line->sendSteps = {0, 0, 20, 0};
  EXPECT_EQ(conn->Send(data.data(), 50), 50);
  EXPECT_EQ(line->sendCalls, (std::vector<uint32_t>{50, 50, 50, 30, 30}));
  EXPECT_EQ(line->sent, data);
}

TEST_F(BufferedConnection, SendFailureIsPassedOn) {
  const Bytes data = Numbered(300);
  // The line fails after taking 100 bytes; Send returns -1, not the count already sent.
  line->sendSteps = {100, -1};
  EXPECT_EQ(conn->Send(data.data(), 300), -1);
  EXPECT_EQ(line->sendCalls.size(), 2u);
}

TEST_F(BufferedConnection, SendOfNothingAsksTheWrappedConnectionOnce) {
  line->sendSteps = {0};
  // Even with nothing to send the line is called once, and its result, 0 or -4, is returned as is.
  EXPECT_EQ(conn->Send(nullptr, 0), 0);
  line->sendSteps = {-4};
  EXPECT_EQ(conn->Send(nullptr, 0), -4);
  EXPECT_EQ(line->sendCalls, (std::vector<uint32_t>{0, 0}));
}

TEST_F(BufferedConnection, SendGivesUpAfterTheStallLimitWithoutProgress) {
  const Bytes data = Numbered(10);
  clock->step = 1000;  // every clock read is a second later
  line->sendWhenEmpty = 0;
  EXPECT_EQ(conn->Send(data.data(), 10), -1);
  EXPECT_EQ(line->sendCalls.size(), 3u);  // at 1000 and 2000 ms it tries again
  // Giving up sets the last error to NET_ERROR_CLOSED.
  EXPECT_EQ(conn->GetLastError().Code(), NET_ERROR_CLOSED);

  // The next failure of the wrapped connection is the last error again.
  line->lastError = Error(NET_ERROR_IO);
  line->FeedResult(-1);
  unsigned char buf[2048];
  EXPECT_EQ(conn->Receive(buf, 2048), -1);
  // A failed direct read replaces the remembered error with the line's own.
  EXPECT_EQ(conn->GetLastError().Code(), NET_ERROR_IO);
}

TEST_F(BufferedConnection, ANetworkConnectionIsGivenUpOnlyAfterThirtySecondsWithoutAByte) {
  conn = std::make_unique<TBufferedConnection>(new FakeConnection(line), new FakeTimer(clock, 0),
                                               TBufferedConnection::kNetworkStallLimitMsec);
  const Bytes data = Numbered(10);
  clock->step = 1000;
  line->sendSteps = std::deque<int>(29, 0);  // 29 s without a byte, then one byte
  line->sendSteps.push_back(1);
  line->sendWhenEmpty = 0;  // then nothing more, ever
  // The one byte after 29 seconds restarts the limit, so a second 30-second stretch passes before
  // Send gives up.
  EXPECT_EQ(conn->Send(data.data(), 10), -1);
  EXPECT_EQ(line->sendCalls.size(), 30u + 30u);  // a try each second for 30 s, twice
  EXPECT_EQ(line->sent, Bytes(data.begin(), data.begin() + 1));
  EXPECT_EQ(conn->GetLastError().Code(), NET_ERROR_CLOSED);
}

TEST_F(BufferedConnection, ProgressRestartsTheStallLimit) {
  const Bytes data = Numbered(30);
  clock->step = 1000;
  // Two seconds without progress, some bytes, two more seconds, the rest:
  // never three seconds in a row.
  line->sendSteps = {0, 0, 10, 0, 0};
  // Each stall lasts two clock steps, short of the limit reached in three, so all 30 bytes go
  // through.
  EXPECT_EQ(conn->Send(data.data(), 30), 30);
  EXPECT_EQ(line->sent, data);
}

TEST_F(BufferedConnection, FlushDropsBufferedAndWaitingInput) {
  line->Feed(Numbered(10));
  unsigned char buf[16];
  ASSERT_EQ(conn->Receive(buf, 1), 0);
  // Three of the ten buffered bytes are taken, leaving seven.
  ASSERT_EQ(conn->Receive(buf, 3), 3);
  line->Feed(Numbered(5));
  line->Feed(Numbered(4));
  // Flush drops the seven buffered bytes and the nine waiting on the line.
  conn->FlushInputData();
  EXPECT_EQ(line->Pending(), 0u);

  line->Feed({0xAB});
  // After the flush a read starts afresh with a refill that returns 0, then gives the new byte
  // alone.
  EXPECT_EQ(conn->Receive(buf, 1), 0);
  EXPECT_EQ(conn->Receive(buf, 16), 1);
  EXPECT_EQ(buf[0], 0xAB);
}

TEST_F(BufferedConnection, FlushStopsAtTheLimitWhenInputNeverEnds) {
  line->FeedBytewise(Numbered(10000));
  clock->step = 1000;
  // With each clock read a second later, flushing stops at its time limit instead of draining all
  // 10000 bytes.
  conn->FlushInputData();
  EXPECT_GT(line->Pending(), 9900u);
}

TEST_F(BufferedConnection, ReportsTheWrappedConnectionAndDeletesIt) {
  line->state = CONN_CONNECTING;
  line->peerAddress = 0x0A000005u;
  line->lastError = Error(NET_ERROR_NOT_CONNECTED);
  // State, peer address and last error come straight from the wrapped connection.
  EXPECT_EQ(conn->GetState(), CONN_CONNECTING);
  EXPECT_EQ(conn->GetPeerAddress(), 0x0A000005u);
  EXPECT_EQ(conn->GetLastError().Code(), NET_ERROR_NOT_CONNECTED);

  const int alive = FakeConnection::Alive();
  // Resetting the buffered connection deletes the wrapped one: the line sees it deleted and one
  // fewer FakeConnection is alive.
  conn.reset();
  EXPECT_TRUE(line->deleted);
  EXPECT_EQ(FakeConnection::Alive(), alive - 1);
}

}  // namespace
