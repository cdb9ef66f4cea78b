// Serial network interface over a scripted RS-232 device whose line is the
// scripted terminal: opening with and without waiting for the link, a
// silent terminal, a port that does not open, socket ids across
// reopenings, keeping the stack for client connections, stream mode by
// port, the fixed answers, and either order of deletion.
#include "gateway/TSerialNetworkInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "FakeTerminal.h"
#include "StackTestSystem.h"
#include "foundation/ErrorCodes.h"
#include "gateway/TSerialOutConnection.h"
#include "platform/IRS232Interface.h"

namespace {

using Packets = std::vector<Bytes>;
using Clock = std::chrono::steady_clock;

// Each Connect opens a new line to a new terminal, kept in terminals.
class FakeSerialPort : public IRS232Interface {
 public:
  Error Open() override { return Error(0); }
  void Close() override {}
  Error Connect(const TRs232Params& params, IConnection** connection) override {
    *connection = nullptr;
    connects.push_back(params);
    if (!opens) return Error(NET_ERROR_OPEN);
    auto side = std::make_shared<TerminalSide>();
    side->answers = terminalAnswers;
    terminals.push_back(side);
    *connection = new FakeTerminal(side);
    return Error(0);
  }

  bool opens = true;
  bool terminalAnswers = true;
  std::vector<TRs232Params> connects;
  std::vector<std::shared_ptr<TerminalSide>> terminals;
};

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { TheTestSystem().layer.Set(DEVICE_RS232, kPort, &port); }
  void TearDown() override {
    serial.reset();
    TheTestSystem().layer.Clear();
  }

  // Steps the interface until the current terminal has heard count packets.
  Packets Heard(size_t count) {
    Packets heard;
    for (int i = 0; i < 10000 && heard.size() < count; ++i) {
      serial->RunOneStep();
      for (Bytes& packet : port.terminals.back()->TakePackets()) heard.push_back(std::move(packet));
    }
    return heard;
  }

  static constexpr unsigned short kPort = 2;
  FakeSerialPort port;
  std::unique_ptr<TSerialNetworkInterface> serial = std::make_unique<TSerialNetworkInterface>(kPort);
};

