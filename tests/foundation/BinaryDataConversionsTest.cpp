// Conversions of T_BinaryData to and from hexadecimal text, BCD and base64,
// its bitwise and counting operations, and the small buffers from numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ByteHelpers.h"
#include "foundation/T_BinaryData.h"

namespace {

// The shared block behind a buffer. Equal pointers mean two buffers use the same storage; the
// tests below use this to check windows and that a no-op leaves sharing alone.
const TSharedDataRef::TSharedData* Block(T_BinaryData const& b) { return b.GetDataRef().GetDataLink(); }

// Upper-case hexadecimal digits as printf writes them: the independent oracle.
std::string Hex(Bytes const& bytes) {
  std::string text;
  char pair[3];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

// Lower-case digits are excluded because FromAscii stops at them.
bool IsUpperHexDigit(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// All 256 byte values through ToAscii, FromAscii and AsciiToBinary, each compared with the
// snprintf text.
TEST(BinaryDataHex, EveryByteValueBothWays) {
  Bytes all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<unsigned char>(v));
  const T_BinaryData bytes = Data(all);
  EXPECT_EQ(bytes.ToAscii(), Hex(all));
  T_BinaryData back;
  back.FromAscii(Hex(all));
  EXPECT_EQ(ToBytes(back), all);
  // Here the hex text is held as bytes in a buffer and converted within it.
  EXPECT_EQ(ToBytes(T_BinaryData(Hex(all)).AsciiToBinary()), all);
}

TEST(BinaryDataHex, EveryPairOfCharacters) {
  // Two upper-case digits give their byte; anything else stops the
  // conversion, and the result still has one byte.
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string text{static_cast<char>(first), static_cast<char>(second)};
      T_BinaryData b;
      b.FromAscii(text);
      // One byte for every one of the 65536 pairs, whether they convert or not.
      ASSERT_EQ(b.Length(), 1u) << first << " " << second;
      if (IsUpperHexDigit(first) && IsUpperHexDigit(second)) {
        // strtoul on the same two characters is the oracle, e.g. "A5" gives 165.
        ASSERT_EQ(b[0], std::strtoul(text.c_str(), nullptr, 16)) << text;
      }
    }
  }
}

// An odd digit count fills the last low nibble with F: "123" becomes 12 3F and "7" becomes 7F.
TEST(BinaryDataHex, OddTextsFillWithF) {
  struct Case {
    const char* text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"1234", {0x12, 0x34}}, {"123", {0x12, 0x3F}}, {"", {}}, {"7", {0x7F}}, {"00ABFF", {0x00, 0xAB, 0xFF}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    T_BinaryData b(std::string("old contents"));
    const T_BinaryData sharing = b;
    // b shares its block with sharing, so this conversion must give b fresh storage and leave
    // sharing's text intact.
    b.FromAscii(c.text);
    EXPECT_EQ(ToBytes(b), c.bytes);
    EXPECT_EQ(sharing.ToString(0, 0), "old contents");
    // GetBcdDataFromString must agree with FromAscii on every case.
    EXPECT_EQ(ToBytes(GetBcdDataFromString(c.text)), c.bytes);
  }
  // Conversion stops at a lower-case digit; the bytes before it stand.
  T_BinaryData stopped;
  stopped.FromAscii("12ab34");
  // The length is still half the text rounded up, 3 for six characters; only the byte before the
  // stop is checked.
  ASSERT_EQ(stopped.Length(), 3u);
  EXPECT_EQ(stopped[0], 0x12);
}

TEST(BinaryDataHex, ToAsciiAndTrimF) {
  EXPECT_EQ(Data({0x00, 0xAB, 0xFF}).ToAscii(), "00ABFF");
  EXPECT_EQ(T_BinaryData().ToAscii(), "");
  EXPECT_EQ(Data({0x12, 0x3F}).ToAsciiTrimF(), "123");
  // Only a trailing F nibble is dropped, so FF gives "F", not "".
  EXPECT_EQ(Data({0xFF}).ToAsciiTrimF(), "F");
  EXPECT_EQ(Data({0x12, 0x34}).ToAsciiTrimF(), "1234");
  EXPECT_EQ(T_BinaryData().ToAsciiTrimF(), "");
}

// Packed BCD by hand: two decimal digits a byte, high digit first.
Bytes Bcd(std::string const& digits) {
  Bytes bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int high = digits[i] - '0';
    const int low = i + 1 < digits.size() ? digits[i + 1] - '0' : 0xF;
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return bytes;
}

