// Test helper: the HTTP server's tests, run as a copy in a temporary
// directory (the server reaches the one system object of its process, whose
// device layer mounts "Trace" beside the executable). The device layer
// installed here hands out scripted network interfaces that each test
// replaces, and the real TCP socket interface (HttpServerRealClients.cpp).
// Usage: http_server_probe --gtest_filter=<suite>.*
// Exit status 0 when every selected test passed (and at least one ran).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "FakeConnection.h"
#include "FakeFile.h"
#include "ServerProbeSupport.h"
#include "foundation/ErrorCodes.h"
#include "http/THttpServer.h"
#include "platform/ISystem.h"

namespace {

std::string GetFor(std::string const& agent, std::string const& file = "f.bin", std::string const& serial = "42") {
  std::string request = "GET /get?name=" + file + "&terminalSN=" + serial + " HTTP/1.1\r\n";
  if (!agent.empty()) request += "User-Agent: " + agent + "\r\n";
  return request + "\r\n";
}

class Server : public testing::Test {
 protected:
  void SetUp() override {
    ethernet = FakeInterface();
    usb = FakeInterface();
    com = FakeInterface();
    devices.ethernet = &ethernet;
    devices.usb = &usb;
    devices.com = &com;
  }
  void TearDown() override { devices = ProbeDevices{}; }

  // Drives the server until the interface has a listening connection, then
  // lets a client arrive on it and polls until the server has made it a
  // customer.
  std::shared_ptr<FakeLine> Connect(THttpServer& server, FakeInterface& on = ethernet) {
    for (int i = 0; i < 5 && !on.Listening(); ++i) Get(server);
    EXPECT_TRUE(on.Listening());
    if (!on.Listening()) return std::make_shared<FakeLine>();
    std::shared_ptr<FakeLine> line = on.listens.back();
    line->state = CONN_CONNECTED;
    Get(server);
    return line;
  }

  static inline FakeInterface ethernet;
  static inline FakeInterface usb;
  static inline FakeInterface com;
};

TEST_F(Server, PortZeroNeverListens) {
  THttpServer server(0, 1, true);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Get(server).result, HTTP_SERVER_ERROR_NO_REQUEST);
  EXPECT_EQ(ethernet.listenCalls + usb.listenCalls + com.listenCalls, 0);
}

TEST_F(Server, InterfacesAreChosenAtConstruction) {
  const int up = NETIF_UP, down = NETIF_FAILED;
  const struct {
    int usbState, comState;
    unsigned short serialSelector;
    bool ethernetSelector;
    int ethernetListens, usbListens, comListens;
  } cases[] = {
      {up, up, 1, true, 1, 1, 0},     {down, up, 1, true, 1, 0, 1}, {1, up, 2, false, 0, 0, 1},
      {down, down, 1, true, 1, 0, 0}, {up, up, 0, true, 1, 0, 0},   {up, up, 0, false, 0, 0, 0},
  };
  for (auto const& c : cases) {
    ethernet = FakeInterface();
    usb = FakeInterface();
    com = FakeInterface();
    usb.state = c.usbState;
    com.state = c.comState;
    THttpServer server(8080, c.serialSelector, c.ethernetSelector);
    Get(server);
    EXPECT_EQ(ethernet.listenCalls, c.ethernetListens);
    EXPECT_EQ(usb.listenCalls, c.usbListens);
    EXPECT_EQ(com.listenCalls, c.comListens);
    if (c.ethernetListens != 0) {
      EXPECT_EQ(ethernet.lastPort, 8080);
    }
  }
  // The states are asked only at construction.
  ethernet = FakeInterface();
  ethernet.state = NETIF_FAILED;
  THttpServer late(80, 0, true);
  ethernet.state = NETIF_UP;
  Get(late);
  EXPECT_EQ(ethernet.listenCalls, 0);
  THttpServer early(80, 0, true);
  ethernet.state = NETIF_FAILED;
  Get(early);
  EXPECT_EQ(ethernet.listenCalls, 1);
}

