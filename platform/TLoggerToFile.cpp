// Traffic log files.
#include "platform/TLoggerToFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "platform/IFileSystem.h"
#include "platform/ISystem.h"
#include "platform/TNotice.h"

namespace {

constexpr unsigned long kRowBytes = 16;
constexpr size_t kHeaderSize = 128;
constexpr size_t kLongMarkerBreak = 18;  // "\r\n" and 16 spaces

// Date and time as one number, YYYYMMDDHHMMSS.
uint64_t StampOf(uint32_t date, uint32_t time) { return uint64_t{date} * 1000000 + time; }

// What keeps every log out of the log directory, as opposed to what stands at
// one log's name (a link, a FIFO, a directory), which costs that log alone.
bool IsDirectoryTrap(unsigned long error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENOTDIR || error == ENOENT;
}

// A log directory the process cannot write (or make) is said on standard
// error once, whichever log meets it, until a log opens again.
TNotice& DirectoryNotice() {
  static TNotice notice;
  return notice;
}

void NoteOpenFailure(IFileSystem* fileSystem) {
  const unsigned long error = fileSystem->GetLastError().SubCode();
  if (!IsDirectoryTrap(error)) return;
  DirectoryNotice().Say(std::string("the traffic logs cannot be written in the directory \"Trace\" (") +
                        std::strerror(static_cast<int>(error)) + "): its user must be able to make and write it");
}

int WriteText(IFileWritable* file, const char* text, size_t length) {
  return file->Write(reinterpret_cast<const unsigned char*>(text), static_cast<uint32_t>(length));
}

// The length of AppendHexRows's rows for length bytes: 82 characters a
// row, the last one without its 18 of line break and continuation.
size_t HexRowsLength(unsigned long length) {
  const size_t rows = (length + kRowBytes - 1) / kRowBytes;
  return rows == 0 ? 0 : rows * 82 - 18;
}

// "00" to "FF": the two hex digits of each byte value.
struct HexPairs {
  char pair[256][2];
};

constexpr HexPairs MakeHexPairs() {
  HexPairs table{};
  constexpr char kHex[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    table.pair[b][0] = kHex[b >> 4];
    table.pair[b][1] = kHex[b & 0x0F];
  }
  return table;
}

constexpr HexPairs kHexPairs = MakeHexPairs();

// The printable column of eight bytes: each byte below 32 becomes '.'.
// Such a byte has its top three bits clear: adding 0x7F to the other five
// bits shows whether any of the eight is set in each byte's top bit,
// without a carry into the next byte.
uint64_t Shown(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  const uint64_t top3 = word & (kOnes * 0xE0);
  const uint64_t notControl = (((top3 & kLow7) + kLow7) | top3) & (kOnes * 0x80);
  const uint64_t control = ((notControl ^ (kOnes * 0x80)) >> 7) * 0xFF;
  return (word & ~control) | (kOnes * '.' & control);
}

// One row's 64 characters for count bytes (1 to 16): the hex cells, the
// '|' at column 47 and the printable column, blanks where bytes are missing.
inline void PutRow(char* out, const unsigned char* bytes, unsigned long count) {
  for (unsigned long i = 0; i < count; ++i) {
    std::memcpy(out + 3 * i, kHexPairs.pair[bytes[i]], 2);
    out[3 * i + 2] = ' ';
  }
  out[47] = '|';
  if (count == kRowBytes) {
    for (unsigned long i = 0; i < kRowBytes; i += 8) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + i, sizeof word);
      word = Shown(word);
      std::memcpy(out + 48 + i, &word, sizeof word);
    }
    return;
  }
  for (unsigned long i = 0; i < count; ++i) out[48 + i] = bytes[i] < 32 ? '.' : static_cast<char>(bytes[i]);
  std::memset(out + 3 * count, ' ', 47 - 3 * count);
  std::memset(out + 48 + count, ' ', kRowBytes - count);
}

// The hex dump rows of the data (see DumpHexDataToFile), appended to text.
void AppendHexRows(std::string* text, char continuation, const unsigned char* data, unsigned long length) {
  if (length == 0) return;
  const size_t at = text->size();
  text->resize(at + HexRowsLength(length));
  char* out = &(*text)[at];
  unsigned long row = 0;
  for (; length - row > kRowBytes; row += kRowBytes, out += 82) {  // another row follows
    PutRow(out, data + row, kRowBytes);
    std::memcpy(out + 64, "\r\n               ", 17);
    out[81] = continuation;
  }
  PutRow(out, data + row, length - row);
}

