// Portable POSIX files and file-system operations.
#include "platform/TPCFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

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

// Opens path for reading without waiting for a writer (a FIFO) or a line (a
// device): a name that is not a regular file fails as an open does, with
// EISDIR for a directory and EINVAL for anything else.
int OpenRegularForReading(std::string const& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int err = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int OpenFlags(unsigned short mode) {
  if (mode & OPEN_TRUNCATE) return O_RDWR | O_CREAT | O_TRUNC;
  if (mode & OPEN_APPEND) return O_RDWR | O_CREAT | O_APPEND;
  if (mode & OPEN_CREATE) return O_RDWR | O_CREAT;
  if (mode & OPEN_WRITE) return O_RDWR;
  return O_RDONLY;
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

bool TPCFile::Sync() { return ::fsync(fd) == 0; }

int TPCFile::LengthAt(std::string const& path) const {
  struct stat named {};
  if (inode == 0 || ::stat(path.c_str(), &named) != 0) return -1;
  if (static_cast<uint64_t>(named.st_dev) != device || static_cast<uint64_t>(named.st_ino) != inode) return -1;
  return named.st_size > INT_MAX ? INT_MAX : static_cast<int>(named.st_size);
}

TPCFileSystem::TPCFileSystem(const char* root) : rootPath(root != nullptr ? root : ""), lastError(0) {}

Error TPCFileSystem::FlushCacheToDisk() { return Error(0); }

Error TPCFileSystem::EraseFile(const char* name) {
  const int rc = ::unlink(MakeFullPath(name).c_str());
  lastError = ErrnoError(rc == 0 || errno == ENOENT ? 0 : FS_ERROR_ERASE);
  return lastError;
}

Error TPCFileSystem::RenameFile(const char* from, const char* to) {
  if (std::strcmp(from, to) == 0) {
    lastError = Error(0);
  } else if (IsUpdateName(to)) {
    lastError = RenameByCopying(from, to);
  } else {
    const int rc = ::rename(MakeFullPath(from).c_str(), MakeFullPath(to).c_str());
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
  return ours != nullptr && ours->IsFileAt(MakeFullPath(name));
}

int TPCFileSystem::GetLengthIfStillNamed(IFileReadable* file, const char* name) {
  auto* ours = dynamic_cast<TPCFile*>(file);
  return ours != nullptr ? ours->LengthAt(MakeFullPath(name)) : -1;
}

int TPCFileSystem::OpenFilePointer(const char* name, unsigned short mode) {
  const int chosen = OpenFlags(mode);
  if (chosen == O_RDONLY) return OpenRegularForReading(MakeFullPath(name));
  int flags = chosen | O_CLOEXEC;
  mode_t permissions = IsUpdateName(name) ? kUpdateFileMode : kDataFileMode;
  if (mode & OPEN_PRIVATE) {
    flags |= O_NOFOLLOW;
    permissions = kPrivateFileMode;
  }
  return ::open(MakeFullPath(name).c_str(), flags, permissions);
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
  const int sourceFd = OpenRegularForReading(fromPath);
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
