// Fuzz target for the URL record. The first two bytes are the default port,
// the rest the URL text. A record that parses as usable must rebuild to a
// text that parses to the same record, and its numeric address must be the
// one its host spells in dotted decimal, checked by a reading made here.
#include <string>

#include "FuzzSupport.h"
#include "foundation/FormatConverters.h"
#include "http/TUrl.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Four dot-separated groups of 1 to 3 decimal digits, each at most 255.
bool DottedAddress(const std::string& host, uint32_t& address) {
  address = 0;
  size_t start = 0;
  for (int group = 0; group < 4; ++group) {
    size_t end = start;
    while (end < host.size() && IsDigit(host[end])) ++end;
    const size_t digits = end - start;
    if (digits < 1 || digits > 3) return false;
    if (group < 3 ? end >= host.size() || host[end] != '.' : end != host.size()) return false;
    const uint32_t value = static_cast<uint32_t>(std::stoul(host.substr(start, digits)));
    if (value > 255) return false;
    address = address << 8 | value;
    start = end + 1;
  }
  return true;
}

bool HoldsControlByte(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

bool Same(const TUrl& a, const TUrl& b) {
  return a.GetAddr() == b.GetAddr() && a.GetPort() == b.GetPort() && a.GetProtocol() == b.GetProtocol() &&
         a.GetHost() == b.GetHost() && a.GetDoc() == b.GetDoc();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const unsigned short defaultPort = in.Word();
  const FuzzInput::Bytes rest = in.Rest();
  const std::string text(rest.begin(), rest.end());

  const TUrl url(text, defaultPort);
  const std::string host = url.GetHost();
  uint32_t address = 0;
  FUZZ_CHECK(url.GetAddr() == (DottedAddress(host, address) ? address : 0));
  FUZZ_CHECK(host.find_first_of("/:") == std::string::npos);
  FUZZ_CHECK(url.GetProtocol().find('/') == std::string::npos);

  TUrl copy;
  copy = url;
  FUZZ_CHECK(Same(copy, url));
  const TUrl& alias = copy;
  copy = alias;  // assigned to itself
  FUZZ_CHECK(Same(TUrl(copy), url));

  const std::string full = url.GetFullUrl();
  if (url.IsValidSymbolicAddress()) {
    FUZZ_CHECK(!host.empty() && url.GetPort() != 0 && !HoldsControlByte(host) && !HoldsControlByte(url.GetDoc()));
    // The port is always written, so any default will do.
    FUZZ_CHECK(Same(TUrl(full, static_cast<unsigned short>(defaultPort + 1)), url));
  }

  // A record made from an address names it in dotted decimal.
  const TUrl fromAddress(address ^ defaultPort, defaultPort, url.GetDoc());
  FUZZ_CHECK(fromAddress.GetHost() == IpToString(address ^ defaultPort));
  uint32_t again = 0;
  FUZZ_CHECK(DottedAddress(fromAddress.GetHost(), again) && again == fromAddress.GetAddr());
  return 0;
}
