// The TCP socket interface on Linux: the portable socket interface and its
// connection, with the non-blocking switch and the system error number of
// this system. The device factory makes one for each TCP/IP network device.
#ifndef KX_PLATFORM_LINUX_TLINETHERNETINTERFACE_H
#define KX_PLATFORM_LINUX_TLINETHERNETINTERFACE_H

#include "platform/TSocketInterface.h"

class IFileSystem;

// Open and Close do nothing: a listening socket lives as long as the
// connections on it need it (see TListeningSocket), so Close and Open keep
// a port listening for the connections still waiting on it. The interface
// is shared by every user of the machine's network (the terminal's relay,
// HTTP clients and servers), and one user's Close must not end another's
// listens.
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
  // Lingering off with a time of 0 (SO_LINGER): the close that deleting
  // the connection makes drops what waits and sends RST. A connection
  // still listening has no socket of its own, and nothing changes.
  void ResetOnClose() override;
};

#endif  // KX_PLATFORM_LINUX_TLINETHERNETINTERFACE_H
