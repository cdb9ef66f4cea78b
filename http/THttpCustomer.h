// THttpCustomer: the HTTP server's side of one connected client. It reads
// the client's requests one at a time and sends it the server's replies
// without ever waiting on the client. Part of the server's module (see
// THttpServer.h), which makes and deletes every customer.
#ifndef KX_HTTP_THTTPCUSTOMER_H
#define KX_HTTP_THTTPCUSTOMER_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/T_BinaryData.h"
#include "http/HttpText.h"
#include "platform/IConnection.h"
#include "platform/IFileSystem.h"
#include "platform/ITimer.h"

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

// Reading. The customer collects what the client sends and recognises one
// request at a time in it:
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
// is not all digits, that exceeds the body limit or that comes twice, any
// Transfer-Encoding (no coding is taken, so the body's end is unknown), and
// any framing that another reader could take another way: a header line
// without a colon, a blank, a tab or another control byte in a header
// name, a line of the head ended by a CR alone or by an LF followed by a
// CR, a NUL byte in a line of the head (RFC 9112 sections 2.2, 5.1 and
// 6.3). Each of these is refused as an invalid header line.
//
// One request at a time: a request waits to be taken (IsRequestReceived),
// then, once taken (ReadRequest, or FlushRequest for a rejected one), waits
// for its reply. Until that reply is queued nothing more is read or
// reported, so replies go out in request order (RFC 9112 section 9.3.2)
// whatever order the caller answers its clients in. While reply bytes
// wait to be sent nothing is read either: the client's further bytes wait
// in the connection. Memory stays bounded by the head and body limits.
//
// A request that asks for the end of the connection is the last one read:
// once its reply has been sent, the connection is closed. It asks so with
// "Connection: close", or by being an HTTP/1.0 request (its request line
// ends in "HTTP/1.0") without "Connection: keep-alive"; the words of
// Connection are compared without regard to case.
//
// The client's name is the value of the current request's "User-Agent"
// header. Header names are compared without regard to case; blanks and tabs
// around a value are not part of it.
//
// Sending. Replies are queued in order and go out as the client's
// connection takes them, through an outgoing buffer of kSendBufferSize
// bytes that is filled from the queued replies: a Send is never repeated
// while it takes nothing, and what it does not take is tried again by the
// next SendWaitingReply. A reply's body may be a file, which is read into
// that buffer as the client takes the bytes, so a reply costs one buffer
// of memory whatever the file's size. A client that takes no byte for
// kSendStallLimitMsec while reply bytes wait is given up (the link counts
// as aborted). A file that ends or fails before the length its reply
// announced ends the connection after the bytes read so far, so the client
// sees the reply cut short, and nothing is queued behind them.
//
// The connection's life is one state:
//   reading    requests are read; a reply may be queued (one the caller
//              sends by name without a request);
//   answering  a request has been taken and waits for its reply: nothing
//              is read, and the reply queued next is that request's;
//   draining   the last reply is on its way (its request asked for the
//              end, or its file gave out): no reply is queued any more,
//              and the connection closes once the buffer has gone;
//   closed     closed down after the last reply, or the link failed.
//
// Made and deleted only by THttpServer. Not copyable: it owns the connection.
class THttpCustomer {
 public:
  static constexpr uint32_t kMaxHeadSize = 8192;            // request line to empty line, line ends included
  static constexpr uint32_t kDefaultMaxBodySize = 1048576;  // 1 MiB
  static constexpr uint32_t kReceiveChunk = 1024;           // most bytes read per step
  // Most bytes read and dropped before a connection is closed down.
  static constexpr uint32_t kMaxDrainSize = 1048576;
  // The outgoing buffer: the most reply bytes copied (or read from a file)
  // ahead of what the client has taken, and the most bytes handed to one
  // Send, so that a large body does not make the socket layer ask for a
  // send buffer of its size. One buffer holds the ends of one reply and the
  // start of the next, so that a reply does not go out in small pieces.
  static constexpr uint32_t kSendBufferSize = 65536;
  // A client that takes no reply byte for this long is given up: 30 s, the
  // bound the socket layer's own sends keep for TCP peers.
  static constexpr uint32_t kSendStallLimitMsec = 30000;

  // Takes ownership of the accepted connection (not null) and of clock (not
  // null), which measures the idle, stall and request times: the customer
  // reads it as a running count of milliseconds (32-bit, wrapping) and
  // never restarts it. Bodies longer than maxBodySize are refused.
  THttpCustomer(IConnection* accepted, ITimer* clock, uint32_t maxBodySize = kDefaultMaxBodySize);
  // The same with a clock made by the system object.
  explicit THttpCustomer(IConnection* accepted, uint32_t maxBodySize = kDefaultMaxBodySize);
  ~THttpCustomer();  // deletes the connection, which closes it, and any file still being sent
  THttpCustomer(const THttpCustomer&) = delete;
  THttpCustomer& operator=(const THttpCustomer&) = delete;

