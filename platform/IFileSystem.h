// Files and file systems: every file access of the agent goes through these
// interfaces. A file system stands for one root directory; it resolves names
// below that root, hands out file objects, and erases and renames files.
// Header-only, so that the foundation can use it without linking any
// implementation.
#ifndef KX_PLATFORM_IFILESYSTEM_H
#define KX_PLATFORM_IFILESYSTEM_H

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Error.h"
#include "foundation/ErrorCodes.h"

// Error codes of the file layer (foundation/ErrorCodes.h): FS_ERROR_OPEN
// (cause: errno of open), FS_ERROR_ERASE (the file exists but was not
// removed; cause: errno), FS_ERROR_RENAME (rename failed, cause: errno; or a
// rename by copying failed, no cause).

// Open modes: a bit set, tested in the order TRUNCATE, APPEND, CREATE, WRITE;
// the first bit set decides and the others are ignored. A mode with none of
// them opens read-only (OPEN_READ itself is never tested). Every mode that
// writes also reads.
//   OPEN_TRUNCATE  read-write, created when missing, emptied
//   OPEN_APPEND    read-write, created when missing, every write at the end
//   OPEN_CREATE    read-write, created when missing
//   OPEN_WRITE     read-write, the file must exist
constexpr unsigned short OPEN_READ = 1;
constexpr unsigned short OPEN_WRITE = 2;
constexpr unsigned short OPEN_CREATE = 4;
constexpr unsigned short OPEN_TRUNCATE = 8;
constexpr unsigned short OPEN_APPEND = 16;
// Not an open mode of its own but a modifier for logs: a created file is
// readable by its owner and group only (0640), a symbolic link in the
// file's place is refused rather than followed, and so is anything else
// that is no regular file (a FIFO, a device, a directory), without waiting
// for it: a writer never blocks on what was put at its file's name. So is
// a regular file with another name beside it (a hard link) or of another
// user: a log never writes into a file that is not its own. A file taken
// over gets mode 0640, and IsStillNamed is false once the file gains a
// second name or another owner.
constexpr unsigned short OPEN_PRIVATE = 32;

// The update convention shared with the launcher: program X is updated by a
// file named X followed by this text. A file whose name contains it anywhere
// is created executable, and a rename to such a name is carried out by
// copying.
inline const char* const cExecutableUpdate = ".new";

// A file open for reading. Whoever receives one from OpenForRead owns it and
// deletes it; the destructor closes the file. A file stays usable after its
// file system is gone. No buffering: every call goes to the operating system.
class IFileReadable {
 public:
  virtual ~IFileReadable() = default;
  // Up to count bytes into buffer: the number read, 0 at the end of the
  // file, -1 on failure.
  virtual int Read(unsigned char* buffer, uint32_t count) = 0;
  // Moves to offset bytes from the start: the new position, -1 on failure.
  virtual int Seek(uint32_t offset) = 0;
  // The current position, -1 on failure.
  virtual int Tell() = 0;
  // The size in bytes, -1 on failure; the current position is kept.
  virtual int GetLength() = 0;

 protected:
  IFileReadable() = default;
  IFileReadable(IFileReadable const&) = delete;
  IFileReadable& operator=(IFileReadable const&) = delete;
};

// A file open for reading and writing; owned like IFileReadable.
class IFileWritable : public IFileReadable {
 public:
  // Writes count bytes at the current position (at the end for a file opened
  // with OPEN_APPEND): the number written, -1 on failure.
  virtual int Write(const unsigned char* data, uint32_t count) = 0;
  // Keeps the file's last count bytes, moved to its front, and cuts off the
  // rest: in place, through this open file, so nothing else is created and
  // the file never grows meanwhile (also one opened with OPEN_APPEND, which
  // goes on appending afterwards). A file of count bytes or fewer stays as
  // it is. The position is then at the end. The new length; -1 when the
  // file could not be cut (it is then as it was, or, after a failure part
  // way, holds the bytes moved so far).
  virtual int KeepLast(uint32_t count) = 0;
};

// Files below one root directory. Every name is taken below the root, also
// one that begins with '/'; a file system without a root uses names
// unchanged, relative to the working directory. Nothing is cached.
class IFileSystem {
 public:
  virtual ~IFileSystem() = default;

