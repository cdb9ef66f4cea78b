// Comparison, copying and installation of update files, in a scratch directory that is the working directory.
#include "launcher/FileUpdate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "LauncherTestSupport.h"

namespace {

using kxtest::InodeOf;
using kxtest::ListDir;
using kxtest::ModeOf;
using kxtest::Pattern;
using kxtest::ReadFile;
using kxtest::WriteFile;

// What a name in a case stands for.
enum class Kind { Missing, Bytes, Directory, Fifo };

// What Make creates under a name; bytes matters only for Kind::Bytes.
struct TEntry {
  Kind kind;
  std::string bytes;  // for Kind::Bytes
};

TEntry Bytes(const std::string& bytes) { return {Kind::Bytes, bytes}; }
const TEntry cMissing{Kind::Missing, ""};
const TEntry cEmpty{Kind::Bytes, ""};
const TEntry cDirectory{Kind::Directory, ""};
const TEntry cFifo{Kind::Fifo, ""};

// Missing creates nothing, so the name stays absent; a failed ASSERT here ends only Make, not the
// calling test.
void Make(const std::string& name, const TEntry& entry) {
  switch (entry.kind) {
    case Kind::Missing:
      return;
    case Kind::Bytes:
      // Mode 0755 so a file can also serve as an installed program.
      WriteFile(name, entry.bytes, 0755);
      return;
    case Kind::Directory:
      ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
      // Not empty, so no rename can put a file in its place.
      WriteFile(name + "/inside", "x");
      return;
    case Kind::Fifo:
      // Opening a FIFO can block, which the alarm set in SetUp guards against.
      ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
      return;
  }
}

// Bytes of a multi-chunk file with the byte at position changed.
std::string ChangedAt(std::string bytes, size_t position) {
  // XOR with the nonzero 0x5A always changes the byte, for example 0x00 to 0x5A, so the result
  // differs from the input at exactly that position.
  bytes[position] = static_cast<char>(bytes[position] ^ 0x5A);
  return bytes;
}

// 100000 bytes, so the cases that differ at 0, at 32768 and at 99999 fall in widely separated
// parts of the file.
const std::string cLarge = Pattern(100000, 1);

class FileUpdateTest : public ::testing::Test {
 protected:
  // Tests use bare names, so the working directory becomes the scratch directory; umask 022 makes
  // created modes predictable, and the alarm's SIGALRM ends the process if a call hangs.
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    mOldCwd = cwd;
    ASSERT_EQ(chdir(mDir.Path().c_str()), 0);
    mOldMask = umask(022);
    // A FIFO that blocked an open would hang the test: end it instead.
    alarm(30);
  }
  // Undoes SetUp in reverse order, moving out of the scratch directory before the fixture and its
  // mDir are destroyed.
  void TearDown() override {
    alarm(0);
    umask(mOldMask);
    ASSERT_EQ(chdir(mOldCwd.c_str()), 0);
  }

  kxtest::TScratchDir mDir;
  std::string mOldCwd;
  mode_t mOldMask = 0;
  // Kept across the passes of one test, so a later pass that meets the same trouble can stay
  // silent.
  TRemark mRemark;  // of the installations a test makes
};

