// Text and value converters of FormatConverters: base64 blocks, Cyrillic code
// pages, packed dates, IPv4 texts, payment texts and general strings.
#include <cctype>
#include <cstddef>

#include "foundation/FormatConverters.h"

// ---------------------------------------------------------------------------
// Base64

const char* const bintoasc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Looked up only for bytes below 0x80 (see NextPemChar); an entry with the kNotInAlphabet bit set
// marks a character the decoder refuses.
const unsigned char asctobin[129] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x3E, 0x80, 0x80, 0x80, 0x3F, 0x34, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x02,
    0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13,
    0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E,
    0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00,
};

namespace {

constexpr unsigned char kPad = '=';
constexpr unsigned char kNotInAlphabet = 0x80;  // bit set in every non-alphabet value

// The 4 characters of one group of n (1 to 3) input bytes.
void encode(unsigned char* out, const unsigned char* in, int n) {
  // Three bytes (24 bits) split into four 6-bit indices; missing bytes count as 0 and their
  // characters become '='. One byte 0x4D: a >> 2 is 19 ('T'), (0x4D << 4) & 0x30 is 0x10, 16
  // ('Q'), so the group is "TQ==".
  const unsigned a = in[0];
  const unsigned b = n > 1 ? in[1] : 0;
  const unsigned c = n > 2 ? in[2] : 0;
  out[0] = ENC(static_cast<int>(a >> 2));
  out[1] = ENC(static_cast<int>(((a << 4) & 0x30) | (b >> 4)));
  out[2] = n == 1 ? kPad : ENC(static_cast<int>(((b << 2) & 0x3C) | (c >> 6)));
  out[3] = n < 3 ? kPad : ENC(static_cast<int>(c & 0x3F));
}

}  // namespace

// v & 63 keeps the index inside the 64-character alphabet whatever bits the caller leaves above
// bit 5.
unsigned char ENC(int v) { return static_cast<unsigned char>(bintoasc[v & 63]); }

void R_EncodePEMBlock(unsigned char* out, int* outLen, const unsigned char* in, int inLen) {
  // Any null pointer returns before *outLen is set, so the caller's count stays as it was.
  if (out == nullptr || outLen == nullptr || in == nullptr) return;
  *outLen = 0;
  // Groups of 3 input bytes give 4 characters each, and the last group takes the 1 or 2 left:
  // inLen 5 gives groups of 3 and 2 and *outLen 8. An inLen of 0 or less gives 0. No NUL is
  // written.
  for (int offset = 0; offset < inLen; offset += 3) {
    const int n = inLen - offset < 3 ? inLen - offset : 3;
    encode(out + *outLen, in + offset, n);
    *outLen += 4;
  }
}

// Bytes from 0x80 up come back as they are, so their own top bit marks them as outside the
// alphabet and the table is never indexed past 127.
int NextPemChar(const unsigned char* p) { return *p >= 0x80 ? *p : asctobin[*p]; }

int R_DecodePEMBlock(unsigned char* out, int* outLen, const unsigned char* in, int inLen) {
  // The size test comes first, so a size that is not a multiple of 4 returns -1 without touching
  // *outLen.
  if (inLen % 4 != 0) return -1;
  if (outLen == nullptr) return -1;
  // Zero or a negative multiple of 4 succeeds with no output, even when out or in is null.
  if (inLen <= 0) {
    *outLen = 0;
    return 0;
  }
  if (out == nullptr || in == nullptr) return -1;
  int count = 0;
  for (int offset = 0; offset < inLen; offset += 4) {
    const unsigned char* group = in + offset;
    const bool last = offset + 4 == inLen;
    const int s0 = NextPemChar(group);
    const int s1 = NextPemChar(group + 1);
    // s0 | s1 tests the top bit of both values at once.
    if ((s0 | s1) & kNotInAlphabet) return -1;
    int s2 = 0;
    int s3 = 0;
    int bytes = 3;
    // Padding is taken only in the last group: a padded group inside the text
    // would decode to bytes that are not the encoded ones.
    if (group[2] == kPad) {
      if (!last || group[3] != kPad) return -1;
      bytes = 1;
    } else {
      s2 = NextPemChar(group + 2);
      if (s2 & kNotInAlphabet) return -1;
      if (group[3] == kPad) {
        if (!last) return -1;
        bytes = 2;
      } else {
        s3 = NextPemChar(group + 3);
        if (s3 & kNotInAlphabet) return -1;
      }
    }
    // Output goes by group position, 3 bytes per group, and all 3 are written even for a padded
    // last group; count adds only the real ones. So out needs inLen / 4 * 3 bytes: "TWFuTQ=="
    // writes 6 bytes but gives a count of 4.
    unsigned char* o = out + offset / 4 * 3;
    // The casts drop the bits shifted above bit 7, keeping 8 bits of each 24-bit group per byte.
    o[0] = static_cast<unsigned char>((s0 << 2) | (s1 >> 4));
    o[1] = static_cast<unsigned char>((s1 << 4) | (s2 >> 2));
    o[2] = static_cast<unsigned char>((s2 << 6) | s3);
    count += bytes;
  }
  *outLen = count;
  return 0;
}