  // Free kilobytes on the file system that holds "/", whatever this root is
  // (blocks reserved for the superuser included); 0 when unknown.
  virtual uint32_t GetFreeSpaceInKbytes() = 0;
  // Always success; there is no cache to flush.
  virtual Error FlushCacheToDisk() = 0;
  // Size in bytes of the named file; 0 when it cannot be examined, so a
  // missing file gives 0 as an empty one does.
  virtual int GetFileLength(const char* name) = 0;
  // Removes the file. Success also when it did not exist; FS_ERROR_ERASE
  // otherwise. The result is also kept for GetLastError.
  virtual Error EraseFile(const char* name) = 0;
  // Renames from to to, replacing an existing to. A target whose name
  // contains cExecutableUpdate is written as a copy of from, which is then
  // removed; the target appears whole or not at all, and the source is only
  // removed after a complete copy (FS_ERROR_ERASE when that removal fails).
  // Otherwise FS_ERROR_RENAME on failure. Kept for GetLastError.
  virtual Error RenameFile(const char* from, const char* to) = 0;
  // A new file open read-only, owned by the caller; none on failure, and
  // GetLastError then gives FS_ERROR_OPEN with the errno of the open.
  virtual IFileReadable* OpenForRead(const char* name) = 0;
  // A new file open read-write with the given mode (OPEN_WRITE is added),
  // owned by the caller; none on failure, as OpenForRead. A created file gets
  // the permissions 0666, or 0755 when its name contains cExecutableUpdate
  // (before the umask).
  virtual IFileWritable* OpenForWrite(const char* name, unsigned short mode) = 0;
  // The result of the last EraseFile or RenameFile, or the failure of the
  // last failed open, whichever came last; success before any of them. A
  // successful open leaves it as it was.
  virtual Error GetLastError() const = 0;
  // Whether file, opened by this file system under name, is still the file
  // that name names: false once the name was removed or given to another
  // file (an operator's clean-up, another writer's rename). Lets a writer
  // that keeps a file open follow its name. A file system that cannot tell
  // says false, so such a writer opens the name again.
  virtual bool IsStillNamed(IFileReadable* file, const char* name) {
    (void)file;
    (void)name;
    return false;
  }
  // The size of file while IsStillNamed(file, name); -1 once it is not. A
  // writer that keeps a file open and trims it by size asks this before
  // each write.
  virtual int GetLengthIfStillNamed(IFileReadable* file, const char* name) {
    return IsStillNamed(file, name) ? GetFileLength(name) : -1;
  }

  // Replaces the named file (or makes it) with exactly count bytes of data,
  // so that the name holds the old file or the whole new one at every
  // instant: the bytes are written to a new file beside it, which then takes
  // its name. FS_ERROR_OPEN when no new file could be made, FS_ERROR_RENAME
  // when it could not be written whole or renamed; the old file is then as
  // it was and no new file is left. Not kept for GetLastError. This plain
  // form writes through OpenForWrite under the name followed by ".tmp";
  // file systems on disk replace it with one that cannot meet an existing
  // file there.
  virtual Error ReplaceFile(const char* name, const unsigned char* data, uint32_t count) {
    const std::string temporary = std::string(name) + ".tmp";
    uint32_t written = 0;
    {
      const std::unique_ptr<IFileWritable> file(
          OpenForWrite(temporary.c_str(), OPEN_WRITE | OPEN_CREATE | OPEN_TRUNCATE));
      if (!file) return Error(FS_ERROR_OPEN);
      while (written < count) {
        const int n = file->Write(data + written, count - written);
        if (n <= 0) break;
        written += static_cast<uint32_t>(n);
      }
    }  // closed before the rename
    const bool whole = written == count;
    if (whole && RenameFile(temporary.c_str(), name) == 0) return Error(0);
    (void)EraseFile(temporary.c_str());  // best effort: the failure is already reported
    return Error(FS_ERROR_RENAME);
  }

 protected:
  IFileSystem() = default;
  IFileSystem(IFileSystem const&) = delete;
  IFileSystem& operator=(IFileSystem const&) = delete;
};

#endif  // KX_PLATFORM_IFILESYSTEM_H
