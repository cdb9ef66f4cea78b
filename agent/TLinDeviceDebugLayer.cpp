// Which device stands behind each id on Linux.
#include "agent/TLinDeviceDebugLayer.h"

#include <cstdint>

#include "gateway/TSerialNetworkInterface.h"
#include "platform/linux/TLinEthernetInterface.h"
#include "platform/linux/TLinRS232Interface.h"

namespace {

constexpr uint32_t kHighestId = DEVICE_COM;

constexpr uint32_t Bit(DEVICE id) { return uint32_t{1} << id; }

constexpr uint32_t kSocketDevices = Bit(DEVICE_ETHERNET) | Bit(DEVICE_WIFI) | Bit(DEVICE_GPRS) | Bit(DEVICE_OTHER_IP);
constexpr uint32_t kSerialPortDevices = Bit(DEVICE_RS232);
constexpr uint32_t kSerialNetworkDevices = Bit(DEVICE_USB) | Bit(DEVICE_COM);

static_assert(kSocketDevices == 0x2E00 && kSerialPortDevices == 0x1000 && kSerialNetworkDevices == 0x18000,
              "the device ids of the layer");

}  // namespace

IDevice* TLinDeviceDebugLayer::CreateDevice(DEVICE id, unsigned int index) {
  if (static_cast<uint32_t>(id) > kHighestId) return nullptr;
  const uint32_t bit = Bit(id);
  // The index of a socket interface means nothing; an RS-232 port number
  // travels in each Connect instead.
  if (bit & kSocketDevices) return new TLinEthernetInterface(logFileSystem);
  if (bit & kSerialPortDevices) return new TLinRS232Interface(logFileSystem);
  // The index is the COM port of the terminal's line; ids 15 and 16 of one
  // port are two separate interfaces.
  if (bit & kSerialNetworkDevices) return new TSerialNetworkInterface(static_cast<unsigned short>(index));
  return nullptr;  // no such device on Linux (PIN pad, printer, keyboard, beeper) or no device id
}

IDeviceLayer* TLinDeviceDebugLayer::Make(IFileSystem* traceFileSystem) {
  return new TLinDeviceDebugLayer(traceFileSystem);
}
