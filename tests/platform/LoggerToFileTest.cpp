#include "platform/TLoggerToFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeFileSystem.h"
#include "TempDir.h"
#include "platform/linux/TLinFileSystem.h"

namespace {

// A traffic log whose entries are stamped with a clock the test sets.
class StampedLogger : public TLoggerToFile {
 public:
  StampedLogger(const char* name, IFileSystem* fs, unsigned long maxSize = 0)
      : TLoggerToFile(name, fs, maxSize) {}
  ~StampedLogger() = default;
  uint32_t date = 20210301;
  uint32_t time = 90507;
  bool clockFails = false;

 protected:
  Error ReadClock(uint32_t* d, uint32_t* t) override {
    if (clockFails) return Error(2);
    *d = date;
    *t = time;
    return Error(0);
  }
};

// A marker of more than one character with a hex dump.
class WideMarkerEvent : public TLogEvent {
 public:
  WideMarkerEvent(const unsigned char* data, int length) : TLogEvent(0, data, length) {}
  bool NeedsHexDump() const override { return true; }
  const char* GetEventMarker() const override { return "TX"; }
};

class LoggerToFile : public ::testing::Test {
 protected:
  TempDir dir;
  TLinFileSystem fs{dir.Path().c_str()};
  std::optional<StampedLogger> log{std::in_place, "log.txt", &fs};
  // The log once its logger is gone: entries whose last bytes might still
  // begin a card number wait until then.
  std::string Log() {
    log.reset();
    return dir.Read("log.txt");
  }
};

const unsigned char kGet[] = "GET /index.html HTTP/1.1\r\n";

TEST_F(LoggerToFile, SentBytesAsHexDumpRows) {
  log->date = 20261214;
  log->time = 124509;
  log->LogData(T_LE_Sent(kGet, 26));
  const std::string expected =
      "14.12 12:45:09 >47 45 54 20 2F 69 6E 64 65 78 2E 68 74 6D 6C 20|GET /index.html \r\n"
      "               >48 54 54 50 2F 31 2E 31 0D 0A                  |HTTP/1.1..      \r\n";
  EXPECT_EQ(Log(), expected);
  EXPECT_EQ(Log().size(), 164u);
}

TEST_F(LoggerToFile, EntriesOfEveryEvent) {
  const unsigned char ack = 0x06;
  log->LogData(T_LE_Received(&ack, 1));
  log->LogData(T_LE_Connected("10.0.0.7"));
  log->LogData(T_LE_Connected(nullptr));
  log->LogData(T_LE_Disconnected());
  log->LogData(T_LE_ComError(20003));
  const std::string expected = "01.03 09:05:07 <06" + std::string(45, ' ') + "|." + std::string(15, ' ') +
                               "\r\n"
                               "01.03 09:05:07 Connected10.0.0.7\r\n"
                               "01.03 09:05:07 Connected\r\n"
                               "01.03 09:05:07 Disconnected\n\r\n"
                               "01.03 09:05:07 Error 20003\r\n";
  EXPECT_EQ(Log(), expected);
}

TEST_F(LoggerToFile, RowBoundariesAndPrintableColumn) {
  unsigned char bytes[17];
  for (int i = 0; i < 17; ++i) bytes[i] = static_cast<unsigned char>(0x70 + i);  // 0x70 .. 0x80
  log->LogData(T_LE_Sent(bytes, 16));
  // The other direction: after the first dump's 7F, 70 to 79 would read as
  // packed digits among binary bytes, and hold a number.
  log->LogData(T_LE_Received(bytes, 17));
  const std::string row16 = "70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F|pqrstuvwxyz{|}~\x7F";
  const std::string expected = "01.03 09:05:07 >" + row16 + "\r\n" +  // one row, no continuation
                               "01.03 09:05:07 <" + row16 + "\r\n" + std::string(15, ' ') + "<80" +
                               std::string(45, ' ') + "|\x80" + std::string(15, ' ') + "\r\n";
  EXPECT_EQ(Log(), expected);
}

TEST_F(LoggerToFile, ControlBytesPrintAsDots) {
  const unsigned char bytes[] = {0x00, 0x1F, 0x20, 0xFF};
  log->LogData(T_LE_Received(bytes, 4));
  EXPECT_EQ(Log(), "01.03 09:05:07 <00 1F 20 FF" + std::string(36, ' ') + "|.. \xFF" +
                       std::string(12, ' ') + "\r\n");
}

TEST_F(LoggerToFile, EveryByteValueInWholeAndCutRows) {
  // Whole rows are made eight bytes at a time, the last one byte by byte:
  // every value at every place of both, against the rows' rule.
  std::vector<unsigned char> bytes(256 + 16 + 5);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i < 256 ? i : 255 - 11 * i);
  const char* hex = "0123456789ABCDEF";
  std::string expected;
  for (size_t row = 0; row < bytes.size(); row += 16) {
    std::string cells(47, ' ');
    std::string shown(16, ' ');
    for (size_t i = 0; i < 16 && row + i < bytes.size(); ++i) {
      const unsigned char b = bytes[row + i];
      cells[3 * i] = hex[b >> 4];
      cells[3 * i + 1] = hex[b & 15];
      shown[i] = b < 0x20 ? '.' : static_cast<char>(b);
    }
    if (row > 0) expected += "\r\n" + std::string(15, ' ') + "*";
    expected += cells + "|" + shown;
  }
  {
    const std::unique_ptr<IFileWritable> file(fs.OpenForWrite("rows.txt", OPEN_APPEND));
    ASSERT_TRUE(file);
    log->DumpHexDataToFile('*', bytes.data(), static_cast<unsigned long>(bytes.size()), file.get());
  }
  EXPECT_EQ(dir.Read("rows.txt"), expected);
}

