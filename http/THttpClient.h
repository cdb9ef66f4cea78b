// THttpClient: the system's HTTP/1.1 client. It finds a working network
// interface among the device's interfaces by itself, connects to the server
// of its URL through it, posts JSON texts (Post) and downloads files
// (GetFile), and may keep the connection open between requests.
// THttpStatistics holds the figures of the last exchange.
#ifndef KX_HTTP_THTTPCLIENT_H
#define KX_HTTP_THTTPCLIENT_H

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Error.h"
#include "http/TUrl.h"
#include "platform/IDevice.h"
#include "platform/IFileSystem.h"

class ITimer;
class TBufferedConnection;

// Figures of one exchange; the client clears them when an exchange starts.
struct THttpStatistics {
  THttpStatistics() { Clear(); }
  void Clear();

  bool interfaceWasWaitedFor;  // the interface tried last was not up at once
  bool serverAnswered;         // a reply line was read whole
  uint32_t interfaceUpMs;      // from the start of the enable wait to "up"; set only then
  uint32_t connectMs;          // spent in the connect wait, also when it failed
  uint32_t lineReadMs;         // sum over all reply-line reads
  std::string interfaceName;   // display name of the interface row tried last
};

// One row of the interfaces the client tries, in this order.
struct THttpInterfaceRow {
  DEVICE device;               // asked for with index 0
  const char* name;            // display name
  uint32_t enableTimeoutMsec;  // how long it may take to come up
};

constexpr int cPossibleInterfaceCount = 5;
// Ethernet, WiFi, GPRS, USB, COM.
extern const THttpInterfaceRow PossibleInterfaces[cPossibleInterfaceCount];

// The request heads, filled with the document (without its leading '/'),
// the host (without the port), the user agent and, for POST, the body's
// length in bytes.
extern const char* const cStandardHttpPostHeader;
extern const char* const cStandardHttpGetHeader;

