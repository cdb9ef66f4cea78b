// Update installation and program start of the launcher, on the C library and POSIX only.
#include "launcher/FileUpdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

const char* const cNew = ".new";
const char* const cOld = ".old";
const char* const cBad = ".bad";

namespace {

constexpr size_t cNameSize = 256;                  // every file name is built in a buffer of this size
constexpr size_t cChunkSize = 32 * 1024;           // files are compared and copied in pieces of at most this size
constexpr const char* cTempSuffix = ".tmpXXXXXX";  // mkostemp's template for a copy in progress
constexpr size_t cTempLetters = 6;                 // the X's that mkostemp replaces
constexpr mode_t cNewFileMode = 0666;              // what fopen "wb" gives a new file, before the umask
constexpr mode_t cModeBits = 07777;

constexpr int cExitNotFound = 1;
constexpr int cExitForkFailed = 2;
constexpr int cExitExecFailed = 3;
constexpr int cExitStopped = 128 + SIGTERM;  // only when a stop signal's default action did not end the launcher

// Joins two texts into a name; false when the name would not fit.
bool BuildName(char (&name)[cNameSize], const char* first, const char* second) {
  const int length = std::snprintf(name, sizeof name, "%s%s", first, second);
  return length >= 0 && static_cast<size_t>(length) < sizeof name;
}

// Opens a file for reading without blocking, so that a FIFO named like a program cannot stall the launcher.
int OpenForReadNonBlocking(const char* name) {
  return open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// An open stream that is closed when the object goes. Not copyable.
class TInputStream {
 public:
  // Opens name when it is a regular file; Get() is nullptr for anything else.
  explicit TInputStream(const char* name) {
    const int fd = OpenForReadNonBlocking(name);
    if (fd < 0) {
      mOpenError = errno;
      return;
    }
    struct stat status {};
    // Reads of a regular file never block; clearing O_NONBLOCK only keeps fread's view plain.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fcntl(fd, F_SETFL, 0) != 0 ||
        (mFile = fdopen(fd, "rb")) == nullptr) {
      close(fd);
    }
  }
  ~TInputStream() {
    if (mFile != nullptr) {
      std::fclose(mFile);
    }
  }
  TInputStream(const TInputStream&) = delete;
  TInputStream& operator=(const TInputStream&) = delete;

  FILE* Get() const { return mFile; }
  // The errno of an open that failed; 0 when the file was opened, also when it then proved no regular file.
  int OpenError() const { return mOpenError; }

 private:
  FILE* mFile = nullptr;  // owned
  int mOpenError = 0;
};

// A new version of a file, written to a temporary file beside it and renamed over it by Commit only when it is
// complete; until then the file keeps its old contents, and the temporary file is removed when the object goes
// uncommitted. Invariant: mTempName is non-empty exactly while the temporary file exists, and mFile is open only
// before Commit. Not copyable.
class TReplacement {
 public:
  explicit TReplacement(const char* target) : mTarget(target) {
    if (!BuildName(mTempName, target, cTempSuffix)) {
      mTempName[0] = '\0';
      return;
    }
    const int fd = mkostemp(mTempName, O_CLOEXEC);
    if (fd < 0) {
      mOpenError = errno;
      mTempName[0] = '\0';
      return;
    }
    mFile = fdopen(fd, "wb");
    if (mFile == nullptr) {
      mOpenError = errno;
      close(fd);
    }
  }
  ~TReplacement() {
    if (mFile != nullptr) {
      std::fclose(mFile);
    }
    if (mTempName[0] != '\0') {
      unlink(mTempName);
    }
  }
  TReplacement(const TReplacement&) = delete;
  TReplacement& operator=(const TReplacement&) = delete;

  bool IsOpen() const { return mFile != nullptr; }
  // Why the temporary file could not be made: an errno, or ENAMETOOLONG for a name beyond the buffer.
  int OpenError() const { return mOpenError; }

  // Write and Commit leave errno telling why when they fail.
  bool Write(const char* data, size_t size) {
    assert(mFile != nullptr);
    return std::fwrite(data, 1, size, mFile) == size;
  }

