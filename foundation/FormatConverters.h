// Free helpers: variable-width byte order, small arithmetic, checksums,
// decimal and hexadecimal text. They keep no state and report no errors.
// Every "32-bit" value of the original design is uint32_t / int32_t here, so
// arithmetic wraps exactly as it did on the 32-bit target.
#ifndef KX_FOUNDATION_FORMATCONVERTERS_H
#define KX_FOUNDATION_FORMATCONVERTERS_H

#include <cstdint>
#include <string>

#include "foundation/byteorder.h"

// "0123456789ABCDEF": hexadecimal digits, upper case only.
extern const char* const Digits;

// The n (0 to 4) low-order bytes of v, most / least significant first.
unsigned char* IntToMsb(uint32_t v, unsigned char* out, int n);
unsigned char* IntToLsb(uint32_t v, unsigned char* out, int n);

// Signed 32-bit comparisons.
int32_t Min(int32_t a, int32_t b);
int32_t Max(int32_t a, int32_t b);
int32_t Abs(int32_t a);
void SwapInt(int* a, int* b);
// base to the power exponent, wrapping in 32 bits; exponent 0 gives 1.
uint32_t SimplePower(uint32_t base, uint32_t exponent);

// CRC-16/CCITT-FALSE: width 16, poly 0x1021, init 0xFFFF, no input or output
// reflection, no final XOR; check("123456789") = 0x29B1, empty input 0xFFFF.
unsigned short UpdateCrc(unsigned short crc, unsigned char byte);
unsigned short CountCrc(const unsigned char* data, int len);  // 0xFFFF when len <= 0

char CountLRC(const char* data, int len);  // XOR of the bytes; 0 when len <= 0
void XorBuf(char* src, char* dst, int len);  // dst[i] ^= src[i]
bool EvenBits(unsigned char b);  // even number of 1 bits (none is even)
int FindBufChar(void* buf, unsigned char c, int len);  // index or -1
// Lowest index of the pattern in buf; -1 when absent or longer than buf;
// 0 for an empty pattern.
int FindBufStr(const unsigned char* buf, int bufLen, const unsigned char* pattern, int patternLen);

bool IS_DIGIT_(unsigned char c);
unsigned char UPPER_CASE_(unsigned char c);  // only 'a'..'z' change

// Decimal value of exactly len characters, with no digit check: every
// character counts as (c - '0') taken as a signed byte; wraps in 32 bits and
// gives 0 for a negative result ('3 ' is 14, '-5' is 0).
int StrToInt(const char* text, int len);
int IntFromStdString(const std::string& s);

// Exactly width lowest decimal digits of v, zero-padded, without terminator
// (the original name began with an underscore and a capital, which C++
// reserves).
char* IntToStr_(uint32_t v, char* buf, int width);
// The same with a terminator at buf[width] (buf holds width + 1 bytes).
char* IntToStr(uint32_t v, char* buf, int width);
// width > 0: exactly width digits; width <= 0: plain decimal ("%lu").
std::string IntToStdString(uint32_t v, int width = 0);

// 2 * count upper-case hex characters, no terminator.
void BytesToHex(const void* data, char* out, int count);
std::string TwoHexChars(unsigned char b);
// Up to count upper-case hex characters into count / 2 bytes; returns the
// part of count left unconverted (0 when everything was converted).
int HexToBytes(const char* text, void* out, int count);
// v as count (1 to 32) bytes of packed BCD, most significant first.
unsigned char* IntToBcd(uint32_t v, unsigned char* out, int count);

#endif  // KX_FOUNDATION_FORMATCONVERTERS_H
