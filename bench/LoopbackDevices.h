// What the HTTP benchmarks share: the system's device layer with the real
// TCP socket interface as DEVICE_ETHERNET (without traffic logs), and free
// ports on 127.0.0.1.
#ifndef KX_BENCH_LOOPBACKDEVICES_H
#define KX_BENCH_LOOPBACKDEVICES_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/TLinDeviceLayer.h"
#include "platform/linux/TLinEthernetInterface.h"
#include "platform/linux/TLinSystem.h"

namespace kxbench {

class LoopbackLayer : public TLinDeviceLayer {
 public:
  IDevice* CreateDevice(DEVICE id, unsigned int) override {
    return id == DEVICE_ETHERNET ? new TLinEthernetInterface(nullptr) : nullptr;  // no traffic logs
  }
};

// Installs the layer for the system's first GetDeviceLayer; call before it.
inline void UseLoopbackDevices() {
  static const bool installed = [] {
    TLinSystem::SetDeviceLayerFactory([](IFileSystem*) -> IDeviceLayer* { return new LoopbackLayer(); });
    return true;
  }();
  static_cast<void>(installed);
}

// A port the system picks, free again at once.
inline unsigned short FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  unsigned short port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace kxbench

#endif  // KX_BENCH_LOOPBACKDEVICES_H