TEST_F(LoggerToFile, WideMarkerStartsTheDumpOnItsOwnLine) {
  const unsigned char bytes[] = {0x41};
  log->LogData(WideMarkerEvent(bytes, 1));
  EXPECT_EQ(Log(), "01.03 09:05:07 TX\r\n" + std::string(16, ' ') + "41" + std::string(45, ' ') + "|A" +
                       std::string(15, ' ') + "\r\n");
}

TEST_F(LoggerToFile, NothingWithoutFileSystemOrClock) {
  StampedLogger off("off.txt", nullptr);
  off.LogData(T_LE_Disconnected());
  EXPECT_FALSE(dir.Exists("off.txt"));

  log->clockFails = true;
  log->LogData(T_LE_Disconnected());
  EXPECT_FALSE(dir.Exists("log.txt"));
}

TEST_F(LoggerToFile, FilesArePrivateAndLinksAreNotFollowed) {
  log->LogData(T_LE_Disconnected());
  struct stat info;
  ASSERT_EQ(::stat((dir / "log.txt").c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0640u & ~mask);

  dir.Write("target.txt", "keep");
  ASSERT_EQ(::symlink((dir / "target.txt").c_str(), (dir / "planted.txt").c_str()), 0);
  StampedLogger planted("planted.txt", &fs);
  planted.LogData(T_LE_Disconnected());
  EXPECT_EQ(dir.Read("target.txt"), "keep");
}

TEST(LoggerTrim, KeepsTheLastHalfOnceTheLimitIsReached) {
  TempDir dir;
  TLinFileSystem fs(dir.Path().c_str());
  std::string old;
  for (int i = 0; i < 1500; ++i) old.push_back(static_cast<char>('a' + i % 26));
  dir.Write("big.txt", old);
  StampedLogger big("big.txt", &fs, 1000);
  big.LogData(T_LE_Connected(nullptr));
  EXPECT_EQ(dir.Read("big.txt"), old.substr(1000) + "01.03 09:05:07 Connected\r\n");
  EXPECT_FALSE(dir.Exists("tmpflnm"));

  dir.Write("small.txt", old.substr(0, 999));
  StampedLogger small("small.txt", &fs, 1000);
  small.LogData(T_LE_Connected(nullptr));
  EXPECT_EQ(dir.Read("small.txt"), old.substr(0, 999) + "01.03 09:05:07 Connected\r\n");
}

// A trim is made in the open file itself: no other name is renamed to,
// read, written or erased, so a stale "tmpflnm" is never taken for the log.
TEST(LoggerTrim, TouchesNoOtherName) {
  FakeFileSystem fs;
  std::string old;
  for (int i = 0; i < 1500; ++i) old.push_back(static_cast<char>('a' + i % 26));
  fs.files["big.txt"] = old;
  fs.files["tmpflnm"] = std::string(1500, 's');
  StampedLogger big("big.txt", &fs, 1000);
  big.LogData(T_LE_Connected(nullptr));
  EXPECT_EQ(fs.files["big.txt"], old.substr(1000) + "01.03 09:05:07 Connected\r\n");
  EXPECT_EQ(fs.files["tmpflnm"], std::string(1500, 's'));
  EXPECT_EQ(fs.calls, (std::vector<std::string>{"write big.txt " + std::to_string(OPEN_APPEND | OPEN_PRIVATE)}));
}

// In place on disk: the log stays the same file, never holds more than it
// did, and a directory named "tmpflnm" in the way changes nothing.
TEST(LoggerTrim, InPlaceWhateverIsBesideTheLog) {
  TempDir dir;
  TLinFileSystem fs(dir.Path().c_str());
  dir.MakeDirectory("tmpflnm/inside");
  StampedLogger log("log.txt", &fs, 100);
  log.LogData(T_LE_Connected(nullptr));
  struct stat first {};
  ASSERT_EQ(::stat((dir / "log.txt").c_str(), &first), 0);
  std::string expected = "01.03 09:05:07 Connected\r\n";
  for (int i = 0; i < 12; ++i) {
    log.LogData(T_LE_Connected(nullptr));
    expected = (expected.size() >= 100 ? expected.substr(expected.size() - 50) : expected) +
               "01.03 09:05:07 Connected\r\n";
    ASSERT_EQ(dir.Read("log.txt"), expected) << "entry " << i;
    struct stat now {};
    ASSERT_EQ(::stat((dir / "log.txt").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, first.st_ino);
    EXPECT_LT(now.st_size, 100 + 26);
  }
  EXPECT_TRUE(dir.Exists("tmpflnm/inside"));
}

// Whatever stands at a log's name that is no regular file (a FIFO nobody
// reads, a link to a file elsewhere, a dangling link, a directory) is
// neither written, nor read, nor waited for: the entries are dropped, the
// logger returns at once, and once the name is free again, the log is made
// anew at the next second.
TEST(LoggerAtAName, WhatIsNoRegularFileIsLeftAlone) {
  enum Kind { kFifo, kLink, kDangling, kDirectory };
  // The limit: above what is logged for the FIFO (a trim would move it
  // aside), below the outside file's size for the link.
  const struct {
    Kind kind;
    unsigned long maxSize;
  } cases[] = {{kFifo, 1ul << 20}, {kLink, 4000}, {kDangling, 4000}, {kDirectory, 4000}};
  for (const auto& c : cases) {
    const Kind kind = c.kind;
    SCOPED_TRACE(kind);
    TempDir dir;
    TLinFileSystem fs((dir / "Trace").c_str());
    const std::string name = dir / "Trace/sock0000000006.txt";
    const std::string secret(5000, 'S');  // over the limit: a trim by name would read it
    dir.Write("outside.txt", secret);
    int reader = -1;  // the FIFO's other end, so a blocked writer could be freed
    switch (kind) {
      case kFifo:
        ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
        reader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        break;
      case kLink:
        ASSERT_EQ(::symlink((dir / "outside.txt").c_str(), name.c_str()), 0);
        break;
      case kDangling:
        ASSERT_EQ(::symlink((dir / "made.txt").c_str(), name.c_str()), 0);
        break;
      case kDirectory:
        dir.MakeDirectory("Trace/sock0000000006.txt");
        break;
    }
    StampedLogger log("sock0000000006.txt", &fs, c.maxSize);
    std::atomic<bool> done{false};
    std::thread logging([&] {
      const std::string text(1000, 'b');
      for (int i = 0; i < 200; ++i) log.LogData(T_LE_Connected(text.c_str()));  // far more than a pipe holds
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done) << "the logger waited on what is at its name";
    size_t drained = 0;
    while (!done) {  // free a blocked writer, so the test ends
      char chunk[65536];
      const ssize_t n = ::read(reader, chunk, sizeof chunk);
      if (n > 0) drained += static_cast<size_t>(n);
    }
    logging.join();
    if (reader >= 0) {
      char chunk[65536];
      const ssize_t n = ::read(reader, chunk, sizeof chunk);
      if (n > 0) drained += static_cast<size_t>(n);
      ::close(reader);
    }
    EXPECT_EQ(drained, 0u) << "bytes written into the FIFO";
    EXPECT_EQ(dir.Read("outside.txt"), secret);
    EXPECT_FALSE(dir.Exists("made.txt"));
    EXPECT_FALSE(dir.Exists("Trace/tmpflnm"));

    // The name is free again: the next second's entry starts the log.
    std::filesystem::remove_all(name);
    log.time += 1;
    log.LogData(T_LE_Connected(nullptr));
    EXPECT_EQ(dir.Read("Trace/sock0000000006.txt"), "01.03 09:05:08 Connected\r\n");
  }
}

// The file stays open between entries: across trims, and from the next
// second after an operator removed or replaced it, every entry lands in the
// file of the log's name. Expected contents follow the trim rule on their own: before an entry,
// a log of maxSize bytes or more keeps its last maxSize / 2 bytes.
const std::string kConnected = "01.03 09:05:07 Connected\r\n";  // 26 bytes

std::string Trimmed(std::string log, size_t maxSize) {
  return log.size() >= maxSize ? log.substr(log.size() - maxSize / 2) : log;
}

TEST(LoggerKeptOpen, EntriesAcrossTrimsGoToTheNewLog) {
  TempDir dir;
  TLinFileSystem fs(dir.Path().c_str());
  StampedLogger log("log.txt", &fs, 100);
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    log.LogData(T_LE_Connected(nullptr));
    expected = Trimmed(expected, 100) + kConnected;
    ASSERT_EQ(dir.Read("log.txt"), expected) << "entry " << i;
  }
  EXPECT_FALSE(dir.Exists("tmpflnm"));
}

TEST(LoggerKeptOpen, FollowsTheNameWhenTheFileIsRemovedOrReplaced) {
  TempDir dir;
  TLinFileSystem fs(dir.Path().c_str());
  StampedLogger log("log.txt", &fs);
  // The name is looked at again at the first entry of the next second.
  log.LogData(T_LE_Connected(nullptr));
  ASSERT_EQ(std::remove((dir / "log.txt").c_str()), 0);
  log.time += 1;
  log.LogData(T_LE_Connected(nullptr));
  const std::string next = "01.03 09:05:08 Connected\r\n";
  EXPECT_EQ(dir.Read("log.txt"), next);  // a new file, not the removed one

  dir.Write("other.txt", "other;");
  ASSERT_EQ(std::rename((dir / "other.txt").c_str(), (dir / "log.txt").c_str()), 0);
  log.time += 1;
  log.LogData(T_LE_Connected(nullptr));
  EXPECT_EQ(dir.Read("log.txt"), "other;01.03 09:05:09 Connected\r\n");
}

// The questions a logger asks the file system, counted.
class CountingFileSystem : public TLinFileSystem {
 public:
  using TLinFileSystem::TLinFileSystem;
  int lengths = 0;  // GetFileLength and GetLengthIfStillNamed: a stat each
  int GetFileLength(const char* name) override {
    ++lengths;
    return TLinFileSystem::GetFileLength(name);
  }
  int GetLengthIfStillNamed(IFileReadable* file, const char* name) override {
    ++lengths;
    return TLinFileSystem::GetLengthIfStillNamed(file, name);
  }
};

// An entry costs its one write: the log's size is counted, also across
// trims, and whether the name still names the file is asked once a second
// of the entries' clock.
TEST(LoggerKeptOpen, EntriesWithinASecondAskTheFileSystemNothing) {
  TempDir dir;
  CountingFileSystem fs(dir.Path().c_str());
  StampedLogger log("log.txt", &fs, 100);
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    log.LogData(T_LE_Connected(nullptr));
    expected = Trimmed(expected, 100) + kConnected;
  }
  EXPECT_EQ(fs.lengths, 0) << "the log is sized through the file opened, and counted since";
  EXPECT_EQ(dir.Read("log.txt"), expected);
  log.time += 1;
  log.LogData(T_LE_Connected(nullptr));
  EXPECT_EQ(fs.lengths, 1);
  EXPECT_EQ(dir.Read("log.txt"), Trimmed(expected, 100) + "01.03 09:05:08 Connected\r\n");
}

// Connections accepted on one listening socket share its log name: each
// logger's trim replaces the file under the other's open one.
TEST(LoggerKeptOpen, TwoLoggersOfOneNameTrimInTurn) {
  TempDir dir;
  TLinFileSystem fs(dir.Path().c_str());
  StampedLogger first("log.txt", &fs, 100);
  StampedLogger second("log.txt", &fs, 100);
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    (i % 2 == 0 ? first : second).LogData(T_LE_Connected(nullptr));
    expected = Trimmed(expected, 100) + kConnected;
    ASSERT_EQ(dir.Read("log.txt"), expected) << "entry " << i;
  }
}

