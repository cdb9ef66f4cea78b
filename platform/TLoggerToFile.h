// The traffic log of one connection: every event becomes one entry of the
// connection's own text file, with day and time, a marker, and for data a
// hex dump with a printable column.
#ifndef KX_PLATFORM_TLOGGERTOFILE_H
#define KX_PLATFORM_TLOGGERTOFILE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CardNumberMask.h"
#include "foundation/Error.h"
#include "platform/IFileSystem.h"
#include "platform/ILogger.h"
#include "platform/IWireTap.h"
#include "platform/TWireMask.h"

// Card numbers (foundation/CardNumberMask.h) are masked in the bytes before
// they are dumped, so neither the hex cells nor the printable column show
// one. The sent bytes and the received bytes are each one stream: a number
// that a read or write cut in two is masked across the cut, also when
// entries of the other direction come in between. So the last bytes of a
// data entry may be undecided when it is logged; the entry then waits, whole,
// with its own time stamp, until the next entry of its direction decides
// them, and the entries logged after it wait behind it, so the file keeps
// the order of the events. Any other event (connected, error, disconnected)
// ends both streams: what waits is written first, as it stands, then that
// event's entry. So is everything that waits when the logger is destroyed.
// When more than kMaxWaitingBytes of entries wait behind the first, and
// when an entry has waited into the next second of the entries' clock, its
// stream's held bytes are decided as a card number may be shown (the
// mask's Decide: at most its first six and last four digits readable) and
// the entry is written; the run goes on in the stream's next bytes. (In
// the serial line's log an entry also waits for the gateway to tell what
// its bytes are, which it does as it reads on; past twice kMaxWaitingBytes
// what it has not told yet is masked as read by nobody.) The
// clock is looked at with each entry and with each WriteDue, which the
// connections call from their polls, so an entry is in the file within a
// second also when its connection goes quiet.
//
// The file stays open between entries, shared by every logger of the same
// name on the same file system in the process (connections accepted on one
// listening socket share its log name), which also share its size, counted
// as they write. Before each entry the log is trimmed when it has reached
// maxSize, in place: its last maxSize / 2 bytes are moved to the front of
// the open file, which is then cut there, so the log never holds more than
// maxSize and one entry, and no other file is made. Whether the name still
// names the open file (it may have been removed or replaced from outside) is
// asked at the first entry of each second of the entries' clock, which also
// gives the size anew; when it does not, the log is opened again. A log is
// only ever a regular file opened without following a link at its name:
// while anything else stands there (a link, a FIFO, a directory), its
// entries are dropped, and nothing waits for it. Each entry is written with
// one Write.
class TLoggerToFile : public ILogger {
 public:
  static constexpr int kFileNameSize = 256;  // at most 255 characters and a NUL
  static constexpr size_t kMaxWaitingBytes = 64 * 1024;

  // fs is not owned; none turns logging off. maxSize 0: never trimmed.
  TLoggerToFile(const char* name, IFileSystem* fs, unsigned long maxSize);
  TLoggerToFile(const TLoggerToFile&) = delete;
  TLoggerToFile& operator=(const TLoggerToFile&) = delete;

  // Logs one entry; failures are silent and never disturb the caller.
  void LogData(const TLogEvent& event) override;

  // Writes the entries that have waited into another second of the
  // entries' clock; nothing to do, and no clock read, while none waits.
  void WriteDue();

  // Keeps the last maxSize / 2 bytes of a log that has reached maxSize, in
  // the open file (opened first when it is not open).
  void TrimFile();

  // Rows of 16 bytes: hex cells, a '|' at column 47, the printable column,
  // and between rows CR LF, 15 spaces and the continuation character; all
  // rows in one Write.
  void DumpHexDataToFile(char continuation, const unsigned char* data, unsigned long length,
                         IFileWritable* file);

