#include "platform/linux/TLinFileSystem.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"
#include "foundation/T_BinaryData.h"
#include "platform/ErrnoError.h"

namespace {

// Sets the umask for one test, so created modes are exactly those asked for.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : saved(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved); }

 private:
  mode_t saved;
};

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t ModeOf(std::string const& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

int WriteText(IFileWritable& file, std::string const& text) {
  return file.Write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()));
}

std::string ReadRest(IFileReadable& file) {
  std::string text;
  unsigned char chunk[7];
  for (int n; (n = file.Read(chunk, sizeof chunk)) > 0;) text.append(reinterpret_cast<char*>(chunk), n);
  return text;
}

class FileSystemTest : public testing::Test {
 protected:
  TempDir dir;
  TLinFileSystem fs{dir.Path().c_str()};

  std::unique_ptr<IFileWritable> Open(const char* name, unsigned short mode) {
    return std::unique_ptr<IFileWritable>(fs.OpenForWrite(name, mode));
  }
  void ExpectLastError(unsigned long code, unsigned long cause) {
    EXPECT_EQ(fs.GetLastError().Code(), code);
    EXPECT_EQ(fs.GetLastError().SubCode(), cause);
  }
};

TEST(ErrnoError, CarriesErrnoOnlyOnFailure) {
  errno = ENOENT;
  const ErrnoError failed(FS_ERROR_OPEN);
  EXPECT_EQ(failed.Code(), FS_ERROR_OPEN);
  EXPECT_EQ(failed.SubCode(), static_cast<unsigned long>(ENOENT));
  const ErrnoError ok(0);
  EXPECT_EQ(ok.Code(), 0u);
  EXPECT_EQ(ok.SubCode(), 0u);
  EXPECT_EQ(ErrnoError(FS_ERROR_RENAME, EXDEV).SubCode(), static_cast<unsigned long>(EXDEV));
}

TEST_F(FileSystemTest, AbsoluteRootIsMadeAndNamesStayBelowIt) {
  const std::string root = dir / "x";
  TLinFileSystem below(root.c_str());
  EXPECT_EQ(below.RootPath(), root);
  EXPECT_EQ(ModeOf(root), 0750 & ~CurrentUmask());
  EXPECT_EQ(below.MakeFullPath("a"), root + "/a");
  EXPECT_EQ(below.MakeFullPath("/etc/passwd"), root + "//etc/passwd");

  std::unique_ptr<IFileWritable> file(below.OpenForWrite("/lead.txt", OPEN_CREATE));
  ASSERT_TRUE(file);
  EXPECT_TRUE(dir.Exists("x/lead.txt"));

  // No parent directories are made: opening below such a root fails.
  TLinFileSystem deep((dir / "no/such").c_str());
  EXPECT_FALSE(dir.Exists("no"));
  EXPECT_EQ(deep.OpenForWrite("f", OPEN_CREATE), nullptr);
  EXPECT_EQ(deep.GetLastError().Code(), FS_ERROR_OPEN);
  EXPECT_EQ(deep.GetLastError().SubCode(), static_cast<unsigned long>(ENOENT));
}

TEST(FileSystemRoot, DefaultAndNamedRootsLieBesideTheExecutable) {
  TempDir dir;
  dir.MakeDirectory("bin");
  dir.MakeDirectory("work");
  const std::string probe = CopyProgram(FS_ROOT_PROBE, dir / "bin");
  // The working directory is elsewhere, so names relative to it would miss.
  EXPECT_EQ(RunProgram(probe, dir / "work", {"", "pinpad.ini", "ComPort=9"}), 0);
  EXPECT_EQ(dir.Read("bin/pinpad.ini"), "ComPort=9");

  EXPECT_EQ(RunProgram(probe, dir / "work", {"Trace", "CommLog1.txt", "log"}), 0);
  EXPECT_EQ(dir.Read("bin/Trace/CommLog1.txt"), "log");
  EXPECT_EQ(ModeOf(dir / "bin/Trace"), 0750 & ~CurrentUmask());
  EXPECT_EQ(RunProgram(probe, dir / "work", {"Trace", "CommLog1.txt", "again"}), 0);  // existing directory
  EXPECT_EQ(dir.Read("bin/Trace/CommLog1.txt"), "again");

  EXPECT_EQ(RunProgram(probe, dir / "work", {"a/b", "f.txt", "x"}), 2);
  EXPECT_FALSE(dir.Exists("bin/a"));
  EXPECT_FALSE(dir.Exists("work/f.txt"));
}

