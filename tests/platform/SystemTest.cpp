// The system object: the one object of a process and its files beside the
// executable (through a helper program run as a child), software update,
// the clock, clock setting through a replaced command runner, sleeping,
// random bytes, the buffer-filling operations and the backlight rule.
#include "platform/linux/TLinSystem.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FakeTimer.h"
#include "TempDir.h"
#include "foundation/ErrorCodes.h"
#include "platform/ITimer.h"

namespace {

// Fill byte for buffers under test; a byte still holding it afterwards was not written, which is
// how the fill tests prove an operation stayed within its size.
constexpr char kUntouched = '#';

// A fresh copy of the probe in bin/ and a working directory elsewhere, so
// that names relative to the working directory would miss.
class SystemProbe : public testing::Test {
 protected:
  // Each test gets a fresh copy in bin and runs it with work as its working directory, so an
  // update or a Trace directory left by one test cannot reach the next.
  void SetUp() override {
    dir.MakeDirectory("bin");
    dir.MakeDirectory("work");
    probe = CopyProgram(SYSTEM_PROBE, dir / "bin");
  }
  // Returns the child's exit status: 0 when every probe check passed, otherwise the probe's number
  // for the first failed check or the update outcome.
  int Run(std::string const& command) { return RunProgram(probe, dir / "work", {command}); }
  // Anything in work would mean the system object used a name relative to the working directory
  // instead of one beside the executable.
  bool WorkIsEmpty() const { return std::filesystem::is_empty(dir / "work"); }

