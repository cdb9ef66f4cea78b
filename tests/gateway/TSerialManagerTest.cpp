// Serial manager against a scripted terminal (frames in, frames out) and a
// scripted TCP interface: the answer to every request, the order of
// reports, replacement and removal of connections, the pending output of
// each connection and its cap, reading the network only while the serial
// line keeps up, the link going offline, unknown actions.
#include "gateway/TSerialManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "ByteHelpers.h"
#include "SerialStackFixture.h"
#include "foundation/ErrorCodes.h"

namespace {

class ManagerTest : public SerialStackTest {
 protected:
  // A call under socketId whose connection is up and reported.
  std::shared_ptr<FakeLine> Connected(uint32_t socketId) {
    terminal->SendPacket(CallRequest(socketId, 0x7F000001, 8000 + static_cast<unsigned short>(socketId)));
    Settle();
    std::shared_ptr<FakeLine> line = network.lines.back();
    line->state = CONN_CONNECTED;
    Settle();
    EXPECT_EQ(terminal->TakePackets(), Packets{CallResult(socketId, 0)});
    return line;
  }
  // The line falls behind: the terminal stops acknowledging while a
  // download comes on the given connection.
  void FallBehind(FakeLine& download) {
    terminal->answers = false;
    download.Feed(Counting(20 * 1024));
    // A first read that goes to a connection's turn in the round waits a pass.
    for (int i = 0; i < 3 && frameLevel->GetPendingBytes() <= TSerialManager::kReadAhead; ++i) {
      manager->ProcessContinuously();
    }
    ASSERT_GT(frameLevel->GetPendingBytes(), TSerialManager::kReadAhead);
  }
};

// The reset packet starts the link as the first data frame and stays in
// flight until it is acknowledged: a NAK sends it again, and without an
// answer the link starts afresh with it after the frame timer, as long as
// nobody answers (a line without a terminal).
TEST_F(ManagerTest, StartsWithTheResetInFlightUntilItIsAcknowledged) {
  const Bytes resetFrame = {0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20};
  EXPECT_FALSE(frameLevel->IsOnline());
  terminal->keepDataFrames = true;
  terminal->toGateway.clear();  // its answer is lost, and the terminal falls silent
  terminal->answers = false;
  for (int i = 0; i < 5; ++i) manager->ProcessContinuously();
  EXPECT_EQ(terminal->TakePackets(), Packets{ResetPacket()});
  EXPECT_EQ(frameLevel->GetPendingBytes(), ResetPacket().size());  // kept for sending again

  terminal->SendWire(Wire(Frame(kNak, 1, {})));
  for (int i = 0; i < 5; ++i) manager->ProcessContinuously();
  for (int round = 0; round < 3; ++round) {
    clock->now += TFrameLevel::kFrameTimeoutMsec + 1;
    for (int i = 0; i < 5; ++i) manager->ProcessContinuously();
  }
  EXPECT_EQ(terminal->dataFrames, std::vector<Bytes>(4, resetFrame));  // after the first: the NAK's, three restarts'
  EXPECT_FALSE(frameLevel->IsOnline());

  terminal->answers = true;
  terminal->SendWire(Wire(Frame(kAck, 1, {})));
  Settle();
  EXPECT_TRUE(frameLevel->IsOnline());
  EXPECT_EQ(frameLevel->GetPendingBytes(), 0u);
}

TEST_F(ManagerTest, ACallIsReportedWhenConnectedAndBeforeItsData) {
  Start();
  terminal->SendPacket({0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x01, 0xBB});
  Settle();
  ASSERT_EQ(network.calls.size(), 1u);
  EXPECT_EQ(network.calls[0].address, 0x0A000005u);  // 10.0.0.5
  EXPECT_EQ(network.calls[0].port, 443);
  EXPECT_FALSE(network.calls[0].secure);
  EXPECT_EQ(terminal->TakePackets(), Packets{});  // nothing while connecting

  // Connected with data already there: the call result goes first.
  network.lines[0]->state = CONN_CONNECTED;
  network.lines[0]->Feed({0x61, 0x62, 0x63});
  Settle();
  EXPECT_EQ(terminal->TakePackets(),
            (Packets{{0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
                     {0x00, 0x08, 0x07, 0x00, 0x00, 0x00, 0x01, 0x61, 0x62, 0x63}}));
}

TEST_F(ManagerTest, DataFlowsBothWaysInOrder) {
  Start();
  std::shared_ptr<FakeLine> line = Connected(1);
  terminal->SendPacket(DataOut(1, BytesOf("GET / HTTP/1.0\r\n\r\n")));
  Settle();
  EXPECT_EQ(line->sent, BytesOf("GET / HTTP/1.0\r\n\r\n"));

  const Bytes reply = Counting(10000);  // three reads of at most 4096
  line->Feed(reply);
  Settle();
  EXPECT_EQ(terminal->TakePackets(), (Packets{DataIn(1, Slice(reply, 0, 4096)), DataIn(1, Slice(reply, 4096, 4096)),
                                              DataIn(1, Slice(reply, 8192, 1808))}));
}

TEST_F(ManagerTest, BytesTheSocketDoesNotTakeWaitAndGoFirst) {
  Start();
  std::shared_ptr<FakeLine> line = Connected(1);
  line->sendSteps = {3, 0, 0, 2};  // a short write, then a full socket
  terminal->SendPacket(DataOut(1, BytesOf("abcdefgh")));
  terminal->SendPacket(DataOut(1, BytesOf("ijk")));
  Settle();
  EXPECT_EQ(line->sent, BytesOf("abcdefghijk"));
  EXPECT_EQ(terminal->TakePackets(), Packets{});
}

TEST_F(ManagerTest, DataSentWhileConnectingWaitsForTheConnection) {
  Start();
  terminal->SendPacket(CallRequest(4, 0x0A000005, 80));
  terminal->SendPacket(DataOut(4, BytesOf("early")));
  Settle();
  std::shared_ptr<FakeLine> line = network.lines[0];
  EXPECT_TRUE(line->sendCalls.empty());  // never written while connecting
  line->state = CONN_CONNECTED;
  Settle();
  EXPECT_EQ(line->sent, BytesOf("early"));
  EXPECT_EQ(terminal->TakePackets(), Packets{CallResult(4, 0)});
}

TEST_F(ManagerTest, PendingBytesPastTheCapCloseTheConnection) {
  Start();
  std::shared_ptr<FakeLine> line = Connected(1);
  line->sendWhenEmpty = 0;  // a peer that reads nothing
  const Bytes block = Counting(4096);
  for (uint32_t i = 0; i < TConnInfo::kMaxPendingOut / 4096; ++i) terminal->SendPacket(DataOut(1, block));
  Settle();
  EXPECT_FALSE(line->deleted);  // exactly at the cap: kept
  EXPECT_EQ(terminal->TakePackets(), Packets{});

  terminal->SendPacket(DataOut(1, {0x01}));
  Settle();
  EXPECT_TRUE(line->deleted);
  EXPECT_EQ(terminal->TakePackets(), Packets{ConnectionClosed(1)});
}

TEST_F(ManagerTest, AFailedWriteClosesAndReports) {
  Start();
  std::shared_ptr<FakeLine> line = Connected(2);
  line->sendSteps = {-1};
  terminal->SendPacket(DataOut(2, BytesOf("x")));
  Settle();
  EXPECT_TRUE(line->deleted);
  EXPECT_EQ(terminal->TakePackets(), Packets{ConnectionClosed(2)});
}

TEST_F(ManagerTest, ACallUnderAUsedSocketIdReplacesTheOldOneSilently) {
  Start();
  std::shared_ptr<FakeLine> first = Connected(1);
  terminal->SendPacket(CallRequest(1, 0x0A000006, 25));
  Settle();
  EXPECT_TRUE(first->deleted);
  ASSERT_EQ(network.lines.size(), 2u);
  EXPECT_EQ(terminal->TakePackets(), Packets{});  // no kConnectionClosed for the old one
  network.lines[1]->state = CONN_CONNECTED;
  terminal->SendPacket(DataOut(1, BytesOf("to the new one")));
  Settle();
  EXPECT_EQ(network.lines[1]->sent, BytesOf("to the new one"));
  EXPECT_EQ(terminal->TakePackets(), Packets{CallResult(1, 0)});
}

TEST_F(ManagerTest, DataForAnUnknownSocketIdIsAnsweredWithClosed) {
  Start();
  terminal->SendPacket(DataOut(7, BytesOf("lost?")));
  Settle();
  EXPECT_EQ(terminal->TakePackets(), (Packets{{0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x07}}));
}

TEST_F(ManagerTest, TwoFailuresAreReportedInTwoPassesLowestIdFirst) {
  Start();
  std::shared_ptr<FakeLine> five = Connected(5);
  std::shared_ptr<FakeLine> three = Connected(3);
  five->state = CONN_CLOSED;
  three->state = CONN_CLOSED;
  // A call makes one pass while the line brings no frame: the terminal
  // acknowledges the first report only after it.
  terminal->answers = false;
  manager->ProcessContinuously();
  EXPECT_TRUE(three->deleted);
  EXPECT_FALSE(five->deleted);
  terminal->answers = true;
  terminal->SendWire(Wire(Frame(kAck, terminal->lastDataSeq, {})));
  manager->ProcessContinuously();
  EXPECT_TRUE(five->deleted);
  Settle();
  EXPECT_EQ(terminal->TakePackets(), (Packets{ConnectionClosed(3), ConnectionClosed(5)}));
}

TEST_F(ManagerTest, APeerThatClosesIsReported) {
  Start();
  std::shared_ptr<FakeLine> line = Connected(1);
  line->Feed(BytesOf("bye"));
  line->FeedResult(-2);
  Settle();
  EXPECT_TRUE(line->deleted);
  EXPECT_EQ(terminal->TakePackets(), (Packets{DataIn(1, BytesOf("bye")), ConnectionClosed(1)}));
}

TEST_F(ManagerTest, CallsAndListensThatFailAtOnceGetTheirCode) {
  struct Case {
    const char* what;
    bool interface;
    unsigned long failure;
    Bytes request;
    Bytes answer;
  };
  const Case cases[] = {
      {"call refused", true, NET_ERROR_OPEN, CallRequest(1, 0x0A000005, 443),
       {0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x4E, 0x21}},
      {"no socket", true, NET_ERROR_SOCKET, CallRequest(2, 0x0A000005, 443), CallResult(2, 20006)},
      {"listen refused", true, NET_ERROR_LISTEN, ListenRequest(3, 8080), CallResult(3, 20008)},
      {"no TCP interface, call", false, 0, CallRequest(4, 0x0A000005, 443), CallResult(4, 20011)},
      {"no TCP interface, listen", false, 0, ListenRequest(5, 8080), CallResult(5, 20011)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    network.failWith = c.failure;
    Build(c.interface ? &network : nullptr);
    Start();
    terminal->SendPacket(c.request);
    Settle();
    EXPECT_EQ(terminal->TakePackets(), Packets{c.answer});
  }
  EXPECT_TRUE(network.lines.empty());
}

TEST_F(ManagerTest, AFailedCallUnderAUsedIdLeavesNothingThere) {
  Start();
  std::shared_ptr<FakeLine> line = Connected(1);
  network.failWith = NET_ERROR_OPEN;
  terminal->SendPacket(CallRequest(1, 0x0A000005, 443));
  terminal->SendPacket(DataOut(1, BytesOf("x")));
  Settle();
  EXPECT_TRUE(line->deleted);
  EXPECT_EQ(terminal->TakePackets(), (Packets{CallResult(1, NET_ERROR_OPEN), ConnectionClosed(1)}));
}

TEST_F(ManagerTest, AListenIsReportedWithThePeerAddressReversedAndPortZero) {
  Start();
  terminal->SendPacket(ListenRequest(1, 8080));
  Settle();
  ASSERT_EQ(network.listens, std::vector<unsigned short>{8080});
  EXPECT_EQ(terminal->TakePackets(), Packets{});  // nothing until a peer comes
  // Peer 10.0.0.5 as the socket layer stores it: 0A 00 00 05 in memory,
  // read as a number on this little-endian host.
  network.lines[0]->peerAddress = 0x0500000A;
  network.lines[0]->state = CONN_CONNECTED;
  Settle();
  EXPECT_EQ(terminal->TakePackets(),
            (Packets{{0x00, 0x0B, 0x03, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x0A, 0x00, 0x00}}));
}

TEST_F(ManagerTest, CloseRequestsCloseSilently) {
  Start();
  std::shared_ptr<FakeLine> line = Connected(1);
  terminal->SendPacket(CloseRequest(9));  // unknown: nothing changes
  terminal->SendPacket(CloseRequest(1));
  Settle();
  EXPECT_TRUE(line->deleted);
  EXPECT_EQ(terminal->TakePackets(), Packets{});
}

TEST_F(ManagerTest, AResetClosesEveryConnectionAndSendsNothing) {
  Start();
  std::shared_ptr<FakeLine> one = Connected(1);
  std::shared_ptr<FakeLine> two = Connected(2);
  terminal->SendPacket(ListenRequest(3, 9000));
  Settle();
  terminal->SendPacket({0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00});
  Settle();
  for (const auto& line : network.lines) EXPECT_TRUE(line->deleted);
  EXPECT_EQ(terminal->TakePackets(), Packets{});
  terminal->SendPacket(DataOut(1, BytesOf("x")));  // gone for good
  Settle();
  EXPECT_EQ(terminal->TakePackets(), Packets{ConnectionClosed(1)});
}

// A packet of many portions is taken in one call while the terminal keeps
// up: each ACK is followed at once by the next portion, not by the next
// call. Frames that complete no packet end a call after kFrameCyclesPerCall.
TEST_F(ManagerTest, PortionsThatFollowEachOtherAreTakenInOneCall) {
  Start();
  std::shared_ptr<FakeLine> line = Connected(1);
  const Bytes data = Counting(4000);  // 16 portions
  terminal->SendPacket(DataOut(1, data));
  EXPECT_TRUE(manager->ProcessContinuously());
  EXPECT_EQ(line->sent, data);

  for (int i = 0; i < 100; ++i) terminal->SendWire(Wire(Frame(kAck, 0x77, {})));  // answers nothing
  const uint32_t before = frameLevel->FramesTaken();
  EXPECT_FALSE(manager->ProcessContinuously());
  EXPECT_EQ(frameLevel->FramesTaken() - before, TSerialManager::kFrameCyclesPerCall);
  Settle();
  EXPECT_EQ(frameLevel->FramesTaken() - before, 100u);
}

// Action 0 too, which is also what a call sees while no packet is whole.
TEST_F(ManagerTest, AnUnknownActionEndsTheCallAndTheNextPacketWaits) {
  Start();
  const Bytes actions = {0x42, 0x00};
  for (const unsigned char action : actions) {
    Bytes both = Packet(action, 1, {0x01, 0x02});
    const Bytes next = DataOut(6, {0x01});
    both.insert(both.end(), next.begin(), next.end());
    terminal->SendPacket(both);  // one frame with both packets
    EXPECT_FALSE(manager->ProcessContinuously()) << int{action};  // the unknown one; the data-out stays
    ASSERT_TRUE(terminal->toGateway.empty());
    EXPECT_TRUE(manager->ProcessContinuously()) << int{action};   // handled now
    Settle();
    EXPECT_EQ(terminal->TakePackets(), Packets{ConnectionClosed(6)}) << int{action};
  }
}

TEST_F(ManagerTest, TheNetworkIsReadOnlyWhileTheSerialLineKeepsUp) {
  Start();
  std::shared_ptr<FakeLine> line = Connected(1);
  std::shared_ptr<FakeLine> other = Connected(2);
  terminal->answers = false;  // the terminal falls behind
  const Bytes download = Counting(200 * 1024);
  line->Feed(download);
  other->Feed(BytesOf("small"));
  for (int i = 0; i < 200; ++i) {
    const size_t before = line->receiveCalls.size();
    manager->ProcessContinuously();
    EXPECT_LE(line->receiveCalls.size() - before, TSerialManager::kReceivesPerPass);
    EXPECT_LE(frameLevel->GetPendingBytes(), TFrameLevel::kBacklogLimit + 4101);
  }
  EXPECT_GT(line->Pending(), download.size() / 2);  // left in the socket

  // The terminal answers again, the unanswered portion first; everything
  // follows, whole and in order.
  terminal->answers = true;
  terminal->SendWire(Wire(Frame(kAck, terminal->lastDataSeq, {})));
  Settle();
  Bytes received;
  bool smallSeen = false;
  for (const Bytes& packet : terminal->TakePackets()) {
    if (packet == DataIn(2, BytesOf("small"))) {
      smallSeen = true;
    } else {
      ASSERT_EQ(Slice(packet, 0, 7), Slice(DataIn(1, Slice(packet, 7, packet.size() - 7)), 0, 7));
      received.insert(received.end(), packet.begin() + 7, packet.end());
    }
  }
  EXPECT_TRUE(smallSeen);
  EXPECT_EQ(received, download);
}

TEST_F(ManagerTest, DataFromANetworkWhileTheLinkIsOfflineCloseTheConnection) {
  Start();
  std::shared_ptr<FakeLine> line = Connected(1);
  terminal->answers = false;
  line->Feed(Counting(5000));  // two portions' worth and more: the queue holds data
  manager->ProcessContinuously();
  clock->now += TFrameLevel::kFrameTimeoutMsec + 1;  // the frame timer runs out: offline
  line->Feed(BytesOf("more"));
  for (int i = 0; i < 5; ++i) manager->ProcessContinuously();
  EXPECT_FALSE(frameLevel->IsOnline());
  EXPECT_TRUE(line->deleted);
}

TEST_F(ManagerTest, ControlPacketsPassTheBacklogCeiling) {
  Start();
  terminal->answers = false;  // nothing drains
  // The client role fills the frame level with data up to its ceiling.
  for (int i = 0; i < 1000 && manager->SendData(Data(DataOut(99, Counting(255)))); ++i) {
  }
  const uint32_t room = TFrameLevel::kMaxPendingBytes - frameLevel->GetPendingBytes();
  ASSERT_GT(room, DataOut(99, {}).size());
  manager->SendData(Data(DataOut(99, Counting(room - DataOut(99, {}).size()))));
  const uint32_t full = frameLevel->GetPendingBytes();
  ASSERT_EQ(full, TFrameLevel::kMaxPendingBytes);
  EXPECT_FALSE(manager->SendData(Data(DataOut(99, {0x01}))));

  // A call of the terminal connects: its report is queued all the same.
  terminal->SendPacket(CallRequest(1, 0x7F000001, 8001));
  for (int i = 0; i < 10; ++i) manager->ProcessContinuously();
  ASSERT_EQ(network.lines.size(), 1u);
  network.lines[0]->state = CONN_CONNECTED;
  manager->ProcessContinuously();
  EXPECT_EQ(frameLevel->GetPendingBytes(), full + CallResult(1, 0).size());

  // The terminal answers again: everything comes, the report last.
  terminal->answers = true;
  terminal->SendWire(Wire(Frame(kAck, terminal->lastDataSeq, {})));
  Settle();
  const Packets heard = terminal->TakePackets();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), CallResult(1, 0));
}

// A fault that loses data the terminal was reading ends the session as at
// a fresh start, in stream mode too: the connections go without a report,
// and the next data frame is the reset packet with seq 1, byte for byte.
TEST_F(ManagerTest, AFaultThatLosesDataRestartsTheSession) {
  struct Case {
    const char* what;
    bool streamMode;
    bool byTimer;  // else by the third NAK
  };
  const Case cases[] = {
      {"third NAK", false, false},
      {"frame timer", false, true},
      {"third NAK, stream mode", true, false},
      {"frame timer, stream mode", true, true},
  };
  const Bytes freshReset = {0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x3B, 0x20};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(&network);
    terminal->keepDataFrames = true;
    Start();
    manager->SetStreamMode(c.streamMode);
    std::shared_ptr<FakeLine> download = Connected(1);
    std::shared_ptr<FakeLine> idle = Connected(2);
    terminal->answers = false;
    download->Feed(Counting(3000));
    for (int i = 0; i < 2; ++i) manager->ProcessContinuously();  // a first read waits for its turn in the round
    ASSERT_GT(frameLevel->GetPendingBytes(), 0u);
    const size_t before = terminal->dataFrames.size();
    if (c.byTimer) {
      clock->now += TFrameLevel::kFrameTimeoutMsec + 1;
    } else {
      for (int nak = 0; nak < 3; ++nak) {
        terminal->SendWire(Wire(Frame(kNak, terminal->lastDataSeq, {})));
        for (int i = 0; i < 3; ++i) manager->ProcessContinuously();
      }
    }
    for (int i = 0; i < 3; ++i) manager->ProcessContinuously();
    EXPECT_TRUE(download->deleted);
    EXPECT_TRUE(idle->deleted);
    // The NAKed portion went out twice more; then the session's first frame.
    const std::vector<Bytes> frames(terminal->dataFrames.begin() + static_cast<long>(before),
                                    terminal->dataFrames.end());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), freshReset);
    EXPECT_EQ(frames.size(), c.byTimer ? 1u : 3u);

    // The terminal starts its packets afresh too; a new call is served.
    terminal->answers = true;
    terminal->SendWire(Wire(Frame(kAck, 1, {})));
    terminal->partialPacket.clear();
    terminal->TakePackets();
    Settle();
    EXPECT_EQ(terminal->TakePackets(), Packets{});
    Connected(3);
  }
}

