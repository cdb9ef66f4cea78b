// The TCP socket interface on real loopback sockets, on ports the system
// picks: calls that connect or are refused, data both ways, peer close and
// reset, urgent data, reads of nothing, shared listening sockets, the peer
// address byte order, failures of Call and Listen, descriptor flags, the
// send-buffer rule, and the "sock%010lu.txt" traffic logs.
#include "platform/linux/TLinEthernetInterface.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "FakeConnection.h"
#include "LoopbackSocket.h"
#include "TempDir.h"
#include "foundation/ErrorCodes.h"
#include "platform/SubError.h"
#include "platform/linux/TLinFileSystem.h"

namespace {

using Conn = std::unique_ptr<IConnection>;

// The lowest free descriptor: the one the next socket gets.
int NextDescriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

unsigned short LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 ? ntohs(address.sin_port) : 0;
}

unsigned short PeerPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 ? ntohs(address.sin_port) : 0;
}

// Polls the state until it is wanted or the wait ends; the last state seen.
CONNSTATE WaitForState(IConnection& c, CONNSTATE wanted) {
  CONNSTATE state = c.GetState();
  WaitUntil([&] { return (state = c.GetState()) == wanted; });
  return state;
}

// Receives until count bytes came, a negative result (stored in *end) or
// the end of the wait.
std::string ReceiveFrom(IConnection& c, size_t count, int* end = nullptr) {
  std::string got;
  unsigned char buffer[4096];
  WaitUntil([&] {
    const int n = c.Receive(buffer, sizeof buffer);
    if (n > 0) got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    if (n < 0 && end != nullptr) *end = n;
    return n < 0 || got.size() >= count;
  });
  return got;
}

