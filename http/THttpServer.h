// The small polled HTTP/1.1 server for terminals: THttpServer listens on its
// network interfaces and hands out requests; THttpCustomer is one connected
// client, reading its requests and sending it replies.
#ifndef KX_HTTP_THTTPSERVER_H
#define KX_HTTP_THTTPSERVER_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "foundation/Error.h"
#include "foundation/T_BinaryData.h"
#include "platform/IConnection.h"
#include "platform/IDevice.h"
#include "platform/IFileSystem.h"
#include "platform/TBufferedConnection.h"

enum HTTP_REQUEST_TYPE {
  HTTP_REQUEST_INVALID = 0,  // no request, or a request line that is not acceptable
  HTTP_REQUEST_GET = 1,
  HTTP_REQUEST_POST = 2,
};

// Reasons of the "500 " replies to rejected requests.
extern const char* const cInvalidRequestType;       // "Invalid request type"
extern const char* const cNoFileNameOrSerialNumber;  // "No file name or serial number in GET request"
extern const char* const cInvalidHeaderLine;        // "Invalid header line:", followed by the line
extern const char* const cInvalidFileName;          // "Invalid file name in GET request"
extern const char* const cRequestHeadTooLarge;      // "Request head too large"
extern const char* const cRequestBodyTooLarge;      // "Request body too large"

// The server side of one accepted client connection. It collects what the
// client sends and recognises one request at a time in it:
//   - a request line that contains "HTTP/1.1" and begins with "GET " or
//     "POST ", header lines "Name: value", and an empty line ending the head;
//   - then a body of Content-Length bytes (none without that header), which
//     is a POST's content and is skipped for any other request;
//   - a GET carries its file name and the terminal's serial number in the
//     request line, as "?name=<file>&terminalSN=<serial> HTTP/1.1", taken
//     as they stand (no percent-decoding).
// Bytes after a request belong to the next one, so requests may be sent
// back to back. Empty lines before a request line are skipped.
//
// A request with an error is reported as received, with the text of the
// first error found (see GetErrorMessage); it too is reported only once all
// of it has arrived, so that one bad request gets exactly one reply. After
// these errors the end of the request is not known, so the connection ends
// after the reply: a head longer than kMaxHeadSize, a Content-Length that
// is not all digits or that exceeds the body limit.
//
// While a request waits to be taken (IsRequestReceived), nothing more is
// read: the client's further bytes wait in the connection, and the waiting
// request is never replaced. Memory stays bounded by the head and body
// limits.
//
// The client's name is the value of the current request's "User-Agent"
// header. Header names are compared without regard to case; blanks and tabs
// around a value are not part of it.
//
// Made and deleted only by THttpServer. Not copyable: it owns the connection.
class THttpCustomer {
 public:
  static constexpr uint32_t kMaxHeadSize = 8192;            // request line to empty line, line ends included
  static constexpr uint32_t kDefaultMaxBodySize = 1048576;  // 1 MiB
  static constexpr uint32_t kReceiveChunk = 1024;           // most bytes read per step
  // Most bytes read and dropped before a connection is closed down.
  static constexpr uint32_t kMaxDrainSize = 1048576;

  // Takes ownership of the accepted connection (not null) and wraps it in a
  // read-ahead connection. Bodies longer than maxBodySize are refused.
  explicit THttpCustomer(IConnection* accepted, uint32_t maxBodySize = kDefaultMaxBodySize);
  ~THttpCustomer();  // deletes the connection, which closes it
  THttpCustomer(const THttpCustomer&) = delete;
  THttpCustomer& operator=(const THttpCustomer&) = delete;

  // One receive step: unless a request waits or the link is down, looks at
  // bytes left from the previous request, then reads at most kReceiveChunk
  // bytes and looks again. A failed receive aborts the link.
  void TryToReadRawData();

  // Drops the current request (a rejected one, after which the server
  // replies with its error); the bytes of the next request stay.
  void FlushRequest();
  // Marks the current request taken and gives its content: the file name of
  // a GET, the body of a POST (sharing storage with it).
  T_BinaryData ReadRequest();
  // Sends all the bytes unless the link is down; a failed send aborts it.
  // After the reply to a request that left the stream out of step, the
  // link is closed down (IsLinkAborted).
  void DeliverReply(T_BinaryData const& reply);

  // The current request's "User-Agent" value, empty without one. It follows
  // the request being read: empty before anything arrived and after
  // FlushRequest, and from the lines read so far while one arrives.
  std::string GetName() const;
  // The "terminalSN" value of the last GET on this connection with a
  // "?name=" in it.
  std::string GetSerialNumber() const { return serialNumber; }
  // A complete request, or a rejected one, waits to be taken.
  bool IsRequestReceived() const { return requestReceived; }
  // A receive or send failed, the connection no longer reports
  // CONN_CONNECTED, or it was closed down after a reply.
  bool IsLinkAborted() const;
  // Empty for a valid request: "Invalid request type", "No file name or
  // serial number in GET request", "Invalid header line:" directly followed
  // by the line (also for a Content-Length that is not all digits),
  // "Invalid file name in GET request" (a name with '/', "..", a leading '.'
  // or a control byte: callers open it as a file), "Request head too large",
  // "Request body too large".
  std::string const& GetErrorMessage() const { return errorMessage; }
  HTTP_REQUEST_TYPE GetRequestType() const { return requestType; }

