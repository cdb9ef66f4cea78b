// The portable half of the RS-232 port: the device that names each port's
// traffic log, and the connection that logs every transfer. The platform's
// port (platform/linux/TLinRS232Interface.h) opens the line and moves the
// bytes.
#ifndef KX_PLATFORM_TRS232INTERFACE_H
#define KX_PLATFORM_TRS232INTERFACE_H

#include <cstdint>

#include "foundation/Error.h"
#include "platform/IConnection.h"
#include "platform/IRS232Interface.h"
#include "platform/TLoggerToFile.h"

class IFileSystem;

class TRS232Interface : public IRS232Interface {
 public:
  // logFileSystem is not owned (the system object's "Trace" file system,
  // which outlives every device and connection); null turns logging off.
  explicit TRS232Interface(IFileSystem* logFileSystem);
  TRS232Interface(const TRS232Interface&) = delete;
  TRS232Interface& operator=(const TRS232Interface&) = delete;

  Error Open() override;  // nothing to do: success
  void Close() override;  // nothing to do; connections stay open

  // "CommLog<port>.txt", in a buffer of this object that the next call
  // overwrites.
  const char* GetConnLogName(int32_t port);

 protected:
  IFileSystem* logFileSystem;  // not owned; may be null

 private:
  char logName[100];
};

// A serial connection: logs "Connected" when made, each transfer that moved
// bytes (">" sent, "<" received, with exactly those bytes), and
// "Disconnected" when deleted. The protocol stack on the line tells the log
// through WireTap what each byte is: card numbers in each socket's data are
// masked across frames and packets, everything else is logged as it went;
// each Receive that brings nothing lets the log write what has waited
// (platform/TWireMask.h). It has no state of its own: GetState is
// CONN_CONNECTED from creation to deletion, GetPeerAddress 0. GetLastError
// gives NET_ERROR_CLOSED (cause LIN_ERRNO_BASE + errno) after a failed
// Send, until the connection is deleted; a failed Receive leaves it alone.
class TRS232Connection : public IConnection, public TLoggerToFile {
 public:
  // The serial line's log keeps its last half once it reaches this size.
  static constexpr uint32_t kLogLimit = 16 * 1024 * 1024;

  // logFileSystem as for TRS232Interface.
  TRS232Connection(const char* logName, IFileSystem* logFileSystem);
  ~TRS232Connection() override;
  TRS232Connection(const TRS232Connection&) = delete;
  TRS232Connection& operator=(const TRS232Connection&) = delete;

  int Send(const unsigned char* data, uint32_t length) override;
  int Receive(unsigned char* buffer, uint32_t size) override;
  uint32_t GetPeerAddress() override { return 0; }
  CONNSTATE GetState() override { return CONN_CONNECTED; }
  Error GetLastError() override { return lastError; }

  // The log's tap (owned by this connection, valid while it lives).
  IWireTap* WireTap() { return tap; }

 protected:
  // One write and one read of the line, with the results of Send and
  // Receive; the port sets lastError on a failed write.
  virtual int SendData(const unsigned char* data, uint32_t length) = 0;
  virtual int ReceiveData(unsigned char* buffer, uint32_t size) = 0;

  Error lastError;

 private:
  IWireTap* tap;  // owned by the log
};

#endif  // KX_PLATFORM_TRS232INTERFACE_H