// How an exchange goes:
//  - Refused before anything else happens, with no connection, trace line or
//    status text: a URL without host or with port 0, a URL or user agent
//    with a control byte, or a request head longer than kMaxRequestHead
//    (HTTP_ERROR_BAD_URL); a URL whose protocol is "https" (any case:
//    ERROR_NOT_SUPPORTED; nothing here speaks TLS, and the request is not
//    sent in clear text instead).
//  - Connecting (when no connection is kept): the interface search starts at
//    the row that served last and tries each row once; a row is opened and
//    given its enable time-out to come up. A host name is resolved by the
//    interface. The call has kConnectTimeoutMsec to complete. Errors:
//    NET_ERROR_NO_INTERFACE, NET_ERROR_INTERFACE_TIMEOUT,
//    NET_ERROR_INTERFACE_FAILED (cause: the interface's network error), the
//    resolution's own error or NET_ERROR_RESOLVE, HTTP_ERROR_NO_CONNECTION
//    (cause: the error of the failed Call, when it gave one),
//    NET_ERROR_NOT_CONNECTED (still connecting at the time-out), the
//    connection's own error or NET_ERROR_CONNECT_FAILED. A row that failed
//    to come up is closed; after a failed call the search moves on to the
//    next row for the next exchange. An interface that came up stays open.
//  - The request: one Send of head and body (HTTP_ERROR_TRANSFER when not
//    sent whole). When the server ends the connection while the request
//    goes out, the reply it sent before (an early answer) is read and
//    decides the exchange; without one, HTTP_ERROR_TRANSFER.
//  - The reply head: the status line and the header lines, of the final
//    reply and of any interim (1xx) replies before it, all within the
//    reply time-out, however steadily their bytes come; each header line
//    within kLineTimeoutMsec too; each line at most kMaxLine bytes with its
//    CR LF, the heads together and a chunked body's trailer at most
//    kMaxReplyHead bytes each (else HTTP_ERROR_LINE). Interim replies
//    (1xx other than 101) are read and dropped (RFC 9110, 15.2). Only a
//    status line "HTTP?????200" with the three digits ending the line or
//    followed by a blank is success (else HTTP_ERROR_STATUS); a header
//    line without a colon is HTTP_ERROR_HEADER_LINE. Header names and the
//    words of Transfer-Encoding and Connection are compared without regard
//    to case, values without the blanks around them (RFC 9112, 5.1: no
//    blank is needed after the colon).
//  - The body: chunked (last coding of Transfer-Encoding "chunked"), else
//    Content-Length bytes, else everything up to the server's close. A
//    Content-Length or chunk size that is not all digits (hexadecimal for
//    chunks) or does not fit 32 bits, Content-Length values that differ
//    (RFC 9112, 6.3), data after a chunk that does not end with CR LF, a
//    failed receive, a body that stops for kBodyIdleTimeoutMsec or brings
//    fewer bytes than the minimum rate asks (SetMinBodyRate; chunk-size
//    and trailer lines count), and a body beyond its limit are
//    HTTP_ERROR_TRANSFER. The limit: SetMaxBodyInMemory for a body read
//    into memory, SetMaxDownloadSize for a download into a file, and for
//    GetFile the expected size as well when one is given; a body announced
//    beyond it is refused before a byte of it is read, and no more than
//    the limit is ever written.
//  - Afterwards the connection is kept only when the exchange succeeded, the
//    caller asked for keep-alive, the body's end was known from the reply
//    (chunked or Content-Length), and the server did not say "Connection:
//    close" (or, for HTTP/1.0, did say "Connection: keep-alive"). A kept
//    connection is used again only while the server has neither closed it
//    nor sent anything unasked; otherwise the next exchange connects anew.
//    When a kept connection ends under a request before a byte of the reply
//    came, a request without a body (a GET) is sent once more on a new
//    connection; a request with a body never is sent twice: the exchange
//    fails with the error of the first attempt.
//
// Reply text after a failure: the status line (HTTP_ERROR_STATUS), the
// header line (HTTP_ERROR_HEADER_LINE), the part of a body already received
// into the text (failures while reading the body), else empty.
//
// Trace lines go to TSystemTracer; status texts and waits reach the desktop
// only when there is one (never, in this system). A desktop status other
// than ERROR_PENDING ends the interface, connect and reply-line waits and is
// the exchange's result; ERROR_ABORT also ends the interface search.
//
// Not copyable: it owns its connection.
class THttpClient {
 public:
  static constexpr unsigned short kDefaultPort = 80;
  static constexpr uint32_t kConnectTimeoutMsec = 15000;
  static constexpr uint32_t kLineTimeoutMsec = 15000;      // header, chunk-size and trailer lines
  static constexpr uint32_t kBodyIdleTimeoutMsec = 90000;  // without a received body byte
  static constexpr uint32_t kMaxLine = 1024;               // a reply line with its CR LF
  static constexpr uint32_t kMaxReplyHead = 64 * 1024;     // a reply head, and a trailer, with their CR LFs
  static constexpr uint32_t kMaxRequestHead = 1023;        // characters of the formatted head
  static constexpr uint32_t kPortionSize = 4096;           // body bytes per Receive
  static constexpr uint32_t kProgressStep = 5;             // percent between progress texts
  static constexpr uint32_t kDefaultMaxBodyInMemory = 16u * 1024 * 1024;
  static constexpr uint32_t kDefaultMaxDownloadSize = 1u << 30;  // 1 GiB
  // A body must bring at least kDefaultMinBodyBytes in every
  // kDefaultBodyRateWindowMsec, counted from the end of the reply head.
  static constexpr uint32_t kDefaultMinBodyBytes = 1024;
  static constexpr uint32_t kDefaultBodyRateWindowMsec = 30000;
  static constexpr unsigned short kDownloadOpenMode = OPEN_WRITE | OPEN_CREATE | OPEN_TRUNCATE;
  // A download is written to the target's name plus this, and renamed over
  // the target only when it succeeded.
  static constexpr const char* kPartialDownloadSuffix = ".part";

