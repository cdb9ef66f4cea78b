// The serial port on a pseudo-terminal linked as "ttyS99" (COM port 9) in a
// temporary working directory; the test plays the terminal.
#include "platform/linux/TLinRS232Interface.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PseudoTerminal.h"
#include "TempDir.h"
#include "foundation/ErrorCodes.h"
#include "platform/linux/LinError.h"

// Every tcsetattr of this program passes here (linked with
// --wrap=tcsetattr), so a test sees the settings exactly as the port asked
// for them, before the device adjusts them.
std::optional<termios> requested;
int requestedAction = -1;

extern "C" int __real_tcsetattr(int fd, int action, const termios* settings);
extern "C" int __wrap_tcsetattr(int fd, int action, const termios* settings) {
  requested = *settings;
  requestedAction = action;
  return __real_tcsetattr(fd, action, settings);
}

namespace {

using Bytes = PseudoTerminal::Bytes;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kTestPort = 9;  // "ttyS99" in the working directory

long MsecSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TRs232Params AgentLine(unsigned short port = kTestPort) {
  return TRs232Params(port, 115200, 8, PARITY_NONE, STOPBITS_ONE);
}

// Runs each test in its own temporary working directory, where "ttyS99"
// links to a fresh pseudo-terminal. Logging is off (no log file system).
class RS232Test : public testing::Test {
 protected:
  void SetUp() override {
    savedCwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(savedCwd, 0);
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    line.LinkAs(dir / "ttyS99");
  }
  void TearDown() override {
    EXPECT_EQ(::fchdir(savedCwd), 0);
    ::close(savedCwd);
  }

  std::unique_ptr<IConnection> Connect(TRs232Params const& params) {
    IConnection* connection = nullptr;
    const Error result = port.Connect(params, &connection);
    EXPECT_EQ(result.Code(), 0u);
    EXPECT_NE(connection, nullptr);
    return std::unique_ptr<IConnection>(connection);
  }