const unsigned char* Bytes(std::string const& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The interface with its non-blocking switch replaced, to reach the
// failures that a working system never shows.
class ScriptedInterface : public TLinEthernetInterface {
 public:
  enum class Switch { kLeaveBlocking, kFail };
  ScriptedInterface(Switch mode, IFileSystem* logs)
      : TSocketInterface(logs), TLinEthernetInterface(logs), mode(mode) {}
  int SetNonblockingMode(int /*fd*/) override {
    if (mode == Switch::kLeaveBlocking) return 0;
    errno = EINVAL;
    return -1;
  }

 private:
  Switch mode;
};

class TcpSocket : public ::testing::Test {
 protected:
  TLinEthernetInterface iface{nullptr};  // logging off

  Conn Call(unsigned short port) {
    IConnection* raw = nullptr;
    const Error result = iface.Call(TNetworkHostParam(kLoopbackHostOrder, port, false, nullptr, nullptr), &raw);
    EXPECT_EQ(result.Code(), ERROR_NONE);
    return Conn(raw);
  }
  Conn Listen(unsigned short port = 0) {
    IConnection* raw = nullptr;
    const Error result = iface.Listen(port, &raw);
    EXPECT_EQ(result.Code(), ERROR_NONE);
    return Conn(raw);
  }
  // The port the system picked for Listen(0).
  unsigned short ListeningPort() { return LocalPort(iface.GetListeningSocket(0)); }
};

// A connection of ours, connected to a plain socket: either ours called the
// plain listener, or the plain socket called our Listen.
enum class Side { kCalled, kAccepted };

class TcpSocketPair : public TcpSocket, public ::testing::WithParamInterface<Side> {
 protected:
  void SetUp() override {
    if (GetParam() == Side::kCalled) {
      LoopbackSocket listener = LoopbackSocket::Bound();
      ASSERT_TRUE(listener.Valid());
      ours = Call(listener.Port());
      ASSERT_TRUE(ours);
      peer = listener.Accept();
    } else {
      ours = Listen();
      ASSERT_TRUE(ours);
      peer = LoopbackSocket::Connect(ListeningPort());
    }
    ASSERT_TRUE(peer.Valid());
    ASSERT_EQ(WaitForState(*ours, CONN_CONNECTED), CONN_CONNECTED);
  }

  Conn ours;
  LoopbackSocket peer;
};

INSTANTIATE_TEST_SUITE_P(Sides, TcpSocketPair, ::testing::Values(Side::kCalled, Side::kAccepted),
                         [](::testing::TestParamInfo<Side> const& info) {
                           return info.param == Side::kCalled ? "Called" : "Accepted";
                         });

// ---------------------------------------------------------------------------

TEST(SubErrorTest, CarriesTheRawNumberAsCauseOnlyForAFailure) {
  const SubError failure(NET_ERROR_OPEN, ECONNREFUSED);
  EXPECT_EQ(failure.Code(), NET_ERROR_OPEN);
  EXPECT_EQ(failure.SubCode(), static_cast<unsigned long>(ECONNREFUSED));

  const SubError zeroCause(NET_ERROR_IO, 0);
  ASSERT_NE(zeroCause.Record()->next, nullptr);  // a cause, whose code is 0
  EXPECT_EQ(zeroCause.Record()->next->code, 0u);

  const SubError success(ERROR_NONE, ECONNREFUSED);
  EXPECT_EQ(success.Code(), ERROR_NONE);
  EXPECT_EQ(success.Record()->next, nullptr);
}

TEST_F(TcpSocket, InterfaceIsAlwaysUpAndSupportsNoLookups) {
  EXPECT_EQ(iface.GetCurrentState(), NETIF_UP);
  EXPECT_EQ(iface.Open().Code(), ERROR_NONE);
  EXPECT_EQ(iface.GetCurrentState(), NETIF_UP);
  iface.Close();
  EXPECT_EQ(iface.GetCurrentState(), NETIF_UP);
  EXPECT_EQ(iface.GetNetworkError().Code(), ERROR_NONE);
  TNetworkClientParam params;
  EXPECT_EQ(iface.SetSelfParams(params).Code(), ERROR_NONE);
  EXPECT_EQ(iface.GetSelfParams(params).Code(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(iface.Ping(kLoopbackHostOrder).Code(), ERROR_NOT_SUPPORTED);
  uint32_t address = 0x01020304;
  EXPECT_EQ(iface.ResolveAddressUsingDNS("localhost", &address).Code(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(address, 0x01020304u);
}

TEST_F(TcpSocket, LogNameHasTheDescriptorInTenDigits) {
  EXPECT_STREQ(iface.GetConnLogName(7), "sock0000000007.txt");
  EXPECT_STREQ(iface.GetConnLogName(5), "sock0000000005.txt");
  EXPECT_STREQ(iface.GetConnLogName(1234567890), "sock1234567890.txt");
}

TEST_F(TcpSocket, CallToAListenerConnects) {
  LoopbackSocket listener = LoopbackSocket::Bound();
  ASSERT_TRUE(listener.Valid());
  Conn c = Call(listener.Port());
  ASSERT_TRUE(c);
  LoopbackSocket peer = listener.Accept();
  ASSERT_TRUE(peer.Valid());
  EXPECT_EQ(WaitForState(*c, CONN_CONNECTED), CONN_CONNECTED);
  EXPECT_EQ(c->GetLastError().Code(), ERROR_NONE);
  EXPECT_EQ(c->GetPeerAddress(), 0u);  // outgoing connections carry none
}

TEST_F(TcpSocket, RefusedCallEndsClosedAndNeverReportsConnected) {
  // Bound but not listening: the port is held, and every call to it refused.
  LoopbackSocket holder = LoopbackSocket::Bound(false);
  ASSERT_TRUE(holder.Valid());
  Conn c = Call(holder.Port());
  ASSERT_TRUE(c);
  bool sawConnected = false;
  CONNSTATE state = CONN_CONNECTING;
  WaitUntil([&] {
    state = c->GetState();
    sawConnected = sawConnected || state == CONN_CONNECTED;
    return state == CONN_CLOSED;
  });
  EXPECT_EQ(state, CONN_CLOSED);
  EXPECT_FALSE(sawConnected);
  EXPECT_EQ(c->GetLastError().Code(), NET_ERROR_OPEN);
  EXPECT_EQ(c->GetLastError().SubCode(), static_cast<unsigned long>(ECONNREFUSED));
  EXPECT_EQ(c->GetState(), CONN_CLOSED);  // final
}

TEST_F(TcpSocket, DataFlowsBothWaysAtOnceWithoutLossOrReordering) {
  Conn server = Listen();
  ASSERT_TRUE(server);
  Conn client = Call(ListeningPort());
  ASSERT_TRUE(client);
  ASSERT_EQ(WaitForState(*client, CONN_CONNECTED), CONN_CONNECTED);
  ASSERT_EQ(WaitForState(*server, CONN_CONNECTED), CONN_CONNECTED);

  // More than the socket buffers hold, so sends are partial and refused
  // for a while; every byte numbered so a loss or a swap shows.
  constexpr size_t kSize = 3 * 1024 * 1024;
  std::string up(kSize, '\0');
  std::string down(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) {
    up[i] = static_cast<char>(i * 7 + i / 251);
    down[i] = static_cast<char>(i * 13 + i / 241);
  }
  struct Direction {
    IConnection& from;
    IConnection& to;
    std::string const& data;
    size_t sent = 0;
    std::string got;
  };
  Direction directions[] = {{*client, *server, up, 0, {}}, {*server, *client, down, 0, {}}};
  unsigned char buffer[4096];
  bool failed = false;
  const bool done = WaitUntil(
      [&] {
        for (Direction& d : directions) {
          const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(100000, kSize - d.sent));
          const int n = d.sent < kSize ? d.from.Send(Bytes(d.data) + d.sent, chunk) : 0;
          const int m = d.to.Receive(buffer, sizeof buffer);
          if (n < 0 || m < 0) failed = true;
          if (n > 0) d.sent += static_cast<size_t>(n);
          if (m > 0) d.got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(m));
        }
        return failed || (directions[0].got.size() == kSize && directions[1].got.size() == kSize);
      },
      20000);
  ASSERT_TRUE(done);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(directions[0].got == up);
  EXPECT_TRUE(directions[1].got == down);
}

TEST_P(TcpSocketPair, ExchangesDataWithThePeer) {
  ASSERT_TRUE(peer.Send("ping"));
  EXPECT_EQ(ReceiveFrom(*ours, 4), "ping");
  const std::string reply = "pong\r\n\x00\xFF";
  ASSERT_EQ(ours->Send(Bytes(reply), static_cast<uint32_t>(reply.size())), static_cast<int>(reply.size()));
  EXPECT_EQ(peer.Receive(reply.size()), reply);
  EXPECT_EQ(ours->GetState(), CONN_CONNECTED);

  ours.reset();  // closes the socket: the peer sees the end of the stream
  EXPECT_EQ(peer.Receive(1), "");
}

TEST_P(TcpSocketPair, PeerCloseComesAfterTheLastBytes) {
  ASSERT_TRUE(peer.Send("abc"));
  peer.Close();
  int end = 0;
  EXPECT_EQ(ReceiveFrom(*ours, 4, &end), "abc");
  EXPECT_EQ(end, TSocketConnection::kReceivePeerClosed);
  EXPECT_EQ(ours->GetLastError().Code(), NET_ERROR_CLOSED);
  EXPECT_EQ(ours->GetLastError().SubCode(), 0u);
  EXPECT_EQ(ours->GetState(), CONN_CLOSED);
}

TEST_P(TcpSocketPair, PeerResetFailsReceiveWithTheSystemError) {
  peer.Reset();
  int end = 0;
  EXPECT_EQ(ReceiveFrom(*ours, 1, &end), "");
  EXPECT_EQ(end, TSocketConnection::kReceiveFailed);
  EXPECT_EQ(ours->GetLastError().Code(), NET_ERROR_IO);
  EXPECT_EQ(ours->GetLastError().SubCode(), static_cast<unsigned long>(ECONNRESET));
  EXPECT_EQ(ours->GetState(), CONN_CLOSED);
}

TEST_P(TcpSocketPair, SendToAResetPeerFailsWithoutASignal) {
  peer.Reset();
  const unsigned char byte = 'x';
  int result = 0;
  WaitUntil([&] { return (result = ours->Send(&byte, 1)) < 0; });
  EXPECT_EQ(result, TSocketConnection::kSendFailed);
  EXPECT_EQ(ours->GetLastError().Code(), NET_ERROR_IO);
  const unsigned long cause = ours->GetLastError().SubCode();
  EXPECT_TRUE(cause == static_cast<unsigned long>(ECONNRESET) || cause == static_cast<unsigned long>(EPIPE))
      << cause;
  EXPECT_EQ(ours->GetState(), CONN_CLOSED);
  // Once the reset is reported, sending meets the broken pipe itself.
  EXPECT_EQ(ours->Send(&byte, 1), TSocketConnection::kSendFailed);
  EXPECT_EQ(ours->GetLastError().SubCode(), static_cast<unsigned long>(EPIPE));
}

TEST_P(TcpSocketPair, UrgentDataStaysInTheStreamAndEndsNothing) {
  ASSERT_TRUE(peer.Send("ab"));
  ASSERT_TRUE(peer.Send("!", MSG_OOB));
  ASSERT_TRUE(peer.Send("cd"));
  EXPECT_EQ(ReceiveFrom(*ours, 5), "ab!cd");
  EXPECT_EQ(ours->GetState(), CONN_CONNECTED);
  EXPECT_EQ(ours->GetLastError().Code(), ERROR_NONE);
}

TEST_P(TcpSocketPair, ReceiveOfNothingIsNotAPeerClose) {
  ASSERT_TRUE(peer.Send("xyz"));
  ASSERT_TRUE(WaitUntil([&] { return peer.Unacknowledged() == 0; }));  // the bytes wait on our side
  unsigned char buffer[8];
  EXPECT_EQ(ours->Receive(buffer, 0), 0);
  EXPECT_EQ(ours->GetState(), CONN_CONNECTED);
  EXPECT_EQ(ours->GetLastError().Code(), ERROR_NONE);
  EXPECT_EQ(ReceiveFrom(*ours, 3), "xyz");
}

// Deleting the connection closes it in order, so the peer reads the end of
// the stream after every byte; asked to reset on close, the peer's next
// read fails with ECONNRESET instead.
TEST_P(TcpSocketPair, ClosesInOrderUnlessAskedToResetOnClose) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset on close" : "orderly close");
    if (reset) SetUp();
    const unsigned char bytes[] = {'o', 'k'};
    ASSERT_EQ(ours->Send(bytes, sizeof bytes), 2);
    ASSERT_EQ(peer.Receive(2), "ok");
    if (reset) ours->ResetOnClose();
    ours.reset();
    pollfd entry{peer.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, kLoopbackWaitMs), 1);
    char byte = 0;
    const ssize_t n = ::recv(peer.Fd(), &byte, 1, 0);
    const int err = errno;
    if (reset) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(err, ECONNRESET);
    } else {
      EXPECT_EQ(n, 0);
    }
  }
}