  // The type a request line gives: GET or POST only with "HTTP/1.1" in it.
  static HTTP_REQUEST_TYPE GetRequestTypeFromFirstLine(std::string const& line);
  // Whether a GET's file name may reach callers: not empty, no '/', no "..",
  // not beginning with '.', no byte below 0x20 and no 0x7F.
  static bool IsPlainFileName(std::string const& name);

 private:
  // Header names compared without regard to case.
  struct NameLess {
    bool operator()(std::string const& a, std::string const& b) const;
  };

  // Parses rawData from its start; true when a complete valid request was
  // found. Whether a request of any kind was found is requestReceived.
  bool ValidateCurrentRequest();
  // Takes the file name and the serial number from a GET request line.
  void FillFileNameAndSerialNumberFromFirstLine(std::string const& line);
  // Stores one "Name: value" line; false when it has no colon.
  bool AddHeaderLine(std::string const& line);
  // Records the request's error; the request counts as received. Always false.
  bool SetErrorMessage(std::string const& message);
  // Reports a request after which the stream cannot be followed: no further
  // byte is read, and the connection is closed down after the reply.
  bool SetFatalError(std::string const& message);

  std::unique_ptr<TBufferedConnection> connection;  // owned: deleted (and closed) with the customer
  uint32_t maxBodySize;
  T_BinaryData rawData;  // received bytes not yet part of a reported request
  T_BinaryData content;  // the current request's file name (GET) or body (POST)
  HTTP_REQUEST_TYPE requestType = HTTP_REQUEST_INVALID;
  bool linkAborted = false;
  bool requestReceived = false;
  // rawData has changed, or a request was taken, since it was last parsed.
  bool unparsed = false;
  // The reported request left the stream out of step (see SetFatalError);
  // closeAfterReply is set when it is flushed, so that the reply to it is
  // the last thing the client gets.
  bool outOfStep = false;
  bool closeAfterReply = false;
  std::map<std::string, std::string, NameLess> headers;  // the current request's headers
  std::string errorMessage;
  std::string serialNumber;
};

// Listens on one port on the TCP socket interface and on the serial network
// interface (each only when it was up at construction), keeps one customer
// per connected client in the order they were accepted, hands out their
// complete requests one at a time and sends replies to clients chosen by
// name. The caller drives it: every GetRequest (and IsCustomerPresent)
// performs one polling step; nothing waits except a reply's send and
// GetTextRequestFromSpecificSender.
//
// Every reply is "HTTP/1.1 ", the status ("200 OK" for a reply of the
// caller, "500 " and the reason for a rejected request), CR LF, then
// "Content-Length: " with the body's length in decimal, CR LF CR LF and the
// body. A reply never closes the connection.
//
// Error codes: ERROR_TIMEOUT, HTTP_SERVER_ERROR_NO_REQUEST,
// HTTP_SERVER_ERROR_NO_CUSTOMER (foundation/ErrorCodes.h).
// Not copyable: it owns its customers and listening connections.
class THttpServer {
 public:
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

  // "200 OK" replies to the first connected customer of that name, whether
  // or not it sent the request answered; a customer whose link fails is
  // dropped and the next of that name tried. ERROR_NONE, or
  // HTTP_SERVER_ERROR_NO_CUSTOMER.
  Error DeliverBinaryReply(std::string const& name, T_BinaryData const& body);
  Error DeliverTextReply(std::string const& name, std::string const& body);
  // The body is the file's bytes from its current position; the file stays
  // open and the caller's.
  Error DeliverFileReply(std::string const& name, IFileReadable* file);

  // After one receive step of every customer.
  bool IsCustomerPresent(std::string const& name);
  void DeleteCustomer(std::string const& name);  // the first of that name; closes its connection
  void ClearCustomers();

  // Customers accepted from now on refuse bodies longer than this
  // (THttpCustomer::kDefaultMaxBodySize until set).
  void SetMaxBodySize(uint32_t bytes) { maxBodySize = bytes; }

 private:
  using Customers = std::list<std::unique_ptr<THttpCustomer>>;

  void Process();
  void CheckNewConnections();
  void ValidateIncomingConnection(INetworkInterface* networkInterface, std::unique_ptr<IConnection>& pending);
  void CheckIncomingData();
  // As GetRequest without the polling step; with a sender, only a request of
  // a customer of that name is taken.
  Error CheckPendingRequest(std::string const* sender, std::string& name, HTTP_REQUEST_TYPE& type,
                            std::string& serialNumber, T_BinaryData& content);
  THttpCustomer* GetCustomerByName(std::string const& name);
  // Sends the reply; false when the customer's link is down afterwards (the
  // caller then removes it).
  bool DeliverHttpReplyToCustomer(THttpCustomer& customer, std::string const& status, T_BinaryData const& body);
  bool DeliverLocalReply(THttpCustomer& customer, std::string const& errorText);

  INetworkInterface* ethernetIf = nullptr;  // not owned: the device layer's
  INetworkInterface* serialIf = nullptr;    // not owned: the device layer's
  unsigned short port;
  std::unique_ptr<IConnection> serialListen;    // owned: pending listening connection on serialIf
  std::unique_ptr<IConnection> ethernetListen;  // owned: pending listening connection on ethernetIf
  Customers customers;                          // owned, in the order they were accepted
  bool running = true;
  uint32_t maxBodySize = THttpCustomer::kDefaultMaxBodySize;
};

#endif  // KX_HTTP_THTTPSERVER_H