// The text of the entry being built: one buffer for all the loggers of a
// thread, which build and write one entry at a time. Dozens of connections
// taking turns, each with a buffer of its own (a 4 KiB read makes 21 KB of
// rows), would find theirs gone from the cache at every entry.
// threadEntryGone is trivially destroyed, so it is still readable in the
// destructors that run after the shared buffer's own, at the thread's or
// the program's end: a logger that writes then builds in its own.
thread_local bool threadEntryGone = false;

struct ThreadEntry {
  std::string text;
  ~ThreadEntry() { threadEntryGone = true; }
};

}  // namespace

std::string& TLoggerToFile::Entry() {
  if (threadEntryGone) return ownEntry;
  thread_local ThreadEntry shared;
  return shared.text;
}

T_LE_ComError::T_LE_ComError(unsigned long code) : TLogEvent(0, nullptr, 0) {
  std::snprintf(text, sizeof text, "Error %lu", static_cast<unsigned long>(static_cast<uint32_t>(code)));
}

TLoggerToFile::TLoggerToFile(const char* name, IFileSystem* fs, unsigned long maxSize)
    : fileSystem(fs), maxSize(static_cast<uint32_t>(maxSize)) {
  std::memset(fileName, 0, sizeof fileName);
  if (name != nullptr) std::strncpy(fileName, name, sizeof fileName - 1);
  if (fileSystem != nullptr) log = LogFileOf(fileSystem, fileName);
}

std::shared_ptr<TLoggerToFile::LogFile> TLoggerToFile::LogFileOf(IFileSystem* fs, const char* name) {
  static std::mutex guard;  // loggers are made and deleted in any thread
  static std::map<std::pair<IFileSystem*, std::string>, std::weak_ptr<LogFile>> logs;
  const std::lock_guard<std::mutex> lock(guard);
  std::weak_ptr<LogFile>& slot = logs[{fs, name}];
  std::shared_ptr<LogFile> found = slot.lock();
  if (found) return found;
  // Names nobody logs to any more go, so the table stays as small as the
  // set of logs in use.
  for (auto it = logs.begin(); it != logs.end();) {
    it = it->second.expired() && &it->second != &slot ? logs.erase(it) : std::next(it);
  }
  found = std::make_shared<LogFile>();
  slot = found;
  return found;
}

TLoggerToFile::~TLoggerToFile() { EndStreams(); }

Error TLoggerToFile::ReadClock(uint32_t* date, uint32_t* time) {
  return ISystem::Instance()->GetDateTime(date, time);
}

void TLoggerToFile::LogData(const TLogEvent& event) {
  if (fileSystem == nullptr) return;

  uint32_t date = 0;
  uint32_t time = 0;
  if (ReadClock(&date, &time) != 0) {
    EndStreams();  // the entry is dropped: no run goes on across it
    return;
  }
  stamp = StampOf(date, time);

  const unsigned char* data = event.GetData();
  size_t length = static_cast<size_t>(event.GetLength() > 0 ? event.GetLength() : 0);
  if (data != nullptr && event.GetLength() == 0) length = std::strlen(reinterpret_cast<const char*>(data));

  if (data != nullptr && length != 0 && event.NeedsHexDump()) {
    AddDataEntry(event, date, time, data, length);
    return;
  }
  EndStreams();
  const char* marker = event.GetEventMarker();
  std::string& entry = Entry();
  StartEntry(date, time, marker, std::strlen(marker));
  if (data != nullptr && length != 0) {
    // Text after the marker: masked as a stream of its own.
    const size_t at = entry.size();
    entry.append(reinterpret_cast<const char*>(data), length);
    TCardNumberMask mask;
    mask.End(reinterpret_cast<unsigned char*>(&entry[at]), 0, length);
  }
  entry += "\r\n";
  WriteEntry(entry);
}

