// Portable POSIX files and file-system operations.
#include "platform/TPCFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/ErrnoError.h"

namespace {

// Permissions of a created file: plain data, or an update file that the
// launcher will install as a program.
constexpr mode_t kDataFileMode = 0666;
constexpr mode_t kUpdateFileMode = cProgramFileMode;
constexpr mode_t kPrivateFileMode = 0640;  // traffic logs and traces: not for every local user

// Chunk size of a rename by copying: memory stays bounded whatever the size
// of the program being copied.
constexpr uint32_t kCopyChunk = 64 * 1024;

bool IsUpdateName(const char* name) { return std::strstr(name, cExecutableUpdate) != nullptr; }

// A byte count or position of the 32-bit interface: larger values cannot be
// told from failure, so they count as failure.
int ToResult(off_t value) { return value < 0 || value > INT_MAX ? -1 : static_cast<int>(value); }

// The process's umask; it can only be read by setting it, and is put back
// at once.
mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// fd, opened with O_NONBLOCK so that it waited neither for a writer (a
// FIFO) nor for a line (a device), when it is a regular file; otherwise it is
// closed and the open fails as an open does, with EISDIR for a directory and
// EINVAL for anything else.
int OnlyRegular(int fd) {
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int err = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Opens name in the directory dirFd for reading, only when it is a regular
// file (see OnlyRegular).
int OpenRegularForReading(int dirFd, const char* name) {
  return OnlyRegular(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

int OpenFlags(unsigned short mode) {
  if (mode & OPEN_TRUNCATE) return O_RDWR | O_CREAT | O_TRUNC;
  if (mode & OPEN_APPEND) return O_RDWR | O_CREAT | O_APPEND;
  if (mode & OPEN_CREATE) return O_RDWR | O_CREAT;
  if (mode & OPEN_WRITE) return O_RDWR;
  return O_RDONLY;
}

// KeepLast's move of count bytes of fd from offset from to its front:
// whether all of them moved; moved counts those that did.
bool MoveDown(int fd, off_t from, off_t count, off_t& moved) {
  // Within the kernel, so no buffer of this process holds the bytes on
  // their way: each call's source begins at or after the end of its
  // target, as the ranges of one file must not overlap.
  while (moved < count) {
    off64_t in = from + moved;
    off64_t out = moved;
    const ssize_t n = ::copy_file_range(fd, &in, fd, &out, static_cast<size_t>(std::min(count - moved, from)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && moved == 0 && (errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL)) break;
    if (n <= 0) return false;
    moved += n;
  }
  if (moved == count) return true;
  // A kernel or file system that cannot copy within a file: through a
  // buffer, chunk by chunk from the front, each read ahead of its write.
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kCopyChunk]);
  while (moved < count) {
    const size_t want = static_cast<size_t>(std::min<off_t>(kCopyChunk, count - moved));
    const ssize_t got = ::pread(fd, chunk.get(), want, from + moved);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    ssize_t put = 0;
    while (put < got) {
      const ssize_t n = ::pwrite(fd, chunk.get() + put, static_cast<size_t>(got - put), moved + put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      put += n;
    }
    moved += put;
    if (put < got) return false;
  }
  return true;
}

}  // namespace

TPCFile::TPCFile(const char* name, int fd) : fd(fd), fileName(name != nullptr ? name : "") {
  assert(fd >= 0);
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    device = static_cast<uint64_t>(info.st_dev);
    inode = static_cast<uint64_t>(info.st_ino);
  }
}

TPCFile::~TPCFile() { ::close(fd); }

int TPCFile::Read(unsigned char* buffer, uint32_t count) {
  const ssize_t n = ::read(fd, buffer, count > INT_MAX ? INT_MAX : count);
  return n < 0 ? -1 : static_cast<int>(n);
}

int TPCFile::Seek(uint32_t offset) { return ToResult(::lseek(fd, static_cast<off_t>(offset), SEEK_SET)); }

int TPCFile::Tell() { return ToResult(::lseek(fd, 0, SEEK_CUR)); }

int TPCFile::GetLength() {
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return -1;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, position, SEEK_SET);
  return ToResult(end);
}

int TPCFile::Write(const unsigned char* data, uint32_t count) {
  const ssize_t n = ::write(fd, data, count > INT_MAX ? INT_MAX : count);
  return n < 0 ? -1 : static_cast<int>(n);
}

int TPCFile::KeepLast(uint32_t count) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  if (info.st_size <= static_cast<off_t>(count)) return ToResult(::lseek(fd, 0, SEEK_END));
  const off_t from = info.st_size - static_cast<off_t>(count);
  // A file opened for appending writes at its end whatever the offset, so
  // the flag is put aside while the bytes move and put back after the cut.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_APPEND) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0)) return -1;
  off_t moved = 0;
  const bool whole = MoveDown(fd, from, static_cast<off_t>(count), moved);
  const bool cut = ::ftruncate(fd, moved) == 0;
  if ((flags & O_APPEND) != 0) ::fcntl(fd, F_SETFL, flags);
  ::lseek(fd, 0, SEEK_END);
  return whole && cut ? ToResult(moved) : -1;
}

