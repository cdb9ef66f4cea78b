// The agent harness: scratch directory, pseudo-terminal, child process and
// the /proc readings the tests and benchmarks take of it.
#include "sim/AgentHarness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace termsim {

namespace {

// OpenLine links this name to the slave pseudo-terminal only when options.linkPort is set, and
// DropLine removes it under the same condition.
constexpr char cPortLink[] = "ttyS99";  // COM port 9, looked up in the agent's working directory
constexpr std::chrono::milliseconds kTermGrace{2000};  // SIGTERM to SIGKILL
// WaitExit polls waitpid at this step instead of blocking, so a deadline can end the wait; the
// 2000 ms grace comes to some 400 polls at most.
constexpr std::chrono::milliseconds kReapStep{5};

// Reads the whole file as bytes; nullopt means only that it could not be opened, so an empty file
// gives an empty string.
std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Applied to both pseudo-terminal ends: neither survives execv into the agent, so a descriptor of
// the line in the agent's /proc fd list is one it opened itself.
bool SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Exit codes pass through as they are, and a death by signal becomes 128 plus its number: SIGKILL
// (9) gives 137.
int StatusOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// What a link of /proc names; empty when it cannot be read (the process or
// the descriptor has gone meanwhile).
std::string LinkTarget(const std::string& link) {
  char target[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length; an error of -1
  // or a length of 0 gives an empty string.
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Whether process id holds a descriptor of the device line stands for. The
// device is compared, not its name: "/dev/pts/3" of another devpts instance
// is another line.
bool Holds(pid_t id, const struct stat& line) {
  const std::string fdDir = "/proc/" + std::to_string(id) + "/fd";
  DIR* stream = ::opendir(fdDir.c_str());
  if (stream == nullptr) return false;
  bool held = false;
  while (const dirent* entry = ::readdir(stream)) {
    struct stat named {};
    // stat, not lstat, follows each /proc link to the node it opened; a descriptor closed in the
    // meantime fails stat and is passed over; st_dev tells devpts instances apart, st_rdev tells
    // lines apart.
    if (entry->d_name[0] != '.' && ::stat((fdDir + "/" + entry->d_name).c_str(), &named) == 0 &&
        S_ISCHR(named.st_mode) && named.st_rdev == line.st_rdev && named.st_dev == line.st_dev) {
      held = true;
      break;
    }
  }
  ::closedir(stream);
  return held;
}

}  // namespace

AgentHarness::AgentHarness(HarnessOptions options) : options(std::move(options)) {}

// Destroying the harness stops the agent and removes the scratch directory, so a test that only
// resets the pointer leaves nothing behind.
AgentHarness::~AgentHarness() { Stop(); }

// Reads errno when called, so it belongs right after the call that failed; it returns false so
// that a caller can write return Fail(...).
bool AgentHarness::Fail(const std::string& what) {
  lastError = what + ": " + std::strerror(errno);
  return false;
}

// Tests that must plant files before the agent starts call Prepare and Launch apart, as the
// hard-link test does with CommLog9.txt.
bool AgentHarness::Start() { return Prepare() && Launch(); }

bool AgentHarness::Prepare() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used when it is set and non-empty, else /tmp; mkdtemp fills in the XXXXXX in place,
  // hence pattern.data().
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kx_e2e_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail("mkdtemp " + pattern);
  dir = pattern;

  std::error_code error;
  const std::string copy = PathOf(options.programName);
  // The binary is copied into the scratch directory, which Launch makes the working directory; an
  // existing file of that name is replaced.
  std::filesystem::copy_file(options.agentPath, copy, std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    lastError = "copy " + options.agentPath + ": " + error.message();
    return false;
  }
  // Mode 0755, so the copy can be read and run after Launch switches to options.user.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec,
                               error);
  if (error) {
    lastError = "chmod " + copy + ": " + error.message();
    return false;
  }
  // The settings files are written only when given; WriteFile sets lastError itself on failure.
  if (options.pinpadIni && !WriteFile("pinpad.ini", *options.pinpadIni)) return false;
  if (options.agentIni && !WriteFile("agent.ini", *options.agentIni)) return false;

  return OpenLine();
}

bool AgentHarness::OpenLine() {
  // The slave keeps openpty's settings (canonical, echo): the agent must make it raw.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return Fail("openpty");
  if (!SetCloseOnExec(master) || !SetCloseOnExec(slave)) return Fail("FD_CLOEXEC");
  char name[PATH_MAX] = {};
  if (::ptsname_r(master, name, sizeof name) != 0) return Fail("ptsname_r");
  slaveName = name;
  // Made only after the pty opened; if the link fails, master and slave stay open, and Stop or
  // DropLine closes them.
  if (options.linkPort && ::symlink(slaveName.c_str(), PathOf(cPortLink).c_str()) != 0) {
    return Fail("symlink " + PathOf(cPortLink));
  }
  return true;
}