  // The URL text is parsed with kDefaultPort. A null file system stands for
  // the default one (beside the executable); the file system is not owned.
  THttpClient(const std::string& userAgent, const std::string& url, uint32_t replyTimeoutMsec,
              IFileSystem* fileSystem);
  THttpClient(const std::string& userAgent, const TUrl& url, uint32_t replyTimeoutMsec, IFileSystem* fileSystem);
  // Deletes a connection still open.
  virtual ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // Where downloads are written; null stands for the default file system.
  void SetFileSystem(IFileSystem* fileSystem);
  // Parsed with kDefaultPort. A kept connection to another host or port is
  // closed, so no request goes to the previous server.
  void SetURL(const std::string& url);
  // The most bytes of a body that Post (or GetFile without a file name)
  // holds in memory.
  void SetMaxBodyInMemory(uint32_t bytes) { maxBodyInMemory = bytes; }
  // The most bytes GetFile writes into a file.
  void SetMaxDownloadSize(uint32_t bytes) { maxDownloadSize = bytes; }
  // The fewest body bytes each window of windowMsec must bring (minBytes 0
  // or windowMsec 0: no minimum, only kBodyIdleTimeoutMsec).
  void SetMinBodyRate(uint32_t minBytes, uint32_t windowMsec) {
    minBodyBytes = minBytes;
    bodyRateWindowMsec = windowMsec;
  }
  // True keeps the client away from the desktop.
  void SetNoDesktop(bool value) { noDesktop = value; }
  // The client's own record, valid while the client lives.
  THttpStatistics* GetStatistics() { return &statistics; }
  // The row of PossibleInterfaces that the next search tries first.
  int GetInterfaceIndex() const { return interfaceIndex; }
  void SelectNextInterface();

  // Sends the body as JSON with POST (an empty body: a GET of the URL's
  // document) and gives the reply's body in reply.
  Error Post(const std::string& body, std::string& reply, bool keepAlive);
  // Downloads the URL's document into the named file of the client's file
  // system, which is replaced only when the download succeeded and had a
  // body; a failed download leaves an existing file as it was, and its
  // partial file is removed. An empty name reads the body and drops it.
  // expectedSize (0: unknown) paces the progress texts, and a body longer
  // than it fails. The connection is closed afterwards.
  Error GetFile(const std::string& fileName, uint32_t expectedSize);
  // Not supported: ERROR_NOT_SUPPORTED, nothing is sent.
  Error PutFile(const std::string& fileName);

 protected:
  // On success *networkInterface is an interface that is up (owned by the
  // device layer); tests put other choices in place.
  virtual Error SelectNetworkInterface(INetworkInterface** networkInterface);
  Error EnableNetworkInterface(DEVICE id, uint32_t timeoutMsec, INetworkInterface** networkInterface);
  // On success *connection is a new connection the caller owns; else null.
  Error ConnectToHost(TBufferedConnection** connection);
  bool InteractWithDesktop();
  void DisplayStatusMessage(const std::string& message);

  // The whole exchange; an empty file name puts the body into reply.
  Error TalkToServer(const std::string& body, std::string& reply, const std::string& fileName, bool keepAlive);
  // One line ended by CR LF, given without them.
  Error ReadHeaderLine(TBufferedConnection* from, std::string& line, uint32_t timeoutMsec);
  // A line of a head or a trailer within timeoutMsec, its bytes with CR LF
  // added to size: HTTP_ERROR_LINE once size passes kMaxReplyHead.
  Error ReadCountedLine(std::string& line, uint32_t& size, uint32_t timeoutMsec);
  static Error TestHttpReplyCode(const std::string& statusLine);
  // An interim reply's status line: a 1xx code other than 101 (a change of
  // protocol, which this client never asks for).
  static bool IsInterimStatus(const std::string& statusLine);
  // Splits at the first colon; the value keeps its blanks.
  static Error GetAttributeNameAndValue(const std::string& line, std::string& name, std::string& value);
  // The file name in a document "...=NAME&...": the text between the first
  // '=' and the next '&'; empty without them.
  std::string GetFileNameFromUrl() const;