TEST_F(Server, ListensAgainAfterEachClientAndAfterAFailure) {
  THttpServer server(80, 1, true);
  Get(server);
  ASSERT_EQ(ethernet.listenCalls, 1);
  ASSERT_EQ(usb.listenCalls, 1);
  Get(server);
  EXPECT_EQ(ethernet.listenCalls, 1);  // still listening: no second Listen

  std::shared_ptr<FakeLine> first = Connect(server);
  std::shared_ptr<FakeLine> second = Connect(server);
  std::shared_ptr<FakeLine> third = Connect(server, usb);
  EXPECT_EQ(ethernet.listenCalls, 3);
  first->Feed(GetFor("A"));
  second->Feed(GetFor("B"));
  third->Feed(GetFor("C"));
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) names.push_back(Poll(server).name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));

  // A listening connection that ends closed is deleted and replaced.
  ethernet.listens.back()->state = CONN_CLOSED;
  Get(server);
  EXPECT_TRUE(ethernet.listens.back()->deleted);
  EXPECT_EQ(ethernet.listenCalls, 3);
  Get(server);
  EXPECT_EQ(ethernet.listenCalls, 4);

  // A failed Listen is tried again at every step.
  ethernet.listens.back()->state = CONN_CLOSED;
  ethernet.failListen = true;
  for (int i = 0; i < 3; ++i) Get(server);  // the first one only deletes the closed connection
  EXPECT_EQ(ethernet.listenCalls, 6);
  ethernet.failListen = false;
  Get(server);
  EXPECT_TRUE(ethernet.Listening());
}

