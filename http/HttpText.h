// Text helpers that the HTTP client and the HTTP server share, so that both
// read header names, values and numbers by the same rules. Internal to
// http/: nothing outside this folder includes it.
#ifndef KX_HTTP_HTTPTEXT_H
#define KX_HTTP_HTTPTEXT_H

#include <cstdint>
#include <cstring>
#include <string>

namespace http_text {

constexpr unsigned char kCR = '\r';
constexpr unsigned char kLF = '\n';

inline bool StartsWith(std::string const& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// ASCII letters only: header names and tokens are ASCII, and other bytes
// must not change with the locale.
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualsNoCase(std::string const& a, std::string const& b) {
  if (a.size() != b.size()) return false;
  for (std::string::size_type i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// An order of texts without regard to ASCII case, for maps keyed by header
// name.
struct LessNoCase {
  bool operator()(std::string const& a, std::string const& b) const {
    const std::string::size_type n = a.size() < b.size() ? a.size() : b.size();
    for (std::string::size_type i = 0; i < n; ++i) {
      const unsigned char x = static_cast<unsigned char>(AsciiLower(a[i]));
      const unsigned char y = static_cast<unsigned char>(AsciiLower(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// Blanks around header values: space and horizontal tab.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string TrimBlanks(std::string const& s) {
  std::string::size_type begin = 0;
  std::string::size_type end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// The comma-separated words of a header value, each without its blanks
// (empty words included), in order.
template <class Visit>
void ForEachWord(std::string const& value, Visit visit) {
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type comma = value.find(',', start);
    visit(TrimBlanks(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

enum class DecimalResult {
  kNumber,     // the value is set
  kMalformed,  // empty, or something other than a decimal digit in it
  kTooLarge,   // digits only, but the number does not fit 32 bits
};

// A decimal number of one or more digits and nothing else (no sign, no
// blanks). The overflow rule: a number above 4294967295 is kTooLarge,
// never wrapped or cut to 32 bits, however many digits it has; value is
// then left as it was. Leading zeros are allowed.
inline DecimalResult ParseDecimal(std::string const& text, uint32_t& value) {
  if (text.empty()) return DecimalResult::kMalformed;
  uint64_t n = 0;
  bool tooLarge = false;
  for (char c : text) {
    if (c < '0' || c > '9') return DecimalResult::kMalformed;
    if (!tooLarge) n = n * 10 + static_cast<uint64_t>(c - '0');
    tooLarge = tooLarge || n > UINT32_MAX;
  }
  if (tooLarge) return DecimalResult::kTooLarge;
  value = static_cast<uint32_t>(n);
  return DecimalResult::kNumber;
}

}  // namespace http_text

#endif  // KX_HTTP_HTTPTEXT_H
