// Scratch directories, file helpers and launcher runs for the launcher's tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kxtest {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes. Not copyable.
class TScratchDir {
 public:
  TScratchDir();
  ~TScratchDir();
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;

  const std::string& Path() const { return mPath; }
  std::string File(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

// Writes content to path (created or truncated) and sets its permission bits to mode.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
mode_t ModeOf(const std::string& path);  // permission bits; 0 when path does not exist
ino_t InodeOf(const std::string& path);  // 0 when path does not exist
// The names in a directory, without "." and "..".
std::set<std::string> ListDir(const std::string& dir);
// size bytes that differ from those of another seed at every position.
std::string Pattern(size_t size, unsigned seed);

// Polls done every few milliseconds until it holds or limit has passed; the last answer of done.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The built launcher, copied into a directory and started there as "./launcher" with umask 022, its standard
// output and standard error each to a file and the variable KX_TEST_MARK=mark-7 added to the environment, in a
// process group of its own; as the given user (and group of the same number) unless that is root. The group, the
// launcher and all it started, is killed when the object goes, and the launcher also when the test process dies.
// Not copyable.
class TLauncherRun {
 public:
  TLauncherRun(const std::string& launcher, const std::string& dir, const std::string& outputFile,
               const std::string& errorFile, const std::vector<std::string>& args = {}, uid_t user = 0);
  ~TLauncherRun();
  TLauncherRun(const TLauncherRun&) = delete;
  TLauncherRun& operator=(const TLauncherRun&) = delete;

  pid_t Pid() const { return mPid; }
  // The exit status once the launcher has ended by itself within limit (128 + signal when killed by one);
  // nothing while it runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  // Processes in the launcher's process group, an ended but unreaped launcher included.
  int ProcessesInGroup() const;

 private:
  pid_t mPid = -1;
};

// A scratch directory laid out for a launcher: the programs' directory "run", and beside it the launcher's output
// and error files and the log that agent scripts append to.
class TLauncherSite {
 public:
  explicit TLauncherSite(std::string launcher);

  std::string Run(const std::string& name) const { return mScratch.File("run/" + name); }
  std::string RunDir() const { return mScratch.File("run"); }
  std::string Beside(const std::string& name) const { return mScratch.File(name); }
  std::string Output() const { return Beside("output.txt"); }
  std::string Errors() const { return Beside("errors.txt"); }
  // The lines the launcher (and what it started) wrote on standard error so far.
  std::vector<std::string> ErrorLines() const;
  std::vector<std::string> LogLines() const;

  // Starts the launcher in the programs' directory with these arguments after its name.
  std::unique_ptr<TLauncherRun> Start(const std::vector<std::string>& args = {}) const;
  // Starts the launcher without arguments as an unprivileged user, who owns the programs' directory and may
  // write the agents' log.
  std::unique_ptr<TLauncherRun> StartAs(uid_t user) const;
  // The first word of each line of the agents' log: which programs were started, in order.
  std::vector<std::string> Starts() const;

  // The line an agent script made by AgentScript(tag) logs when the launcher with this pid and these arguments
  // starts it.
  std::string ExpectedLine(const std::string& tag, pid_t launcher, const std::vector<std::string>& args) const;

 private:
  std::string mLauncher;
  TScratchDir mScratch;
};

// A shell script standing in for a program: it logs tag, its parent's pid, its working directory, KX_TEST_MARK
// and its arguments to "../agent.log", then runs then (a script fragment; "exec sleep 30" keeps it running).
std::string AgentScript(const std::string& tag, const std::string& then = "exec sleep 30");

}  // namespace kxtest
