// The HTTP server and client against paced peers on 127.0.0.1, and a server
// that stops: each case runs in its own copy of the probe program in a fresh
// temporary directory (see SlowPeersProbe.cpp), so CTest runs them side by
// side.
#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "TempDir.h"

namespace {

int RunProbeCase(std::string const& name) {
  TempDir dir;
  const std::string probe = CopyProgram(HTTP_SLOW_PEERS_PROBE, dir.Path());
  return RunProgram(probe, dir.Path(), {"--gtest_filter=SlowPeers." + name}, 100000);
}

TEST(SlowPeers, ServerReplyReadAt20KBps) { EXPECT_EQ(RunProbeCase("ServerReplyReadAt20KBps"), 0); }
TEST(SlowPeers, ServerReplyReadAt500KBps) { EXPECT_EQ(RunProbeCase("ServerReplyReadAt500KBps"), 0); }
TEST(SlowPeers, ClientPostToA40KBpsSink) { EXPECT_EQ(RunProbeCase("ClientPostToA40KBpsSink"), 0); }
TEST(SlowPeers, AStoppedOrGoneServerRefusesClients) { EXPECT_EQ(RunProbeCase("AStoppedOrGoneServerRefusesClients"), 0); }

}  // namespace