TEST(FileSystemRoot, ExecutablePathIsThisProgram) {
  const std::string path = TLinFileSystem::ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  struct stat mine, self;
  ASSERT_EQ(::stat(path.c_str(), &mine), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  EXPECT_EQ(mine.st_ino, self.st_ino);
}

TEST_F(FileSystemTest, OpenModes) {
  struct Case {
    unsigned short mode;
    bool createsMissing;
    const char* afterWritingXY;  // over an existing "hello"
  };
  const Case cases[] = {
      {0, false, "XYllo"},
      {OPEN_WRITE, false, "XYllo"},
      {OPEN_CREATE, true, "XYllo"},
      {OPEN_TRUNCATE, true, "XY"},
      {OPEN_APPEND, true, "helloXY"},
      {OPEN_TRUNCATE | OPEN_APPEND, true, "XY"},  // truncate decides
      {OPEN_APPEND | OPEN_CREATE, true, "helloXY"},
      {OPEN_CREATE | OPEN_TRUNCATE, true, "XY"},
      {OPEN_READ | OPEN_CREATE, true, "XYllo"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    dir.Write("existing", "hello");
    std::unique_ptr<IFileWritable> file = Open("existing", c.mode);
    ASSERT_TRUE(file);
    EXPECT_EQ(WriteText(*file, "XY"), 2);
    EXPECT_EQ(dir.Read("existing"), c.afterWritingXY);
    EXPECT_EQ(file->Seek(0), 0);  // every writing mode reads too
    EXPECT_EQ(ReadRest(*file), c.afterWritingXY);

    ::unlink((dir / "missing").c_str());
    std::unique_ptr<IFileWritable> created = Open("missing", c.mode);
    EXPECT_EQ(created != nullptr, c.createsMissing);
    EXPECT_EQ(dir.Exists("missing"), c.createsMissing);
    if (!c.createsMissing) ExpectLastError(FS_ERROR_OPEN, ENOENT);
  }
}

TEST_F(FileSystemTest, AppendingWritesGoToTheEnd) {
  std::unique_ptr<IFileWritable> log = Open("log.txt", OPEN_APPEND);
  ASSERT_TRUE(log);
  WriteText(*log, "one ");
  log->Seek(0);
  WriteText(*log, "two");
  EXPECT_EQ(dir.Read("log.txt"), "one two");
}

TEST_F(FileSystemTest, ReadOnlyFiles) {
  dir.Write("data.txt", "0123456789");
  std::unique_ptr<IFileReadable> file(fs.OpenForRead("data.txt"));
  ASSERT_TRUE(file);
  unsigned char buffer[4];
  EXPECT_EQ(file->Read(buffer, 4), 4);
  EXPECT_EQ(file->Tell(), 4);
  EXPECT_EQ(file->GetLength(), 10);
  EXPECT_EQ(file->Tell(), 4);  // the position survives GetLength
  EXPECT_EQ(file->Seek(8), 8);
  EXPECT_EQ(ReadRest(*file), "89");
  EXPECT_EQ(file->Read(buffer, 4), 0);
  EXPECT_EQ(file->Seek(20), 20);
  EXPECT_EQ(file->Read(buffer, 4), 0);

  // The same class serves both interfaces; a read-only one refuses writes.
  EXPECT_EQ(static_cast<IFileWritable*>(file.get())->Write(buffer, 1), -1);
  EXPECT_EQ(static_cast<TPCFile*>(file.get())->FileName(), "data.txt");
}

TEST_F(FileSystemTest, FilesOutliveTheirFileSystem) {
  std::unique_ptr<IFileWritable> file;
  {
    TLinFileSystem shortLived(dir.Path().c_str());
    file.reset(shortLived.OpenForWrite("kept.txt", OPEN_CREATE));
  }
  ASSERT_TRUE(file);
  EXPECT_EQ(WriteText(*file, "still here"), 10);
  EXPECT_EQ(dir.Read("kept.txt"), "still here");
}

TEST_F(FileSystemTest, CreatedFilePermissions) {
  UmaskGuard noMask(0);
  struct Case {
    const char* name;
    mode_t mode;
  };
  const Case cases[] = {{"kx_agent.new", 0755}, {"data.txt", 0666}, {"a.newer", 0755}, {"new", 0666}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Open(c.name, OPEN_CREATE | OPEN_TRUNCATE));
    EXPECT_EQ(ModeOf(dir / c.name), c.mode);
  }
}

TEST_F(FileSystemTest, OpenFailuresKeepTheirErrorUntilTheNextErase) {
  EXPECT_EQ(fs.GetLastError().Code(), 0u);
  EXPECT_EQ(fs.OpenForRead("missing.ini"), nullptr);
  ExpectLastError(FS_ERROR_OPEN, ENOENT);

  dir.Write("present.ini", "");
  std::unique_ptr<IFileReadable> present(fs.OpenForRead("present.ini"));
  ASSERT_TRUE(present);
  ExpectLastError(FS_ERROR_OPEN, ENOENT);  // a successful open changes nothing

  EXPECT_EQ(fs.EraseFile("missing.ini").Code(), 0u);
  ExpectLastError(0, 0);

  // Directories and files in the way.
  dir.MakeDirectory("folder");
  EXPECT_EQ(Open("folder", OPEN_CREATE), nullptr);
  ExpectLastError(FS_ERROR_OPEN, EISDIR);
  dir.Write("plain", "x");
  EXPECT_EQ(fs.OpenForRead("plain/inside"), nullptr);
  ExpectLastError(FS_ERROR_OPEN, ENOTDIR);

  // A path of any length is built whole; the system refuses one too long.
  const std::string longName(5000, 'n');
  EXPECT_EQ(Open(longName.c_str(), OPEN_CREATE), nullptr);
  ExpectLastError(FS_ERROR_OPEN, ENAMETOOLONG);
}

TEST_F(FileSystemTest, Erase) {
  dir.Write("gone.txt", "x");
  EXPECT_EQ(fs.EraseFile("gone.txt").Code(), 0u);
  EXPECT_FALSE(dir.Exists("gone.txt"));

  dir.MakeDirectory("folder");
  const Error failed = fs.EraseFile("folder");
  EXPECT_EQ(failed.Code(), FS_ERROR_ERASE);
  EXPECT_EQ(failed.SubCode(), static_cast<unsigned long>(EISDIR));
  ExpectLastError(FS_ERROR_ERASE, EISDIR);
  EXPECT_TRUE(dir.Exists("folder"));
}

TEST_F(FileSystemTest, Rename) {
  dir.Write("a", "new a");
  dir.Write("b", "old b");
  EXPECT_EQ(fs.RenameFile("a", "b").Code(), 0u);
  EXPECT_FALSE(dir.Exists("a"));
  EXPECT_EQ(dir.Read("b"), "new a");

  const Error missing = fs.RenameFile("a", "c");
  EXPECT_EQ(missing.Code(), FS_ERROR_RENAME);
  EXPECT_EQ(missing.SubCode(), static_cast<unsigned long>(ENOENT));
  ExpectLastError(FS_ERROR_RENAME, ENOENT);

  // Linux names differ by letter case: the rename is carried out.
  dir.Write("log.txt", "entries");
  EXPECT_EQ(fs.RenameFile("log.txt", "LOG.TXT").Code(), 0u);
  EXPECT_FALSE(dir.Exists("log.txt"));
  EXPECT_EQ(dir.Read("LOG.TXT"), "entries");
  ExpectLastError(0, 0);

  EXPECT_EQ(fs.RenameFile("LOG.TXT", "LOG.TXT").Code(), 0u);
  EXPECT_EQ(dir.Read("LOG.TXT"), "entries");

  dir.MakeDirectory("folder/inside");
  EXPECT_EQ(fs.RenameFile("b", "folder").Code(), FS_ERROR_RENAME);
  EXPECT_EQ(dir.Read("b"), "new a");
}

TEST_F(FileSystemTest, RenameToAnUpdateNameCopies) {
  UmaskGuard noMask(0);
  std::string program;
  for (int i = 0; i < 200000; ++i) program.push_back(static_cast<char>(i * 31 + (i >> 9)));
  dir.Write("x", program);
  ::chmod((dir / "x").c_str(), 0600);
  EXPECT_EQ(fs.RenameFile("x", "x.new").Code(), 0u);
  EXPECT_FALSE(dir.Exists("x"));
  EXPECT_EQ(dir.Read("x.new"), program);
  EXPECT_EQ(ModeOf(dir / "x.new"), 0755);  // made afresh, not moved
  EXPECT_FALSE(dir.Exists("x.new.part"));

  // An existing target is replaced; an empty source gives an empty target.
  dir.Write("empty", "");
  EXPECT_EQ(fs.RenameFile("empty", "x.new").Code(), 0u);
  EXPECT_EQ(dir.Read("x.new"), "");
  EXPECT_TRUE(dir.Exists("x.new"));
  EXPECT_FALSE(dir.Exists("empty"));
}

TEST_F(FileSystemTest, FailedCopyLeavesSourceAndTargetAsTheyWere) {
  dir.Write("x", "program");
  dir.Write("y.new", "previous update");
  const Error missing = fs.RenameFile("absent", "y.new");
  EXPECT_EQ(missing.Code(), FS_ERROR_RENAME);
  EXPECT_EQ(missing.SubCode(), 0u);
  EXPECT_EQ(dir.Read("y.new"), "previous update");

  // No directory for the copy.
  EXPECT_EQ(fs.RenameFile("x", "nowhere/x.new").Code(), FS_ERROR_RENAME);
  EXPECT_EQ(dir.Read("x"), "program");

  // The copy is complete but cannot take the target's name.
  dir.MakeDirectory("d.new/inside");
  const Error blocked = fs.RenameFile("x", "d.new");
  EXPECT_EQ(blocked.Code(), FS_ERROR_RENAME);
  ExpectLastError(FS_ERROR_RENAME, blocked.SubCode());
  EXPECT_EQ(dir.Read("x"), "program");
  EXPECT_FALSE(dir.Exists("d.new.part"));

  // A source that is not a readable file.
  dir.MakeDirectory("folder");
  EXPECT_EQ(fs.RenameFile("folder", "z.new").Code(), FS_ERROR_RENAME);
  EXPECT_FALSE(dir.Exists("z.new"));
  EXPECT_FALSE(dir.Exists("z.new.part"));
}

TEST_F(FileSystemTest, CopyOntoTheSameFileKeepsIt) {
  dir.Write("x.new", "only copy");
  EXPECT_EQ(fs.RenameFile("x.new", "./x.new").Code(), 0u);
  EXPECT_EQ(dir.Read("x.new"), "only copy");

  ASSERT_EQ(::link((dir / "x.new").c_str(), (dir / "linked").c_str()), 0);
  EXPECT_EQ(fs.RenameFile("linked", "x.new").Code(), 0u);
  EXPECT_EQ(dir.Read("x.new"), "only copy");
  EXPECT_EQ(dir.Read("linked"), "only copy");
}

// The names in a directory, sorted.
std::set<std::string> NamesIn(std::string const& directory) {
  std::set<std::string> names;
  for (auto const& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// Renames through the real file system, each in a directory of its own: the
// target ends with the source's exact bytes (and the source is gone, unless
// both are one file), or the call fails with the source intact; no other
// file changes and nothing is left behind.
TEST_F(FileSystemTest, RenamesGiveTheSourcesBytesOrFail) {
  UmaskGuard noMask(0);
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    std::vector<std::pair<std::string, std::string>> others;  // files there already, and their bytes
    bool succeeds;
  };
  const std::string source(70000, 's');
  const Case cases[] = {
      {"the partial download of an update", "up.new.part", "up.new", {}, true},
      {"to an update name", "x", "x.new", {}, true},
      {"over an existing update", "x", "x.new", {{"x.new", "previous update"}}, true},
      {"over an existing plain file", "a", "b", {{"b", "previous"}}, true},
      {"a download in progress beside it", "x", "x.new", {{"x.new.part", "someone's download"}}, true},
      {"from one update name to another", "a.new", "b.new", {{"b.new", "previous"}}, true},
      {"only the case of a plain name", "log.txt", "LOG.TXT", {}, true},
      {"only the case, to an update name", "prog.NEW", "prog.new", {}, true},
      {"the same name", "same.new", "same.new", {}, true},
      {"onto a directory", "x", "d.new", {{"d.new/inside", "x"}}, false},
      {"into no directory", "x", "nowhere/x.new", {}, false},
  };
  int index = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sub = "case" + std::to_string(index++) + "/";
    const std::string root = dir / sub;
    TLinFileSystem caseFs(root.c_str());
    dir.Write(sub + c.from, source);
    for (auto const& [name, bytes] : c.others) {
      dir.MakeDirectory(std::filesystem::path(sub + name).parent_path());
      dir.Write(sub + name, bytes);
    }
    std::set<std::string> expected = NamesIn(root);
    const Error result = caseFs.RenameFile(c.from, c.to);
    EXPECT_EQ(result.Code() == 0, c.succeeds) << result.Code();
    if (result.Code() == 0) {
      EXPECT_EQ(dir.Read(sub + c.to), source);
      expected.erase(c.from);
      expected.insert(c.to);
      if (std::strstr(c.to, cExecutableUpdate) != nullptr && std::strcmp(c.from, c.to) != 0) {
        EXPECT_EQ(ModeOf(root + c.to), 0755);
      }
    } else {
      EXPECT_EQ(dir.Read(sub + c.from), source);
    }
    EXPECT_EQ(NamesIn(root), expected);
    for (auto const& [name, bytes] : c.others) {
      if (name != c.to) {
        EXPECT_EQ(dir.Read(sub + name), bytes) << name;
      }
    }
  }

  // A hard link of the target: two names of one file. Nothing is copied, so
  // nothing can be lost; both names keep the bytes.
  dir.Write("x.new", source);
  ASSERT_EQ(::link((dir / "x.new").c_str(), (dir / "linked").c_str()), 0);
  EXPECT_EQ(fs.RenameFile("linked", "x.new").Code(), 0u);
  EXPECT_EQ(dir.Read("x.new"), source);
  EXPECT_EQ(dir.Read("linked"), source);

  // A source that is no regular file fails at once (a FIFO would block a
  // reader until a writer came) and stays.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fs.RenameFile("fifo", "f.new").Code(), FS_ERROR_RENAME);
  EXPECT_FALSE(dir.Exists("f.new"));
  EXPECT_TRUE(dir.Exists("fifo"));
}

// Names that are no regular file fail to open for reading, with the open
// error, instead of blocking on a FIFO or reading a directory.
TEST_F(FileSystemTest, OnlyRegularFilesOpenForReading) {
  ASSERT_EQ(::mkfifo((dir / "pinpad.ini").c_str(), 0600), 0);
  EXPECT_EQ(fs.OpenForRead("pinpad.ini"), nullptr);  // no writer ever comes
  ExpectLastError(FS_ERROR_OPEN, EINVAL);
  dir.MakeDirectory("folder");
  EXPECT_EQ(fs.OpenForRead("folder"), nullptr);
  ExpectLastError(FS_ERROR_OPEN, EISDIR);
  EXPECT_EQ(fs.OpenForRead("missing"), nullptr);
  ExpectLastError(FS_ERROR_OPEN, ENOENT);
  // Writing modes are as before: a FIFO opened read-write does not block.
  std::unique_ptr<IFileWritable> writable = Open("pinpad.ini", OPEN_WRITE);
  EXPECT_TRUE(writable);
}

// A replaced file is the old one or the whole new one, keeps its mode, and
// no file of a name chosen beforehand is written.
TEST_F(FileSystemTest, ReplaceFileKeepsTheModeAndFollowsNoLink) {
  UmaskGuard mask(022);
  const std::string text = "ComPort=3\r\n";
  const auto bytes = reinterpret_cast<const unsigned char*>(text.data());
  dir.Write("pinpad.ini", "ComPort=1\r\n");
  ASSERT_EQ(::chmod((dir / "pinpad.ini").c_str(), 0600), 0);
  // Links planted at the names a temporary file might take lead elsewhere.
  dir.Write("victim", "not to be written");
  for (const char* name : {"pinpad.ini.tmp", "pinpad.ini.part", "pinpad.ini.new"})
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / name).c_str()), 0);
  const std::set<std::string> before = NamesIn(dir.Path());

  EXPECT_EQ(fs.ReplaceFile("pinpad.ini", bytes, static_cast<uint32_t>(text.size())).Code(), 0u);
  EXPECT_EQ(dir.Read("pinpad.ini"), text);
  EXPECT_EQ(ModeOf(dir / "pinpad.ini"), 0600);
  EXPECT_EQ(dir.Read("victim"), "not to be written");
  EXPECT_EQ(NamesIn(dir.Path()), before);

  // A new file gets the mode a created one gets.
  EXPECT_EQ(fs.ReplaceFile("agent.ini", bytes, 0).Code(), 0u);
  EXPECT_EQ(dir.Read("agent.ini"), "");
  EXPECT_EQ(ModeOf(dir / "agent.ini"), 0644);

  // A directory in the way: the failure is reported and nothing is left.
  dir.MakeDirectory("blocked.ini/inside");
  EXPECT_EQ(fs.ReplaceFile("blocked.ini", bytes, 3).Code(), FS_ERROR_RENAME);
  EXPECT_EQ(fs.ReplaceFile("no/such.ini", bytes, 3).Code(), FS_ERROR_OPEN);
  std::set<std::string> after = before;
  after.insert({"agent.ini", "blocked.ini"});
  EXPECT_EQ(NamesIn(dir.Path()), after);
}

