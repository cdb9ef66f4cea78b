// The system tracer over a scripted system object: its default file system
// is an in-memory one and COM port 1 is a fake whose connections are
// FakeConnections, so no test ever opens the machine's real serial console.
#include "platform/TSysTracer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ByteHelpers.h"
#include "FakeConnection.h"
#include "FakeFileSystem.h"
#include "FakeSystem.h"
#include "foundation/ErrorCodes.h"
#include "platform/IRS232Interface.h"

ISystem* ISystem::Instance() { return &FakeSystem::The(); }

namespace {

// Hands out one FakeConnection per Connect, all on one shared line, and
// notes the settings asked for.
class FakeSerialPort : public IRS232Interface {
 public:
  Error Open() override { return Error(0); }
  void Close() override {}
  Error Connect(const TRs232Params& params, IConnection** connection) override {
    asked.push_back(params);
    *connection = refuse ? nullptr : new FakeConnection(line);
    return refuse ? Error(NET_ERROR_OPEN) : Error(0);
  }

  bool refuse = false;
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
  std::vector<TRs232Params> asked;
};

class SystemTracer : public testing::Test {
 protected:
  void SetUp() override {
    FakeSystem::The().Reset();
    FakeSystem::The().defaultFileSystem = &files;
    tracer()->SetOutput(0, false);
  }
  void TearDown() override {
    tracer()->SetOutput(0, false);
    FakeSystem::The().Reset();
  }
  static TSystemTracer* tracer() { return TSystemTracer::Instance(); }
  void AttachSerialPort() { FakeSystem::The().layer.devices[{DEVICE_RS232, 1}] = &port; }
  // Nothing was opened, written or asked of the device layer.
  void ExpectNoOutput() {
    EXPECT_TRUE(files.calls.empty());
    EXPECT_TRUE(files.files.empty());
    EXPECT_TRUE(FakeSystem::The().layer.asked.empty());
    EXPECT_TRUE(port.asked.empty());
  }

  FakeFileSystem files;
  FakeSerialPort port;
};

TEST_F(SystemTracer, StartsDisabledAndWritesNothing) {
  EXPECT_FALSE(tracer()->IsEnabled());
  EXPECT_EQ(tracer()->GetOutputKind(), 0u);
  EXPECT_EQ(TSystemTracer::Instance(), tracer());
  AttachSerialPort();
  FakeSystem::The().layer.asked.clear();

  const unsigned char bytes[] = {0x01, 0xAB};
  tracer()->LogData(TSysTraceLine("abc"));
  tracer()->LogData(T_LE_Sent(bytes, 2));
  tracer()->LogData(T_LE_Disconnected());
  ExpectNoOutput();

  // An output kind without the switch, or the switch without an output,
  // writes nothing either.
  for (uint32_t kind : {uint32_t{TRACE_TO_FILE}, uint32_t{TRACE_TO_SERIAL}}) {
    tracer()->SetOutput(kind, false);
    tracer()->LogData(TSysTraceLine("abc"));
  }
  for (uint32_t kind : {uint32_t{0}, uint32_t{4}, uint32_t{99}, uint32_t{TRACE_TO_PRINTER}}) {
    tracer()->SetOutput(kind, true);
    tracer()->LogData(TSysTraceLine("abc"));
  }
  ExpectNoOutput();
}

TEST(SystemTracerText, EveryEventAsPlainText) {
  const unsigned char sent[] = {0x01, 0xAB};
  const unsigned char received[] = {0x06};
  EXPECT_EQ(TSystemTracer::EventToString(TSysTraceLine("abc")), "abc");
  EXPECT_EQ(TSystemTracer::EventToString(TSysTraceLine("")), "");
  EXPECT_EQ(TSystemTracer::EventToString(TSysTraceLine("Received:\n---------\n")), "Received:\n---------\n");
  EXPECT_EQ(TSystemTracer::EventToString(T_LE_Sent(sent, 2)), ">\n01AB\n");
  EXPECT_EQ(TSystemTracer::EventToString(T_LE_Received(received, 1)), "<\n06\n");
  // Text events carry their text with length 0: the marker alone.
  EXPECT_EQ(TSystemTracer::EventToString(T_LE_Connected("10.0.0.7")), "Connected");
  EXPECT_EQ(TSystemTracer::EventToString(T_LE_Connected(nullptr)), "Connected");
  EXPECT_EQ(TSystemTracer::EventToString(T_LE_Disconnected()), "Disconnected\n");
  EXPECT_EQ(TSystemTracer::EventToString(T_LE_ComError(20003)), "Error 20003");
}

// An event whose bytes are written as they are, not as hexadecimal.
class PlainDataEvent : public TLogEvent {
 public:
  explicit PlainDataEvent(const std::string& text)
      : TLogEvent(0, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) {}
  const char* GetEventMarker() const override { return "data"; }
};

TEST(SystemTracerText, BytesWithoutHexDumpFollowALineFeed) {
  const std::string text("a\0b", 3);
  EXPECT_EQ(TSystemTracer::EventToString(PlainDataEvent(text)), std::string("data\na\0b", 8));
}

TEST(SystemTracerText, CardNumbersAreMasked) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"pan=4111111111111111;", "pan=************1111;"},
      {"123456789012", "123456789012"},    // 12 digits: no card number
      {"1234567890123", "*********0123"},  // 13 digits, the shortest card number
      {"4000000000000000002 5555555555554444", "***************0002 ************4444"},
      {"1234567890123456789", "***************6789"},          // 19 digits, the longest
      {"12345678901234567890123", "12345678901234567890123"},  // a longer run is no card number
      {"Content-Length: 16\r\n", "Content-Length: 16\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskCardNumbers(c.in), c.out) << c.in;
    EXPECT_EQ(TSystemTracer::EventToString(TSysTraceLine(c.in)), c.out) << c.in;
  }

  // In a hex dump: the digits of the bytes, and a number packed as BCD.
  const std::string ascii = "4111111111111111";
  EXPECT_EQ(TSystemTracer::EventToString(
                T_LE_Sent(reinterpret_cast<const unsigned char*>(ascii.data()), ascii.size())),
            ">\n2A2A2A2A2A2A2A2A2A2A2A2A31313131\n");  // twelve '*', then "1111"
  const unsigned char bcd[] = {0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xAB};
  // The masked digits of packed BCD are the filler half byte F.
  EXPECT_EQ(TSystemTracer::EventToString(T_LE_Sent(bcd, sizeof bcd)), ">\nFFFFFFFFFFFF1111AB\n");
}

