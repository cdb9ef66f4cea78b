// The portable part of the TCP socket interface: outgoing calls, listening
// sockets shared by port, and the connection on one non-blocking socket that
// is polled without waiting and keeps a traffic log of its own. The
// operating-system classes (platform/linux/TLinEthernetInterface.h) supply
// the non-blocking switch, the system error number and the concrete
// connection.
#ifndef KX_PLATFORM_TSOCKETINTERFACE_H
#define KX_PLATFORM_TSOCKETINTERFACE_H

#include <cstdint>
#include <map>
#include <memory>

#include "foundation/Error.h"
#include "platform/IConnection.h"
#include "platform/IDevice.h"
#include "platform/TLoggerToFile.h"

class IFileSystem;

// One port's listening socket, shared by the interface and the connections
// that Listen made on the port. It stays open while one of them still
// listens, or, when none does, while a peer accepted from it is still
// connected (the program is busy with it and may listen again). Deleting
// the last connection that still listens closes it at once: the program
// has stopped listening there, so later peers are refused rather than
// queued for a listen that may never come. Not copyable: it owns the
// descriptor.
class TListeningSocket {
 public:
  explicit TListeningSocket(int fd);  // owns fd from here on
  ~TListeningSocket();                // closes the socket if it is still open
  TListeningSocket(TListeningSocket const&) = delete;
  TListeningSocket& operator=(TListeningSocket const&) = delete;

  int Descriptor() const { return fd; }  // -1 once closed
  bool IsOpen() const { return fd >= 0; }
  void Close();

  void ListenerAdded() { ++listeners; }
  // A listening connection took a peer: it now counts as that peer's.
  void ListenerAccepted();
  // A listening connection went without having accepted.
  void ListenerGone();
  // A connection accepted from this socket went.
  void PeerGone();

 private:
  bool Invariant() const { return listeners >= 0 && peers >= 0; }

  int fd;             // owned; -1 once closed
  int listeners = 0;  // connections made by Listen that have not accepted
  int peers = 0;      // connections accepted from the socket that still exist
};

// A connection on one non-blocking TCP socket, for the IConnection contract.
// Every GetState, Send and Receive polls the socket once, with no waiting;
// callers drive progress by calling again.
//
// States: a connection made by Call starts CONN_CONNECTING and becomes
// CONN_CONNECTED when the attempt succeeds, or CONN_CLOSED with
// NET_ERROR_OPEN (cause: the socket's error) when it fails: a failed attempt
// never reports CONN_CONNECTED. A connection made by Listen starts
// CONN_LISTENING on the port's shared listening socket; the first of the
// port's connections whose GetState finds a peer waiting accepts it and
// becomes CONN_CONNECTED on the accepted socket, the others keep listening.
// A connection whose descriptor the poll finds unusable becomes CONN_CLOSED
// with NET_ERROR_OPEN while connecting, NET_ERROR_CLOSED otherwise (no
// cause). CONN_CLOSED is final and no longer polled by GetState.
//
// Urgent (out-of-band) data from the peer ends nothing: it is kept in line
// and delivered by Receive in stream order.
//
// Receive results: bytes received; 0 when nothing is readable now or size
// is 0 (a read of nothing is not the peer closing); kReceiveException,
// kReceivePeerClosed (lastError NET_ERROR_CLOSED, no cause) or
// kReceiveFailed (NET_ERROR_IO, cause: the system error). Send results:
// bytes taken, possibly fewer than asked (the caller sends the rest later);
// 0 when the socket cannot take anything now; kSendFailed (NET_ERROR_IO with
// the system error, or the descriptor unusable). Each failure but the
// unusable descriptor's sets CONN_CLOSED. A send to a vanished peer fails
// with its error and never raises a signal. Send and Receive do not look at
// the state: callers use them on connected connections.
//
// The socket's send buffer is enlarged to the largest block handed to Send
// so far (beyond kInitialSendBufferSize), so one send can queue a whole
// block; it never shrinks, and never grows beyond the send-buffer limit
// when one is set.
//
// Logged, into the file named at construction (for a Listen connection, the
// listening socket's name, also after it has accepted): "Connected" when an
// outgoing attempt succeeds, "Connected" and the peer's dotted address when
// a peer is accepted, each transfer of one or more bytes, a communication
// error with the new error code, and "Disconnected" when a connection that
// has a socket of its own is deleted. Each GetState and Receive lets the log
// write an entry that has waited a second (TLoggerToFile::WriteDue), so a
// connection that goes quiet still has its last entries in the file.
//
// Deleting the connection closes its own socket: the one of a Call, or the
// accepted one; in an orderly way (FIN) unless ResetOnClose was asked for
// (RST). A Listen connection that has not accepted only borrows the
// port's listening socket, which it shares with the interface (see
// TListeningSocket for when that one closes); a listening socket closed
// under it ends it (CONN_CLOSED, NET_ERROR_CLOSED). Not copyable.
class TSocketConnection : public IConnection, public TLoggerToFile {
 public:
  static constexpr int kReceiveException = -1;
  static constexpr int kReceivePeerClosed = -2;
  static constexpr int kReceiveFailed = -3;
  static constexpr int kSendFailed = -1;
  static constexpr uint32_t kInitialSendBufferSize = 8192;
  // A socket's log keeps its last half once it reaches this size.
  static constexpr uint32_t kLogLimit = 4 * 1024 * 1024;

