// Test helper: one session on COM port 9 ("ttyS99" in the working
// directory), logged into "Trace" beside this executable, as the agent's
// serial side would do it: sends the text given as argument, then receives
// until the expected number of bytes came.
// Usage: rs232_probe TEXT COUNT. Exit status 0 on success, 2 when the port
// did not open, 3 when the text was not sent whole, 4 when fewer bytes came.
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/linux/TLinFileSystem.h"
#include "platform/linux/TLinRS232Interface.h"

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  TLinFileSystem trace("Trace");
  TLinRS232Interface port(&trace);
  IConnection* made = nullptr;
  (void)port.Connect(TRs232Params(9, 115200, 8, PARITY_NONE, STOPBITS_ONE), &made);  // none made: exit 2
  std::unique_ptr<IConnection> connection(made);
  if (!connection) return 2;

  const uint32_t length = static_cast<uint32_t>(std::strlen(argv[1]));
  if (connection->Send(reinterpret_cast<const unsigned char*>(argv[1]), length) != static_cast<int>(length)) return 3;

  const long expected = std::strtol(argv[2], nullptr, 10);
  long received = 0;
  // Receive does not wait: the line's descriptor is waited for, at most
  // 100 ms at a time, 200 times.
  for (int loops = 0; loops < 200 && received < expected; ++loops) {
    unsigned char buffer[64];
    const int n = connection->Receive(buffer, static_cast<uint32_t>(std::min<long>(sizeof buffer, expected - received)));
    if (n < 0) break;
    received += n;
    pollfd line{connection->GetPollDescriptor(), POLLIN, 0};
    if (n == 0) static_cast<void>(::poll(&line, 1, 100));
  }
  return received == expected ? 0 : 4;
}
