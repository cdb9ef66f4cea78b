// TCP calls, shared listening sockets and socket connections over the POSIX
// socket calls. Readiness is asked with poll, which works for descriptors of
// any number.
#include "platform/TSocketInterface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <utility>

#include "foundation/ErrorCodes.h"
#include "platform/SubError.h"

namespace {

// What poll reports, as the three readiness flags take it. An error or a
// hang-up counts as readable and writable, so that recv and send report it
// with its system error (and bytes that arrived before it are still read).
// Urgent data is not asked for: it is read in line.
constexpr short kPollEvents = POLLIN | POLLOUT;
constexpr short kReadableEvents = POLLIN | POLLHUP | POLLERR;
constexpr short kWritableEvents = POLLOUT | POLLHUP | POLLERR;
constexpr short kUnusableEvents = POLLNVAL;

// Peers that may wait on a listening socket: as many as the system allows,
// so that a server taking several clients at once refuses none. Each
// connection made by Listen still takes one peer.
constexpr int kListenBacklog = SOMAXCONN;

sockaddr_in Ipv4Address(uint32_t hostOrderAddress, unsigned short hostOrderPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(hostOrderPort);
  address.sin_addr.s_addr = htonl(hostOrderAddress);
  return address;
}

// Socket options whose failure changes nothing the caller could act on.
void SetFlagOption(int fd, int option) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
}

// errno values after which a non-blocking transfer is simply tried again.
bool IsNotNow(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The 32-bit interface carries lengths that a system call cannot take whole.
size_t TransferLength(uint32_t length) { return length > INT_MAX ? INT_MAX : length; }

}  // namespace

// ---------------------------------------------------------------------------
// TListeningSocket

TListeningSocket::TListeningSocket(int fd) : fd(fd) { assert(fd >= 0); }

TListeningSocket::~TListeningSocket() { Close(); }

void TListeningSocket::Close() {
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
}

void TListeningSocket::ListenerAccepted() {
  --listeners;
  ++peers;
  assert(Invariant());
}

void TListeningSocket::ListenerGone() {
  --listeners;
  assert(Invariant());
  if (listeners == 0) Close();
}

void TListeningSocket::PeerGone() {
  --peers;
  assert(Invariant());
  if (listeners == 0 && peers == 0) Close();
}

// ---------------------------------------------------------------------------
// TSocketConnection

TSocketConnection::TSocketConnection(int fd, bool connecting, const char* logName,
                                     IFileSystem* logFileSystem)
    : TLoggerToFile(logName, logFileSystem, kLogLimit),
      lastError(ERROR_NONE),
      fd(fd),
      ownsSocket(connecting),
      state(connecting ? CONN_CONNECTING : CONN_LISTENING) {
  assert(Invariant());
}

TSocketConnection::~TSocketConnection() {
  assert(Invariant());
  if (!ownsSocket) {
    // Only borrowed: the listening socket closes when nobody listens.
    if (listeningSocket) listeningSocket->ListenerGone();
    return;
  }
  ::close(fd);
  LogData(T_LE_Disconnected());
  if (listeningSocket) listeningSocket->PeerGone();
}

void TSocketConnection::ShareListeningSocket(std::shared_ptr<TListeningSocket> socket) {
  assert(state == CONN_LISTENING && !listeningSocket && socket && socket->Descriptor() == fd);
  listeningSocket = std::move(socket);
  listeningSocket->ListenerAdded();
}

bool TSocketConnection::Invariant() const {
  if (fd < 0) return false;
  if (state == CONN_LISTENING) return !ownsSocket;
  return ownsSocket || state == CONN_CLOSED;
}

void TSocketConnection::SetDefState() {
  hasException = false;
  isWritable = false;
  isReadable = false;
}

void TSocketConnection::CheckSocketState() {
  SetDefState();
  // A listening socket closed under the connection may have left its
  // number to another descriptor by now: it is not polled.
  if (!ownsSocket && listeningSocket && !listeningSocket->IsOpen()) {
    EndUnusable();
    return;
  }
  pollfd entry{fd, kPollEvents, 0};
  if (::poll(&entry, 1, 0) <= 0) return;  // nothing ready, or no answer: ask again next time
  isReadable = (entry.revents & kReadableEvents) != 0;
  isWritable = (entry.revents & kWritableEvents) != 0;
  if ((entry.revents & kUnusableEvents) != 0) EndUnusable();
}