  // Receives until count bytes came, polling at most loops times.
  static Bytes ReceiveAll(IConnection& connection, size_t count, int loops = 200) {
    Bytes got;
    unsigned char chunk[300];
    for (int i = 0; i < loops && got.size() < count; ++i) {
      const int n = connection.Receive(chunk, static_cast<uint32_t>(std::min(sizeof chunk, count - got.size())));
      if (n < 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }

  // This process's descriptors on the line, other than the test's own slave.
  std::vector<int> DescriptorsOnLine() const {
    std::vector<int> found;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      const int fd = std::stoi(entry.path().filename().string());
      if (fd != line.Slave() && std::filesystem::read_symlink(entry.path(), ignored) == line.SlaveName())
        found.push_back(fd);
    }
    return found;
  }

  TempDir dir;
  PseudoTerminal line;
  TLinRS232Interface port{nullptr};
  int savedCwd = -1;
};

TEST(RS232DevicePath, PortNumbersNameDevices) {
  struct Case {
    unsigned short port;
    const char* path;
  };
  const Case cases[] = {
      {1, "/dev/ttyS0"}, {2, "/dev/ttyS1"}, {8, "/dev/ttyS7"}, {9, "ttyS99"},
      {10, "/dev/ttyS9"}, {0, "/dev/ttyS-1"}, {65535, "/dev/ttyS65534"},
  };
  for (Case const& c : cases) {
    char path[64];
    TLinRS232Interface::DevicePath(c.port, path, sizeof path);
    EXPECT_STREQ(path, c.path) << "port " << c.port;
  }
}

TEST(RS232LogName, NamesTheComPort) {
  TLinRS232Interface port(nullptr);
  EXPECT_STREQ(port.GetConnLogName(1), "CommLog1.txt");
  EXPECT_STREQ(port.GetConnLogName(9), "CommLog9.txt");
  EXPECT_STREQ(port.GetConnLogName(65535), "CommLog65535.txt");
}

TEST(RS232Device, OpenAndCloseDoNothing) {
  TLinRS232Interface port(nullptr);
  EXPECT_EQ(port.Open().Code(), 0u);
  port.Close();
}

TEST(LinErrorValue, CauseIsOffsetErrno) {
  errno = ENOENT;
  const LinError failed(NET_ERROR_OPEN);
  EXPECT_EQ(failed.Code(), NET_ERROR_OPEN);
  EXPECT_EQ(failed.SubCode(), 22000u + ENOENT);
  const LinError ok(0);
  EXPECT_EQ(ok.Code(), 0u);
  EXPECT_EQ(ok.SubCode(), 0u);
  EXPECT_EQ(LinError(NET_ERROR_CLOSED, EIO).SubCode(), 22000u + EIO);
}

// Expected flags from the termios definitions, per setting asked for. The
// settings are checked twice: as the port asked for them, and as the line
// holds them (a pseudo-terminal keeps everything but the character size and
// the parity enable, which it forces to CS8 and none).
TEST_F(RS232Test, AppliesRawLineWithTheAskedFraming) {
  struct Case {
    uint32_t baud;
    unsigned char dataBits;
    KEXTRA_PARITY parity;
    STOPBITS stopBits;
    speed_t speed;
    tcflag_t size;
    tcflag_t parityFlags;
    bool twoStopBits;
  };
  const auto other = [](int value) { return static_cast<KEXTRA_PARITY>(value); };
  const auto stops = [](int value) { return static_cast<STOPBITS>(value); };
  const Case cases[] = {
      {115200, 8, PARITY_NONE, STOPBITS_ONE, B115200, CS8, 0, false},
      {1200, 8, PARITY_NONE, STOPBITS_ONE, B1200, CS8, 0, false},
      {2400, 7, PARITY_ODD, STOPBITS_TWO, B2400, CS7, PARENB | PARODD, true},
      {9600, 6, other('E'), STOPBITS_ONE, B9600, CS6, PARENB, false},
      {19200, 5, other('X'), stops(0), B19200, CS5, PARENB, false},
      {38400, 4, PARITY_NONE, stops(3), B38400, CS8, 0, false},
      {57600, 9, other(0), STOPBITS_ONE, B57600, CS8, PARENB, false},
      {300, 8, PARITY_NONE, STOPBITS_ONE, B9600, CS8, 0, false},
      {0, 8, PARITY_NONE, STOPBITS_ONE, B9600, CS8, 0, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "baud " << c.baud << ", bits " << int(c.dataBits) << ", parity "
                                    << c.parity << ", stop bits " << c.stopBits);
    requested.reset();
    auto connection = Connect(TRs232Params(kTestPort, c.baud, c.dataBits, c.parity, c.stopBits));
    ASSERT_TRUE(requested.has_value());
    EXPECT_EQ(requestedAction, TCSANOW);
    const termios asked = *requested;
    const termios held = line.Settings();
    for (termios const* s : {&asked, &held}) {
      SCOPED_TRACE(s == &asked ? "asked for" : "held by the line");
      EXPECT_EQ(::cfgetispeed(s), c.speed);
      EXPECT_EQ(::cfgetospeed(s), c.speed);
      if (s == &asked) {
        EXPECT_EQ(s->c_cflag & CSIZE, c.size);
        EXPECT_EQ(s->c_cflag & (PARENB | PARODD), c.parityFlags);
      }
      EXPECT_EQ((s->c_cflag & CSTOPB) != 0, c.twoStopBits);
      EXPECT_EQ(s->c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
      EXPECT_EQ(s->c_cflag & CRTSCTS, 0u);
      // Raw: only parity checking on input, no translation, stripping or
      // flow control; no output processing; no echo, lines or signals;
      // reads take what is there.
      EXPECT_EQ(s->c_iflag, tcflag_t(INPCK));
      EXPECT_EQ(s->c_oflag, 0u);
      EXPECT_EQ(s->c_lflag, 0u);
      EXPECT_EQ(s->c_cc[VMIN], 0);
      EXPECT_EQ(s->c_cc[VTIME], 0);
    }
  }
}

TEST_F(RS232Test, EveryByteValuePassesBothWaysUnchanged) {
  auto connection = Connect(AgentLine());
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);

  line.Write(all);
  EXPECT_EQ(ReceiveAll(*connection, all.size()), all);
  EXPECT_TRUE(line.Read(1, 100).empty()) << "the port echoed input";

  size_t sent = 0;
  for (int i = 0; i < 100 && sent < all.size(); ++i) {
    const int n = connection->Send(all.data() + sent, static_cast<uint32_t>(all.size() - sent));
    ASSERT_GE(n, 0);
    sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(line.Read(all.size()), all);
  EXPECT_EQ(connection->GetState(), CONN_CONNECTED);
  EXPECT_EQ(connection->GetLastError().Code(), 0u);
  EXPECT_EQ(connection->GetPeerAddress(), 0u);
}

TEST_F(RS232Test, ReceiveTakesWhatHasComeAndTheDescriptorTellsWhenInputComes) {
  auto connection = Connect(AgentLine());
  unsigned char buffer[16];
  // Nothing there: 0 at once (a loop waits in its poll set, on the descriptor).
  EXPECT_EQ(connection->Receive(buffer, sizeof buffer), 0);
  const int fd = connection->GetPollDescriptor();
  ASSERT_GE(fd, 0);
  pollfd entry{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 0), 0);
  line.Write({9});
  EXPECT_EQ(::poll(&entry, 1, 10000), 1);
  EXPECT_EQ(ReceiveAll(*connection, 1), (Bytes{9}));

  // Input that is there comes at once, no more than asked.
  line.Write({1, 2, 3});
  EXPECT_EQ(ReceiveAll(*connection, 3), (Bytes{1, 2, 3}));
  line.Write({4, 5, 6});
  EXPECT_EQ(ReceiveAll(*connection, 1, 1), (Bytes{4}));
  EXPECT_EQ(ReceiveAll(*connection, 2), (Bytes{5, 6}));
}

TEST_F(RS232Test, SendOfNothingTakesNothing) {
  auto connection = Connect(AgentLine());
  const unsigned char byte = 0x41;
  EXPECT_EQ(connection->Send(&byte, 0), 0);
  EXPECT_TRUE(line.Read(1, 100).empty());
}

TEST_F(RS232Test, NothingIsLoggedWithoutLogFileSystem) {
  {
    auto connection = Connect(AgentLine());
    line.Write({7});
    EXPECT_EQ(ReceiveAll(*connection, 1), (Bytes{7}));
  }
  for (auto const& entry : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_EQ(entry.path().filename(), "ttyS99");
}

TEST_F(RS232Test, DescriptorIsNonBlockingAndCloseOnExec) {
  auto connection = Connect(AgentLine());
  const std::vector<int> opened = DescriptorsOnLine();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(::fcntl(opened[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(opened[0], F_GETFL) & O_NONBLOCK, 0);
  connection.reset();
  EXPECT_TRUE(DescriptorsOnLine().empty());
}

TEST_F(RS232Test, PortThatCannotBeOpenedGivesNoConnection) {
  struct Case {
    const char* what;
    unsigned short port;
    const char* setUp;  // replaces "ttyS99" with a directory of that name, or none
    int err;
  };
  const Case cases[] = {
      {"port 0 names /dev/ttyS-1", 0, nullptr, ENOENT},
      {"no ttyS99", kTestPort, "", ENOENT},
      {"ttyS99 is a directory", kTestPort, "dir", EISDIR},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setUp != nullptr) {
      std::filesystem::remove(dir / "ttyS99");
      if (*c.setUp != '\0') dir.MakeDirectory("ttyS99");
    }
    IConnection* connection = reinterpret_cast<IConnection*>(this);  // must be replaced by null
    const Error result = port.Connect(AgentLine(c.port), &connection);
    EXPECT_EQ(result.Code(), NET_ERROR_OPEN);
    EXPECT_EQ(result.SubCode(), LIN_ERRNO_BASE + static_cast<unsigned long>(c.err));
    EXPECT_EQ(connection, nullptr);
    std::filesystem::remove(dir / "ttyS99");
  }
}

// One connection holds the line: a second one, from this process or from
// another that opens the same device by another name, fails as a port that
// would not open, until the first is deleted.
TEST_F(RS232Test, OneConnectionHoldsTheLineAtATime) {
  auto first = Connect(AgentLine());
  ASSERT_EQ(DescriptorsOnLine().size(), 1u);
  IConnection* second = nullptr;
  const Error busy = port.Connect(AgentLine(), &second);
  EXPECT_EQ(busy.Code(), NET_ERROR_OPEN);
  EXPECT_EQ(busy.SubCode(), LIN_ERRNO_BASE + static_cast<unsigned long>(EWOULDBLOCK));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(DescriptorsOnLine().size(), 1u) << "the refused descriptor is closed";

  // Another process trying the line by its own name.
  auto tryInChild = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(line.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(tryInChild(), 1);

  first.reset();
  EXPECT_EQ(tryInChild(), 0);
  auto again = Connect(AgentLine());
  EXPECT_NE(again, nullptr);
}

TEST_F(RS232Test, LostTerminalFailsBothWaysAndClosesTheConnection) {
  auto connection = Connect(AgentLine());
  unsigned char buffer[8];
  // A quiet line is no failure.
  EXPECT_EQ(connection->Receive(buffer, sizeof buffer), 0);
  EXPECT_EQ(connection->GetState(), CONN_CONNECTED);
  line.CloseMaster();
  const unsigned char data[] = {1, 2, 3};
  EXPECT_LT(connection->Send(data, sizeof data), 0);
  EXPECT_EQ(connection->GetLastError().Code(), NET_ERROR_CLOSED);
  EXPECT_EQ(connection->GetLastError().SubCode(), LIN_ERRNO_BASE + EIO);
  EXPECT_EQ(connection->GetState(), CONN_CLOSED);
  EXPECT_LT(connection->Receive(buffer, sizeof buffer), 0);
  EXPECT_EQ(connection->GetState(), CONN_CLOSED);
  EXPECT_EQ(connection->GetLastError().Code(), NET_ERROR_CLOSED);
}

TEST_F(RS232Test, AHangUpSeenByAReadClosesTheConnection) {
  auto connection = Connect(AgentLine());
  line.CloseMaster();
  unsigned char buffer[8];
  EXPECT_LT(connection->Receive(buffer, sizeof buffer), 0);
  EXPECT_EQ(connection->GetState(), CONN_CLOSED);
}

TEST_F(RS232Test, ClosedConnectionFailsAtOnce) {
  auto connection = Connect(AgentLine());
  auto* serial = dynamic_cast<TLinRS232Connection*>(connection.get());
  ASSERT_NE(serial, nullptr);
  serial->CloseConnection();
  serial->CloseConnection();
  const unsigned char byte = 1;
  const auto start = Clock::now();
  EXPECT_LT(connection->Send(&byte, 1), 0);
  EXPECT_EQ(connection->GetLastError().SubCode(), LIN_ERRNO_BASE + EBADF);
  unsigned char buffer[1];
  EXPECT_LT(connection->Receive(buffer, 1), 0);
  EXPECT_LT(MsecSince(start), 25);
}

// The terminal stops reading: the line fills, and the Send that finds no
// room gives up after 3 s.
TEST_F(RS232Test, SendGivesUpAfterThreeSecondsWithoutRoom) {
  auto connection = Connect(AgentLine());
  const Bytes block(4096, 0x55);
  long failedAfter = -1;
  for (int i = 0; i < 1000 && failedAfter < 0; ++i) {
    const auto start = Clock::now();
    if (connection->Send(block.data(), static_cast<uint32_t>(block.size())) < 0) failedAfter = MsecSince(start);
  }
  EXPECT_GE(failedAfter, 2900);
  EXPECT_LT(failedAfter, 6000);
  EXPECT_EQ(connection->GetLastError().Code(), NET_ERROR_CLOSED);
  EXPECT_EQ(connection->GetLastError().SubCode(), LIN_ERRNO_BASE + ETIMEDOUT);
  EXPECT_EQ(connection->GetState(), CONN_CONNECTED);
}

// The log's time stamps in a fixed form: each entry's first line begins
// with "DD.MM hh:mm:ss ".
std::string WithoutTimeStamps(std::string log) {
  const std::string stamp = "00.00 00:00:00 ";
  for (size_t line = 0; line < log.size();) {
    const bool digits = log.size() - line >= stamp.size() && std::isdigit(static_cast<unsigned char>(log[line]));
    if (digits) log.replace(line, stamp.size(), stamp);
    const size_t end = log.find("\r\n", line);
    if (end == std::string::npos) break;
    line = end + 2;
  }
  return log;
}

// A whole session as the agent's serial side runs it, in a helper program
// whose working directory (dir) holds "ttyS99" and whose "Trace" directory
// receives the log: the probe sends a request, the terminal answers ACK.
void RunLoggedSession(TempDir const& dir) {
  PseudoTerminal line;
  line.LinkAs(dir / "ttyS99");
  const std::string probe = CopyProgram(RS232_PROBE, dir.Path());

  // The terminal answers once the request came, so its answer meets the
  // raw line that the probe has set up (a line still as openpty made it
  // would echo it).
  const std::string request = "GET /index.html HTTP/1.1\r\n";
  Bytes arrived;
  std::thread terminal([&] {
    arrived = line.Read(request.size());
    line.Write({0x06});
  });
  EXPECT_EQ(RunProgram(probe, dir.Path(), {request, "1"}), 0);
  terminal.join();
  EXPECT_EQ(arrived, Bytes(request.begin(), request.end()));
}

// Expected entries from the traffic-log format.
const std::string kSessionLog =
    "00.00 00:00:00 Connected\r\n"
    "00.00 00:00:00 >47 45 54 20 2F 69 6E 64 65 78 2E 68 74 6D 6C 20|GET /index.html \r\n"
    "               >48 54 54 50 2F 31 2E 31 0D 0A" + std::string(18, ' ') + "|HTTP/1.1..      \r\n"
    "00.00 00:00:00 <06" + std::string(45, ' ') + "|." + std::string(15, ' ') + "\r\n"
    "00.00 00:00:00 Disconnected\n\r\n";

TEST(RS232Log, SessionIsLoggedIntoCommLog9) {
  TempDir dir;
  RunLoggedSession(dir);
  const std::string log = dir.Read("Trace/CommLog9.txt");
  EXPECT_EQ(WithoutTimeStamps(log), kSessionLog);
  EXPECT_EQ(log.rfind("Connected", 15), 15u) << log;
}

// The serial line's log keeps its last 8 MiB once it has reached 16 MiB.
TEST(RS232Log, LogIsTrimmedAtSixteenMebibytes) {
  TempDir dir;
  dir.MakeDirectory("Trace");
  dir.Write("Trace/CommLog9.txt", "");
  std::filesystem::resize_file(dir / "Trace/CommLog9.txt", 16 * 1024 * 1024);  // zeros, without writing them
  RunLoggedSession(dir);
  const std::string log = dir.Read("Trace/CommLog9.txt");
  const size_t kept = 8 * 1024 * 1024;
  ASSERT_EQ(log.size(), kept + kSessionLog.size());
  EXPECT_EQ(log.find_first_not_of('\0'), kept);
  EXPECT_EQ(WithoutTimeStamps(log.substr(kept)), kSessionLog);
}

}  // namespace
