// The device layer of the HTTP server's probe: each network interface the
// server asks for forwards to the interface a test has put in its place,
// so that every test can start from fresh scripted interfaces although the
// layer keeps its devices for the whole process. Plus the polling helpers
// and expected replies the probe's tests share.
#ifndef KX_TESTS_HTTP_SERVERPROBESUPPORT_H
#define KX_TESTS_HTTP_SERVERPROBESUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "foundation/ErrorCodes.h"
#include "http/THttpServer.h"
#include "platform/IDevice.h"
#include "platform/linux/TLinDeviceLayer.h"
#include "platform/linux/TLinEthernetInterface.h"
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

// DEVICE_OTHER_IP is the real TCP socket interface, logging into "Trace",
// for tests to put in the Ethernet slot.
class ProbeLayer : public TLinDeviceLayer {
 public:
  explicit ProbeLayer(IFileSystem* traceFileSystem) : traceFileSystem(traceFileSystem) {}
  IDevice* CreateDevice(DEVICE id, unsigned int /*index*/) override {
    switch (id) {
      case DEVICE_OTHER_IP:
        return new TLinEthernetInterface(traceFileSystem);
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

 private:
  IFileSystem* traceFileSystem;  // not owned: the system's
};

inline IDeviceLayer* MakeProbeLayer(IFileSystem* traceFileSystem) { return new ProbeLayer(traceFileSystem); }

inline void InstallProbeDeviceLayer() { TLinSystem::SetDeviceLayerFactory(&MakeProbeLayer); }

// One polling step, then the request if there is one.
struct Request {
  Error result = Error(HTTP_SERVER_ERROR_NO_REQUEST);
  std::string name;
  HTTP_REQUEST_TYPE type = HTTP_REQUEST_INVALID;
  std::string serial;
  std::string content;
};

inline Request Get(THttpServer& server) {
  Request r;
  T_BinaryData content;
  r.result = server.GetRequest(r.name, r.type, r.serial, content);
  r.content = content.ToString(0, cWholeWindow);
  return r;
}

// GetRequest until a request comes or the steps run out (the read-ahead
// connection gives nothing on the call that refills it).
inline Request Poll(THttpServer& server, int steps = 50) {
  Request r;
  for (int i = 0; i < steps && r.result != ERROR_NONE; ++i) r = Get(server);
  return r;
}

inline std::string Sent(FakeLine const& line) { return std::string(line.sent.begin(), line.sent.end()); }

inline std::string OkReply(std::string const& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
inline std::string RejectReply(std::string const& reason) {
  return "HTTP/1.1 500 " + reason + "\r\nContent-Length: 0\r\n\r\n";
}

#endif  // KX_TESTS_HTTP_SERVERPROBESUPPORT_H