void TLoggerToFile::StartEntry(uint32_t date, uint32_t time, const char* marker, size_t markerLength) {
  // The time stamp's text changes once a second at most: made then, and
  // copied into every entry of that second.
  const uint64_t of = StampOf(date, time);
  if (of != stampTextOf) {
    stampTextLength = FormatStamp(date, time, stampText);
    stampTextOf = of;
  }
  std::string& entry = Entry();
  entry.assign(stampText, stampTextLength);
  // A marker too long for the header buffer is cut there.
  entry.append(marker, std::min(markerLength, kHeaderSize - 1 - stampTextLength));
}

size_t TLoggerToFile::FormatStamp(uint32_t date, uint32_t time, char* text) {
  const int n = std::snprintf(text, kStampSize, "%02lu.%02lu %02lu:%02lu:%02lu ",
                              static_cast<unsigned long>(date % 100), static_cast<unsigned long>(date / 100 % 100),
                              static_cast<unsigned long>(time / 10000), static_cast<unsigned long>(time / 100 % 100),
                              static_cast<unsigned long>(time % 100));
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), kStampSize - 1);
}

TLoggerToFile::Stream& TLoggerToFile::StreamOf(const char* marker) {
  for (Stream& stream : streams) {
    if (stream.marker == marker) return stream;
  }
  streams.emplace_back();
  streams.back().marker = marker;
  if (framed) streams.back().frames = std::make_unique<TFramePayloadMask>(std::strcmp(marker, ">") == 0);
  return streams.back();
}

void TLoggerToFile::Stream::Scan() {
  if (frames) {
    frames->Scan(bytes.data(), base, bytes.size());
  } else {
    mask.Scan(bytes.data(), base, bytes.size());
  }
}

void TLoggerToFile::Stream::End() {
  if (frames) {
    frames->End(bytes.data(), base, bytes.size());
  } else {
    mask.End(bytes.data(), base, bytes.size());
  }
}

void TLoggerToFile::Stream::Decide() {
  if (frames) {
    frames->Decide(bytes.data(), base, bytes.size());
  } else {
    mask.Decide(bytes.data(), base, bytes.size());
  }
}

uint64_t TLoggerToFile::Stream::Undecided() const { return frames ? frames->Undecided() : mask.Undecided(); }

void TLoggerToFile::AddDataEntry(const TLogEvent& event, uint32_t date, uint32_t time, const unsigned char* data,
                                 size_t length) {
  Stream& stream = StreamOf(event.GetEventMarker());
  const uint64_t from = stream.base + stream.bytes.size();
  stream.bytes.insert(stream.bytes.end(), data, data + length);
  stream.Scan();
  waiting.push_back(WaitingEntry{static_cast<size_t>(&stream - streams.data()), from, from + length, date, time});
  waitingBytes += length;
  // Entries of the other direction wait behind an undecided one only so long.
  while (waiting.size() - waitingFirst > 1 &&
         waitingBytes - (waiting[waitingFirst].to - waiting[waitingFirst].from) > kMaxWaitingBytes) {
    streams[waiting[waitingFirst].stream].Decide();
    WriteDecided();
  }
  WriteDecided();
  DecideOverdue();
}

void TLoggerToFile::WriteDue() {
  if (waitingFirst == waiting.size() || fileSystem == nullptr) return;
  uint32_t date = 0;
  uint32_t time = 0;
  if (ReadClock(&date, &time) != 0) return;  // the next entry or poll tries again
  stamp = StampOf(date, time);
  DecideOverdue();
}

void TLoggerToFile::DecideOverdue() {
  // Each round writes at least the first entry: Decide leaves nothing of
  // its stream undecided.
  while (waitingFirst < waiting.size() &&
         StampOf(waiting[waitingFirst].date, waiting[waitingFirst].time) != stamp) {
    streams[waiting[waitingFirst].stream].Decide();
    WriteDecided();
  }
}

