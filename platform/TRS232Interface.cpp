// The RS-232 device's log names and the logging serial connection.
#include "platform/TRS232Interface.h"

#include <cstdio>

#include "platform/ILogger.h"

TRS232Interface::TRS232Interface(IFileSystem* logFileSystem) : logFileSystem(logFileSystem), logName{} {}

Error TRS232Interface::Open() { return Error(0); }

void TRS232Interface::Close() {}

const char* TRS232Interface::GetConnLogName(int32_t port) {
  std::snprintf(logName, sizeof logName, "CommLog%ld.txt", static_cast<long>(port));
  return logName;
}

TRS232Connection::TRS232Connection(const char* logName, IFileSystem* logFileSystem)
    : TLoggerToFile(logName, logFileSystem, kLogLimit), lastError(0), tap(MaskFramePayloads()) {
  LogData(T_LE_Connected(nullptr));
}

// The port's destructor has closed the line by now.
TRS232Connection::~TRS232Connection() { LogData(T_LE_Disconnected()); }

int TRS232Connection::Send(const unsigned char* data, uint32_t length) {
  const int n = SendData(data, length);
  if (n > 0) LogData(T_LE_Sent(data, static_cast<uint32_t>(n)));
  return n;
}

int TRS232Connection::Receive(unsigned char* buffer, uint32_t size) {
  const int n = ReceiveData(buffer, size);
  if (n > 0) {
    LogData(T_LE_Received(buffer, static_cast<uint32_t>(n)));
  } else {
    WriteDue();  // the line is polled all the time: a quiet one still writes what waits
  }
  return n;
}