TEST_P(TcpSocketPair, AcceptedPeerAddressIsInTheSocketLayersByteOrder) {
  if (GetParam() == Side::kCalled) {
    EXPECT_EQ(ours->GetPeerAddress(), 0u);
    return;
  }
  // 127.0.0.1 as the socket layer stores it: the octets in memory order.
  const unsigned char octets[4] = {127, 0, 0, 1};
  uint32_t expected = 0;
  std::memcpy(&expected, octets, sizeof expected);
  EXPECT_EQ(ours->GetPeerAddress(), expected);
}

TEST_F(TcpSocket, ListensOnOnePortShareTheSocketAndTakePeersInTurn) {
  Conn first = Listen();
  Conn second = Listen();
  ASSERT_TRUE(first && second);
  const int listening = iface.GetListeningSocket(0);
  EXPECT_EQ(iface.GetListeningSocket(0), listening);
  const unsigned short port = LocalPort(listening);
  EXPECT_EQ(first->GetState(), CONN_LISTENING);
  EXPECT_EQ(second->GetState(), CONN_LISTENING);

  LoopbackSocket peer1 = LoopbackSocket::Connect(port);
  ASSERT_TRUE(peer1.Valid());
  EXPECT_EQ(WaitForState(*first, CONN_CONNECTED), CONN_CONNECTED);
  EXPECT_EQ(second->GetState(), CONN_LISTENING);  // the first poll took the only peer

  LoopbackSocket peer2 = LoopbackSocket::Connect(port);
  ASSERT_TRUE(peer2.Valid());
  EXPECT_EQ(WaitForState(*second, CONN_CONNECTED), CONN_CONNECTED);

  ASSERT_TRUE(peer1.Send("one"));
  ASSERT_TRUE(peer2.Send("two"));
  EXPECT_EQ(ReceiveFrom(*first, 3), "one");
  EXPECT_EQ(ReceiveFrom(*second, 3), "two");

  // Close and Open of the interface keep the socket for a connection that
  // still listens on it.
  Conn third = Listen();
  iface.Close();
  ASSERT_EQ(iface.Open().Code(), ERROR_NONE);
  EXPECT_EQ(iface.GetListeningSocket(0), listening);
  LoopbackSocket peer3 = LoopbackSocket::Connect(port);
  ASSERT_TRUE(peer3.Valid());
  EXPECT_EQ(WaitForState(*third, CONN_CONNECTED), CONN_CONNECTED);
}

