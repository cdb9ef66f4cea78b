// The HTTP client's interface search and connection set-up, over scripted
// interfaces and connections.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HttpClientFixture.h"
#include "platform/TBufferedConnection.h"

namespace {

using Asked = std::vector<std::pair<DEVICE, unsigned int>>;

class HttpConnect : public HttpClientTest {
 protected:
  // ConnectToHost, with the new connection deleted again.
  Error Connect(TestClient& client) {
    // ConnectToHost must hand back a connection exactly when it returns ERROR_NONE; the check ties
    // the two, and the delete keeps a test's repeated calls from piling up connections.
    TBufferedConnection* made = nullptr;
    const Error result = client.ConnectToHost(&made);
    EXPECT_EQ(result == ERROR_NONE, made != nullptr);
    delete made;
    return result;
  }
};

TEST_F(HttpConnect, EthernetThatIsUpAtOnceServesTheFirstAttempt) {
  auto line = Line();
  auto client = Client();
  EXPECT_EQ(Connect(*client), ERROR_NONE);

  // The layer records each device the client looked up; a single Ethernet entry shows the search
  // stopped at its first row.
  EXPECT_EQ(System().layer.asked, (Asked{{DEVICE_ETHERNET, 0}}));
  const THttpStatistics& statistics = *client->GetStatistics();
  EXPECT_FALSE(statistics.interfaceWasWaitedFor);
  EXPECT_EQ(statistics.interfaceName, "Ethernet");
  EXPECT_EQ(statistics.interfaceUpMs, 0u);
  EXPECT_EQ(client->GetInterfaceIndex(), 0);
  EXPECT_EQ(ethernet.opens, 1);
  EXPECT_EQ(ethernet.closes, 0);  // stays open for later exchanges
  ASSERT_EQ(ethernet.calls.size(), 1u);
  EXPECT_EQ(ethernet.calls[0].address, kAddress);
  EXPECT_EQ(ethernet.calls[0].port, 8080);
  EXPECT_FALSE(ethernet.calls[0].secure);
  EXPECT_EQ(ethernet.calls[0].name1, "");
  EXPECT_EQ(ethernet.calls[0].name2, "");
  // The connection was deleted again by the helper, not by the client.
  EXPECT_TRUE(line->deleted);
}

TEST_F(HttpConnect, EveryRowIsTriedOnceFromTheCurrentOne) {
  ethernet.states = {1};  // never comes up
  auto client = Client();
  // From row 0: the last row tried (COM) has no device.
  EXPECT_EQ(Connect(*client), NET_ERROR_NO_INTERFACE);
  EXPECT_EQ(System().layer.asked,
            (Asked{{DEVICE_ETHERNET, 0}, {DEVICE_WIFI, 0}, {DEVICE_GPRS, 0}, {DEVICE_USB, 0}, {DEVICE_COM, 0}}));
  EXPECT_EQ(client->GetInterfaceIndex(), 0);
  EXPECT_EQ(client->GetStatistics()->interfaceName, "COM");
  EXPECT_TRUE(client->GetStatistics()->interfaceWasWaitedFor);
  EXPECT_EQ(ethernet.closes, 1);
  // The interface reports state 1 to the end, so the whole enable time-out passes on the fake
  // clock before the search moves to the rows without devices.
  EXPECT_EQ(System().clock->now, 5000u);  // Ethernet's enable time-out

  // From row 3, wrapping from row 4 to row 0.
  for (int i = 0; i < 3; ++i) client->SelectNextInterface();
  // Clearing the record isolates this search; after three steps from row 0 the current row is 3,
  // so the order is 3, 4, then 0, 1, 2.
  System().layer.asked.clear();
  EXPECT_EQ(Connect(*client), NET_ERROR_NO_INTERFACE);
  EXPECT_EQ(System().layer.asked,
            (Asked{{DEVICE_USB, 0}, {DEVICE_COM, 0}, {DEVICE_ETHERNET, 0}, {DEVICE_WIFI, 0}, {DEVICE_GPRS, 0}}));
  // A search that finds nothing leaves the current row where it started.
  EXPECT_EQ(client->GetInterfaceIndex(), 3);

  // From row 1 Ethernet is tried last, and its time-out is the result.
  for (int i = 0; i < 3; ++i) client->SelectNextInterface();
  // Three more steps from row 3 give (3 + 3) mod 5 = 1, so WiFi to COM find no device and
  // Ethernet, tried last, gives its own time-out as the result.
  EXPECT_EQ(Connect(*client), NET_ERROR_INTERFACE_TIMEOUT);
  EXPECT_EQ(client->GetInterfaceIndex(), 1);
  // Ethernet never came up, so no call was placed on it.
  EXPECT_TRUE(ethernet.calls.empty());
}

TEST_F(HttpConnect, AFailedInterfaceIsClosedAndTheSearchGoesOn) {
  // Ethernet waits twice, then fails; the network error set here comes back as the failure's
  // sub-code.
  ethernet.states = {1, 1, NETIF_FAILED};
  ethernet.networkError = Error(20001);
  FakeNetworkInterface wifi;
  wifi.states = {1, NETIF_UP};
  wifi.AddLine();
  System().layer.devices[{DEVICE_WIFI, 0}] = &wifi;
  auto client = Client();

  INetworkInterface* chosen = nullptr;
  // Asked directly, the failure ends the wait before the 5000 ms time-out, leaves chosen null and
  // closes the interface.
  const Error failed = client->EnableNetworkInterface(DEVICE_ETHERNET, 5000, &chosen);
  EXPECT_EQ(failed, NET_ERROR_INTERFACE_FAILED);
  EXPECT_EQ(failed.SubCode(), 20001u);
  EXPECT_EQ(chosen, nullptr);
  EXPECT_EQ(ethernet.closes, 1);

  ethernet.states = {NETIF_FAILED};
  // The clock starts again at 0 so interfaceUpMs measures only WiFi's wait.
  System().clock->now = 0;
  EXPECT_EQ(Connect(*client), ERROR_NONE);
  EXPECT_EQ(client->GetInterfaceIndex(), 1);
  EXPECT_EQ(client->GetStatistics()->interfaceName, "WiFi");
  EXPECT_TRUE(client->GetStatistics()->interfaceWasWaitedFor);
  EXPECT_EQ(client->GetStatistics()->interfaceUpMs, 1u);  // one idle moment
  // The count adds up: one close from the direct call above and one from Ethernet's failed row in
  // this search.
  EXPECT_EQ(ethernet.closes, 2);
  EXPECT_EQ(wifi.calls.size(), 1u);
  EXPECT_EQ(wifi.closes, 0);
}

TEST_F(HttpConnect, HostNamesAreResolvedByTheInterface) {
  auto client = Client("http://gateway:81/x");
  // An interface that resolves nothing: its own error; the row stays.
  EXPECT_EQ(Connect(*client), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(ethernet.resolved, (std::vector<std::string>{"gateway"}));
  EXPECT_EQ(client->GetInterfaceIndex(), 0);
  EXPECT_EQ(ethernet.closes, 0);
  EXPECT_TRUE(ethernet.calls.empty());

  ethernet.resolveError = Error(0);  // success, but no address
  EXPECT_EQ(Connect(*client), NET_ERROR_RESOLVE);

  // With an address, the call goes to it on the URL's port.
  ethernet.resolvedAddress = 0xC0A80001;
  Line();
  EXPECT_EQ(Connect(*client), ERROR_NONE);
  ASSERT_EQ(ethernet.calls.size(), 1u);
  EXPECT_EQ(ethernet.calls[0].address, 0xC0A80001u);
  EXPECT_EQ(ethernet.calls[0].port, 81);
}

TEST_F(HttpConnect, CallWithoutConnectionCarriesTheCallsError) {
  ethernet.callError = Error(NET_ERROR_SOCKET);
  auto client = Client();
  const Error result = Connect(*client);
  // The client's own error carries the call's error as its sub-code, and the search moves on to
  // row 1.
  EXPECT_EQ(result, HTTP_ERROR_NO_CONNECTION);
  EXPECT_EQ(result.SubCode(), NET_ERROR_SOCKET);
  EXPECT_EQ(ethernet.closes, 1);
  EXPECT_EQ(client->GetInterfaceIndex(), 1);

  ethernet.callError = Error(0);  // no connection and no error: no cause
  EXPECT_EQ(Connect(*client).SubCode(), 0u);
  EXPECT_EQ(client->GetInterfaceIndex(), 1);  // the search came round to Ethernet again
}

TEST_F(HttpConnect, ConnectWaitEndings) {
  struct Case {
    CONNSTATE state;
    unsigned long lastError;
    unsigned long expected;
    uint32_t connectMs;
  };
  // Each case gives the state the connection stays in, its last error, the result and connectMs;
  // the first shows the connect wait lasts 15000 ms of fake time.
  const Case cases[] = {
      {CONN_CONNECTING, 0, NET_ERROR_NOT_CONNECTED, 15000},  // still connecting at the time-out
      {CONN_CLOSED, NET_ERROR_OPEN, NET_ERROR_OPEN, 0},      // refused: the connection's own error
      {CONN_CLOSED, 0, NET_ERROR_CONNECT_FAILED, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from a reset system with its own interface in the Ethernet slot, so opens,
    // closes and the clock begin at zero.
    System().Reset();
    FakeNetworkInterface netif;
    System().layer.devices[{DEVICE_ETHERNET, 0}] = &netif;
    auto line = netif.AddLine(c.state);
    line->lastError = Error(c.lastError);
    auto client = Client();
    EXPECT_EQ(Connect(*client), c.expected) << c.state;
    EXPECT_EQ(client->GetStatistics()->connectMs, c.connectMs);
    EXPECT_TRUE(line->deleted);
    EXPECT_EQ(netif.closes, 1);
    // Every failed connect advances the row to 1.
    EXPECT_EQ(client->GetInterfaceIndex(), 1);
  }
}

TEST_F(HttpConnect, AConnectionThatCompletesLaterIsTaken) {
  auto line = ethernet.AddLine(CONN_CONNECTING);
  System().onIdle = [line, this]() {
    // Idle moments are the only way the fake clock moves, so connecting at the 20th gives
    // connectMs 20.
    if (System().idleCalls == 20) line->state = CONN_CONNECTED;
  };
  auto client = Client();
  EXPECT_EQ(Connect(*client), ERROR_NONE);
  EXPECT_EQ(client->GetStatistics()->connectMs, 20u);
  EXPECT_EQ(ethernet.closes, 0);
}

TEST_F(HttpConnect, TheDesktopCanEndEveryWait) {
  // With a desktop installed, each wait polls GetTopWindowStatus; TraceToFile lets the trace show
  // how the wait ended.
  InstalledDesktop() = &desktop;
  TraceToFile();

  // The interface wait: the status becomes the result, and an abort ends the
  // search at once.
  ethernet.states = {1};
  // ERROR_PENDING lets the wait go on; the next status, an abort, ends it, and no other row is
  // asked.
  desktop.statuses = {Error(ERROR_PENDING), Error(ERROR_ABORT)};
  auto client = Client();
  EXPECT_EQ(Connect(*client), ERROR_ABORT);
  EXPECT_EQ(System().layer.asked, (Asked{{DEVICE_ETHERNET, 0}}));
  EXPECT_EQ(TraceText(), "Screen error 8000\n");
  EXPECT_EQ(ethernet.closes, 1);

  // Another status ends this row only.
  desktop.statuses = {Error(7)};
  // Status 7 ends only Ethernet's row; the rows after it have no device, so the search ends with
  // NET_ERROR_NO_INTERFACE and the row is back at 0.
  EXPECT_EQ(Connect(*client), NET_ERROR_NO_INTERFACE);
  EXPECT_EQ(client->GetInterfaceIndex(), 0);

  // The connect wait.
  ethernet.states = {NETIF_UP};
  auto line = ethernet.AddLine(CONN_CONNECTING);
  desktop.statuses = {Error(ERROR_PENDING), Error(9)};
  // The second status, 9, ends the connect wait and becomes the result, and the connection is
  // deleted.
  EXPECT_EQ(Connect(*client), 9u);
  EXPECT_TRUE(line->deleted);

  // Without the desktop, nothing asks it.
  client->SetNoDesktop(true);
  // The count is cleared so it covers only the exchange made with the desktop switched off.
  desktop.statusQueries = 0;
  ethernet.AddLine();
  EXPECT_EQ(Connect(*client), ERROR_NONE);
  EXPECT_EQ(desktop.statusQueries, 0);
}

}  // namespace