void TSocketConnection::EndUnusable() {
  hasException = true;
  lastError = Error(state == CONN_CONNECTING ? NET_ERROR_OPEN : NET_ERROR_CLOSED);
  state = CONN_CLOSED;
  LogData(T_LE_ComError(lastError.Code()));
}

CONNSTATE TSocketConnection::GetState() {
  assert(Invariant());
  WriteDue();
  if (state == CONN_CLOSED) return state;
  CheckSocketState();
  pollIsFresh = state == CONN_CONNECTED;
  if (hasException) return state;
  if (state == CONN_CONNECTING && isWritable) {
    FinishConnect();
  } else if (state == CONN_LISTENING && isReadable) {
    AcceptPeer();
  }
  assert(Invariant());
  return state;
}

int TSocketConnection::GetPollDescriptor() {
  switch (state) {
    case CONN_CONNECTING:
    case CONN_CONNECTED:
      return fd;
    case CONN_LISTENING:
      return listeningSocket && !listeningSocket->IsOpen() ? -1 : fd;
    case CONN_CLOSED:
      break;
  }
  return -1;
}

void TSocketConnection::FinishConnect() {
  // A refused or unreachable attempt also makes the socket writable: only
  // its pending error tells success from failure.
  int socketError = 0;
  socklen_t size = sizeof socketError;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &size) != 0) socketError = GetSystemError();
  if (socketError != 0) {
    lastError = SubError(NET_ERROR_OPEN, static_cast<unsigned long>(socketError));
    state = CONN_CLOSED;
    LogData(T_LE_ComError(NET_ERROR_OPEN));
    return;
  }
  state = CONN_CONNECTED;
  LogData(T_LE_Connected(nullptr));
}

void TSocketConnection::AcceptPeer() {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  const int accepted =
      ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // Another connection on the same listening socket may have taken the
  // peer first, or the peer gave up: keep listening.
  if (accepted < 0) return;
  SetFlagOption(accepted, SO_OOBINLINE);
  peerAddress = peer.sin_addr.s_addr;
  fd = accepted;
  ownsSocket = true;
  if (listeningSocket) listeningSocket->ListenerAccepted();
  state = CONN_CONNECTED;
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
  LogData(T_LE_Connected(dotted));
}

int TSocketConnection::FailTransfer(int failure) {
  const int err = GetSystemError();
  if (IsNotNow(err)) return 0;
  lastError = SubError(NET_ERROR_IO, static_cast<unsigned long>(err));
  state = CONN_CLOSED;
  return failure;
}

int TSocketConnection::Receive(unsigned char* buffer, uint32_t size) {
  assert(Invariant());
  WriteDue();
  if (!pollIsFresh) CheckSocketState();
  pollIsFresh = false;
  if (hasException) return kReceiveException;
  if (!isReadable || size == 0) return 0;
  const ssize_t n = ::recv(fd, buffer, TransferLength(size), 0);
  if (n < 0) return FailTransfer(kReceiveFailed);
  if (n == 0) {
    lastError = Error(NET_ERROR_CLOSED);
    state = CONN_CLOSED;
    return kReceivePeerClosed;
  }
  LogData(T_LE_Received(buffer, static_cast<unsigned long>(n)));
  return static_cast<int>(n);
}

int TSocketConnection::Send(const unsigned char* data, uint32_t length) {
  assert(Invariant());
  pollIsFresh = false;
  CheckSocketState();
  if (hasException) return kSendFailed;
  if (!ownsSocket) return 0;  // a listening socket has nothing to send on
  // Tried whether or not the poll found room: the system reports room only
  // once about a third of the send buffer is free, while a peer that reads
  // slowly frees it a little at a time, and the send takes what fits.
  const uint32_t wanted = sendBufferLimit != 0 && length > sendBufferLimit ? sendBufferLimit : length;
  if (wanted > sendBufferSize) {
    sendBufferSize = wanted;
    const int requested = static_cast<int>(TransferLength(wanted));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &requested, sizeof requested);
  }
  const ssize_t n = ::send(fd, data, TransferLength(length), MSG_NOSIGNAL);
  if (n < 0) return FailTransfer(kSendFailed);
  if (n > 0) LogData(T_LE_Sent(data, static_cast<unsigned long>(n)));
  return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// TSocketInterface

