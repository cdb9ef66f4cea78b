// The small polled HTTP/1.1 server for terminals: THttpServer listens on its
// network interfaces and hands out requests; THttpCustomer (THttpCustomer.h)
// is one connected client, reading its requests and sending it replies.
#ifndef KX_HTTP_THTTPSERVER_H
#define KX_HTTP_THTTPSERVER_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/T_BinaryData.h"
#include "http/THttpCustomer.h"
#include "platform/IConnection.h"
#include "platform/IDevice.h"
#include "platform/IFileSystem.h"
#include "platform/ITimer.h"

// Listens on one port on the TCP socket interface and on the serial network
// interface (each only when it was up at construction), keeps one customer
// per connected client in the order they were accepted, hands out their
// complete requests one at a time and sends replies to clients chosen by
// name. The caller drives it: every GetRequest (and IsCustomerPresent)
// performs one polling step; nothing waits on a client, only
// GetTextRequestFromSpecificSender waits for its request.
//
// A polling step asks the system once, with one poll (an epoll set that
// holds the listening connections and every customer's connection), which
// of them have something new; only those are read, so a step costs about
// the same with one silent client or a thousand (connections without a
// descriptor to poll are read at every step). It pauses first
// (ISystem::Idle) only when the step before it found nothing to do, so a
// busy server runs at full speed and an idle one sleeps. Each step accepts
// every client waiting on a listening connection. The time limits below
// are looked at every kSweepMsec.
//
// Places are bounded (SetMaxCustomers). A newcomer to a full server takes
// the place of the customer whose request under way began longest ago, or,
// with none under way, of the one that has owed its client nothing longest;
// only when every customer is owed a reply is the newcomer refused (its
// connection closed at once). A request head must be whole within the head
// time (SetRequestHeadTimeout) from its first byte, or its customer is
// closed, however steadily its bytes come. A customer that has owed its
// client nothing for the idle time (SetIdleTimeout: no request waiting,
// none handed out and unanswered, no reply bytes waiting) is closed.
//
// Requests are handed out from the customers in turn: the customer whose
// request was handed out goes to the back of the list, so one busy client
// cannot keep the others waiting.
//
// Every reply is "HTTP/1.1 ", the status ("200 OK" for a reply of the
// caller, "500 " and the reason for a rejected request), CR LF, then
// "Content-Length: " with the body's length in decimal, CR LF CR LF and the
// body. A reply closes the connection only when its request asked for that
// (see THttpCustomer). Replies go out as the client takes them (see
// THttpCustomer): a client that does not read holds up nobody else, and
// reads no further request until its reply has gone.
//
// Error codes: ERROR_TIMEOUT, HTTP_SERVER_ERROR_NO_REQUEST,
// HTTP_SERVER_ERROR_NO_CUSTOMER, ERROR_BAD_ARGUMENT (foundation/ErrorCodes.h).
// Not copyable: it owns its customers and listening connections.
class THttpServer {
 public:
  static constexpr uint32_t kDefaultMaxCustomers = 64;
  static constexpr uint32_t kDefaultIdleTimeoutMsec = 60000;
  static constexpr uint32_t kDefaultHeadTimeoutMsec = 10000;
  // How often the idle and head times are looked at.
  static constexpr uint32_t kSweepMsec = 10;
  // Most clients accepted on one listening connection in one polling step;
  // the rest wait for the next step.
  static constexpr uint32_t kMaxAcceptsPerStep = 256;
  // Most handed-out requests of clients already gone that are remembered,
  // so that replies to them are not taken for replies to someone else.
  static constexpr uint32_t kMaxForgottenRequests = 256;

  // port 0: the server never listens. serialSelector non-zero: take the
  // DEVICE_USB interface when it is up, else DEVICE_COM when it is up.
  // ethernetSelector: take DEVICE_ETHERNET when it is up. The interfaces
  // belong to the device layer; their state is asked only here.
  THttpServer(unsigned short port, unsigned short serialSelector, bool ethernetSelector);
  virtual ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  void Start();  // accept new clients (the state after construction)
  // Accept no new clients (the listening connections go, so the port is
  // given back); connected ones are still served.
  void Stop();

  // One polling step, then the first complete request in customer order:
  // ERROR_NONE with the client's name, the type, the serial number and the
  // content (GET: the file name; POST: the body), or
  // HTTP_SERVER_ERROR_NO_REQUEST. Rejected requests of customers ahead of it
  // are answered with "500 " on the way.
  virtual Error GetRequest(std::string& name, HTTP_REQUEST_TYPE& type, std::string& serialNumber,
                           T_BinaryData& content);
  // Polls until a request of the client named sender arrives (ERROR_NONE,
  // its content in content) or timeoutMsec pass (ERROR_TIMEOUT). Requests
  // of other clients are left waiting for GetRequest.
  Error GetTextRequestFromSpecificSender(uint32_t timeoutMsec, std::string const& sender,
                                         T_BinaryData& content);

