// The system tracer's file output over the real system object, through a
// helper program that runs as a copy in its own temporary directory.
#include <sys/stat.h>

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