// A log's open (OPEN_PRIVATE) takes only a regular file: whatever else is
// at the name fails the open at once, and a dangling link creates nothing
// where it points.
TEST_F(FileSystemTest, PrivateOpensTakeOnlyARegularFile) {
  ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
  dir.MakeDirectory("folder.txt");
  dir.Write("target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link.txt").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "made").c_str(), (dir / "dangling.txt").c_str()), 0);
  const struct {
    const char* name;
    unsigned long cause;
  } cases[] = {{"fifo.txt", EINVAL}, {"folder.txt", EISDIR}, {"link.txt", ELOOP}, {"dangling.txt", ELOOP}};
  for (const auto& c : cases) {
    EXPECT_EQ(Open(c.name, OPEN_APPEND | OPEN_PRIVATE), nullptr) << c.name;
    ExpectLastError(FS_ERROR_OPEN, c.cause);
  }
  EXPECT_EQ(dir.Read("target"), "keep");
  EXPECT_FALSE(dir.Exists("made"));
  EXPECT_TRUE(Open("plain.txt", OPEN_APPEND | OPEN_PRIVATE));
}

// Nor a regular file that is not the log's own: one with a second name (a
// hard link to a file elsewhere, which the log would append to and trim)
// or one of another user (planted in advance, readable by all). Neither is
// changed, emptied by a truncating open or given another mode. A file the
// log takes over gets mode 0640; and an open log that gains a second name
// is no longer still named, so the writer lets it go.
TEST_F(FileSystemTest, PrivateOpensTakeOnlyTheLogsOwnFile) {
  dir.Write("outside", "keep");
  ASSERT_EQ(::link((dir / "outside").c_str(), (dir / "linked.txt").c_str()), 0);
  dir.Write("foreign.txt", "theirs");
  ASSERT_EQ(::chmod((dir / "foreign.txt").c_str(), 0666), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "foreign.txt").c_str(), 65534, 65534), 0);
  }
  for (unsigned short mode : {OPEN_APPEND, OPEN_TRUNCATE}) {
    EXPECT_EQ(Open("linked.txt", mode | OPEN_PRIVATE), nullptr);
    ExpectLastError(FS_ERROR_OPEN, EMLINK);
    if (root) {
      EXPECT_EQ(Open("foreign.txt", mode | OPEN_PRIVATE), nullptr);
      ExpectLastError(FS_ERROR_OPEN, EPERM);
    }
  }
  EXPECT_EQ(dir.Read("outside"), "keep");
  EXPECT_EQ(dir.Read("foreign.txt"), "theirs");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "foreign.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);

  dir.Write("old.txt", "kept");
  ASSERT_EQ(::chmod((dir / "old.txt").c_str(), 0666), 0);
  std::unique_ptr<IFileWritable> log = Open("old.txt", OPEN_APPEND | OPEN_PRIVATE);
  ASSERT_TRUE(log);
  ASSERT_EQ(::stat((dir / "old.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.Read("old.txt"), "kept");
  EXPECT_TRUE(fs.IsStillNamed(log.get(), "old.txt"));
  ASSERT_EQ(::link((dir / "old.txt").c_str(), (dir / "second").c_str()), 0);
  EXPECT_FALSE(fs.IsStillNamed(log.get(), "old.txt"));
  EXPECT_EQ(fs.GetLengthIfStillNamed(log.get(), "old.txt"), -1);
}

// KeepLast moves the tail to the front of the same open file and cuts it
// there; an appending file goes on appending after it.
TEST_F(FileSystemTest, KeepLastCutsTheFileInPlace) {
  std::string big;  // several copy chunks, none of them aligned
  for (int i = 0; i < 300 * 1024 + 7; ++i) big.push_back(static_cast<char>('a' + i * 7 % 26));
  const struct {
    std::string content;
    uint32_t keep;
    std::string expected;
  } cases[] = {
      {"0123456789", 4, "6789"},
      {"0123456789", 10, "0123456789"},
      {"0123456789", 100, "0123456789"},
      {"0123456789", 0, ""},
      {big, 200 * 1024 + 3, big.substr(big.size() - (200 * 1024 + 3))},
  };
  for (const auto& c : cases) {
    dir.Write("log.txt", c.content);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "log.txt").c_str(), &before), 0);
    std::unique_ptr<IFileWritable> log = Open("log.txt", OPEN_APPEND | OPEN_PRIVATE);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->KeepLast(c.keep), static_cast<int>(c.expected.size())) << c.keep;
    EXPECT_EQ(WriteText(*log, "+"), 1);
    EXPECT_EQ(dir.Read("log.txt"), c.expected + "+") << c.keep;
    struct stat after {};
    ASSERT_EQ(::stat((dir / "log.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a copy";
  }
  EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"log.txt"}));
}

