// TIniFile on the real system: files beside the executable, whatever the
// working directory. Each case runs a copy of ini_file_probe in a fresh
// temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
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
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir.Path())) names.insert(entry.path().filename());
    return names;
  }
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
  ASSERT_EQ(Probe({"agent.ini", "set-full", "Enabled", "0"}), 0);  // no room for the new file
  EXPECT_EQ(dir.Read("agent.ini"), "Enabled=1\n");
  EXPECT_EQ(Probe({"agent.ini", "get", "Enabled"}), 1);
  EXPECT_EQ(Names(), (std::set<std::string>{"agent.ini", "elsewhere", "ini_file_probe"}));
}

// The rewritten file keeps its mode, and no name chosen beforehand is
// written: neither a link nor a directory planted where a temporary file
// might go changes anything.
TEST_F(IniFileOnDisk, SetStringWritesNoFileButItsOwn) {
  dir.Write("agent.ini", "Enabled=1\n");
  ASSERT_EQ(::chmod((dir / "agent.ini").c_str(), 0600), 0);
  dir.Write("victim", "keep");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "agent.ini.tmp").c_str()), 0);
  dir.MakeDirectory("agent.ini.part");
  const std::set<std::string> before = Names();

  ASSERT_EQ(Probe({"agent.ini", "set", "Enabled", "0"}), 0);
  EXPECT_EQ(dir.Read("agent.ini"), "Enabled=0\r\n");
  EXPECT_EQ(dir.Read("victim"), "keep");
  struct stat info {};
  ASSERT_EQ(::lstat((dir / "agent.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(), before);
}

}  // namespace
