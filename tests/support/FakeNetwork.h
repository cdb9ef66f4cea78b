// FakeNetwork: a scripted TCP socket interface. Every Call and Listen that
// succeeds hands out a FakeConnection over a new FakeLine, which the test
// keeps in lines (in order) to script the peer and to see what was sent
// and whether the connection was deleted.
#ifndef KX_TESTS_SUPPORT_FAKENETWORK_H
#define KX_TESTS_SUPPORT_FAKENETWORK_H

#include <memory>
#include <vector>

#include "FakeConnection.h"
#include "foundation/ErrorCodes.h"
#include "platform/IDevice.h"

class FakeNetwork : public INetworkInterface {
 public:
  Error Open() override { return Error(0); }
  void Close() override {}
  int GetCurrentState() override { return NETIF_UP; }
  Error GetNetworkError() override { return Error(0); }
  Error SetSelfParams(TNetworkClientParam const&) override { return Error(0); }
  Error GetSelfParams(TNetworkClientParam&) override { return Error(ERROR_NOT_SUPPORTED); }
  Error Ping(uint32_t) override { return Error(ERROR_NOT_SUPPORTED); }
  Error ResolveAddressUsingDNS(char const*, uint32_t*) override { return Error(ERROR_NOT_SUPPORTED); }

  Error Call(TNetworkHostParam const& target, IConnection** connection) override {
    calls.push_back(target);
    return Make(CONN_CONNECTING, connection);
  }
  Error Listen(unsigned short port, IConnection** connection) override {
    listens.push_back(port);
    return Make(CONN_LISTENING, connection);
  }

  // Script: the code the next Call or Listen fails with (0: it succeeds).
  unsigned long failWith = 0;
  // Record.
  std::vector<TNetworkHostParam> calls;
  std::vector<unsigned short> listens;
  std::vector<std::shared_ptr<FakeLine>> lines;  // one per connection handed out

 private:
  Error Make(CONNSTATE state, IConnection** connection) {
    *connection = nullptr;
    if (failWith != 0) return Error(failWith);
    auto line = std::make_shared<FakeLine>();
    line->state = state;
    lines.push_back(line);
    *connection = new FakeConnection(line);
    return Error(0);
  }
};

#endif  // KX_TESTS_SUPPORT_FAKENETWORK_H