// The root is the directory opened when the file system was made: a link
// later put at its name is not followed, nor one there from the start; a
// root that was removed is made again at the next file created.
TEST_F(FileSystemTest, TheRootIsTheDirectoryOpened) {
  dir.MakeDirectory("elsewhere");
  const std::string root = dir / "Trace";
  TLinFileSystem trace(root.c_str());
  ASSERT_TRUE(std::unique_ptr<IFileWritable>(trace.OpenForWrite("a.txt", OPEN_APPEND | OPEN_PRIVATE)));

  ASSERT_EQ(::rename(root.c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), root.c_str()), 0);
  std::unique_ptr<IFileWritable> b(trace.OpenForWrite("b.txt", OPEN_APPEND | OPEN_PRIVATE));
  ASSERT_TRUE(b);
  EXPECT_EQ(WriteText(*b, "b"), 1);
  EXPECT_EQ(dir.Read("moved/b.txt"), "b");
  EXPECT_EQ(trace.GetFileLength("b.txt"), 1);
  EXPECT_EQ(trace.EraseFile("a.txt").Code(), 0u);
  EXPECT_FALSE(dir.Exists("moved/a.txt"));
  EXPECT_TRUE(NamesIn(dir / "elsewhere").empty());

  // Made with a link at the root's name: nothing opens through it.
  TLinFileSystem linked(root.c_str());
  EXPECT_EQ(linked.OpenForWrite("c.txt", OPEN_APPEND | OPEN_PRIVATE), nullptr);
  EXPECT_EQ(linked.OpenForRead("c.txt"), nullptr);
  EXPECT_TRUE(NamesIn(dir / "elsewhere").empty());

  // The directory opened is removed: the next file created makes the root
  // again (the link is gone first, so the name is free).
  ASSERT_EQ(::unlink(root.c_str()), 0);
  std::filesystem::remove_all(dir / "moved");
  std::unique_ptr<IFileWritable> d(trace.OpenForWrite("d.txt", OPEN_APPEND | OPEN_PRIVATE));
  ASSERT_TRUE(d);
  EXPECT_TRUE(dir.Exists("Trace/d.txt"));
}

