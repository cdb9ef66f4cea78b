// A compiled stand-in for the agent, built once for each way it ends (KX_FAKE_TAG names it): it notes its start
// as a line "TAG" in "../agent.log", then crashes with SIGSEGV, exits with status 1 or 0, or runs until it is
// stopped. It carries 256 KiB of data that it reads at every start, so a copy cut short fails however it is cut.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr size_t cBulkSize = 256 * 1024;
constexpr size_t cPageSize = 4096;
const unsigned char cBulk[cBulkSize] = {1};

// Touches every page of the data, so none of it can be missing from the file.
unsigned SumOfBulk() {
  unsigned sum = 0;
  for (size_t i = 0; i < cBulkSize; i += cPageSize) {
    sum += *static_cast<const volatile unsigned char*>(&cBulk[i]);
  }
  return sum;
}

}  // namespace

int main() {
  const char line[] = KX_FAKE_TAG "\n";
  const int log = open("../agent.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (SumOfBulk() != 1 || log < 0 || write(log, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) {
    return 2;
  }
  close(log);
#if defined(KX_FAKE_CRASH)
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  return 0;
#elif defined(KX_FAKE_EXIT_1)
  return 1;
#elif defined(KX_FAKE_EXIT_0)
  return 0;
#else
  for (;;) {
    pause();
  }
#endif
}
