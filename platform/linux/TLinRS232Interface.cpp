// The Linux serial port: device paths, line settings and polled transfers.
#include "platform/linux/TLinRS232Interface.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/ErrorCodes.h"
#include "platform/linux/LinError.h"

namespace {

constexpr unsigned short kWorkingDirectoryPort = 9;  // the COM port that stands for "ttyS99"
constexpr const char* kWorkingDirectoryDevice = "ttyS99";
constexpr unsigned int kPathSize = 64;

// A byte count for the int results of the interface.
uint32_t ClampCount(uint32_t count) { return count > INT_MAX ? INT_MAX : count; }

// Errors that mean "nothing can be done now" rather than a broken line.
bool IsNotYet(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

speed_t SpeedOf(uint32_t baudRate) {
  switch (baudRate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B9600;
  }
}

tcflag_t CharacterSizeOf(unsigned char dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

tcflag_t ParityOf(KEXTRA_PARITY parity) {
  if (parity == PARITY_NONE) return 0;
  if (parity == PARITY_ODD) return PARENB | PARODD;
  return PARENB;  // every other character code: even parity
}

// Raw line settings built from nothing: the device's current settings are
// not read first. All control characters 0, so VMIN = VTIME = 0 and a read
// takes what is there.
termios LineSettings(const TRs232Params& params) {
  termios settings;
  std::memset(&settings, 0, sizeof settings);
  const speed_t speed = SpeedOf(params.baudRate);
  ::cfsetispeed(&settings, speed);
  ::cfsetospeed(&settings, speed);
  settings.c_cflag |= CREAD | CLOCAL | ParityOf(params.parity) | CharacterSizeOf(params.dataBits);
  if (params.stopBits == STOPBITS_TWO) settings.c_cflag |= CSTOPB;
  settings.c_iflag = INPCK;
  settings.c_oflag = 0;
  settings.c_lflag = 0;
  return settings;
}

// One poll of fd alone: its revents, or 0 when nothing happened in time or
// the poll failed.
short PollOnce(int fd, short events, int timeoutMsec) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, timeoutMsec) > 0 ? entry.revents : 0;
}

}  // namespace

void TLinRS232Interface::DevicePath(unsigned short port, char* buffer, unsigned int size) {
  if (port == kWorkingDirectoryPort) {
    std::snprintf(buffer, size, "%s", kWorkingDirectoryDevice);
  } else {
    std::snprintf(buffer, size, "/dev/ttyS%d", static_cast<int>(port) - 1);
  }
}

Error TLinRS232Interface::Connect(const TRs232Params& params, IConnection** connection) {
  *connection = nullptr;
  char path[kPathSize];
  DevicePath(params.port, path, sizeof path);
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int openError = errno;
    const LinError failed(NET_ERROR_OPEN);
    NoteOpenFailure(path, openError);
    return failed;
  }
  refused.Clear();
  // One server per line: two agents on one line would both reset it and
  // take turns reading it. The lock goes with the descriptor, also when the
  // process dies. TIOCEXCL also keeps other programs from opening the line
  // where the device supports it (the superuser passes it).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const LinError busy(NET_ERROR_OPEN);
    ::close(fd);
    return busy;
  }
  static_cast<void>(::ioctl(fd, TIOCEXCL));

  // A device that refuses the settings is used as it is (see Connect).
  const termios settings = LineSettings(params);
  static_cast<void>(::tcsetattr(fd, TCSANOW, &settings));

  *connection = new TLinRS232Connection(fd, GetConnLogName(params.port), logFileSystem);
  return Error(0);
}

void TLinRS232Interface::NoteOpenFailure(const char* path, int error) {
  if (error != EACCES && error != EPERM) {
    refused.Clear();
    return;
  }
  refused.Say(std::string("may not open the serial port ") + path + " (" + std::strerror(error) +
              "): its user must be in the device's group, dialout on Debian");
}

TLinRS232Connection::TLinRS232Connection(int fd, const char* logName, IFileSystem* logFileSystem)
    : TRS232Connection(logName, logFileSystem), fd(fd) {
  assert(fd >= 0);
}

TLinRS232Connection::~TLinRS232Connection() { CloseConnection(); }

void TLinRS232Connection::CloseConnection() {
  if (fd < 0) return;
  // The exclusive mode stays with the line until its last close, which may
  // be another program's: give it back first. The lock goes with the close.
  static_cast<void>(::ioctl(fd, TIOCNXCL));
  ::close(fd);
  fd = -1;
}

int TLinRS232Connection::ReceiveData(unsigned char* buffer, uint32_t size) {
  if (fd < 0) return Fail();
  // One poll, which does not wait, both tells whether input has come and
  // finds an error or an exceptional condition on the device. A hang-up
  // counts as input: the read then reports it.
  const short ready = PollOnce(fd, POLLIN | POLLPRI, 0);
  if ((ready & (POLLPRI | POLLERR | POLLNVAL)) != 0) return Fail();
  if ((ready & (POLLIN | POLLHUP)) == 0) return 0;
  const ssize_t n = ::read(fd, buffer, ClampCount(size));
  if (n < 0) return IsNotYet(errno) ? 0 : Fail();
  // End of input on a terminal line: it was hung up.
  if (n == 0 && (ready & POLLHUP) != 0) return Fail();
  return static_cast<int>(n);
}

int TLinRS232Connection::Fail() {
  failed = true;
  return -1;
}

int TLinRS232Connection::SendData(const unsigned char* data, uint32_t length) {
  if (fd < 0) {
    lastError = LinError(NET_ERROR_CLOSED, EBADF);
    return Fail();
  }
  // Written at once while the line has room, which it nearly always has;
  // only a full line is waited for, and then written once more.
  ssize_t n = ::write(fd, data, ClampCount(length));
  if (n < 0 && IsNotYet(errno)) {
    if (!WaitSocketReadyForWriting(fd)) {
      // A time-out sets no errno of its own; name it rather than report a
      // stale one.
      lastError = LinError(NET_ERROR_CLOSED, ETIMEDOUT);
      return -1;
    }
    n = ::write(fd, data, ClampCount(length));
  }
  if (n < 0) {
    const int err = errno;
    if (IsNotYet(err)) return 0;
    lastError = LinError(NET_ERROR_CLOSED, err);
    return Fail();
  }
  return static_cast<int>(n);
}

int IsSocketWithErrors(int fd) {
  return (PollOnce(fd, POLLPRI, 0) & (POLLPRI | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
}

// An error or a hang-up also ends the wait: the write will not block then,
// and reports the failure itself.
int WaitSocketReadyForWriting(int fd) {
  const short ready = POLLOUT | POLLERR | POLLHUP;
  return (PollOnce(fd, POLLOUT, TLinRS232Connection::kWriteWaitMsec) & ready) != 0 ? 1 : 0;
}
