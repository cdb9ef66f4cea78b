// The HTTP server for terminals: accepting clients, reading their requests
// (THttpCustomer) and answering them by client name (THttpServer).
#include "http/THttpServer.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "foundation/ErrorCodes.h"
#include "foundation/FormatConverters.h"
#include "foundation/StringReader.h"
#include "platform/ISystem.h"
#include "platform/ITimer.h"

const char* const cInvalidRequestType = "Invalid request type";
const char* const cNoFileNameOrSerialNumber = "No file name or serial number in GET request";
const char* const cInvalidHeaderLine = "Invalid header line:";
const char* const cInvalidFileName = "Invalid file name in GET request";
const char* const cRequestHeadTooLarge = "Request head too large";
const char* const cRequestBodyTooLarge = "Request body too large";

namespace {

// Request line.
constexpr const char* kVersion = "HTTP/1.1";  // anywhere in the line
constexpr const char* kGetMethod = "GET ";    // at the start of the line
constexpr const char* kPostMethod = "POST ";
constexpr const char* kNameParameter = "?name=";  // the file name runs to the next '&' or the end
constexpr char kParameterEnd = '&';
constexpr const char* kSerialParameter = "&terminalSN=";  // the serial number runs to " HTTP" or the end
constexpr const char* kSerialEnd = " HTTP";

// Headers.
constexpr char kHeaderSeparator = ':';
constexpr const char* kUserAgent = "User-Agent";
constexpr const char* kContentLength = "Content-Length";

// Replies.
constexpr const char* kStatusLineStart = "HTTP/1.1 ";
constexpr const char* kStatusOk = "200 OK";
constexpr const char* kStatusRejected = "500 ";
constexpr const char* kLineEnd = "\r\n";
constexpr const char* kContentLengthField = "Content-Length: ";

constexpr unsigned char kCR = '\r';
constexpr unsigned char kLF = '\n';

bool StartsWith(std::string const& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string const& a, std::string const& b) {
  if (a.size() != b.size()) return false;
  for (std::string::size_type i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The value of a Content-Length: one or more decimal digits and nothing
// else. Values above 32 bits saturate, so they stay above every limit.
bool ParseContentLength(std::string const& text, uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The byte offset the reader has reached in data.
uint32_t Position(TStringReader const& reader, T_BinaryData const& data) {
  return data.Length() - reader.GetRemainingDataSize();
}

// The next line, when its end has arrived. A CR as the very last byte that
// ends the line by itself may be the first half of a CR LF still under way:
// the line then counts as incomplete, so that its LF is never taken for an
// empty line later. A last CR that follows the line's LF (an LF CR end) is
// the end's second half, and the line is complete.
bool ReadCompleteLine(TStringReader& reader, T_BinaryData const& data, std::string& line) {
  const uint32_t start = Position(reader, data);
  if (!reader.GetNextString(line)) return false;
  const uint32_t end = Position(reader, data);
  if (end != data.Length() || data[end - 1] != kCR) return true;
  return end - start >= 2 && data[end - 2] == kLF;
}

T_BinaryData BuildReply(std::string const& status, T_BinaryData const& body) {
  T_BinaryData reply(std::string(kStatusLineStart) + status + kLineEnd + kContentLengthField +
                     IntToStdString(body.Length()) + kLineEnd + kLineEnd);
  reply += body;
  return reply;
}

INetworkInterface* InterfaceIfUp(IDeviceLayer* layer, DEVICE id) {
  if (layer == nullptr) return nullptr;
  INetworkInterface* const networkInterface = dynamic_cast<INetworkInterface*>(layer->GetDevice(id, 0));
  return networkInterface != nullptr && networkInterface->GetCurrentState() == NETIF_UP ? networkInterface : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- THttpCustomer

bool THttpCustomer::NameLess::operator()(std::string const& a, std::string const& b) const {
  const std::string::size_type n = a.size() < b.size() ? a.size() : b.size();
  for (std::string::size_type i = 0; i < n; ++i) {
    const char x = AsciiLower(a[i]);
    const char y = AsciiLower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

THttpCustomer::THttpCustomer(IConnection* accepted, uint32_t maxBodySize)
    : connection(std::make_unique<TBufferedConnection>(accepted, TBufferedConnection::kNetworkStallLimitMsec)),
      maxBodySize(maxBodySize) {}

THttpCustomer::~THttpCustomer() = default;

void THttpCustomer::TryToReadRawData() {
  if (linkAborted || outOfStep || requestReceived || connection->GetState() != CONN_CONNECTED) return;
  if (unparsed) {
    unparsed = false;
    ValidateCurrentRequest();
    if (requestReceived) return;
  }
  unsigned char chunk[kReceiveChunk];
  const int n = connection->Receive(chunk, kReceiveChunk);
  if (n > 0) {
    rawData.Add(chunk, static_cast<uint32_t>(n));
    ValidateCurrentRequest();
  } else if (n < 0) {
    linkAborted = true;
  }
}

bool THttpCustomer::ValidateCurrentRequest() {
  errorMessage.clear();
  requestReceived = false;
  headers.clear();
  requestType = HTTP_REQUEST_INVALID;
  content = T_BinaryData();

  std::string line;
  {
    // Empty lines before a request line are no request (some clients end a
    // body with an extra CR LF): drop them.
    TStringReader reader(rawData, true);
    uint32_t start = 0;
    while (ReadCompleteLine(reader, rawData, line) && line.empty()) start = Position(reader, rawData);
    if (start > 0) rawData = rawData.Copy(start, cWholeWindow);
  }

  // While the head is incomplete, all of rawData belongs to it.
  auto headIncomplete = [this]() {
    return rawData.Length() > kMaxHeadSize ? SetFatalError(cRequestHeadTooLarge) : false;
  };

  TStringReader reader(rawData, true);
  if (!ReadCompleteLine(reader, rawData, line)) return headIncomplete();
  requestType = GetRequestTypeFromFirstLine(line);
  if (requestType == HTTP_REQUEST_GET) FillFileNameAndSerialNumberFromFirstLine(line);
  const bool getWithoutParameters = requestType == HTTP_REQUEST_GET && (content.Length() == 0 || serialNumber.empty());
  const bool getWithUnsafeName =
      requestType == HTTP_REQUEST_GET && !getWithoutParameters && !IsPlainFileName(content.ToString(0, cWholeWindow));

  // The header lines, up to the empty line that ends the head. All of them
  // are read also after a bad one: the end of the request must be found.
  std::string firstBadLine;
  bool haveBadLine = false;
  bool lengthKnown = true;
  uint64_t bodyLength = 0;
  uint32_t headEnd = 0;
  for (;;) {
    const uint32_t lineStart = Position(reader, rawData);
    if (!ReadCompleteLine(reader, rawData, line)) return headIncomplete();
    if (line.empty()) {
      headEnd = Position(reader, rawData);
      // The reader takes LF CR as one line end; after the LF of a head's
      // last line, a CR is the body's first byte.
      if (headEnd - lineStart >= 2 && rawData[headEnd - 2] == kLF && rawData[headEnd - 1] == kCR) --headEnd;
      break;
    }
    bool good = AddHeaderLine(line);
    if (good && SameName(line.substr(0, line.find(kHeaderSeparator)), kContentLength)) {
      good = ParseContentLength(headers[kContentLength], bodyLength);
      lengthKnown = lengthKnown && good;
    }
    if (!good && !haveBadLine) {
      haveBadLine = true;
      firstBadLine = line;
    }
  }
  if (headEnd > kMaxHeadSize) return SetFatalError(cRequestHeadTooLarge);

  // The request's error: the first one in the order of its parts.
  std::string error;
  if (requestType == HTTP_REQUEST_INVALID) {
    error = cInvalidRequestType;
  } else if (getWithoutParameters) {
    error = cNoFileNameOrSerialNumber;
  } else if (getWithUnsafeName) {
    error = cInvalidFileName;
  } else if (haveBadLine) {
    error = std::string(cInvalidHeaderLine) + firstBadLine;
  }
  // Without a known body length the next request cannot be found.
  if (!lengthKnown) return SetFatalError(error);
  if (bodyLength > maxBodySize) return SetFatalError(error.empty() ? cRequestBodyTooLarge : error);

  const uint32_t length = static_cast<uint32_t>(bodyLength);
  if (rawData.Length() - headEnd < length) return false;  // the body is still arriving
  if (requestType == HTTP_REQUEST_POST) content = rawData.Copy(headEnd, length);
  rawData = rawData.Copy(headEnd + length, cWholeWindow);  // the start of the next request
  if (!error.empty()) {
    content = T_BinaryData();
    return SetErrorMessage(error);
  }
  requestReceived = true;
  return true;
}

HTTP_REQUEST_TYPE THttpCustomer::GetRequestTypeFromFirstLine(std::string const& line) {
  if (line.find(kVersion) == std::string::npos) return HTTP_REQUEST_INVALID;
  if (StartsWith(line, kPostMethod)) return HTTP_REQUEST_POST;
  if (StartsWith(line, kGetMethod)) return HTTP_REQUEST_GET;
  return HTTP_REQUEST_INVALID;
}

void THttpCustomer::FillFileNameAndSerialNumberFromFirstLine(std::string const& line) {
  content = T_BinaryData();
  const std::string::size_type nameMark = line.find(kNameParameter);
  if (nameMark == std::string::npos) return;
  const std::string::size_type nameStart = nameMark + std::strlen(kNameParameter);
  const std::string::size_type nameEnd = line.find(kParameterEnd, nameStart);
  content = T_BinaryData(line.substr(nameStart, nameEnd == std::string::npos ? std::string::npos : nameEnd - nameStart));

  serialNumber.clear();
  const std::string::size_type serialMark = line.find(kSerialParameter);
  if (serialMark == std::string::npos) return;
  const std::string::size_type serialStart = serialMark + std::strlen(kSerialParameter);
  const std::string::size_type serialEnd = line.find(kSerialEnd, serialStart);
  serialNumber = line.substr(serialStart, serialEnd == std::string::npos ? std::string::npos : serialEnd - serialStart);
}

bool THttpCustomer::IsPlainFileName(std::string const& name) {
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
      name.find("..") != std::string::npos) {
    return false;
  }
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

bool THttpCustomer::AddHeaderLine(std::string const& line) {
  const std::string::size_type colon = line.find(kHeaderSeparator);
  if (colon == std::string::npos) return false;
  std::string::size_type begin = colon + 1;
  std::string::size_type end = line.size();
  while (begin < end && IsBlank(line[begin])) ++begin;
  while (end > begin && IsBlank(line[end - 1])) --end;
  headers[line.substr(0, colon)] = line.substr(begin, end - begin);
  return true;
}

bool THttpCustomer::SetErrorMessage(std::string const& message) {
  errorMessage = message;
  requestReceived = true;
  return false;
}

bool THttpCustomer::SetFatalError(std::string const& message) {
  assert(!message.empty());
  outOfStep = true;
  rawData = T_BinaryData();
  content = T_BinaryData();
  return SetErrorMessage(message);
}

void THttpCustomer::FlushRequest() {
  headers.clear();
  content = T_BinaryData();
  errorMessage.clear();
  requestReceived = false;
  requestType = HTTP_REQUEST_INVALID;
  closeAfterReply = outOfStep;
  unparsed = rawData.Length() != 0;
}

T_BinaryData THttpCustomer::ReadRequest() {
  requestReceived = false;
  unparsed = rawData.Length() != 0;
  return content;
}

void THttpCustomer::DeliverReply(T_BinaryData const& reply) {
  if (!linkAborted && reply.Length() != 0 && connection->GetState() == CONN_CONNECTED) {
    if (connection->Send(reply.GetData(), reply.Length()) < 0) linkAborted = true;
  }
  if (closeAfterReply) {
    // Reading what the client has sent so far lets the close be an orderly
    // one: closing with unread bytes resets the connection, which can
    // destroy the reply before the client has read it. Reads of a whole
    // buffer go to the socket directly, in few calls.
    unsigned char discard[TBufferedConnection::kBufferSize];
    uint32_t drained = 0;
    int n = 0;
    while (drained < kMaxDrainSize && (n = connection->Receive(discard, sizeof discard)) > 0) {
      drained += static_cast<uint32_t>(n);
    }
    linkAborted = true;
  }
}

std::string THttpCustomer::GetName() const {
  const auto found = headers.find(kUserAgent);
  return found != headers.end() ? found->second : std::string();
}

bool THttpCustomer::IsLinkAborted() const { return linkAborted || connection->GetState() != CONN_CONNECTED; }

// ---------------------------------------------------------------- THttpServer

THttpServer::THttpServer(unsigned short port, unsigned short serialSelector, bool ethernetSelector) : port(port) {
  IDeviceLayer* const layer = ISystem::Instance()->GetDeviceLayer();
  if (ethernetSelector) ethernetIf = InterfaceIfUp(layer, DEVICE_ETHERNET);
  if (serialSelector != 0) {
    serialIf = InterfaceIfUp(layer, DEVICE_USB);
    if (serialIf == nullptr) serialIf = InterfaceIfUp(layer, DEVICE_COM);
  }
}

THttpServer::~THttpServer() {
  ClearCustomers();
  serialListen.reset();
  ethernetListen.reset();
}

void THttpServer::Start() { running = true; }

void THttpServer::Stop() {
  running = false;
  // Nobody listening on the port any more: the socket interface closes it,
  // so new clients are refused rather than left waiting.
  ethernetListen.reset();
  serialListen.reset();
}

void THttpServer::Process() {
  ISystem::Instance()->Idle();
  CheckNewConnections();
  CheckIncomingData();
}

void THttpServer::CheckNewConnections() {
  if (!running || port == 0) return;
  ValidateIncomingConnection(ethernetIf, ethernetListen);
  ValidateIncomingConnection(serialIf, serialListen);
}

void THttpServer::ValidateIncomingConnection(INetworkInterface* networkInterface,
                                             std::unique_ptr<IConnection>& pending) {
  if (networkInterface != nullptr && !pending) {
    IConnection* made = nullptr;
    // A failed Listen leaves none; the next polling step tries again.
    static_cast<void>(networkInterface->Listen(port, &made));
    pending.reset(made);
  }
  if (!pending) return;
  switch (pending->GetState()) {
    case CONN_CONNECTED:  // a client was accepted on it: the connection is now that client's
      customers.push_back(std::make_unique<THttpCustomer>(pending.release(), maxBodySize));
      break;
    case CONN_CLOSED:
      pending.reset();
      break;
    case CONN_CONNECTING:
    case CONN_LISTENING:
      break;
  }
}

void THttpServer::CheckIncomingData() {
  for (auto it = customers.begin(); it != customers.end();) {
    (*it)->TryToReadRawData();
    if ((*it)->IsLinkAborted()) {
      it = customers.erase(it);
    } else {
      ++it;
    }
  }
}

Error THttpServer::GetRequest(std::string& name, HTTP_REQUEST_TYPE& type, std::string& serialNumber,
                              T_BinaryData& content) {
  Process();
  return CheckPendingRequest(nullptr, name, type, serialNumber, content);
}

Error THttpServer::CheckPendingRequest(std::string const* sender, std::string& name, HTTP_REQUEST_TYPE& type,
                                       std::string& serialNumber, T_BinaryData& content) {
  for (auto it = customers.begin(); it != customers.end();) {
    THttpCustomer& customer = **it;
    if (!customer.IsRequestReceived()) {
      ++it;
    } else if (!customer.GetErrorMessage().empty()) {
      const std::string error = customer.GetErrorMessage();
      customer.FlushRequest();
      if (DeliverLocalReply(customer, error)) {
        ++it;
      } else {
        it = customers.erase(it);
      }
    } else if (sender != nullptr && customer.GetName() != *sender) {
      ++it;  // another client's request: it stays for GetRequest
    } else {
      name = customer.GetName();
      type = customer.GetRequestType();
      content = customer.ReadRequest();
      serialNumber = customer.GetSerialNumber();
      return Error(ERROR_NONE);
    }
  }
  return Error(HTTP_SERVER_ERROR_NO_REQUEST);
}

Error THttpServer::GetTextRequestFromSpecificSender(uint32_t timeoutMsec, std::string const& sender,
                                                    T_BinaryData& content) {
  Error result(ERROR_TIMEOUT);
  const std::unique_ptr<ITimer> timer(ISystem::Instance()->CreateTimer(timeoutMsec));
  std::string name;
  HTTP_REQUEST_TYPE type = HTTP_REQUEST_INVALID;
  std::string serialNumber;
  while (result == ERROR_TIMEOUT && !timer->IsExpired()) {
    Process();
    if (CheckPendingRequest(&sender, name, type, serialNumber, content) == ERROR_NONE) result = Error(ERROR_NONE);
  }
  return result;
}

bool THttpServer::DeliverHttpReplyToCustomer(THttpCustomer& customer, std::string const& status,
                                             T_BinaryData const& body) {
  customer.DeliverReply(BuildReply(status, body));
  return !customer.IsLinkAborted();
}

bool THttpServer::DeliverLocalReply(THttpCustomer& customer, std::string const& errorText) {
  return DeliverHttpReplyToCustomer(customer, kStatusRejected + errorText, T_BinaryData());
}

Error THttpServer::DeliverBinaryReply(std::string const& name, T_BinaryData const& body) {
  for (auto it = customers.begin(); it != customers.end();) {
    if ((*it)->GetName() != name) {
      ++it;
    } else if (DeliverHttpReplyToCustomer(**it, kStatusOk, body)) {
      return Error(ERROR_NONE);
    } else {
      it = customers.erase(it);  // its link failed: the next customer of that name
    }
  }
  return Error(HTTP_SERVER_ERROR_NO_CUSTOMER);
}

Error THttpServer::DeliverTextReply(std::string const& name, std::string const& body) {
  return DeliverBinaryReply(name, T_BinaryData(body));
}

Error THttpServer::DeliverFileReply(std::string const& name, IFileReadable* file) {
  assert(file != nullptr);
  return DeliverBinaryReply(name, T_BinaryData(*file));
}

THttpCustomer* THttpServer::GetCustomerByName(std::string const& name) {
  for (const std::unique_ptr<THttpCustomer>& customer : customers) {
    if (customer->GetName() == name) return customer.get();
  }
  return nullptr;
}

bool THttpServer::IsCustomerPresent(std::string const& name) {
  CheckIncomingData();
  return GetCustomerByName(name) != nullptr;
}

void THttpServer::DeleteCustomer(std::string const& name) {
  for (auto it = customers.begin(); it != customers.end(); ++it) {
    if ((*it)->GetName() == name) {
      customers.erase(it);
      return;
    }
  }
}

void THttpServer::ClearCustomers() { customers.clear(); }