  // One receive step: a connection no longer connected ends the link.
  // Unless a request waits, a reply is awaited or waits to be sent (see
  // above), looks at bytes left from the previous request, then reads at
  // most kReceiveChunk bytes and looks again. A failed receive aborts the
  // link. True when something happened: bytes came, a request was found,
  // the link ended.
  bool TryToReadRawData();

  // Drops the current request (a rejected one, after which the server
  // replies with its error); the bytes of the next request stay.
  void FlushRequest();
  // Marks the current request taken and gives its content: the file name of
  // a GET, the body of a POST (sharing storage with it).
  T_BinaryData ReadRequest();

  // Queue one reply and send what the connection takes at once. A reply
  // answers the request taken (ReadRequest or FlushRequest), if one waits
  // for it. Nothing is queued unless TakesReply and the connection is
  // connected. False when the reply is lost: it was not queued, or the link
  // failed while it was being sent (a connection closed down after its last
  // reply, as asked, has not lost it).
  // The reply bytes as they stand.
  bool DeliverReply(T_BinaryData const& reply);
  // A head followed by a body, both sharing storage with the caller's.
  bool DeliverReply(T_BinaryData const& head, T_BinaryData const& body);
  // A head followed by length bytes of file (not null; read from its
  // current position and deleted once read or given up).
  bool DeliverReply(T_BinaryData const& head, std::unique_ptr<IFileReadable> file, uint32_t length);
  // Sends waiting reply bytes as far as the connection takes them; gives the
  // client up after kSendStallLimitMsec without progress. Called at every
  // polling step. True when bytes went or the link ended.
  bool SendWaitingReply();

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
  // CONN_CONNECTED, the client took nothing for kSendStallLimitMsec, or the
  // connection was closed down after a reply.
  bool IsLinkAborted() const;
  // The same as far as the customer has seen, without asking the connection.
  bool IsClosed() const { return state == State::kClosed; }
  // A reply would be queued now (reading or answering; see DeliverReply).
  bool TakesReply() const { return state == State::kReading || state == State::kAnswering; }
  // Reply bytes wait to be sent.
  bool IsReplyWaiting() const { return !outgoing.empty() || stagedStart < staged.size(); }
  // No request waits to be taken or for its reply, no reply bytes wait, and
  // the connection is not closing.
  bool IsOwedNothing() const { return state == State::kReading && !requestReceived && !IsReplyWaiting(); }
  // How long the customer has owed its client nothing and has received and
  // sent nothing; 0 while it owes something.
  uint32_t GetIdleMsec() const;
  // Bytes of a request have come, and not all of it yet.
  bool IsRequestUnderWay() const { return IsOwedNothing() && rawData.Length() != 0; }
  // TryToReadRawData would read from the connection now.
  bool WantsToRead() const { return state == State::kReading && !requestReceived && !IsReplyWaiting(); }
  // The customer holds its place without progress: it is owed nothing and
  // silent, its request is under way, or its reply waits for the client;
  // msec is how long since it last made progress (a byte of a reply taken,
  // the request begun while its head is incomplete, a byte of its body, or,
  // owed nothing, anything received or sent). A
  // customer whose request waits for the caller, or for the caller's
  // reply, holds its place for the caller: false.
  bool IsHoldingWithoutProgress(uint32_t& msec) const;
  // The descriptor the server watches for this customer (-1: none); the
  // server's own note, kept so that it can take the descriptor out of its
  // poll set before the connection closes it.
  int GetWatchedDescriptor() const { return watchedDescriptor; }
  void SetWatchedDescriptor(int descriptor) { watchedDescriptor = descriptor; }
  // How long since the first byte of the request under way; 0 without one.
  uint32_t GetRequestAgeMsec() const;
  // The same while its head is still incomplete; 0 once the head is whole.
  uint32_t GetHeadAgeMsec() const;
  // A descriptor that becomes readable when the connection has something
  // new for TryToReadRawData; -1 when there is none to poll (it is then
  // to be stepped every time). See IConnection::GetPollDescriptor.
  int GetPollDescriptor() const { return connection->GetPollDescriptor(); }
  // Bytes after a taken request wait to be parsed: the next step has work
  // to do whether or not the connection has anything new.
  bool HasUnparsedBytes() const { return unparsed && state == State::kReading; }
  // Empty for a valid request: "Invalid request type", "No file name or
  // serial number in GET request", "Invalid header line:" directly followed
  // by the line (also for a Content-Length that is not all digits or comes
  // twice, for a Transfer-Encoding, and for a line whose framing is in
  // doubt: see above), "Invalid file name in GET request" (a name with
  // '/', "..", a leading '.' or a control byte: callers open it as a file),
  // "Request head too large", "Request body too large".
  std::string const& GetErrorMessage() const { return errorMessage; }
  HTTP_REQUEST_TYPE GetRequestType() const { return requestType; }

  // The type a request line gives: GET or POST only with "HTTP/1.1" in it.
  static HTTP_REQUEST_TYPE GetRequestTypeFromFirstLine(std::string const& line);
  // Whether a GET's file name may reach callers: not empty, no '/', no "..",
  // not beginning with '.', no byte below 0x20 and no 0x7F.
  static bool IsPlainFileName(std::string const& name);

