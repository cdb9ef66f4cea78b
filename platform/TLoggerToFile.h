// The traffic log of one connection: every event is appended at once, whole,
// to the connection's own text file, with day and time, a marker, and for
// data a hex dump with a printable column.
#ifndef KX_PLATFORM_TLOGGERTOFILE_H
#define KX_PLATFORM_TLOGGERTOFILE_H

#include <cstdint>

#include "foundation/Error.h"
#include "platform/ILogger.h"

class IFileSystem;
class IFileWritable;

class TLoggerToFile : public ILogger {
 public:
  static constexpr int kFileNameSize = 256;  // at most 255 characters and a NUL

  // fs is not owned; none turns logging off. maxSize 0: never trimmed.
  TLoggerToFile(const char* name, IFileSystem* fs, unsigned long maxSize);

  // Appends one entry; failures are silent and never disturb the caller.
  void LogData(const TLogEvent& event) override;

  // Keeps the last maxSize / 2 bytes of a log that has reached maxSize.
  void TrimFile();

  // Rows of 16 bytes: hex cells, a '|' at column 47, the printable column,
  // and between rows CR LF, 15 spaces and the continuation character.
  void DumpHexDataToFile(char continuation, const unsigned char* data, unsigned long length,
                         IFileWritable* file);

 protected:
  ~TLoggerToFile() = default;
  // The time stamp of an entry: date YYYYMMDD, time HHMMSS, local time.
  // Tests give their own clock.
  virtual Error ReadClock(uint32_t* date, uint32_t* time);

 private:
  char fileName[kFileNameSize];
  IFileSystem* fileSystem;  // not owned
  uint32_t maxSize;
};

#endif  // KX_PLATFORM_TLOGGERTOFILE_H