  TempDir dir;
  std::string probe;
  // Path of the probe copy relative to the temporary directory, bin/ followed by the probe's file
  // name; the update tests build x + ".new" and x + ".old" from it.
  const std::string x = "bin/" + std::filesystem::path(SYSTEM_PROBE).filename().string();
};

TEST_F(SystemProbe, OneObjectWithItsDefaultFileSystemBesideTheExecutable) {
  // The probe checks that two Instance calls give one object and writes probe.txt through its
  // default file system; the file must land in bin, beside the copy.
  EXPECT_EQ(Run("instance"), 0);
  EXPECT_EQ(dir.Read("bin/probe.txt"), "beside");
  EXPECT_TRUE(WorkIsEmpty());
}

TEST_F(SystemProbe, DeviceLayerAndTraceAreMadeOnce) {
  // The probe sees "Trace" beside itself, removes it, and asks again: a
  // second mount would make it anew.
  EXPECT_EQ(Run("layer"), 0);
  // The probe removed Trace itself before its second GetDeviceLayer call, so Trace missing after
  // the run shows that call did not mount it again.
  EXPECT_FALSE(dir.Exists("bin/Trace"));
  EXPECT_TRUE(WorkIsEmpty());
}

TEST_F(SystemProbe, DevicesGoFirstAtTheEndWhileTheSystemIsWhole) {
  // Factory itself would return 32, so status 0 means Shutdown ended the process and its exit
  // handlers ran.
  EXPECT_EQ(Run("factory"), 0);
  // LastWordDevice writes both files from its destructor during exit, and writes nothing if the
  // clock gives a date below 19700101; both files present show the device went while the Trace and
  // default file systems and the clock still worked.
  EXPECT_EQ(dir.Read("bin/Trace/last.txt"), "last entry");
  EXPECT_EQ(dir.Read("bin/default-last.txt"), "last entry");
}

// Keeps the bytes of the freshly copied probe, so each update test can tell whether the program
// file changed.
class SoftwareUpdate : public SystemProbe {
 protected:
  void SetUp() override {
    SystemProbe::SetUp();
    program = dir.Read(x);
    // An empty read would let ExpectProgramUntouched compare empty with empty and pass without
    // checking anything.
    ASSERT_FALSE(program.empty());
  }
  void ExpectProgramUntouched() {
    EXPECT_EQ(dir.Read(x), program);
    EXPECT_TRUE(NothingElseBeside());
    EXPECT_TRUE(WorkIsEmpty());
  }
  // No staged copy or other file is left beside the program: only X, X.new
  // and X.old.
  bool NothingElseBeside() const {
    // Only the program's own name and its .new and .old siblings are allowed; any other file an
    // update left beside the program fails here, named in the message.
    const std::string name = std::filesystem::path(x).filename().string();
    for (auto const& entry : std::filesystem::directory_iterator(dir / "bin")) {
      const std::string found = entry.path().filename().string();
      if (found != name && found != name + ".new" && found != name + ".old") {
        ADD_FAILURE() << "left beside the program: " << found;
        return false;
      }
    }
    return true;
  }
  // EXPECT instead of ASSERT because gtest's ASSERT macros need a void function; a failed stat
  // returns the zeroed struct, so the comparisons after it fail too.
  static struct stat StatOf(std::string const& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
  }
  std::string program;
};

TEST_F(SoftwareUpdate, NoUpdateOrAnEmptyOneChangesNothing) {
  // Without x.new the update reports success, leaves the program as it was and creates no x.old.
  EXPECT_EQ(Run("update"), 0);
  ExpectProgramUntouched();
  EXPECT_FALSE(dir.Exists(x + ".old"));

  // An empty x.new counts as no update: status 0, no backup made, and the empty file itself stays
  // in place.
  dir.Write(x + ".new", "");
  EXPECT_EQ(Run("update"), 0);
  ExpectProgramUntouched();
  EXPECT_FALSE(dir.Exists(x + ".old"));
  EXPECT_TRUE(dir.Exists(x + ".new"));
}

TEST_F(SoftwareUpdate, InstallsTheUpdateAndKeepsThePreviousProgram) {
  dir.Write(x + ".new", "the new program");
  dir.Write(x + ".old", "an older program");
  // The program keeps its own mode, whatever the update file's is.
  ASSERT_EQ(::chmod((dir / x).c_str(), 0710), 0);
  ASSERT_EQ(::chmod((dir / x + ".new").c_str(), 0644), 0);
  // Inode of the program before the update, kept to follow that file through the renames.
  const ino_t previous = StatOf(dir / x).st_ino;
  // A file of the same name in the working directory is not the executable.
  dir.Write("work/" + std::filesystem::path(x).filename().string() + ".new", "elsewhere");
  EXPECT_EQ(Run("update"), 0);
  EXPECT_EQ(dir.Read(x), "the new program");
  // The previous program replaces the older backup in x.old.
  EXPECT_EQ(dir.Read(x + ".old"), program);
  EXPECT_EQ(dir.Read(x + ".new"), "the new program");
  EXPECT_TRUE(NothingElseBeside());
  // Masking with 07777 drops the file type bits; 0710 shows the old program's mode was given to
  // the new one.
  EXPECT_EQ(StatOf(dir / x).st_mode & 07777, 0710u);
  // The previous program is X.old itself, not a copy; the new X is a file of
  // its own that took X's name in one rename.
  EXPECT_EQ(StatOf(dir / x + ".old").st_ino, previous);
  EXPECT_NE(StatOf(dir / x).st_ino, previous);
  // A link count of 1 rules out x.old being a hard link that still shares the file with x.
  EXPECT_EQ(StatOf(dir / x + ".old").st_nlink, 1u);
  // The first entry in work is still the decoy, so the update neither used nor moved it.
  EXPECT_EQ(std::filesystem::directory_iterator(dir / "work")->path().filename(),
            std::filesystem::path(x).filename().string() + ".new");
}

TEST_F(SoftwareUpdate, BackupInTheWayChangesNothing) {
  dir.Write(x + ".new", "the new program");
  // A non-empty directory named x.old cannot be erased like a file, so the update must stop before
  // it touches the program.
  dir.MakeDirectory(x + ".old/inside");
  EXPECT_EQ(Run("update"), 41);  // FS_ERROR_ERASE
  ExpectProgramUntouched();
  EXPECT_EQ(dir.Read(x + ".new"), "the new program");
  // The blocking directory and its content survive the failed attempt.
  EXPECT_TRUE(dir.Exists(x + ".old/inside"));
}

TEST_F(SoftwareUpdate, UnreadableUpdateChangesNothing) {
  dir.MakeDirectory(x + ".new/inside");  // not empty to the length check, not a file to copy
  dir.Write(x + ".old", "an older program");
  EXPECT_EQ(Run("update"), 42);  // FS_ERROR_RENAME
  ExpectProgramUntouched();
  // The failed update leaves the existing backup as it was.
  EXPECT_EQ(dir.Read(x + ".old"), "an older program");
}

// The operations that touch nothing beside the executable, on an object of
// the test's own.
class LinSystem : public testing::Test {
 protected:
  // Each test gets a fresh TLinSystem of its own rather than the process-wide instance.
  TLinSystem system;
};

TEST_F(LinSystem, DateAndTimeAreTheLocalClock) {
  // Up to five tries: a reading is only checked when time() is the same before and after
  // GetDateTime, so the expected values and the reading come from one second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const time_t before = ::time(nullptr);
    uint32_t date = 0;
    uint32_t now = 0;
    ASSERT_EQ(system.GetDateTime(&date, &now).Code(), 0u);
    if (::time(nullptr) != before) continue;  // a second boundary passed: ask again
    tm local{};
    ASSERT_NE(::localtime_r(&before, &local), nullptr);
    char expectedDate[16];
    char expectedTime[16];
    // strftime returns the characters written, so 8 and 6 confirm full YYYYMMDD and HHMMSS text; 5
    // March 2021 at 14:25:36 gives 20210305 and 142536.
    ASSERT_EQ(std::strftime(expectedDate, sizeof expectedDate, "%Y%m%d", &local), 8u);
    ASSERT_EQ(std::strftime(expectedTime, sizeof expectedTime, "%H%M%S", &local), 6u);
    // stoul drops leading zeros like the numeric encoding does: 09:08:07 compares as 90807.
    EXPECT_EQ(date, std::stoul(expectedDate));
    EXPECT_EQ(now, std::stoul(expectedTime));
    break;
  }
  // 999999 would fail the check below, so a value under 240000 shows the time was written even
  // with a null date pointer.
  uint32_t onlyTime = 999999;
  EXPECT_EQ(system.GetDateTime(nullptr, &onlyTime).Code(), 0u);
  EXPECT_LT(onlyTime, 240000u);
  // Both pointers may be null and the call still succeeds.
  EXPECT_EQ(system.GetDateTime(nullptr, nullptr).Code(), 0u);
}