// Whether the descriptor polls readable now.
bool Readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// A caller that polls many connections at once learns from the descriptor
// when GetState or Receive has something new.
TEST_F(TcpSocket, ThePollDescriptorBecomesReadableWhenThereIsSomethingNew) {
  Conn ours = Listen();
  ASSERT_TRUE(ours);
  const int listening = ours->GetPollDescriptor();
  EXPECT_EQ(listening, iface.GetListeningSocket(0));  // listening: the port's socket
  EXPECT_FALSE(Readable(listening));
  LoopbackSocket peer = LoopbackSocket::Connect(ListeningPort());
  ASSERT_TRUE(peer.Valid());
  EXPECT_TRUE(WaitUntil([&] { return Readable(listening); }));  // a peer waits

  ASSERT_EQ(WaitForState(*ours, CONN_CONNECTED), CONN_CONNECTED);
  const int own = ours->GetPollDescriptor();  // connected: its own socket
  EXPECT_NE(own, listening);
  EXPECT_FALSE(Readable(own));
  ASSERT_TRUE(peer.Send("x"));
  EXPECT_TRUE(WaitUntil([&] { return Readable(own); }));
  EXPECT_EQ(ReceiveFrom(*ours, 1), "x");
  peer.Close();
  EXPECT_TRUE(WaitUntil([&] { return Readable(own); }));  // the end is news too
  int end = 0;
  ReceiveFrom(*ours, 1, &end);
  EXPECT_LT(end, 0);
  EXPECT_EQ(ours->GetPollDescriptor(), -1);  // closed: none

  // Connecting: its own socket, whose end of the attempt shows as
  // writability.
  LoopbackSocket listener = LoopbackSocket::Bound();
  ASSERT_TRUE(listener.Valid());
  Conn call = Call(listener.Port());
  ASSERT_TRUE(call);
  EXPECT_GE(call->GetPollDescriptor(), 0);
  EXPECT_NE(call->GetPollDescriptor(), own);
}

