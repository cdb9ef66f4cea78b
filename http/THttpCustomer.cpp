// One connected client of the HTTP server: reading its requests step by
// step, and sending its replies as its connection takes them.
#include "http/THttpCustomer.h"

#include <cassert>
#include <cstring>
#include <utility>

#include "foundation/StringReader.h"
#include "platform/ISystem.h"

const char* const cInvalidRequestType = "Invalid request type";
const char* const cNoFileNameOrSerialNumber = "No file name or serial number in GET request";
const char* const cInvalidHeaderLine = "Invalid header line:";
const char* const cInvalidFileName = "Invalid file name in GET request";
const char* const cRequestHeadTooLarge = "Request head too large";
const char* const cRequestBodyTooLarge = "Request body too large";

namespace {

using http_text::DecimalResult;
using http_text::EqualsNoCase;
using http_text::kCR;
using http_text::kLF;

// Request line.
constexpr const char* kVersion11 = "HTTP/1.1";  // anywhere in the line
constexpr const char* kVersion10 = "HTTP/1.0";  // as the line's last word
constexpr const char* kGetMethod = "GET ";      // at the start of the line
constexpr const char* kPostMethod = "POST ";
constexpr const char* kNameParameter = "?name=";  // the file name runs to the next '&' or the end
constexpr char kParameterEnd = '&';
constexpr const char* kSerialParameter = "&terminalSN=";  // the serial number runs to " HTTP" or the end
constexpr const char* kSerialEnd = " HTTP";

// Headers.
constexpr char kHeaderSeparator = ':';
constexpr const char* kUserAgent = "User-Agent";
constexpr const char* kContentLength = "Content-Length";
constexpr const char* kTransferEncoding = "Transfer-Encoding";
constexpr const char* kConnection = "Connection";
constexpr const char* kClose = "close";
constexpr const char* kKeepAlive = "keep-alive";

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

// Whether the line of data from start to end (its end included) can be
// read one way only: no NUL in it (the reader leaves NULs out), and not
// ended by a CR alone (an LF, CR LF or LF CR).
bool IsCleanLine(T_BinaryData const& data, uint32_t start, uint32_t end) {
  if (std::memchr(data.GetData() + start, 0, end - start) != nullptr) return false;
  if (data[end - 1] != kCR) return true;
  return end - start >= 2 && data[end - 2] == kLF;
}

// A non-empty line of data from start to end ended by an LF and a CR: a
// reader that follows RFC 9112 takes the CR as the start of the next line.
bool EndsInLfCr(T_BinaryData const& data, uint32_t start, uint32_t end) {
  return end - start >= 3 && data[end - 2] == kLF && data[end - 1] == kCR;
}

// A header name with a blank, a tab or another control byte in it, or a
// header line without a colon: where the name ends is in doubt.
bool HasDoubtfulName(std::string const& line) {
  const std::string::size_type colon = line.find(':');
  if (colon == std::string::npos) return true;
  for (std::string::size_type i = 0; i < colon; ++i) {
    const unsigned char byte = static_cast<unsigned char>(line[i]);
    if (byte <= 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// The last blank-separated word of a request line: its version.
std::string LastWord(std::string const& line) { return line.substr(line.rfind(' ') + 1); }

}  // namespace

THttpCustomer::THttpCustomer(IConnection* accepted, ITimer* clock, uint32_t maxBodySize)
    : connection(accepted), clock(clock), maxBodySize(maxBodySize) {
  assert(accepted != nullptr && clock != nullptr);
  lastActivity = requestStart = Now();
}

THttpCustomer::THttpCustomer(IConnection* accepted, uint32_t maxBodySize)
    : THttpCustomer(accepted, ISystem::Instance()->CreateTimer(kSendStallLimitMsec), maxBodySize) {}

THttpCustomer::~THttpCustomer() = default;

// ---------------------------------------------------------------- reading

bool THttpCustomer::TryToReadRawData() {
  if (state == State::kClosed) return false;
  if (connection->GetState() != CONN_CONNECTED) {
    Fail();
    return true;
  }
  if (state != State::kReading || requestReceived || IsReplyWaiting()) return false;
  if (unparsed) {
    unparsed = false;
    ValidateCurrentRequest();
    if (requestReceived) return true;
  }
  unsigned char chunk[kReceiveChunk];
  const int n = connection->Receive(chunk, kReceiveChunk);
  if (n == 0) return false;
  if (n < 0) {
    Fail();
    return true;
  }
  lastActivity = Now();
  if (rawData.Length() == 0) requestStart = lastActivity;
  rawData.Add(chunk, static_cast<uint32_t>(n));
  ValidateCurrentRequest();
  return true;
}

bool THttpCustomer::ValidateCurrentRequest() {
  errorMessage.clear();
  requestReceived = false;
  headers.clear();
  requestType = HTTP_REQUEST_INVALID;
  content = T_BinaryData();

  SkipLeadingBlankLines();
  RequestHead head;
  headComplete = ReadHead(head);
  // While the head is incomplete, all of rawData belongs to it.
  if (!headComplete) return rawData.Length() > kMaxHeadSize ? SetFatalError(cRequestHeadTooLarge) : false;
  if (head.end > kMaxHeadSize) return SetFatalError(cRequestHeadTooLarge);
  return TakeBody(head, ChooseError(head));
}

void THttpCustomer::SkipLeadingBlankLines() {
  // Empty lines before a request line are no request (some clients end a
  // body with an extra CR LF): drop them.
  TStringReader reader(rawData, true);
  std::string line;
  uint32_t start = 0;
  while (ReadCompleteLine(reader, rawData, line) && line.empty()) start = Position(reader, rawData);
  if (start > 0) rawData = rawData.Copy(start, cWholeWindow);
}

bool THttpCustomer::ReadHead(RequestHead& head) {
  TStringReader reader(rawData, true);
  std::string line;
  if (!ReadCompleteLine(reader, rawData, line)) return false;
  const uint32_t firstEnd = Position(reader, rawData);
  if (!IsCleanLine(rawData, 0, firstEnd) || EndsInLfCr(rawData, 0, firstEnd)) NoteLooseLine(line, head);
  head.type = requestType = GetRequestTypeFromFirstLine(line);
  head.http10 = LastWord(line) == kVersion10;
  if (requestType == HTTP_REQUEST_GET) FillFileNameAndSerialNumberFromFirstLine(line);

  // The header lines, up to the empty line that ends the head. All of them
  // are read also after a bad one: the end of the request must be found.
  for (;;) {
    const uint32_t lineStart = Position(reader, rawData);
    if (!ReadCompleteLine(reader, rawData, line)) return false;
    const uint32_t lineEnd = Position(reader, rawData);
    const bool clean = IsCleanLine(rawData, lineStart, lineEnd);
    if (line.empty()) {
      if (!clean) NoteLooseLine(line, head);
      head.end = Position(reader, rawData);
      // The reader takes LF CR as one line end; after the LF of a head's
      // last line, a CR is the body's first byte.
      if (head.end - lineStart >= 2 && rawData[head.end - 2] == kLF && rawData[head.end - 1] == kCR) --head.end;
      return true;
    }
    TakeHeaderLine(line, clean && !EndsInLfCr(rawData, lineStart, lineEnd), head);
  }
}

void THttpCustomer::NoteLooseLine(std::string const& line, RequestHead& head) {
  head.lengthKnown = false;
  if (!head.haveBadLine) {
    head.haveBadLine = true;
    head.firstBadLine = line;
  }
}

void THttpCustomer::TakeHeaderLine(std::string const& line, bool clean, RequestHead& head) {
  if (!clean || HasDoubtfulName(line)) {
    NoteLooseLine(line, head);
    return;
  }
  bool good = AddHeaderLine(line);
  if (good) {
    const std::string name = line.substr(0, line.find(kHeaderSeparator));
    std::string const& value = headers[name];
    if (EqualsNoCase(name, kContentLength) && head.haveLength) {
      // Two lengths: which one a proxy in front took is unknown.
      good = false;
      head.lengthKnown = false;
    } else if (EqualsNoCase(name, kContentLength)) {
      head.haveLength = true;
      switch (http_text::ParseDecimal(value, head.bodyLength)) {
        case DecimalResult::kNumber:
          head.lengthTooLarge = false;
          break;
        case DecimalResult::kTooLarge:  // a length, but above every limit
          head.lengthTooLarge = true;
          break;
        case DecimalResult::kMalformed:
          good = false;
          head.lengthKnown = false;
          break;
      }
    } else if (EqualsNoCase(name, kTransferEncoding)) {
      // No coding is taken, so where such a body ends is unknown.
      good = false;
      head.lengthKnown = false;
    } else if (EqualsNoCase(name, kConnection)) {
      http_text::ForEachWord(value, [&head](std::string const& option) {
        if (EqualsNoCase(option, kClose)) head.closeAsked = true;
        if (EqualsNoCase(option, kKeepAlive)) head.keepAliveAsked = true;
      });
    }
  }
  if (!good && !head.haveBadLine) {
    head.haveBadLine = true;
    head.firstBadLine = line;
  }
}

std::string THttpCustomer::ChooseError(RequestHead const& head) const {
  if (head.type == HTTP_REQUEST_INVALID) return cInvalidRequestType;
  if (head.type == HTTP_REQUEST_GET) {
    if (content.Length() == 0 || serialNumber.empty()) return cNoFileNameOrSerialNumber;
    if (!IsPlainFileName(content.ToString(0, cWholeWindow))) return cInvalidFileName;
  }
  if (head.haveBadLine) return std::string(cInvalidHeaderLine) + head.firstBadLine;
  return std::string();
}

bool THttpCustomer::TakeBody(RequestHead const& head, std::string const& error) {
  // Without a known body length the next request cannot be found.
  if (!head.lengthKnown) return SetFatalError(error);
  if (head.lengthTooLarge || head.bodyLength > maxBodySize) {
    return SetFatalError(error.empty() ? cRequestBodyTooLarge : error);
  }
  const uint32_t length = head.bodyLength;
  if (rawData.Length() - head.end < length) return false;  // the body is still arriving
  if (requestType == HTTP_REQUEST_POST) content = rawData.Copy(head.end, length);
  rawData = rawData.Copy(head.end + length, cWholeWindow);  // the start of the next request
  requestEndsConnection = head.EndsConnection();
  if (!error.empty()) {
    content = T_BinaryData();
    return SetErrorMessage(error);
  }
  requestReceived = true;
  return true;
}

HTTP_REQUEST_TYPE THttpCustomer::GetRequestTypeFromFirstLine(std::string const& line) {
  if (line.find(kVersion11) == std::string::npos) return HTTP_REQUEST_INVALID;
  if (http_text::StartsWith(line, kPostMethod)) return HTTP_REQUEST_POST;
  if (http_text::StartsWith(line, kGetMethod)) return HTTP_REQUEST_GET;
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
  headers[line.substr(0, colon)] = http_text::TrimBlanks(line.substr(colon + 1));
  return true;
}

bool THttpCustomer::SetErrorMessage(std::string const& message) {
  errorMessage = message;
  requestReceived = true;
  return false;
}

bool THttpCustomer::SetFatalError(std::string const& message) {
  assert(!message.empty());
  requestEndsConnection = true;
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
  Taken();
}

T_BinaryData THttpCustomer::ReadRequest() {
  Taken();
  return content;
}

void THttpCustomer::Taken() {
  requestReceived = false;
  headComplete = false;
  unparsed = rawData.Length() != 0;
  if (state == State::kReading) state = State::kAnswering;
}

std::string THttpCustomer::GetName() const {
  const auto found = headers.find(kUserAgent);
  return found != headers.end() ? found->second : std::string();
}

// ---------------------------------------------------------------- sending

bool THttpCustomer::DeliverReply(T_BinaryData const& reply) {
  Piece piece;
  piece.bytes = reply;
  return Deliver(std::move(piece), Piece());
}

bool THttpCustomer::DeliverReply(T_BinaryData const& head, T_BinaryData const& body) {
  Piece first;
  first.bytes = head;
  Piece second;
  second.bytes = body;
  return Deliver(std::move(first), std::move(second));
}

bool THttpCustomer::DeliverReply(T_BinaryData const& head, std::unique_ptr<IFileReadable> file, uint32_t length) {
  assert(file);
  Piece first;
  first.bytes = head;
  Piece second;
  second.file = std::move(file);
  second.fileLeft = length;
  return Deliver(std::move(first), std::move(second));
}

bool THttpCustomer::Deliver(Piece first, Piece second) {
  if (!TakesReply()) return false;  // the pieces and their file go
  if (connection->GetState() != CONN_CONNECTED) {
    Fail();
    return false;
  }
  Queue(std::move(first));
  Queue(std::move(second));
  if (state == State::kAnswering) {
    state = requestEndsConnection ? State::kDraining : State::kReading;
    // The bytes after the request that was answered are the next one's.
    requestStart = Now();
  }
  return Pump() != Pumped::kFailed;
}

void THttpCustomer::Queue(Piece piece) {
  if (piece.file ? piece.fileLeft == 0 : piece.bytes.Length() == 0) return;
  // The stall bound counts from the moment bytes start waiting.
  if (!IsReplyWaiting()) lastActivity = Now();
  outgoing.push_back(std::move(piece));
}

bool THttpCustomer::SendWaitingReply() { return Pump() != Pumped::kNothing; }

THttpCustomer::Pumped THttpCustomer::Pump() {
  if (state == State::kClosed) return Pumped::kNothing;
  Pumped result = Pumped::kNothing;
  for (;;) {
    Stage();
    const uint32_t length = static_cast<uint32_t>(staged.size() - stagedStart);
    if (length == 0) break;
    const int n = connection->Send(staged.data() + stagedStart, length);
    if (n < 0) {
      Fail();
      return Pumped::kFailed;
    }
    if (n == 0) break;
    assert(static_cast<uint32_t>(n) <= length);
    lastActivity = Now();
    result = Pumped::kMoved;
    stagedStart += static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < length) break;  // the connection has taken what it can for now
  }
  if (!IsReplyWaiting()) {
    std::vector<unsigned char>().swap(staged);
    stagedStart = 0;
    if (state == State::kDraining) {
      CloseDown();
      result = Pumped::kMoved;
    }
  } else if (Now() - lastActivity >= kSendStallLimitMsec) {
    Fail();  // the client has taken nothing for too long
    return Pumped::kFailed;
  }
  return result;
}

void THttpCustomer::Stage() {
  // Moving the unsent bytes to the front pays only when they are the
  // smaller part: each byte is then moved at most once on average.
  if (stagedStart > staged.size() - stagedStart) {
    staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(stagedStart));
    stagedStart = 0;
  }
  staged.reserve(kSendBufferSize);
  while (staged.size() < kSendBufferSize && !outgoing.empty()) {
    Piece& front = outgoing.front();
    const uint32_t room = kSendBufferSize - static_cast<uint32_t>(staged.size());
    if (front.file) {
      const uint32_t want = front.fileLeft < room ? front.fileLeft : room;
      const size_t at = staged.size();
      staged.resize(at + want);
      const int n = front.file->Read(staged.data() + at, want);
      const uint32_t got = n <= 0 ? 0 : static_cast<uint32_t>(n) < want ? static_cast<uint32_t>(n) : want;
      staged.resize(at + got);
      if (got == 0) {
        // The file gave out before the length its reply announced: the
        // client learns it from the connection's end, and nothing may
        // follow the bytes it did give.
        outgoing.clear();
        state = State::kDraining;
        return;
      }
      front.fileLeft -= got;
      if (front.fileLeft > 0) continue;
    } else {
      const uint32_t left = front.bytes.Length() - stagedOfFront;
      const uint32_t take = left < room ? left : room;
      const unsigned char* const from = front.bytes.GetData() + stagedOfFront;
      staged.insert(staged.end(), from, from + take);
      stagedOfFront += take;
      if (stagedOfFront < front.bytes.Length()) continue;
    }
    outgoing.pop_front();
    stagedOfFront = 0;
  }
}

void THttpCustomer::CloseDown() {
  unsigned char discard[4096];
  uint32_t drained = 0;
  int n = 0;
  while (drained < kMaxDrainSize && (n = connection->Receive(discard, sizeof discard)) > 0) {
    drained += static_cast<uint32_t>(n);
  }
  outgoing.clear();
  state = State::kClosed;
}

void THttpCustomer::Fail() {
  outgoing.clear();
  state = State::kClosed;
}

bool THttpCustomer::IsLinkAborted() const { return IsClosed() || connection->GetState() != CONN_CONNECTED; }

bool THttpCustomer::IsHoldingWithoutProgress(uint32_t& msec) const {
  if (state == State::kClosed) return false;
  if (IsReplyWaiting()) {
    msec = Now() - lastActivity;  // since the client last took a byte, or the bytes began to wait
    return true;
  }
  if (!IsOwedNothing()) return false;
  // A request head makes progress only by being whole; a body, by its bytes.
  msec = Now() - (rawData.Length() != 0 && !headComplete ? requestStart : lastActivity);
  return true;
}

uint32_t THttpCustomer::GetIdleMsec() const { return IsOwedNothing() ? Now() - lastActivity : 0; }

uint32_t THttpCustomer::GetRequestAgeMsec() const { return IsRequestUnderWay() ? Now() - requestStart : 0; }

uint32_t THttpCustomer::GetHeadAgeMsec() const { return headComplete ? 0 : GetRequestAgeMsec(); }
