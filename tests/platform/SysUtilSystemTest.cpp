// System utilities over the real system object, asked by a helper program
// that runs as a copy in its own temporary directory.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ChildProcess.h"
#include "TempDir.h"

namespace {

std::map<std::string, std::string> ReadAnswers(std::string const& text) {
  std::map<std::string, std::string> answers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string::size_type equals = line.find('=');
    if (equals != std::string::npos) answers[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return answers;
}

// The local clock of every second from first to last, in the given format.
std::set<std::string> ClockTexts(std::time_t first, std::time_t last, const char* format) {
  std::set<std::string> texts;
  for (std::time_t t = first; t <= last; ++t) {
    std::tm local{};
    char text[16];
    if (::localtime_r(&t, &local) != nullptr && std::strftime(text, sizeof text, format, &local) > 0) {
      texts.insert(text);
    }
  }
  return texts;
}

}  // namespace

TEST(SysUtilOnLinux, AnswersOfTheRealSystem) {
  TempDir dir;
  dir.MakeDirectory("bin");
  dir.MakeDirectory("work");
  const std::string probe = CopyProgram(SYSUTIL_PROBE, dir / "bin");

  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(RunProgram(probe, dir / "work"), 0);
  const std::time_t after = std::time(nullptr);

  // The default file system lies beside the executable, not in the working
  // directory.
  EXPECT_FALSE(dir.Exists("work/sysutil.txt"));
  std::map<std::string, std::string> answers = ReadAnswers(dir.Read("bin/sysutil.txt"));

  EXPECT_EQ(ClockTexts(before, after, "%y%m%d").count(answers["Date"]), 1u) << answers["Date"];
  EXPECT_EQ(ClockTexts(before, after, "%H%M%S").count(answers["Time"]), 1u) << answers["Time"];

  EXPECT_EQ(answers["OsVersion"], "PC system");
  EXPECT_EQ(answers["ModelName"], "LINUX");
  EXPECT_EQ(answers["SoftwareVersion"], "29.24.05");
  EXPECT_EQ(answers["BuildDateTime"].size(), 19u);

  // Linux has no keyboard, printer, PIN pad, beeper or desktop.
  EXPECT_EQ(answers["KeyPressed"], "0");
  EXPECT_EQ(answers["PaperState"], "");
  EXPECT_EQ(answers["KeyCheckValue"], "");
  EXPECT_EQ(answers["DefaultPinpad"], "none");
  EXPECT_EQ(answers["TopWindowStatus"], "5");
  EXPECT_EQ(answers["ShowTopWindow"], "false");
  EXPECT_LT(std::stol(answers["BeepMsec"]), 150);  // not even the pause of BeepTwice

  const std::string raw = answers["RawSerial"];
  if (!std::filesystem::exists("/dev/hda")) {
    EXPECT_EQ(raw, "UNKNOWN");
    EXPECT_EQ(answers["Serial"], "UNKNOWN");
    EXPECT_EQ(answers["SerialInOldFormat"], "00000UNKNOWN");
  } else {
    EXPECT_EQ(answers["Serial"], raw.substr(0, raw.find('/')));
  }
}
