// The device layer of the HTTP server's probe: each network interface the
// server asks for forwards to the interface a test has put in its place,
// so that every test can start from fresh scripted interfaces although the
// layer keeps its devices for the whole process.
#ifndef KX_TESTS_HTTP_SERVERPROBESUPPORT_H
#define KX_TESTS_HTTP_SERVERPROBESUPPORT_H

#include <memory>
#include <vector>

#include "FakeConnection.h"
#include "foundation/ErrorCodes.h"
#include "platform/IDevice.h"
#include "platform/linux/TLinDeviceLayer.h"
#include "platform/linux/TLinSystem.h"

// A scripted network interface: Listen makes a fake connection in
// CONN_LISTENING whose line the test keeps, to let a client "arrive" by
// setting it CONN_CONNECTED.
class FakeInterface : public INetworkInterface {
 public:
  Error Open() override { return Error(0); }
  void Close() override {}
  int GetCurrentState() override { return state; }
  Error GetNetworkError() override { return Error(0); }
  Error SetSelfParams(TNetworkClientParam const&) override { return Error(0); }
  Error GetSelfParams(TNetworkClientParam&) override { return Error(ERROR_NOT_SUPPORTED); }
  Error Call(TNetworkHostParam const&, IConnection** connection) override {
    *connection = nullptr;
    return Error(ERROR_NOT_SUPPORTED);
  }
  Error Listen(unsigned short port, IConnection** connection) override {
    *connection = nullptr;
    ++listenCalls;
    lastPort = port;
    if (failListen) return Error(NET_ERROR_LISTEN);
    listens.push_back(std::make_shared<FakeLine>());
    listens.back()->state = CONN_LISTENING;
    *connection = new FakeConnection(listens.back());
    return Error(0);
  }
  Error Ping(uint32_t) override { return Error(ERROR_NOT_SUPPORTED); }
  Error ResolveAddressUsingDNS(char const*, uint32_t*) override { return Error(ERROR_NOT_SUPPORTED); }

  // The newest connection made by Listen is still waiting for a client.
  bool Listening() const { return !listens.empty() && listens.back()->state == CONN_LISTENING && !listens.back()->deleted; }

  int state = NETIF_UP;
  bool failListen = false;
  int listenCalls = 0;
  unsigned short lastPort = 0;
  std::vector<std::shared_ptr<FakeLine>> listens;  // the lines of the connections made by Listen
};

// Where the layer's devices forward to; none: an interface that is down.
struct ProbeDevices {
  INetworkInterface* ethernet = nullptr;
  INetworkInterface* usb = nullptr;
  INetworkInterface* com = nullptr;
};
inline ProbeDevices devices;

class ForwardingInterface : public INetworkInterface {
 public:
  explicit ForwardingInterface(INetworkInterface* ProbeDevices::*slot) : slot(slot) {}
  Error Open() override { return Target() ? Target()->Open() : Error(NET_ERROR_NO_INTERFACE); }
  void Close() override {
    if (Target()) Target()->Close();
  }
  int GetCurrentState() override { return Target() ? Target()->GetCurrentState() : NETIF_FAILED; }
  Error GetNetworkError() override { return Target() ? Target()->GetNetworkError() : Error(NET_ERROR_NO_INTERFACE); }
  Error SetSelfParams(TNetworkClientParam const& p) override { return Target() ? Target()->SetSelfParams(p) : Error(0); }
  Error GetSelfParams(TNetworkClientParam& p) override {
    return Target() ? Target()->GetSelfParams(p) : Error(ERROR_NOT_SUPPORTED);
  }
  Error Call(TNetworkHostParam const& host, IConnection** connection) override {
    *connection = nullptr;
    return Target() ? Target()->Call(host, connection) : Error(NET_ERROR_NO_INTERFACE);
  }
  Error Listen(unsigned short port, IConnection** connection) override {
    *connection = nullptr;
    return Target() ? Target()->Listen(port, connection) : Error(NET_ERROR_LISTEN);
  }
  Error Ping(uint32_t address) override { return Target() ? Target()->Ping(address) : Error(ERROR_NOT_SUPPORTED); }
  Error ResolveAddressUsingDNS(char const* name, uint32_t* address) override {
    return Target() ? Target()->ResolveAddressUsingDNS(name, address) : Error(ERROR_NOT_SUPPORTED);
  }

 private:
  INetworkInterface* Target() const { return devices.*slot; }
  INetworkInterface* ProbeDevices::*slot;
};

class ProbeLayer : public TLinDeviceLayer {
 public:
  IDevice* CreateDevice(DEVICE id, unsigned int /*index*/) override {
    switch (id) {
      case DEVICE_ETHERNET:
        return new ForwardingInterface(&ProbeDevices::ethernet);
      case DEVICE_USB:
        return new ForwardingInterface(&ProbeDevices::usb);
      case DEVICE_COM:
        return new ForwardingInterface(&ProbeDevices::com);
      default:
        return nullptr;
    }
  }
};

inline IDeviceLayer* MakeProbeLayer(IFileSystem* /*traceFileSystem*/) { return new ProbeLayer; }

inline void InstallProbeDeviceLayer() { TLinSystem::SetDeviceLayerFactory(&MakeProbeLayer); }

#endif  // KX_TESTS_HTTP_SERVERPROBESUPPORT_H
