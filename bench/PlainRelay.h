// PlainRelay: the baseline of the relay benchmark. It carries bytes between
// a pseudo-terminal's slave and a TCP connection as they come, in both
// directions, with no framing, no acknowledgement and no protocol, so the
// agent's figures can be read against what the same line and the same
// loopback socket give without it. A thread of its own serves both ends and
// blocks in poll while nothing moves.
#ifndef KX_BENCH_PLAINRELAY_H
#define KX_BENCH_PLAINRELAY_H

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

struct termios;

namespace kxbench {

// Not copyable: it owns two descriptors, a wake-up pipe and the thread.
class PlainRelay {
 public:
  PlainRelay();
  ~PlainRelay();  // Stop()
  PlainRelay(const PlainRelay&) = delete;
  PlainRelay& operator=(const PlainRelay&) = delete;

  // Opens the slave by name and makes it raw, as the agent does with its
  // port; connects to 127.0.0.1:port; starts relaying. False with
  // LastError() set when a step failed.
  bool Start(const std::string& slaveName, uint16_t port);
  // Stops the thread, puts the slave's old settings back, closes both ends.
  // Safe to call twice.
  void Stop();
  const std::string& LastError() const { return lastError; }
  // Processor time the relaying thread has used so far.
  double CpuSeconds() const;

 private:
  bool Fail(const std::string& what);  // records what failed with errno; false
  void Serve();                        // the thread

  std::string lastError;
  int tty = -1;     // owned: the slave, opened here
  int socket = -1;  // owned
  int wakeRead = -1;  // owned pipe that ends the thread's poll
  int wakeWrite = -1;
  std::unique_ptr<termios> savedSettings;  // the slave's settings before Start; owned
  std::thread thread;
  pthread_t threadHandle{};  // valid while thread runs
};

}  // namespace kxbench

#endif  // KX_BENCH_PLAINRELAY_H