// Whether a call to the port is refused now, within the wait.
bool Refused(unsigned short port) {
  return WaitUntil([&] { return !LoopbackSocket::Connect(port).Valid(); });
}

TEST_F(TcpSocket, ThePortIsGivenBackWhenItsLastListenerGoes) {
  Conn first = Listen();
  Conn second = Listen();
  ASSERT_TRUE(first && second);
  const unsigned short port = ListeningPort();
  first.reset();
  EXPECT_EQ(ListeningPort(), port);  // still the same socket
  second.reset();
  EXPECT_TRUE(Refused(port));
  // The next Listen makes a socket of its own.
  Conn again = Listen(port);
  ASSERT_TRUE(again);
  LoopbackSocket peer = LoopbackSocket::Connect(port);
  ASSERT_TRUE(peer.Valid());
  EXPECT_EQ(WaitForState(*again, CONN_CONNECTED), CONN_CONNECTED);
}

TEST_F(TcpSocket, AnAcceptedPeerKeepsThePortOnlyWhileNobodyStoppedListening) {
  for (bool peerGoesFirst : {true, false}) {
    SCOPED_TRACE(peerGoesFirst ? "the accepted connection goes" : "a later listener goes");
    Conn accepted = Listen();
    ASSERT_TRUE(accepted);
    const unsigned short port = ListeningPort();
    LoopbackSocket peer = LoopbackSocket::Connect(port);
    ASSERT_TRUE(peer.Valid());
    ASSERT_EQ(WaitForState(*accepted, CONN_CONNECTED), CONN_CONNECTED);
    EXPECT_EQ(ListeningPort(), port);  // kept while the peer is connected
    if (peerGoesFirst) {
      accepted.reset();
    } else {
      Listen().reset();
    }
    EXPECT_TRUE(Refused(port));
    if (accepted) {  // the accepted connection is not touched
      ASSERT_TRUE(peer.Send("still"));
      EXPECT_EQ(ReceiveFrom(*accepted, 5), "still");
    }
  }
}

TEST_F(TcpSocket, ListenOnAHeldPortFailsAndTheNextListenTriesAgain) {
  LoopbackSocket holder = LoopbackSocket::Bound();  // listening, without SO_REUSEADDR
  ASSERT_TRUE(holder.Valid());
  const unsigned short port = holder.Port();
  FakeConnection sentinel;
  IConnection* raw = &sentinel;
  const Error failed = iface.Listen(port, &raw);
  EXPECT_EQ(failed.Code(), NET_ERROR_LISTEN);
  EXPECT_EQ(failed.Record()->next, nullptr);
  EXPECT_EQ(raw, nullptr);

  holder.Close();
  Conn c = Listen(port);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetState(), CONN_LISTENING);
  LoopbackSocket peer = LoopbackSocket::Connect(port);
  ASSERT_TRUE(peer.Valid());
  EXPECT_EQ(WaitForState(*c, CONN_CONNECTED), CONN_CONNECTED);
}

