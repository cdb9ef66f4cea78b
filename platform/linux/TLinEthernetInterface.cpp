// The Linux TCP socket interface.
#include "platform/linux/TLinEthernetInterface.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "foundation/ErrorCodes.h"

TLinEthernetInterface::TLinEthernetInterface(IFileSystem* logFileSystem)
    : TSocketInterface(logFileSystem) {}

Error TLinEthernetInterface::Open() { return Error(ERROR_NONE); }

void TLinEthernetInterface::Close() {}

// fcntl gives 0 on success, or -1 with errno set, which GetSystemError then reads; F_SETFL sets
// the whole set of status flags, so O_NONBLOCK is the only one left on.
int TLinEthernetInterface::SetNonblockingMode(int fd) { return ::fcntl(fd, F_SETFL, O_NONBLOCK); }

TSocketConnection* TLinEthernetInterface::CreateSocketConnection(int fd, bool connecting,
                                                                 const char* logName,
                                                                 IFileSystem* logFileSystem) {
  return new TLinEthernetConnection(fd, connecting, logName, logFileSystem);
}

// Must be called straight after the failing socket call, since any later library call may
// overwrite errno.
int TLinEthernetInterface::GetSystemError() { return errno; }

TLinEthernetConnection::TLinEthernetConnection(int fd, bool connecting, const char* logName,
                                               IFileSystem* logFileSystem)
    : TSocketConnection(fd, connecting, logName, logFileSystem) {}

int TLinEthernetConnection::GetSystemError() { return errno; }

void TLinEthernetConnection::ResetOnClose() {
  const int fd = OwnSocket();
  if (fd < 0) return;
  // l_onoff 1 turns lingering on and l_linger 0 gives it no seconds, so the close abandons queued
  // data at once instead of waiting.
  const linger abortive{1, 0};
  // Should it fail, the close is an orderly one: nothing else can be done.
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}