TEST_F(ManagerTest, ProcessRunsOnlyOnceThePumpPeriodHasPassed) {
  Start();
  terminal->SendPacket(DataOut(3, {0x01}));
  clock->now += TSerialManager::kPumpPeriodMsec - 1;
  EXPECT_FALSE(manager->Process());  // the period started with the manager: not yet
  clock->now += 1;
  // Each call that finds the period over starts the next one; the packet
  // may need more than one cycle to come through the read-ahead buffer.
  bool handled = manager->Process();
  for (int i = 0; i < 10 && !handled; ++i) {
    EXPECT_FALSE(manager->Process());
    clock->now += TSerialManager::kPumpPeriodMsec;
    handled = manager->Process();
  }
  EXPECT_TRUE(handled);
  EXPECT_FALSE(manager->Process());  // a new period has begun
  Settle();
  EXPECT_EQ(terminal->TakePackets(), Packets{ConnectionClosed(3)});
}

TEST_F(ManagerTest, WaitingForAnOnlineLinkTakesOneCycle) {
  Start();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager->WaitInterfaceReady());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// The socket ids of the terminal's kDataIn packets, in the order heard, and
// the payload each connection delivered.
struct Heard {
  std::vector<uint32_t> order;
  std::map<uint32_t, Bytes> data;
};
Heard Sorted(const Packets& packets) {
  Heard heard;
  for (const Bytes& packet : packets) {
    if (packet.size() < 7 || packet[2] != 7) continue;
    const uint32_t id = uint32_t{packet[3]} << 24 | uint32_t{packet[4]} << 16 | uint32_t{packet[5]} << 8 | packet[6];
    heard.order.push_back(id);
    Bytes& data = heard.data[id];
    data.insert(data.end(), packet.begin() + 7, packet.end());
  }
  return heard;
}

