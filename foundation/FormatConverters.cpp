// Byte order, checksums and number text.
#include "foundation/FormatConverters.h"

#include <array>

const char* const Digits = "0123456789ABCDEF";

unsigned char* IntToMsb(uint32_t v, unsigned char* out, int n) {
  for (int i = 0; i < n; ++i) {
    int shift = 8 * (n - 1 - i);
    out[i] = static_cast<unsigned char>(shift < 32 ? v >> shift : 0);
  }
  return out;
}

unsigned char* IntToLsb(uint32_t v, unsigned char* out, int n) {
  for (int i = 0; i < n; ++i) {
    int shift = 8 * i;
    out[i] = static_cast<unsigned char>(shift < 32 ? v >> shift : 0);
  }
  return out;
}

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t Abs(int32_t a) {
  // The most negative value has no positive twin; it maps to itself as in
  // 32-bit two's complement, without signed overflow.
  return a < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(a)) : a;
}

void SwapInt(int* a, int* b) {
  int t = *a;
  *a = *b;
  *b = t;
}

uint32_t SimplePower(uint32_t base, uint32_t exponent) {
  uint32_t result = 1;
  for (uint32_t i = 0; i < exponent; ++i) result *= base;
  return result;
}

namespace {

// Entry n is the CRC register after feeding byte n into a zero register.
constexpr std::array<unsigned short, 256> MakeCrcTable() {
  std::array<unsigned short, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t reg = n << 8;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x8000) ? ((reg << 1) ^ 0x1021) : (reg << 1);
    table[n] = static_cast<unsigned short>(reg & 0xFFFF);
  }
  return table;
}

constexpr std::array<unsigned short, 256> crc_ccitt = MakeCrcTable();
static_assert(crc_ccitt[1] == 0x1021 && crc_ccitt[3] == 0x3063 && crc_ccitt[255] == 0x1EF0,
              "CRC-16/CCITT table");

// Four bytes at a time: the register is linear in its bytes, so byte k of
// four contributes its table entry carried through the 3 - k zero bytes
// that follow it (entry [k] below), the register's two bytes entering with
// the first two. Four independent lookups in place of a chain of four.
using CrcSlices = std::array<std::array<unsigned short, 256>, 4>;
constexpr CrcSlices MakeCrcSlices() {
  CrcSlices slices{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t reg = crc_ccitt[n];
    slices[3][n] = static_cast<unsigned short>(reg);
    for (int k = 2; k >= 0; --k) {
      reg = ((reg << 8) & 0xFFFF) ^ crc_ccitt[reg >> 8];  // one zero byte more
      slices[static_cast<size_t>(k)][n] = static_cast<unsigned short>(reg);
    }
  }
  return slices;
}

constexpr CrcSlices crc_slices = MakeCrcSlices();

}  // namespace

unsigned short UpdateCrc(unsigned short crc, unsigned char byte) {
  uint32_t reg = crc;
  return static_cast<unsigned short>(crc_ccitt[(byte ^ (reg >> 8)) & 0xFF] ^ ((reg << 8) & 0xFFFF));
}

unsigned short CountCrc(const unsigned char* data, int len) {
  uint32_t crc = 0xFFFF;
  int i = 0;
  for (; i + 4 <= len; i += 4) {
    crc = static_cast<uint32_t>(crc_slices[0][data[i] ^ (crc >> 8)] ^ crc_slices[1][data[i + 1] ^ (crc & 0xFF)] ^
                                crc_slices[2][data[i + 2]] ^ crc_slices[3][data[i + 3]]);
  }
  for (; i < len; ++i) crc = UpdateCrc(static_cast<unsigned short>(crc), data[i]);
  return static_cast<unsigned short>(crc);
}

char CountLRC(const char* data, int len) {
  char lrc = 0;
  for (int i = 0; i < len; ++i) lrc = static_cast<char>(lrc ^ data[i]);
  return lrc;
}

void XorBuf(char* src, char* dst, int len) {
  for (int i = 0; i < len; ++i) dst[i] = static_cast<char>(dst[i] ^ src[i]);
}

bool EvenBits(unsigned char b) {
  int ones = 0;
  for (; b != 0; b = static_cast<unsigned char>(b >> 1)) ones += b & 1;
  return ones % 2 == 0;
}

int FindBufChar(void* buf, unsigned char c, int len) {
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  for (int i = 0; i < len; ++i)
    if (p[i] == c) return i;
  return -1;
}

int FindBufStr(const unsigned char* buf, int bufLen, const unsigned char* pattern, int patternLen) {
  if (patternLen > bufLen) return -1;
  for (int i = 0; i <= bufLen - patternLen; ++i) {
    int k = 0;
    while (k < patternLen && buf[i + k] == pattern[k]) ++k;
    if (k == patternLen) return i;
  }
  return -1;
}

bool IS_DIGIT_(unsigned char c) { return c >= '0' && c <= '9'; }

unsigned char UPPER_CASE_(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

int StrToInt(const char* text, int len) {
  uint32_t value = 0;  // two's complement arithmetic, wrapping like the 32-bit original
  for (int i = 0; i < len; ++i) {
    int32_t c = static_cast<signed char>(text[i]);
    value = value * 10u + static_cast<uint32_t>(c - 48);
  }
  int32_t result = static_cast<int32_t>(value);
  return result < 0 ? 0 : result;
}

int IntFromStdString(const std::string& s) {
  return StrToInt(s.data(), static_cast<int>(s.size()));
}

char* IntToStr_(uint32_t v, char* buf, int width) {
  for (int i = 0; i < width; ++i) buf[i] = '0';
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return buf;
}

char* IntToStr(uint32_t v, char* buf, int width) {
  buf[width] = '\0';
  return IntToStr_(v, buf, width);
}

std::string IntToStdString(uint32_t v, int width) {
  if (width <= 0) return std::to_string(v);
  std::string text(static_cast<std::string::size_type>(width), '0');
  IntToStr_(v, &text[0], width);
  return text;
}

void BytesToHex(const void* data, char* out, int count) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (int i = 0; i < count; ++i) {
    out[2 * i] = Digits[p[i] >> 4];
    out[2 * i + 1] = Digits[p[i] & 0x0F];
  }
}

std::string TwoHexChars(unsigned char b) {
  char text[2];
  BytesToHex(&b, text, 1);
  return std::string(text, 2);
}

namespace {
int HexDigitValue(char c) {
  for (int i = 0; i < 16; ++i)
    if (Digits[i] == c) return i;
  return -1;
}
}  // namespace

int HexToBytes(const char* text, void* out, int count) {
  unsigned char* bytes = static_cast<unsigned char*>(out);
  // An odd last character has no output byte of its own (the output holds
  // count / 2 bytes), so it is left unconverted rather than written past.
  while (count >= 2) {
    *bytes = 0;
    char c = *text;
    int high = c == '\0' ? -1 : HexDigitValue(c);
    if (high < 0) break;
    *bytes = static_cast<unsigned char>(high << 4);
    ++text;
    c = *text;
    if (c == '\0') break;
    int low = HexDigitValue(c);
    if (low < 0) break;
    *bytes = static_cast<unsigned char>(*bytes | low);
    ++text;
    ++bytes;
    count -= 2;
  }
  return count;
}

unsigned char* IntToBcd(uint32_t v, unsigned char* out, int count) {
  unsigned char* const start = out;
  // 32 bytes hold 64 digits, more than any 32-bit value has: lead with zeros.
  for (; count > 32; --count) *out++ = 0;
  char text[65];
  IntToStr(v, text, 2 * count);
  HexToBytes(text, out, 2 * count);
  return start;
}
