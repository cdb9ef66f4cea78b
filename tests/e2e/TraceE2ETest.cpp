// The built agent's traffic logs against what may be put into "Trace" beside
// it while it runs: a FIFO, a link or a directory at a socket log's name, a
// link in place of "Trace" itself. Relaying goes on whole, nothing is
// written or read outside the directory the agent opened, and the logs keep
// within their limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentTest.h"
#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;

// A socket's log keeps its last half once it reaches 4 MiB; a received
// entry of at most 4096 bytes adds some 21 KiB of hex rows after that.
constexpr uint64_t kSocketLogLimit = 4u << 20;
constexpr uint64_t kOneEntry = 64u << 10;

uintmax_t SizeOf(const std::string& path) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

bool IsSocketLog(const std::string& name) { return name.rfind("sock", 0) == 0; }

class TraceE2E : public AgentTest {
 protected:
  // One call to a source server, its bytes taken whole and in order until
  // the server's close is reported, then the end of the terminal's side.
  void DownloadWhole(uint32_t socketId, LoopbackServer& source, uint64_t total) {
    sim->Call(socketId, kLoopback, source.Port());
    ASSERT_EQ(sim->WaitCallResult(socketId, kWait), 0u) << "socket " << socketId;
    uint64_t at = 0;
    bool same = true;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (at < total && std::chrono::steady_clock::now() < deadline) {
      sim->WaitData(socketId, 1, 200ms);
      const Bytes got = sim->TakeData(socketId);
      same = same && got == Pattern(at, got.size());
      at += got.size();
    }
    EXPECT_EQ(at, total) << "bytes relayed on socket " << socketId;
    EXPECT_TRUE(same) << "the relayed bytes differ on socket " << socketId;
    EXPECT_TRUE(sim->WaitClosed(socketId, kWait)) << "socket " << socketId;
  }

  // The name of the one socket log in "Trace", once there is one.
  std::string OnlySocketLog() {
    std::vector<std::string> names;
    EXPECT_TRUE(Eventually(
        [&] {
          names = harness->TraceFiles();
          return std::count_if(names.begin(), names.end(), IsSocketLog) == 1;
        },
        kWait));
    const auto found = std::find_if(names.begin(), names.end(), IsSocketLog);
    if (found == names.end()) ADD_FAILURE() << "no socket log";
    return found == names.end() ? std::string() : *found;
  }

};

