// The probation rule of a freshly installed agent, start by start.
#include "launcher/Probation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Wait statuses as the kernel makes them: the exit status in the second byte, a terminating signal in the first.
int Exited(int status) { return status << 8; }
// Exited(1) is 256; a bare signal number is the status of a process ended by that signal without a
// core dump.
int Killed(int signal) { return signal; }

// One program end handed to Judge, with the verdict expected for it.
struct TStart {
  TProgramEnd end;
  TVerdict verdict;
};

// The first field stays zero for an end that followed a started program; the last is how long it
// ran in milliseconds.
TStart Exit(int status, uint64_t msec, TVerdict verdict) { return {{0, Exited(status), msec}, verdict}; }
TStart Signal(int signal, uint64_t msec, TVerdict verdict) { return {{0, Killed(signal), msec}, verdict}; }
// The error in the first field decides the case: such an end is refused at once with the error's
// text, whatever the status says.
TStart ExecFails(int error, TVerdict verdict) { return {{error, Exited(3), 1}, verdict}; }

constexpr TVerdict kNotJudged = TVerdict::kNotJudged;
constexpr TVerdict kOnProbation = TVerdict::kOnProbation;
constexpr TVerdict kKept = TVerdict::kKept;
constexpr TVerdict kKeptThoughItEnded = TVerdict::kKeptThoughItEnded;
constexpr TVerdict kRefused = TVerdict::kRefused;

TEST(ProbationTest, JudgesTheFirstThreeStartsOfAnInstalledProgram) {
  struct TCase {
    const char* what;
    std::vector<TStart> starts;  // after Begin
    std::string reason;          // once refused
  };
  // Boundaries these cases fix: 29999 ms is early and 30000 ms is not; exit 0 before 10000 ms is
  // kept though it ended; after a refusal or keeping, later ends are not judged; the reason names
  // each distinct end once in the order first seen.
  const std::vector<TCase> cases = {
      {"crash at once, three times",
       {Signal(11, 5, kOnProbation), Signal(11, 3, kOnProbation), Signal(11, 4, kRefused), Signal(11, 4, kNotJudged)},
       "it ended within 30 s of each of its first 3 starts (signal 11: Segmentation fault)"},
      {"exit 1 at once, three times",
       {Exit(1, 0, kOnProbation), Exit(1, 0, kOnProbation), Exit(1, 0, kRefused)},
       "it ended within 30 s of each of its first 3 starts (exit status 1)"},
      {"different ends, each said once in order",
       {Exit(1, 10, kOnProbation), Signal(7, 20, kOnProbation), Exit(1, 29999, kRefused)},
       "it ended within 30 s of each of its first 3 starts (exit status 1; signal 7: Bus error)"},
      {"statuses that only look alike", {Exit(1, 1, kOnProbation), Exit(12, 1, kOnProbation), Exit(1, 1, kRefused)},
       "it ended within 30 s of each of its first 3 starts (exit status 1; exit status 12)"},
      {"killed from outside counts as an end by a signal",
       {Signal(9, 100, kOnProbation), Signal(15, 100, kOnProbation), Signal(9, 100, kRefused)},
       "it ended within 30 s of each of its first 3 starts (signal 9: Killed; signal 15: Terminated)"},
      {"cannot be started: refused at once", {ExecFails(ENOEXEC, kRefused), ExecFails(ENOEXEC, kNotJudged)},
       "it cannot be started (Exec format error)"},
      {"cannot be started after a crash", {Signal(11, 1, kOnProbation), ExecFails(EACCES, kRefused)},
       "it cannot be started (Permission denied)"},
      {"one crash, then it runs", {Signal(11, 1, kOnProbation), Signal(11, 3600000, kKept), Signal(11, 1, kNotJudged)},
       ""},
      {"two early ends, then a clean end at once",
       {Exit(2, 1, kOnProbation), Exit(2, 1, kOnProbation), Exit(0, 1, kKeptThoughItEnded)}, ""},
      {"a crash at 30 s is not judged", {Signal(11, 30000, kKept), Signal(11, 1, kNotJudged)}, ""},
      {"exit 1 at 30 s is not judged", {Exit(1, 30000, kKept)}, ""},
      {"exit 0 at once: kept, and said", {Exit(0, 0, kKeptThoughItEnded), Exit(0, 0, kNotJudged)}, ""},
      {"exit 0 just within 10 s", {Exit(0, 9999, kKeptThoughItEnded)}, ""},
      {"exit 0 after 10 s", {Exit(0, 10000, kKept)}, ""},
      {"an end that is not known is no failure", {{{0, -1, 1}, kKept}}, ""},
  };
  // Each case gets a fresh probation, and the traces name the case and the start number in any
  // failure.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TProbation probation;
    probation.Begin();
    for (size_t i = 0; i < c.starts.size(); ++i) {
      SCOPED_TRACE("start " + std::to_string(i + 1));
      EXPECT_EQ(probation.Judge(c.starts[i].end), c.starts[i].verdict);
    }
    // The reason stays empty unless the program was refused.
    EXPECT_EQ(probation.Reason(), c.reason);
  }
}

// Without Begin even a failed exec is not judged and leaves no reason.
TEST(ProbationTest, JudgesNothingBeforeAnInstallation) {
  TProbation probation;
  EXPECT_EQ(probation.Judge(ExecFails(ENOEXEC, kNotJudged).end), kNotJudged);
  EXPECT_EQ(probation.Judge(Signal(11, 1, kNotJudged).end), kNotJudged);
  EXPECT_EQ(probation.Reason(), "");
}

// A second Begin discards the two earlier ends: three more early ends are needed, and the reason
// names only the new signal.
TEST(ProbationTest, AnotherInstallationStartsAFreshProbation) {
  TProbation probation;
  probation.Begin();
  EXPECT_EQ(probation.Judge(Exit(1, 1, kOnProbation).end), kOnProbation);
  EXPECT_EQ(probation.Judge(Exit(1, 1, kOnProbation).end), kOnProbation);
  // The update that replaced it is judged by its own three starts, and its own ends only.
  probation.Begin();
  EXPECT_EQ(probation.Judge(Signal(6, 1, kOnProbation).end), kOnProbation);
  EXPECT_EQ(probation.Judge(Signal(6, 1, kOnProbation).end), kOnProbation);
  EXPECT_EQ(probation.Judge(Signal(6, 1, kRefused).end), kRefused);
  EXPECT_EQ(probation.Reason(), "it ended within 30 s of each of its first 3 starts (signal 6: Aborted)");
}

}  // namespace