// Twelve digits make six bytes, the amount size. Each n below a million is checked against
// hand-packed BCD, its hex text and AsBcdAmount. The five-digit loop covers odd lengths, e.g.
// "00042" becomes 00 04 2F and ToAsciiTrimF gives the text back.
TEST(BinaryDataBcd, EverySixAndFiveDigitNumberRoundTrips) {
  char text[16];
  // Amounts are six bytes: a shorter buffer orders against the cap's first
  // bytes alone (00 42 95 is past 00 42 94 ...), see AmountsUpToTheCap.
  for (unsigned n = 0; n < 1000000; ++n) {
    std::snprintf(text, sizeof text, "%012u", n);
    const T_BinaryData bcd = GetBcdDataFromString(text);
    ASSERT_EQ(ToBytes(bcd), Bcd(text)) << text;
    ASSERT_EQ(bcd.ToAscii(), text);
    ASSERT_EQ(bcd.AsBcdAmount(), n);
  }
  for (unsigned n = 0; n < 100000; ++n) {
    std::snprintf(text, sizeof text, "%05u", n);
    const T_BinaryData bcd = GetBcdDataFromString(text);
    ASSERT_EQ(ToBytes(bcd), Bcd(text)) << text;
    ASSERT_EQ(bcd.ToAsciiTrimF(), text);
  }
}

// Values past 4294967295 come back as 0xFFFFFFFF. Leading zero bytes of any count are allowed, and
// a short buffer is judged against only as many leading bytes of the cap as it has.
TEST(BinaryDataBcd, AmountsUpToTheCap) {
  struct Case {
    Bytes bytes;
    uint32_t amount;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x01, 0x23, 0x45}, 12345u},
      {{0x00, 0x42, 0x94, 0x96, 0x72, 0x95}, 4294967295u},
      {{0x00, 0x42, 0x94, 0x96, 0x72, 0x96}, 0xFFFFFFFFu},
      {{0x12, 0x34}, 0xFFFFFFFFu},  // 0x12 orders after the cap's first byte 0x00
      {{0x00, 0x21, 0x47, 0x48, 0x36, 0x48}, 2147483648u},
      {{0x00, 0x30, 0x00, 0x00, 0x00, 0x00}, 3000000000u},
      {{0x00, 0x42, 0x94, 0x96, 0x72, 0x95, 0x00}, 0xFFFFFFFFu},  // longer than the cap, same head
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12}, 12u},     // leading zero bytes of any count
      {{0x00, 0x09, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99}, 0xFFFFFFFFu},  // orders first, but too large
      {{0x00, 0x42}, 42u},
      {{0x00, 0x42, 0x95}, 0xFFFFFFFFu},  // short buffers compare with the cap's head only
      {{}, 0u},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    EXPECT_EQ(Data(c.bytes).AsBcdAmount(), c.amount);
  }
}

TEST(BinaryDataText, ToStringAndToIntClampTheirRanges) {
  // Five bytes with a NUL in the middle; ToString keeps the NUL.
  const T_BinaryData five(std::string("AB\0DE", 5));
  // For ToString, length 0 and cWholeWindow both run to the end, a range past the end is cut at
  // the end, and a start at or past the length gives "".
  EXPECT_EQ(five.ToString(0, 0), std::string("AB\0DE", 5));
  EXPECT_EQ(five.ToString(0, cWholeWindow), std::string("AB\0DE", 5));
  EXPECT_EQ(five.ToString(2, 0), std::string("\0DE", 3));
  EXPECT_EQ(five.ToString(1, 2), std::string("B\0", 2));
  EXPECT_EQ(five.ToString(3, 10), "DE");
  EXPECT_EQ(five.ToString(9, 1), "");
  EXPECT_EQ(five.ToString(5, 0), "");
  EXPECT_EQ(T_BinaryData().ToString(0, 0), "");

  const T_BinaryData digits(std::string("x42 7"));
  EXPECT_EQ(digits.ToInt(1, 2), 42);
  EXPECT_EQ(digits.ToInt(1, 3), 404) << "'42 ' is 4 * 100 + 2 * 10 + (' ' - '0')";
  EXPECT_EQ(T_BinaryData(std::string("42")).ToInt(0, cWholeWindow), 42);
  // ToInt does not check digits: each character adds (c - '0') at its place, so "3 " is 3 * 10 +
  // (32 - 48) = 14.
  EXPECT_EQ(T_BinaryData(std::string("3 ")).ToInt(0, cWholeWindow), 14);
  EXPECT_EQ(digits.ToInt(4, 99), 7);
  // Unlike ToString, where 0 means to the end.
  EXPECT_EQ(digits.ToInt(1, 0), 0) << "len 0 is an empty range, as in Copy";
  EXPECT_EQ(digits.ToInt(9, 2), 0);
}

