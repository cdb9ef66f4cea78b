// What a traffic log holds in memory while it logs network reads and trims
// itself: the entry being written once, at its own size, and never a copy
// of the log's bytes; and the trim where the kernel cannot copy within a
// file. This program counts the bytes every allocation holds and stands in
// for copy_file_range, so it runs apart from the other tests.
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"
#include "platform/TLoggerToFile.h"
#include "platform/linux/TLinFileSystem.h"

namespace {

size_t liveBytes = 0;  // held by blocks of operator new now
size_t peakBytes = 0;  // the most liveBytes reached since the last ResetPeak

void ResetPeak() { peakBytes = liveBytes; }

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  liveBytes += ::malloc_usable_size(block);
  peakBytes = std::max(peakBytes, liveBytes);
  return block;
}
void operator delete(void* block) noexcept {
  if (block != nullptr) liveBytes -= ::malloc_usable_size(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

bool refuseKernelCopy = false;  // copy_file_range fails as a kernel without it does
int kernelCopies = 0;           // calls of copy_file_range

}  // namespace

extern "C" ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t length,
                                   unsigned int flags) {
  ++kernelCopies;
  if (refuseKernelCopy) {
    errno = ENOSYS;
    return -1;
  }
  return ::syscall(SYS_copy_file_range, in, inOffset, out, outOffset, length, flags);
}

namespace {

constexpr unsigned long kRead = 4096;  // a network read of the serial manager's size
constexpr size_t kStamp = 15;          // "DD.MM hh:mm:ss "
// The entry of one such read: stamp, marker, 256 rows of 82 characters but
// the last row's line break, CR LF.
constexpr size_t kReadEntry = kStamp + 1 + kRead / 16 * 82 - 18 + 2;

// A log stamped at one fixed second, whose logger the test may delete.
class Log final : public TLoggerToFile {
 public:
  Log(IFileSystem* fs, unsigned long maxSize) : TLoggerToFile("sock.txt", fs, maxSize) {}
  ~Log() = default;

 protected:
  Error ReadClock(uint32_t* date, uint32_t* time) override {
    *date = 20261216;
    *time = 91500;
    return Error(0);
  }
};

class LogMemory : public ::testing::Test {
 protected:
  LogMemory() {
    // No byte of it reads as a digit, plain or packed: each entry is
    // decided, and written, as it comes.
    for (unsigned long i = 0; i < kRead; ++i) read.push_back(static_cast<unsigned char>(0xC0 + i % 32));
  }
  void LogRead() { log->LogData(T_LE_Received(read.data(), kRead)); }

  TempDir dir;
  TLinFileSystem fs{dir.Path().c_str()};
  std::vector<unsigned char> read;
  std::optional<Log> log;
};

TEST_F(LogMemory, AnEntryIsMadeAtItsOwnSize) {
  log.emplace(&fs, 0);
  log->LogData(T_LE_Connected("127.0.0.1"));  // the file open, and a short entry made
  ResetPeak();
  const size_t before = liveBytes;
  LogRead();
  const size_t most = peakBytes - before;
  log.reset();
  EXPECT_EQ(dir.Read("sock.txt").size(), std::string("16.12 09:15:00 Connected127.0.0.1\r\n").size() + kReadEntry);
  // The entry's text, the read's bytes in their stream, and small change;
  // grown as its rows came, the text alone would take twice its size, and
  // for a moment half as much again.
  EXPECT_LE(most, kReadEntry + kRead + 2048) << "the most held while one " << kRead << "-byte read was logged";
}

TEST_F(LogMemory, ATrimHoldsNoCopyOfTheLog) {
  constexpr unsigned long kLimit = 256 * 1024;
  log.emplace(&fs, kLimit);
  for (int i = 0; i < 4; ++i) LogRead();  // what every entry reuses is made
  ResetPeak();
  const size_t before = liveBytes;
  constexpr int kReads = 100;  // the log trimmed some 16 times
  for (int i = 0; i < kReads; ++i) LogRead();
  const size_t most = peakBytes - before;
  log.reset();
  const size_t size = dir.Read("sock.txt").size();
  EXPECT_GE(size, kLimit / 2);
  EXPECT_LE(size, kLimit + kReadEntry);
  // A block or two of the queue of waiting entries, made and given back.
  EXPECT_LE(most, 2048u) << "the most held beyond what the log held before, over " << kReads << " entries";
}

// Through a buffer, the same bytes as the kernel's copy: a tail longer and
// shorter than what goes, over several chunks, none of them aligned.
TEST(KeepLastWithoutKernelCopy, MovesTheSameBytes) {
  TempDir dir;
  TLinFileSystem fs(dir.Path().c_str());
  std::string content;
  for (int i = 0; i < 300 * 1024 + 7; ++i) content.push_back(static_cast<char>('a' + i * 7 % 26));
  for (const uint32_t keep : {200u * 1024 + 3, 100u * 1024 + 1}) {
    for (const bool refused : {false, true}) {
      dir.Write("log.txt", content);
      std::unique_ptr<IFileWritable> file(fs.OpenForWrite("log.txt", OPEN_APPEND | OPEN_PRIVATE));
      ASSERT_TRUE(file);
      refuseKernelCopy = refused;
      kernelCopies = 0;
      const int kept = file->KeepLast(keep);
      refuseKernelCopy = false;
      EXPECT_EQ(kept, static_cast<int>(keep)) << keep << (refused ? " refused" : "");
      if (refused) {
        EXPECT_EQ(kernelCopies, 1) << "asked once, then not again";
      } else {
        EXPECT_GE(kernelCopies, 1);
      }
      EXPECT_EQ(file->Write(reinterpret_cast<const unsigned char*>("+"), 1), 1);
      file.reset();
      EXPECT_EQ(dir.Read("log.txt"), content.substr(content.size() - keep) + "+") << keep;
    }
  }
}

}  // namespace
