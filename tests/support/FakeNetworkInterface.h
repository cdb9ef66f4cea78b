// FakeNetworkInterface: a scripted network interface for tests of code that
// searches for an interface, brings it up and calls or listens through it
// (the HTTP client and server). Each Call or Listen hands out a
// FakeConnection on the next scripted FakeLine, so the test keeps playing the
// far side of every connection made; with no line left, it gives none.
#ifndef KX_TESTS_SUPPORT_FAKENETWORKINTERFACE_H
#define KX_TESTS_SUPPORT_FAKENETWORKINTERFACE_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "foundation/ErrorCodes.h"
#include "platform/IDevice.h"

class FakeNetworkInterface : public INetworkInterface {
 public:
  struct CallRecord {
    uint32_t address;
    unsigned short port;
    bool secure;
    std::string name1;
    std::string name2;
  };

  // Script.
  // The states GetCurrentState reports, one per call; the last one stays.
  std::deque<int> states{NETIF_UP};
  Error networkError = Error(0);
  // The lines of the connections that Call and Listen give, in order.
  std::deque<std::shared_ptr<FakeLine>> lines;
  Error callError = Error(0);  // what Call and Listen return
  Error resolveError = Error(ERROR_NOT_SUPPORTED);
  uint32_t resolvedAddress = 0;  // written by ResolveAddressUsingDNS when not 0

  // Record.
  int opens = 0;
  int closes = 0;
  int statePolls = 0;
  std::vector<CallRecord> calls;
  std::vector<unsigned short> listens;
  std::vector<std::string> resolved;

  // A new line for the next connection, connected unless said otherwise.
  std::shared_ptr<FakeLine> AddLine(CONNSTATE state = CONN_CONNECTED) {
    auto line = std::make_shared<FakeLine>();
    line->state = state;
    lines.push_back(line);
    return line;
  }

  Error Open() override {
    ++opens;
    return Error(0);
  }
  void Close() override { ++closes; }
  int GetCurrentState() override {
    ++statePolls;
    const int state = states.front();
    if (states.size() > 1) states.pop_front();
    return state;
  }
  Error GetNetworkError() override { return networkError; }
  Error SetSelfParams(TNetworkClientParam const&) override { return Error(0); }
  Error GetSelfParams(TNetworkClientParam&) override { return Error(ERROR_NOT_SUPPORTED); }
  Error Call(TNetworkHostParam const& target, IConnection** connection) override {
    calls.push_back({target.address, target.port, target.secure, target.name1, target.name2});
    return Hand(connection);
  }
  Error Listen(unsigned short port, IConnection** connection) override {
    listens.push_back(port);
    return Hand(connection);
  }
  Error Ping(uint32_t) override { return Error(ERROR_NOT_SUPPORTED); }
  Error ResolveAddressUsingDNS(char const* hostName, uint32_t* address) override {
    resolved.emplace_back(hostName);
    if (resolvedAddress != 0) *address = resolvedAddress;
    return resolveError;
  }

 private:
  Error Hand(IConnection** connection) {
    *connection = nullptr;
    if (!lines.empty()) {
      *connection = new FakeConnection(lines.front());
      lines.pop_front();
    }
    return callError;
  }
};

#endif  // KX_TESTS_SUPPORT_FAKENETWORKINTERFACE_H
