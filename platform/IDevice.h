// Devices: hardware and networks, named by a DEVICE id and an index, made
// and owned by the device layer. Callers never delete a device.
#ifndef KX_PLATFORM_IDEVICE_H
#define KX_PLATFORM_IDEVICE_H

#include <cstdint>
#include <cstring>

#include "foundation/Error.h"

class IConnection;

// Passed as an unsigned 32-bit value. Ids 0, 1, 3, 7, 8, 14 and those above
// 16 name no device.
enum DEVICE : uint32_t {
  DEVICE_PINPAD = 2,     // index: PIN pad number
  DEVICE_PRINTER = 4,
  DEVICE_KEYBOARD = 5,
  DEVICE_BEEPER = 6,
  DEVICE_ETHERNET = 9,   // TCP/IP network interface ("Ethernet")
  DEVICE_WIFI = 10,      // TCP/IP network interface ("WiFi")
  DEVICE_GPRS = 11,      // TCP/IP network interface ("GPRS")
  DEVICE_RS232 = 12,     // index: COM port number
  DEVICE_OTHER_IP = 13,  // TCP/IP network interface
  DEVICE_USB = 15,       // network over the terminal's serial link ("USB"); index: COM port
  DEVICE_COM = 16,       // network over the terminal's serial link ("COM"); index: COM port
};

// Values of INetworkInterface::GetCurrentState; any other value means the
// interface is still coming up.
enum : int {
  NETIF_UP = 3,
  NETIF_FAILED = 4,
};

class IDevice {
 public:
  virtual Error Open() = 0;  // 0: the device is usable
  virtual void Close() = 0;
  virtual ~IDevice() = default;
};

// The target of INetworkInterface::Call.
struct TNetworkHostParam {
  static constexpr int kNameSize = 65;  // at most 64 characters and a NUL

  uint32_t address;  // IPv4, host byte order: the first dotted octet is the top byte
  unsigned short port;  // host byte order
  bool secure;
  char name1[kNameSize];
  char name2[kNameSize];

  // Names are cut to 64 characters; a null pointer gives an empty name.
  TNetworkHostParam(uint32_t address, unsigned short port, bool secure, const char* name1,
                    const char* name2)
      : address(address), port(port), secure(secure) {
    CopyName(this->name1, name1);
    CopyName(this->name2, name2);
  }

 private:
  static void CopyName(char (&to)[kNameSize], const char* from) {
    std::memset(to, 0, kNameSize);
    if (from != nullptr) std::strncpy(to, from, kNameSize - 1);
  }
};

// The parameter of SetSelfParams / GetSelfParams; nothing reads or fills it.
struct TNetworkClientParam {};

class INetworkInterface : public IDevice {
 public:
  virtual int GetCurrentState() = 0;  // NETIF_UP, NETIF_FAILED, or coming up
  virtual Error GetNetworkError() = 0;  // read only when NETIF_FAILED
  virtual Error SetSelfParams(TNetworkClientParam const& params) = 0;
  virtual Error GetSelfParams(TNetworkClientParam& params) = 0;
  // Both set *connection to null first. On success it holds a new
  // connection the caller owns and deletes: from Call in CONN_CONNECTING or
  // CONN_CONNECTED, from Listen in CONN_LISTENING until a peer is accepted.
  virtual Error Call(TNetworkHostParam const& target, IConnection** connection) = 0;
  virtual Error Listen(unsigned short port, IConnection** connection) = 0;
  virtual Error Ping(uint32_t address) = 0;
  virtual Error ResolveAddressUsingDNS(char const* hostName, uint32_t* address) = 0;
};

// The factory and cache of devices.
class IDeviceLayer {
 public:
  virtual Error Test(DEVICE id, unsigned int* result) = 0;
  // The cached device, made on first request; owned by the layer. Null when
  // there is no such device (then asked again on the next request).
  virtual IDevice* GetDevice(DEVICE id, unsigned int index) = 0;
  // A new device or null; called by GetDevice on a cache miss.
  virtual IDevice* CreateDevice(DEVICE id, unsigned int index) = 0;
  virtual Error GetLastError() = 0;
  virtual ~IDeviceLayer() = default;
};

#endif  // KX_PLATFORM_IDEVICE_H