bool AgentHarness::DropLine() {
  // The link goes first; if it cannot be removed, the descriptors stay open and lastError says
  // why.
  if (options.linkPort && !RemoveFile(cPortLink)) return false;
  if (master >= 0) ::close(master);
  if (slave >= 0) ::close(slave);
  master = slave = -1;
  slaveName.clear();
  return true;
}

// Refuses while the old master is open, so DropLine must come before it.
bool AgentHarness::NewLine() {
  if (master >= 0) {
    lastError = "the line is still there";
    return false;
  }
  return OpenLine();
}

bool AgentHarness::Launch() {
  if (dir.empty()) {
    lastError = "not prepared";
    return false;
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls, since the test may run other threads.
  const std::string program = "./" + options.programName;
  std::vector<char> argv0(program.begin(), program.end());
  argv0.push_back('\0');
  char* argv[] = {argv0.data(), nullptr};
  const std::string errorPath = options.errorFile.empty() ? std::string() : PathOf(options.errorFile);
  // Taken before fork: PR_SET_PDEATHSIG covers only a parent death after the call, so the child
  // compares getppid with this to catch a parent that ended before it.
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid < 0) return Fail("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    if (::getppid() != parent) ::_exit(127);
    if (!errorPath.empty()) {
      // This descriptor is close-on-exec, but its dup2 copy on stderr is not, so only stderr
      // reaches the agent.
      const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (error < 0 || ::dup2(error, STDERR_FILENO) < 0) ::_exit(127);
    }
    // Groups, then gid, then uid: once setuid has dropped root, the child could no longer change
    // the others. A user of 0 means no switch.
    if (options.user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(options.user) != 0 || ::setuid(options.user) != 0))
      ::_exit(127);
    // execv runs ./programName relative to dir; any failure in the child ends it with 127, which
    // WaitExit then reports.
    if (::chdir(dir.c_str()) == 0) ::execv(argv[0], argv);
    ::_exit(127);
  }
  return true;
}

// Written to a sibling temporary and renamed over the target, so a reader such as the agent
// re-reading its settings sees the old file or the new one whole.
bool AgentHarness::WriteFile(const std::string& name, const std::string& content) {
  const std::string target = PathOf(name);
  const std::string temporary = target + ".tmp-harness";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) return Fail("write " + temporary);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return Fail("rename " + temporary);
  return true;
}

// A file that is already gone counts as removed.
bool AgentHarness::RemoveFile(const std::string& name) {
  if (::unlink(PathOf(name).c_str()) != 0 && errno != ENOENT) return Fail("unlink " + name);
  return true;
}

std::optional<std::string> AgentHarness::ReadFile(const std::string& name) const { return Slurp(PathOf(name)); }

// Sorted names of entries of any type, so two listings compare with ==; a missing Trace gives an
// empty list.
std::vector<std::string> AgentHarness::TraceFiles() const {
  std::vector<std::string> names;
  DIR* stream = ::opendir(PathOf("Trace").c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

// A zero timeout makes exactly one check. Once reaped, pid becomes -1 so no later call waits on a
// reused id; a waitpid error also gives nullopt but leaves pid.
std::optional<int> AgentHarness::WaitExit(std::chrono::milliseconds timeout) {
  if (pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      pid = -1;
      return StatusOf(status);
    }
    if (reaped < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kReapStep);
  }
}

// Reaps the agent if it has ended, so after a false return pid is -1.
bool AgentHarness::IsRunning() { return pid > 0 && !WaitExit(std::chrono::milliseconds(0)); }

bool AgentHarness::AgentHasPortOpen() const {
  struct stat line {};
  // The harness's own slave descriptor supplies the device to look for, so this is false once
  // DropLine has run.
  return pid > 0 && slave >= 0 && ::fstat(slave, &line) == 0 && Holds(pid, line);
}

std::vector<pid_t> AgentHarness::LineHolders() const {
  std::vector<pid_t> holders;
  struct stat line {};
  if (slave < 0 || ::fstat(slave, &line) != 0) return holders;
  DIR* stream = ::opendir("/proc");
  if (stream == nullptr) return holders;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(stream)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    // Only all-digit /proc entries are processes; the test process is skipped since it holds the
    // slave itself.
    if (id <= 0 || *end != '\0' || id == self) continue;
    if (Holds(static_cast<pid_t>(id), line)) holders.push_back(static_cast<pid_t>(id));
  }
  ::closedir(stream);
  std::sort(holders.begin(), holders.end());
  return holders;
}