bool TPCFile::Sync() { return ::fsync(fd) == 0; }

int TPCFile::LengthAt(int dirFd, const char* name) const {
  struct stat named {};
  if (inode == 0 || dirFd == -1 || ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (static_cast<uint64_t>(named.st_dev) != device || static_cast<uint64_t>(named.st_ino) != inode) return -1;
  return named.st_size > INT_MAX ? INT_MAX : static_cast<int>(named.st_size);
}

TPCFileSystem::TPCFileSystem(const char* root) : TPCFileSystem(root != nullptr ? root : "", 0) {}

TPCFileSystem::TPCFileSystem(std::string root, unsigned int rootMode)
    : rootPath(std::move(root)), rootMode(rootMode), rootFd(rootPath.empty() ? AT_FDCWD : -1), lastError(0) {
  if (!rootPath.empty()) OpenRoot();
}

TPCFileSystem::~TPCFileSystem() {
  if (rootFd >= 0) ::close(rootFd);
}

void TPCFileSystem::OpenRoot() {
  // An existing directory is fine.
  const bool made = rootMode == 0 || ::mkdir(rootPath.c_str(), static_cast<mode_t>(rootMode)) == 0;
  const int makeErrno = errno;
  // O_NOFOLLOW: a link at the root's name is refused (ELOOP), not followed.
  const int fd = ::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A root that is not there because it could not be made: why not.
    if (rootFd == -1) rootErrno = errno == ENOENT && !made ? makeErrno : errno;
    return;
  }
  if (rootFd >= 0) ::close(rootFd);
  rootFd = fd;
}

bool TPCFileSystem::RootGone() const {
  if (rootFd == AT_FDCWD) return false;
  struct stat info {};
  return rootFd < 0 || (::fstat(rootFd, &info) == 0 && info.st_nlink == 0);
}

int TPCFileSystem::RootFd() const {
  if (rootFd == -1) errno = rootErrno;
  return rootFd;
}

const char* TPCFileSystem::BelowRoot(const char* name) const {
  if (rootPath.empty()) return name;
  while (*name == '/') ++name;
  return name;
}

Error TPCFileSystem::FlushCacheToDisk() { return Error(0); }

Error TPCFileSystem::EraseFile(const char* name) {
  const int dir = RootFd();
  const int rc = dir == -1 ? -1 : ::unlinkat(dir, BelowRoot(name), 0);
  lastError = ErrnoError(rc == 0 || errno == ENOENT ? 0 : FS_ERROR_ERASE);
  return lastError;
}

Error TPCFileSystem::RenameFile(const char* from, const char* to) {
  if (std::strcmp(from, to) == 0) {
    lastError = Error(0);
  } else if (IsUpdateName(to)) {
    lastError = RenameByCopying(from, to);
  } else {
    const int dir = RootFd();
    const int rc = dir == -1 ? -1 : ::renameat(dir, BelowRoot(from), dir, BelowRoot(to));
    lastError = ErrnoError(rc == 0 ? 0 : FS_ERROR_RENAME);
  }
  return lastError;
}

IFileReadable* TPCFileSystem::OpenForRead(const char* name) { return OpenFileWithMode(name, OPEN_READ); }

IFileWritable* TPCFileSystem::OpenForWrite(const char* name, unsigned short mode) {
  return OpenFileWithMode(name, static_cast<unsigned short>(mode | OPEN_WRITE));
}

Error TPCFileSystem::GetLastError() const { return lastError; }

bool TPCFileSystem::IsStillNamed(IFileReadable* file, const char* name) {
  auto* ours = dynamic_cast<TPCFile*>(file);
  return ours != nullptr && ours->IsFileAt(RootFd(), BelowRoot(name));
}

int TPCFileSystem::GetLengthIfStillNamed(IFileReadable* file, const char* name) {
  auto* ours = dynamic_cast<TPCFile*>(file);
  return ours != nullptr ? ours->LengthAt(RootFd(), BelowRoot(name)) : -1;
}

