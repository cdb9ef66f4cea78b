// The device factory as a program sees it: a helper run in a temporary
// directory installs it, so "Trace" is made beside the helper and the
// helper's working directory holds the COM port 9 stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "PseudoTerminal.h"
#include "TempDir.h"

namespace {

TEST(DeviceFactory, MakesTheDevicesOfEachIdAndHandsThemTrace) {
  TempDir dir;
  PseudoTerminal line;
  line.LinkAs(dir / "ttyS99");
  ASSERT_EQ(RunProgram(CopyProgram(DEVICE_PROBE, dir.Path()), dir.Path()), 0);

  EXPECT_EQ(dir.Read("report.txt"),
            "Trace before the layer: no\n"
            "Trace after the layer: yes\n"
            "one layer: yes\n"
            "0 none\n1 none\n2 none\n3 none\n4 none\n5 none\n6 none\n7 none\n8 none\n"
            "9 socket\n10 socket\n11 socket\n12 rs232\n13 socket\n"
            "14 none\n15 serial\n16 serial\n17 none\n-1 none\n"
            "9 kept: yes\n"
            "9 and 10 differ: yes\n"
            "(9, 0) and (9, 1) differ: yes\n"
            "(12, 1) and (12, 9) differ: yes\n"
            "COM port 9 through device 12: connected\n"
            "(15, 3) and (16, 3) differ: yes\n"
            "(15, 3) and (15, 4) differ: yes\n"
            "COM port 9 through device 15: open\n");

  // The RS-232 device logs into the "Trace" file system it was given.
  const std::string log = dir.Read("Trace/CommLog9.txt");
  EXPECT_NE(log.find(" Connected\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Disconnected\n\r\n"), std::string::npos) << log;
}

}  // namespace