TEST_F(FileSystemTest, LengthsAndSpace) {
  dir.Write("five", "12345");
  dir.Write("empty", "");
  EXPECT_EQ(fs.GetFileLength("five"), 5);
  EXPECT_EQ(fs.GetFileLength("empty"), 0);
  EXPECT_EQ(fs.GetFileLength("missing"), 0);
  EXPECT_EQ(fs.FlushCacheToDisk().Code(), 0u);

  struct statvfs root;
  ASSERT_EQ(::statvfs("/", &root), 0);
  const double expected = static_cast<double>(root.f_bfree) * static_cast<double>(root.f_frsize) / 1024;
  EXPECT_NEAR(static_cast<double>(fs.GetFreeSpaceInKbytes()), expected, 1024.0 * 1024.0);  // 1 GiB of slack
}

TEST_F(FileSystemTest, BufferSavedAndLoadedThroughRealFiles) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  {
    std::unique_ptr<IFileWritable> out = Open("bytes.bin", OPEN_CREATE | OPEN_TRUNCATE);
    ASSERT_TRUE(out);
    T_BinaryData(all).SaveToFile(*out);
  }
  std::unique_ptr<IFileReadable> in(fs.OpenForRead("bytes.bin"));
  ASSERT_TRUE(in);
  const T_BinaryData loaded(*in);
  EXPECT_EQ(loaded, T_BinaryData(all));
  EXPECT_EQ(dir.Read("bytes.bin"), all);
}

}  // namespace