// The bytes of one direction's hex dumps in a log, from their hex cells.
std::string Dumped(const std::string& log, char direction) {
  std::string bytes;
  size_t start = 0;
  for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = log.substr(start, end - start);
    if (line.size() < 64 || line[63] != '|' || line[15] != direction) continue;
    for (size_t cell = 16; cell + 1 < 63; cell += 3) {
      if (line[cell] != ' ') bytes.push_back(static_cast<char>(std::stoi(line.substr(cell, 2), nullptr, 16)));
    }
  }
  return bytes;
}

void Receive(StampedLogger& log, const std::string& bytes) {
  log.LogData(T_LE_Received(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

void Send(StampedLogger& log, const std::string& bytes) {
  log.LogData(T_LE_Sent(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// An entry whose last bytes may begin a card number waits for the next bytes
// of its direction, but not for ever: once the entries' clock has moved on
// (at the next entry, or when the connection's poll asks), or once more than
// kMaxWaitingBytes of the other direction wait behind it, it is written, its
// digits shown as a card number may be (at most the first six and the last
// four), and the run goes on in the bytes that follow.
TEST(LoggerHeldEntries, WaitAtMostASecondOrTheWaitingBytes) {
  enum Trigger { kPoll, kOtherDirection, kBulk };
  struct Case {
    const char* name;
    Trigger trigger;
    std::string first;     // received, ends in digits
    std::string second;    // received after the trigger
    std::string expected;  // the received bytes as logged
  };
  const Case cases[] = {
      {"a poll in the next second", kPoll, "pan 41111111", "11111111 ok", "pan 411111**" "****1111 ok"},
      {"an amount, then a quiet second", kPoll, "amount=100", "\r\n", "amount=100\r\n"},
      {"a sent entry in the next second", kOtherDirection, "pan 4111 1111", " 1111 1111;",
       "pan 4111 11** **** 1111;"},
      {"70 KiB sent in between", kBulk, "pan 41111111", "11111111 ok", "pan 411111**" "****1111 ok"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TLinFileSystem fs(dir.Path().c_str());
    std::optional<StampedLogger> log{std::in_place, "log.txt", &fs};
    Receive(*log, c.first);
    log->WriteDue();  // the same second: it waits
    EXPECT_EQ(Dumped(dir.Read("log.txt"), '<'), "") << c.name;
    std::string sent;
    switch (c.trigger) {
      case kPoll:
        log->time += 1;
        log->WriteDue();
        break;
      case kOtherDirection:
        log->time += 1;
        sent = "OK";
        Send(*log, sent);
        break;
      case kBulk:
        while (sent.size() <= TLoggerToFile::kMaxWaitingBytes + 4096) {
          const std::string piece(4096, 'x');
          Send(*log, piece);
          sent += piece;
        }
        break;
    }
    // The first entry is in the file, ahead of what was sent after it.
    const std::string early = dir.Read("log.txt");
    EXPECT_EQ(Dumped(early, '<'), c.expected.substr(0, c.first.size())) << c.name;
    EXPECT_EQ(early.find('<'), 15u) << c.name;
    Receive(*log, c.second);
    log.reset();
    const std::string whole = dir.Read("log.txt");
    EXPECT_EQ(Dumped(whole, '<'), c.expected) << c.name;
    EXPECT_EQ(Dumped(whole, '>'), sent) << c.name;
  }
}

// The loggers of a thread build their entries in one buffer of that
// thread. A logger destroyed after it, at the thread's end, still writes
// what waits, whole.
TEST(LoggerHeldEntries, WrittenByALoggerThatOutlivesItsThreadsBuffer) {
  TempDir dir;
  TLinFileSystem fs(dir.Path().c_str());
  std::thread([&] {
    // Made before the thread's first entry, so destroyed after its buffer.
    thread_local std::optional<StampedLogger> late;
    late.emplace("late.txt", &fs);
    StampedLogger first("first.txt", &fs);
    Send(first, "OK");
    Receive(*late, "pan 4111");  // may begin a card number: it waits
  }).join();
  const std::string log = dir.Read("late.txt");
  EXPECT_EQ(Dumped(log, '<'), "pan 4111");
  EXPECT_EQ(log.find('<'), 15u);
  EXPECT_EQ(Dumped(dir.Read("first.txt"), '>'), "OK");
}

}  // namespace