TEST(BinaryDataBase64, Rfc4648Vectors) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  // Decoding into a non-empty buffer replaces its contents, and the pointer-and-length overload
  // must give the same bytes.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(T_BinaryData(std::string(c.bytes)).EncodeToBase64(), c.text);
    T_BinaryData decoded(std::string("old"));
    ASSERT_TRUE(decoded.DecodeFromBase64(c.text));
    EXPECT_EQ(decoded.ToString(0, 0), c.bytes);
    T_BinaryData fromPointer;
    const std::string text = c.text;
    ASSERT_TRUE(fromPointer.DecodeFromBase64(reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
    EXPECT_EQ(fromPointer.ToString(0, 0), c.bytes);
  }
}

TEST(BinaryDataBase64, EveryByteValueRoundTrips) {
  // Lengths 256 to 261 leave remainders 1, 2, 0, 1, 2, 0 after division by 3, so each padding form
  // ("==", "=", none) is covered twice.
  for (uint32_t length = 0; length < 6; ++length) {
    Bytes bytes;
    for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<unsigned char>(v));
    bytes.resize(bytes.size() + length, 0xA5);
    T_BinaryData back;
    ASSERT_TRUE(back.DecodeFromBase64(Data(bytes).EncodeToBase64()));
    EXPECT_EQ(ToBytes(back), bytes);
  }
  T_BinaryData abc;
  ASSERT_TRUE(abc.DecodeFromBase64(T_BinaryData(std::string("abc")).EncodeToBase64()));
  EXPECT_EQ(abc.ToString(0, 0), "abc");
}

TEST(BinaryDataBase64, RefusedTextEmptiesTheBuffer) {
  const char* const refused[] = {
      "Zg=",           // not a multiple of 4
      "Zm9v\r\nYmFy",  // line breaks
      "Z=g=",          // padding in the third place only
      "Zg==Zm8=",      // padding before the last group
      "Zm8=Zm8=",      // the same with one '='
      "Zm9v YmE",      // a blank
      "Zm9-",          // outside the alphabet
      "====",
  };
  // A refused text leaves the buffer empty, and a buffer sharing its old block keeps the old
  // contents.
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    T_BinaryData b(std::string("kept?"));
    const T_BinaryData sharing = b;
    EXPECT_FALSE(b.DecodeFromBase64(text));
    EXPECT_EQ(b.Length(), 0u);
    EXPECT_EQ(sharing.ToString(0, 0), "kept?");
  }
  T_BinaryData high;
  // A byte above 0x7F is outside the alphabet too.
  const unsigned char withHighByte[] = {'Z', 'm', '9', 0xF6};
  EXPECT_FALSE(high.DecodeFromBase64(withHighByte, 4));
  T_BinaryData none(std::string("x"));
  // A null pointer with length 0 decodes as empty text: accepted, and the buffer is emptied.
  EXPECT_TRUE(none.DecodeFromBase64(nullptr, 0));
  EXPECT_EQ(none.Length(), 0u);
}

