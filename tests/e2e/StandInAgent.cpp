// A stand-in for kx_agent, for the tests of the harness and of the termsim
// program while the real agent is not there to run: it plays the gateway's
// side of the line with a second TerminalSim (the frame rules are the same in
// both directions) and relays calls to loopback TCP servers. It reads
// "pinpad.ini" and "agent.ini" by exact text, not as INI files, and knows no
// listening: just enough to exercise the tools, not a model of the agent.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sim/TerminalSim.h"

namespace {

using namespace termsim;

constexpr uint32_t cNetErrorOpen = 20001;     // the call could not be made
constexpr uint32_t cNotSupported = 2;         // answer to a listen request
constexpr size_t kSendBacklog = 64 * 1024;    // stop reading sockets while this much waits for the line
constexpr std::chrono::milliseconds kStep{5};
constexpr std::chrono::milliseconds kRecheck{200};

std::string Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Enabled() { return Slurp("agent.ini").find("Enabled=1") != std::string::npos; }

struct Peer {
  int fd = -1;
  Bytes out;  // bytes from the terminal not yet written to the socket
};

int Connect(uint32_t ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void CloseAll(std::map<uint32_t, Peer>& peers) {
  for (auto& [id, peer] : peers) ::close(peer.fd);
  peers.clear();
}

// One serving period: from opening the line until "Enabled" is no longer 1.
void Serve(int line) {
  TerminalSim link(line);
  link.SendPacket(Packet::Reset());
  std::map<uint32_t, Peer> peers;
  auto lastCheck = std::chrono::steady_clock::now();
  for (;;) {
    while (std::optional<Packet> packet = link.NextPacket(Millis(0))) {
      const uint32_t id = packet->socketId;
      if (packet->action == kCallRequest) {
        if (peers.count(id) != 0) ::close(peers[id].fd);
        peers.erase(id);
        const int fd = Connect(packet->ip, packet->port);
        if (fd >= 0) peers[id].fd = fd;
        link.SendPacket(Packet::CallResult(id, fd >= 0 ? 0 : cNetErrorOpen));
      } else if (packet->action == kListenRequest) {
        link.SendPacket(Packet::CallResult(id, cNotSupported));
      } else if (packet->action == kCloseRequest && peers.count(id) != 0) {
        ::close(peers[id].fd);
        peers.erase(id);
      } else if (packet->action == kReset) {
        CloseAll(peers);
      }
    }
    for (uint32_t id : link.DataSocketIds()) {
      const Bytes bytes = link.TakeData(id);
      const auto found = peers.find(id);
      if (found == peers.end()) {
        link.SendPacket(Packet::Closed(id));
      } else {
        found->second.out.insert(found->second.out.end(), bytes.begin(), bytes.end());
      }
    }
    std::vector<pollfd> fds;
    std::vector<uint32_t> ids;
    const bool lineHasRoom = link.WaitSendQueueBelow(kSendBacklog, Millis(0));
    for (auto& [id, peer] : peers) {
      fds.push_back({peer.fd, static_cast<short>((lineHasRoom ? POLLIN : 0) | (peer.out.empty() ? 0 : POLLOUT)), 0});
      ids.push_back(id);
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(kStep.count()));
    for (size_t i = 0; i < fds.size(); ++i) {
      Peer& peer = peers[ids[i]];
      bool failed = false;
      if ((fds[i].revents & POLLOUT) != 0) {
        const ssize_t sent = ::send(peer.fd, peer.out.data(), peer.out.size(), MSG_NOSIGNAL);
        if (sent > 0) peer.out.erase(peer.out.begin(), peer.out.begin() + sent);
        failed = sent < 0 && errno != EAGAIN;
      }
      if (!failed && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        uint8_t buffer[4096];
        const ssize_t got = ::recv(peer.fd, buffer, sizeof buffer, 0);
        if (got > 0) link.SendPacket(Packet::DataIn(ids[i], Bytes(buffer, buffer + got)));
        failed = got == 0 || (got < 0 && errno != EAGAIN);
      }
      if (failed) {
        link.SendPacket(Packet::Closed(ids[i]));
        ::close(peer.fd);
        peers.erase(ids[i]);
      }
    }
    if (std::chrono::steady_clock::now() - lastCheck >= kRecheck) {
      if (!Enabled()) break;
      lastCheck = std::chrono::steady_clock::now();
    }
  }
  CloseAll(peers);
}

}  // namespace

int main() {
  if (Slurp("pinpad.ini").find("ComPort=9") == std::string::npos) return 0;
  for (;;) {
    if (!Enabled()) {
      std::this_thread::sleep_for(kRecheck);
      continue;
    }
    const int line = ::open("ttyS99", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line < 0) {
      std::this_thread::sleep_for(kRecheck);
      continue;
    }
    termios settings{};
    ::tcgetattr(line, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(line, TCSANOW, &settings);
    ::mkdir("Trace", 0750);
    std::ofstream("Trace/CommLog9.txt", std::ios::app) << "Connected\n";
    Serve(line);
    ::close(line);
  }
}