TEST_F(TcpSocket, ClosedListeningSocketEndsItsListeningConnections) {
  Conn c = Listen();
  ASSERT_TRUE(c);
  iface.TSocketInterface::Close();  // the portable Close closes the listening sockets
  EXPECT_EQ(c->GetState(), CONN_CLOSED);
  EXPECT_EQ(c->GetLastError().Code(), NET_ERROR_CLOSED);
  EXPECT_EQ(c->GetLastError().Record()->next, nullptr);
}

TEST(TcpSocketFailure, CallThatFailsAtOnceLeavesNothingOpenAndNoLog) {
  TempDir dir;
  TLinFileSystem logs(dir.Path().c_str());
  // A blocking connect to a refusing port fails inside connect itself.
  ScriptedInterface iface(ScriptedInterface::Switch::kLeaveBlocking, &logs);
  LoopbackSocket holder = LoopbackSocket::Bound(false);
  ASSERT_TRUE(holder.Valid());
  const int next = NextDescriptor();
  FakeConnection sentinel;
  IConnection* raw = &sentinel;
  const Error e = iface.Call(TNetworkHostParam(kLoopbackHostOrder, holder.Port(), false, nullptr, nullptr), &raw);
  EXPECT_EQ(e.Code(), NET_ERROR_OPEN);
  EXPECT_EQ(e.SubCode(), static_cast<unsigned long>(ECONNREFUSED));
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(NextDescriptor(), next);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(TcpSocketFailure, NoSocketGivesSocketAndListenErrors) {
  struct Case {
    const char* what;
    bool limitDescriptors;  // else the non-blocking switch fails
    unsigned long cause;
  };
  const Case cases[] = {{"no descriptor left", true, EMFILE}, {"non-blocking switch fails", false, EINVAL}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedInterface scripted(ScriptedInterface::Switch::kFail, nullptr);
    TLinEthernetInterface real(nullptr);
    TSocketInterface& iface = c.limitDescriptors ? static_cast<TSocketInterface&>(real) : scripted;
    // One call with descriptors to spare first: the undefined-behaviour
    // checker verifies an object's type on its first use and needs
    // descriptors of its own to do so.
    IConnection* warmUp = nullptr;
    (void)iface.Call(TNetworkHostParam(kLoopbackHostOrder, 9, false, nullptr, nullptr), &warmUp);  // only warms up
    delete warmUp;
    const int next = NextDescriptor();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (c.limitDescriptors) {
      rlimit limited = saved;
      limited.rlim_cur = static_cast<rlim_t>(next);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
    }
    IConnection* called = nullptr;
    const Error call = iface.Call(TNetworkHostParam(kLoopbackHostOrder, 9, false, nullptr, nullptr), &called);
    IConnection* listening = nullptr;
    const Error listen = iface.Listen(0, &listening);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(call.Code(), NET_ERROR_SOCKET);
    EXPECT_EQ(call.SubCode(), c.cause);
    EXPECT_EQ(called, nullptr);
    EXPECT_EQ(listen.Code(), NET_ERROR_LISTEN);
    EXPECT_EQ(listen.Record()->next, nullptr);
    EXPECT_EQ(listening, nullptr);
    EXPECT_EQ(NextDescriptor(), next);  // nothing left open
  }
}

TEST_F(TcpSocket, EveryDescriptorIsNonblockingAndClosedOnExec) {
  const int listening = iface.GetListeningSocket(0);
  Conn server = Listen();
  const int called = NextDescriptor();
  Conn client = Call(LocalPort(listening));
  ASSERT_TRUE(server && client);
  const int accepted = NextDescriptor();
  ASSERT_EQ(WaitForState(*server, CONN_CONNECTED), CONN_CONNECTED);
  ASSERT_EQ(WaitForState(*client, CONN_CONNECTED), CONN_CONNECTED);
  ASSERT_EQ(PeerPort(accepted), LocalPort(called));  // the guessed descriptors are these sockets

  for (int fd : {listening, called, accepted}) {
    SCOPED_TRACE(fd);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
}

TEST_F(TcpSocket, SendBufferGrowsToTheLargestBlockOnly) {
  LoopbackSocket listener = LoopbackSocket::Bound();
  ASSERT_TRUE(listener.Valid());
  const int fd = NextDescriptor();
  Conn c = Call(listener.Port());
  LoopbackSocket peer = listener.Accept();
  ASSERT_TRUE(c && peer.Valid());
  ASSERT_EQ(WaitForState(*c, CONN_CONNECTED), CONN_CONNECTED);
  ASSERT_EQ(PeerPort(fd), listener.Port());

  auto sendBuffer = [fd] {
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length);
    return size;
  };
  const std::string block(10000, 'b');
  ASSERT_GT(c->Send(Bytes(block), 5000), 0);  // below the 8192 threshold: nothing requested
  EXPECT_NE(sendBuffer(), 2 * 5000);
  ASSERT_GT(c->Send(Bytes(block), 10000), 0);
  EXPECT_EQ(sendBuffer(), 2 * 10000);  // Linux reports twice the size asked for
  ASSERT_GT(c->Send(Bytes(block), 9000), 0);
  EXPECT_EQ(sendBuffer(), 2 * 10000);  // never shrinks
}

// ---------------------------------------------------------------------------
// Traffic logs: each entry is stamped by the system object's clock, so the
// stamps are checked for their form and then taken out.

bool IsStamp(std::string const& line) {
  static const char kForm[] = "00.00 00:00:00 ";  // '0' stands for any digit
  if (line.size() < sizeof kForm - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kForm; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kForm[i] == '0' ? !digit : line[i] != kForm[i]) return false;
  }
  return true;
}