  // "200 OK" replies. A reply for a name answers the oldest request of that
  // name handed out (by GetRequest or GetTextRequestFromSpecificSender) and
  // not yet answered, and goes to the client that sent it; when that client
  // is gone, or its link fails, the reply goes nowhere
  // (HTTP_SERVER_ERROR_NO_CUSTOMER). Only when no request of that name
  // waits for its answer does the reply go to the first connected customer
  // of that name that takes replies (one closing after its last reply
  // takes none); a customer whose link fails is then dropped and the next
  // of that name tried. ERROR_NONE, or HTTP_SERVER_ERROR_NO_CUSTOMER.
  Error DeliverBinaryReply(std::string const& name, T_BinaryData const& body);
  Error DeliverTextReply(std::string const& name, std::string const& body);
  // The body is the file's bytes from its current position to its end; the
  // server takes the file, also on failure, reads it as the client takes
  // the reply and deletes it afterwards. A null file is ERROR_BAD_ARGUMENT
  // and sends nothing. A customer whose link fails while it gets a file
  // reply is dropped, and the reply with it. A file that ends before its
  // length was reached ends its customer's connection after the bytes it
  // gave; nothing more is sent there.
  Error DeliverFileReply(std::string const& name, std::unique_ptr<IFileReadable> file);

  // After one receive step of every customer.
  bool IsCustomerPresent(std::string const& name);
  void DeleteCustomer(std::string const& name);  // the first of that name; closes its connection
  void ClearCustomers();

  // Customers accepted from now on refuse bodies longer than this
  // (THttpCustomer::kDefaultMaxBodySize until set).
  void SetMaxBodySize(uint32_t bytes) { maxBodySize = bytes; }
  // The most customers kept at once (kDefaultMaxCustomers until set; see
  // above for who makes room for a newcomer); customers already there
  // above a lowered limit stay.
  void SetMaxCustomers(uint32_t count) { maxCustomers = count; }
  // How long a customer may owe its client nothing before it is closed
  // (kDefaultIdleTimeoutMsec until set); 0: never.
  void SetIdleTimeout(uint32_t msec) { idleTimeoutMsec = msec; }
  // How long a request head may take from its first byte to its empty line
  // (kDefaultHeadTimeoutMsec until set); 0: for ever.
  void SetRequestHeadTimeout(uint32_t msec) { headTimeoutMsec = msec; }

 private:
  using Customers = std::list<std::unique_ptr<THttpCustomer>>;
  // A request handed out to the caller and not yet answered.
  struct HandedOut {
    THttpCustomer* customer;  // not owned; null once its customer is gone
    std::string name;
  };
  // A reply on its way to a customer.
  struct Reply {
    T_BinaryData head;
    T_BinaryData body;
    std::unique_ptr<IFileReadable> file;  // owned until handed to a customer; the body when set
    uint32_t fileLength = 0;
  };

  void Process();
  // The one poll of a step: which descriptors have something new.
  void PollConnections();
  // Adds the connection's descriptor, if it has one, to the poll set.
  void Watch(IConnection& connection);
  // Whether a connection with this descriptor is worth asking this step.
  bool IsReady(int descriptor) const;
  void CheckNewConnections();
  void ValidateIncomingConnection(INetworkInterface* networkInterface, std::unique_ptr<IConnection>& pending);
  // Makes a customer of an accepted connection (owned from here on), making
  // room for it when the server is full, or closes it when none can be made.
  void Admit(IConnection* accepted);
  // The customer that gives its place to a newcomer, or the end.
  Customers::iterator ChooseMakingRoom();
  void CheckIncomingData();
  // As GetRequest without the polling step; with a sender, only a request of
  // a customer of that name is taken.
  Error CheckPendingRequest(std::string const* sender, std::string& name, HTTP_REQUEST_TYPE& type,
                            std::string& serialNumber, T_BinaryData& content);
  THttpCustomer* GetCustomerByName(std::string const& name);
  // Deletes the customer; its handed-out requests are remembered as
  // forgotten ones.
  Customers::iterator DropCustomer(Customers::iterator customer);
  Error DeliverReplyByName(std::string const& name, Reply reply);
  // Gives the reply to the customer; false when the reply was lost to a
  // link that is down or failed (the caller then drops the customer). A
  // customer closed down after its last reply goes at the next polling step.
  static bool DeliverHttpReplyToCustomer(THttpCustomer& customer, Reply& reply);
  static bool DeliverLocalReply(THttpCustomer& customer, std::string const& errorText);

  INetworkInterface* ethernetIf = nullptr;  // not owned: the device layer's
  INetworkInterface* serialIf = nullptr;    // not owned: the device layer's
  unsigned short port;
  std::unique_ptr<IConnection> serialListen;    // owned: pending listening connection on serialIf
  std::unique_ptr<IConnection> ethernetListen;  // owned: pending listening connection on ethernetIf
  Customers customers;                          // owned, in the order they were accepted
  std::list<HandedOut> handedOut;               // in the order they were handed out
  bool running = true;
  uint32_t maxBodySize = THttpCustomer::kDefaultMaxBodySize;
  uint32_t maxCustomers = kDefaultMaxCustomers;
  uint32_t idleTimeoutMsec = kDefaultIdleTimeoutMsec;
  uint32_t headTimeoutMsec = kDefaultHeadTimeoutMsec;
  // The last step, or a request handed out since, did something: the next
  // step goes on without pausing.
  bool busy = false;
  // Owned: the epoll instance; -1 when none could be made, and every
  // connection is then asked at every step. A descriptor leaves it when
  // it is closed.
  int pollSet = -1;
  std::vector<int> ready;  // the descriptors the step's poll found with something new, ascending
  bool unwatched = false;  // a descriptor could not be added: every connection is asked at every step
  std::unique_ptr<ITimer> sweepClock;  // owned; expires when the time limits are due to be looked at
};

#endif  // KX_HTTP_THTTPSERVER_H
