// Scratch directories, file helpers and launcher runs for the launcher's tests.
#include "LauncherTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

// Declared here so the constructor of TLauncherRun can copy the test process's own environment
// into the launcher's.
extern char** environ;

namespace kxtest {

namespace {

// Aborts instead of throwing, so a failed setup stops the whole test binary; the reported text is
// strerror of whatever errno the last failing call left.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "test setup failed: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

// Called by nftw for each entry; remove() deletes files and empty directories alike, and a nonzero
// result stops the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

// An empty TMPDIR counts as unset; mkdtemp overwrites the six X's in place, which is why
// pattern.data() is passed and pattern then names the created directory.
TScratchDir::TScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kx_launcher_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail("mkdtemp " + pattern);
  }
  // Compared with the agents' "pwd -P", so no symbolic link may remain in it.
  char* real = realpath(pattern.c_str(), nullptr);
  if (real == nullptr) {
    Fail("realpath " + pattern);
  }
  mPath = real;
  // realpath allocated the result with malloc, so it is released once copied into mPath.
  std::free(real);
}

// FTW_DEPTH visits a directory's contents before the directory itself, so each directory is empty
// when removed; FTW_PHYS removes symbolic links rather than following them; errors are ignored.
TScratchDir::~TScratchDir() { nftw(mPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// chmod after writing because open's mode is cut by the umask and an existing file keeps its old
// mode; closing first makes a buffered write error show in the stream state.
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out || chmod(path.c_str(), mode) != 0) {
    Fail("write " + path);
  }
}

// An empty file gives an empty string, not nothing.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type, e.g. a
// regular file's 0100644 gives 0644; stat follows symbolic links.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

ino_t InodeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Aborts when the directory cannot be opened; the set returns the names sorted.
std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) {
    Fail("opendir " + dir);
  }
  while (const dirent* entry = readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.insert(entry->d_name);
    }
  }
  closedir(stream);
  return names;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Seeds that differ modulo 256 differ by that amount at every byte; the i / 251 term shifts by
    // one every 251 bytes, so bytes i and i + 256 always differ, e.g. seed 0 gives 0, 7, ..., and
    // byte 251 is (1757 + 1) & 0xFF = 222.
    bytes[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
  }
  return bytes;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // done is asked once more after the deadline, so a condition met during the last sleep still
      // counts; with a zero limit done is still asked.
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TLauncherRun::TLauncherRun(const std::string& launcher, const std::string& dir, const std::string& outputFile,
                           const std::string& errorFile, const std::vector<std::string>& args, uid_t user) {
  const std::string copy = dir + "/launcher";
  const std::optional<std::string> image = ReadFile(launcher);
  if (!image) {
    Fail("read " + launcher);
  }
  WriteFile(copy, *image, 0755);

  // Everything the child needs is made before fork.
  std::vector<std::string> argStore{"./launcher"};
  argStore.insert(argStore.end(), args.begin(), args.end());
  // The pointers are taken only after argStore is complete, so no reallocation can move the
  // strings; argStore and mark must live until execve.
  std::vector<char*> argv;
  for (std::string& arg : argStore) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::string mark = "KX_TEST_MARK=mark-7";
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    envp.push_back(*entry);
  }
  envp.push_back(mark.data());
  envp.push_back(nullptr);
  // O_CLOEXEC keeps these descriptors out of the launcher; dup2 clears the flag on its copies, so
  // standard output and error stay open across execve.
  const int output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) {
    Fail("open " + outputFile);
  }
  const int errors = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (errors < 0) {
    Fail("open " + errorFile);
  }
  // Taken before fork, so the child can tell whether its parent already died before the death
  // signal was armed.
  const pid_t parent = getpid();

  mPid = fork();
  if (mPid < 0) {
    Fail("fork");
  }
  if (mPid == 0) {
    // A group of its own lets the destructor kill the launcher and all it started with one kill of
    // -mPid.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG does not fire for a parent that died before prctl, hence the getppid check;
    // 127 marks any failure before exec.
    if (getppid() != parent || chdir(dir.c_str()) != 0 || dup2(output, STDOUT_FILENO) < 0 ||
        dup2(errors, STDERR_FILENO) < 0) {
      _exit(127);
    }
    // Order matters: after setuid the process may no longer drop supplementary groups or change
    // its group, and the group id used is the user's number.
    if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) {
      _exit(127);
    }
    umask(022);
    execve("./launcher", argv.data(), envp.data());
    _exit(127);
  }
  // Set on both sides, so the group exists before either goes on.
  setpgid(mPid, mPid);
  // The child holds its own copies; the parent's are no longer needed.
  close(output);
  close(errors);
}