std::string AgentHarness::Descriptors() const {
  std::string text = "line: " + (slaveName.empty() ? std::string("(none)") : slaveName) + "\n";
  // One process at a time serves a line: another one that reached this
  // pseudo-terminal first, through a stale name of it, keeps the agent off.
  for (const pid_t holder : LineHolders()) {
    if (holder == pid) continue;
    const std::string process = "/proc/" + std::to_string(holder);
    std::string name = Slurp(process + "/comm").value_or("?");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    text += "the line is also held by process " + std::to_string(holder) + " (" + name + ") in " +
            LinkTarget(process + "/cwd") + "\n";
  }
  if (pid <= 0) return text + "no agent\n";
  // An agent that has ended holds no descriptors; say how it ended, leaving
  // it to be reaped as before.
  siginfo_t ended{};
  // WNOWAIT only peeks at the ended child, so WaitExit or Kill can still reap it; si_pid equals
  // pid only when there is a state to report.
  if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) {
    text += std::string("the agent has ended: ") + (ended.si_code == CLD_EXITED ? "status " : "signal ") +
            std::to_string(ended.si_status) + "\n";
  }
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* stream = ::opendir(fdDir.c_str());
  if (stream == nullptr) return text + "no " + fdDir + ": " + std::strerror(errno) + "\n";
  std::vector<std::string> lines;
  while (const dirent* entry = ::readdir(stream)) {
    if (entry->d_name[0] == '.') continue;
    const std::string target = LinkTarget(fdDir + "/" + entry->d_name);
    lines.push_back(std::string(entry->d_name) + " -> " + (target.empty() ? std::string("?") : target));
  }
  ::closedir(stream);
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string AgentHarness::TraceReport(size_t tailBytes) const {
  std::string text;
  for (const std::string& name : TraceFiles()) {
    const std::optional<std::string> content = Slurp(PathOf("Trace/" + name));
    const size_t size = content ? content->size() : 0;
    text += "--- Trace/" + name + " (" + std::to_string(size) + " bytes";
    if (size > tailBytes) text += ", the last " + std::to_string(tailBytes);
    text += ")\n";
    // For example, a 5000-byte log with tailBytes 1000 gets a header naming the last 1000, then
    // bytes 4000 onward.
    if (content) text += content->substr(size > tailBytes ? size - tailBytes : 0);
  }
  return text.empty() ? "no files in Trace\n" : text;
}

std::optional<uint64_t> AgentHarness::PeakResidentKiB() const { return StatusKiB("\nVmHWM:"); }

std::optional<uint64_t> AgentHarness::ResidentKiB() const { return StatusKiB("\nVmRSS:"); }

std::optional<uint64_t> AgentHarness::StatusKiB(const std::string& field) const {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> status = Slurp("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  // The leading newline makes the name match only at a line start; strtoull skips the spaces
  // before the number and stops at " kB".
  const size_t at = status->find(field);
  if (at == std::string::npos) return std::nullopt;  // a zombie has no memory left to report
  return std::strtoull(status->c_str() + at + field.size(), nullptr, 10);
}

std::optional<size_t> AgentHarness::OpenDescriptors() const {
  if (pid <= 0) return std::nullopt;
  DIR* stream = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (stream == nullptr) return std::nullopt;
  size_t count = 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(stream);
  return count;
}

bool AgentHarness::BlockLine(bool blocked) {
  if (slave < 0) return false;
  // TCOOFF suspends output written to the slave, so the agent's writes stop reaching the master
  // until TCOON; on failure, Fail records tcflow and returns false.
  return ::tcflow(slave, blocked ? TCOOFF : TCOON) == 0 || Fail("tcflow");
}

std::optional<double> AgentHarness::CpuSeconds() const {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses: fields are counted
  // after its last ')'. There the state is field 3; utime and stime are 14 and 15.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  uint64_t ticks = 0;
  // Counting starts at 3 because the text after ')' begins with the state; fields 14 and 15 are
  // summed: utime 150 and stime 50 at 100 ticks a second give 2.0 s.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  // A stat line cut short leaves the stream failed, which gives nullopt.
  if (!fields || perSecond <= 0) return std::nullopt;
  return static_cast<double>(ticks) / static_cast<double>(perSecond);
}

void AgentHarness::Kill() {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // The blocking waitpid after SIGKILL reaps the child, so no zombie is left and pid can be
  // cleared.
  if (WaitExit(kTermGrace)) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Each step checks its own state, so a second call, or a call on a harness never prepared, does
// nothing more; the whole scratch directory goes, Trace included.
void AgentHarness::Stop() {
  Kill();
  if (master >= 0) ::close(master);
  if (slave >= 0) ::close(slave);
  master = slave = -1;
  if (!dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    dir.clear();
  }
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Once past the deadline, done is asked one last time, so a condition met at the last moment
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Resolves links and dot parts; a path that does not exist gives an empty string, not an
// exception.
std::string Canonical(const std::string& path) {
  std::error_code error;
  return std::filesystem::canonical(path, error).string();
}

}  // namespace termsim
