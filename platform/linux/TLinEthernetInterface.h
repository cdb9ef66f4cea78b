// The TCP socket interface on Linux: the portable socket interface and its
// connection, with the non-blocking switch and the system error number of
// this system. The device factory makes one for each TCP/IP network device.
#ifndef KX_PLATFORM_LINUX_TLINETHERNETINTERFACE_H
#define KX_PLATFORM_LINUX_TLINETHERNETINTERFACE_H

#include "platform/TSocketInterface.h"

class IFileSystem;

// Open and Close do nothing: listening sockets stay open, and stay in the
// table, until the process ends, so a Listen after Close and Open reuses
// the port's socket with any peers that queued on it meanwhile. Closing
// them here would pull the socket from under listening connections that
// still borrow it.
class TLinEthernetInterface : virtual public TSocketInterface {
 public:
  // The log file system is not owned; none turns logging off.
  explicit TLinEthernetInterface(IFileSystem* logFileSystem);

  Error Open() override;
  void Close() override;

  // Sets the descriptor's file status flags to O_NONBLOCK.
  int SetNonblockingMode(int fd) override;
  // A new TLinEthernetConnection.
  TSocketConnection* CreateSocketConnection(int fd, bool connecting, const char* logName,
                                            IFileSystem* logFileSystem) override;
  int GetSystemError() override;  // errno
};

class TLinEthernetConnection final : public TSocketConnection {
 public:
  TLinEthernetConnection(int fd, bool connecting, const char* logName, IFileSystem* logFileSystem);

  int GetSystemError() override;  // errno
};

#endif  // KX_PLATFORM_LINUX_TLINETHERNETINTERFACE_H