// Each pass over the connections begins after the one read last and goes
// round: connections with data take turns, one packet each, whatever their
// socket ids, and each stream arrives whole and in order.
TEST_F(ManagerTest, ConnectionsWithDataTakeTurnsFromTheOneReadLast) {
  struct Case {
    const char* what;
    std::vector<uint32_t> readFirst;  // sockets read alone before the rest
    std::vector<uint32_t> turns;      // the order of the turns that follow
  };
  const std::vector<Case> cases = {
      {"none read yet", {}, {1, 2, 3}},
      {"3 read last: round to 1", {3}, {1, 2, 3}},
      {"2 read last", {2}, {3, 1, 2}},
  };
  constexpr size_t kTurns = 4;
  const size_t amount = kTurns * TSerialManager::kSharedReceiveChunk;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(&network);
    Start();
    std::shared_ptr<FakeLine> lines[] = {Connected(1), Connected(2), Connected(3)};
    // More than a sparse turn carries, so it is read in a turn of the round.
    const Bytes first = Counting(TSerialManager::kSparseQuantum + 1, 0xF0);
    for (const uint32_t id : c.readFirst) {
      lines[id - 1]->Feed(first);
      Settle();
      EXPECT_EQ(terminal->TakePackets(), Packets{DataIn(id, first)});
    }
    for (uint32_t id = 1; id <= 3; ++id) lines[id - 1]->Feed(Counting(amount, static_cast<unsigned char>(id)));
    Settle();
    const Heard heard = Sorted(terminal->TakePackets());
    std::vector<uint32_t> expected;
    for (size_t turn = 0; turn < kTurns; ++turn) expected.insert(expected.end(), c.turns.begin(), c.turns.end());
    EXPECT_EQ(heard.order, expected);
    for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(heard.data.at(id), Counting(amount, static_cast<unsigned char>(id)));
  }
}

