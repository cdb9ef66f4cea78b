// URL record: parsing of URL text, the dotted-decimal host, and rebuilding.
#include "http/TUrl.h"

#include "foundation/FormatConverters.h"

const char* const cUrlProtocolMarker = "://";

namespace {

// Five digits still admit values up to 99999, so the port value is also checked against kMaxPort
// below; the three-digit group limit is likewise backed by kMaxGroup.
constexpr std::string::size_type kMaxPortDigits = 5;
constexpr int kMaxPort = 65535;
constexpr std::string::size_type kMaxGroupDigits = 3;
constexpr int kMaxGroup = 255;

}  // namespace

bool HasControlByte(const std::string& s) {
  for (char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    // The cast to unsigned char keeps bytes above 0x7F, which are negative as plain char, from
    // counting as control bytes.
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

TUrl::TUrl() { Clear(); }

TUrl::TUrl(const std::string& url, unsigned short defaultPort) { Parse(url, defaultPort); }

TUrl::TUrl(uint32_t address, unsigned short portNumber, const std::string& document)
    : addr(address), port(portNumber), host(IpToString(address)), doc(document) {}

void TUrl::Clear() {
  addr = 0;
  port = 0;
  doc.clear();
  host.clear();
  protocol.clear();
}

void TUrl::Parse(const std::string& url, unsigned short defaultPort) {
  Clear();
  if (HasControlByte(url)) return;

  // A "://" after the first '/' belongs to the document (a URL passed in the
  // query, say), not to a protocol word.
  std::string::size_type hostStart = 0;
  const std::string::size_type marker = url.find(cUrlProtocolMarker);
  if (marker != std::string::npos && marker < url.find('/')) {
    protocol = url.substr(0, marker);
    hostStart = marker + std::char_traits<char>::length(cUrlProtocolMarker);
  }

  const std::string::size_type slash = url.find('/', hostStart);
  const std::string::size_type hostPartEnd = slash == std::string::npos ? url.size() : slash;
  // doc drops the separating '/', so "h/d" gives doc "d".
  if (slash != std::string::npos) doc = url.substr(slash + 1);

  // The ':' is searched to the end of the text: one that lies only in the
  // document leaves no port text, and the record stays invalid.
  std::string::size_type hostEnd = hostPartEnd;
  const std::string::size_type colon = url.find(':', hostStart);
  if (colon == std::string::npos) {
    port = defaultPort;
  } else {
    // Clear already set port to 0 and host is still empty, so returning here leaves a record that
    // IsValidSymbolicAddress rejects.
    if (colon >= hostPartEnd) return;
    // For "h:8080/d", colon is 1 and hostPartEnd is 6, so digits is the 4 characters "8080".
    const std::string digits = url.substr(colon + 1, hostPartEnd - colon - 1);
    if (digits.empty() || digits.size() > kMaxPortDigits || !ContainsOnlyDigits(digits)) return;
    const int value = IntFromStdString(digits);
    if (value > kMaxPort) return;
    port = static_cast<unsigned short>(value);
    hostEnd = colon;
  }
  host = url.substr(hostStart, hostEnd - hostStart);
  ParseHost();
}

void TUrl::ParseHost() {
  uint32_t address = 0;
  std::string::size_type start = 0;
  for (int group = 0; group < 4; ++group) {
    // The fourth group runs to the end of host, so "1.2.3.4.5" fails because "4.5" is not all
    // digits.
    const std::string::size_type end = group < 3 ? host.find('.', start) : host.size();
    if (end == std::string::npos) return;
    const std::string digits = host.substr(start, end - start);
    if (digits.empty() || digits.size() > kMaxGroupDigits || !ContainsOnlyDigits(digits)) return;
    const int value = IntFromStdString(digits);
    if (value > kMaxGroup) return;
    address = (address << 8) | static_cast<uint32_t>(value);
    start = end + 1;
  }
  addr = address;
}

std::string TUrl::GetFullUrl() const {
  std::string url = host + ":" + IntToStdString(port);
  if (!protocol.empty()) url = protocol + cUrlProtocolMarker + url;
  if (!doc.empty()) url += "/" + doc;
  return url;
}

bool TUrl::IsValidSymbolicAddress() const {
  return !host.empty() && port != 0 && !HasControlByte(host) && !HasControlByte(doc);
}
