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
  int KeepLast(uint32_t count) override;

  // Forces written data to the disk: true on success.
  bool Sync();
  // Whether name in the directory dirFd (as for openat) is this open file
  // itself, not a link to it: the same device and inode as when it was
  // opened.
  bool IsFileAt(int dirFd, const char* name) const { return LengthAt(dirFd, name) >= 0; }
  // Its size when name in dirFd is this open file; -1 otherwise. One stat.
  int LengthAt(int dirFd, const char* name) const;

  std::string const& FileName() const { return fileName; }

 private:
  int fd;  // owned; always a valid open descriptor
  std::string fileName;
  uint64_t device = 0;  // of the open file; 0 and 0 when fstat failed
  uint64_t inode = 0;
};

// The portable part of a file system. Abstract: the Linux class supplies
// GetFreeSpaceInKbytes and GetFileLength and resolves the root.
//
// The root directory is opened once, at construction, as a directory and
// without following a symbolic link at its name, and names are resolved
// below that descriptor (openat and its kin): whatever is later put at the
// root's name (a link to another directory), the files stay in the
// directory that was opened, wherever it is moved. Only when that directory
// has been removed is the root's name opened again (made first, when the
// file system makes its root), at the next open that creates a file; a link
// there is still not followed. RenameByCopying and ReplaceFile, used for
// programs and settings, resolve their names by full path.
class TPCFileSystem : public IFileSystem {
 public:
  // Takes root unchanged as the root directory ("" or none: no root); it is
  // not made.
  explicit TPCFileSystem(const char* root);
  ~TPCFileSystem() override;  // closes the root directory

  Error FlushCacheToDisk() override;
  Error EraseFile(const char* name) override;
  Error RenameFile(const char* from, const char* to) override;
  IFileReadable* OpenForRead(const char* name) override;
  IFileWritable* OpenForWrite(const char* name, unsigned short mode) override;
  Error GetLastError() const override;
  bool IsStillNamed(IFileReadable* file, const char* name) override;
  int GetLengthIfStillNamed(IFileReadable* file, const char* name) override;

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
  // See IFileSystem; the new file is a TNewFileBeside that keeps the mode of
  // the file it replaces (a new file gets the mode OpenForWrite gives).
  Error ReplaceFile(const char* name, const unsigned char* data, uint32_t count) override;

  // The root directory without a trailing '/'; empty for none.
  std::string const& RootPath() const { return rootPath; }

 protected:
  // A root that is made (mode rootMode before the umask, no parents) when
  // it is missing; rootMode 0: never made.
  TPCFileSystem(std::string root, unsigned int rootMode);
  // The directory that names are resolved in (AT_FDCWD without a root), and
  // a name as it is to be given there (a root's names lose any leading
  // '/'). -1 with errno set when the root could not be opened.
  int RootFd() const;
  const char* BelowRoot(const char* name) const;

  std::string rootPath;

 private:
  // Makes the root when it is to be made, and opens it; the old descriptor
  // stays when that fails.
  void OpenRoot();
  // Whether the root is to be opened again: it never was, or the directory
  // that was opened has been removed.
  bool RootGone() const;

  unsigned int rootMode;
  int rootFd;         // owned unless AT_FDCWD; -1 when the root could not be opened
  int rootErrno = 0;  // why it could not
  Error lastError;
};

// Permissions (before the umask) of a file created under an update name and
// of a program installed from one: executable, writable only by its owner.
constexpr unsigned int cProgramFileMode = 0755;

// A new version of the file at a path, written to a new file of a unique
// name beside it (the path followed by ".XXXXXX", created exclusively, so it
// is never an existing file nor a link planted in its place) and renamed
// over the path by Commit only when it is complete and on the disk. The path
// therefore names the old file or the whole new one at every instant. The
// new file is removed when the object goes uncommitted. Not copyable.
class TNewFileBeside {
 public:
  // Creates the new file; IsOpen() tells whether that worked (errno is then
  // set).
  explicit TNewFileBeside(std::string const& path);
  ~TNewFileBeside();
  TNewFileBeside(TNewFileBeside const&) = delete;
  TNewFileBeside& operator=(TNewFileBeside const&) = delete;

  bool IsOpen() const { return fd >= 0; }
  // The new file's own name while it exists; empty after Commit.
  std::string const& TemporaryPath() const { return temporaryPath; }

  // Appends all count bytes: false when they could not be written whole.
  bool Write(const unsigned char* data, uint32_t count);
  // Appends the whole of the regular file at fromPath: false when it is no
  // regular file or could not be read or written whole.
  bool CopyFrom(std::string const& fromPath);
  // Gives the new file exactly the permission bits mode, syncs it to the
  // disk, closes it and renames it over the path: false on failure, with
  // errno of the failing call; the path is then as it was.
  bool Commit(unsigned int mode);

  // The permission bits a replacement of path is to keep: those of the file
  // at path, or fallback under the process's umask when there is none.
  static unsigned int ModeToKeep(std::string const& path, unsigned int fallback);

 private:
  std::string path;
  std::string temporaryPath;  // empty when no new file exists
  int fd = -1;                // owned while open
};

#endif  // KX_PLATFORM_TPCFILE_H