// What one connection has queued ahead of another's packet is bounded:
// a quiet connection's few bytes go out after at most a few portions of a
// download on another, and the download goes on whole.
TEST_F(ManagerTest, AQuietConnectionWaitsBehindAFewPortionsOnly) {
  for (const bool quietFirst : {true, false}) {
    SCOPED_TRACE(quietFirst ? "quiet socket 1, download on 2" : "download on socket 1, quiet 2");
    Build(&network);
    Start();
    const uint32_t quietId = quietFirst ? 1 : 2;
    const uint32_t downloadId = quietFirst ? 2 : 1;
    std::shared_ptr<FakeLine> first = Connected(1);
    std::shared_ptr<FakeLine> second = Connected(2);
    std::shared_ptr<FakeLine> quiet = quietFirst ? first : second;
    std::shared_ptr<FakeLine> download = quietFirst ? second : first;
    const Bytes bulk = Counting(200 * 1024);
    download->Feed(bulk);
    // The download is under way (its first read waits a pass for its turn
    // in the round): a call takes a few dozen portions.
    for (int i = 0; i < 2; ++i) manager->ProcessContinuously();
    Heard heard = Sorted(terminal->TakePackets());
    ASSERT_FALSE(heard.order.empty());
    ASSERT_GT(download->Pending(), bulk.size() / 2);
    quiet->Feed(BytesOf("reply"));
    Settle();
    const Packets rest = terminal->TakePackets();
    const auto reply = std::find(rest.begin(), rest.end(), DataIn(quietId, BytesOf("reply")));
    ASSERT_NE(reply, rest.end());
    size_t ahead = 0;
    for (auto packet = rest.begin(); packet != reply; ++packet) ahead += packet->size();
    // What was queued when the reply came (two portions and a read of a
    // shared line), and the packet under way then: 18 portions at most, a
    // few hundred milliseconds at 115200 baud.
    EXPECT_LE(ahead, 18u * 255u);
    const Heard after = Sorted(rest);
    Bytes whole = heard.data[downloadId];
    whole.insert(whole.end(), after.data.at(downloadId).begin(), after.data.at(downloadId).end());
    EXPECT_EQ(whole, bulk);
  }
}