// The file is made sparse by truncate, so it is 5368709123 bytes long without writing that much;
// FileLength must give the full 64-bit length and leave the stream at the start, which the read of
// "abc" checks.
TEST_F(FileUpdateTest, FileLengthTellsLengthsBeyond32BitsAndRewinds) {
  const off_t length = (off_t{5} << 30) + 3;
  WriteFile("sparse", "abc");
  ASSERT_EQ(truncate("sparse", length), 0);
  FILE* stream = std::fopen("sparse", "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(FileLength(stream), length);
  char start[3] = {};
  EXPECT_EQ(std::fread(start, 1, sizeof start, stream), sizeof start);
  EXPECT_EQ(std::string(start, sizeof start), "abc");
  std::fclose(stream);
}

// Only two readable, non-empty regular files with different contents count as different; any
// missing, empty, directory or FIFO side gives false.
TEST_F(FileUpdateTest, AreFilesDifferentInstallsOnlyAReadableDifferentUpdate) {
  struct TCase {
    const char* what;
    TEntry current;
    TEntry candidate;
    bool different;
  };
  const std::vector<TCase> cases = {
      {"no current file", cMissing, Bytes(cLarge), false},
      {"no candidate", Bytes(cLarge), cMissing, false},
      {"empty current file", cEmpty, Bytes(cLarge), false},
      {"empty candidate", Bytes(cLarge), cEmpty, false},
      {"current is a directory", cDirectory, Bytes(cLarge), false},
      {"candidate is a directory", Bytes(cLarge), cDirectory, false},
      {"current is a FIFO", cFifo, Bytes(cLarge), false},
      {"candidate is a FIFO", Bytes(cLarge), cFifo, false},
      {"equal contents", Bytes(cLarge), Bytes(cLarge), false},
      {"equal single bytes", Bytes("a"), Bytes("a"), false},
      {"first byte differs", Bytes(cLarge), Bytes(ChangedAt(cLarge, 0)), true},
      {"byte at 32 KiB differs", Bytes(cLarge), Bytes(ChangedAt(cLarge, 32768)), true},
      {"last byte differs", Bytes(cLarge), Bytes(ChangedAt(cLarge, cLarge.size() - 1)), true},
      {"candidate longer", Bytes(cLarge), Bytes(cLarge + "x"), true},
      {"candidate shorter", Bytes(cLarge), Bytes(cLarge.substr(1)), true},
  };
  // Each case gets its own numbered names, so all cases share one directory without colliding.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string current = "current" + std::to_string(i);
    const std::string candidate = "candidate" + std::to_string(i);
    Make(current, cases[i].current);
    Make(candidate, cases[i].candidate);
    EXPECT_EQ(AreFilesDifferent(current.c_str(), candidate.c_str()), cases[i].different);
  }
}

// The target ends up with the source's bytes but its own mode 0751, not the source's 0600; the
// owner is checked only as root, since chown needs privilege there.
TEST_F(FileUpdateTest, CopyFileReplacesTheTargetKeepingItsModeAndOwner) {
  const std::string source = Pattern(3 * 32768 + 17, 2);
  WriteFile("source", source, 0600);
  WriteFile("target", "old", 0751);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown("target", 1234, 4321), 0);
  }

  EXPECT_TRUE(CopyFile("source", "target"));

  EXPECT_EQ(ReadFile("target"), source);
  EXPECT_EQ(ModeOf("target"), 0751u);
  if (root) {
    struct stat status {};
    ASSERT_EQ(stat("target", &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 4321u);
  }
  // No temporary file from the copy may remain beside the two names.
  EXPECT_EQ(ListDir("."), (std::set<std::string>{"source", "target"}));
}

// A target that did not exist gets the mode of a newly created file, not the source's 0700.
TEST_F(FileUpdateTest, CopyFileGivesANewTargetTheModeOfANewFile) {
  WriteFile("source", "program", 0700);
  EXPECT_TRUE(CopyFile("source", "target"));
  EXPECT_EQ(ReadFile("target"), "program");
  EXPECT_EQ(ModeOf("target"), 0644u);  // 0666 under the umask 022
}

// For each unusable source, neither an existing nor an absent target is touched, and no new name
// appears.
TEST_F(FileUpdateTest, CopyFileCopiesNothingFromAnUnusableSource) {
  const std::vector<std::pair<const char*, TEntry>> sources = {
      {"missing", cMissing}, {"empty", cEmpty}, {"directory", cDirectory}, {"FIFO", cFifo}};
  for (size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i].first);
    const std::string source = "source" + std::to_string(i);
    const std::string kept = "kept" + std::to_string(i);
    const std::string absent = "absent" + std::to_string(i);
    Make(source, sources[i].second);
    WriteFile(kept, "keep me");
    // The unchanged inode shows the kept file was not replaced by a rename with equal bytes.
    const ino_t keptInode = InodeOf(kept);
    const std::set<std::string> before = ListDir(".");

    EXPECT_FALSE(CopyFile(source.c_str(), kept.c_str()));
    EXPECT_FALSE(CopyFile(source.c_str(), absent.c_str()));

    EXPECT_EQ(ReadFile(kept), "keep me");
    EXPECT_EQ(InodeOf(kept), keptInode);
    EXPECT_EQ(ListDir("."), before);
  }
}

