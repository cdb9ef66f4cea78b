// The built agent reading its two settings files as the README gives their
// syntax, and telling the operator on standard error, once, what keeps it
// from serving: a setting it cannot read, a device it may not open, a
// "Trace" directory it cannot write. COM port 9 is the pseudo-terminal of
// the harness; no case may open another port, so a value that a wrong
// reading could take for COM 1 (the console) is read with the gateway off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentTest.h"
#include "sim/AgentHarness.h"
#include "sim/TerminalSim.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kErrorFile[] = "agent.err";

// The lines the agent wrote on standard error.
std::vector<std::string> ErrorLines(const AgentHarness& harness) {
  std::vector<std::string> lines;
  const std::string text = harness.ReadFile(kErrorFile).value_or("");
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

HarnessOptions Options(const std::optional<std::string>& pinpad, const std::optional<std::string>& agent) {
  HarnessOptions options = AgentOptions();
  options.pinpadIni = pinpad;
  options.agentIni = agent;
  options.errorFile = kErrorFile;
  return options;
}

// What the agent does with the settings of a case.
enum class Outcome {
  kServes,       // it serves COM 9: the reset frame comes, and it says nothing
  kEnds,         // it ends at once with status 0 and says nothing: no port set
  kEndsSaying,   // the same, with one line on standard error about "ComPort"
};

struct SettingsCase {
  const char* name;
  std::string pinpad;
  std::optional<std::string> agent;  // nothing: no "agent.ini", the gateway stays off
  Outcome outcome;
};

// An agent that should end has long done so by then, also on a loaded
// machine; one that wrongly took a port waits in its 5-second pauses.
constexpr Millis kEndsWithin = 30s;

const std::string kOn = "Enabled=1\n";

const SettingsCase kComPortCases[] = {
    // Numbers outside 1 to 65535 are mistakes, never wrapped into a port:
    // 65537 and 2^32 + 1 would be COM 1, 65545 and 2^32 + 9 COM 9.
    {"65537", "ComPort=65537\n", std::nullopt, Outcome::kEndsSaying},
    {"4294967297", "ComPort=4294967297\n", std::nullopt, Outcome::kEndsSaying},
    {"65545", "ComPort=65545\n", kOn, Outcome::kEndsSaying},
    {"4294967305", "ComPort=4294967305\n", kOn, Outcome::kEndsSaying},
    {"99999999999999999999999", "ComPort=99999999999999999999999\n", kOn, Outcome::kEndsSaying},
    {"-9", "ComPort=-9\n", kOn, Outcome::kEndsSaying},
    {"no number", "ComPort=9a\n", kOn, Outcome::kEndsSaying},
    {"COM9", "ComPort=COM9\n", kOn, Outcome::kEndsSaying},
    // No port set: silent.
    {"zero", "ComPort=0\n", kOn, Outcome::kEnds},
    {"empty value", "ComPort=\n", kOn, Outcome::kEnds},
    {"blank before the separator", "ComPort =9\n", kOn, Outcome::kEnds},
    {"other case", "comport=9\n", kOn, Outcome::kEnds},
    {"below a section line", "[main]\nComPort=9\n", kOn, Outcome::kEnds},
    {"below a section line with text after it", "[main]x\nComPort=9\n", kOn, Outcome::kEnds},
    {"[] alone is no section line", "[main]\n[]\nComPort=9\n", kOn, Outcome::kEnds},
    // The separators, blanks, sections and line ends the README gives.
    {"plain", "ComPort=9\n", kOn, Outcome::kServes},
    {"colon", "ComPort:9\n", kOn, Outcome::kServes},
    {"blanks around the value", "ComPort=\t 9 \t\r\n", kOn, Outcome::kServes},
    {"repeated separator", "ComPort==9\n", kOn, Outcome::kServes},
    {"separators after the first", "ComPort=, :9\n", kOn, Outcome::kServes},
    {"plus sign", "ComPort=+09\n", kOn, Outcome::kServes},
    {"first line wins", "ComPort=9\nComPort=2\n", kOn, Outcome::kServes},
    {"[] is an ordinary line", "[]\nComPort=9\n", kOn, Outcome::kServes},
    {"a section line of the empty name", "[main]\n[]x\nComPort=9\n", kOn, Outcome::kServes},
    {"lone CR ends a line", "x=1\rComPort=9\r", kOn, Outcome::kServes},
    {"LF CR is one line end", "x=1\n\rComPort=9", kOn, Outcome::kServes},
    {"NUL bytes are left out", std::string("Com\0Port=\0" "9\n", 12), kOn, Outcome::kServes},
    {"byte-order mark", "\xEF\xBB\xBF" "ComPort=9\n", kOn, Outcome::kServes},
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class AgentComPort : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(AgentComPort, IsReadAsTheReadmeSays) {
  const SettingsCase& c = GetParam();
  AgentHarness harness(Options(c.pinpad, c.agent));
  ASSERT_TRUE(harness.Start()) << harness.LastError();
  TerminalSim sim(harness.MasterFd());
  if (c.outcome == Outcome::kServes) {
    EXPECT_TRUE(sim.WaitReset(kWait));
    EXPECT_TRUE(harness.IsRunning());
    EXPECT_EQ(ErrorLines(harness), std::vector<std::string>{});
    return;
  }
  EXPECT_EQ(harness.WaitExit(kEndsWithin), 0);
  EXPECT_EQ(sim.Stats().bytesRead, 0u);
  EXPECT_EQ(harness.TraceFiles(), std::vector<std::string>{});  // no port was opened
  const std::vector<std::string> lines = ErrorLines(harness);
  if (c.outcome == Outcome::kEnds) {
    EXPECT_EQ(lines, std::vector<std::string>{});
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "kx_agent: pinpad.ini: \"ComPort\" is no COM port number from 1 to 65535, so no port is served");
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, AgentComPort, ::testing::ValuesIn(kComPortCases),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
                           return name;
                         });

// "Enabled" is on for any number but 0, however large: nothing wraps.
TEST(AgentEnabled, AnyNumberButZeroServes) {
  for (const char* value : {"1", "2147483648", "4294967296", "18446744073709551616", "-1", " 7 "}) {
    SCOPED_TRACE(value);
    AgentHarness harness(Options("ComPort=9\n", std::string("Enabled=") + value + "\n"));
    ASSERT_TRUE(harness.Start()) << harness.LastError();
    TerminalSim sim(harness.MasterFd());
    EXPECT_TRUE(sim.WaitReset(kWait));
    EXPECT_EQ(ErrorLines(harness), std::vector<std::string>{});
  }
}

// A value that is no number keeps the gateway off, and is said once however
// often the agent reads it again; once it reads otherwise, a new mistake is
// said again.
TEST(AgentEnabled, AValueThatIsNoNumberIsSaidOnce) {
  AgentHarness harness(Options("ComPort=9\n", "Enabled=yes\n"));
  ASSERT_TRUE(harness.Start()) << harness.LastError();
  TerminalSim sim(harness.MasterFd());
  const std::string said = "kx_agent: agent.ini: \"Enabled\" is no number, so the gateway stays off";
  ASSERT_TRUE(Eventually([&] { return !ErrorLines(harness).empty(); }, kWait));
  // Past two more readings, 5 s apart.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(ErrorLines(harness), std::vector<std::string>{said});
  EXPECT_EQ(sim.Stats().bytesRead, 0u);

  ASSERT_TRUE(harness.WriteAgentIni("Enabled=1\n"));
  EXPECT_TRUE(sim.WaitReset(kWait));
  ASSERT_TRUE(harness.WriteAgentIni("Enabled=on\n"));
  EXPECT_TRUE(Eventually([&] { return ErrorLines(harness).size() == 2; }, kWait));
  EXPECT_EQ(ErrorLines(harness), (std::vector<std::string>{said, said}));
}

// ---- Traps that keep the agent from serving or from logging: each is said
// once on standard error, however often the agent meets it.

constexpr uid_t kNobody = 65534;  // a real unprivileged user; root opens any device
const std::string kDeviceRefused =
    "kx_agent: may not open the serial port ttyS99 (Permission denied): its user must be in the device's group, "
    "dialout on Debian";
std::string TraceRefused(const std::string& reason) {
  return "kx_agent: the traffic logs cannot be written in the directory \"Trace\" (" + reason +
         "): its user must be able to make and write it";
}

// An unprivileged agent: the line (a pseudo-terminal, mode 0620 for root)
// refuses it, and so does its directory, where it cannot make "Trace".
TEST(AgentTraps, ADeviceItMayNotOpenAndATraceItCannotMakeAreEachSaidOnce) {
  HarnessOptions options = Options("ComPort=9\n", kOn);
  options.user = kNobody;
  AgentHarness harness(options);
  ASSERT_TRUE(harness.Prepare()) << harness.LastError();
  ASSERT_EQ(::chmod(harness.Dir().c_str(), 0755), 0);
  ASSERT_TRUE(harness.Launch()) << harness.LastError();
  TerminalSim sim(harness.MasterFd());
  ASSERT_TRUE(Eventually([&] { return !ErrorLines(harness).empty(); }, kWait));
  // Past two more attempts, 5 s apart.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(ErrorLines(harness), std::vector<std::string>{kDeviceRefused});
  EXPECT_EQ(sim.Stats().bytesRead, 0u);

  // The cure: the line opens at the next attempt, and the agent serves
  // without logs, which it says once for all of their entries.
  ASSERT_EQ(::chmod(harness.SlaveName().c_str(), 0666), 0);
  EXPECT_TRUE(sim.WaitReset(kWait));
  EXPECT_TRUE(Eventually([&] { return ErrorLines(harness).size() >= 2; }, kWait));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ErrorLines(harness), (std::vector<std::string>{kDeviceRefused, TraceRefused("Permission denied")}));
  EXPECT_EQ(harness.TraceFiles(), std::vector<std::string>{});
}

// A file where "Trace" should be: the agent serves, and says once that it
// logs nothing.
TEST(AgentTraps, AFileInPlaceOfTraceIsSaidOnce) {
  AgentHarness harness(Options("ComPort=9\n", kOn));
  ASSERT_TRUE(harness.Prepare()) << harness.LastError();
  ASSERT_TRUE(harness.WriteFile("Trace", "not a directory"));
  ASSERT_TRUE(harness.Launch()) << harness.LastError();
  TerminalSim sim(harness.MasterFd());
  EXPECT_TRUE(sim.WaitReset(kWait));
  ASSERT_TRUE(sim.WaitSendIdle(kWait));  // the reset acknowledged: more entries were due
  EXPECT_TRUE(Eventually([&] { return !ErrorLines(harness).empty(); }, kWait));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ErrorLines(harness), std::vector<std::string>{TraceRefused("Not a directory")});
  EXPECT_EQ(harness.ReadFile("Trace"), "not a directory");
}

}  // namespace