// The log with the stamp taken from every line that has one; *entries
// counts them.
std::string WithoutStamps(std::string const& log, int* entries) {
  std::string out;
  *entries = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    end = end == std::string::npos ? log.size() : end + 2;
    std::string line = log.substr(start, end - start);
    if (IsStamp(line)) {
      line.erase(0, 15);
      ++*entries;
    }
    out += line;
    start = end;
  }
  return out;
}

class TcpSocketLog : public ::testing::Test {
 protected:
  TempDir dir;
  TLinFileSystem logs{dir.Path().c_str()};
  TLinEthernetInterface iface{&logs};

  // The log of the descriptor's connection, without stamps; expects entries
  // of them.
  std::string LogOf(int fd, int entries) {
    const std::string name = iface.GetConnLogName(fd);
    EXPECT_TRUE(dir.Exists(name)) << name;
    int stamped = 0;
    const std::string text = WithoutStamps(dir.Read(name), &stamped);
    EXPECT_EQ(stamped, entries) << name;
    return text;
  }
  // A call to the listening socket's port on 127.0.0.1.
  void CallTo(int listening, Conn* client) {
    IConnection* raw = nullptr;
    ASSERT_EQ(iface.Call(TNetworkHostParam(kLoopbackHostOrder, LocalPort(listening), false, nullptr, nullptr), &raw)
                  .Code(),
              ERROR_NONE);
    client->reset(raw);
  }
};

TEST_F(TcpSocketLog, EachSideLogsItsConnectionTransfersAndEnd) {
  const int listening = iface.GetListeningSocket(0);
  IConnection* raw = nullptr;
  ASSERT_EQ(iface.Listen(0, &raw).Code(), ERROR_NONE);
  Conn server(raw);
  ASSERT_EQ(iface.Listen(0, &raw).Code(), ERROR_NONE);
  Conn idle(raw);  // never accepts: logs nothing, even when deleted
  const int called = NextDescriptor();
  Conn client;
  ASSERT_NO_FATAL_FAILURE(CallTo(listening, &client));
  ASSERT_EQ(WaitForState(*client, CONN_CONNECTED), CONN_CONNECTED);
  ASSERT_EQ(WaitForState(*server, CONN_CONNECTED), CONN_CONNECTED);
  idle.reset();

  const std::string request = "GET /index.html HTTP/1.1\r\n";
  ASSERT_EQ(client->Send(Bytes(request), 26), 26);
  ASSERT_EQ(ReceiveFrom(*server, 26), request);
  const unsigned char ack = 0x06;
  ASSERT_EQ(server->Send(&ack, 1), 1);
  ASSERT_EQ(ReceiveFrom(*client, 1), "\x06");
  client.reset();
  int end = 0;
  EXPECT_EQ(ReceiveFrom(*server, 1, &end), "");
  EXPECT_EQ(end, TSocketConnection::kReceivePeerClosed);  // an end of stream is not logged
  server.reset();

  const std::string requestRows =
      "47 45 54 20 2F 69 6E 64 65 78 2E 68 74 6D 6C 20|GET /index.html \r\n"
      "               %48 54 54 50 2F 31 2E 31 0D 0A                  |HTTP/1.1..      \r\n";
  auto rows = [&](char marker) {
    std::string text = marker + requestRows;
    text[text.find('%')] = marker;
    return text;
  };
  const std::string ackRow = "06" + std::string(45, ' ') + "|." + std::string(15, ' ') + "\r\n";
  EXPECT_EQ(LogOf(called, 4), "Connected\r\n" + rows('>') + "<" + ackRow + "Disconnected\n\r\n");
  // The accepted connection keeps the listening socket's log.
  EXPECT_EQ(LogOf(listening, 4), "Connected127.0.0.1\r\n" + rows('<') + ">" + ackRow + "Disconnected\n\r\n");
}

