// The serial network interface over a real serial line and real TCP: a
// helper run in a temporary directory takes it from the device factory for
// COM port 9 ("ttyS99" there, a pseudo-terminal) and plays the terminal.
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TempDir.h"

namespace {

TEST(SerialInterfaceLine, ClientRoleServiceModeAndASilentTerminal) {
  TempDir dir;
  ASSERT_EQ(RunProgram(CopyProgram(SERIAL_INTERFACE_PROBE, dir.Path()), dir.Path(), {}, 60000), 0);
  EXPECT_EQ(dir.Read("report.txt"),
            "device 15 of COM port 9: serial\n"
            "Open: 0\n"
            "Call: 0\n"
            "terminal asked: 167772165:443\n"  // 10.0.0.5
            "connected: yes\n"
            "Send: 4\n"
            "terminal got: ping\n"
            "Receive: pong\n"
            "close request: yes\n"
            "state after Close: 4\n"
            "OpenAsService: 0\n"
            "call result: 0\n"
            "echoed: hello\n"
            "echo server saw the close: yes\n"
            "silent Open: 20025 after about 3 s\n"
            "state: 4\n");
  // The port logged its traffic beside the helper.
  EXPECT_NE(dir.Read("Trace/CommLog9.txt").find(" Connected\r\n"), std::string::npos);
}

}  // namespace
