/*
 * Tests free conversion helpers against fixed expected values: a 16-bit CRC and its one-byte step
 * UpdateCrc, big- and little-endian readers and writers, small integer helpers, LRC, parity, xor
 * and buffer search, ASCII digit and case tests, decimal and hexadecimal text, and packed BCD.
 * Most cases check edge inputs: empty or negative lengths, values that wrap at 2^32, widths that
 * truncate or pad, and characters outside the accepted set.
 */
#include "foundation/FormatConverters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Feeds a whole vector to CountCrc, with its size narrowed to int.
unsigned short Crc(Bytes const& b) { return CountCrc(b.data(), static_cast<int>(b.size())); }

TEST(Crc, IndependentCheckValues) {
  const std::string digits = "123456789";
  EXPECT_EQ(CountCrc(reinterpret_cast<const unsigned char*>(digits.data()), 9), 0x29B1);
  EXPECT_EQ(Crc({0x00}), 0xE1F0);
  // With a length of zero or below, the register keeps its start value 0xFFFF and the pointer is
  // never read.
  EXPECT_EQ(CountCrc(nullptr, 0), 0xFFFF);
  EXPECT_EQ(CountCrc(nullptr, -3), 0xFFFF);
}

TEST(Crc, WholeBuffersAsByteByByte) {
  // However long, and wherever it starts: the register fed one byte at a time.
  Bytes bytes(300);
  uint32_t state = 7;
  for (unsigned char& b : bytes) {
    // A linear congruential step with a fixed seed gives the same bytes on every run; only the top
    // byte is kept, because the low bits of such a generator repeat with short periods.
    state = state * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(state >> 24);
  }
  for (size_t from = 0; from < 4; ++from) {
    // expected holds the register after length bytes, built up one UpdateCrc call at a time, so
    // each length from 0 up to the end is checked against it.
    unsigned short expected = 0xFFFF;
    for (size_t length = 0; from + length <= bytes.size(); ++length) {
      ASSERT_EQ(CountCrc(bytes.data() + from, static_cast<int>(length)), expected) << from << " " << length;
      // The guard stops the update after the last length, so bytes[size] is never read.
      if (from + length < bytes.size()) expected = UpdateCrc(expected, bytes[from + length]);
    }
  }
}

TEST(Crc, FramesOfTheSerialProtocol) {
  // Header and payload of frames from the serial protocol's worked example;
  // the CRC travels big-endian after them.
  EXPECT_EQ(Crc({0x41, 0x01, 0x07, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00}), 0x3B20);  // reset
  EXPECT_EQ(Crc({0x06, 0x01, 0x00}), 0x4D0D);  // ACK of seq 1
  EXPECT_EQ(Crc({0x15, 0x01, 0x00}), 0x573E);  // NAK of seq 1
}

TEST(ByteOrder, FixedWidthReadersAndWriters) {
  unsigned char out[4];
  WORD_TO_MSB(0x1234, out);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(MSB_TO_WORD(out), 0x1234);
  WORD_TO_LSB(0x1234, out);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(LSB_TO_WORD(out), 0x1234);

  // Big-endian, the bytes read as 0xFFFFFFFE = 4294967294; little-endian they read as 0xFEFFFFFF =
  // 4278190079, and the word readers take only the first two bytes.
  const unsigned char high[4] = {0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(MSB_TO_DWORD(high), 4294967294u);
  EXPECT_EQ(LSB_TO_DWORD(high), 4278190079u);
  EXPECT_EQ(MSB_TO_WORD(high), 0xFFFF);

  DWORD_TO_MSB(0x89ABCDEFu, out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x89, 0xAB, 0xCD, 0xEF}));
  DWORD_TO_LSB(0x89ABCDEFu, out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xEF, 0xCD, 0xAB, 0x89}));
}