// A non-empty directory cannot be replaced by rename, so the copy fails, and its temporary file
// must not stay behind.
TEST_F(FileUpdateTest, CopyFileLeavesNothingBehindWhenTheTargetCannotBeReplaced) {
  WriteFile("source", "program");
  Make("target", cDirectory);
  EXPECT_FALSE(CopyFile("source", "target"));
  EXPECT_EQ(ListDir("."), (std::set<std::string>{"source", "target"}));
  EXPECT_EQ(ListDir("target"), (std::set<std::string>{"inside"}));
}

// Checks what an installation of "prog" left: the program, the backup and the update file that stays.
void ExpectInstalled(const std::string& program, mode_t programMode, const std::string& backup, mode_t backupMode) {
  EXPECT_EQ(ReadFile("prog"), program);
  EXPECT_EQ(ModeOf("prog"), programMode);
  EXPECT_EQ(ReadFile("prog.old"), backup);
  EXPECT_EQ(ModeOf("prog.old"), backupMode);
  EXPECT_EQ(ReadFile("prog.new"), program);
  EXPECT_EQ(ListDir("."), (std::set<std::string>{"prog", "prog.new", "prog.old"}));
}

// Three passes: the first installs, the second finds equal files and changes nothing, and the
// third installs a newer update and gives the backup the program's mode again.
TEST_F(FileUpdateTest, UpdateExeFileInstallsOnceAndKeepsTheReplacedProgram) {
  WriteFile("prog", "#!/bin/sh\necho one\n", 0751);
  WriteFile("prog.new", "#!/bin/sh\necho two\n");
  UpdateExeFile("prog", mRemark);
  ExpectInstalled("#!/bin/sh\necho two\n", 0751, "#!/bin/sh\necho one\n", 0751);

  // The update file stays, and the next pass copies nothing.
  const ino_t program = InodeOf("prog");
  const ino_t backup = InodeOf("prog.old");
  UpdateExeFile("prog", mRemark);
  EXPECT_EQ(InodeOf("prog"), program);
  EXPECT_EQ(InodeOf("prog.old"), backup);

  // A later update replaces the backup, which takes the program's mode again: a backup that is copied back
  // (cp prog.old prog) must still run.
  ASSERT_EQ(chmod("prog.old", 0600), 0);
  WriteFile("prog.new", "#!/bin/sh\necho three\n");
  UpdateExeFile("prog", mRemark);
  ExpectInstalled("#!/bin/sh\necho three\n", 0751, "#!/bin/sh\necho two\n", 0751);
}

// In each case the program's inode and the directory listing stay as they were, so nothing is
// copied, renamed or created.
TEST_F(FileUpdateTest, UpdateExeFileTouchesNothingWithoutAnInstallableUpdate) {
  struct TCase {
    const char* what;
    TEntry program;
    TEntry update;
  };
  const std::vector<TCase> cases = {
      {"equal update", Bytes("same"), Bytes("same")},
      {"empty update", Bytes("program"), cEmpty},
      {"empty program", cEmpty, Bytes("update")},
      {"no program", cMissing, Bytes("update")},
      {"update is a FIFO", Bytes("program"), cFifo},
      {"program is a directory", cDirectory, Bytes("update")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string name = "prog" + std::to_string(i);
    Make(name, cases[i].program);
    Make(name + ".new", cases[i].update);
    const ino_t inode = InodeOf(name);
    const std::set<std::string> before = ListDir(".");

    UpdateExeFile(name.c_str(), mRemark);

    EXPECT_EQ(InodeOf(name), inode);
    EXPECT_EQ(ListDir("."), before);
  }
}

// What a call writes on standard error.
std::string StandardErrorOf(const std::function<void()>& call) {
  // Flushing first keeps earlier buffered text out of the capture; descriptor 2 is pointed at a
  // temporary file for the call and restored afterwards.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  std::FILE* capture = std::tmpfile();
  if (saved < 0 || capture == nullptr || dup2(fileno(capture), STDERR_FILENO) < 0) {
    ADD_FAILURE() << "standard error not captured";
    return "";
  }
  call();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  // The capture stream shares its file offset with descriptor 2 through dup2, so that offset sits
  // at the end of what was written until rewind.
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) {
    text.push_back(static_cast<char>(c));
  }
  std::fclose(capture);
  return text;
}