  // Gives the new file the target's mode and owner, or the mode of any new file when there is no target yet,
  // makes it durable and puts it in the target's place. With a mode given, the new file gets that mode instead.
  bool Commit(const mode_t* givenMode = nullptr) {
    assert(mFile != nullptr && mTempName[0] != '\0');
    struct stat target {};
    const bool replacing = stat(mTarget, &target) == 0;
    mode_t mode = target.st_mode & cModeBits;
    if (givenMode != nullptr) {
      mode = *givenMode;
    } else if (!replacing) {
      const mode_t mask = umask(0);
      umask(mask);
      mode = cNewFileMode & ~mask;
    }
    const int fd = fileno(mFile);
    if (std::fflush(mFile) != 0 || fsync(fd) != 0) {
      return false;
    }
    // Only root may give a file away; for anyone else the copy stays the launcher's, as a new file would.
    if (replacing && (target.st_uid != geteuid() || target.st_gid != getegid()) &&
        fchown(fd, target.st_uid, target.st_gid) != 0) {
      // Not a reason to keep the old program.
    }
    if (fchmod(fd, mode) != 0) {
      return false;
    }
    FILE* file = mFile;
    mFile = nullptr;
    if (std::fclose(file) != 0 || rename(mTempName, mTarget) != 0) {
      return false;
    }
    mTempName[0] = '\0';
    return true;
  }

 private:
  const char* mTarget;             // not owned; outlives the object
  char mTempName[cNameSize] = {};  // empty when no temporary file exists
  FILE* mFile = nullptr;           // owned until Commit closes it
  int mOpenError = ENAMETOOLONG;
};

// The signal mask the launcher was started with; its programs start with it again.
sigset_t gStartMask;
bool gHolding = false;
int gStopSignal = 0;  // the first stop signal that arrived; 0 for none

// The stop signals that the launcher was not started to ignore (nohup ignores SIGHUP, say).
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      sigaddset(&set, signal);
    }
  }
  return set;
}

// Takes a pending signal of set, waiting at most msec (forever when msec is negative): the signal, or 0.
int TakeSignal(const sigset_t& set, long msec) {
  for (;;) {
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(msec / 1000);
    timeout.tv_nsec = (msec % 1000) * 1000000L;
    const int signal = msec < 0 ? sigwaitinfo(&set, nullptr) : sigtimedwait(&set, nullptr, &timeout);
    if (signal > 0) {
      return signal;
    }
    if (errno != EINTR) {
      return 0;  // EAGAIN: none in time
    }
  }
}

}  // namespace

void HoldStopSignals() {
  sigset_t held = StopSignals();
  sigaddset(&held, SIGCHLD);  // so that the end of the agent is taken like a signal, without a race
  if (sigprocmask(SIG_BLOCK, &held, &gStartMask) == 0) {
    gHolding = true;
  }
}

int WaitForStopSignal(uint32_t msec) {
  if (gStopSignal == 0) {
    gStopSignal = TakeSignal(StopSignals(), static_cast<long>(msec));
  }
  return gStopSignal;
}

void EndBySignal(int signal) {
  std::fflush(nullptr);
  // The signal's own default action, so whoever stopped the launcher sees it ended by that signal.
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(cExitStopped);
}

int LaunchAndWaitForReturn(const char* name, char* const* argv, int* startError) {
  char path[cNameSize];
  const int probe = OpenForReadNonBlocking(name);
  if (probe < 0 || !BuildName(path, "./", name)) {
    std::printf("File %s not found\n", name);
    std::exit(cExitNotFound);
  }
  close(probe);
  if (startError != nullptr) {
    *startError = 0;
  }

  // The child's report of a failed execv: the pipe closes unwritten when execv succeeds (close-on-exec) and
  // carries execv's errno when it fails. Without a pipe no failure is reported.
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) {
    report[0] = report[1] = -1;
  }
  const pid_t launcher = getpid();
  const pid_t child = fork();
  if (child < 0) {
    std::puts("fork() failed");
    std::exit(cExitForkFailed);
  }
  if (child == 0) {
    // The program goes with the launcher, however the launcher ends: a launcher killed outright must not leave
    // an agent behind for the next launcher to start a second one beside. A launcher that ended before this
    // call is no longer the parent.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != launcher) {
      _exit(cExitExecFailed);
    }
    if (gHolding) {
      sigprocmask(SIG_SETMASK, &gStartMask, nullptr);
    }
    execv(path, argv);
    const int error = errno;
    if (report[1] >= 0 && write(report[1], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) {
      // Nothing more the child can do: the launcher takes it as started.
    }
    // Never back into the launcher's loop: that would make a second launcher.
    _exit(cExitExecFailed);
  }
  if (report[1] >= 0) {
    close(report[1]);
    // Returns once the child has called execv: at its end of file when execv succeeded, with the errno when
    // it failed. A pipe never splits a write this small.
    int error = 0;
    ssize_t count = 0;
    do {
      count = read(report[0], &error, sizeof error);
    } while (count < 0 && errno == EINTR);
    close(report[0]);
    if (count == static_cast<ssize_t>(sizeof error) && startError != nullptr) {
      *startError = error;
    }
  }

  // Until the child ends: a stop signal meanwhile is passed on to it once, and the launcher waits for it to end.
  // A signal must not end the wait early, or a second agent would start beside the running one.
  sigset_t awaited = StopSignals();
  sigaddset(&awaited, SIGCHLD);
  bool passedOn = false;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      return status;
    }
    if (ended < 0 && errno != EINTR) {
      return -1;
    }
    if (gStopSignal != 0 && !passedOn) {
      kill(child, gStopSignal);
      passedOn = true;
    }
    // Without held signals (HoldStopSignals failed, or was not called) the end of the child is polled.
    const int signal = TakeSignal(awaited, gHolding ? -1 : 100);
    if (signal != 0 && signal != SIGCHLD && gStopSignal == 0) {
      gStopSignal = signal;
    }
  }
}

