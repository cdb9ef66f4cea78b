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
#include "platform/IPollSet.h"
#include "platform/ITimer.h"

// Listens on one port on the TCP socket interface and on the serial network
// interface (each only when it was up at construction), keeps one customer
// per connected client in the order they were accepted, hands out their
// complete requests one at a time and sends replies to clients chosen by
// name. The caller drives it: every GetRequest (and IsCustomerPresent)
// performs one polling step; nothing waits on a client, only
// GetTextRequestFromSpecificSender waits for its request.
//
// A polling step waits once, in the server's poll set (IPollSet), until a
// listening connection or a customer's connection has something for it,
// its nearest time limit is due, or the step's wait (SetStepWait) is over,
// whichever comes first; it does not wait at all while work is at hand
// (a request found, a reply given, bytes left to parse). Then only the
// connections that are ready are read or written: a customer is watched
// for reading while it reads requests and for writing while reply bytes
// wait, so a step costs about the same with one silent client or a
// thousand. (Connections without a descriptor to poll are stepped every
// time, and a step then waits at most 1 ms.) Each step accepts every
// client waiting on a listening connection while there is room. The time
// limits below are looked at every kSweepMsec while there are customers.
//
// Places are bounded (SetMaxCustomers; kDefaultMaxCustomers, or fewer
// when the process's descriptor limit would not hold that many). Above the
// bound, newcomers wait in the system's queue of the listening socket,
// unaccepted; room is made for one only from a customer that holds its
// place without progress (THttpCustomer::IsHoldingWithoutProgress) for at
// least SetNoProgressLimit: the one without progress longest goes. A
// customer whose reply moves, whose request is being sent, or whose
// request waits for the caller or the caller's reply never makes room. A
// request head must be whole within the head time (SetRequestHeadTimeout)
// from its first byte, or its customer is closed, however steadily its
// bytes come. A customer that has owed its client nothing for the idle
// time (SetIdleTimeout: no request waiting, none handed out and unanswered,
// no reply bytes waiting) is closed.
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
  static constexpr uint32_t kDefaultMaxCustomers = 1024;
  // Descriptors left to the rest of the process when the default bound is
  // fitted to the descriptor limit; each customer takes two (its socket
  // and its traffic log).
  static constexpr uint32_t kReservedDescriptors = 64;
  static constexpr uint32_t kDescriptorsPerCustomer = 2;
  static constexpr uint32_t kDefaultIdleTimeoutMsec = 60000;
  static constexpr uint32_t kDefaultHeadTimeoutMsec = 10000;
  static constexpr uint32_t kDefaultNoProgressLimitMsec = 1000;
  static constexpr uint32_t kDefaultStepWaitMsec = 100;
  // How often the idle, head, stall and no-progress times are looked at.
  static constexpr uint32_t kSweepMsec = 50;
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
  // The most customers kept at once (see above for the default and for
  // who makes room for a newcomer); customers already there above a
  // lowered limit stay.
  void SetMaxCustomers(uint32_t count) { maxCustomers = count; }
  // How long a customer must have held its place without progress before
  // a newcomer to a full server may take it (kDefaultNoProgressLimitMsec
  // until set).
  void SetNoProgressLimit(uint32_t msec) { noProgressLimitMsec = msec; }
  // The longest one polling step waits when nothing is at hand
  // (kDefaultStepWaitMsec until set); 0: it only looks.
  void SetStepWait(uint32_t msec) { stepWaitMsec = msec; }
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

  // One polling step, waiting at most waitMsec for something to do.
  void Process(uint32_t waitMsec);
  // The one wait of a step: which descriptors have something new.
  void PollConnections(uint32_t waitMsec);
  // Watches the descriptor for interest (0: forgets it); *watched is the
  // descriptor watched so far for the same owner, -1 for none.
  void WatchDescriptor(int descriptor, uint32_t interest, int* watched);
  // Watches the customer's connection for what it waits for now.
  void Rewatch(THttpCustomer& customer);
  // Whether a connection with this descriptor is worth asking this step.
  bool IsReady(int descriptor, uint32_t events = IPollSet::kReadable) const;
  void CheckNewConnections();
  void ValidateIncomingConnection(INetworkInterface* networkInterface, std::unique_ptr<IConnection>& pending,
                                  int& watched);
  // Takes the pending listening connection out of the poll set and deletes it.
  void DropPending(std::unique_ptr<IConnection>& pending, int& watched);
  // Makes a customer of an accepted connection (owned from here on).
  void Admit(IConnection* accepted);
  bool IsFull() const { return customers.size() >= maxCustomers; }
  // The customer that gives its place to a newcomer (without progress for
  // noProgressLimitMsec at least, longest of all), or the end; soonestMsec,
  // when given, becomes the time until the next one could, kForever for
  // none.
  Customers::iterator ChooseMakingRoom(uint32_t* soonestMsec = nullptr);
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
  uint32_t maxCustomers;  // kDefaultMaxCustomers within the descriptor limit, until set
  uint32_t noProgressLimitMsec = kDefaultNoProgressLimitMsec;
  uint32_t stepWaitMsec = kDefaultStepWaitMsec;
  uint32_t idleTimeoutMsec = kDefaultIdleTimeoutMsec;
  uint32_t headTimeoutMsec = kDefaultHeadTimeoutMsec;
  // The last step, or a request handed out or a reply given since, did
  // something: the next step does not wait.
  bool busy = false;
  // Owned; none when the system could not make one: every connection is
  // then asked at every step, which pauses first (ISystem::Idle).
  std::unique_ptr<IPollSet> pollSet;
  int ethernetListenWatched = -1;  // the descriptor watched for ethernetListen, -1: none
  int serialListenWatched = -1;    // the descriptor watched for serialListen, -1: none
  // A connection without a descriptor (withoutDescriptor: seen in the
  // step), or one the poll set refused (unwatched, from then on), is
  // stepped every time: steps then wait at most kUnwatchedWaitMsec.
  bool withoutDescriptor = false;
  bool unwatched = false;
  static constexpr uint32_t kUnwatchedWaitMsec = 1;
  // Full, with nobody to make room yet: when the first could (kForever: none).
  uint32_t roomInMsec = IPollSet::kForever;
  std::unique_ptr<ITimer> sweepClock;  // owned; expires when the time limits are due to be looked at
};

#endif  // KX_HTTP_THTTPSERVER_H