TSocketInterface::TSocketInterface(IFileSystem* logFileSystem) : logFileSystem(logFileSystem) {}

void TSocketInterface::Close() {
  for (auto const& entry : listeningSockets) entry.second->Close();
  listeningSockets.clear();
}

int TSocketInterface::GetCurrentState() { return NETIF_UP; }

Error TSocketInterface::GetNetworkError() { return Error(ERROR_NONE); }

Error TSocketInterface::SetSelfParams(TNetworkClientParam const& /*params*/) { return Error(ERROR_NONE); }

Error TSocketInterface::GetSelfParams(TNetworkClientParam& /*params*/) { return Error(ERROR_NOT_SUPPORTED); }

Error TSocketInterface::Ping(uint32_t /*address*/) { return Error(ERROR_NOT_SUPPORTED); }

Error TSocketInterface::ResolveAddressUsingDNS(char const* /*hostName*/, uint32_t* /*address*/) {
  return Error(ERROR_NOT_SUPPORTED);
}

int TSocketInterface::CreateNonblockingSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  if (SetNonblockingMode(fd) < 0) {
    // A blocking socket would stall the whole program in connect or
    // accept: give up on it, keeping the reason for the caller.
    const int err = GetSystemError();
    ::close(fd);
    errno = err;
    return -1;
  }
  SetFlagOption(fd, SO_REUSEADDR);
  SetFlagOption(fd, SO_OOBINLINE);
  return fd;
}

Error TSocketInterface::Call(TNetworkHostParam const& target, IConnection** connection) {
  assert(connection != nullptr);
  *connection = nullptr;
  const int fd = CreateNonblockingSocket();
  if (fd < 0) return SubError(NET_ERROR_SOCKET, static_cast<unsigned long>(GetSystemError()));

  const sockaddr_in address = Ipv4Address(target.address, target.port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = GetSystemError();
    if (err != EINPROGRESS && err != EALREADY) {
      ::close(fd);
      return SubError(NET_ERROR_OPEN, static_cast<unsigned long>(err));
    }
  }
  // CONN_CONNECTING even when connect completed at once: the first
  // GetState then reports CONN_CONNECTED.
  TSocketConnection* made = CreateSocketConnection(fd, true, GetConnLogName(fd), logFileSystem);
  made->SetSendBufferLimit(sendBufferLimit);
  *connection = made;
  return Error(ERROR_NONE);
}

int TSocketInterface::GetListeningSocket(unsigned short port) {
  const std::shared_ptr<TListeningSocket> socket = ListeningSocketFor(port);
  return socket ? socket->Descriptor() : -1;
}

std::shared_ptr<TListeningSocket> TSocketInterface::ListeningSocketFor(unsigned short port) {
  // The table holds only open sockets and those closed since the last call.
  for (auto it = listeningSockets.begin(); it != listeningSockets.end();) {
    it = it->second->IsOpen() ? std::next(it) : listeningSockets.erase(it);
  }
  auto const found = listeningSockets.find(port);
  if (found != listeningSockets.end()) return found->second;

  const int fd = CreateNonblockingSocket();
  if (fd < 0) return nullptr;
  const sockaddr_in address = Ipv4Address(INADDR_ANY, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto made = std::make_shared<TListeningSocket>(fd);
  listeningSockets[port] = made;
  return made;
}

Error TSocketInterface::Listen(unsigned short port, IConnection** connection) {
  assert(connection != nullptr);
  *connection = nullptr;
  std::shared_ptr<TListeningSocket> socket = ListeningSocketFor(port);
  if (!socket) return Error(NET_ERROR_LISTEN);
  const int fd = socket->Descriptor();
  TSocketConnection* made = CreateSocketConnection(fd, false, GetConnLogName(fd), logFileSystem);
  made->ShareListeningSocket(std::move(socket));
  made->SetSendBufferLimit(sendBufferLimit);
  *connection = made;
  return Error(ERROR_NONE);
}

const char* TSocketInterface::GetConnLogName(int fd) {
  std::snprintf(logName, sizeof logName, "sock%010lu.txt",
                static_cast<unsigned long>(static_cast<uint32_t>(fd)));
  return logName;
}