// Records the command lines instead of running them.
class RecordingSystem : public TLinSystem {
 public:
  // Records the command line and answers with the next queued status; statuses {1, 0} give 1 to
  // the first command, 0 to the second and 0 to every later one.
  int RunCommand(const char* commandLine) override {
    commands.emplace_back(commandLine);
    const int status = statuses.empty() ? 0 : statuses.front();
    if (!statuses.empty()) statuses.erase(statuses.begin());
    return status;
  }
  std::vector<std::string> commands;
  std::vector<int> statuses;  // answered in turn; 0 once used up
};

TEST(SetDateTime, RunsTheDateAndTimeCommands) {
  struct Case {
    uint32_t date, time;
    const char* dateCommand;
    const char* timeCommand;
  };
  // Numbers become text without leading zeros, day-month-year and hour:minute:second: 20201110
  // with 90807, which is 09:08:07, gives date 10-11-2020 and time 9:8:7.
  const Case cases[] = {
      {20210305, 142536, "date 5-3-2021", "time 14:25:36"},
      {19991231, 235959, "date 31-12-1999", "time 23:59:59"},
      {20000101, 0, "date 1-1-2000", "time 0:0:0"},
      {20201110, 90807, "date 10-11-2020", "time 9:8:7"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.dateCommand);
    RecordingSystem system;
    EXPECT_EQ(system.SetDateTime(c.date, c.time).Code(), 0u);
    // Exactly two commands per call, date first.
    EXPECT_EQ(system.commands, (std::vector<std::string>{c.dateCommand, c.timeCommand}));
  }
}

TEST(SetDateTime, AFailedCommandIsReported) {
  // A failure of the date command, of the time command, or of both is enough; -1 is what
  // RunCommand gives when a command ends without an exit status.
  const std::vector<int> failures[] = {{1, 0}, {0, 127}, {-1, -1}};
  for (std::vector<int> const& statuses : failures) {
    RecordingSystem system;
    system.statuses = statuses;
    EXPECT_EQ(system.SetDateTime(20210305, 142536).Code(), ERROR_NOT_SUPPORTED);
    // Even when the date command fails, the time command is still run.
    EXPECT_EQ(system.commands.size(), 2u);
  }
}

