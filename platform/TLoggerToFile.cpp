// Traffic log files.
#include "platform/TLoggerToFile.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/IFileSystem.h"
#include "platform/ISystem.h"

namespace {

constexpr char kTrimName[] = "tmpflnm";  // where a trimmed log's old content waits
constexpr int kTrimChunk = 1000;
constexpr int kRowBytes = 16;
constexpr int kHeaderSize = 128;

void WriteText(IFileWritable* file, const char* text, size_t length) {
  file->Write(reinterpret_cast<const unsigned char*>(text), static_cast<uint32_t>(length));
}

void WriteText(IFileWritable* file, const char* text) { WriteText(file, text, std::strlen(text)); }

}  // namespace

T_LE_ComError::T_LE_ComError(unsigned long code) : TLogEvent(0, nullptr, 0) {
  std::snprintf(text, sizeof text, "Error %lu", static_cast<unsigned long>(static_cast<uint32_t>(code)));
}

TLoggerToFile::TLoggerToFile(const char* name, IFileSystem* fs, unsigned long maxSize)
    : fileSystem(fs), maxSize(static_cast<uint32_t>(maxSize)) {
  std::memset(fileName, 0, sizeof fileName);
  if (name != nullptr) std::strncpy(fileName, name, sizeof fileName - 1);
}

Error TLoggerToFile::ReadClock(uint32_t* date, uint32_t* time) {
  return ISystem::Instance()->GetDateTime(date, time);
}

void TLoggerToFile::LogData(const TLogEvent& event) {
  if (fileSystem == nullptr) return;
  TrimFile();

  uint32_t date = 0;
  uint32_t time = 0;
  if (ReadClock(&date, &time) != 0) return;

  std::unique_ptr<IFileWritable> file(fileSystem->OpenForWrite(fileName, OPEN_APPEND | OPEN_PRIVATE));
  if (!file) return;

  const unsigned char* data = event.GetData();
  size_t length = static_cast<size_t>(event.GetLength() > 0 ? event.GetLength() : 0);
  if (data != nullptr && event.GetLength() == 0) length = std::strlen(reinterpret_cast<const char*>(data));

  const char* marker = event.GetEventMarker();
  char header[kHeaderSize];
  int headerLength = std::snprintf(header, sizeof header, "%02lu.%02lu %02lu:%02lu:%02lu %s",
                                   static_cast<unsigned long>(date % 100),
                                   static_cast<unsigned long>(date / 100 % 100),
                                   static_cast<unsigned long>(time / 10000),
                                   static_cast<unsigned long>(time / 100 % 100),
                                   static_cast<unsigned long>(time % 100), marker);
  if (headerLength < 0) return;
  // A marker too long for the header buffer is cut there.
  WriteText(file.get(), header, std::min(static_cast<size_t>(headerLength), sizeof header - 1));

  if (data != nullptr && length != 0) {
    if (event.NeedsHexDump()) {
      char continuation = marker[0];
      if (std::strlen(marker) > 1) {
        WriteText(file.get(), "\r\n                ");
        continuation = ' ';
      }
      DumpHexDataToFile(continuation, data, static_cast<unsigned long>(length), file.get());
    } else {
      file->Write(data, static_cast<uint32_t>(length));
    }
  }
  WriteText(file.get(), "\r\n");
}

void TLoggerToFile::DumpHexDataToFile(char continuation, const unsigned char* data,
                                      unsigned long length, IFileWritable* file) {
  static const char kHex[] = "0123456789ABCDEF";
  char line[82];
  for (unsigned long row = 0; row < length; row += kRowBytes) {
    unsigned long inRow = std::min<unsigned long>(kRowBytes, length - row);
    std::memset(line, ' ', sizeof line);
    for (unsigned long i = 0; i < inRow; ++i) {
      unsigned char b = data[row + i];
      line[3 * i] = kHex[b >> 4];
      line[3 * i + 1] = kHex[b & 0x0F];
      line[48 + i] = b < 32 ? '.' : static_cast<char>(b);
    }
    line[47] = '|';
    size_t used = 64;
    if (row + kRowBytes < length) {  // another row follows
      line[64] = '\r';
      line[65] = '\n';
      line[81] = continuation;
      used = 82;
    }
    WriteText(file, line, used);
  }
}

void TLoggerToFile::TrimFile() {
  if (maxSize == 0 || fileSystem == nullptr) return;
  int size = fileSystem->GetFileLength(fileName);
  if (size < 0 || static_cast<uint32_t>(size) < maxSize) return;

  // Without the rename, kTrimName is not this log (at most a stale copy).
  if (fileSystem->RenameFile(fileName, kTrimName) != 0) return;
  std::unique_ptr<IFileReadable> old(fileSystem->OpenForRead(kTrimName));
  if (!old) return;
  std::unique_ptr<IFileWritable> log(fileSystem->OpenForWrite(fileName, OPEN_APPEND | OPEN_PRIVATE));
  if (!log) return;

  uint32_t from = static_cast<uint32_t>(size) - maxSize / 2;
  old->Seek(from);
  unsigned char chunk[kTrimChunk];
  for (uint32_t position = from; position < static_cast<uint32_t>(size); position += kTrimChunk) {
    int got = old->Read(chunk, kTrimChunk);
    if (got <= 0) break;
    log->Write(chunk, static_cast<uint32_t>(got));
  }
  old.reset();
  log.reset();
  (void)fileSystem->EraseFile(kTrimName);  // best effort: the next trim renames over it
}
