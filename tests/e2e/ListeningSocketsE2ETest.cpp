// kx_agent end to end: the listening sockets the terminal's listens make. A
// port is listened on only while the terminal needs it: closing the last
// listen, an accepted peer's end, a reset of the link all give the port
// back, so descriptors do not run out and no peer queues on a port nobody
// serves. Whether the system holds a port listening is read from
// /proc/net/tcp, which shares nothing with the agent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "AgentTest.h"
#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;

constexpr char kListenState[] = "0A";  // TCP_LISTEN in /proc/net/tcp

bool Within(Millis limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Whether some socket of this network namespace listens on the port.
bool PortListens(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const std::string::size_type colon = local.find(':');
    if (colon != std::string::npos && state == kListenState &&
        std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
      return true;
    }
  }
  return false;
}

// A plain client socket of the test, connected or refused; closed at the end.
class Peer {
 public:
  explicit Peer(uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error = errno;
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Connected() const { return fd >= 0 && error == 0; }
  int Error() const { return error; }
  bool Send(const Bytes& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }

 private:
  int fd;  // owned
  int error = 0;
};

class ListeningSockets : public AgentTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    port = UnusedPort();
    ASSERT_NE(port, 0);
  }

  // The terminal's listen on the port is up (nothing is reported for it).
  void ListenOn(uint32_t socketId) {
    sim->Listen(socketId, port);
    ASSERT_TRUE(Within(kWait, [&] { return PortListens(port); })) << "port " << port << " never listened";
  }
  // The port has been given back: nothing listens on it, and a call to it
  // is refused.
  bool PortGivenBack() {
    if (!Within(kWait, [&] { return !PortListens(port); })) return false;
    const Peer late(port);
    return late.Error() == ECONNREFUSED;
  }

  uint16_t port = 0;
};

TEST_F(ListeningSockets, ClosingTheLastListenGivesThePortBack) {
  ASSERT_NO_FATAL_FAILURE(ListenOn(1));
  sim->Listen(2, port);  // a second listen shares the port's socket
  sim->Close(1);
  // The agent handles the terminal's packets in order, and answers data for
  // a socket id it does not know with a close: once that answer is back,
  // the close before it has been carried out.
  sim->SendData(99, {'?'});
  ASSERT_TRUE(sim->WaitClosed(99, kWait)) << "no answer to data for an unknown socket id";
  EXPECT_TRUE(PortListens(port)) << "closed while a listen was left";
  sim->Close(2);
  EXPECT_TRUE(PortGivenBack());

  // A peer that comes now is refused, not kept for the next listen: that
  // one takes only a peer that comes after it.
  ASSERT_NO_FATAL_FAILURE(ListenOn(3));
  Peer peer(port);
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(sim->WaitAccepted(3, kWait).has_value());
  ASSERT_TRUE(peer.Send({'n', 'e', 'w'}));
  ASSERT_TRUE(sim->WaitData(3, 3, kWait));
  EXPECT_EQ(sim->TakeData(3), (Bytes{'n', 'e', 'w'}));
}

TEST_F(ListeningSockets, AnAcceptedPeerThatGoesGivesThePortBack) {
  struct Case {
    const char* what;
    bool terminalCloses;  // else the peer does
  };
  for (const Case& c : {Case{"the terminal closes", true}, Case{"the peer closes", false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(ListenOn(1));
    {
      Peer peer(port);
      ASSERT_TRUE(peer.Connected());
      ASSERT_TRUE(sim->WaitAccepted(1, kWait).has_value());
      EXPECT_TRUE(PortListens(port)) << "given back while the accepted peer is connected";
      if (c.terminalCloses) sim->Close(1);
    }
    if (!c.terminalCloses) {
      ASSERT_TRUE(sim->WaitClosed(1, kWait));
    }
    EXPECT_TRUE(PortGivenBack());
  }
}

TEST_F(ListeningSockets, AResetGivesEveryPortBack) {
  ASSERT_NO_FATAL_FAILURE(ListenOn(1));
  const uint16_t first = port;
  port = UnusedPort();
  ASSERT_NO_FATAL_FAILURE(ListenOn(2));
  sim->Reset();
  EXPECT_TRUE(PortGivenBack());
  port = first;
  EXPECT_TRUE(PortGivenBack());
}

TEST_F(ListeningSockets, DisablingTheGatewayGivesThePortBack) {
  ASSERT_NO_FATAL_FAILURE(ListenOn(1));
  ASSERT_TRUE(harness->WriteAgentIni("Enabled=0\n"));  // the serial interface closes
  EXPECT_TRUE(PortGivenBack());
}

// Each listen on a port of its own, closed again: every one gives its
// descriptor back, so under a limit of 1024 descriptors a call still works
// after more pairs than the limit.
TEST_F(ListeningSockets, ManyListensAndClosesUnderADescriptorLimit) {
  rlimit limit{};
  limit.rlim_cur = 1024;
  limit.rlim_max = 1024;
  ASSERT_EQ(::prlimit(harness->Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  constexpr uint32_t kPairs = 1100;
  // Ports below the range the system hands out for outgoing calls, in one
  // of eleven ranges chosen by this process's id, so that runs side by side
  // rarely meet.
  const uint16_t base = static_cast<uint16_t>(20000 + (::getpid() % 11) * kPairs);
  for (uint32_t n = 0; n < kPairs; ++n) {
    sim->Listen(n + 1, static_cast<uint16_t>(base + n));
    sim->Close(n + 1);
    if (n % 100 == 99) {
      ASSERT_TRUE(sim->WaitSendIdle(kWait));
    }
  }
  ASSERT_TRUE(sim->WaitSendIdle(kWait));

  LoopbackServer echo({ServerMode::kEcho});
  ASSERT_TRUE(echo.Ok());
  sim->Call(5000, kLoopback, echo.Port());
  EXPECT_EQ(sim->WaitCallResult(5000, kWait), 0u);
  // A listen that failed is answered with its error: only ports that some
  // other program held may fail.
  uint32_t failed = 0;
  for (const Packet& p : sim->PacketLog()) failed += p.action == kCallResult && p.socketId <= kPairs ? 1 : 0;
  EXPECT_LT(failed, 10u) << "listens that failed";
}

}  // namespace
