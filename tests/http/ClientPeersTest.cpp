// The HTTP client against peers on 127.0.0.1 that end a kept connection
// under a request, answer before a body is in, or never end a reply head:
// each case runs in its own copy of the probe program in a fresh temporary
// directory (see ClientPeersProbe.cpp), so CTest runs them side by side.
#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "TempDir.h"

namespace {

int RunProbeCase(std::string const& name) {
  TempDir dir;
  const std::string probe = CopyProgram(HTTP_CLIENT_PEERS_PROBE, dir.Path());
  return RunProgram(probe, dir.Path(), {"--gtest_filter=ClientPeers." + name}, 60000);
}

TEST(ClientPeers, AKeptConnectionThatEndsUnderARequest) {
  EXPECT_EQ(RunProbeCase("AKeptConnectionThatEndsUnderARequest"), 0);
}
TEST(ClientPeers, AnAnswerBeforeTheBodyIsInIsTheReply) {
  EXPECT_EQ(RunProbeCase("AnAnswerBeforeTheBodyIsInIsTheReply"), 0);
}
TEST(ClientPeers, ScriptedServers) { EXPECT_EQ(RunProbeCase("ScriptedServers"), 0); }
TEST(ClientPeers, AReplyHeadThatNeverEndsFailsPast64KiB) {
  EXPECT_EQ(RunProbeCase("AReplyHeadThatNeverEndsFailsPast64KiB"), 0);
}

}  // namespace
