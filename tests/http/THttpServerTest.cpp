// The HTTP server: its tests run in a copy of the probe program in a fresh
// temporary directory, one process per suite, since the server reaches the
// one system object of its process (see HttpServerProbe.cpp).
#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "TempDir.h"

namespace {

// A bound that only guards against a hang: a whole suite of real clients
// takes a while on a loaded machine.
int RunProbeSuite(std::string const& suite) {
  TempDir dir;
  const std::string probe = CopyProgram(HTTP_SERVER_PROBE, dir.Path());
  return RunProgram(probe, dir.Path(), {"--gtest_filter=" + suite + ".*"}, 270000);
}

TEST(HttpServer, WithScriptedInterfaces) { EXPECT_EQ(RunProbeSuite("Server"), 0); }

TEST(HttpServer, WithRealClientsOnLoopback) { EXPECT_EQ(RunProbeSuite("RealClients*"), 0); }

}  // namespace