int64_t FileLength(FILE* stream) {
  if (fseeko(stream, 0, SEEK_END) != 0) {
    return -1;
  }
  const off_t length = ftello(stream);
  if (fseeko(stream, 0, SEEK_SET) != 0) {
    return -1;
  }
  return length;
}

namespace {

constexpr int cNothingToCopy = -1;  // CopyWithMode: the source is missing, empty or no regular file

// CopyFile; with keepSourceMode the target gets the source's mode rather than its own. Returns 0 when the copy is
// in place, cNothingToCopy, or the errno of the step that failed.
int CopyWithMode(const char* source, const char* target, bool keepSourceMode) {
  TInputStream in(source);
  if (in.Get() == nullptr || FileLength(in.Get()) <= 0) {
    return cNothingToCopy;
  }
  struct stat sourceStatus {};
  if (fstat(fileno(in.Get()), &sourceStatus) != 0) {
    return errno;
  }
  const mode_t sourceMode = sourceStatus.st_mode & cModeBits;
  TReplacement out(target);
  if (!out.IsOpen()) {
    return out.OpenError();
  }
  char chunk[cChunkSize];
  size_t count = 0;
  do {
    count = std::fread(chunk, 1, sizeof chunk, in.Get());
    if (std::ferror(in.Get())) {
      return errno;
    }
    if (count > 0 && !out.Write(chunk, count)) {
      return errno;
    }
  } while (count == sizeof chunk);
  return out.Commit(keepSourceMode ? &sourceMode : nullptr) ? 0 : errno;
}

// True when name is a temporary file of a copy to target: target, cTempSuffix's text and mkostemp's six
// letters or digits.
bool IsTemporaryOf(const char* name, const char* target) {
  const size_t targetLength = std::strlen(target);
  const size_t stemLength = std::strlen(cTempSuffix) - cTempLetters;
  if (std::strncmp(name, target, targetLength) != 0 || std::strncmp(name + targetLength, cTempSuffix, stemLength) != 0) {
    return false;
  }
  const char* letters = name + targetLength + stemLength;
  if (std::strlen(letters) != cTempLetters) {
    return false;
  }
  for (const char* c = letters; *c != '\0'; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CopyFile(const char* source, const char* target) { return CopyWithMode(source, target, false) == 0; }

bool BackUpFile(const char* program, const char* backup) { return CopyWithMode(program, backup, true) == 0; }

void RemoveStaleCopies(const char* name) {
  char backup[cNameSize];
  char refused[cNameSize];
  DIR* directory = opendir(".");
  if (directory == nullptr || !BuildName(backup, name, cOld) || !BuildName(refused, name, cBad)) {
    if (directory != nullptr) {
      closedir(directory);
    }
    return;
  }
  while (const dirent* entry = readdir(directory)) {
    if (IsTemporaryOf(entry->d_name, name) || IsTemporaryOf(entry->d_name, backup) ||
        IsTemporaryOf(entry->d_name, refused)) {
      unlink(entry->d_name);  // what cannot be removed now is tried again in the next pass
    }
  }
  closedir(directory);
}

namespace {

enum class TComparison { kUnusable, kDifferent, kEqual };

// Compares two files that are both non-empty regular files and can be read whole; kUnusable for anything else.
// When first is usable and second exists but cannot be opened or read, *secondError (when given) receives the
// errno; it is left alone otherwise.
TComparison CompareFiles(const char* first, const char* second, int* secondError = nullptr) {
  TInputStream one(first);
  if (one.Get() == nullptr) {
    return TComparison::kUnusable;
  }
  TInputStream two(second);
  if (two.Get() == nullptr) {
    if (two.OpenError() != 0 && two.OpenError() != ENOENT && secondError != nullptr) {
      *secondError = two.OpenError();
    }
    return TComparison::kUnusable;
  }
  const int64_t oneLength = FileLength(one.Get());
  const int64_t twoLength = FileLength(two.Get());
  if (oneLength <= 0 || twoLength <= 0) {
    return TComparison::kUnusable;
  }
  if (oneLength != twoLength) {
    return TComparison::kDifferent;
  }
  char oneChunk[cChunkSize];
  char twoChunk[cChunkSize];
  for (;;) {
    const size_t oneCount = std::fread(oneChunk, 1, sizeof oneChunk, one.Get());
    if (std::ferror(one.Get())) {
      return TComparison::kUnusable;
    }
    const size_t twoCount = std::fread(twoChunk, 1, sizeof twoChunk, two.Get());
    if (std::ferror(two.Get())) {
      if (secondError != nullptr) {
        *secondError = errno;
      }
      return TComparison::kUnusable;
    }
    if (oneCount != twoCount || std::memcmp(oneChunk, twoChunk, oneCount) != 0) {
      return TComparison::kDifferent;
    }
    if (oneCount < sizeof oneChunk) {
      return TComparison::kEqual;
    }
  }
}

}  // namespace

// A file that cannot be read whole is not installed in this pass; the next pass tries again.
bool AreFilesDifferent(const char* current, const char* candidate) {
  return CompareFiles(current, candidate) == TComparison::kDifferent;
}

void TRemark::Say(const std::string& line) {
  if (line != mLast) {
    std::fprintf(stderr, "%s\n", line.c_str());
    mLast = line;
  }
}

namespace {

// The permission bits of a file; -1 when it cannot be told.
int ModeBits(const char* name) {
  struct stat status {};
  return stat(name, &status) == 0 ? static_cast<int>(status.st_mode & cModeBits) : -1;
}

// True when backup already is what BackUpFile would make of program. Writing it again would only need room for a
// second copy, which a nearly full disk may not have.
bool HoldsBackUp(const char* program, const char* backup) {
  return CompareFiles(program, backup) == TComparison::kEqual && ModeBits(program) == ModeBits(backup);
}

// "Cannot write TARGET (REASON): UPDATE is not installed".
std::string NotInstalled(const char* target, int error, const char* update) {
  return std::string("Cannot write ") + target + " (" + std::strerror(error) + "): " + update + " is not installed";
}

}  // namespace

bool UpdateExeFile(const char* name, TRemark& remark) {
  char update[cNameSize];
  char backup[cNameSize];
  char refused[cNameSize];
  if (!BuildName(update, name, cNew) || !BuildName(backup, name, cOld) || !BuildName(refused, name, cBad)) {
    return false;
  }
  RemoveStaleCopies(name);
  int unreadable = 0;
  if (CompareFiles(name, update, &unreadable) != TComparison::kDifferent ||
      CompareFiles(update, refused) == TComparison::kEqual) {
    if (unreadable != 0) {
      remark.Say(std::string("Cannot read ") + update + " (" + std::strerror(unreadable) + "): it is not installed");
    } else {
      remark.Clear();
    }
    return false;
  }
  const int backupError = HoldsBackUp(name, backup) ? 0 : CopyWithMode(name, backup, true);
  const int installError = backupError == 0 ? CopyWithMode(update, name, false) : backupError;
  if (backupError > 0) {
    remark.Say(NotInstalled(backup, backupError, update));
  } else if (installError > 0) {
    remark.Say(NotInstalled(name, installError, update));
  } else {
    // Installed, or a file went between the comparison and the copy (cNothingToCopy): the next pass looks again.
    remark.Clear();
  }
  return installError == 0;
}

bool RefuseInstalledProgram(const char* name, const std::string& why) {
  char update[cNameSize];
  char backup[cNameSize];
  char refused[cNameSize];
  if (!BuildName(update, name, cNew) || !BuildName(backup, name, cOld) || !BuildName(refused, name, cBad)) {
    return false;
  }
  // The refused program is kept first: NAME.bad is what keeps later passes from installing it again.
  const bool kept = BackUpFile(name, refused);
  const bool restored = CopyFile(backup, name);
  if (!restored) {
    std::fprintf(stderr, "%s refused: %s; %s cannot be put back\n", update, why.c_str(), backup);
  } else if (!kept) {
    std::fprintf(stderr, "%s refused: %s; %s put back as %s, %s cannot be written\n", update, why.c_str(), backup,
                 name, refused);
  } else {
    std::fprintf(stderr, "%s refused: %s; %s put back as %s, the refused file kept as %s\n", update, why.c_str(),
                 backup, name, refused);
  }
  return restored;
}