TEST_F(Server, HandsOutRequestsAndSendsRepliesByName) {
  THttpServer server(80, 0, true);
  std::shared_ptr<FakeLine> client = Connect(server);
  client->Feed(GetFor("T1", "a.bin", "77"));
  Request r = Poll(server);
  ASSERT_EQ(r.result, ERROR_NONE);
  EXPECT_EQ(r.name, "T1");
  EXPECT_EQ(r.type, HTTP_REQUEST_GET);
  EXPECT_EQ(r.serial, "77");
  EXPECT_EQ(r.content, "a.bin");
  EXPECT_EQ(Get(server).result, HTTP_SERVER_ERROR_NO_REQUEST);  // handed out once

  EXPECT_EQ(server.DeliverTextReply("T1", "abc"), ERROR_NONE);
  EXPECT_EQ(Sent(*client), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  client->sent.clear();
  EXPECT_EQ(server.DeliverBinaryReply("T1", T_BinaryData()), ERROR_NONE);
  EXPECT_EQ(Sent(*client), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(server.DeliverTextReply("T2", "abc"), HTTP_SERVER_ERROR_NO_CUSTOMER);

  client->Feed("POST /up HTTP/1.1\r\nUser-Agent: T1\r\nContent-Length: 5\r\n\r\n{\"a\"}");
  r = Poll(server);
  ASSERT_EQ(r.result, ERROR_NONE);
  EXPECT_EQ(r.type, HTTP_REQUEST_POST);
  EXPECT_EQ(r.content, "{\"a\"}");
  EXPECT_EQ(r.serial, "77");

  client->sent.clear();
  bool fileDeleted = false;
  auto file = std::make_unique<FakeFile>("filebytes", fileDeleted);
  file->Seek(4);
  EXPECT_EQ(server.DeliverFileReply("T1", std::move(file)), ERROR_NONE);
  EXPECT_EQ(Sent(*client), OkReply("bytes"));
  EXPECT_TRUE(fileDeleted);
  EXPECT_FALSE(client->deleted);
}

// The server takes the file it is given: a caller cannot hand it over and
// keep it too.
static_assert(!std::is_invocable_v<decltype(&THttpServer::DeliverFileReply), THttpServer&, std::string const&,
                                   IFileReadable*>,
              "DeliverFileReply takes the file by std::unique_ptr");

TEST_F(Server, AFileReplyWithoutAFileIsRefusedAndSendsNothing) {
  THttpServer server(80, 0, true);
  std::shared_ptr<FakeLine> client = Connect(server);
  client->Feed(GetFor("T1"));
  ASSERT_EQ(Poll(server).result, ERROR_NONE);
  EXPECT_EQ(server.DeliverFileReply("T1", nullptr), ERROR_BAD_ARGUMENT);
  IFileSystem* const files = ISystem::Instance()->GetDefaultFileSystem();
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(server.DeliverFileReply("T1", std::unique_ptr<IFileReadable>(files->OpenForRead("no such file"))),
            ERROR_BAD_ARGUMENT);
  EXPECT_TRUE(client->sent.empty());
  // The request is still there to be answered.
  EXPECT_EQ(server.DeliverTextReply("T1", "late"), ERROR_NONE);
  EXPECT_EQ(Sent(*client), OkReply("late"));

  // A file reply to nobody deletes the file.
  bool fileDeleted = false;
  EXPECT_EQ(server.DeliverFileReply("nobody", std::make_unique<FakeFile>("x", fileDeleted)),
            HTTP_SERVER_ERROR_NO_CUSTOMER);
  EXPECT_TRUE(fileDeleted);
}

TEST_F(Server, AReplyAfterAFileReplyCutShortGoesNowhere) {
  THttpServer server(80, 0, true);
  std::shared_ptr<FakeLine> client = Connect(server);
  client->Feed(GetFor("T1"));
  ASSERT_EQ(Poll(server).result, ERROR_NONE);
  client->sendWhenEmpty = 0;  // a slow client: the short body waits
  bool fileDeleted = false;
  auto file = std::make_unique<FakeFile>("0123456789", fileDeleted);
  file->reportedLength = 12;
  EXPECT_EQ(server.DeliverFileReply("T1", std::move(file)), ERROR_NONE);
  EXPECT_EQ(server.DeliverTextReply("T1", "REPLY"), HTTP_SERVER_ERROR_NO_CUSTOMER);
  EXPECT_FALSE(client->deleted);  // the short body still goes out
  client->sendWhenEmpty = FakeLine::kTakeAll;
  for (int i = 0; i < 5; ++i) Get(server);
  EXPECT_EQ(Sent(*client), "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n0123456789");
  EXPECT_TRUE(client->deleted);
  EXPECT_TRUE(fileDeleted);
}

TEST_F(Server, RejectedRequestsAheadOfAValidOneAreAnsweredInTheSameCall) {
  THttpServer server(80, 0, true);
  std::shared_ptr<FakeLine> bad1 = Connect(server);
  std::shared_ptr<FakeLine> bad2 = Connect(server);
  std::shared_ptr<FakeLine> good = Connect(server);
  bad1->Feed("GET /x HTTP/1.0\r\nUser-Agent: B1\r\nConnection: keep-alive\r\n\r\n");
  bad2->Feed("GET /x?name=a.bin HTTP/1.1\r\nUser-Agent: B2\r\n\r\n");
  good->Feed(GetFor("G"));
  // Let every customer read its request before one call takes them.
  for (int i = 0; i < 20; ++i) server.IsCustomerPresent("none");
  Request r = Get(server);
  ASSERT_EQ(r.result, ERROR_NONE);
  EXPECT_EQ(r.name, "G");
  EXPECT_EQ(Sent(*bad1), RejectReply("Invalid request type"));
  EXPECT_EQ(Sent(*bad2), RejectReply("No file name or serial number in GET request"));
  EXPECT_TRUE(good->sent.empty());
  EXPECT_FALSE(bad1->deleted);  // a rejected request leaves the connection open
  EXPECT_FALSE(bad2->deleted);

  // The rejected client goes on with a good request.
  bad1->Feed(GetFor("B1"));
  EXPECT_EQ(Poll(server).name, "B1");
  EXPECT_EQ(Sent(*bad1), RejectReply("Invalid request type"));  // and only one error
}

TEST_F(Server, AnOversizedRequestGetsOneErrorAndItsConnectionIsClosed) {
  THttpServer server(80, 0, true);
  std::shared_ptr<FakeLine> client = Connect(server);
  client->Feed("POST /up HTTP/1.1\r\nUser-Agent: T1\r\nContent-Length: 1048577\r\n\r\n");
  EXPECT_EQ(Poll(server).result, HTTP_SERVER_ERROR_NO_REQUEST);
  EXPECT_EQ(Sent(*client), RejectReply("Request body too large"));
  EXPECT_TRUE(client->deleted);
  EXPECT_FALSE(server.IsCustomerPresent("T1"));

  server.SetMaxBodySize(4);
  client = Connect(server);
  client->Feed("POST /up HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(Poll(server).result, HTTP_SERVER_ERROR_NO_REQUEST);
  EXPECT_EQ(Sent(*client), RejectReply("Request body too large"));
  EXPECT_TRUE(client->deleted);
}

TEST_F(Server, AReplyGoesToTheSenderOfTheOldestUnansweredRequestOfThatName) {
  THttpServer server(80, 0, true);
  std::shared_ptr<FakeLine> first = Connect(server);
  std::shared_ptr<FakeLine> second = Connect(server);
  std::shared_ptr<FakeLine> third = Connect(server);
  second->Feed(GetFor("T", "two"));
  ASSERT_EQ(Poll(server).content, "two");
  first->Feed(GetFor("T", "one"));
  ASSERT_EQ(Poll(server).content, "one");
  EXPECT_EQ(server.DeliverTextReply("T", "for two"), ERROR_NONE);
  EXPECT_EQ(server.DeliverTextReply("T", "for one"), ERROR_NONE);
  EXPECT_EQ(Sent(*second), OkReply("for two"));
  EXPECT_EQ(Sent(*first), OkReply("for one"));

  // The sender is gone: its reply goes to nobody else of that name.
  third->Feed(GetFor("T", "three"));
  ASSERT_EQ(Poll(server).content, "three");
  third->state = CONN_CLOSED;
  Get(server);
  EXPECT_TRUE(third->deleted);
  first->sent.clear();
  second->sent.clear();
  EXPECT_EQ(server.DeliverTextReply("T", "for three"), HTTP_SERVER_ERROR_NO_CUSTOMER);
  EXPECT_TRUE(first->sent.empty() && second->sent.empty());
  // Its link fails as the reply goes: the same.
  second->Feed(GetFor("T", "again"));
  ASSERT_EQ(Poll(server).content, "again");
  second->sendWhenEmpty = -1;
  EXPECT_EQ(server.DeliverTextReply("T", "for again"), HTTP_SERVER_ERROR_NO_CUSTOMER);
  EXPECT_TRUE(second->deleted);
  EXPECT_TRUE(first->sent.empty());
}

TEST_F(Server, WithoutAnUnansweredRequestRepliesGoToTheFirstCustomerOfThatName) {
  THttpServer server(80, 0, true);
  std::shared_ptr<FakeLine> first = Connect(server);
  std::shared_ptr<FakeLine> second = Connect(server);
  std::shared_ptr<FakeLine> silent = Connect(server);
  first->Feed(GetFor("T"));
  second->Feed(GetFor("T"));
  ASSERT_EQ(Poll(server).result, ERROR_NONE);
  ASSERT_EQ(Poll(server).result, ERROR_NONE);
  EXPECT_EQ(server.DeliverTextReply("T", "a"), ERROR_NONE);
  EXPECT_EQ(server.DeliverTextReply("T", "b"), ERROR_NONE);
  first->sent.clear();
  second->sent.clear();
  EXPECT_EQ(server.DeliverTextReply("T", "x"), ERROR_NONE);
  EXPECT_EQ(Sent(*first), OkReply("x"));
  EXPECT_TRUE(second->sent.empty());

  // A customer whose link fails is dropped and the next of the name served.
  first->sendWhenEmpty = -1;
  EXPECT_EQ(server.DeliverTextReply("T", "y"), ERROR_NONE);
  EXPECT_TRUE(first->deleted);
  EXPECT_EQ(Sent(*second), OkReply("y"));

  // Without a User-Agent, and before any request, the name is empty.
  EXPECT_TRUE(server.IsCustomerPresent(""));
  EXPECT_EQ(server.DeliverTextReply("", "z"), ERROR_NONE);
  EXPECT_EQ(Sent(*silent), OkReply("z"));
}

TEST_F(Server, StopKeepsServingConnectedClientsButAcceptsNoNewOnes) {
  THttpServer server(80, 0, true);
  std::shared_ptr<FakeLine> client = Connect(server);
  Get(server);
  ASSERT_EQ(ethernet.listenCalls, 2);
  server.Stop();
  EXPECT_TRUE(ethernet.listens.back()->deleted);  // the pending listen goes with the port
  client->Feed(GetFor("T1"));
  EXPECT_EQ(Poll(server).name, "T1");
  EXPECT_EQ(server.DeliverTextReply("T1", "ok"), ERROR_NONE);
  EXPECT_EQ(ethernet.listenCalls, 2);
  server.Start();
  Get(server);
  EXPECT_EQ(ethernet.listenCalls, 3);
  ethernet.listens.back()->state = CONN_CONNECTED;
  Get(server);
  EXPECT_TRUE(server.IsCustomerPresent(""));
  EXPECT_EQ(ethernet.listenCalls, 4);  // listening again at once for the next client
}

TEST_F(Server, EveryWaitingClientIsAcceptedInOneStepWhileThereIsRoom) {
  // The scripted interface lets a client arrive on each new listening
  // connection at once, up to the number given.
  struct CrowdInterface : FakeInterface {
    Error Listen(unsigned short p, IConnection** connection) override {
      const Error result = FakeInterface::Listen(p, connection);
      if (waiting > 0 && *connection != nullptr) {
        --waiting;
        listens.back()->state = CONN_CONNECTED;
      }
      return result;
    }
    int waiting = 0;
  } crowd;
  devices.ethernet = &crowd;
  THttpServer server(80, 0, true);
  server.SetMaxCustomers(5);
  constexpr int kLimitMs = 100;
  server.SetNoProgressLimit(kLimitMs);
  crowd.waiting = 7;
  Get(server);
  // Five accepted; the sixth listening connection holds a client that is
  // not taken in (in a real system it waits in the listening socket's
  // queue), and no customer is closed for it.
  EXPECT_EQ(crowd.listenCalls, 6);
  for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(crowd.listens[i]->deleted) << i;
  // Four of them have their requests handed out: they are owed a reply.
  for (size_t i = 0; i < 4; ++i) crowd.listens[i]->Feed(GetFor("c" + std::to_string(i)));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Poll(server).name, "c" + std::to_string(i));
  EXPECT_EQ(crowd.listenCalls, 6);

  // Once the silent one has made no progress for the limit, it makes room,
  // and only it: those owed a reply keep their places whatever their age.
  const auto start = std::chrono::steady_clock::now();
  while (crowd.listenCalls < 7 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    Get(server);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLimitMs - 10));
  EXPECT_TRUE(crowd.listens[4]->deleted);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(crowd.listens[i]->deleted) << i;
  EXPECT_FALSE(crowd.listens[5]->deleted);
  // A place that frees up takes the next one at once.
  server.DeleteCustomer("c2");
  Get(server);
  EXPECT_EQ(crowd.listenCalls, 8);
  EXPECT_FALSE(crowd.listens[6]->deleted);
  devices.ethernet = &ethernet;
}

// Each client in turn: the customer whose request was handed out waits
// behind the others, though its next request is already there.
TEST_F(Server, CustomersAreServedInTurn) {
  THttpServer server(80, 0, true);
  std::shared_ptr<FakeLine> a = Connect(server);
  std::shared_ptr<FakeLine> b = Connect(server);
  for (int i = 0; i < 3; ++i) {
    a->Feed(GetFor("A", "a" + std::to_string(i)));
    b->Feed(GetFor("B", "b" + std::to_string(i)));
  }
  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) {
    const Request r = Poll(server);
    order.push_back(r.content);
    EXPECT_EQ(server.DeliverTextReply(r.name, "x"), ERROR_NONE);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

TEST_F(Server, WaitingForOneSenderLeavesTheOthersRequests) {
  THttpServer server(80, 0, true);
  std::shared_ptr<FakeLine> a = Connect(server);
  std::shared_ptr<FakeLine> b = Connect(server);
  a->Feed(GetFor("A", "fromA"));
  b->Feed(GetFor("B", "fromB"));
  T_BinaryData content;
  ASSERT_EQ(server.GetTextRequestFromSpecificSender(2000, "B", content), ERROR_NONE);
  EXPECT_EQ(content.ToString(0, cWholeWindow), "fromB");
  Request r = Poll(server);
  EXPECT_EQ(r.name, "A");
  EXPECT_EQ(r.content, "fromA");

  content = T_BinaryData(std::string("kept"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.GetTextRequestFromSpecificSender(100, "B", content), ERROR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));  // millisecond clock
  EXPECT_EQ(content.ToString(0, cWholeWindow), "kept");
}

TEST_F(Server, CustomersGoWithTheirLinkOrWhenDeleted) {
  std::shared_ptr<FakeLine> listening;
  std::vector<std::shared_ptr<FakeLine>> lines;
  {
    THttpServer server(80, 0, true);
    std::shared_ptr<FakeLine> broken = Connect(server);
    broken->FeedResult(-2);
    for (int i = 0; i < 5; ++i) Get(server);
    EXPECT_TRUE(broken->deleted);

    for (const char* name : {"A", "B", "A"}) {
      lines.push_back(Connect(server));
      lines.back()->Feed(std::string("GET /x HTTP/1.1\r\nUser-Agent: ") + name + "\r\n");  // head not ended
    }
    for (int i = 0; i < 10; ++i) server.IsCustomerPresent("B");
    EXPECT_TRUE(server.IsCustomerPresent("A"));
    EXPECT_TRUE(server.IsCustomerPresent("B"));
    server.DeleteCustomer("A");
    EXPECT_TRUE(lines[0]->deleted);
    EXPECT_FALSE(lines[2]->deleted);
    server.DeleteCustomer("nobody");
    server.ClearCustomers();
    EXPECT_FALSE(server.IsCustomerPresent("B"));
    EXPECT_TRUE(lines[1]->deleted && lines[2]->deleted);

    lines.push_back(Connect(server));
    Get(server);
    listening = ethernet.listens.back();
    EXPECT_FALSE(listening->deleted);
  }
  EXPECT_TRUE(lines.back()->deleted);
  EXPECT_TRUE(listening->deleted);
}

}  // namespace

int main(int argc, char** argv) {
  InstallProbeDeviceLayer();
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) return 2;
  return result;
}
