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

// ---------------------------------------------------------------------------
// Text and value converters: base64 blocks, Cyrillic code pages, packed dates,
// IPv4 texts, card payment texts and general strings. Like the helpers above
// they keep no state and report nothing except where said.

// Base64 (RFC 4648): "A-Za-z0-9+/". asctobin holds the 6-bit value of every
// alphabet character 0 to 127 and 0x80 for every other one ('=' included),
// followed by a terminating 0.
extern const char* const bintoasc;
extern const unsigned char asctobin[129];

unsigned char ENC(int v);  // bintoasc[v & 63]
// Writes 4 * ceil(inLen / 3) characters, no line breaks, no terminator, and
// sets *outLen to that count (0 when inLen <= 0). Null pointers: does nothing.
void R_EncodePEMBlock(unsigned char* out, int* outLen, const unsigned char* in, int inLen);
// The 6-bit value of the character at p; a value with bit 0x80 set when it is
// not an alphabet character (bytes 0x80 to 0xFF come back as they are).
int NextPemChar(const unsigned char* p);
// Decodes inLen characters (a multiple of 4, "=" padding in the last group
// only, nothing outside the alphabet) into out, which holds 3 * inLen / 4
// bytes: every group writes three bytes, padded or not. Returns 0 and sets
// *outLen to the bytes decoded, or -1 for invalid text, leaving *outLen
// untouched (groups before the bad one have been written).
int R_DecodePEMBlock(unsigned char* out, int* outLen, const unsigned char* in, int inLen);

// Code page 1251 byte of a Unicode code point: itself up to 0xFF, the letters
// А to я (0x410-0x44F) and Ђ, Ѓ (0x402, 0x403); a blank for anything else.
unsigned char Get1251CharFromUnicodeChar(unsigned short u);
// UTF-8 to code page 1251, up to len bytes or the first NUL. Only one- and
// two-byte sequences are decoded: a byte with the top bit set is taken as the
// lead of a two-byte sequence (the missing second byte of a last lead counts
// as 0); longer sequences give unrelated characters.
std::string convert_utf8_to_windows1251(const char* text, unsigned int len);
std::string convert_utf8_to_windows1251(const std::string& s);
// Single-byte conversions of the 64 letters А to я; Ё, ё and every other byte
// pass unchanged.
std::string ConvertStringFrom1251ToKoi8(const std::string& s);
std::string ConvertStringFrom1251To866(const std::string& s);
std::string ConvertStringFrom866To1251(const std::string& s);
std::string UpperCase(const std::string& s);  // 'a'..'z' only

// Packed date and time: unsigned 32-bit seconds since 1990-01-01 00:00:00, no
// time zone, reaching into 2126. Dates are YYYYMMDD, times HHMMSS; every year
// divisible by 4 is a leap year (2100 included). Dates must be valid (month 1
// to 12, day 1 to 31) and not before 1990.
uint32_t auxDaysFromBeginning(uint32_t date);  // 0 for 19900101
uint32_t auxPackDTM(uint32_t date, uint32_t time);
void auxUnpackDTM(uint32_t seconds, uint32_t* date, uint32_t* time);
int DiffInDays(uint32_t a, uint32_t b);  // days of a - days of b

// IPv4 addresses as numbers with the first of the four parts in the top byte.
std::string IpToString(uint32_t ip);  // 0xC0A80001 gives "192.168.0.1"
// Four numbers as "%d.%d.%d.%d" reads them, without range check, combined
// into the address (each shifted into its byte, wrapping in 32 bits); 0
// unless all four were read.
uint32_t StringToIp(const char* text);
// The address of a dotted text of four parts of 1 to 3 characters, each at
// most 255 by IntFromStdString (no digit check: '1a' counts as 59); anything
// after a fourth '.' is ignored. 0 when invalid, as for "0.0.0.0".
uint32_t IsDottedIPaddress(const std::string& s);

// Payment texts.
// Blanks every three digits before the first '.' ("1234567.89" gives
// "1 234 567.89").
std::string AmountWithSpaces(const std::string& s);
// An amount in minor units with decimals digits after a '.', the fraction cut
// to two characters ("5" with 2 gives "0.05", "12345" with 3 gives "12.34").
std::string PrintableAmount(const std::string& digits, int decimals);
std::string GetPANFromTrack2(const std::string& track2);  // before the first 'D'; else empty
// Empty for 12 characters or fewer; else '*' for all but the last four.
std::string GetMaskedPANFromPAN(const std::string& pan);
std::string FormatYYMMDDtoMMDDYY(const std::string& s);  // "240229" gives "022924"

// General text.
bool ContainsOnlyDigits(const std::string& s);  // true for the empty text
// s without leading '0' characters, while more than keep characters remain.
std::string TrimLeadingZeroes(const std::string& s, int keep);
int GetLanguageFromString(const std::string& s);  // "RU"/"ru" 643, "EN"/"en" 840, else 0
// Every occurrence of from replaced by to, left to right, the search going on
// after the inserted text; an empty from leaves s unchanged.
std::string ReplaceString(const std::string& s, const std::string& from, const std::string& to);
// Cut to n characters, or filled up to n: with leading '0's / trailing c's.
std::string PadStringWithZeroes(const std::string& s, unsigned int n);
std::string ExtendStdString(const std::string& s, unsigned int n, char c);
// Every "\x" followed by two characters becomes the byte HexToBytes makes of
// them (upper-case digits only: "\x4a" gives 0x40); an escape with fewer than
// two characters after it ends the work.
std::string EscapeString(const std::string& s);

#endif  // KX_FOUNDATION_FORMATCONVERTERS_H