// While the line is behind, a connection the terminal knows of with
// nothing to write is not asked for its state; once the line has caught
// up it is, and its end is reported.
TEST_F(ManagerTest, IdleConnectionsAreLeftAloneWhileTheLineIsBehind) {
  Start();
  std::shared_ptr<FakeLine> download = Connected(1);
  std::shared_ptr<FakeLine> idle = Connected(2);
  FallBehind(*download);
  idle->state = CONN_CLOSED;
  const size_t asked = idle->stateCalls;
  for (int i = 0; i < 20; ++i) manager->ProcessContinuously();
  EXPECT_EQ(idle->stateCalls, asked);
  EXPECT_FALSE(idle->deleted);

  terminal->answers = true;
  terminal->SendWire(Wire(Frame(kAck, terminal->lastDataSeq, {})));
  Settle();
  EXPECT_GT(idle->stateCalls, asked);
  EXPECT_TRUE(idle->deleted);
  const Packets heard = terminal->TakePackets();
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(std::count(heard.begin(), heard.end(), ConnectionClosed(2)), 1);
}

// A terminal that answers at once has the ACK of the portion in flight
// waiting when the next read is handed to the frame level: a download, on
// one connection or on several, still goes out in whole portions, the
// rest of one packet together with the start of the next, but for the
// very last portion.
TEST_F(ManagerTest, ADownloadGoesOutInWholePortions) {
  for (const uint32_t connections : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(connections) + " connection(s)");
    Build(&network);
    Start();
    std::vector<std::shared_ptr<FakeLine>> lines;
    for (uint32_t id = 1; id <= connections; ++id) lines.push_back(Connected(id));
    const Bytes bulk = Counting(30000);  // not a multiple of a read, a packet or a portion
    for (const auto& line : lines) line->Feed(bulk);
    terminal->keepDataFrames = true;
    Settle();
    ASSERT_FALSE(terminal->dataFrames.empty());
    size_t shortFrames = 0;
    for (size_t i = 0; i + 1 < terminal->dataFrames.size(); ++i) {
      if (terminal->dataFrames[i][2] != TFrameLevel::kMaxPortion) ++shortFrames;
    }
    EXPECT_EQ(shortFrames, 0u) << "of " << terminal->dataFrames.size() << " frames";
    const Heard heard = Sorted(terminal->TakePackets());
    for (uint32_t id = 1; id <= connections; ++id) EXPECT_EQ(heard.data.at(id), bulk);
  }
}