// Descriptors are reused: one connection after another gets the same socket
// number, so the same log name. The first shows the name and a log kept
// within its limit, with a directory "tmpflnm" beside it; then a link to a
// file outside "Trace" (over the limit, so a trim by name would read it), a
// directory and a FIFO nobody reads take that name (and its neighbours) in
// turn, and each next connection relays all its bytes.
TEST_F(TraceE2E, WhatStandsAtASocketLogsNameStopsNoRelaying) {
  constexpr uint64_t kTotal = 1u << 20;  // some 5 MiB of hex rows: one trim at least
  LoopbackServer source({ServerMode::kSource, kTotal});
  ASSERT_TRUE(source.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  // Where a trim by renaming would put the old log: it stops no trim.
  ASSERT_TRUE(std::filesystem::create_directories(harness->PathOf("Trace/tmpflnm/inside")));
  ASSERT_NO_FATAL_FAILURE(DownloadWhole(1, source, kTotal));

  std::string logName;
  logName = OnlySocketLog();
  ASSERT_FALSE(logName.empty());
  std::vector<std::string> names;
  const std::string log = harness->PathOf("Trace/" + logName);
  EXPECT_GT(SizeOf(log), kSocketLogLimit / 2) << logName;
  EXPECT_LE(SizeOf(log), kSocketLogLimit + kOneEntry) << logName;

  // A trim that renamed the log would now have its name free again.
  std::filesystem::remove_all(harness->PathOf("Trace/tmpflnm"));

  const std::string outside = harness->PathOf("outside.txt");
  const std::string secret = std::string(5u << 20, 'Q');
  ASSERT_TRUE(harness->WriteFile("outside.txt", secret));

  // The name the next socket will have, and its neighbours, should a
  // descriptor more or fewer be open by then.
  const unsigned long number = std::stoul(logName.substr(4, 10));
  std::vector<std::string> planted;
  for (unsigned long n = number > 3 ? number - 1 : number; n <= number + 1; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "Trace/sock%010lu.txt", n);
    planted.push_back(harness->PathOf(name));
  }

  enum Kind { kLink, kDirectory, kFifo };
  uint32_t socketId = 2;
  for (const Kind kind : {kLink, kDirectory, kFifo}) {
    SCOPED_TRACE(kind);
    std::vector<int> readers;  // the FIFOs' other ends, held so nothing ends for want of a reader
    for (const std::string& path : planted) {
      std::filesystem::remove_all(path);
      switch (kind) {
        case kFifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          readers.push_back(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
          ASSERT_GE(readers.back(), 0);
          break;
        case kLink:
          ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
          break;
        case kDirectory:
          std::filesystem::create_directories(path + "/inside");
          break;
      }
    }
    names = harness->TraceFiles();
    ASSERT_NO_FATAL_FAILURE(DownloadWhole(socketId++, source, kTotal));
    for (const int reader : readers) {
      char chunk[4096];
      EXPECT_LE(::read(reader, chunk, sizeof chunk), 0) << "entries written into a FIFO";
      ::close(reader);
    }
    for (const std::string& path : planted) {
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0);
      EXPECT_FALSE(S_ISREG(info.st_mode)) << path << " was replaced";
    }
    EXPECT_EQ(harness->TraceFiles(), names) << "a new name in \"Trace\": the socket had another number";
    for (const std::string& name : harness->TraceFiles()) {
      struct stat file {};
      if (::lstat(harness->PathOf("Trace/" + name).c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
      const std::optional<std::string> text = harness->ReadFile("Trace/" + name);
      EXPECT_TRUE(!text || text->find("QQQQQQQQQQQQQQQQ") == std::string::npos)
          << "the outside file was read into " << name;
    }
  }
  EXPECT_EQ(harness->ReadFile("outside.txt"), secret);
  EXPECT_GT(SizeOf(harness->PathOf("Trace/CommLog9.txt")), 0u);
}

// A hard link to a file outside "Trace", or a file of another user open to
// all, at the serial log's name (before the agent starts) and at a socket
// log's name (the next socket's and its neighbours'): the agent relays a
// MiB through each and writes, trims or changes none of them. The logs it
// makes itself are its own, mode 0640.
TEST_F(TraceE2E, AHardLinkOrAnotherUsersFileAtALogsNameIsNeverWritten) {
  constexpr uint64_t kTotal = 1u << 20;
  LoopbackServer source({ServerMode::kSource, kTotal});
  ASSERT_TRUE(source.Ok());
  const bool root = ::geteuid() == 0;
  enum Kind { kHardLink, kForeign };
  for (const Kind kind : {kHardLink, kForeign}) {
    if (kind == kForeign && !root) continue;  // only the superuser makes another user's file
    SCOPED_TRACE(kind == kHardLink ? "hard link" : "another user's file");
    harness = std::make_unique<AgentHarness>(AgentOptions());
    ASSERT_TRUE(harness->Prepare()) << harness->LastError();
    ASSERT_TRUE(std::filesystem::create_directory(harness->PathOf("Trace")));
    const std::string outside = harness->PathOf("outside.txt");
    const std::string content = std::string(3u << 20, 'Q') + "\n";
    ASSERT_TRUE(harness->WriteFile("outside.txt", content));
    struct stat before {};
    ASSERT_EQ(::stat(outside.c_str(), &before), 0);
    const mode_t outsideMode = before.st_mode & 07777;
    // Plants the file at path; for another user's, its content.
    const auto plant = [&](const std::string& path) {
      if (kind == kHardLink) {
        ASSERT_EQ(::link(outside.c_str(), path.c_str()), 0) << path;
        return;
      }
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      ASSERT_GE(fd, 0) << path;
      ASSERT_EQ(::write(fd, "theirs\n", 7), 7);
      ::close(fd);
      ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    };
    const auto untouched = [&](const std::string& path) {
      const std::optional<std::string> text = harness->ReadFile(path);
      const std::string expected = kind == kHardLink ? content : "theirs\n";
      EXPECT_TRUE(text == expected) << path << ": " << (text ? text->size() : 0) << " bytes where "
                                    << expected.size() << " were";
      struct stat info {};
      ASSERT_EQ(::stat(harness->PathOf(path).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, kind == kHardLink ? outsideMode : 0666u) << path;
    };
    ASSERT_NO_FATAL_FAILURE(plant(harness->PathOf("Trace/CommLog9.txt")));
    ASSERT_TRUE(harness->Launch()) << harness->LastError();
    sim = std::make_unique<TerminalSim>(harness->MasterFd());
    ASSERT_TRUE(sim->WaitReset(kWait));

    ASSERT_NO_FATAL_FAILURE(DownloadWhole(1, source, kTotal));
    std::string logName;
    logName = OnlySocketLog();
    ASSERT_FALSE(logName.empty());
    struct stat made {};
    ASSERT_EQ(::stat(harness->PathOf("Trace/" + logName).c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0640u) << logName;
    ASSERT_EQ(::unlink(harness->PathOf("Trace/" + logName).c_str()), 0);
    const unsigned long number = std::stoul(logName.substr(4, 10));
    std::vector<std::string> planted;
    for (unsigned long n = number > 3 ? number - 1 : number; n <= number + 1; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "Trace/sock%010lu.txt", n);
      planted.push_back(name);
      ASSERT_NO_FATAL_FAILURE(plant(harness->PathOf(name)));
    }
    ASSERT_NO_FATAL_FAILURE(DownloadWhole(2, source, kTotal));
    untouched("Trace/CommLog9.txt");
    for (const std::string& name : planted) untouched(name);
    if (kind == kHardLink) untouched("outside.txt");
    sim.reset();
    harness.reset();
  }
}

// "Trace" renamed away while the agent runs and a link to another directory
// put in its place: the agent's logs go on in the directory it opened, and
// nothing appears where the link points, also after the agent's once-a-second
// look at its logs' names and new connections with new logs.
TEST_F(TraceE2E, ALinkInPlaceOfTraceIsNotFollowed) {
  constexpr uint64_t kTotal = 64u << 10;
  LoopbackServer source({ServerMode::kSource, kTotal});
  ASSERT_TRUE(source.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(DownloadWhole(1, source, kTotal));

  const std::string moved = harness->PathOf("Trace.moved");
  const std::string elsewhere = harness->PathOf("elsewhere");
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  ASSERT_EQ(::rename(harness->PathOf("Trace").c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), harness->PathOf("Trace").c_str()), 0);
  const uintmax_t serialBefore = SizeOf(moved + "/CommLog9.txt");
  ASSERT_GT(serialBefore, 0u);

  std::this_thread::sleep_for(1100ms);  // into the next second of the logs' clock
  ASSERT_NO_FATAL_FAILURE(DownloadWhole(2, source, kTotal));
  ASSERT_NO_FATAL_FAILURE(DownloadWhole(3, source, kTotal));
  std::this_thread::sleep_for(1100ms);
  ASSERT_NO_FATAL_FAILURE(DownloadWhole(4, source, kTotal));

  EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "logs followed the link";
  EXPECT_GT(SizeOf(moved + "/CommLog9.txt"), serialBefore) << "the serial log stopped";
  size_t socketLogs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(moved)) {
    if (IsSocketLog(entry.path().filename().string())) ++socketLogs;
  }
  EXPECT_GE(socketLogs, 1u);
}

// "Trace" removed while the agent runs (an operator's clean-up): at the next
// second the logs see their files gone, make "Trace" again and go on in it.
TEST_F(TraceE2E, ARemovedTraceIsMadeAgain) {
  constexpr uint64_t kTotal = 64u << 10;
  LoopbackServer source({ServerMode::kSource, kTotal});
  ASSERT_TRUE(source.Ok());
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(DownloadWhole(1, source, kTotal));

  std::filesystem::remove_all(harness->PathOf("Trace"));
  std::this_thread::sleep_for(1100ms);  // into the next second of the logs' clock
  ASSERT_NO_FATAL_FAILURE(DownloadWhole(2, source, kTotal));

  struct stat info {};
  ASSERT_EQ(::lstat(harness->PathOf("Trace").c_str(), &info), 0) << "no Trace made again";
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_GT(SizeOf(harness->PathOf("Trace/CommLog9.txt")), 0u) << "the serial log did not go on";
  const std::vector<std::string> names = harness->TraceFiles();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), IsSocketLog), 1) << "the new connection's log";
}

}  // namespace