TEST(ByteOrder, VariableWidth) {
  unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  // A width of 3 pads with a leading zero; a width of 1 keeps only the low byte 0x34 in either
  // byte order.
  IntToMsb(0x1234, out, 3);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x00, 0x12, 0x34}));
  IntToLsb(0x1234, out, 3);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x34, 0x12, 0x00}));
  IntToMsb(0x1234, out, 1);
  EXPECT_EQ(out[0], 0x34);
  IntToLsb(0x1234, out, 1);
  EXPECT_EQ(out[0], 0x34);
  IntToMsb(0xDEADBEEF, out, 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST(Arithmetic, SignedAndWrapping) {
  EXPECT_EQ(Min(3, -1), -1);
  EXPECT_EQ(Max(3, -1), 3);
  EXPECT_EQ(Abs(-7), 7);
  EXPECT_EQ(SimplePower(2, 10), 1024u);
  EXPECT_EQ(SimplePower(10, 0), 1u);
  // 2^32 wraps to 0 in 32 bits; 3^21 = 10460353203, and subtracting 2 * 2^32 leaves 1870418611.
  EXPECT_EQ(SimplePower(2, 32), 0u);
  EXPECT_EQ(SimplePower(3, 21), 1870418611u);  // 3^21 mod 2^32
  int a = 1, b = 2;
  SwapInt(&a, &b);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
}

TEST(Checks, ParityLrcXorAndSearch) {
  const char lrcIn[] = {1, 2, 3};
  // 0 is what XOR-ing the bytes gives (1^2 = 3, 3^3 = 0); an empty buffer also gives 0.
  EXPECT_EQ(CountLRC(lrcIn, 3), 0);
  EXPECT_EQ(CountLRC(lrcIn, 0), 0);
  // EvenBits is true for an even number of set bits: 0x03 has two and 0xFF eight, while 0x01 and
  // 0x80 have one.
  EXPECT_TRUE(EvenBits(0x00));
  EXPECT_TRUE(EvenBits(0x03));
  EXPECT_TRUE(EvenBits(0xFF));
  EXPECT_FALSE(EvenBits(0x01));
  EXPECT_FALSE(EvenBits(0x80));

  char src[] = {0x0F, 0x00};
  char dst[] = {0x33, 0x44};
  // dst is xored with src in place: 0x33 ^ 0x0F = 0x3C, 0x44 ^ 0x00 stays 0x44, and src is left
  // unchanged.
  XorBuf(src, dst, 2);
  EXPECT_EQ(dst[0], 0x3C);
  EXPECT_EQ(dst[1], 0x44);
  EXPECT_EQ(src[0], 0x0F);

  unsigned char buf[] = {'a', 'b', 'c', 'b', 'c'};
  // The first match is returned (index 2, not 4), and -1 when there is none.
  EXPECT_EQ(FindBufChar(buf, 'c', 5), 2);
  EXPECT_EQ(FindBufChar(buf, 'z', 5), -1);
  const unsigned char bc[] = {'b', 'c'};
  // Arguments are haystack, its length, needle, its length: the first offset of the needle is
  // returned, a needle longer than the haystack gives -1, and an empty needle matches at 0.
  EXPECT_EQ(FindBufStr(buf, 5, bc, 2), 1);
  EXPECT_EQ(FindBufStr(buf, 5, buf, 5), 0);
  EXPECT_EQ(FindBufStr(bc, 2, buf, 5), -1);
  EXPECT_EQ(FindBufStr(buf, 5, bc, 0), 0);
  EXPECT_EQ(FindBufStr(buf + 3, 2, bc, 2), 0);
}

TEST(Characters, DigitsAndUpperCase) {
  EXPECT_TRUE(IS_DIGIT_('0'));
  EXPECT_TRUE(IS_DIGIT_('9'));
  EXPECT_FALSE(IS_DIGIT_('a'));
  EXPECT_FALSE(IS_DIGIT_('/'));
  EXPECT_EQ(UPPER_CASE_('a'), 'A');
  EXPECT_EQ(UPPER_CASE_('z'), 'Z');
  // Only 'a' to 'z' are shifted: '{' just after 'z' and the non-ASCII 0xE0 come back unchanged.
  EXPECT_EQ(UPPER_CASE_('{'), '{');
  EXPECT_EQ(UPPER_CASE_(0xE0), 0xE0);
}

struct DecimalCase {
  std::string text;
  int value;
};

TEST(NumberText, DecimalParsing) {
  // Each character adds c - '0' to ten times the total without any digit check, so '1a' gives 10 +
  // 49 = 59; a total that ends up negative, from a sign, a control character or a 32-bit wrap,
  // yields 0.
  const DecimalCase cases[] = {
      {"12", 12},
      {"", 0},
      {"-5", 0},
      {"3 ", 14},  // the blank takes part: 3 * 10 + (' ' - '0')
      {"3\t", 0},  // 3 * 10 + ('\t' - '0') is negative
      {"1a", 59},
      {"2147483647", 2147483647},
      {"2147483648", 0},   // wraps to a negative value
      {"4294967295", 0},
      {"4294967296", 0},   // wraps to exactly 0
      {"4294967306", 10},  // wraps past 2^32
      {std::string("\x80", 1), 0},
      {"007", 7},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(IntFromStdString(c.text), c.value) << '"' << c.text << '"';
    // StrToInt takes the text and an explicit length and must agree with IntFromStdString on every
    // case.
    EXPECT_EQ(StrToInt(c.text.data(), static_cast<int>(c.text.size())), c.value);
  }
  // The length, not a terminator, bounds the text.
  EXPECT_EQ(StrToInt("1234", 2), 12);
  EXPECT_EQ(IntFromStdString(std::string("12\0", 3)), 72);  // NUL counts: 12 * 10 - 48
}

struct FormatCase {
  uint32_t value;
  int width;
  std::string text;
};

TEST(NumberText, DecimalFormatting) {
  // A positive width pads with leading zeros or keeps only the low digits (12345 at width 3 gives
  // "345"); a width of 0 or below prints as many digits as needed.
  const FormatCase cases[] = {
      {12345, 3, "345"}, {7, 3, "007"},        {5, 0, "5"},
      {5, -1, "5"},      {0, 0, "0"},          {4294967295u, 0, "4294967295"},
      {static_cast<uint32_t>(-1), 0, "4294967295"}, {0, 4, "0000"}, {4294967295u, 12, "004294967295"},
  };
  for (auto const& c : cases) EXPECT_EQ(IntToStdString(c.value, c.width), c.text) << c.value;

  char buf[8];
  std::fill(buf, buf + 8, 'x');
  // IntToStr_ writes exactly width characters and no terminator, so the 'x' at index 4 survives;
  // IntToStr also terminates the text.
  IntToStr_(42, buf, 4);
  EXPECT_EQ(std::string(buf, 5), "0042x");
  IntToStr(42, buf, 4);
  EXPECT_STREQ(buf, "0042");
}

TEST(HexText, BytesToHexAndBack) {
  const unsigned char in[] = {0x00, 0xAB, 0xFF};
  char text[6];
  // Each byte becomes two upper-case characters with no terminator, so six characters fill text
  // exactly.
  BytesToHex(in, text, 3);
  EXPECT_EQ(std::string(text, 6), "00ABFF");
  EXPECT_EQ(TwoHexChars(0x0F), "0F");

  unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // 0 means all four characters were read; they make two bytes, so out[2] stays untouched.
  EXPECT_EQ(HexToBytes("0A1B", out, 4), 0);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x1B);
  EXPECT_EQ(out[2], 0xEE);

  out[0] = 0xEE;
  EXPECT_EQ(HexToBytes("0a", out, 2), 2);  // lower case is not hex here
  EXPECT_EQ(out[0], 0x00);

  EXPECT_EQ(HexToBytes("ab", out, 2), 2);
  EXPECT_EQ(out[0], 0x00);

  EXPECT_EQ(HexToBytes("7", out, 2), 2);  // the terminator ends it after the high half
  EXPECT_EQ(out[0], 0x70);

  out[0] = out[1] = 0xEE;
  // An invalid second character ends the conversion with a nonzero result, but the high half
  // already written stays: out[0] keeps 0x10 and out[1] is never reached.
  EXPECT_EQ(HexToBytes("1G", out, 2), 2);
  EXPECT_EQ(out[0], 0x10);
  EXPECT_EQ(out[1], 0xEE);
}