TEST_F(InterfaceTest, ServiceModeOpensAtOnceAndServesTheTerminal) {
  port.terminalAnswers = false;  // the link stays offline: no matter here
  const auto start = Clock::now();
  EXPECT_EQ(serial->OpenAsService().Code(), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(serial->GetCurrentState(), NETIF_UP);
  ASSERT_EQ(port.connects.size(), 1u);
  const TRs232Params& params = port.connects[0];
  EXPECT_EQ(params.port, kPort);
  EXPECT_EQ(params.baudRate, 115200u);
  EXPECT_EQ(params.dataBits, 8);
  EXPECT_EQ(params.parity, PARITY_NONE);
  EXPECT_EQ(params.stopBits, STOPBITS_ONE);

  std::shared_ptr<TerminalSide> terminal = port.terminals[0];
  EXPECT_EQ(terminal->TakePackets(), Packets{ResetPacket()});
  terminal->answers = true;
  terminal->SendWire(Wire(Frame(kAck, 1, {})));
  terminal->SendPacket(DataOut(4, {0x01}));  // no connection 4: answered closed
  EXPECT_EQ(Heard(1), Packets{ConnectionClosed(4)});

  EXPECT_EQ(serial->OpenAsService().Code(), 0u);  // standing already: nothing new
  EXPECT_EQ(port.connects.size(), 1u);
  serial->Close();
  EXPECT_TRUE(terminal->deleted);
  EXPECT_EQ(serial->GetCurrentState(), NETIF_FAILED);
  serial->RunOneStep();  // closed: nothing
}

TEST_F(InterfaceTest, OpenWithASilentTerminalFailsAfterThreeSeconds) {
  port.terminalAnswers = false;
  const auto start = Clock::now();
  EXPECT_EQ(serial->Open().Code(), NET_ERROR_INTERFACE_FAILED);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(waited, 2950);
  EXPECT_LT(waited, 4500);
  EXPECT_EQ(serial->GetCurrentState(), NETIF_FAILED);
  ASSERT_EQ(port.terminals.size(), 1u);
  EXPECT_TRUE(port.terminals[0]->deleted);  // the port was closed again
}

TEST_F(InterfaceTest, WithoutAPortNothingOpens) {
  struct Case {
    const char* what;
    bool device;
  };
  for (const Case& c : {Case{"no RS-232 device", false}, Case{"the port does not open", true}}) {
    SCOPED_TRACE(c.what);
    port.opens = false;
    TheTestSystem().layer.Set(DEVICE_RS232, kPort, c.device ? &port : nullptr);
    EXPECT_EQ(serial->Open().Code(), NET_ERROR_INTERFACE_FAILED);
    EXPECT_EQ(serial->OpenAsService().Code(), NET_ERROR_INTERFACE_FAILED);
    IConnection* connection = reinterpret_cast<IConnection*>(&port);  // must be cleared
    EXPECT_EQ(serial->Call(TNetworkHostParam(0x0A000005, 80, false, nullptr, nullptr), &connection).Code(),
              NET_ERROR_NO_INTERFACE);
    EXPECT_EQ(connection, nullptr);
    connection = reinterpret_cast<IConnection*>(&port);
    EXPECT_EQ(serial->Listen(8080, &connection).Code(), NET_ERROR_NO_INTERFACE);
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(serial->GetCurrentState(), NETIF_FAILED);
  }
}

TEST_F(InterfaceTest, ClientSocketIdsCountOnAcrossReopenings) {
  IConnection* call = nullptr;
  ASSERT_EQ(serial->Call(TNetworkHostParam(0x0A000005, 443, false, nullptr, nullptr), &call).Code(), 0u);
  IConnection* listen = nullptr;
  ASSERT_EQ(serial->Listen(8080, &listen).Code(), 0u);
  EXPECT_EQ(port.connects.size(), 1u);  // one stack for both
  EXPECT_EQ(Heard(3), (Packets{ResetPacket(), CallRequest(1, 0x0A000005, 443), ListenRequest(2, 8080)}));
  EXPECT_EQ(call->GetState(), CONN_CONNECTING);

  serial->Close();  // client connections exist: the stack stays
  EXPECT_EQ(serial->GetCurrentState(), NETIF_UP);
  delete call;
  delete listen;
  EXPECT_EQ(Heard(2), (Packets{CloseRequest(1), CloseRequest(2)}));
  serial->Close();
  EXPECT_EQ(serial->GetCurrentState(), NETIF_FAILED);
  EXPECT_TRUE(port.terminals[0]->deleted);

  ASSERT_EQ(serial->Call(TNetworkHostParam(0x0A000005, 443, false, nullptr, nullptr), &call).Code(), 0u);
  EXPECT_EQ(port.connects.size(), 2u);
  EXPECT_EQ(Heard(2), (Packets{ResetPacket(), CallRequest(3, 0x0A000005, 443)}));
  delete call;

  // A low port stays on the PC but still takes a number.
  IConnection* local = nullptr;
  ASSERT_EQ(serial->Listen(80, &local).Code(), 0u);
  EXPECT_EQ(local->GetState(), CONN_LISTENING);
  delete local;
  ASSERT_EQ(serial->Listen(8081, &listen).Code(), 0u);
  EXPECT_EQ(Heard(2), (Packets{CloseRequest(3), ListenRequest(5, 8081)}));
  delete listen;
}

TEST_F(InterfaceTest, StreamModeIsOnForComPortOneOnly) {
  // With stream mode every portion goes out at once; without, the next
  // waits for the acknowledgement of the one before.
  for (unsigned short number : std::initializer_list<unsigned short>{1, 2}) {
    SCOPED_TRACE(number);
    FakeSerialPort line;
    TheTestSystem().layer.Set(DEVICE_RS232, number, &line);
    TSerialNetworkInterface device(number);
    IConnection* call = nullptr;
    ASSERT_EQ(device.Call(TNetworkHostParam(0x0A000005, 443, false, nullptr, nullptr), &call).Code(), 0u);
    std::shared_ptr<TerminalSide> terminal = line.terminals[0];
    for (int i = 0; i < 100; ++i) device.RunOneStep();
    terminal->TakePackets();
    terminal->answers = false;
    const Bytes bytes = Counting(600);
    call->Send(bytes.data(), 600);
    const size_t heard = terminal->TakePackets().size();
    EXPECT_EQ(heard, number == 1 ? 3u : 0u);  // without stream mode: the first portion only
    terminal->answers = true;
    delete call;
  }
}

TEST_F(InterfaceTest, TheFixedAnswers) {
  uint32_t address = 0;
  EXPECT_EQ(serial->ResolveAddressUsingDNS("bank.example", &address).Code(), 0u);
  EXPECT_EQ(address, 0x7F000001u);
  EXPECT_EQ(serial->ResolveAddressUsingDNS(nullptr, nullptr).Code(), 0u);
  TNetworkClientParam params;
  EXPECT_EQ(serial->GetNetworkError().Code(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(serial->SetSelfParams(params).Code(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(serial->GetSelfParams(params).Code(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(serial->Ping(0x0A000005).Code(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(serial->GetCurrentState(), NETIF_FAILED);
  EXPECT_TRUE(port.connects.empty());  // none of them opens the port
}

TEST_F(InterfaceTest, DeletingTheInterfaceFirstLeavesItsClientsClosed) {
  IConnection* call = nullptr;
  ASSERT_EQ(serial->Call(TNetworkHostParam(0x0A000005, 443, false, nullptr, nullptr), &call).Code(), 0u);
  std::unique_ptr<IConnection> owned(call);
  serial.reset();  // as the device layer does at exit
  EXPECT_TRUE(port.terminals[0]->deleted);
  EXPECT_EQ(owned->GetState(), CONN_CLOSED);
  const unsigned char byte = 0;
  EXPECT_EQ(owned->Send(&byte, 1), -1);
  owned.reset();  // reaches nothing that is gone
}

}  // namespace
