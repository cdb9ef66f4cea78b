// Client connections over the serial link against a scripted terminal: the
// requests the far side sees, the states its answers lead to, sending in
// kDataOut pieces and at the pace of the serial line, receiving what was
// buffered after a close, unregistering, surviving the manager; and the
// loopback connections of low ports.
#include "gateway/TSerialOutConnection.h"

#include <gtest/gtest.h>

#include <memory>

#include "SerialStackFixture.h"
#include "foundation/ErrorCodes.h"

namespace {

class ClientTest : public SerialStackTest {
 protected:
  // Runs the base fixture's setup first and then Start, so every test in this group begins with
  // the stack already started and the scripted terminal ready to answer.
  void SetUp() override {
    SerialStackTest::SetUp();
    Start();
  }

  // Polls the state (which pumps the stack) until it is want.
  static CONNSTATE PollUntil(IConnection& connection, CONNSTATE want) {
    CONNSTATE state = connection.GetState();
    // Polls at most 1000 more times. It returns the last state seen even when that is not want, so
    // a failing EXPECT shows the state the connection actually reached.
    for (int i = 0; i < 1000 && state != want; ++i) state = connection.GetState();
    return state;
  }
  // A client call under socket id 1 that the terminal has accepted.
  std::unique_ptr<TSerialOutConnection> Connected() {
    // Used as the starting point by most tests. Only the call request is drained from the terminal
    // here, so each test starts with an empty queue of heard packets.
    std::unique_ptr<TSerialOutConnection> call(manager->AddCallingConnection(1, 0x0A000005, 443));
    terminal->SendPacket(CallResult(1, 0));
    EXPECT_EQ(PollUntil(*call, CONN_CONNECTED), CONN_CONNECTED);
    Settle();
    EXPECT_EQ(terminal->TakePackets(), Packets{CallRequest(1, 0x0A000005, 443)});
    return call;
  }
};

TEST_F(ClientTest, ACallAsksTheTerminalAndConnectsOnItsAnswer) {
  std::unique_ptr<TSerialOutConnection> call(manager->AddCallingConnection(1, 0x0A000005, 443));
  Settle();
  EXPECT_EQ(terminal->TakePackets(),
            (Packets{{0x00, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x01, 0xBB}}));
  EXPECT_EQ(call->GetState(), CONN_CONNECTING);
  // Until the terminal answers, the call reports CONNECTING and its last error is
  // NET_ERROR_NOT_CONNECTED, not 0.
  EXPECT_EQ(call->GetLastError().Code(), NET_ERROR_NOT_CONNECTED);
  EXPECT_TRUE(manager->HaveSerialConnections());

  terminal->SendPacket({0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(PollUntil(*call, CONN_CONNECTED), CONN_CONNECTED);
  EXPECT_EQ(call->GetLastError().Code(), 0u);
}

TEST_F(ClientTest, ARefusedCallIsClosedWithTheTerminalsCode) {
  std::unique_ptr<TSerialOutConnection> call(manager->AddCallingConnection(1, 0x0A000005, 443));
  // This answer matches the accepting one above except for a nonzero result in its last two bytes.
  // That result alone is what closes the call with NET_ERROR_OPEN.
  terminal->SendPacket({0x00, 0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x4E, 0x21});
  EXPECT_EQ(PollUntil(*call, CONN_CLOSED), CONN_CLOSED);
  EXPECT_EQ(call->GetLastError().Code(), NET_ERROR_OPEN);
  const unsigned char byte = 0x01;
  EXPECT_EQ(call->Send(&byte, 1), -1);
  Settle();
  terminal->TakePackets();
  call.reset();  // closed already: no close request
  Settle();
  EXPECT_EQ(terminal->TakePackets(), Packets{});
  // Even a call that closed without a close request is unregistered once it is deleted.
  EXPECT_FALSE(manager->HaveSerialConnections());
}

TEST_F(ClientTest, SendCutsTheBytesIntoPiecesOf255) {
  std::unique_ptr<TSerialOutConnection> call = Connected();
  const Bytes bytes = Counting(600);
  EXPECT_EQ(call->Send(bytes.data(), 600), 600);
  Settle();
  // 600 bytes are cut into pieces of 255, 255 and 90. Each piece becomes its own DataOut for
  // socket id 1, and the pieces keep their order.
  EXPECT_EQ(terminal->TakePackets(), (Packets{DataOut(1, Slice(bytes, 0, 255)), DataOut(1, Slice(bytes, 255, 255)),
                                              DataOut(1, Slice(bytes, 510, 90))}));
  // A zero-length send returns 0 and queues no empty DataOut.
  EXPECT_EQ(call->Send(bytes.data(), 0), 0);
  Settle();
  EXPECT_EQ(terminal->TakePackets(), Packets{});
}

TEST_F(ClientTest, SendingIsAllowedWhileConnecting) {
  // Socket id 3 never gets an answer here. Data sent before the answer still goes out, after the
  // call request.
  std::unique_ptr<TSerialOutConnection> call(manager->AddCallingConnection(3, 0x0A000005, 443));
  const Bytes bytes = BytesOf("hello");
  EXPECT_EQ(call->Send(bytes.data(), 5), 5);
  Settle();
  EXPECT_EQ(terminal->TakePackets(), (Packets{CallRequest(3, 0x0A000005, 443), DataOut(3, bytes)}));
}

TEST_F(ClientTest, SendTakesOnlyWhatTheSerialLineHasRoomFor) {
  std::unique_ptr<TSerialOutConnection> call = Connected();
  terminal->answers = false;
  const Bytes bytes = Counting(40000);
  // The terminal stops acknowledging, so the serial line fills up. Send accepts only as many whole
  // 255-byte pieces as fit and reports that count.
  const int first = call->Send(bytes.data(), 40000);
  ASSERT_GT(first, 0);
  EXPECT_LT(first, 40000);
  EXPECT_EQ(first % 255, 0);  // whole pieces only
  EXPECT_EQ(call->Send(bytes.data() + first, 40000 - first), 0);  // nothing now; not a failure
  EXPECT_EQ(call->GetState(), CONN_CONNECTED);

  terminal->answers = true;
  // Acknowledging the last data frame frees the line, so the loop below can push the remaining
  // bytes in further partial sends.
  terminal->SendWire(Wire(Frame(kAck, terminal->lastDataSeq, {})));
  int sent = first;
  for (int i = 0; i < 100000 && sent < 40000; ++i) {
    const int n = call->Send(bytes.data() + sent, 40000 - static_cast<uint32_t>(sent));
    ASSERT_GE(n, 0);
    sent += n;
  }
  Settle();
  Bytes received;
  // The first 7 bytes of each DataOut packet are skipped. Joined in order, the payloads must give
  // back all 40000 bytes with no gap and no repeat.
  for (const Bytes& packet : terminal->TakePackets()) received.insert(received.end(), packet.begin() + 7, packet.end());
  EXPECT_EQ(received, bytes);
}

TEST_F(ClientTest, SendWithTheLinkOfflineFailsAndCloses) {
  std::unique_ptr<TSerialOutConnection> call = Connected();
  terminal->lineFails = true;  // the next data frame does not go out: offline
  const Bytes bytes = BytesOf("x");
  EXPECT_EQ(call->Send(bytes.data(), 1), -1);
  EXPECT_EQ(call->GetState(), CONN_CLOSED);
}

TEST_F(ClientTest, ReceiveGivesTheBufferedBytesAfterACloseThenFails) {
  std::unique_ptr<TSerialOutConnection> call = Connected();
  terminal->SendPacket(DataIn(1, Counting(10)));
  terminal->SendPacket(ConnectionClosed(1));
  Settle();
  EXPECT_EQ(call->GetState(), CONN_CLOSED);
  unsigned char buffer[4];
  // The 10 buffered bytes come out as reads of 4, 4 and 2. Only the read after that, with the
  // connection closed and the buffer empty, returns -1.
  EXPECT_EQ(call->Receive(buffer, 4), 4);
  EXPECT_EQ(Bytes(buffer, buffer + 4), Counting(4));
  EXPECT_EQ(call->Receive(buffer, 4), 4);
  EXPECT_EQ(call->Receive(buffer, 4), 2);
  EXPECT_EQ(Bytes(buffer, buffer + 2), Counting(2, 8));
  EXPECT_EQ(call->Receive(buffer, 4), -1);
}

TEST_F(ClientTest, ReceiveIsZeroWhileNothingWaits) {
  std::unique_ptr<TSerialOutConnection> call = Connected();
  unsigned char buffer[16];
  // A return of 0 means an open connection with nothing waiting. This is how it differs from -1,
  // which means closed.
  EXPECT_EQ(call->Receive(buffer, sizeof buffer), 0);
}

TEST_F(ClientTest, DeletingAConnectedClientAsksToCloseAndUnregisters) {
  std::unique_ptr<TSerialOutConnection> call = Connected();
  call.reset();
  Settle();
  // The close request carries socket id 1 in its last four bytes, laid out the same way as in the
  // call request.
  EXPECT_EQ(terminal->TakePackets(), (Packets{{0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x01}}));
  EXPECT_FALSE(manager->HaveSerialConnections());
  terminal->SendPacket(DataIn(1, BytesOf("late")));  // ignored now
  Settle();
}

TEST_F(ClientTest, LowPortsListenOnThePcAndHighPortsAskTheTerminal) {
  // Ports 0 through 4095 stay on the PC as loopback listeners. They send nothing to the terminal
  // and do not count as serial connections. Port 4096 is the first port handed to the terminal.
  for (unsigned short port : std::initializer_list<unsigned short>{0, 80, 4095}) {
    SCOPED_TRACE(port);
    std::unique_ptr<IConnection> local(manager->AddListeningConnection(7, port));
    EXPECT_EQ(local->GetState(), CONN_LISTENING);
    unsigned char buffer[4];
    EXPECT_EQ(local->Receive(buffer, sizeof buffer), -1);
    EXPECT_FALSE(manager->HaveSerialConnections());
  }
  Settle();
  EXPECT_EQ(terminal->TakePackets(), Packets{});

  std::unique_ptr<IConnection> low(manager->AddListeningConnection(2, 4096));
  std::unique_ptr<IConnection> listen(manager->AddListeningConnection(3, 8080));
  Settle();
  EXPECT_EQ(terminal->TakePackets(),
            (Packets{ListenRequest(2, 4096), {0x00, 0x07, 0x02, 0x00, 0x00, 0x00, 0x03, 0x1F, 0x90}}));
  EXPECT_EQ(listen->GetState(), CONN_CONNECTING);
  terminal->SendPacket(IncomingAccepted(3, 0x0500000A, 0));
  EXPECT_EQ(PollUntil(*listen, CONN_CONNECTED), CONN_CONNECTED);
  // The peer address keeps the byte order the terminal used, with no swap.
  EXPECT_EQ(listen->GetPeerAddress(), 0x0500000Au);  // as the terminal sent it
}

TEST_F(ClientTest, AResetFromTheTerminalClosesClientsThatStayRegistered) {
  std::unique_ptr<TSerialOutConnection> call = Connected();
  // A reset from the terminal closes the client but leaves it registered. Deleting it later sends
  // no close request and only unregisters it.
  terminal->SendPacket(ResetPacket());
  EXPECT_EQ(PollUntil(*call, CONN_CLOSED), CONN_CLOSED);
  EXPECT_TRUE(manager->HaveSerialConnections());
  call.reset();
  Settle();
  EXPECT_EQ(terminal->TakePackets(), Packets{});
  EXPECT_FALSE(manager->HaveSerialConnections());
}

TEST_F(ClientTest, AClientOutlivesItsManagerClosed) {
  std::unique_ptr<TSerialOutConnection> call = Connected();
  terminal->SendPacket(DataIn(1, BytesOf("ab")));
  Settle();
  // Destroying the manager deletes the terminal and closes the client. The 2 bytes buffered before
  // that can still be read once.
  manager.reset();
  EXPECT_TRUE(terminal->deleted);
  EXPECT_EQ(call->GetState(), CONN_CLOSED);
  unsigned char buffer[4];
  EXPECT_EQ(call->Send(buffer, 1), -1);
  EXPECT_EQ(call->Receive(buffer, sizeof buffer), 2);
  EXPECT_EQ(call->Receive(buffer, sizeof buffer), -1);
  call.reset();  // reaches nothing that is gone
}

TEST_F(ClientTest, ASocketIdGivenAgainDetachesTheEarlierClient) {
  std::unique_ptr<TSerialOutConnection> first = Connected();
  // Reusing socket id 1 closes the first client at once. The stack now belongs to the second
  // client, so the terminal's answer for id 1 reaches the second client.
  std::unique_ptr<TSerialOutConnection> second(manager->AddCallingConnection(1, 0x0A000006, 80));
  EXPECT_EQ(first->GetState(), CONN_CLOSED);
  first.reset();  // neither asks to close id 1 nor unregisters the second
  Settle();
  EXPECT_EQ(terminal->TakePackets(), Packets{CallRequest(1, 0x0A000006, 80)});
  EXPECT_TRUE(manager->HaveSerialConnections());
  terminal->SendPacket(CallResult(1, 0));
  EXPECT_EQ(PollUntil(*second, CONN_CONNECTED), CONN_CONNECTED);
}

TEST(LoopbackConnection, CoupledPartnersCarryBytesBothWays) {
  // A loopback connection made with no partner listens. Making a second connection with the first
  // as its partner connects both.
  auto a = std::make_unique<TLoopbackConnection>(nullptr);
  EXPECT_EQ(a->GetState(), CONN_LISTENING);
  TLoopbackConnection b(a.get());
  EXPECT_EQ(a->GetState(), CONN_CONNECTED);
  EXPECT_EQ(b.GetState(), CONN_CONNECTED);
  // A loopback partner reports 0x7F000001 as its peer address.
  EXPECT_EQ(b.GetPeerAddress(), 0x7F000001u);
  EXPECT_EQ(b.GetLastError().Code(), 0u);

  const Bytes ping = BytesOf("ping"), pong = BytesOf("pong!");
  EXPECT_EQ(b.Send(ping.data(), 4), 4);
  EXPECT_EQ(a->Send(pong.data(), 5), 5);
  unsigned char buffer[8];
  EXPECT_EQ(a->Receive(buffer, sizeof buffer), 4);
  EXPECT_EQ(Bytes(buffer, buffer + 4), ping);
  EXPECT_EQ(a->Receive(buffer, sizeof buffer), 0);  // coupled: nothing yet, not closed
  // 3 of the 5 bytes in "pong!" are read, so "g!" stays buffered in b.
  EXPECT_EQ(b.Receive(buffer, 3), 3);

  a.reset();
  // When the partner is gone, b goes back to listening. Sending then fails, but bytes already
  // received can still be read until the buffer is empty.
  EXPECT_EQ(b.GetState(), CONN_LISTENING);
  EXPECT_EQ(b.Send(ping.data(), 4), -1);
  EXPECT_EQ(b.Receive(buffer, sizeof buffer), 2);  // what was sent before stays readable
  EXPECT_EQ(Bytes(buffer, buffer + 2), BytesOf("g!"));
  EXPECT_EQ(b.Receive(buffer, sizeof buffer), -1);
}

}  // namespace