TEST_F(LinSystem, RunCommandGivesTheExitStatus) {
  EXPECT_EQ(system.RunCommand("exit 0"), 0);
  EXPECT_EQ(system.RunCommand("exit 3"), 3);
  // The shell kills itself, so there is no exit status and RunCommand gives -1.
  EXPECT_EQ(system.RunCommand("kill -KILL $$"), -1);
}

// Written from the signal handler, hence volatile sig_atomic_t.
volatile sig_atomic_t alarms = 0;
void CountAlarm(int) { alarms = alarms + 1; }

TEST_F(LinSystem, WaitSleepsTheWholeTimeThroughSignals) {
  struct sigaction count {};
  count.sa_handler = CountAlarm;  // no SA_RESTART: every alarm interrupts the sleep
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGALRM, &count, &saved), 0);
  // An alarm every 40 ms, the first 40 ms from now: about 26 fall within a 1050 ms wait.
  itimerval every40ms{{0, 40000}, {0, 40000}};
  itimerval off{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every40ms, nullptr), 0);
  alarms = 0;

  const auto start = std::chrono::steady_clock::now();
  system.Wait(1050);  // more than a second: seconds and nanoseconds both asked for
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &saved, nullptr);
  // Each interrupted sleep must go on with the time left; a wait that ended at the first alarm
  // would finish after about 40 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1050));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  // At least five alarms prove the sleep really was interrupted, so the duration check above
  // tested resuming.
  EXPECT_GE(alarms, 5);

  const auto zeroStart = std::chrono::steady_clock::now();
  // A zero wait returns at once.
  system.Wait(0);
  EXPECT_LT(std::chrono::steady_clock::now() - zeroStart, std::chrono::milliseconds(500));
}

TEST_F(LinSystem, RandomBytesComeFromTheGeneratorSeededWithTheTime) {
  // A null buffer is refused.
  EXPECT_EQ(system.GenerateRandom(nullptr).Code(), ERROR_BAD_ARGUMENT);
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint32_t before = 0;
    uint32_t after = 0;
    unsigned char bytes[10];
    std::memset(bytes, kUntouched, sizeof bytes);
    ASSERT_EQ(system.GetDateTime(nullptr, &before).Code(), 0u);
    ASSERT_EQ(system.GenerateRandom(bytes).Code(), 0u);
    ASSERT_EQ(system.GetDateTime(nullptr, &after).Code(), 0u);
    // The expected seed is the HHMMSS value, known only when the time was the same before and
    // after the call.
    if (before != after) continue;  // the seed is unknown: ask again
    ::srandom(before);
    // Eight bytes, each the low byte of one successive rand() value after seeding with that time.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], static_cast<unsigned char>(::rand() & 0xFF)) << i;
    // Bytes 8 and 9 keep the fill byte: exactly eight are written.
    EXPECT_EQ(bytes[8], kUntouched);
    EXPECT_EQ(bytes[9], kUntouched);
    break;
  }
}

// The bytes an operation wrote into a buffer of '#', up to its first 16.
template <typename Fill>
std::string Filled(Fill fill, unsigned int size) {
  // Larger than any size the tests pass, so a write past the given size stays inside the array and
  // shows up as a changed byte.
  char buffer[300];
  std::memset(buffer, kUntouched, sizeof buffer);
  fill(buffer, size);
  return std::string(buffer, 16);
}

// Pads the expected bytes with the fill byte to 16, matching what Filled returns; "UNK\0" becomes
// UNK, a zero byte and twelve '#'. The written text must be at most 16 bytes.
std::string Expect(std::string const& written) { return written + std::string(16 - written.size(), kUntouched); }