TEST(BinaryDataBits, Combinations) {
  struct Case {
    Bytes a, b;
    Bytes andBytes, orBytes, xorBytes;
  };
  // The result has the longer operand's length. The shorter operand combines with the longer one's
  // leading bytes and the rest is copied unchanged: F0 F0 AA & 3C gives 30 F0 AA.
  const Case cases[] = {
      {{0xF0, 0xF0, 0xAA}, {0x3C}, {0x30, 0xF0, 0xAA}, {0xFC, 0xF0, 0xAA}, {0xCC, 0xF0, 0xAA}},
      {{0x0F}, {0xFF, 0x01}, {0x0F, 0x01}, {0xFF, 0x01}, {0xF0, 0x01}},
      {{0x12, 0x34}, {0xFF, 0x00}, {0x12, 0x00}, {0xFF, 0x34}, {0xED, 0x34}},
      {{}, {0x55}, {0x55}, {0x55}, {0x55}},
      {{}, {}, {}, {}, {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(Hex(c.a) + " with " + Hex(c.b));
    const T_BinaryData a = Data(c.a), b = Data(c.b);
    EXPECT_EQ(ToBytes(a & b), c.andBytes);
    EXPECT_EQ(ToBytes(b & a), c.andBytes);
    EXPECT_EQ(ToBytes(a | b), c.orBytes);
    EXPECT_EQ(ToBytes(a ^ b), c.xorBytes);
    EXPECT_EQ(ToBytes(a), c.a);
    EXPECT_EQ(ToBytes(b), c.b);
  }
  EXPECT_EQ(ToBytes(~Data({0x00, 0xFF})), (Bytes{0xFF, 0x00}));
  EXPECT_EQ(ToBytes(~T_BinaryData()), Bytes());
  const T_BinaryData same = Data({0x5A, 0xC3});
  EXPECT_EQ(ToBytes(same ^ same), (Bytes{0x00, 0x00}));
  EXPECT_EQ(ToBytes(same), (Bytes{0x5A, 0xC3}));
}

TEST(BinaryDataBits, InPlaceChangesStayPrivate) {
  T_BinaryData a = Data({0xFF, 0x01, 0x10});
  const T_BinaryData copy = a;
  // Bytes are added pairwise modulo 256 over the operand's length: FF + 02 gives 01, with no
  // carry.
  a.AddByteToByte(Data({0x02}));
  EXPECT_EQ(ToBytes(a), (Bytes{0x01, 0x01, 0x10})) << "no carry into the second byte";
  EXPECT_EQ(ToBytes(copy), (Bytes{0xFF, 0x01, 0x10}));

  T_BinaryData x = Data({0x0F, 0xF0});
  const T_BinaryData xCopy = x;
  // ^= returns the buffer itself. A longer operand is used only up to the buffer's length.
  EXPECT_EQ(&(x ^= Data({0xFF, 0xFF, 0xFF})), &x);
  EXPECT_EQ(ToBytes(x), (Bytes{0xF0, 0x0F})) << "the length stays";
  EXPECT_EQ(ToBytes(xCopy), (Bytes{0x0F, 0xF0}));
  // Combining a buffer with itself gives zeros.
  x ^= x;
  EXPECT_EQ(ToBytes(x), (Bytes{0x00, 0x00}));

  // Nothing to combine: the buffer keeps sharing its block.
  T_BinaryData shared = Data({1, 2});
  const T_BinaryData other = shared;
  shared ^= T_BinaryData();
  shared.AddByteToByte(T_BinaryData());
  EXPECT_EQ(Block(shared), Block(other));
}

TEST(BinaryDataBits, ParityBits) {
  // Independent count of the 1 bits of every byte value.
  for (int v = 0; v < 256; ++v) {
    const T_BinaryData b(static_cast<unsigned char>(v));
    const unsigned char odd = b.ForceOddBits()[0];
    const unsigned char even = b.ForceEvenBits()[0];
    ASSERT_EQ(odd & 0x7F, v & 0x7F);
    ASSERT_EQ(even & 0x7F, v & 0x7F);
    // Bit 7 is set for the wanted count over bits 0 to 6, then flipped
    // again when it was set in the input.
    const int inputTop = v >> 7;
    ASSERT_EQ(__builtin_popcount(odd) % 2, 1 ^ inputTop) << v;
    ASSERT_EQ(__builtin_popcount(even) % 2, 0 ^ inputTop) << v;
  }
  EXPECT_EQ(ToBytes(Data({0x00, 0x01, 0x03, 0x7F, 0x80}).ForceOddBits()), (Bytes{0x80, 0x01, 0x83, 0x7F, 0x00}));
  EXPECT_EQ(ToBytes(Data({0x01, 0x03, 0x7F}).ForceEvenBits()), (Bytes{0x81, 0x03, 0xFF}));
  const T_BinaryData source = Data({0x00});
  (void)source.ForceOddBits();
  EXPECT_EQ(source[0], 0x00);
}

TEST(BinaryDataCount, Increments) {
  struct Case {
    Bytes before, lsb, msb;
  };
  // IncrementAsLSB treats the first byte as least significant and IncrementAsMSB the last. A carry
  // moves toward the other end, and all FF wraps to zeros both ways.
  const Case cases[] = {
      {{0xFF, 0x00, 0x01}, {0x00, 0x01, 0x01}, {0xFF, 0x00, 0x02}},
      {{0x01, 0x00, 0xFF}, {0x02, 0x00, 0xFF}, {0x01, 0x01, 0x00}},
      {{0xFF, 0xFF}, {0x00, 0x00}, {0x00, 0x00}},
      {{0x7F}, {0x80}, {0x80}},
      {{}, {}, {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(Hex(c.before));
    T_BinaryData lsb = Data(c.before), msb = Data(c.before);
    const T_BinaryData copy = lsb;
    lsb.IncrementAsLSB();
    msb.IncrementAsMSB();
    EXPECT_EQ(ToBytes(lsb), c.lsb);
    EXPECT_EQ(ToBytes(msb), c.msb);
    EXPECT_EQ(ToBytes(copy), c.before);
  }
  // A 16-bit counter through all its values, against plain arithmetic.
  T_BinaryData counter = Data({0x00, 0x00});
  // 65536 steps from zero. The last step wraps to 0000, matching 0x10000 & 0xFFFF = 0.
  for (uint32_t n = 1; n <= 0x10000; ++n) {
    counter.IncrementAsLSB();
    ASSERT_EQ(counter.LsbWord(0), n & 0xFFFF);
  }
}

TEST(BinaryDataExtension, ZeroesPaddingAndAppending) {
  EXPECT_TRUE(T_BinaryData().OnlyZeroes());
  EXPECT_TRUE(Data({0x00, 0x00}).OnlyZeroes());
  EXPECT_FALSE(Data({0x00, 0x01}).OnlyZeroes());

  const T_BinaryData three = Data({0x01, 0x02, 0x03});
  // CopyZeroPadded(start, length) copies from start and fills past the end with zeros. A start at
  // or past the length gives only zeros.
  EXPECT_EQ(ToBytes(three.CopyZeroPadded(1, 4)), (Bytes{0x02, 0x03, 0x00, 0x00}));
  EXPECT_EQ(ToBytes(three.CopyZeroPadded(5, 2)), (Bytes{0x00, 0x00}));
  EXPECT_EQ(ToBytes(three.CopyZeroPadded(3, 2)), (Bytes{0x00, 0x00}));
  EXPECT_EQ(ToBytes(three.CopyZeroPadded(0, 2)), (Bytes{0x01, 0x02}));
  EXPECT_EQ(ToBytes(three.CopyZeroPadded(1, 0)), Bytes());
  // A range lying wholly inside the buffer shares its block instead of copying.
  EXPECT_EQ(Block(three.CopyZeroPadded(0, 2)), Block(three)) << "a range inside is a window";
  EXPECT_EQ(ToBytes(three), (Bytes{0x01, 0x02, 0x03}));

  // AddBytes returns a new buffer with count copies of the byte appended; three is unchanged.
  EXPECT_EQ(ToBytes(three.AddBytes(0xEE, 2)), (Bytes{0x01, 0x02, 0x03, 0xEE, 0xEE}));
  EXPECT_EQ(ToBytes(three.AddBytes(0xEE, 0)), (Bytes{0x01, 0x02, 0x03}));
  EXPECT_EQ(ToBytes(three), (Bytes{0x01, 0x02, 0x03}));
}

TEST(BinaryDataNumbers, SmallBuffers) {
  // BinaryDataFromInt gives four bytes, most significant first.
  EXPECT_EQ(ToBytes(BinaryDataFromInt(0x01020304)), (Bytes{0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(ToBytes(BinaryDataFromInt(0xFFFFFFFEu)), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
  // LsbWord puts the low byte first, MsbWord the high byte first.
  EXPECT_EQ(ToBytes(BinaryDataFromLsbWord(0x1234)), (Bytes{0x34, 0x12}));
  EXPECT_EQ(ToBytes(BinaryDataFromMsbWord(0x1234)), (Bytes{0x12, 0x34}));
  const T_BinaryData repeated = BinaryDataFromRepeatedByte(0xFF, 3);
  EXPECT_EQ(ToBytes(repeated), (Bytes{0xFF, 0xFF, 0xFF}));
  // The block is sized exactly to the requested count.
  EXPECT_EQ(Block(repeated)->GetCapacity(), 3u);
  EXPECT_EQ(BinaryDataFromRepeatedByte(0x41, 0).Length(), 0u);
}

}  // namespace