TLauncherRun::~TLauncherRun() {
  // The launcher is not reaped before this point, so its process group id cannot have been reused.
  kill(-mPid, SIGKILL);
  // Only the launcher is reaped; the rest of its group is already killed and is not waited for
  // here.
  int status = 0;
  while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Stays empty when the deadline passes with the launcher still running.
std::optional<int> TLauncherRun::WaitForExit(std::chrono::milliseconds limit) {
  std::optional<int> result;
  WaitUntil(
      [&] {
        siginfo_t info{};
        // WNOWAIT leaves the launcher unreaped, for the destructor.
        if (waitid(P_PID, static_cast<id_t>(mPid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
          return false;
        }
        // Any other end (killed, or killed with a core dump) gives 128 + signal, e.g. exit 3 gives
        // 3 and SIGKILL gives 137.
        result = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return true;
      },
      limit);
  return result;
}

int TLauncherRun::ProcessesInGroup() const {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    Fail("opendir /proc");
  }
  while (const dirent* entry = readdir(proc)) {
    // Only entries starting with a digit are processes; a process that ends before its stat is
    // read yields nothing and is skipped.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    const std::optional<std::string> stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so parse after the last ')'.
    const size_t end = stat ? stat->rfind(')') : std::string::npos;
    if (end == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat->substr(end + 1));
    std::string state;
    long ppid = 0;
    long pgrp = 0;
    // The fields after ')' are state, parent pid and process group; the group id equals mPid
    // because the launcher made itself a group leader.
    if (fields >> state >> ppid >> pgrp && pgrp == mPid) {
      ++count;
    }
  }
  closedir(proc);
  return count;
}

// mScratch is declared after mLauncher and built before this body runs, so the scratch directory
// already exists; mkdir fails and aborts if "run" exists.
TLauncherSite::TLauncherSite(std::string launcher) : mLauncher(std::move(launcher)) {
  if (mkdir(RunDir().c_str(), 0755) != 0) {
    Fail("mkdir " + RunDir());
  }
}

namespace {

// The whole lines of a file; none when it cannot be read.
std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadFile(path).value_or(""));
  // A last line without a newline still counts; getline drops each newline.
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::vector<std::string> TLauncherSite::LogLines() const { return LinesOf(Beside("agent.log")); }

std::vector<std::string> TLauncherSite::ErrorLines() const { return LinesOf(Errors()); }

std::unique_ptr<TLauncherRun> TLauncherSite::Start(const std::vector<std::string>& args) const {
  return std::make_unique<TLauncherRun>(mLauncher, RunDir(), Output(), Errors(), args);
}

// The log is rewritten with its own content at 0666 so the user's agents can append; mkdtemp made
// the scratch directory 0700, which that user could not enter.
std::unique_ptr<TLauncherRun> TLauncherSite::StartAs(uid_t user) const {
  const std::string log = Beside("agent.log");
  WriteFile(log, ReadFile(log).value_or(""), 0666);
  if (chmod(mScratch.Path().c_str(), 0755) != 0 || chown(RunDir().c_str(), user, user) != 0) {
    Fail("give " + RunDir() + " away");
  }
  return std::make_unique<TLauncherRun>(mLauncher, RunDir(), Output(), Errors(), std::vector<std::string>{}, user);
}

std::vector<std::string> TLauncherSite::Starts() const {
  std::vector<std::string> starts;
  for (const std::string& line : LogLines()) {
    // A line without a space yields the whole line.
    starts.push_back(line.substr(0, line.find(' ')));
  }
  return starts;
}

std::string TLauncherSite::ExpectedLine(const std::string& tag, pid_t launcher,
                                        const std::vector<std::string>& args) const {
  // Mirrors the echo of AgentScript field by field, e.g. tag T, pid 123 and args {"a", "b c"} give
  // "T 123 <run dir> mark-7 2 [a] [b c]".
  std::string line = tag + " " + std::to_string(launcher) + " " + RunDir() + " mark-7 " + std::to_string(args.size());
  for (const std::string& arg : args) {
    line += " [" + arg + "]";
  }
  // printf uses its format once even without arguments.
  return args.empty() ? line + " []" : line;
}

std::string AgentScript(const std::string& tag, const std::string& then) {
  // The log path is relative, so it reaches Beside("agent.log") only when the script runs with the
  // run directory as its working directory; then is inserted verbatim.
  return "#!/bin/sh\n"
         "echo \"" + tag + R"sh( $PPID $(pwd -P) $KX_TEST_MARK $#$(printf ' [%s]' "$@")" >> ../agent.log)sh" "\n" +
         then + "\n";
}

}  // namespace kxtest
