// Portable POSIX files and the portable part of a file system: descriptors,
// open modes, full paths, erasing and renaming. The contracts are those of
// IFileSystem.h; what is Linux-specific (the root beside the executable, file
// lengths, free space) is in platform/linux/TLinFileSystem.h.
#ifndef KX_PLATFORM_TPCFILE_H
#define KX_PLATFORM_TPCFILE_H

#include <cstdint>
#include <string>

#include "foundation/Error.h"
#include "platform/IFileSystem.h"

// The one concrete file class: an open descriptor. It owns the descriptor
// and closes it when deleted.
class TPCFile : public IFileWritable {
 public:
  // Takes over fd, which must be open; name is the name the caller gave to
  // the file system (not the full path), or none.
  TPCFile(const char* name, int fd);
  ~TPCFile() override;

  int Read(unsigned char* buffer, uint32_t count) override;
  int Seek(uint32_t offset) override;
  int Tell() override;
  int GetLength() override;
  int Write(const unsigned char* data, uint32_t count) override;

  // Forces written data to the disk: true on success.
  bool Sync();
  // Whether the file at path (a full path) is this open file: the same
  // device and inode as when it was opened.
  bool IsFileAt(std::string const& path) const;

  std::string const& FileName() const { return fileName; }

 private:
  int fd;  // owned; always a valid open descriptor
  std::string fileName;
  uint64_t device = 0;  // of the open file; 0 and 0 when fstat failed
  uint64_t inode = 0;
};

// The portable part of a file system. Abstract: the Linux class supplies
// GetFreeSpaceInKbytes and GetFileLength and resolves the root.
class TPCFileSystem : public IFileSystem {
 public:
  // Takes root unchanged as the root directory ("" or none: no root).
  explicit TPCFileSystem(const char* root);
  ~TPCFileSystem() override = default;

  Error FlushCacheToDisk() override;
  Error EraseFile(const char* name) override;
  Error RenameFile(const char* from, const char* to) override;
  IFileReadable* OpenForRead(const char* name) override;
  IFileWritable* OpenForWrite(const char* name, unsigned short mode) override;
  Error GetLastError() const override;
  bool IsStillNamed(IFileReadable* file, const char* name) override;

  // open() of the full path with the flags the mode chooses (see the open
  // modes in IFileSystem.h): the descriptor, negative on failure with errno
  // set.
  virtual int OpenFilePointer(const char* name, unsigned short mode);
  // The root, "/" and the name; the name unchanged when there is no root.
  // Built at any length; a path too long for the system then fails in the
  // call that uses it (ENAMETOOLONG).
  virtual std::string MakeFullPath(const char* name) const;

  // A new file, owned by the caller, or none with lastError set to
  // FS_ERROR_OPEN.
  TPCFile* OpenFileWithMode(const char* name, unsigned short mode);
  // The rename of a file to an update name: see RenameFile. The result is
  // not stored as lastError here.
  Error RenameByCopying(const char* from, const char* to);

  // The root directory without a trailing '/'; empty for none.
  std::string const& RootPath() const { return rootPath; }

 protected:
  std::string rootPath;

 private:
  Error lastError;
};

// Permissions (before the umask) of a file created under an update name and
// of a program installed from one: executable, writable only by its owner.
constexpr unsigned int cProgramFileMode = 0755;

// The temporary name beside a target (the target's name followed by this
// text) under which a copy is written before it takes the target's name, so
// the target is either the old file or the complete copy, never a part.
inline const char* const cCopySuffix = ".part";

// Copies the whole of the file at fromPath into toPath, created afresh (or
// emptied) with the given permissions (before the umask); true when every
// byte was written and synced. A failed copy leaves toPath for the caller to
// remove.
bool CopyWholeFile(std::string const& fromPath, std::string const& toPath, unsigned int permissions);

#endif  // KX_PLATFORM_TPCFILE_H
