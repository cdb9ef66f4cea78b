// The HTTP client: interface search, connection set-up, and the exchange of
// one request and its reply.
#include "http/THttpClient.h"

#include <algorithm>
#include <cstdio>

#include "foundation/ErrorCodes.h"
#include "foundation/FormatConverters.h"
#include "http/HttpText.h"
#include "platform/IConnection.h"
#include "platform/ISystem.h"
#include "platform/ITimer.h"
#include "platform/No_desktop.h"
#include "platform/TBufferedConnection.h"
#include "platform/TSysTracer.h"
#include "platform/TSysUtil.h"

const THttpInterfaceRow PossibleInterfaces[cPossibleInterfaceCount] = {
    {DEVICE_ETHERNET, "Ethernet", 5000},
    {DEVICE_WIFI, "WiFi", 5000},
    {DEVICE_GPRS, "GPRS", 80000},
    {DEVICE_USB, "USB", 3000},
    {DEVICE_COM, "COM", 3000},
};

const char* const cStandardHttpPostHeader =
    "POST /%s HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\nUser-Agent: %s\r\n"
    "Accept: application/json, application/*+json\r\nContent-type: application/json;charset=UTF-8\r\n"
    "Content-Length: %lu\r\n\r\n";
const char* const cStandardHttpGetHeader =
    "GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\nUser-Agent: %s\r\n"
    "Accept: application/octet-stream\r\nContent-Type: application/octet-stream\r\n\r\n";

namespace {

using http_text::EqualsNoCase;
using http_text::ForEachWord;
using http_text::IsBlank;
using http_text::kCR;
using http_text::kLF;
using http_text::ParseDecimal;
using http_text::TrimBlanks;

// Status texts for the desktop, in code page 1251.
const char* const kSendingText = "\xCE\xF2\xEF\xF0\xE0\xE2\xEA\xE0";  // "Отправка"
const char* const kReceivingText = "\xCF\xF0\xE8\xE5\xEC";            // "Прием"
const char* const kDoneText = "\xC3\xEE\xF2\xEE\xE2\xEE";             // "Готово"

constexpr char kHeaderSeparator = ':';
const char* const kSecureProtocol = "https";
const char* const kHttp10 = "HTTP/1.0";

// The status line: "HTTP", the version, a blank, the three digits of the
// code at kCodeAt, then the end of the line or a blank and the reason.
constexpr std::string::size_type kMinStatusLine = 12;
constexpr std::string::size_type kCodeAt = 9;
constexpr int kContinue = 100;
constexpr int kSwitchingProtocols = 101;
constexpr int kFirstFinal = 200;

// The status line's code, or -1 when the line is no status line.
int StatusCode(const std::string& line) {
  if (line.size() < kMinStatusLine || line.compare(0, 4, "HTTP") != 0) return -1;
  if (line.size() > kCodeAt + 3 && line[kCodeAt + 3] != ' ') return -1;
  int code = 0;
  for (std::string::size_type i = kCodeAt; i < kCodeAt + 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk-size line: one or more hexadecimal digits giving a number that
// fits 32 bits, then nothing, or a chunk extension after ';' (blanks may
// come before it).
bool ParseChunkSize(const std::string& line, uint32_t& size) {
  uint64_t n = 0;
  std::string::size_type i = 0;
  for (; i < line.size() && HexDigitValue(line[i]) >= 0; ++i) {
    n = n * 16 + static_cast<uint64_t>(HexDigitValue(line[i]));
    if (n > UINT32_MAX) return false;
  }
  if (i == 0) return false;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i < line.size() && line[i] != ';') return false;
  size = static_cast<uint32_t>(n);
  return true;
}

// The bytes a reply line took on the wire, with its CR LF.
uint32_t LineSize(const std::string& line) { return static_cast<uint32_t>(line.size()) + 2; }

}  // namespace

void THttpStatistics::Clear() {
  interfaceWasWaitedFor = false;
  serverAnswered = false;
  interfaceUpMs = 0;
  connectMs = 0;
  lineReadMs = 0;
  interfaceName.clear();
}

// The file a download goes to: opened on the first body byte under the
// target's name plus kPartialDownloadSuffix, and when the download is over
// renamed over the target after a success, erased after a failure. Without
// a target name there is no file and the body goes to the reply text.
class THttpClient::Download {
 public:
  Download(IFileSystem* fileSystem, const std::string& target)
      : fileSystem(fileSystem), target(target), partial(target + kPartialDownloadSuffix) {}
  ~Download() { (void)Finish(Error(HTTP_ERROR_TRANSFER)); }  // unfinished: erase the partial file
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  bool Wanted() const { return !target.empty(); }
  IFileWritable* File() const { return file.get(); }

