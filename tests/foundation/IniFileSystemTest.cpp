// TIniFile on the real system: files beside the executable, whatever the
// working directory. Each case runs a copy of ini_file_probe in a fresh
// temporary directory.
#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "TempDir.h"

namespace {

class IniFileOnDisk : public testing::Test {
 protected:
  TempDir dir;
  std::string probe;

  void SetUp() override {
    probe = CopyProgram(INI_FILE_PROBE, dir.Path());
    dir.MakeDirectory("elsewhere");
  }
  // Runs the probe from another working directory, so only the directory of
  // the executable can lead it to the files.
  int Probe(std::vector<std::string> const& args) { return RunProgram(probe, dir / "elsewhere", args); }
};

TEST_F(IniFileOnDisk, ReadsTheFileBesideTheExecutable) {
  dir.Write("pinpad.ini", "ComPort=9\r\n");
  dir.Write("elsewhere/pinpad.ini", "ComPort=5\r\n");
  EXPECT_EQ(Probe({"pinpad.ini", "get", "ComPort"}), 9);
  EXPECT_EQ(Probe({"agent.ini", "get", "Enabled"}), 200) << "a missing file gives the default";
}

TEST_F(IniFileOnDisk, SetStringReplacesTheFileWhole) {
  dir.Write("agent.ini", "Enabled=1\nOther=x\n");
  ASSERT_EQ(Probe({"agent.ini", "set", "Enabled", "0"}), 0);
  EXPECT_EQ(dir.Read("agent.ini"), "Enabled=0\r\nOther=x\r\n");
  EXPECT_FALSE(dir.Exists("agent.ini.tmp"));
  EXPECT_EQ(Probe({"agent.ini", "get", "Enabled"}), 0);

  ASSERT_EQ(Probe({"new.ini", "set", "Enabled", "1"}), 0);
  EXPECT_EQ(dir.Read("new.ini"), "Enabled=1\r\n");
  EXPECT_FALSE(dir.Exists("elsewhere/new.ini"));
}

TEST_F(IniFileOnDisk, AFailedWriteLeavesTheOldFile) {
  dir.Write("agent.ini", "Enabled=1\n");
  dir.MakeDirectory("agent.ini.tmp");  // the temporary file cannot be made
  ASSERT_EQ(Probe({"agent.ini", "set", "Enabled", "0"}), 0);
  EXPECT_EQ(dir.Read("agent.ini"), "Enabled=1\n");
  EXPECT_EQ(Probe({"agent.ini", "get", "Enabled"}), 1);
}

}  // namespace
