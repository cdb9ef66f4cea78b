// TNotice: lines for the operator on standard error, each said once.
#include "platform/TNotice.h"

#include <cstdio>

void TNotice::Say(std::string const& text) {
  if (text.empty() || text == said) return;
  said = text;
  const std::string line = "kx_agent: " + text + "\n";
  // One write, so that lines of the agent and the launcher never mix.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}