 private:
  // What the status line and header say about the body and the connection.
  struct ReplyHead {
    bool http10 = false;
    bool closeAsked = false;
    bool keepAliveAsked = false;
    bool chunked = false;
    bool transferEncoded = false;  // some Transfer-Encoding was given
    bool lengthKnown = false;      // a Content-Length was given
    uint32_t bodyLength = 0;
    uint32_t size = 0;  // bytes of the head read so far, CR LFs included

    // Takes one header line; HTTP_ERROR_TRANSFER for a bad Content-Length.
    Error Take(const std::string& name, const std::string& value);
    bool EndIsKnown() const { return chunked || (lengthKnown && !transferEncoded); }
    bool ConnectionMayStay() const { return EndIsKnown() && !closeAsked && (!http10 || keepAliveAsked); }
  };
  class Download;

  void Init(IFileSystem* files);
  void Trace(const std::string& line);
  // The kept connection, when the server has neither closed it nor sent
  // anything since the last exchange; else it is dropped.
  bool KeptConnectionUsable();
  // Sends the request on the connection and reads the reply.
  Error Exchange(const std::string& request, std::string& reply, const std::string& fileName, bool& mayKeep);
  Error ReadReply(std::string& reply, const std::string& fileName, bool& mayKeep);
  // The final reply's status line, after any interim replies, which are
  // dropped; their bytes count in headSize.
  Error ReadFinalStatusLine(std::string& status, uint32_t& headSize);
  Error ReadHeader(ReplyHead& head, std::string& reply);
  // What is left of the reply head's time, at most limitMsec.
  uint32_t HeadTimeLeft(uint32_t limitMsec);
  Error ReadBody(const ReplyHead& head, std::string& reply, const std::string& fileName);
  // The next chunk's size; skipLine first reads the CR LF that ends the
  // data of the chunk before.
  Error ReadChunkSize(uint32_t* size, bool skipLine);
  Error ReadTrailer();
  // count body bytes, or with untilClosed everything up to the server's
  // orderly close, into the download's file or (without one) into reply.
  Error ReadBodyBytes(uint32_t count, bool untilClosed, std::string& reply, Download& download);
  void ShowProgress(uint32_t bytes);
  // Counts bytes of the body (chunk-size and trailer lines included) for
  // its minimum rate: HTTP_ERROR_TRANSFER once a window has ended with too
  // few. Called at every receive of the body, also when nothing came.
  Error PaceBody(uint32_t bytes);
  // A desktop status other than ERROR_PENDING, or ERROR_PENDING.
  Error DesktopStatus();

  std::unique_ptr<TBufferedConnection> connection;  // owned; none while not connected
  IFileSystem* fileSystem = nullptr;                // not owned
  TUrl url;
  std::string userAgent;
  uint32_t replyTimeout;
  int interfaceIndex = 0;  // 0 to cPossibleInterfaceCount - 1
  uint32_t expectedSize = 0;
  uint32_t receivedBytes = 0;
  uint32_t lastPercent = 0;
  THttpStatistics statistics;
  bool noDesktop = false;
  uint32_t maxBodyInMemory = kDefaultMaxBodyInMemory;
  uint32_t maxDownloadSize = kDefaultMaxDownloadSize;
  uint32_t minBodyBytes = kDefaultMinBodyBytes;
  uint32_t bodyRateWindowMsec = kDefaultBodyRateWindowMsec;
  // Owned; runs from the start of the reply's status line while its head is
  // read, none otherwise.
  std::unique_ptr<ITimer> headClock;
  // Owned; the current window of the body's minimum rate while a body is
  // read, none otherwise or without a minimum.
  std::unique_ptr<ITimer> bodyWindow;
  uint32_t windowBytes = 0;   // body bytes in the current window
  uint32_t bodyLimit = 0;     // the most bytes the current body may have
  uint32_t bodyReceived = 0;  // bytes of the current body so far, at most bodyLimit
  bool replyByteArrived = false;  // a byte of the current reply has been read
};

#endif  // KX_HTTP_THTTPCLIENT_H