 protected:
  ~TLoggerToFile();  // writes what still waits
  // The time stamp of an entry: date YYYYMMDD, time HHMMSS, local time.
  // Tests give their own clock.
  virtual Error ReadClock(uint32_t* date, uint32_t* time);
  // The logged bytes are the serial line's: the gateway tells through the
  // returned tap (owned by this object) what each of them is, and each
  // socket's data is masked as a stream of its own, the frames' and
  // packets' own bytes logged as they are (platform/TWireMask.h). Sent
  // bytes are those of ">" entries, received ones those of "<" entries.
  // Called before the first entry.
  IWireTap* MaskFramePayloads();

 private:
  // The open log of one name, shared by its loggers.
  struct LogFile {
    std::unique_ptr<IFileWritable> file;  // owned: the log; none when not open
    uint32_t size = 0;                    // of the log, counted since it was last asked
    uint64_t checkedAt = 0;               // the entry time stamp of that question
  };
  static std::shared_ptr<LogFile> LogFileOf(IFileSystem* fs, const char* name);

  // The bytes of one direction, from the first one still needed by a
  // waiting entry or undecided by the mask.
  struct Stream {
    std::string marker;
    TCardNumberMask mask;
    TWireMask* wire = nullptr;  // not owned; in place of mask in a framed log
    IWireTap::Direction direction = IWireTap::kSent;
    std::vector<unsigned char> bytes;
    uint64_t base = 0;  // stream position of bytes[0]

    // The mask's Scan, End, Decide and Undecided over bytes; Force is
    // Decide, and in a framed log also decides what the gateway has not
    // told yet.
    void Scan();
    void End();
    void Decide();
    void Force();
    uint64_t Undecided();
  };
  // A data entry whose bytes are [from, to) of its stream. Its header is
  // made when it is written, from its time stamp and its stream's marker.
  struct WaitingEntry {
    size_t stream;
    uint64_t from;
    uint64_t to;
    uint32_t date;  // when it was logged, as ReadClock gave it
    uint32_t time;
  };

  Stream& StreamOf(const char* marker);
  void AddDataEntry(const TLogEvent& event, uint32_t date, uint32_t time, const unsigned char* data, size_t length);
  // Starts entry with the header of an entry logged at date and time under
  // marker: the time stamp's text and the marker, cut where the header
  // buffer ends.
  void StartEntry(uint32_t date, uint32_t time, const char* marker, size_t markerLength);
  void WriteDecided();
  // Decides and writes the entries logged at another stamp than the
  // current one: the clock has moved on (or was set back).
  void DecideOverdue();
  void EndStreams();
  void WriteEntry(const std::string& text);
  // The open log, opened again when its name no longer names it; none when
  // it cannot be opened.
  IFileWritable* OpenLog();
  // TrimFile for the open log of size bytes.
  void TrimAt(int64_t size);

  char fileName[kFileNameSize];
  IFileSystem* fileSystem;  // not owned
  uint32_t maxSize;
  std::unique_ptr<TWireMask> wire;  // owned; a framed log's
  std::shared_ptr<LogFile> log;  // shared with the other loggers of fileName; none without a file system
  uint64_t stamp = 0;            // date and time of the entry being logged, YYYYMMDDHHMMSS
  std::vector<Stream> streams;          // one for each marker of a hex-dumped event
  // In the order of the events, from waiting[waitingFirst] on: a queue
  // that keeps its storage, since an entry waits only until the next one
  // of its direction, mostly.
  std::vector<WaitingEntry> waiting;
  size_t waitingFirst = 0;
  size_t waitingBytes = 0;
  // The entry being written: its thread's buffer, kept for its capacity
  // (ownEntry once that is gone, at the thread's end).
  std::string& Entry();
  std::string ownEntry;

  // The header's time stamp, "DD.MM hh:mm:ss " (the format "%02lu.%02lu
  // %02lu:%02lu:%02lu "), into text of kStampSize: its length.
  static constexpr size_t kStampSize = 48;
  static size_t FormatStamp(uint32_t date, uint32_t time, char* text);
  char stampText[kStampSize] = {};
  size_t stampTextLength = 0;
  uint64_t stampTextOf = UINT64_MAX;  // the stamp that stampText shows
};

#endif  // KX_PLATFORM_TLOGGERTOFILE_H