// Reads take whole chunks however many connections are open, so a MiB
// costs as many reads with several as with one; while others share the
// line, a turn sends at most kSharedReceiveChunk of it and the rest goes at
// the connection's next turn, after the others', and before its end.
TEST_F(ManagerTest, AReadOfASharedLineGoesOutInTurns) {
  Start();
  std::shared_ptr<FakeLine> first = Connected(1);
  std::shared_ptr<FakeLine> second = Connected(2);
  const Bytes one = Counting(2 * TSerialManager::kReceiveChunk, 1);
  const Bytes two = Counting(TSerialManager::kReceiveChunk, 2);
  first->Feed(one);
  first->FeedResult(-2);  // the peer closes after its bytes
  second->Feed(two);
  Settle();
  for (const auto& line : {first, second}) {
    for (const uint32_t size : line->receiveCalls) EXPECT_EQ(size, TSerialManager::kReceiveChunk);
  }
  constexpr uint32_t kTurn = TSerialManager::kSharedReceiveChunk;
  EXPECT_EQ(terminal->TakePackets(),
            (Packets{DataIn(1, Slice(one, 0, kTurn)), DataIn(2, Slice(two, 0, kTurn)),
                     DataIn(1, Slice(one, kTurn, kTurn)), DataIn(2, Slice(two, kTurn, kTurn)),
                     DataIn(1, Slice(one, 2 * kTurn, kTurn)), DataIn(1, Slice(one, 3 * kTurn, kTurn)),
                     ConnectionClosed(1)}));
  EXPECT_TRUE(first->deleted);
}

// While the line is behind, the pass over the connections is left out
// when none needs it; a connection that does is still served then: a new
// call is reported, and the terminal's bytes that a socket did not take
// are written.
TEST_F(ManagerTest, AConnectionThatNeedsATurnGetsItWhileTheLineIsBehind) {
  for (const bool newCall : {true, false}) {
    SCOPED_TRACE(newCall ? "a new call" : "bytes for a socket");
    Build(&network);
    Start();
    std::shared_ptr<FakeLine> download = Connected(1);
    std::shared_ptr<FakeLine> other = Connected(2);
    FallBehind(*download);
    for (int i = 0; i < 5; ++i) manager->ProcessContinuously();
    if (newCall) {
      terminal->SendPacket(CallRequest(3, 0x7F000001, 8003));
      for (int i = 0; i < 5; ++i) manager->ProcessContinuously();
      ASSERT_EQ(network.lines.size(), 3u);
      network.lines.back()->state = CONN_CONNECTED;
      const size_t asked = network.lines.back()->stateCalls;
      for (int i = 0; i < 5; ++i) manager->ProcessContinuously();
      EXPECT_GT(network.lines.back()->stateCalls, asked);
    } else {
      other->sendSteps = {3};  // takes three bytes now, the rest later
      terminal->SendPacket(DataOut(2, BytesOf("request")));
      for (int i = 0; i < 5; ++i) manager->ProcessContinuously();
      EXPECT_EQ(other->sent, BytesOf("request"));
    }
    EXPECT_GT(frameLevel->GetPendingBytes(), TSerialManager::kReadAhead);
    terminal->answers = true;
    terminal->SendWire(Wire(Frame(kAck, terminal->lastDataSeq, {})));
    Settle();
    const Packets heard = terminal->TakePackets();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), CallResult(3, 0)), newCall ? 1 : 0);
  }
}