TEST_F(SystemTracer, FileOutputAppendsTheTextToTheTraceFile) {
  files.files["kxtrace.txt"] = "old;";
  tracer()->SetOutput(TRACE_TO_FILE, true);
  tracer()->LogData(TSysTraceLine("abc"));
  EXPECT_EQ(files.files["kxtrace.txt"], "old;abc");

  const unsigned char bytes[] = {0x01, 0xAB};
  tracer()->LogData(T_LE_Sent(bytes, 2));
  EXPECT_EQ(files.files["kxtrace.txt"], "old;abc>\n01AB\n");
  // Each event opens the file for appending, private to its owner's group.
  const std::string open = "write kxtrace.txt " + std::to_string(OPEN_APPEND | OPEN_PRIVATE);
  EXPECT_EQ(files.calls, (std::vector<std::string>{open, open}));
  EXPECT_TRUE(FakeSystem::The().layer.asked.empty());
}

TEST_F(SystemTracer, FileOutputDropsTheEventWhenTheFileCannotBeOpened) {
  tracer()->SetOutput(TRACE_TO_FILE, true);
  files.failWriteOpens = true;
  tracer()->LogData(TSysTraceLine("abc"));
  EXPECT_TRUE(files.files.empty());

  FakeSystem::The().defaultFileSystem = nullptr;
  tracer()->LogData(TSysTraceLine("abc"));
  EXPECT_EQ(files.calls.size(), 1u);
}

TEST_F(SystemTracer, SerialOutputOpensComPortOneForEachEvent) {
  AttachSerialPort();
  tracer()->SetOutput(TRACE_TO_SERIAL, true);
  const int alive = FakeConnection::Alive();

  tracer()->LogData(TSysTraceLine("abc"));
  const unsigned char bytes[] = {0x01, 0xAB};
  tracer()->LogData(T_LE_Sent(bytes, 2));

  ASSERT_EQ(port.asked.size(), 2u);
  for (const TRs232Params& params : port.asked) {
    EXPECT_EQ(params.port, 1);
    EXPECT_EQ(params.baudRate, 115200u);
    EXPECT_EQ(params.dataBits, 8);
    EXPECT_EQ(params.parity, PARITY_NONE);
    EXPECT_EQ(params.stopBits, STOPBITS_ONE);
  }
  // The text, then a carriage return of its own; the port is closed again
  // after every event.
  EXPECT_EQ(port.line->sent, ToBytes(T_BinaryData(std::string("abc\r>\n01AB\n\r"))));
  EXPECT_EQ(port.line->sendCalls, (std::vector<uint32_t>{3, 1, 7, 1}));
  EXPECT_EQ(FakeConnection::Alive(), alive);
  EXPECT_TRUE(port.line->deleted);
  EXPECT_TRUE(files.calls.empty());
}

TEST_F(SystemTracer, SerialOutputDropsTheEventWithoutAPort) {
  tracer()->SetOutput(TRACE_TO_SERIAL, true);
  tracer()->LogData(TSysTraceLine("abc"));  // no device at all
  using Asked = std::vector<std::pair<DEVICE, unsigned int>>;
  EXPECT_EQ(FakeSystem::The().layer.asked, (Asked{{DEVICE_RS232, 1}}));

  AttachSerialPort();
  port.refuse = true;
  tracer()->LogData(TSysTraceLine("abc"));
  EXPECT_EQ(port.asked.size(), 1u);
  EXPECT_TRUE(port.line->sendCalls.empty());
}

}  // namespace