void TLoggerToFile::WriteDecided() {
  while (waitingFirst < waiting.size()) {
    const WaitingEntry& next = waiting[waitingFirst];
    Stream& stream = streams[next.stream];
    if (stream.Undecided() < next.to) return;
    const std::string& marker = stream.marker;
    const unsigned long length = static_cast<unsigned long>(next.to - next.from);
    const size_t size = kHeaderSize + kLongMarkerBreak + HexRowsLength(length) + 2;
    std::string& entry = Entry();
    if (entry.capacity() < size) {
      // Made the entry's size at once, the old storage given back first:
      // grown as the rows come, it would take up to twice that, and hold
      // both sizes for a moment.
      std::string().swap(entry);
      entry.reserve(size);
    }
    StartEntry(next.date, next.time, marker.data(), marker.size());
    // Under a marker of more than one character the dump starts on a line
    // of its own; the rows' continuation is the marker or a blank.
    char continuation = marker[0];
    if (marker.size() > 1) {
      entry.append("\r\n                ", kLongMarkerBreak);
      continuation = ' ';
    }
    AppendHexRows(&entry, continuation, stream.bytes.data() + (next.from - stream.base), length);
    entry += "\r\n";
    WriteEntry(entry);
    waitingBytes -= next.to - next.from;
    // Keep only what a waiting entry or the mask still needs.
    uint64_t keepFrom = stream.Undecided();
    for (size_t later = waitingFirst + 1; later < waiting.size(); ++later) {
      if (waiting[later].stream == next.stream) keepFrom = std::min(keepFrom, waiting[later].from);
    }
    stream.bytes.erase(stream.bytes.begin(), stream.bytes.begin() + static_cast<ptrdiff_t>(keepFrom - stream.base));
    stream.base = keepFrom;
    // The written entries leave the front; their room is taken back once
    // none waits, or once they are the larger part.
    ++waitingFirst;
    if (waitingFirst == waiting.size()) {
      waiting.clear();
      waitingFirst = 0;
    } else if (waitingFirst >= 64 && waitingFirst >= waiting.size() - waitingFirst) {
      waiting.erase(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(waitingFirst));
      waitingFirst = 0;
    }
  }
}

void TLoggerToFile::EndStreams() {
  for (Stream& stream : streams) stream.End();
  WriteDecided();
}

IFileWritable* TLoggerToFile::OpenLog() {
  LogFile& shared = *log;
  if (shared.file && shared.checkedAt != stamp) {
    const int named = fileSystem->GetLengthIfStillNamed(shared.file.get(), fileName);
    if (named < 0) {
      shared.file.reset();
    } else {
      shared.size = static_cast<uint32_t>(named);
      shared.checkedAt = stamp;
    }
  }
  if (!shared.file) {
    // Not waiting, not following a link, and only a regular file: what else
    // stands at the name drops the entries until it is gone.
    shared.file.reset(fileSystem->OpenForWrite(fileName, OPEN_APPEND | OPEN_PRIVATE));
    if (!shared.file) {
      NoteOpenFailure(fileSystem);
      return nullptr;
    }
    DirectoryNotice().Clear();
    // Sized through the file opened, never by its name.
    const int size = shared.file->GetLength();
    shared.size = size > 0 ? static_cast<uint32_t>(size) : 0;
    shared.checkedAt = stamp;
  }
  return shared.file.get();
}

void TLoggerToFile::WriteEntry(const std::string& text) {
  LogFile& shared = *log;
  const bool opened = !shared.file;
  IFileWritable* file = OpenLog();
  if (file == nullptr) return;
  TrimAt(shared.size);
  const int written = WriteText(file, text.data(), text.size());
  if (written > 0) shared.size += static_cast<uint32_t>(written);
  // A file system that cannot tell whether the name still names this file
  // gets the file back after each entry.
  if (opened && !fileSystem->IsStillNamed(file, fileName)) shared.file.reset();
}

void TLoggerToFile::DumpHexDataToFile(char continuation, const unsigned char* data,
                                      unsigned long length, IFileWritable* file) {
  std::string rows;
  AppendHexRows(&rows, continuation, data, length);
  WriteText(file, rows.data(), rows.size());
}

void TLoggerToFile::TrimFile() {
  if (maxSize == 0 || fileSystem == nullptr) return;
  if (OpenLog() != nullptr) TrimAt(log->size);
}

void TLoggerToFile::TrimAt(int64_t size) {
  if (maxSize == 0 || size < 0 || static_cast<uint64_t>(size) < maxSize || !log->file) return;
  // In place, in the open file: the log never holds more than it did, and
  // nothing beside it is made, read or removed.
  const int kept = log->file->KeepLast(maxSize / 2);
  const int now = kept >= 0 ? kept : log->file->GetLength();
  log->size = now > 0 ? static_cast<uint32_t>(now) : 0;
}