TEST_F(LinSystem, FilledBuffersKeepTheirSize) {
  using namespace std::string_literals;
  struct Case {
    unsigned int size;
    std::string model;  // FillModelName: a terminator and nothing more
    std::string os;     // FillOsVersion: zero bytes to the end of the buffer
  };
  // Both operations write at most size bytes and, from size 1 up, end with a zero inside it: size
  // 5 gives LINU plus a zero; size 0 writes nothing.
  const Case cases[] = {
      {0, "", ""},
      {1, "\0"s, "\0"s},
      {2, "L\0"s, "P\0"s},
      {5, "LINU\0"s, "PC s\0"s},
      {6, "LINUX\0"s, "PC sy\0"s},
      {7, "LINUX\0"s, "PC sys\0"s},
      {9, "LINUX\0"s, "PC syste\0"s},
      {10, "LINUX\0"s, "PC system\0"s},
      {13, "LINUX\0"s, "PC system\0\0\0\0"s},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(Filled([&](char* b, unsigned s) { system.FillModelName(b, s); }, c.size), Expect(c.model));
    EXPECT_EQ(Filled([&](char* b, unsigned s) { system.FillOsVersion(b, s); }, c.size), Expect(c.os));
  }
  // 255 bytes hold both strings whole; FillOsVersion zeroes every byte after its text, up to index
  // 254.
  char large[255];
  system.FillModelName(large, sizeof large);
  EXPECT_STREQ(large, "LINUX");
  system.FillOsVersion(large, sizeof large);
  EXPECT_STREQ(large, "PC system");
  EXPECT_EQ(large[254], '\0');
}

TEST_F(LinSystem, SerialNumberIsUnknownWithoutTheDrive) {
  // The expected UNKNOWN answer only holds when /dev/hda is absent.
  if (std::filesystem::exists("/dev/hda")) GTEST_SKIP() << "this machine has /dev/hda";
  // GetSerialNumber reports success even when the serial is unknown.
  auto serial = [&](char* b, unsigned s) { EXPECT_EQ(system.GetSerialNumber(b, s).Code(), 0u); };
  using namespace std::string_literals;
  EXPECT_EQ(Filled(serial, 255), Expect("UNKNOWN\0"s));
  EXPECT_EQ(Filled(serial, 8), Expect("UNKNOWN\0"s));
  // UNKNOWN is cut to size minus one characters plus a zero: size 4 gives UNK and a zero, size 1
  // just the zero, size 0 nothing.
  EXPECT_EQ(Filled(serial, 4), Expect("UNK\0"s));
  EXPECT_EQ(Filled(serial, 1), Expect("\0"s));
  EXPECT_EQ(Filled(serial, 0), Expect(""));
}

TEST(SerialNumber, IsTheIdentityFieldUpToTwentyCharacters) {
  unsigned char identity[TLinSystem::kIdentitySize];
  // Z fills the rest of the identity, so reading outside bytes 20 to 39 would show in the result.
  std::memset(identity, 'Z', sizeof identity);
  std::memcpy(identity + 20, "ABCDEFGHIJKLMNOPQRST", 20);
  EXPECT_EQ(TLinSystem::SerialNumberFromIdentity(identity), "ABCDEFGHIJKLMNOPQRST");
  // A zero inside the field ends the serial early.
  std::memcpy(identity + 20, "SN123\0XYZ", 9);
  EXPECT_EQ(TLinSystem::SerialNumberFromIdentity(identity), "SN123");
  // A zero at byte 20 gives an empty serial.
  identity[20] = '\0';
  EXPECT_EQ(TLinSystem::SerialNumberFromIdentity(identity), "");
}

TEST_F(LinSystem, ExecutableFileNameIsThisProgramCutToSize) {
  // /proc/self/exe links to this test binary's full path, the expected answer.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Longer than four characters, so the size-5 case really cuts the name.
  ASSERT_GT(self.size(), 4u);
  char full[4096];
  system.FillExecutableFileName(full, sizeof full);
  EXPECT_EQ(std::string(full), self);

  auto fill = [&](char* b, unsigned s) { system.FillExecutableFileName(b, static_cast<int>(s)); };
  // Size 5 gives the first four characters and a zero.
  EXPECT_EQ(Filled(fill, 5), Expect(self.substr(0, 4) + '\0'));
  EXPECT_EQ(Filled(fill, 1), Expect(std::string(1, '\0')));
  EXPECT_EQ(Filled(fill, 0), Expect(""));
  char buffer[4];
  std::memset(buffer, kUntouched, sizeof buffer);
  // A negative size writes nothing, not even a terminator.
  system.FillExecutableFileName(buffer, -1);
  EXPECT_EQ(buffer[0], kUntouched);
}