  // fd: the socket of an outgoing call (connecting true; owned from here
  // on) or a port's listening socket (connecting false; borrowed). The log
  // file system is not owned; none turns logging off. Nothing is logged.
  TSocketConnection(int fd, bool connecting, const char* logName, IFileSystem* logFileSystem);
  ~TSocketConnection() override;
  TSocketConnection(TSocketConnection const&) = delete;
  TSocketConnection& operator=(TSocketConnection const&) = delete;

  int Send(const unsigned char* data, uint32_t length) override;
  int Receive(unsigned char* buffer, uint32_t size) override;
  // An accepted peer's IPv4 address as the socket layer stores it: network
  // byte order in memory, so the first dotted octet is the lowest byte of
  // the number on this little-endian machine (unlike the host-order address
  // of TNetworkHostParam). 0 for outgoing connections.
  uint32_t GetPeerAddress() override { return peerAddress; }
  CONNSTATE GetState() override;
  Error GetLastError() override { return lastError; }
  // The called socket while connecting (writable when the attempt has
  // ended) and the accepted or called one while connected, the port's
  // listening socket while listening; -1 once closed.
  int GetPollDescriptor() override;

  // The current system error number.
  virtual int GetSystemError() = 0;

 protected:
  // The socket the connection owns (the one of a Call, or the accepted
  // one); -1 while it only borrows a listening socket.
  int OwnSocket() const { return ownsSocket ? fd : -1; }

 public:
  // The most the send buffer is enlarged to; 0 (the start): only the
  // system's own ceiling.
  void SetSendBufferLimit(uint32_t bytes) { sendBufferLimit = bytes; }

  // Makes a connection made on the port's listening socket (connecting
  // false) one of that socket's users; Listen calls it once, at once.
  void ShareListeningSocket(std::shared_ptr<TListeningSocket> socket);

  // The poll behind GetState, Send and Receive: sets the three readiness
  // flags, and closes the connection when the descriptor is unusable.
  void CheckSocketState();
  void SetDefState();

 private:
  bool Invariant() const;
  // The end of an outgoing attempt: the socket's pending error decides.
  void FinishConnect();
  // Takes a waiting peer from the listening socket, if one is still there.
  void AcceptPeer();
  // The descriptor cannot be used: the connection ends.
  void EndUnusable();
  // After a failed recv or send, read at once: 0 when the system only said
  // "not now", else the connection ends with NET_ERROR_IO and the system
  // error, and the call returns failure.
  int FailTransfer(int failure);

  Error lastError;  // the last failure; success at construction
  // Invariant: fd >= 0; ownsSocket is false exactly while fd is a borrowed
  // listening socket (state CONN_LISTENING, or CONN_CLOSED after the poll
  // found it unusable).
  int fd;
  bool ownsSocket;
  bool hasException = false;  // the last poll found the descriptor unusable
  bool isWritable = false;    // the last poll found room to send (or an error to report)
  bool isReadable = false;    // the last poll found data, a peer waiting, the end or an error
  // The last poll was GetState's on a connected socket, with nothing done
  // since: a Receive that follows at once takes its answer instead of
  // polling again.
  bool pollIsFresh = false;
  CONNSTATE state;
  uint32_t peerAddress = 0;
  uint32_t sendBufferSize = kInitialSendBufferSize;  // the send-buffer size last requested
  uint32_t sendBufferLimit = 0;                      // 0: none of our own
  // Shared with the interface and the port's other connections; none for a
  // Call. Kept after the accept, since the accepted peer still counts.
  std::shared_ptr<TListeningSocket> listeningSocket;
};