 private:
  // What the head of a request says, as ReadHead finds it.
  struct RequestHead {
    HTTP_REQUEST_TYPE type = HTTP_REQUEST_INVALID;
    bool haveBadLine = false;
    std::string firstBadLine;    // the first header line that is not acceptable
    bool lengthKnown = true;     // false after a malformed or second Content-Length, any Transfer-Encoding, loose framing
    bool haveLength = false;     // a Content-Length line was read
    bool lengthTooLarge = false;  // a Content-Length beyond 32 bits
    uint32_t bodyLength = 0;
    uint32_t end = 0;            // offset in rawData of the byte after the empty line
    bool http10 = false;
    bool closeAsked = false;      // Connection: close
    bool keepAliveAsked = false;  // Connection: keep-alive

    bool EndsConnection() const { return closeAsked || (http10 && !keepAliveAsked); }
  };

  // One piece of reply: bytes, or (with file) the next fileLeft bytes of a
  // file.
  struct Piece {
    T_BinaryData bytes;
    std::unique_ptr<IFileReadable> file;  // owned; deleted once read or given up
    uint32_t fileLeft = 0;
  };

  // Parses rawData from its start; true when a complete valid request was
  // found. Whether a request of any kind was found is requestReceived.
  // The steps, in order:
  bool ValidateCurrentRequest();
  void SkipLeadingBlankLines();
  // The request line and header lines; false while the head is incomplete.
  bool ReadHead(RequestHead& head);
  // clean: the line's bytes hold no NUL and its end is neither a CR alone
  // nor an LF CR.
  void TakeHeaderLine(std::string const& line, bool clean, RequestHead& head);
  // A line of the head that leaves the framing in doubt.
  static void NoteLooseLine(std::string const& line, RequestHead& head);
  // The request's first error in the order of its parts; empty for none.
  std::string ChooseError(RequestHead const& head) const;
  // Takes the body once it is all there, and reports the request.
  bool TakeBody(RequestHead const& head, std::string const& error);

  // Takes the file name and the serial number from a GET request line.
  void FillFileNameAndSerialNumberFromFirstLine(std::string const& line);
  // Stores one "Name: value" line; false when it has no colon.
  bool AddHeaderLine(std::string const& line);
  // Records the request's error; the request counts as received. Always false.
  bool SetErrorMessage(std::string const& message);
  // Reports a request after which the stream cannot be followed: no further
  // byte is read, and the connection is closed down after the reply.
  bool SetFatalError(std::string const& message);

  enum class State { kReading, kAnswering, kDraining, kClosed };
  enum class Pumped { kNothing, kMoved, kFailed };

  // A request was taken: its reply is awaited.
  void Taken();
  // Queues the pieces of one reply and sends what goes at once; as
  // DeliverReply.
  bool Deliver(Piece first, Piece second);
  void Queue(Piece piece);
  // Sends what the connection takes; closes a drained connection, gives up
  // a stalled one.
  Pumped Pump();
  // Fills the outgoing buffer from the queued pieces, reading files as
  // needed. A file that gives out drops the rest of the queue and drains
  // the connection.
  void Stage();
  // Reads what the client has sent so far, then ends the link: closing with
  // unread bytes resets the connection, which can destroy a reply before
  // the client has read it.
  void CloseDown();
  // The link failed: what waits to be sent goes.
  void Fail();
  uint32_t Now() const { return clock->GetElapsedMsec(); }

  std::unique_ptr<IConnection> connection;  // owned: deleted (and closed) with the customer
  std::unique_ptr<ITimer> clock;            // owned; a running count, never restarted
  uint32_t maxBodySize;
  State state = State::kReading;
  T_BinaryData rawData;  // received bytes not yet part of a reported request
  T_BinaryData content;  // the current request's file name (GET) or body (POST)
  HTTP_REQUEST_TYPE requestType = HTTP_REQUEST_INVALID;
  bool requestReceived = false;
  // The current request is the connection's last: it asked for the end, or
  // left the stream out of step (see SetFatalError).
  bool requestEndsConnection = false;
  // rawData has changed, or a request was taken, since it was last parsed.
  bool unparsed = false;
  bool headComplete = false;  // the last parse found the whole head of the request under way
  uint32_t requestStart = 0;  // Now() at the first byte of the request under way
  uint32_t lastActivity = 0;  // Now() at the last byte received or sent, or when reply bytes began to wait
  std::map<std::string, std::string, http_text::LessNoCase> headers;  // the current request's headers
  std::string errorMessage;
  std::string serialNumber;
  int watchedDescriptor = -1;  // see GetWatchedDescriptor

  // Reply pieces not yet in the outgoing buffer, in order; the first
  // stagedOfFront bytes of the front one's bytes are already in it.
  std::deque<Piece> outgoing;
  uint32_t stagedOfFront = 0;
  // The outgoing buffer: bytes not yet sent are [stagedStart, size()); at
  // most kSendBufferSize; released while nothing waits.
  std::vector<unsigned char> staged;
  size_t stagedStart = 0;
};

#endif  // KX_HTTP_THTTPCUSTOMER_H