  Error Open() {
    if (file) return Error(ERROR_NONE);
    if (fileSystem != nullptr) file.reset(fileSystem->OpenForWrite(partial.c_str(), kDownloadOpenMode));
    return Error(file ? ERROR_NONE : HTTP_ERROR_FILE_OPEN);
  }

  // Closes the file and puts it in place after a success (the rename's
  // error, if any, becomes the result); erases it otherwise.
  Error Finish(const Error& result) {
    if (!file) return result;
    file.reset();
    Error finished = result;
    if (finished == 0) finished = fileSystem->RenameFile(partial.c_str(), target.c_str());
    if (finished != 0) (void)fileSystem->EraseFile(partial.c_str());  // best effort: the failure is the result
    return finished;
  }

 private:
  IFileSystem* fileSystem;  // not owned
  std::string target;
  std::string partial;
  std::unique_ptr<IFileWritable> file;  // owned; open from the first body byte to Finish
};

THttpClient::THttpClient(const std::string& userAgent, const std::string& urlText, uint32_t replyTimeoutMsec,
                         IFileSystem* files)
    : url(urlText, kDefaultPort), userAgent(userAgent), replyTimeout(replyTimeoutMsec) {
  Init(files);
}

THttpClient::THttpClient(const std::string& userAgent, const TUrl& serverUrl, uint32_t replyTimeoutMsec,
                         IFileSystem* files)
    : url(serverUrl), userAgent(userAgent), replyTimeout(replyTimeoutMsec) {
  Init(files);
}

THttpClient::~THttpClient() = default;

void THttpClient::Init(IFileSystem* files) {
  SetFileSystem(files);
  statistics.Clear();
}

void THttpClient::SetFileSystem(IFileSystem* files) { fileSystem = files != nullptr ? files : SysUtil::DefaultFS(); }

void THttpClient::SetURL(const std::string& urlText) {
  TUrl next(urlText, kDefaultPort);
  if (next.GetHost() != url.GetHost() || next.GetPort() != url.GetPort()) connection.reset();
  url = next;
}

void THttpClient::SelectNextInterface() { interfaceIndex = (interfaceIndex + 1) % cPossibleInterfaceCount; }

bool THttpClient::InteractWithDesktop() { return IDesktop::Instance() != nullptr && !noDesktop; }

void THttpClient::DisplayStatusMessage(const std::string& message) {
  if (InteractWithDesktop()) IDesktop::Instance()->DisplayStatusMessage(message, statistics.interfaceName);
}

Error THttpClient::DesktopStatus() {
  if (!InteractWithDesktop()) return Error(ERROR_PENDING);
  return IDesktop::Instance()->GetTopWindowStatus();
}

void THttpClient::Trace(const std::string& line) {
  TSystemTracer* tracer = TSystemTracer::Instance();
  if (tracer->IsEnabled()) tracer->LogData(TSysTraceLine(line));
}

// ---------------------------------------------------------------------------
// Interfaces and connection set-up

Error THttpClient::SelectNetworkInterface(INetworkInterface** networkInterface) {
  Error result(NET_ERROR_NO_INTERFACE);
  for (int attempt = 0; attempt < cPossibleInterfaceCount; ++attempt) {
    *networkInterface = nullptr;
    const THttpInterfaceRow& row = PossibleInterfaces[interfaceIndex];
    statistics.interfaceName = row.name;
    result = EnableNetworkInterface(row.device, row.enableTimeoutMsec, networkInterface);
    if (result == ERROR_NONE || result == ERROR_ABORT) return result;
    SelectNextInterface();
  }
  return result;
}

Error THttpClient::EnableNetworkInterface(DEVICE id, uint32_t timeoutMsec, INetworkInterface** networkInterface) {
  ISystem* system = ISystem::Instance();
  INetworkInterface* candidate = dynamic_cast<INetworkInterface*>(system->GetDeviceLayer()->GetDevice(id, 0));
  *networkInterface = candidate;
  if (candidate == nullptr) return Error(NET_ERROR_NO_INTERFACE);

  statistics.interfaceWasWaitedFor = false;
  (void)candidate->Open();  // the state below tells whether it worked
  Error wait(ERROR_PENDING);
  std::unique_ptr<ITimer> timer(system->CreateTimer(timeoutMsec));
  int state = candidate->GetCurrentState();
  while (state != NETIF_UP && state != NETIF_FAILED && !timer->IsExpired() && wait == ERROR_PENDING) {
    statistics.interfaceWasWaitedFor = true;
    state = candidate->GetCurrentState();
    wait = DesktopStatus();
    if (wait != ERROR_PENDING) Trace("Screen error " + IntToStdString(static_cast<uint32_t>(wait.Code())) + "\n");
    system->Idle();
  }
  if (state == NETIF_UP) statistics.interfaceUpMs = timer->GetElapsedMsec();

  Error result = wait;
  if (wait == ERROR_PENDING) {
    if (state == NETIF_UP) {
      result = Error(ERROR_NONE);
    } else if (state == NETIF_FAILED) {
      result = Error(NET_ERROR_INTERFACE_FAILED);
      result.AddSubError(candidate->GetNetworkError());
    } else {
      result = Error(NET_ERROR_INTERFACE_TIMEOUT);
    }
  }
  if (result != ERROR_NONE) {
    candidate->Close();
    *networkInterface = nullptr;
  }
  return result;
}

Error THttpClient::ConnectToHost(TBufferedConnection** out) {
  *out = nullptr;
  INetworkInterface* networkInterface = nullptr;
  Error result = SelectNetworkInterface(&networkInterface);
  if (result != ERROR_NONE) return result;

  uint32_t address = url.GetAddr();
  if (address == 0) {
    const Error resolved = networkInterface->ResolveAddressUsingDNS(url.GetHost().c_str(), &address);
    if (address == 0) return resolved != ERROR_NONE ? resolved : Error(NET_ERROR_RESOLVE);
  }

  ISystem* system = ISystem::Instance();
  std::unique_ptr<ITimer> timer(system->CreateTimer(kConnectTimeoutMsec));
  const bool secure = url.GetProtocol() == kSecureProtocol;
  IConnection* called = nullptr;
  const Error callResult =
      networkInterface->Call(TNetworkHostParam(address, url.GetPort(), secure, nullptr, nullptr), &called);
  std::unique_ptr<IConnection> raw(called);  // owned here until the buffered connection takes it
  if (!raw) {
    networkInterface->Close();
    SelectNextInterface();
    Error noConnection(HTTP_ERROR_NO_CONNECTION);
    if (callResult != ERROR_NONE) noConnection.AddSubError(callResult);
    return noConnection;
  }

  Error wait(ERROR_PENDING);
  while (!timer->IsExpired() && raw->GetState() == CONN_CONNECTING && wait == ERROR_PENDING) {
    system->Idle();
    wait = DesktopStatus();
  }
  const CONNSTATE state = raw->GetState();
  if (state == CONN_CONNECTED) {
    result = Error(ERROR_NONE);
  } else if (state == CONN_CLOSED && wait == ERROR_PENDING) {
    result = raw->GetLastError();
    if (result == ERROR_NONE) result = Error(NET_ERROR_CONNECT_FAILED);
  } else if (wait == ERROR_PENDING) {
    result = Error(NET_ERROR_NOT_CONNECTED);
  } else {
    result = wait;
  }
  statistics.connectMs = timer->GetElapsedMsec();

  if (result != ERROR_NONE) {
    raw.reset();
    networkInterface->Close();
    SelectNextInterface();
  } else {
    *out = new TBufferedConnection(raw.release(), TBufferedConnection::kNetworkStallLimitMsec);
  }
  return result;
}

// ---------------------------------------------------------------------------
// The exchange

Error THttpClient::Post(const std::string& body, std::string& reply, bool keepAlive) {
  expectedSize = 0;
  receivedBytes = 0;
  lastPercent = 0;
  return TalkToServer(body, reply, std::string(), keepAlive);
}

Error THttpClient::GetFile(const std::string& fileName, uint32_t expected) {
  expectedSize = expected;
  receivedBytes = 0;
  lastPercent = 0;
  std::string scratch;
  return TalkToServer(std::string(), scratch, fileName, false);
}

Error THttpClient::PutFile(const std::string&) { return Error(ERROR_NOT_SUPPORTED); }

bool THttpClient::KeptConnectionUsable() {
  if (!connection) return false;
  // The read-ahead connection answers the first small read of an empty
  // buffer with 0 while it refills: only the second read tells.
  bool usable = connection->GetState() == CONN_CONNECTED;
  unsigned char probe = 0;
  for (int read = 0; usable && read < 2; ++read) usable = connection->Receive(&probe, 1) == 0;
  if (!usable) connection.reset();
  return usable;
}

Error THttpClient::TalkToServer(const std::string& body, std::string& reply, const std::string& fileName,
                                bool keepAlive) {
  statistics.Clear();
  reply.clear();
  if (!url.IsValidSymbolicAddress() || HasControlByte(userAgent)) return Error(HTTP_ERROR_BAD_URL);
  if (EqualsNoCase(url.GetProtocol(), kSecureProtocol)) return Error(ERROR_NOT_SUPPORTED);

  char head[kMaxRequestHead + 1];
  const std::string doc = url.GetDoc();
  const std::string host = url.GetHost();
  const int headLength =
      body.empty() ? std::snprintf(head, sizeof head, cStandardHttpGetHeader, doc.c_str(), host.c_str(),
                                   userAgent.c_str())
                   : std::snprintf(head, sizeof head, cStandardHttpPostHeader, doc.c_str(), host.c_str(),
                                   userAgent.c_str(), static_cast<unsigned long>(body.size()));
  if (headLength < 0 || static_cast<uint32_t>(headLength) > kMaxRequestHead) return Error(HTTP_ERROR_BAD_URL);

  const std::string request = std::string(head, static_cast<size_t>(headLength)) + body;
  auto connect = [this] {
    TBufferedConnection* made = nullptr;
    const Error connected = ConnectToHost(&made);
    connection.reset(made);
    Trace("Connecting to " + url.GetFullUrl() + ", result=" +
          IntToStdString(static_cast<uint32_t>(connected.Code())) + "\n\n");
    return connected;
  };
  const bool reused = KeptConnectionUsable();
  Error result(ERROR_NONE);
  if (reused) {
    Trace("Connecting to " + url.GetFullUrl() + ", result=0\n\n");
  } else {
    result = connect();
  }
  if (result != ERROR_NONE) return result;

  bool mayKeep = false;
  result = Exchange(request, reply, fileName, mayKeep);
  // A server may close a kept connection at any moment, also just as the
  // request goes out; when nothing of a reply came, a request without a
  // body is sent once more on a new connection (as curl does). One with a
  // body never is: the server may have read it and acted on it before it
  // closed, and a payment must not be made twice (RFC 9110, 9.2.2).
  if (reused && body.empty() && result != ERROR_NONE && !replyByteArrived &&
      connection->GetState() == CONN_CLOSED) {
    reply.clear();
    result = connect();
    if (result != ERROR_NONE) return result;
    result = Exchange(request, reply, fileName, mayKeep);
  }
  DisplayStatusMessage(kDoneText);
  if (connection && (result != ERROR_NONE || !keepAlive || !mayKeep)) connection.reset();
  Trace("\n\nDisconnected.\n\n\n\n");
  return result;
}

Error THttpClient::Exchange(const std::string& request, std::string& reply, const std::string& fileName,
                           bool& mayKeep) {
  replyByteArrived = false;
  DisplayStatusMessage(kSendingText);
  const int sent =
      connection->Send(reinterpret_cast<const unsigned char*>(request.data()), static_cast<uint32_t>(request.size()));
  Trace("Sent:\n-----\n" + request + "\n\n");
  DisplayStatusMessage(kReceivingText);
  Trace("Received:\n---------\n");
  if (sent >= 0 && static_cast<size_t>(sent) == request.size()) return ReadReply(reply, fileName, mayKeep);
  // A server may answer before it has read the whole request, and close
  // (RFC 9112, 9.5): the sending failed, and the answer that came is the
  // reply. Without a byte of one, the request was not sent whole.
  if (connection->GetState() != CONN_CLOSED) return Error(HTTP_ERROR_TRANSFER);
  const Error answered = ReadReply(reply, fileName, mayKeep);
  mayKeep = false;
  return replyByteArrived ? answered : Error(HTTP_ERROR_TRANSFER);
}

Error THttpClient::ReadReply(std::string& reply, const std::string& fileName, bool& mayKeep) {
  // However steadily its lines come, the head is over within the reply
  // time-out.
  headClock.reset(ISystem::Instance()->CreateTimer(replyTimeout));
  std::string status;
  ReplyHead head;
  Error result = ReadFinalStatusLine(status, head.size);
  if (result == ERROR_NONE) {
    result = TestHttpReplyCode(status);
    if (result != ERROR_NONE) reply = status;
  }
  if (result == ERROR_NONE) {
    head.http10 = status.compare(0, std::char_traits<char>::length(kHttp10), kHttp10) == 0;
    result = ReadHeader(head, reply);
  }
  headClock.reset();
  if (result == ERROR_NONE) result = ReadBody(head, reply, fileName);
  mayKeep = head.ConnectionMayStay();
  return result;
}

Error THttpClient::ReadFinalStatusLine(std::string& status, uint32_t& headSize) {
  for (;;) {
    Error result = ReadHeaderLine(connection.get(), status, HeadTimeLeft(replyTimeout));
    if (result != ERROR_NONE) return result;
    Trace(status + "\n");
    headSize += LineSize(status);
    if (headSize > kMaxReplyHead) return Error(HTTP_ERROR_LINE);
    if (!IsInterimStatus(status)) return Error(ERROR_NONE);
    // An interim reply (100 Continue, 103 Early Hints, ...): its header
    // lines say nothing about the final reply.
    std::string line;
    do {
      result = ReadCountedLine(line, headSize, HeadTimeLeft(kLineTimeoutMsec));
      if (result != ERROR_NONE) return result;
      Trace(line + "\n");
    } while (!line.empty());
  }
}

uint32_t THttpClient::HeadTimeLeft(uint32_t limitMsec) {
  const uint32_t elapsed = headClock->GetElapsedMsec();
  const uint32_t left = elapsed < replyTimeout ? replyTimeout - elapsed : 0;
  return std::min(left, limitMsec);
}

Error THttpClient::ReadHeaderLine(TBufferedConnection* from, std::string& line, uint32_t timeoutMsec) {
  ISystem* system = ISystem::Instance();
  std::unique_ptr<ITimer> timer(system->CreateTimer(timeoutMsec));
  Error result(HTTP_ERROR_LINE);
  bool ended = false;  // a CR LF came, or the desktop ended the wait
  line.clear();
  unsigned char buffer[kMaxLine];
  uint32_t count = 0;
  do {
    const int n = from->Receive(buffer + count, 1);
    if (n < 0) break;
    const Error paced = PaceBody(static_cast<uint32_t>(n));
    if (paced != ERROR_NONE) {
      result = paced;
      break;
    }
    if (n == 0) {
      system->Idle();
      const Error status = DesktopStatus();
      if (status != ERROR_PENDING) {
        result = status;
        ended = true;
      }
    } else {
      replyByteArrived = true;
      if (count > 0 && buffer[count - 1] == kCR && buffer[count] == kLF) {
        result = Error(ERROR_NONE);
        line.assign(reinterpret_cast<const char*>(buffer), count - 1);
        ended = true;
      }
      ++count;
    }
  } while (!ended && count < kMaxLine && !timer->IsExpired());
  if (result == ERROR_NONE) statistics.serverAnswered = true;
  statistics.lineReadMs += timer->GetElapsedMsec();
  return result;
}

Error THttpClient::TestHttpReplyCode(const std::string& statusLine) {
  return Error(StatusCode(statusLine) == kFirstFinal ? ERROR_NONE : HTTP_ERROR_STATUS);
}

bool THttpClient::IsInterimStatus(const std::string& statusLine) {
  const int code = StatusCode(statusLine);
  return code >= kContinue && code < kFirstFinal && code != kSwitchingProtocols;
}

Error THttpClient::GetAttributeNameAndValue(const std::string& line, std::string& name, std::string& value) {
  // The value may follow the colon with or without blanks (RFC 9112, 5.1).
  const std::string::size_type separator = line.find(kHeaderSeparator);
  if (separator == std::string::npos) return Error(HTTP_ERROR_HEADER_LINE);
  name = line.substr(0, separator);
  value = line.substr(separator + 1);
  return Error(ERROR_NONE);
}

Error THttpClient::ReplyHead::Take(const std::string& name, const std::string& rawValue) {
  const std::string value = TrimBlanks(rawValue);
  if (EqualsNoCase(name, "Content-Length")) {
    // Beyond 32 bits the length is no length this client can hold: refused
    // like any other malformed one. One value given more than once, in one
    // line or in several, is that value (RFC 9110, 8.6); values that differ
    // leave the body's end in doubt (RFC 9112, 6.3).
    bool good = true;
    ForEachWord(value, [this, &good](const std::string& word) {
      uint32_t length = 0;
      good = good && ParseDecimal(word, length) == http_text::DecimalResult::kNumber &&
             (!lengthKnown || length == bodyLength);
      if (!good) return;
      bodyLength = length;
      lengthKnown = true;
    });
    if (!good) return Error(HTTP_ERROR_TRANSFER);
  } else if (EqualsNoCase(name, "Transfer-Encoding")) {
    // Only the last coding tells how the body ends.
    transferEncoded = true;
    ForEachWord(value, [this](const std::string& coding) { chunked = EqualsNoCase(coding, "chunked"); });
  } else if (EqualsNoCase(name, "Connection")) {
    ForEachWord(value, [this](const std::string& option) {
      if (EqualsNoCase(option, "close")) closeAsked = true;
      if (EqualsNoCase(option, "keep-alive")) keepAliveAsked = true;
    });
  }
  return Error(ERROR_NONE);
}

Error THttpClient::ReadCountedLine(std::string& line, uint32_t& size, uint32_t timeoutMsec) {
  const Error result = ReadHeaderLine(connection.get(), line, timeoutMsec);
  if (result != ERROR_NONE) return result;
  size += LineSize(line);
  // However slowly the lines come, a head that does not end stops here.
  return Error(size > kMaxReplyHead ? HTTP_ERROR_LINE : ERROR_NONE);
}

Error THttpClient::ReadHeader(ReplyHead& head, std::string& reply) {
  for (;;) {
    std::string line;
    Error result = ReadCountedLine(line, head.size, HeadTimeLeft(kLineTimeoutMsec));
    if (result != ERROR_NONE) {
      reply.clear();
      return result;
    }
    if (line.empty()) return Error(ERROR_NONE);
    std::string name;
    std::string value;
    result = GetAttributeNameAndValue(line, name, value);
    Trace(line + "\n");
    if (result != ERROR_NONE) {
      reply = line;
      return result;
    }
    result = head.Take(name, value);
    if (result != ERROR_NONE) {
      reply.clear();
      return result;
    }
  }
}

Error THttpClient::ReadBody(const ReplyHead& head, std::string& reply, const std::string& fileName) {
  Download download(fileSystem, fileName);
  bodyLimit = download.Wanted() ? maxDownloadSize : maxBodyInMemory;
  if (expectedSize != 0) bodyLimit = std::min(bodyLimit, expectedSize);
  bodyReceived = 0;
  windowBytes = 0;
  if (minBodyBytes != 0 && bodyRateWindowMsec != 0) {
    bodyWindow.reset(ISystem::Instance()->CreateTimer(bodyRateWindowMsec));
  }
  Error result(ERROR_NONE);
  if (head.chunked) {
    uint32_t size = 0;
    result = ReadChunkSize(&size, false);
    while (result == ERROR_NONE && size != 0) {
      result = ReadBodyBytes(size, false, reply, download);
      if (result == ERROR_NONE) result = ReadChunkSize(&size, true);
    }
    if (result == ERROR_NONE) result = ReadTrailer();
  } else if (head.EndIsKnown()) {
    if (head.bodyLength != 0) result = ReadBodyBytes(head.bodyLength, false, reply, download);
  } else {
    result = ReadBodyBytes(0, true, reply, download);
  }
  bodyWindow.reset();
  return download.Finish(result);
}

Error THttpClient::ReadChunkSize(uint32_t* size, bool skipLine) {
  std::string line;
  Error result = ReadHeaderLine(connection.get(), line, kLineTimeoutMsec);
  if (result == ERROR_NONE && skipLine) {
    // The chunk's data must end right there: anything else means the sizes
    // and the data disagree.
    if (!line.empty()) return Error(HTTP_ERROR_TRANSFER);
    result = ReadHeaderLine(connection.get(), line, kLineTimeoutMsec);
  }
  if (result != ERROR_NONE) return result;
  return Error(ParseChunkSize(line, *size) ? ERROR_NONE : HTTP_ERROR_TRANSFER);
}

Error THttpClient::ReadTrailer() {
  std::string line;
  uint32_t size = 0;
  do {
    const Error result = ReadCountedLine(line, size, kLineTimeoutMsec);
    if (result != ERROR_NONE) return result;
  } while (!line.empty());
  return Error(ERROR_NONE);
}

Error THttpClient::ReadBodyBytes(uint32_t count, bool untilClosed, std::string& reply, Download& download) {
  // A body that would not fit its limit is refused before it is read.
  if (!untilClosed && count > bodyLimit - bodyReceived) return Error(HTTP_ERROR_TRANSFER);
  ISystem* system = ISystem::Instance();
  std::unique_ptr<ITimer> idle(system->CreateTimer(kBodyIdleTimeoutMsec));
  unsigned char buffer[kPortionSize];
  uint32_t received = 0;
  while (untilClosed || received < count) {
    const uint32_t wanted = untilClosed ? kPortionSize : std::min(count - received, kPortionSize);
    const int n = connection->Receive(buffer, wanted);
    if (n < 0) {
      // Without a known length the body ends where the server closes in
      // order; a broken connection is a failure all the same.
      const bool orderlyEnd = untilClosed && connection->GetLastError().Code() == NET_ERROR_CLOSED;
      return Error(orderlyEnd ? ERROR_NONE : HTTP_ERROR_TRANSFER);
    }
    const Error paced = PaceBody(static_cast<uint32_t>(n));
    if (paced != ERROR_NONE) return paced;
    if (n == 0) {
      if (idle->IsExpired()) return Error(HTTP_ERROR_TRANSFER);
      system->Idle();
      continue;
    }
    const uint32_t got = static_cast<uint32_t>(n);
    // Not a byte beyond the limit is kept: an endless body ends here.
    if (got > bodyLimit - bodyReceived) return Error(HTTP_ERROR_TRANSFER);
    bodyReceived += got;
    if (download.Wanted()) {
      const Error opened = download.Open();
      if (opened != ERROR_NONE) return opened;
      ShowProgress(got);
      if (download.File()->Write(buffer, got) != n) return Error(HTTP_ERROR_FILE_OPEN);
    } else {
      const std::string portion(reinterpret_cast<const char*>(buffer), got);
      reply += portion;
      Trace(portion);
    }
    received += got;
    idle->Restart(kBodyIdleTimeoutMsec);
  }
  return Error(ERROR_NONE);
}

Error THttpClient::PaceBody(uint32_t bytes) {
  if (!bodyWindow) return Error(ERROR_NONE);
  windowBytes = bytes > UINT32_MAX - windowBytes ? UINT32_MAX : windowBytes + bytes;
  if (!bodyWindow->IsExpired()) return Error(ERROR_NONE);
  if (windowBytes < minBodyBytes) return Error(HTTP_ERROR_TRANSFER);
  windowBytes = 0;
  bodyWindow->Restart(bodyRateWindowMsec);
  return Error(ERROR_NONE);
}

void THttpClient::ShowProgress(uint32_t bytes) {
  if (expectedSize == 0) return;
  receivedBytes += bytes;
  const uint32_t percent = static_cast<uint32_t>(static_cast<uint64_t>(receivedBytes) * 100 / expectedSize);
  if (percent >= lastPercent + kProgressStep || percent == 100) {
    DisplayStatusMessage(GetFileNameFromUrl() + "... " + IntToStdString(percent) + "%");
    lastPercent = percent;
  }
}

std::string THttpClient::GetFileNameFromUrl() const {
  const std::string doc = url.GetDoc();
  const std::string::size_type equals = doc.find('=');
  if (equals == std::string::npos) return std::string();
  const std::string::size_type ampersand = doc.find('&', equals + 1);
  if (ampersand == std::string::npos) return std::string();
  return doc.substr(equals + 1, ampersand - equals - 1);
}
