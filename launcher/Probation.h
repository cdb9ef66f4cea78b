// The probation of a freshly installed agent: how its first starts end decides whether it stays or the program
// it replaced is put back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How one start of a program ended.
struct TProgramEnd {
  int startError = 0;    // the errno of its execv when that failed; 0 when the program ran
  int waitStatus = 0;    // its wait status, when it ran; -1 when it is not known (never judged a failure)
  uint64_t runMsec = 0;  // from its start to its end
};

// What follows from one start of the program (see TProbation).
enum class TVerdict {
  kNotJudged,          // no probation: the program was not just installed
  kOnProbation,        // the start failed, and the next one is judged too
  kKept,               // the start passed: probation is over, the program stays
  kKeptThoughItEnded,  // as kKept, but it ended with status 0 soon after its start, which is worth a word
  kRefused,            // the program is to be taken back; Reason() says why
};

// The rule, three strikes: a program just installed is on probation for its first cProbationStarts starts. A start
// fails when the program cannot be started at all (execv fails), or when it ends by a signal or with a non-zero
// exit status within cFailureWindowMsec of its start. The first failure of execv refuses it at once: it will never
// run. Otherwise it is refused when each of its starts on probation failed, and the first start that does not fail
// ends probation for good, whatever the program does later.
// Why three and not one: a single early end may be the machine's doing (a kill by an operator, the memory killer),
// so one failure is not the program's fault beyond doubt; three in a row, each after the launcher's pause, are.
// Why 30 s: an agent that works runs until it is stopped, and one without a port set ends at once with status 0,
// which is never a failure; a fault of start-up shows within seconds. A program that fails later, or hangs, cannot
// be told from one that meets a real fault of the line or the network, and is not judged.
class TProbation {
 public:
  static constexpr int cProbationStarts = 3;
  static constexpr uint64_t cFailureWindowMsec = 30000;
  static constexpr uint64_t cEarlyEndMsec = 10000;  // a clean end sooner than this is said once

  // A program was just installed: its next starts are judged, whatever came before.
  void Begin();
  // Judges the start that ended so; a verdict other than kOnProbation ends probation.
  TVerdict Judge(const TProgramEnd& end);
  // Why the program was refused, for the launcher's message: "it cannot be started (Exec format error)", or "it
  // ended within 30 s of each of its first 3 starts (exit status 1)", with what each failed start ended by when
  // they differ.
  const std::string& Reason() const { return mReason; }

 private:
  int mStartsLeft = 0;             // starts still on probation; 0 when there is no probation
  std::vector<std::string> mSeen;  // what the failed starts of this probation ended by, in order, each once
  std::string mReason;             // set when the program is refused
};