// A request that ends in digits waits in the log for what follows, at most
// a second of the clock: a connection that then goes quiet has it written
// by its polls (GetState on one side, Receive on the other), long before it
// is deleted.
TEST_F(TcpSocketLog, AnEntryEndingInDigitsIsWrittenWhileAQuietConnectionIsPolled) {
  const int listening = iface.GetListeningSocket(0);
  IConnection* raw = nullptr;
  ASSERT_EQ(iface.Listen(0, &raw).Code(), ERROR_NONE);
  Conn server(raw);
  const int called = NextDescriptor();
  Conn client;
  ASSERT_NO_FATAL_FAILURE(CallTo(listening, &client));
  ASSERT_EQ(WaitForState(*client, CONN_CONNECTED), CONN_CONNECTED);
  ASSERT_EQ(WaitForState(*server, CONN_CONNECTED), CONN_CONNECTED);

  const std::string request = "amount=100";
  ASSERT_EQ(client->Send(Bytes(request), 10), 10);
  ASSERT_EQ(ReceiveFrom(*server, 10), request);
  const std::string row = "61 6D 6F 75 6E 74 3D 31 30 30" + std::string(18, ' ') + "|amount=100";
  unsigned char nothing[16];
  EXPECT_TRUE(WaitUntil(
      [&] {
        client->GetState();
        server->Receive(nothing, sizeof nothing);
        return dir.Read(iface.GetConnLogName(called)).find(">" + row) != std::string::npos &&
               dir.Read(iface.GetConnLogName(listening)).find("<" + row) != std::string::npos;
      },
      3000));
}

TEST_F(TcpSocketLog, RefusedCallLogsItsErrorAndEnd) {
  LoopbackSocket holder = LoopbackSocket::Bound(false);
  ASSERT_TRUE(holder.Valid());
  const int called = NextDescriptor();
  IConnection* raw = nullptr;
  ASSERT_EQ(iface.Call(TNetworkHostParam(kLoopbackHostOrder, holder.Port(), false, nullptr, nullptr), &raw).Code(),
            ERROR_NONE);
  Conn c(raw);
  ASSERT_EQ(WaitForState(*c, CONN_CLOSED), CONN_CLOSED);
  c.reset();
  EXPECT_EQ(LogOf(called, 2), "Error 20001\r\nDisconnected\n\r\n");
}

// A socket's log keeps its last 2 MiB once it has reached 4 MiB.
TEST_F(TcpSocketLog, LogIsTrimmedAtFourMebibytes) {
  const int listening = iface.GetListeningSocket(0);
  const int called = NextDescriptor();
  const std::string name = iface.GetConnLogName(called);
  dir.Write(name, "");
  std::filesystem::resize_file(dir / name, 4 * 1024 * 1024);  // zeros, without writing them
  Conn client;
  ASSERT_NO_FATAL_FAILURE(CallTo(listening, &client));
  ASSERT_EQ(WaitForState(*client, CONN_CONNECTED), CONN_CONNECTED);
  client.reset();

  const std::string log = dir.Read(name);
  const size_t kept = 2 * 1024 * 1024;
  ASSERT_GT(log.size(), kept);
  EXPECT_EQ(log.find_first_not_of('\0'), kept);
  int entries = 0;
  EXPECT_EQ(WithoutStamps(log.substr(kept), &entries), "Connected\r\nDisconnected\n\r\n");
  EXPECT_EQ(entries, 2);
}

}  // namespace
