// The Linux serial port: opens the device file of a COM port, puts the line
// into raw mode with the asked speed and framing, and moves bytes without
// blocking for long.
#ifndef KX_PLATFORM_LINUX_TLINRS232INTERFACE_H
#define KX_PLATFORM_LINUX_TLINRS232INTERFACE_H

#include <cstdint>

#include "platform/TNotice.h"
#include "platform/TRS232Interface.h"

// COM port n is the device "/dev/ttyS<n-1>", except port 9, which is the
// path "ttyS99" relative to the working directory (a stand-in that tests and
// debugging link to a pseudo-terminal). Each Connect opens the device anew
// and holds it exclusively while the connection lives, so one process at a
// time serves a line: a second Connect to the device, from this process or
// another, fails with NET_ERROR_OPEN (cause EWOULDBLOCK) until the first
// connection is deleted. A device the process may not open is said on
// standard error. The log file is "CommLog<n>.txt".
class TLinRS232Interface : public TRS232Interface {
 public:
  explicit TLinRS232Interface(IFileSystem* logFileSystem) : TRS232Interface(logFileSystem) {}

  // The line: raw (no echo, no canonical mode, no signal characters, no
  // character translation or output processing, no flow control), receiver
  // on, modem lines ignored, input parity checking, reads that never wait in
  // the driver. Speeds 1200, 2400, 9600, 19200, 38400, 57600 and 115200;
  // any other gives 9600. Whether the device took the settings is not
  // checked: a port that refuses them is used as it is.
  Error Connect(const TRs232Params& params, IConnection** connection) override;

  // The device path of a COM port.
  static void DevicePath(unsigned short port, char* buffer, unsigned int size);

 private:
  // A device the process may not open (EACCES, EPERM) is said on standard
  // error, with the cure; once, however often Connect tries again.
  void NoteOpenFailure(const char* path, int error);

  TNotice refused;
};

// The descriptor is non-blocking and close-on-exec for its whole life.
// Receive takes what has come and never waits: a loop that has nothing else
// to do waits for the line in its poll set (GetPollDescriptor). Send writes
// at once; only when the line has no room does it wait up to
// kWriteWaitMsec for room and write once more. It may take fewer bytes than
// asked.
//
// GetState is CONN_CONNECTED until the line fails: a read or a write that
// fails, an error or a hang-up on the device (an adapter unplugged, the
// far side of a pseudo-terminal closed), after which it is CONN_CLOSED for
// good. A quiet line, and a write that finds no room in time, are no
// failure.
class TLinRS232Connection : public TRS232Connection {
 public:
  static constexpr int kWriteWaitMsec = 3000;

  // Takes ownership of fd (open, not negative); the rest as TRS232Connection.
  TLinRS232Connection(int fd, const char* logName, IFileSystem* logFileSystem);
  ~TLinRS232Connection() override;

  // Closes the line; later transfers fail. Done by the destructor.
  void CloseConnection();

  CONNSTATE GetState() override { return failed ? CONN_CLOSED : CONN_CONNECTED; }
  // The line's descriptor, readable when input has come (or the line has
  // failed); -1 once closed.
  int GetPollDescriptor() override { return fd; }

 protected:
  int SendData(const unsigned char* data, uint32_t length) override;
  int ReceiveData(unsigned char* buffer, uint32_t size) override;

 private:
  int Fail();  // marks the line failed; -1
  int fd;  // owned; -1 once closed
  bool failed = false;  // the line failed: see GetState
};

// 1 when fd has an exceptional condition or an error pending, tested
// without waiting; else 0.
int IsSocketWithErrors(int fd);
// 1 when a write to fd would not block (it is writable, or has an error or
// a hang-up that the write will report) within
// TLinRS232Connection::kWriteWaitMsec; else 0.
int WaitSocketReadyForWriting(int fd);

#endif  // KX_PLATFORM_LINUX_TLINRS232INTERFACE_H
