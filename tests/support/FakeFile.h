// An in-memory file for tests of code that reads and writes through
// IFileReadable / IFileWritable. It counts its calls, can be told to report
// another length, to deliver or accept fewer bytes per call, or to fail.
#ifndef KX_TESTS_SUPPORT_FAKEFILE_H
#define KX_TESTS_SUPPORT_FAKEFILE_H

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/IFileSystem.h"

class FakeFile : public IFileWritable {
 public:
  explicit FakeFile(std::string initial = std::string()) : content(std::move(initial)) {}
  // deleted (not owned; it must outlive the file) becomes true when the file
  // is destroyed: for tests of code that takes a file over.
  FakeFile(std::string initial, bool& deleted) : content(std::move(initial)), deletedFlag(&deleted) {}
  ~FakeFile() override {
    if (deletedFlag != nullptr) *deletedFlag = true;
  }

  int Read(unsigned char* buffer, uint32_t count) override {
    ++readCalls;
    if (failReads) return -1;
    const size_t n = std::min<size_t>({count, maxChunk, content.size() - std::min(position, content.size())});
    std::copy_n(content.data() + position, n, buffer);
    position += n;
    return static_cast<int>(n);
  }
  int Seek(uint32_t offset) override {
    position = offset;
    return static_cast<int>(position);
  }
  int Tell() override { return static_cast<int>(position); }
  int GetLength() override {
    ++lengthCalls;
    return reportedLength ? *reportedLength : static_cast<int>(content.size());
  }
  int Write(const unsigned char* data, uint32_t count) override {
    ++writeCalls;
    if (failWrites) return -1;
    const size_t n = std::min<size_t>(count, maxChunk);
    if (content.size() < position + n) content.resize(position + n);
    std::copy_n(data, n, content.begin() + static_cast<std::ptrdiff_t>(position));
    position += n;
    return static_cast<int>(n);
  }
  int KeepLast(uint32_t count) override {
    if (failWrites) return -1;
    if (content.size() > count) content.erase(0, content.size() - count);
    position = content.size();
    return static_cast<int>(content.size());
  }

  std::string content;
  size_t position = 0;
  // Settings: a length to report in place of the real one, the most bytes
  // one Read or Write moves, failing calls.
  std::optional<int> reportedLength;
  size_t maxChunk = SIZE_MAX;
  bool failReads = false;
  bool failWrites = false;
  // Calls made so far.
  int readCalls = 0;
  int writeCalls = 0;
  int lengthCalls = 0;

 private:
  bool* deletedFlag = nullptr;
};

#endif  // KX_TESTS_SUPPORT_FAKEFILE_H
