// The system tracer's file output over the real system object, through a
// helper program that runs as a copy in its own temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "TempDir.h"

TEST(SystemTracerOnLinux, TraceFileLiesBesideTheExecutable) {
  TempDir dir;
  dir.MakeDirectory("bin");
  dir.MakeDirectory("work");
  const std::string probe = CopyProgram(TRACER_PROBE, dir / "bin");

  ASSERT_EQ(RunProgram(probe, dir / "work"), 0);
  EXPECT_EQ(dir.Read("bin/kxtrace.txt"), "abc>\n01AB\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "work"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "bin/kxtrace.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // A second run appends.
  ASSERT_EQ(RunProgram(probe, dir / "work"), 0);
  EXPECT_EQ(dir.Read("bin/kxtrace.txt"), "abc>\n01AB\nabc>\n01AB\n");
}

// A hard link to a file elsewhere, or a file another user put there (open
// to all), at "kxtrace.txt": the tracer writes nothing into either.
TEST(SystemTracerOnLinux, TracesGoIntoNoFileButItsOwn) {
  TempDir dir;
  dir.MakeDirectory("bin");
  dir.MakeDirectory("work");
  const std::string probe = CopyProgram(TRACER_PROBE, dir / "bin");
  dir.Write("outside", "keep");
  ASSERT_EQ(::link((dir / "outside").c_str(), (dir / "bin/kxtrace.txt").c_str()), 0);
  ASSERT_EQ(RunProgram(probe, dir / "work"), 0);
  EXPECT_EQ(dir.Read("outside"), "keep");

  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs the superuser to make";
  ASSERT_EQ(::unlink((dir / "bin/kxtrace.txt").c_str()), 0);
  dir.Write("bin/kxtrace.txt", "theirs");
  ASSERT_EQ(::chmod((dir / "bin/kxtrace.txt").c_str(), 0666), 0);
  ASSERT_EQ(::chown((dir / "bin/kxtrace.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(RunProgram(probe, dir / "work"), 0);
  EXPECT_EQ(dir.Read("bin/kxtrace.txt"), "theirs");
}
