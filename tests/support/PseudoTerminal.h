// A pseudo-terminal that stands in for a serial line: the code under test
// opens the slave side through a name linked to it ("ttyS99" for COM port
// 9), and the test plays the terminal on the master side. The slave is left
// as openpty made it, so whatever line settings a test sees were applied by
// the code under test. Every wait is bounded.
#ifndef KX_TESTS_SUPPORT_PSEUDOTERMINAL_H
#define KX_TESTS_SUPPORT_PSEUDOTERMINAL_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

class PseudoTerminal {
 public:
  using Bytes = std::vector<unsigned char>;

  PseudoTerminal() {
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    slaveName = name;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  ~PseudoTerminal() {
    CloseMaster();
    ::close(slave);
  }
  PseudoTerminal(PseudoTerminal const&) = delete;
  PseudoTerminal& operator=(PseudoTerminal const&) = delete;

  // The slave's device path, e.g. "/dev/pts/3".
  std::string const& SlaveName() const { return slaveName; }
  // The slave descriptor the test keeps open, so the line never hangs up
  // while the code under test opens and closes it.
  int Slave() const { return slave; }

  // Makes path a symbolic link to the slave.
  void LinkAs(std::string const& path) const {
    if (::symlink(slaveName.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink failed: " + path);
  }

  // The line settings as the code under test left them.
  termios Settings() const {
    termios settings{};
    if (::tcgetattr(master, &settings) != 0) throw std::runtime_error("tcgetattr failed");
    return settings;
  }

  // What the terminal sends.
  void Write(Bytes const& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write to the master failed");
      done += static_cast<size_t>(n);
    }
  }

  // What reached the terminal: reads until count bytes came or timeoutMs
  // passed without the total being reached. The default bound only guards
  // against a hang; a test that expects nothing names a short one.
  Bytes Read(size_t count, int timeoutMs = 60000) const {
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{master, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      unsigned char chunk[4096];
      const ssize_t n = ::read(master, chunk, std::min(sizeof chunk, count - bytes.size()));
      if (n <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
  }

  // The terminal goes away: the slave side sees a hang-up.
  void CloseMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }

 private:
  int master = -1;
  int slave = -1;
  std::string slaveName;
};

#endif  // KX_TESTS_SUPPORT_PSEUDOTERMINAL_H