// The network interface of the machine's own TCP/IP stack. It is always up:
// GetCurrentState is NETIF_UP and GetNetworkError success, whatever Open and
// Close did; SetSelfParams accepts and ignores its argument; GetSelfParams,
// Ping and ResolveAddressUsingDNS are not supported (ERROR_NOT_SUPPORTED,
// their arguments untouched).
//
// Call starts a non-blocking connect to the target's IPv4 address and port
// and returns at once. Its errors: NET_ERROR_SOCKET when no socket could be
// made, NET_ERROR_OPEN when connect failed at once (cause: the system error
// of each); nothing of the attempt is left open and nothing is logged.
//
// Listen gives a connection on the port's listening socket, bound to every
// local address, made on the port's first Listen and shared by every later
// one while it stays open (see TListeningSocket). NET_ERROR_LISTEN (no
// cause) when that socket cannot be made, bound or put to listening; the
// next Listen on the port tries again from the start. Each connection takes
// one peer; the peers that come meanwhile wait in the socket's queue, which
// is as long as the system allows.
//
// Every descriptor is non-blocking and closed on exec. The interface shares
// the listening sockets with the connections made on them; its destructor
// closes those that no connection uses any more, and leaves the others to
// their connections, which may outlive it. Not copyable.
class TSocketInterface : virtual public INetworkInterface {
 public:
  static constexpr int kLogNameSize = 100;

  // The log file system is not owned; it receives the connections' logs,
  // and none turns logging off.
  explicit TSocketInterface(IFileSystem* logFileSystem);
  ~TSocketInterface() override = default;
  TSocketInterface(TSocketInterface const&) = delete;
  TSocketInterface& operator=(TSocketInterface const&) = delete;

  // Closes every listening socket and empties the table; the connections
  // still listening on them end (see TSocketConnection).
  void Close() override;
  int GetCurrentState() override;
  Error GetNetworkError() override;
  Error SetSelfParams(TNetworkClientParam const& params) override;
  Error GetSelfParams(TNetworkClientParam& params) override;
  Error Call(TNetworkHostParam const& target, IConnection** connection) override;
  Error Listen(unsigned short port, IConnection** connection) override;
  Error Ping(uint32_t address) override;
  Error ResolveAddressUsingDNS(char const* hostName, uint32_t* address) override;

  // Puts the descriptor into non-blocking mode: fcntl's result, negative
  // with the system error set on failure.
  virtual int SetNonblockingMode(int fd) = 0;
  // A new connection on fd with these arguments, owned by the caller.
  virtual TSocketConnection* CreateSocketConnection(int fd, bool connecting, const char* logName,
                                                    IFileSystem* logFileSystem) = 0;
  // The current system error number.
  virtual int GetSystemError() = 0;

  // The send-buffer limit of the connections made from now on (see
  // TSocketConnection::SetSendBufferLimit); 0, the start: none. Lets a test
  // make a machine's large buffers as small as a default system's.
  void SetSendBufferLimit(uint32_t bytes) { sendBufferLimit = bytes; }

  // A new non-blocking, close-on-exec IPv4 TCP socket with SO_REUSEADDR and
  // urgent data kept in line; -1 with the system error set when none can be
  // made or made non-blocking.
  int CreateNonblockingSocket();
  // The descriptor of the port's listening socket, made and entered in the
  // table when the port has none open; -1 when it cannot be made, bound or
  // put to listening (nothing is then entered, so the next request starts
  // again).
  int GetListeningSocket(unsigned short port);
  // "sock" and the descriptor in ten digits with leading zeros, ".txt";
  // the text lives in this interface until the next call.
  const char* GetConnLogName(int fd);

 private:
  // The port's open listening socket, made when there is none; none when
  // it cannot be made. Sockets closed since the last call leave the table.
  std::shared_ptr<TListeningSocket> ListeningSocketFor(unsigned short port);

  IFileSystem* logFileSystem;  // not owned; none turns logging off
  uint32_t sendBufferLimit = 0;
  char logName[kLogNameSize] = {};
  // Port to its listening socket; shared with the connections made on it.
  std::map<unsigned short, std::shared_ptr<TListeningSocket>> listeningSockets;
};

#endif  // KX_PLATFORM_TSOCKETINTERFACE_H
