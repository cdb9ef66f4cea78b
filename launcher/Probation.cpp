// The probation of a freshly installed agent.
#include "launcher/Probation.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>

namespace {

// What a failed start ended by, as the launcher says it: "exit status 1", "signal 11: Segmentation fault".
std::string EndText(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    const int signal = WTERMSIG(waitStatus);
    return "signal " + std::to_string(signal) + ": " + strsignal(signal);
  }
  return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
}

// A start that ran and ended by a signal or with a non-zero status within the window.
bool EndedBadlySoon(const TProgramEnd& end) {
  const int status = end.waitStatus;
  const bool bad = status >= 0 && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
  return bad && end.runMsec < TProbation::cFailureWindowMsec;
}

}  // namespace

void TProbation::Begin() {
  mStartsLeft = cProbationStarts;
  mSeen.clear();
  mReason.clear();
}

TVerdict TProbation::Judge(const TProgramEnd& end) {
  if (mStartsLeft == 0) {
    return TVerdict::kNotJudged;
  }
  if (end.startError != 0) {
    mStartsLeft = 0;
    mReason = std::string("it cannot be started (") + std::strerror(end.startError) + ")";
    return TVerdict::kRefused;
  }
  if (!EndedBadlySoon(end)) {
    mStartsLeft = 0;
    const bool endedClean = end.waitStatus >= 0 && WIFEXITED(end.waitStatus) && WEXITSTATUS(end.waitStatus) == 0;
    return endedClean && end.runMsec < cEarlyEndMsec ? TVerdict::kKeptThoughItEnded : TVerdict::kKept;
  }
  const std::string seen = EndText(end.waitStatus);
  if (std::find(mSeen.begin(), mSeen.end(), seen) == mSeen.end()) {
    mSeen.push_back(seen);
  }
  if (--mStartsLeft > 0) {
    return TVerdict::kOnProbation;
  }
  mReason = "it ended within " + std::to_string(cFailureWindowMsec / 1000) + " s of each of its first " +
            std::to_string(cProbationStarts) + " starts (";
  for (size_t i = 0; i < mSeen.size(); ++i) {
    mReason += (i == 0 ? "" : "; ") + mSeen[i];
  }
  mReason += ")";
  return TVerdict::kRefused;
}