// ---------------------------------------------------------------------------
// Code pages

namespace {

// KOI8-R codes of the code page 1251 letters 0xC0 to 0xFF (А to Я, а to я).
const unsigned char KOI8[64] = {
    0xE1, 0xE2, 0xF7, 0xE7, 0xE4, 0xE5, 0xF6, 0xFA, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
    0xF2, 0xF3, 0xF4, 0xF5, 0xE6, 0xE8, 0xE3, 0xFE, 0xFB, 0xFD, 0xFF, 0xF9, 0xF8, 0xFC, 0xE0, 0xF1,
    0xC1, 0xC2, 0xD7, 0xC7, 0xC4, 0xC5, 0xD6, 0xDA, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0,
    0xD2, 0xD3, 0xD4, 0xD5, 0xC6, 0xC8, 0xC3, 0xDE, 0xDB, 0xDD, 0xDF, 0xD9, 0xD8, 0xDC, 0xC0, 0xD1,
};

// Each byte of s through map.
template <typename Map>
std::string MapBytes(const std::string& s, Map map) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(map(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Code points up to 0xFF stay the same byte. The block 0x410 to 0x44F moves down by 0x350 to 0xC0
// to 0xFF, so 0x410 gives 0xC0. 0x402 and 0x403 give 0x80 and 0x81, and anything else becomes a
// blank.
unsigned char Get1251CharFromUnicodeChar(unsigned short u) {
  if (u <= 0xFF) return static_cast<unsigned char>(u);
  if (u >= 0x410 && u <= 0x44F) return static_cast<unsigned char>(u - 0x350);
  if (u == 0x402 || u == 0x403) return static_cast<unsigned char>(u - 0x382);
  return ' ';
}

std::string convert_utf8_to_windows1251(const char* text, unsigned int len) {
  std::string out;
  if (text == nullptr) return out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  unsigned int i = 0;
  // A NUL ends the text before len does.
  while (i < len && p[i] != 0) {
    unsigned short u = p[i];
    // Each byte from 0x80 up is taken as the lead of a two-byte sequence: its low 5 bits and the
    // next byte's low 6 bits form the code point. D0 90 gives (0x10 << 6) + 0x10 = 0x410, which
    // becomes 0xC0.
    if (u < 0x80) {
      ++i;
    } else {
      // The byte after a lead byte is taken whatever it is, a NUL included;
      // only a lead byte at the end of the text has none (it counts as 0).
      const bool last = i + 1 >= len;
      const unsigned next = last ? 0 : p[i + 1];
      u = static_cast<unsigned short>(((u & 0x1Fu) << 6) + (next & 0x3Fu));
      // At a trailing lead byte, i is set to len, so the loop ends after that character.
      i = last ? len : i + 2;
    }
    out.push_back(static_cast<char>(Get1251CharFromUnicodeChar(u)));
  }
  return out;
}

std::string convert_utf8_to_windows1251(const std::string& s) {
  return convert_utf8_to_windows1251(s.data(), static_cast<unsigned int>(s.size()));
}

std::string ConvertStringFrom1251ToKoi8(const std::string& s) {
  // Only bytes from 0xC0 up are mapped, through KOI8 by their offset from 0xC0; lower bytes, ASCII
  // among them, pass unchanged.
  return MapBytes(s, [](unsigned char b) { return b >= 0xC0 ? KOI8[b - 0xC0] : b; });
}

std::string ConvertStringFrom1251To866(const std::string& s) {
  return MapBytes(s, [](unsigned char b) {
    // 0xC0 to 0xEF move down by 0x40 to 0x80 to 0xAF, and 0xF0 to 0xFF move down by 0x10 to 0xE0
    // to 0xEF. So 0xC0 gives 0x80 and 0xF0 gives 0xE0; other bytes pass.
    if (b >= 0xC0 && b <= 0xEF) return static_cast<unsigned char>(b - 0x40);
    if (b >= 0xF0) return static_cast<unsigned char>(b - 0x10);
    return b;
  });
}

std::string ConvertStringFrom866To1251(const std::string& s) {
  return MapBytes(s, [](unsigned char b) {
    // The inverse of ConvertStringFrom1251To866 over the same ranges, so a letter in them comes
    // back to its first value after a round trip.
    if (b >= 0x80 && b <= 0xAF) return static_cast<unsigned char>(b + 0x40);
    if (b >= 0xE0 && b <= 0xEF) return static_cast<unsigned char>(b + 0x10);
    return b;
  });
}

std::string UpperCase(const std::string& s) { return MapBytes(s, UPPER_CASE_); }

// ---------------------------------------------------------------------------
// Packed date and time

namespace {

// Index 0 is unused so that months index the table directly; February has 28 here, and DaysInMonth
// adds the leap day.
const signed char cDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr uint32_t kFirstYear = 1990;
constexpr uint32_t kSecondsPerDay = 86400;

// Any year divisible by 4 counts as a leap year; no other rule is applied.
bool IsLeapYear(uint32_t year) { return year % 4 == 0; }

uint32_t DaysInYear(uint32_t year) { return IsLeapYear(year) ? 366 : 365; }

uint32_t DaysInMonth(uint32_t month, uint32_t year) {
  return static_cast<uint32_t>(cDaysInMonth[month]) + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

}  // namespace

// date is decimal YYYYMMDD; a year before 1990 counts no whole years.
uint32_t auxDaysFromBeginning(uint32_t date) {
  const uint32_t year = date / 10000;
  const uint32_t month = (date % 10000) / 100;
  const uint32_t day = date % 100;
  uint32_t days = 0;
  // Whole years from 1990: 365 each plus the leap days (years divisible by 4).
  if (year > kFirstYear) days = 365 * (year - kFirstYear) + ((year - 1) / 4 - (kFirstYear - 1) / 4);
  // A month above 12 counts the whole year rather than read past the table.
  for (uint32_t m = 1; m < month && m <= 12; ++m) days += DaysInMonth(m, year);
  // 19910301 gives 365 for 1990, plus 31 + 28 for January and February, plus 0, so 424.
  return days + day - 1;
}

// time is decimal HHMMSS; 19900102 with 013005 gives 1 * 86400 + 3600 + 1800 + 5 = 91805.
uint32_t auxPackDTM(uint32_t date, uint32_t time) {
  const uint32_t hour = time / 10000;
  const uint32_t minute = (time / 100) % 100;
  const uint32_t second = time % 100;
  return auxDaysFromBeginning(date) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

// The inverse of auxPackDTM: whole years from 1990 and then whole months are taken out of the day
// count, and what remains is the day of the month less 1. 91805 gives 19900102 and 13005.
void auxUnpackDTM(uint32_t seconds, uint32_t* date, uint32_t* time) {
  const uint32_t second = seconds % 60;
  const uint32_t minute = (seconds / 60) % 60;
  const uint32_t hour = (seconds / 3600) % 24;
  uint32_t days = seconds / kSecondsPerDay;
  uint32_t year = kFirstYear;
  for (; days >= DaysInYear(year); ++year) days -= DaysInYear(year);
  uint32_t month = 1;
  // The year loop leaves fewer days than that year has, so this loop stops by December and never
  // reads past cDaysInMonth.
  for (; days >= DaysInMonth(month, year); ++month) days -= DaysInMonth(month, year);
  *date = year * 10000 + month * 100 + days + 1;
  *time = hour * 10000 + minute * 100 + second;
}

// a minus b in days, so 19900201 and 19900101 give 31. The unsigned difference, read as int32_t,
// comes back negative when a is the earlier date.
int DiffInDays(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(auxDaysFromBeginning(a) - auxDaysFromBeginning(b));
}

// ---------------------------------------------------------------------------
// IPv4 text

std::string IpToString(uint32_t ip) {
  return IntToStdString(ip >> 24) + '.' + IntToStdString((ip >> 16) & 0xFF) + '.' +
         IntToStdString((ip >> 8) & 0xFF) + '.' + IntToStdString(ip & 0xFF);
}

namespace {

// One "%d" of scanf: blanks, an optional sign, at least one digit. A number
// beyond 32 bits stops at the nearest 32-bit value, as the 32-bit strtol did.
bool ScanInt(const char*& p, int32_t& value) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!IS_DIGIT_(static_cast<unsigned char>(*p))) return false;
  // The magnitude is capped as it grows, so a long run of digits cannot overflow. It stops at
  // 2147483648 for a negative number and 2147483647 otherwise, and "-99999999999" gives INT32_MIN.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  for (; IS_DIGIT_(static_cast<unsigned char>(*p)); ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) magnitude = limit;
  }
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace

uint32_t StringToIp(const char* text) {
  if (text == nullptr) return 0;
  uint32_t ip = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return 0;
    int32_t value = 0;
    if (!ScanInt(p, value)) return 0;
    ip |= static_cast<uint32_t>(value) << (24 - 8 * part);
  }
  return ip;
}

uint32_t IsDottedIPaddress(const std::string& s) {
  uint32_t result = 0;
  std::string::size_type start = 0;
  // Each of the four parts must be 1 to 3 characters long, ended by a dot (the last by the end of
  // the text), and read by IntFromStdString as at most 255; otherwise the result is 0.
  for (int part = 0; part < 4; ++part) {
    const std::string::size_type dot = s.find('.', start);
    if (dot == std::string::npos && part < 3) return 0;
    const std::string::size_type end = dot == std::string::npos ? s.size() : dot;
    const std::string::size_type length = end - start;
    if (length < 1 || length > 3) return 0;
    const int value = IntFromStdString(s.substr(start, length));
    if (value > 255) return 0;
    result = (result << 8) | static_cast<uint32_t>(value);
    start = end + 1;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Payment text

std::string AmountWithSpaces(const std::string& s) {
  std::string out(s);
  const std::string::size_type dot = s.find('.');
  // The integer part, before the first '.', is grouped in threes from the right: "1234567.89"
  // gives "1 234 567.89", with blanks inserted at 4 and then at 1.
  const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(dot == std::string::npos ? s.size() : dot);
  // Right to left, so each blank goes in before the positions still to come.
  for (std::ptrdiff_t i = p - 3; i > 0; i -= 3) out.insert(static_cast<std::string::size_type>(i), 1, ' ');
  return out;
}

std::string PrintableAmount(const std::string& digits, int decimals) {
  const std::string::size_type k = decimals > 0 ? static_cast<std::string::size_type>(decimals) : 0;
  std::string::size_type skip = 0;
  while (skip < digits.size() && digits[skip] == '0' && digits.size() - skip > k + 1) ++skip;
  std::string amount = digits.substr(skip);
  if (k == 0) return amount;
  if (amount.size() < k + 1) amount.insert(0, k + 1 - amount.size(), '0');
  const std::string::size_type point = amount.size() - k;
  // "000123" with 2 gives "1.23", and "5" with 2 gives "0.05". Only two digits follow the point,
  // so "12345" with 3 gives "12.34".
  return amount.substr(0, point) + '.' + amount.substr(point, 2);
}

std::string GetPANFromTrack2(const std::string& track2) {
  // The characters before the first 'D'; a text with no 'D' gives an empty string.
  const std::string::size_type separator = track2.find('D');
  return separator == std::string::npos ? std::string() : track2.substr(0, separator);
}

std::string GetMaskedPANFromPAN(const std::string& pan) {
  constexpr std::string::size_type kShortestMasked = 13;
  constexpr std::string::size_type kShown = 4;
  // A text under 13 characters gives an empty string. Otherwise every character but the last 4
  // becomes '*', so 16 digits give 12 stars and the last four.
  if (pan.size() < kShortestMasked) return std::string();
  return std::string(pan.size() - kShown, '*') + pan.substr(pan.size() - kShown);
}

std::string FormatYYMMDDtoMMDDYY(const std::string& s) {
  // A text under 2 characters has no month part: it comes back as it is.
  const std::string::size_type year = s.size() < 2 ? s.size() : 2;
  // The 4 characters after the first 2 come first, then those 2: "ABCDEF" gives "CDEFAB".
  return s.substr(year, 4) + s.substr(0, year);
}

// ---------------------------------------------------------------------------
// General text

bool ContainsOnlyDigits(const std::string& s) {
  // An empty text counts as all digits.
  for (char c : s)
    if (!IS_DIGIT_(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string TrimLeadingZeroes(const std::string& s, int keep) {
  std::string::size_type skip = 0;
  // Zeros are dropped from the front while more than keep characters remain: "0007" with 1 gives
  // "7", "0000" with 1 gives "0", and keep 0 or less can empty a text of zeros. The long long
  // casts keep a negative keep from turning into a huge unsigned bound.
  while (skip < s.size() && s[skip] == '0' &&
         static_cast<long long>(s.size() - skip) > static_cast<long long>(keep))
    ++skip;
  return s.substr(skip);
}

int GetLanguageFromString(const std::string& s) {
  constexpr int kRussian = 643;  // ISO 3166 numeric codes of the countries
  constexpr int kEnglish = 840;
  // Only these exact spellings match; any other, mixed case like "Ru" included, gives 0.
  if (s == "RU" || s == "ru") return kRussian;
  if (s == "EN" || s == "en") return kEnglish;
  return 0;
}

std::string ReplaceString(const std::string& s, const std::string& from, const std::string& to) {
  std::string out(s);
  // An empty from returns the copy at once, since find would match at every position.
  if (from.empty()) return out;
  for (std::string::size_type pos = out.find(from); pos != std::string::npos;
       pos = out.find(from, pos + to.size()))
    out.replace(pos, from.size(), to);
  return out;
}

std::string PadStringWithZeroes(const std::string& s, unsigned int n) {
  // Longer text keeps its first n characters: "12345" with 3 gives "123". Shorter text is
  // zero-filled on the left: "7" with 3 gives "007".
  if (s.size() >= n) return s.substr(0, n);
  return std::string(n - s.size(), '0') + s;
}

std::string ExtendStdString(const std::string& s, unsigned int n, char c) {
  // Like PadStringWithZeroes, but the fill c goes on the right.
  if (s.size() >= n) return s.substr(0, n);
  return s + std::string(n - s.size(), c);
}

std::string EscapeString(const std::string& s) {
  static const std::string kEscape = "\\x";
  std::string out(s);
  // After each replacement the search resumes one past the new byte, so that byte is never read as
  // the start of another escape.
  for (std::string::size_type i = out.find(kEscape); i != std::string::npos; i = out.find(kEscape, i + 1)) {
    // Fewer than 4 characters from the backslash cannot hold an escape; no later match could
    // either, so the scan ends there.
    if (out.size() - i < kEscape.size() + 2) break;
    unsigned char byte = 0;
    // The two characters after the backslash and x go through HexToBytes into one byte, which
    // replaces all four.
    HexToBytes(&out[i + kEscape.size()], &byte, 2);
    out.replace(i, kEscape.size() + 2, 1, static_cast<char>(byte));
  }
  return out;
}
