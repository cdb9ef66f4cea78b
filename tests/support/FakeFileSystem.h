// An in-memory file system for tests of code that reads and writes whole
// files through IFileSystem. Files are texts by name; a file opened for
// writing is a FakeFile whose bytes reach the file system when it is
// deleted (closed); one opened with OPEN_APPEND writes at its end. Opens,
// writes and renames can be made to fail.
#ifndef KX_TESTS_SUPPORT_FAKEFILESYSTEM_H
#define KX_TESTS_SUPPORT_FAKEFILESYSTEM_H

#include <map>
#include <string>
#include <vector>

#include "FakeFile.h"
#include "platform/IFileSystem.h"

class FakeFileSystem : public IFileSystem {
 public:
  uint32_t GetFreeSpaceInKbytes() override { return 0; }
  Error FlushCacheToDisk() override { return 0; }
  int GetFileLength(const char* name) override {
    auto found = files.find(name);
    return found == files.end() ? 0 : static_cast<int>(found->second.size());
  }
  Error EraseFile(const char* name) override {
    calls.push_back(std::string("erase ") + name);
    files.erase(name);
    return 0;
  }
  Error RenameFile(const char* from, const char* to) override {
    calls.push_back(std::string("rename ") + from + " " + to);
    auto found = files.find(from);
    if (failRenames || found == files.end()) return FS_ERROR_RENAME;
    files[to] = found->second;
    files.erase(from);
    return 0;
  }
  IFileReadable* OpenForRead(const char* name) override {
    calls.push_back(std::string("read ") + name);
    auto found = files.find(name);
    return found == files.end() ? nullptr : new FakeFile(found->second);
  }
  IFileWritable* OpenForWrite(const char* name, unsigned short mode) override {
    calls.push_back(std::string("write ") + name + " " + std::to_string(mode));
    if (failWriteOpens) return nullptr;
    auto* file = new WrittenFile(*this, name, (mode & OPEN_TRUNCATE) != 0 ? std::string() : files[name]);
    if ((mode & OPEN_APPEND) != 0) file->position = file->content.size();
    file->maxChunk = writeChunk;
    file->failWrites = failWrites;
    return file;
  }
  Error GetLastError() const override { return 0; }

  std::map<std::string, std::string> files;
  // Every open, rename and erase, in order: "read NAME", "write NAME MODE",
  // "rename FROM TO", "erase NAME".
  std::vector<std::string> calls;
  // The most bytes any written file held when it was closed.
  size_t largestWritten = 0;
  // Settings: OpenForWrite gives none; written files accept at most
  // writeChunk bytes per Write, or fail every Write; RenameFile fails.
  bool failWriteOpens = false;
  size_t writeChunk = SIZE_MAX;
  bool failWrites = false;
  bool failRenames = false;

 private:
  class WrittenFile : public FakeFile {
   public:
    WrittenFile(FakeFileSystem& owner, std::string name, std::string initial)
        : FakeFile(std::move(initial)), owner(owner), name(std::move(name)) {}
    ~WrittenFile() override {
      owner.files[name] = content;
      if (content.size() > owner.largestWritten) owner.largestWritten = content.size();
    }

   private:
    FakeFileSystem& owner;
    std::string name;
  };
};

#endif  // KX_TESTS_SUPPORT_FAKEFILESYSTEM_H
