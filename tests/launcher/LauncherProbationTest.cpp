// The built launcher judging a freshly installed agent: compiled stand-ins that crash, exit with status 1 or 0 at
// once, or run, each installed over an agent script; all cases run at once, each in a directory of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LauncherTestSupport.h"

namespace {

using kxtest::AgentScript;
using kxtest::ListDir;
using kxtest::ReadFile;
using kxtest::WriteFile;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string Image(const char* path) {
  const std::optional<std::string> image = ReadFile(path);
  EXPECT_TRUE(image.has_value()) << path;
  return image.value_or("");
}

const char* const cKept = "; kx_agent.old put back as kx_agent, the refused file kept as kx_agent.bad";

TEST(LauncherProbationTest, TakesBackAnUpdateThatKeepsEndingEarly) {
  const std::string good = Image(KX_FAKE_GOOD);
  const std::string crash = Image(KX_FAKE_CRASH);
  const std::string exit1 = Image(KX_FAKE_EXIT_1);
  const std::string exit0 = Image(KX_FAKE_EXIT_0);
  constexpr size_t cCut = 100000;
  ASSERT_GT(good.size(), 2 * cCut) << "a cut copy must lack much of the program";
  const std::string truncated = good.substr(0, cCut);
  const std::string crashed = "kx_agent.new refused: it ended within 30 s of each of its first 3 starts (signal 11: "
                              "Segmentation fault)" + std::string(cKept);
  const std::string exited = "kx_agent.new refused: it ended within 30 s of each of its first 3 starts (exit status "
                             "1)" + std::string(cKept);

  struct TCase {
    const char* what;
    std::function<void(const std::string& update)> place;  // makes kx_agent.new
    std::string installed;                                 // the bytes installed from it
    // The programs started, in order; the last one goes on being started after each pause.
    std::vector<std::string> starts;
    std::string prefix;  // the one line said on standard error begins so and ends with suffix
    std::string suffix;
  };
  const auto copy = [](const std::string& bytes, mode_t mode) {
    return [bytes, mode](const std::string& update) { WriteFile(update, bytes, mode); };
  };
  const std::vector<TCase> cases = {
      {"SIGSEGV at once", copy(crash, 0755), crash, {"crash", "crash", "crash", "previous", "previous"}, crashed, ""},
      {"exit 1 at once", copy(exit1, 0755), exit1, {"exit1", "exit1", "exit1", "previous", "previous"}, exited, ""},
      // Whether its execv fails or it dies before its first line, it is refused.
      {"ELF cut to 100,000 bytes", copy(truncated, 0755), truncated, {"previous", "previous"},
       "kx_agent.new refused: it ", cKept},
      // Installed with the mode of the program it replaces, so it runs.
      {"crashing file of mode 0644", copy(crash, 0644), crash, {"crash", "crash", "crash", "previous", "previous"},
       crashed, ""},
      {"link to a program that exits 1",
       [](const std::string& update) { ASSERT_EQ(symlink(KX_FAKE_EXIT_1, update.c_str()), 0); }, exit1,
       {"exit1", "exit1", "exit1", "previous", "previous"}, exited, ""},
      {"exit 0 at once", copy(exit0, 0755), exit0, {"exit0", "exit0", "exit0"},
       "kx_agent.new installed, but it ended within 10 s of its start (exit status 0); it is kept", ""},
      {"good update", copy(good, 0755), good, {"good"}, "", ""},
  };

  // The previous agent ends at once, so that each pause brings another installation pass.
  const std::string previous = AgentScript("previous", "exit 0");
  std::vector<std::unique_ptr<kxtest::TLauncherSite>> sites;
  std::vector<std::unique_ptr<kxtest::TLauncherRun>> launchers;
  for (const TCase& c : cases) {
    sites.push_back(std::make_unique<kxtest::TLauncherSite>(KX_LAUNCHER_PATH));
    WriteFile(sites.back()->Run("kx_agent"), previous, 0755);
    c.place(sites.back()->Run("kx_agent.new"));
  }
  const Clock::time_point start = Clock::now();
  for (const auto& site : sites) {
    launchers.push_back(site->Start());
  }

  // When the previous agent was first started again, from the launchers' start.
  std::vector<std::optional<Clock::duration>> restoredAfter(cases.size());
  const auto allStarted = [&] {
    bool all = true;
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::vector<std::string> starts = sites[i]->Starts();
      if (!restoredAfter[i] && std::find(starts.begin(), starts.end(), "previous") != starts.end()) {
        restoredAfter[i] = Clock::now() - start;
      }
      all = all && starts.size() >= cases[i].starts.size();
    }
    return all;
  };
  EXPECT_TRUE(kxtest::WaitUntil(allStarted, seconds(120)));

  for (size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    const kxtest::TLauncherSite& site = *sites[i];
    SCOPED_TRACE(c.what);
    std::vector<std::string> starts = site.Starts();
    while (starts.size() > c.starts.size() && starts.back() == c.starts.back()) {
      starts.pop_back();
    }
    EXPECT_EQ(starts, c.starts);
    const bool refused = c.starts.back() == "previous";
    std::set<std::string> names = {"launcher", "kx_agent", "kx_agent.new", "kx_agent.old"};
    if (refused) {
      // Within 90 s of the update's first start, which came after the launcher's.
      EXPECT_TRUE(restoredAfter[i].has_value() && *restoredAfter[i] <= seconds(90));
      EXPECT_EQ(ReadFile(site.Run("kx_agent")), previous);
      EXPECT_EQ(ReadFile(site.Run("kx_agent.bad")), c.installed);
      names.insert("kx_agent.bad");
    } else {
      EXPECT_EQ(ReadFile(site.Run("kx_agent")), c.installed);
    }
    EXPECT_EQ(ReadFile(site.Run("kx_agent.old")), previous);
    EXPECT_EQ(ListDir(site.RunDir()), names);
    const std::vector<std::string> said = site.ErrorLines();
    if (c.prefix.empty()) {
      EXPECT_TRUE(said.empty()) << ::testing::PrintToString(said);
    } else {
      ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
      EXPECT_EQ(said[0].rfind(c.prefix, 0), 0u) << said[0];
      EXPECT_GE(said[0].size(), c.prefix.size() + c.suffix.size()) << said[0];
      EXPECT_EQ(said[0].substr(said[0].size() - c.suffix.size()), c.suffix) << said[0];
    }
  }
  EXPECT_EQ(launchers.back()->ProcessesInGroup(), 2) << "the launcher and the good agent, still running";
}

}  // namespace