int TPCFileSystem::OpenFilePointer(const char* name, unsigned short mode) {
  const int chosen = OpenFlags(mode);
  const char* below = BelowRoot(name);
  if (chosen == O_RDONLY) {
    const int dir = RootFd();
    return dir == -1 ? -1 : OpenRegularForReading(dir, below);
  }
  int flags = chosen | O_CLOEXEC;
  mode_t permissions = IsUpdateName(name) ? kUpdateFileMode : kDataFileMode;
  const bool onlyRegular = (mode & OPEN_PRIVATE) != 0;
  if (onlyRegular) {
    flags |= O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    permissions = kPrivateFileMode;
  }
  const auto open = [&]() {
    const int dir = RootFd();
    const int fd = dir == -1 ? -1 : ::openat(dir, below, flags, permissions);
    return onlyRegular ? OnlyRegular(fd) : fd;
  };
  int fd = open();
  // A file to be created in a root that has been removed: the root's name
  // is opened again (see the class).
  if (fd < 0 && errno == ENOENT && (flags & O_CREAT) != 0 && RootGone()) {
    OpenRoot();
    fd = open();
  }
  return fd;
}

std::string TPCFileSystem::MakeFullPath(const char* name) const {
  if (rootPath.empty()) return name;
  std::string path;
  path.reserve(rootPath.size() + 1 + std::strlen(name));
  path.append(rootPath).append("/").append(name);
  return path;
}

TPCFile* TPCFileSystem::OpenFileWithMode(const char* name, unsigned short mode) {
  const int fd = OpenFilePointer(name, mode);
  if (fd < 0) {
    lastError = ErrnoError(FS_ERROR_OPEN);
    return nullptr;
  }
  return new TPCFile(name, fd);
}

Error TPCFileSystem::RenameByCopying(const char* from, const char* to) {
  const std::string fromPath = MakeFullPath(from);
  const std::string toPath = MakeFullPath(to);
  struct stat source;
  struct stat target;
  if (::stat(fromPath.c_str(), &source) != 0) return Error(FS_ERROR_RENAME);
  // Two names of one file: rename() does nothing in this case, and neither
  // do we, or removing the source would remove the only copy.
  if (::stat(toPath.c_str(), &target) == 0 && source.st_dev == target.st_dev &&
      source.st_ino == target.st_ino) {
    return Error(0);
  }

  // The copy is a new file of its own (see TNewFileBeside): whatever the
  // names, the source is only ever read.
  TNewFileBeside copy(toPath);
  if (!copy.IsOpen() || !copy.CopyFrom(fromPath)) return Error(FS_ERROR_RENAME);
  if (!copy.Commit(kUpdateFileMode & ~CurrentUmask())) return ErrnoError(FS_ERROR_RENAME);
  return EraseFile(from);
}

Error TPCFileSystem::ReplaceFile(const char* name, const unsigned char* data, uint32_t count) {
  const std::string path = MakeFullPath(name);
  const mode_t fallback = IsUpdateName(name) ? kUpdateFileMode : kDataFileMode;
  TNewFileBeside replacement(path);
  if (!replacement.IsOpen()) return ErrnoError(FS_ERROR_OPEN);
  if (!replacement.Write(data, count)) return ErrnoError(FS_ERROR_RENAME);
  if (!replacement.Commit(TNewFileBeside::ModeToKeep(path, fallback))) return ErrnoError(FS_ERROR_RENAME);
  return Error(0);
}

TNewFileBeside::TNewFileBeside(std::string const& path) : path(path), temporaryPath(path + ".XXXXXX") {
  // mkostemp creates the file with O_EXCL: never an existing file, and a
  // symbolic link in its place is not followed.
  fd = ::mkostemp(&temporaryPath[0], O_CLOEXEC);
  if (fd < 0) temporaryPath.clear();
}

TNewFileBeside::~TNewFileBeside() {
  if (fd >= 0) ::close(fd);
  if (!temporaryPath.empty()) ::unlink(temporaryPath.c_str());
}

bool TNewFileBeside::Write(const unsigned char* data, uint32_t count) {
  assert(fd >= 0);
  for (uint32_t written = 0; written < count;) {
    const ssize_t n = ::write(fd, data + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<uint32_t>(n);
  }
  return true;
}

bool TNewFileBeside::CopyFrom(std::string const& fromPath) {
  const int sourceFd = OpenRegularForReading(AT_FDCWD, fromPath.c_str());
  if (sourceFd < 0) return false;
  const std::unique_ptr<TPCFile> source(new TPCFile(nullptr, sourceFd));
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kCopyChunk]);
  for (;;) {
    const int got = source->Read(chunk.get(), kCopyChunk);
    if (got < 0) return false;
    if (got == 0) return true;
    if (!Write(chunk.get(), static_cast<uint32_t>(got))) return false;
  }
}

bool TNewFileBeside::Commit(unsigned int mode) {
  assert(fd >= 0);
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) return false;
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0 || ::rename(temporaryPath.c_str(), path.c_str()) != 0) return false;
  temporaryPath.clear();
  return true;
}

unsigned int TNewFileBeside::ModeToKeep(std::string const& path, unsigned int fallback) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return info.st_mode & 07777;
  return fallback & ~CurrentUmask();
}