// A connection with little to send goes before the busy ones, as a sparse
// flow does in fq_codel: a short reply after a quiet spell waits behind no
// more than what was queued for the line when it came (the read-ahead and
// a busy turn's packet, and the packet under way), however many connections
// are busy and wherever the round stands. The busy ones keep their turns in
// the round, so their shares stay equal, and every stream arrives whole.
TEST_F(ManagerTest, ASparseConnectionGoesBeforeTheBusyOnes) {
  Start();
  constexpr uint32_t kBusy = 8;
  constexpr uint32_t kQuiet = 5;  // among the busy ones' ids
  constexpr size_t kPacketHeader = 7;
  std::map<uint32_t, std::shared_ptr<FakeLine>> lines;
  for (uint32_t id = 1; id <= kBusy + 1; ++id) lines[id] = Connected(id);
  const Bytes bulk = Counting(256 * 1024);
  for (auto& [id, line] : lines) {
    if (id != kQuiet) line->Feed(bulk);
  }
  for (int i = 0; i < 3; ++i) manager->ProcessContinuously();
  Packets heard = terminal->TakePackets();
  const size_t most = TSerialManager::kReadAhead + 2 * (TSerialManager::kSharedReceiveChunk + kPacketHeader);
  for (unsigned char round = 0; round < 2 * kBusy; ++round) {
    SCOPED_TRACE("reply " + std::to_string(round));
    for (uint32_t i = 0; i <= round % kBusy; ++i) manager->ProcessContinuously();  // the round stands elsewhere each time
    const Packets before = terminal->TakePackets();
    heard.insert(heard.end(), before.begin(), before.end());
    const Bytes reply = Counting(32, round);
    lines[kQuiet]->Feed(reply);
    size_t ahead = 0;
    bool replied = false;
    for (int i = 0; i < 1000 && !replied; ++i) {
      manager->ProcessContinuously();
      for (const Bytes& packet : terminal->TakePackets()) {
        heard.push_back(packet);
        replied = replied || packet == DataIn(kQuiet, reply);
        if (!replied) ahead += packet.size();
      }
    }
    ASSERT_TRUE(replied);
    EXPECT_LE(ahead, most);
  }
  std::map<uint32_t, size_t> turns;
  for (const uint32_t id : Sorted(heard).order) ++turns[id];
  ASSERT_EQ(turns[kQuiet], 2 * kBusy);
  turns.erase(kQuiet);
  const auto [least, busiest] = std::minmax_element(turns.begin(), turns.end(),
                                                    [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_LE(busiest->second - least->second, 1u) << "busy connections' turns differ";

  Settle();
  const Packets rest = terminal->TakePackets();
  heard.insert(heard.end(), rest.begin(), rest.end());
  const Heard all = Sorted(heard);
  for (uint32_t id = 1; id <= kBusy + 1; ++id) {
    if (id != kQuiet) {
      EXPECT_EQ(all.data.at(id), bulk) << "socket " << id;
    }
  }
}

// While the line is behind, a pass still asks a connection that needs a
// turn (here one whose socket has the terminal's bytes to take) but leaves
// every other alone: a connection the terminal knows of with nothing to
// write is not even polled, and its end is reported once the line has
// caught up, after the data before it.
TEST_F(ManagerTest, WhileTheLineIsBehindAPassLeavesTheConnectionsThatNeedNoTurn) {
  Start();
  std::shared_ptr<FakeLine> download = Connected(1);
  std::shared_ptr<FakeLine> idle = Connected(2);
  std::shared_ptr<FakeLine> writer = Connected(3);
  writer->sendWhenEmpty = 0;  // takes nothing for now
  terminal->SendPacket(DataOut(3, BytesOf("request")));
  Settle();
  FallBehind(*download);
  idle->state = CONN_CLOSED;
  const size_t idleAsked = idle->stateCalls;
  const size_t writerAsked = writer->sendCalls.size();
  for (int i = 0; i < 20; ++i) manager->ProcessContinuously();
  EXPECT_GT(writer->sendCalls.size(), writerAsked);  // the passes went on
  EXPECT_EQ(idle->stateCalls, idleAsked);
  EXPECT_FALSE(idle->deleted);

  writer->sendWhenEmpty = FakeLine::kTakeAll;
  terminal->answers = true;
  terminal->SendWire(Wire(Frame(kAck, terminal->lastDataSeq, {})));
  Settle();
  EXPECT_EQ(writer->sent, BytesOf("request"));
  EXPECT_TRUE(idle->deleted);
  const Packets heard = terminal->TakePackets();
  EXPECT_EQ(std::count(heard.begin(), heard.end(), ConnectionClosed(2)), 1);
}

// However a connection ends, its host learns whether its bytes got through:
// one with bytes undelivered, either way, is closed with a reset; one whose
// exchange was finished, in order.
TEST_F(ManagerTest, AConnectionEndedWithBytesUndeliveredIsResetAndAFinishedOneClosedInOrder) {
  enum class End { kSessionRestart, kCloseRequest, kTerminalReset, kStackGone };
  enum class Undelivered { kToTerminal, kToHost };
  struct Case {
    const char* what;
    End end;
    Undelivered undelivered;
  };
  const Case cases[] = {
      {"session restart, reply unacknowledged", End::kSessionRestart, Undelivered::kToTerminal},
      {"session restart, request not taken", End::kSessionRestart, Undelivered::kToHost},
      {"close request, reply unacknowledged", End::kCloseRequest, Undelivered::kToTerminal},
      {"close request, request not taken", End::kCloseRequest, Undelivered::kToHost},
      {"terminal's reset, reply unacknowledged", End::kTerminalReset, Undelivered::kToTerminal},
      {"terminal's reset, request not taken", End::kTerminalReset, Undelivered::kToHost},
      {"stack gone, reply unacknowledged", End::kStackGone, Undelivered::kToTerminal},
      {"stack gone, request not taken", End::kStackGone, Undelivered::kToHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(&network);
    Start();
    std::shared_ptr<FakeLine> done = Connected(1);
    std::shared_ptr<FakeLine> busy = Connected(2);
    terminal->SendPacket(DataOut(1, BytesOf("request")));
    done->Feed(BytesOf("reply"));
    Settle();
    ASSERT_EQ(done->sent, BytesOf("request"));
    ASSERT_EQ(terminal->TakePackets(), Packets{DataIn(1, BytesOf("reply"))});

    if (c.undelivered == Undelivered::kToHost) {
      busy->sendWhenEmpty = 0;  // a host that reads nothing
      terminal->SendPacket(DataOut(2, BytesOf("request")));
      Settle();
      ASSERT_EQ(busy->sent, Bytes());
    }
    terminal->answers = false;
    // The session restart needs bytes the terminal never acknowledges.
    if (c.undelivered == Undelivered::kToTerminal || c.end == End::kSessionRestart) busy->Feed(Counting(2000));
    for (int i = 0; i < 3; ++i) manager->ProcessContinuously();
    switch (c.end) {
      case End::kSessionRestart:
        clock->now += TFrameLevel::kFrameTimeoutMsec + 1;
        break;
      case End::kCloseRequest:
        terminal->SendPacket(CloseRequest(1));
        terminal->SendPacket(CloseRequest(2));
        break;
      case End::kTerminalReset:
        terminal->SendPacket(ResetPacket());
        break;
      case End::kStackGone:
        manager.reset();
        break;
    }
    for (int i = 0; manager && i < 10; ++i) manager->ProcessContinuously();
    EXPECT_TRUE(done->deleted);
    EXPECT_FALSE(done->resetOnClose);
    EXPECT_TRUE(busy->deleted);
    EXPECT_TRUE(busy->resetOnClose);
  }
}

// The terminal gives up a packet half sent and starts its link afresh with
// a kReset in a data frame with seq 1: what came of the old packet is
// dropped and the packets after the reset are read in step. A frame with
// seq 1 that begins otherwise (numbering wrapped) is read on as usual.
TEST_F(ManagerTest, AResetAtSeqOneDropsAPacketGivenUpHalfSent) {
  Start();
  std::shared_ptr<FakeLine> first = Connected(1);
  const Bytes half = Slice(DataOut(1, Counting(600)), 0, 300);
  terminal->SendWire(Wire(DataFrame(0x30, Slice(half, 0, 255))));
  terminal->SendWire(Wire(DataFrame(0x31, Slice(half, 255, 45))));
  Bytes fresh = ResetPacket();
  const Bytes call = CallRequest(2, 0x7F000001, 8002);
  fresh.insert(fresh.end(), call.begin(), call.end());
  terminal->SendWire(Wire(DataFrame(1, fresh)));
  Settle();
  EXPECT_TRUE(first->deleted);
  EXPECT_EQ(first->sent, Bytes());
  ASSERT_EQ(network.lines.size(), 2u);
  network.lines.back()->state = CONN_CONNECTED;
  Settle();
  EXPECT_EQ(terminal->TakePackets(), Packets{CallResult(2, 0)});

  // Seq 1 again, in the middle of a packet: its bytes are the packet's.
  const Bytes data = DataOut(2, Counting(300, 9));
  terminal->SendWire(Wire(DataFrame(0xFF, Slice(data, 0, 255))));
  terminal->SendWire(Wire(DataFrame(0x00, Slice(data, 255, 40))));
  terminal->SendWire(Wire(DataFrame(0x01, Slice(data, 295, data.size() - 295))));
  Settle();
  EXPECT_EQ(network.lines.back()->sent, Counting(300, 9));
}

// Seq 1 after seq 0 is the numbering going round, also when the frame's
// payload begins with the bytes of a kReset: they are the upload's.
TEST_F(ManagerTest, AResetLookAlikeAtSeqOneAfterSeqZeroIsData) {
  Start();
  std::shared_ptr<FakeLine> line = Connected(1);
  Bytes upload = Counting(2000);
  const Bytes lookAlike = {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00};
  const Bytes packet = DataOut(1, upload);
  // Frames 254, 255, 0, 1, ...: the frame with seq 1 begins at packet byte 3 * 255.
  const size_t at = 3 * TerminalSide::kMaxPayload - (packet.size() - upload.size());
  std::copy(lookAlike.begin(), lookAlike.end(), upload.begin() + static_cast<long>(at));
  const Bytes fixed = DataOut(1, upload);
  unsigned char seq = 254;
  for (size_t pos = 0; pos < fixed.size(); pos += TerminalSide::kMaxPayload, ++seq) {
    terminal->SendWire(Wire(DataFrame(seq, Slice(fixed, pos, std::min(TerminalSide::kMaxPayload, fixed.size() - pos)))));
  }
  Settle();
  EXPECT_FALSE(line->deleted);
  EXPECT_EQ(line->sent, upload);
  EXPECT_EQ(terminal->TakePackets(), Packets{});
}

}  // namespace