TEST_F(LinSystem, FixedAnswers) {
  EXPECT_EQ(system.Restart().Code(), 0u);
  EXPECT_EQ(system.OpenSystemOptions().Code(), ERROR_NOT_SUPPORTED);
  unsigned short width = 640;
  unsigned short height = 480;
  bool flag = true;
  // The outputs start non-zero and true, so zeros and false afterwards show they were written.
  system.GetScreenSize(width, height, flag);
  EXPECT_EQ(width, 0u);
  EXPECT_EQ(height, 0u);
  EXPECT_FALSE(flag);
  EXPECT_STREQ(system.GetFileDeletionCommand(), "rm");
  EXPECT_STREQ(system.GetFileRenameCommand(), "mv -f");
  EXPECT_STREQ(system.GetFileCopyCommand(), "cp");

  // These timers run on the real clock: a 60-second timer has not expired right after creation, a
  // zero-period one has.
  std::unique_ptr<ITimer> running(system.CreateTimer(60000));
  EXPECT_FALSE(running->IsExpired());
  std::unique_ptr<ITimer> done(system.CreateTimer(0));
  EXPECT_TRUE(done->IsExpired());
}

TEST_F(LinSystem, MountedFileSystemsBelongToTheCaller) {
  TempDir dir;
  const std::string root = dir / "logs";
  IFileSystem* mounted = nullptr;
  ASSERT_EQ(system.MountFileSystem(root.c_str(), &mounted).Code(), 0u);
  ASSERT_NE(mounted, nullptr);
  // Mounting gives a new file system object rooted at the given directory, not the default one.
  EXPECT_NE(mounted, system.GetDefaultFileSystem());
  std::unique_ptr<IFileWritable> file(mounted->OpenForWrite("a.txt", OPEN_CREATE));
  EXPECT_TRUE(file);
  // The file is closed before the check, so it must exist on disk under the mounted root.
  file.reset();
  EXPECT_TRUE(dir.Exists("logs/a.txt"));
  EXPECT_EQ(system.UnmountFileSystem(mounted).Code(), 0u);
  // Unmounting null is accepted and succeeds.
  EXPECT_EQ(system.UnmountFileSystem(nullptr).Code(), 0u);
  // A null output pointer is refused.
  EXPECT_EQ(system.MountFileSystem(root.c_str(), nullptr).Code(), ERROR_BAD_ARGUMENT);
  // The default file system is one lasting object: two calls give the same pointer.
  EXPECT_EQ(system.GetDefaultFileSystem(), system.GetDefaultFileSystem());
}

// The backlight rule of the portable layer, over a timer the test moves.
class BacklightSystem : public TLinSystem {
 public:
  // Counts the timers made and hands out FakeTimers on a clock the test moves by hand.
  ITimer* CreateTimer(uint32_t periodMsec) override {
    ++timersMade;
    return new FakeTimer(clock, periodMsec);
  }
  // Records each switch instead of touching the hardware.
  void Backlight(bool on) override { switched.push_back(on); }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<bool> switched;
  int timersMade = 0;
};

TEST(Backlight, GoesOffAtTheFirstIdleMomentAfterThirtySeconds) {
  BacklightSystem system;
  system.SetBacklight(true);
  system.SetBacklight(true);  // no change: not switched again, timer restarted
  EXPECT_EQ(system.switched, std::vector<bool>{true});
  EXPECT_EQ(system.timersMade, 1);

  // At 29999 ms, one short of thirty seconds, the portable idle keeps the light on.
  system.clock->now = 29999;
  system.TSystem::Idle();
  EXPECT_EQ(system.switched, std::vector<bool>{true});
  system.clock->now = 30000;
  system.Idle();  // the Linux system only yields
  EXPECT_EQ(system.switched, std::vector<bool>{true});
  // At 30000 ms the portable idle switches the light off once; the second call adds nothing
  // because it is already off.
  system.TSystem::Idle();
  system.TSystem::Idle();
  EXPECT_EQ(system.switched, (std::vector<bool>{true, false}));

  // Init switches the light back on without making another timer.
  system.Init();
  EXPECT_EQ(system.switched, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(system.timersMade, 1);
}

}  // namespace