// Runs prepare and then call in a child process: what the child wrote on standard error, or nothing when prepare
// failed or the child did not end by itself.
std::optional<std::string> StandardErrorOfChild(const std::function<bool()>& prepare,
                                                const std::function<void()>& call) {
  // Flushing before fork keeps buffered text from being written twice by parent and child; _exit
  // skips stdio flushing, so the child flushes stderr itself.
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) {
    return std::nullopt;
  }
  const pid_t child = fork();
  if (child == 0) {
    if (dup2(fileno(capture), STDERR_FILENO) < 0 || !prepare()) {
      _exit(1);
    }
    call();
    std::fflush(stderr);
    _exit(0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  std::string text;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) {
    text.push_back(static_cast<char>(c));
  }
  std::fclose(capture);
  // A failed fork, a prepare that failed (exit 1) or a child killed by a signal all give nullopt,
  // which distinguishes them from an empty capture.
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

// prog.old is a non-empty directory, so the backup cannot be written and the program must stay
// unchanged.
TEST_F(FileUpdateTest, UpdateExeFileKeepsTheProgramWhenTheBackupCannotBeMade) {
  WriteFile("prog", "one", 0755);
  WriteFile("prog.new", "two");
  Make("prog.old", cDirectory);
  const ino_t inode = InodeOf("prog");

  // Said once with the reason, and not again by the passes that meet the same trouble.
  EXPECT_EQ(StandardErrorOf([this] { UpdateExeFile("prog", mRemark); }),
            "Cannot write prog.old (Is a directory): prog.new is not installed\n");
  // The second pass meets the same trouble and, through mRemark, says nothing.
  EXPECT_EQ(StandardErrorOf([this] { UpdateExeFile("prog", mRemark); }), "");

  EXPECT_EQ(ReadFile("prog"), "one");
  EXPECT_EQ(InodeOf("prog"), inode);
  EXPECT_EQ(ListDir("."), (std::set<std::string>{"prog", "prog.new", "prog.old"}));
}

// uid and gid 65534 own the directory so the child can create files there; prog.new has mode 0600
// so that user cannot read it.
TEST_F(FileUpdateTest, UpdateExeFileSaysOnceThatAnUpdateCannotBeRead) {
  // The passes run as an unprivileged user in a directory of its own, as a service user meets an update that root
  // placed with umask 077.
  constexpr uid_t cUser = 65534;
  ASSERT_EQ(chmod(mDir.Path().c_str(), 0755), 0);
  ASSERT_EQ(chown(mDir.Path().c_str(), cUser, cUser), 0);
  WriteFile("prog", "one", 0755);
  WriteFile("prog.new", "two", 0600);
  WriteFile("readable", "two", 0644);
  WriteFile("unreadable", "three", 0600);

  const std::optional<std::string> said = StandardErrorOfChild(
      [] { return setgid(cUser) == 0 && setuid(cUser) == 0; },
      [] {
        TRemark remark;
        UpdateExeFile("prog", remark);
        UpdateExeFile("prog", remark);  // the same trouble: nothing more
        rename("readable", "prog.new");
        std::fputs("installed: ", stderr);
        std::fputs(UpdateExeFile("prog", remark) ? "yes\n" : "no\n", stderr);
        // Once a pass has installed successfully, an unreadable update is reported again.
        rename("unreadable", "prog.new");  // a trouble again, after it had gone
        UpdateExeFile("prog", remark);
      });

  const std::string line = "Cannot read prog.new (Permission denied): it is not installed\n";
  EXPECT_EQ(said, line + "installed: yes\n" + line);
  EXPECT_EQ(ReadFile("prog"), "two");
  EXPECT_EQ(ReadFile("prog.old"), "one");
}

// Stale names are the target name plus ".tmp" plus six characters, for prog, prog.old and
// prog.bad; a different suffix length, another prefix or a missing dot keeps the file, and
// removing them prints nothing.
TEST_F(FileUpdateTest, UpdateExeFileRemovesTheCopiesThatAKilledLauncherLeft) {
  WriteFile("prog", "one", 0755);
  WriteFile("prog.new", "one");  // nothing to install: the removal does not wait for an update
  // Temporary files of a copy to prog and to prog.old, as mkostemp names them.
  for (const char* stale : {"prog.tmpAb3dE9", "prog.tmpXXXXXX", "prog.old.tmp000000", "prog.bad.tmpq1W2e3"}) {
    WriteFile(stale, Pattern(5000, 7));
  }
  // Names that only look alike belong to someone else.
  const std::set<std::string> others = {"prog.tmpAb3dE", "prog.tmpAb3dE9x", "prog.tmp-b3dE9", "prog.new.tmpAb3dE9",
                                        "prog.tmp",      "prog2.tmpAb3dE9", "other.tmpAb3dE9", "prog.oldtmpAb3dE9"};
  for (const std::string& name : others) {
    WriteFile(name, "keep");
  }

  const std::string said = StandardErrorOf([this] { UpdateExeFile("prog", mRemark); });

  std::set<std::string> expected = others;
  expected.insert({"prog", "prog.new"});
  EXPECT_EQ(ListDir("."), expected);
  EXPECT_EQ(said, "");
}

// prog.bad holds an update that was refused before: only an update with exactly its bytes is
// skipped, and any difference, or an unusable prog.bad, lets the installation go ahead.
TEST_F(FileUpdateTest, UpdateExeFileInstallsNoUpdateThatWasRefused) {
  struct TCase {
    const char* what;
    TEntry refused;  // prog.bad
    bool installed;
  };
  const std::vector<TCase> cases = {
      {"update equal to the refused file", Bytes(cLarge), false},
      {"refused file differs at its end", Bytes(ChangedAt(cLarge, cLarge.size() - 1)), true},
      {"refused file shorter", Bytes(cLarge.substr(1)), true},
      {"refused file empty", cEmpty, true},
      {"refused file is a directory", cDirectory, true},
      {"no refused file", cMissing, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    kxtest::TScratchDir dir;
    // A fresh directory per case keeps earlier installations from affecting later ones; the
    // working directory moves back at the end of each case.
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    WriteFile("prog", "program", 0755);
    WriteFile("prog.new", cLarge);
    Make("prog.bad", c.refused);
    const std::set<std::string> before = ListDir(".");

    EXPECT_EQ(UpdateExeFile("prog", mRemark), c.installed);

    if (c.installed) {
      EXPECT_EQ(ReadFile("prog"), cLarge);
      EXPECT_EQ(ReadFile("prog.old"), "program");
    } else {
      EXPECT_EQ(ReadFile("prog"), "program");
      EXPECT_EQ(ListDir("."), before);
    }
    ASSERT_EQ(chdir(mDir.Path().c_str()), 0);
  }
}

// The refused program must give way to prog.old, keep mode 0751, and be kept as prog.bad with that
// mode unless that name cannot be written; prog.new stays and no ".tmp" name is left.
TEST_F(FileUpdateTest, RefuseInstalledProgramPutsTheBackupBackAndKeepsTheRefusedOne) {
  struct TCase {
    const char* what;
    TEntry backup;   // prog.old
    TEntry refused;  // prog.bad before the call
    bool restored;
    bool kept;
    const char* said;
  };
  const std::vector<TCase> cases = {
      {"backup there", Bytes("previous"), cMissing, true, true,
       "prog.new refused: it cannot be started (Exec format error); prog.old put back as prog, the refused file kept "
       "as prog.bad\n"},
      {"an earlier refused file", Bytes("previous"), Bytes("earlier"), true, true,
       "prog.new refused: it cannot be started (Exec format error); prog.old put back as prog, the refused file kept "
       "as prog.bad\n"},
      {"refused file cannot be written", Bytes("previous"), cDirectory, true, false,
       "prog.new refused: it cannot be started (Exec format error); prog.old put back as prog, prog.bad cannot be "
       "written\n"},
      {"no backup", cMissing, cMissing, false, true,
       "prog.new refused: it cannot be started (Exec format error); prog.old cannot be put back\n"},
      {"empty backup", cEmpty, cMissing, false, true,
       "prog.new refused: it cannot be started (Exec format error); prog.old cannot be put back\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    kxtest::TScratchDir dir;
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    WriteFile("prog", "refused", 0751);
    WriteFile("prog.new", "refused");
    Make("prog.old", c.backup);
    Make("prog.bad", c.refused);

    // Starts at the opposite of the expected value, so the check fails if the call never assigned
    // it.
    bool restored = !c.restored;
    EXPECT_EQ(StandardErrorOf([&] { restored = RefuseInstalledProgram("prog", "it cannot be started (Exec format error)"); }),
              c.said);

    EXPECT_EQ(restored, c.restored);
    EXPECT_EQ(ReadFile("prog"), c.restored ? "previous" : "refused");
    EXPECT_EQ(ModeOf("prog"), 0751u) << "the program keeps its mode";
    EXPECT_EQ(ReadFile("prog.new"), "refused") << "the update file stays";
    if (c.kept) {
      EXPECT_EQ(ReadFile("prog.bad"), "refused");
      EXPECT_EQ(ModeOf("prog.bad"), 0751u);
    }
    for (const std::string& name : ListDir(".")) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
    ASSERT_EQ(chdir(mDir.Path().c_str()), 0);
  }
}

// Two installation passes of "prog" in a child process whose files cannot grow beyond limit bytes; what they said.
std::optional<std::string> UpdateTwiceWithFileSizeLimit(rlim_t limit) {
  // SIGXFSZ is ignored, so a write past the limit fails with "File too large" instead of killing
  // the child; the limit applies only in the child, so the parent can still write.
  return StandardErrorOfChild(
      [limit] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit fileSize{limit, limit};
        return setrlimit(RLIMIT_FSIZE, &fileSize) == 0;
      },
      [] {
        TRemark remark;
        UpdateExeFile("prog", remark);
        UpdateExeFile("prog", remark);
      });
}

// With a 64 KiB limit, a 200000-byte program cannot be copied to prog.old, while a 200000-byte
// update cannot be written to prog even though the 1000-byte backup fits.
TEST_F(FileUpdateTest, UpdateExeFileChangesNothingWhenAWriteFailsPartWay) {
  constexpr rlim_t cLimit = 64 * 1024;
  struct TCase {
    const char* what;
    std::string program;
    std::string update;
    bool backupMade;
    const char* said;  // by the first pass only: the second meets the same trouble
  };
  const std::vector<TCase> cases = {
      {"backup does not fit", Pattern(200000, 3), Pattern(1000, 4), false,
       "Cannot write prog.old (File too large): prog.new is not installed\n"},
      {"program does not fit", Pattern(1000, 3), Pattern(200000, 4), true,
       "Cannot write prog (File too large): prog.new is not installed\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("prog", c.program, 0755);
    WriteFile("prog.new", c.update);
    // Removes the backup the previous case installed, so each case starts without one.
    std::remove("prog.old");
    const ino_t inode = InodeOf("prog");

    EXPECT_EQ(UpdateTwiceWithFileSizeLimit(cLimit), c.said);

    EXPECT_EQ(ReadFile("prog"), c.program);
    EXPECT_EQ(InodeOf("prog"), inode);
    if (c.backupMade) {
      EXPECT_EQ(ReadFile("prog.old"), c.program);
      EXPECT_EQ(ListDir("."), (std::set<std::string>{"prog", "prog.new", "prog.old"}));
    } else {
      EXPECT_EQ(ListDir("."), (std::set<std::string>{"prog", "prog.new"}));
    }

    // Once there is room, the next pass installs the update.
    UpdateExeFile("prog", mRemark);
    EXPECT_EQ(ReadFile("prog"), c.update);
    EXPECT_EQ(ReadFile("prog.old"), c.program);
    EXPECT_EQ(ModeOf("prog"), 0755u);
  }
}

// A copy of sleep runs from prog while the update is installed; the child must still be running
// afterwards, so the install must not disturb the running image.
TEST_F(FileUpdateTest, UpdateExeFileReplacesARunningProgram) {
  const std::optional<std::string> sleeper = ReadFile("/bin/sleep");
  ASSERT_TRUE(sleeper.has_value());
  WriteFile("prog", *sleeper, 0755);
  WriteFile("prog.new", "#!/bin/sh\nexit 0\n");
  const pid_t child = fork();
  if (child == 0) {
    execl("./prog", "prog", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // Killed and reaped however the test ends.
  struct TReaper {
    pid_t pid;
    ~TReaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  const std::string exe = "/proc/" + std::to_string(child) + "/exe";
  ASSERT_TRUE(kxtest::WaitUntil(
      [&] {
        char target[PATH_MAX] = {};
        const ssize_t length = readlink(exe.c_str(), target, sizeof target - 1);
        // readlink does not add a terminating zero, so only length bytes are compared, against the
        // scratch directory's prog, which shows the child has started from it.
        return length > 0 && std::string(target, static_cast<size_t>(length)) == mDir.Path() + "/prog";
      },
      std::chrono::seconds(10)));

  UpdateExeFile("prog", mRemark);

  EXPECT_EQ(ReadFile("prog"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ReadFile("prog.old"), *sleeper);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the running program keeps its old image";
}

}  // namespace