TEST(HexText, OddCountWritesNothingPastTheOutput) {
  unsigned char out[2] = {0xEE, 0xEE};
  // Only whole pairs are converted, so the lone trailing 'C' writes nothing into out[1].
  EXPECT_EQ(HexToBytes("ABC", out, 3), 1);  // 3 characters make one byte
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xEE);
}

TEST(HexText, EveryByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    unsigned char in = static_cast<unsigned char>(b);
    char text[3] = {0, 0, 0};
    // text[2] stays 0, so the two hex characters end with a terminator before HexToBytes reads
    // them.
    BytesToHex(&in, text, 1);
    unsigned char back = 0;
    ASSERT_EQ(HexToBytes(text, &back, 2), 0);
    EXPECT_EQ(back, in);
  }
}

TEST(Bcd, PackedDigits) {
  unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Two decimal digits are packed per byte, most significant first, with zero bytes in front; a
  // buffer too short keeps only the low digits, so 123456 in two bytes gives 34 56 and 4294967295
  // in one byte gives 95.
  IntToBcd(1234, out, 3);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x00, 0x12, 0x34}));
  IntToBcd(123456, out, 2);
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x34, 0x56}));
  IntToBcd(4294967295u, out, 1);
  EXPECT_EQ(out[0], 0x95);
  unsigned char wide[40];
  // The result is the buffer itself; the ten digits fill the last five of 32 bytes, and byte 26
  // before them is zero.
  EXPECT_EQ(IntToBcd(4294967295u, wide, 32), wide);
  EXPECT_EQ(wide[26], 0x00);
  EXPECT_EQ(Bytes(wide + 27, wide + 32), (Bytes{0x42, 0x94, 0x96, 0x72, 0x95}));
  // More than 32 bytes: zeros lead, and the result is still the buffer.
  std::fill(wide, wide + 40, 0xEE);
  EXPECT_EQ(IntToBcd(1234, wide, 40), wide);
  EXPECT_EQ(Bytes(wide, wide + 38), Bytes(38, 0x00));
  EXPECT_EQ(Bytes(wide + 38, wide + 40), (Bytes{0x12, 0x34}));
}

}  // namespace
