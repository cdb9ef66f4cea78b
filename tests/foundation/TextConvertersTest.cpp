// Text and value converters against independent oracles: the RFC 4648
// vectors, glibc iconv's code page tables and Python's datetime, each computed
// once and kept as data beside this file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/FormatConverters.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct CodePageRow1251 {
  int byte;
  const char* utf8;
  int utf8Length;  // 0: iconv has no mapping
  int koi8;        // -1: iconv has no mapping
  int cp866;
};
struct CodePageRow866 {
  int byte;
  int cp1251;
};
#include "data/CodePageTables.inc"

struct PackedDateRow {
  uint32_t date;
  uint32_t time;
  uint32_t seconds;
  uint32_t days;
};
#include "data/PackedDateTable.inc"

std::string Text(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}
std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }

// ---------------------------------------------------------------------------
// Base64

std::string Encode(const std::string& in) {
  std::vector<unsigned char> out(in.size() * 2 + 4, 0xEE);
  int outLen = -7;
  R_EncodePEMBlock(out.data(), &outLen, reinterpret_cast<const unsigned char*>(in.data()),
                   static_cast<int>(in.size()));
  return std::string(out.begin(), out.begin() + outLen);
}

// The decoded bytes, or "<invalid>" when the decoder refuses the text (then
// *outLen must stay as it was).
std::string Decode(const std::string& in) {
  std::vector<unsigned char> out(in.size() * 3 / 4 + 1, 0xEE);
  int outLen = -7;
  int rc = R_DecodePEMBlock(out.data(), &outLen, reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
  if (rc != 0) {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(outLen, -7) << "outLen touched on failure for '" << in << "'";
    return "<invalid>";
  }
  EXPECT_EQ(out.back(), 0xEE) << "decoder wrote past 3 * inLen / 4 bytes";
  return std::string(out.begin(), out.begin() + outLen);
}

TEST(Base64, Rfc4648TestVectors) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Encode(v.first), v.second);
    EXPECT_EQ(Decode(v.second), v.first);
  }
}

TEST(Base64, EveryByteValueAgainstCoreutils) {
  // The bytes 0 to 255 in order through coreutils `base64 -w0`.
  const std::string expected =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH"
      "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
      "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
      "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  std::string all;
  for (int b = 0; b < 256; ++b) all += Byte(b);
  EXPECT_EQ(Encode(all), expected);
  EXPECT_EQ(Decode(expected), all);
  // Every prefix, so each of the three group lengths meets every byte.
  for (std::size_t n = 0; n <= all.size(); ++n) EXPECT_EQ(Decode(Encode(all.substr(0, n))), all.substr(0, n));
}

TEST(Base64, ReverseTableMatchesAlphabet) {
  for (int c = 0; c < 128; ++c) {
    const char* at = c == 0 ? nullptr : std::strchr(bintoasc, c);
    const int expected = at == nullptr ? 0x80 : static_cast<int>(at - bintoasc);
    EXPECT_EQ(asctobin[c], expected) << "character " << c;
  }
  EXPECT_EQ(asctobin[128], 0);
  const unsigned char high = 0xC3;
  EXPECT_EQ(NextPemChar(&high), 0xC3);
  EXPECT_EQ(ENC(64 + 1), 'B');
}

TEST(Base64, InvalidTextIsRefused) {
  const char* invalid[] = {
      "Zg=",           // not a multiple of 4
      "Zm9v\r\nYmFy",  // line break
      "Zm9v YmF",      // blank
      "Z=g=",          // padding in the second character
      "Zg=a",          // '=' then a character
      "=Zg=",          // padding first
      "Zg==Zm9v",      // padding inside the text
      "Zm8=Zm9v",      // padding inside the text
      "Zm9*",          // outside the alphabet
      "Zm9-",          // the URL-safe alphabet is not ours
      "\xC3\xA9Zm",    // bytes above 0x7F
  };
  for (const char* text : invalid) EXPECT_EQ(Decode(text), "<invalid>") << text;
}

TEST(Base64, EdgesOfTheBuffers) {
  int outLen = 99;
  unsigned char out[8] = {0};
  R_EncodePEMBlock(out, &outLen, reinterpret_cast<const unsigned char*>("x"), 0);
  EXPECT_EQ(outLen, 0);
  outLen = 99;
  R_EncodePEMBlock(out, &outLen, nullptr, 3);
  EXPECT_EQ(outLen, 99);
  R_EncodePEMBlock(out, &outLen, reinterpret_cast<const unsigned char*>("x"), -5);
  EXPECT_EQ(outLen, 0);
  EXPECT_EQ(R_DecodePEMBlock(out, &outLen, reinterpret_cast<const unsigned char*>(""), 0), 0);
  EXPECT_EQ(outLen, 0);

  // A padded last group still writes three bytes, within 3 * inLen / 4.
  unsigned char decoded[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(R_DecodePEMBlock(decoded, &outLen, reinterpret_cast<const unsigned char*>("Zg=="), 4), 0);
  EXPECT_EQ(outLen, 1);
  EXPECT_EQ(decoded[0], 'f');
  EXPECT_EQ(decoded[3], 0xEE);
}

// ---------------------------------------------------------------------------
// Code pages, every byte against iconv

// A byte range where the conversion deliberately passes bytes unchanged
// although iconv converts them differently or not at all.
struct Unchanged {
  int first, last;
};

bool In(int b, std::initializer_list<Unchanged> ranges) {
  for (const Unchanged& r : ranges)
    if (b >= r.first && b <= r.last) return true;
  return false;
}

TEST(CodePages, From1251ToKoi8AndTo866) {
  // Only the letters А to я convert; the rest of the upper half (Ђ to ї, Ё
  // and ё included) passes unchanged.
  const auto passUnchanged = {Unchanged{0x80, 0xBF}};
  for (const CodePageRow1251& row : kFrom1251) {
    const std::string in = Byte(row.byte);
    if (In(row.byte, passUnchanged)) {
      EXPECT_EQ(ConvertStringFrom1251ToKoi8(in), in) << row.byte;
      EXPECT_EQ(ConvertStringFrom1251To866(in), in) << row.byte;
      EXPECT_NE(row.koi8, row.byte) << "not a deviation from iconv: " << row.byte;
      EXPECT_NE(row.cp866, row.byte) << "not a deviation from iconv: " << row.byte;
    } else {
      ASSERT_NE(row.koi8, -1);
      ASSERT_NE(row.cp866, -1);
      EXPECT_EQ(ConvertStringFrom1251ToKoi8(in), Byte(row.koi8)) << row.byte;
      EXPECT_EQ(ConvertStringFrom1251To866(in), Byte(row.cp866)) << row.byte;
    }
  }
}

TEST(CodePages, From866To1251) {
  // Box drawing (0xB0 to 0xDF) and Ё, ё and the rest of 0xF0 to 0xFF pass
  // unchanged.
  const auto passUnchanged = {Unchanged{0xB0, 0xDF}, Unchanged{0xF0, 0xFF}};
  for (const CodePageRow866& row : kFrom866) {
    const std::string in = Byte(row.byte);
    if (In(row.byte, passUnchanged)) {
      EXPECT_EQ(ConvertStringFrom866To1251(in), in) << row.byte;
      EXPECT_NE(row.cp1251, row.byte) << "not a deviation from iconv: " << row.byte;
    } else {
      ASSERT_NE(row.cp1251, -1);
      EXPECT_EQ(ConvertStringFrom866To1251(in), Byte(row.cp1251)) << row.byte;
    }
  }
}

TEST(CodePages, WholeTexts) {
  EXPECT_EQ(ConvertStringFrom1251ToKoi8(Text({0xC0, 0xE0, 0xA8})), Text({0xE1, 0xC1, 0xA8}));
  EXPECT_EQ(ConvertStringFrom1251To866(Text({0xC0, 0xEF, 0xF0, 0xFF})), Text({0x80, 0xAF, 0xE0, 0xEF}));
  EXPECT_EQ(ConvertStringFrom866To1251(Text({0x80, 0xAF, 0xE0, 0xEF})), Text({0xC0, 0xEF, 0xF0, 0xFF}));
  // Embedded NULs are bytes like any other.
  EXPECT_EQ(ConvertStringFrom1251ToKoi8(Text({'a', 0x00, 0xFF})), Text({'a', 0x00, 0xD1}));
  EXPECT_EQ(UpperCase(Text({'a', 'z', 'A', '{', '`', 0xE0, 0x00, '1'})),
            Text({'A', 'Z', 'A', '{', '`', 0xE0, 0x00, '1'}));
}

TEST(CodePages, Utf8To1251ForEveryCharacterOfThePage) {
  // Two-byte characters that the converter does not map become a blank;
  // three-byte ones (punctuation, €, №, ™) are not decoded at all.
  const Bytes blank = {0x83, 0x8A, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x9A, 0x9C, 0x9D, 0x9E, 0x9F, 0xA1, 0xA2,
                       0xA3, 0xA5, 0xA8, 0xAA, 0xAF, 0xB2, 0xB3, 0xB4, 0xB8, 0xBA, 0xBC, 0xBD, 0xBE, 0xBF};
  const Bytes notDecoded = {0x82, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8B, 0x91,
                            0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x99, 0x9B, 0xB9};
  auto listed = [](const Bytes& list, int b) {
    for (unsigned char x : list)
      if (x == b) return true;
    return false;
  };
  int mapped = 0;
  for (const CodePageRow1251& row : kFrom1251) {
    if (row.utf8Length == 0 || row.byte == 0) continue;  // no character; NUL ends the text
    const std::string utf8(row.utf8, static_cast<std::size_t>(row.utf8Length));
    const std::string got = convert_utf8_to_windows1251(utf8);
    EXPECT_EQ(convert_utf8_to_windows1251(utf8.c_str(), static_cast<unsigned>(utf8.size())), got);
    if (listed(blank, row.byte)) {
      EXPECT_EQ(row.utf8Length, 2);
      EXPECT_EQ(got, " ") << row.byte;
    } else if (listed(notDecoded, row.byte)) {
      EXPECT_EQ(row.utf8Length, 3);
      EXPECT_EQ(got.size(), 2u) << row.byte;
      EXPECT_NE(got, Byte(row.byte));
    } else {
      EXPECT_EQ(got, Byte(row.byte)) << row.byte;
      ++mapped;
    }
  }
  EXPECT_EQ(mapped, 127 + 2 + 64 + 15);  // ASCII, Ђ Ѓ, А to я, the Latin-1 signs of 0xA0 to 0xBF
}

TEST(CodePages, Utf8DecodingEdges) {
  EXPECT_EQ(convert_utf8_to_windows1251(Text({0xD0, 0x9F, 0xD1, 0x80})), Text({0xCF, 0xF0}));
  EXPECT_EQ(convert_utf8_to_windows1251(Text({0xE2, 0x82, 0xAC})), Text({0x82, 0x20}));
  // The byte after a lead byte is its second byte, a NUL included: D0 00 is
  // U+0400, a blank, and the text goes on. Only a lead byte at the length
  // limit has none.
  EXPECT_EQ(convert_utf8_to_windows1251(Text({0xD0, 0x00, 0x41})), Text({0x20, 0x41}));
  EXPECT_EQ(convert_utf8_to_windows1251(Text({'a', 0xD0, 0x00, 0xD0, 0x90})), Text({'a', 0x20, 0xC0}));
  EXPECT_EQ(convert_utf8_to_windows1251("\xD0\x90\xD0\x90", 3), Text({0xC0, 0x20}));
  EXPECT_EQ(convert_utf8_to_windows1251(Text({'x', 0x00, 'y'})), "x");
  EXPECT_EQ(convert_utf8_to_windows1251(nullptr, 5), "");

  EXPECT_EQ(Get1251CharFromUnicodeChar(0x0410), 0xC0);
  EXPECT_EQ(Get1251CharFromUnicodeChar(0x044F), 0xFF);
  EXPECT_EQ(Get1251CharFromUnicodeChar(0x0402), 0x80);
  EXPECT_EQ(Get1251CharFromUnicodeChar(0x0403), 0x81);
  EXPECT_EQ(Get1251CharFromUnicodeChar(0x0401), 0x20);
  EXPECT_EQ(Get1251CharFromUnicodeChar(0x0450), 0x20);
  EXPECT_EQ(Get1251CharFromUnicodeChar(0x00E9), 0xE9);
  EXPECT_EQ(Get1251CharFromUnicodeChar(0x20AC), 0x20);
}

// ---------------------------------------------------------------------------
// Packed date and time against Python's datetime

// The packed count knows 29 February 2100, Python's calendar does not: every
// moment after 28 February 2100 lies one day later in the packed count.
PackedDateRow WithLeap2100(PackedDateRow row) {
  if (row.date > 21000228u) {
    row.seconds += 86400;
    row.days += 1;
  }
  return row;
}

TEST(PackedDate, EveryTableRowBothWays) {
  for (PackedDateRow python : kPackedDates) {
    const PackedDateRow row = WithLeap2100(python);
    EXPECT_EQ(auxDaysFromBeginning(row.date), row.days) << row.date;
    EXPECT_EQ(auxPackDTM(row.date, row.time), row.seconds) << row.date << " " << row.time;
    uint32_t date = 0;
    uint32_t time = 0;
    auxUnpackDTM(row.seconds, &date, &time);
    EXPECT_EQ(date, row.date) << row.seconds;
    EXPECT_EQ(time, row.time) << row.seconds;
  }
}

TEST(PackedDate, TheLeapDayOf2100AndTheLastSecond) {
  // 2100-02-28 23:59:59 is 3476390399 in the table; the next second is the
  // packed count's 29 February.
  EXPECT_EQ(auxPackDTM(21000229u, 0), 3476390400u);
  EXPECT_EQ(auxDaysFromBeginning(21000229u), 40236u);
  uint32_t date = 0;
  uint32_t time = 0;
  auxUnpackDTM(3476390400u, &date, &time);
  EXPECT_EQ(date, 21000229u);
  EXPECT_EQ(time, 0u);
  auxUnpackDTM(0xFFFFFFFFu, &date, &time);
  EXPECT_EQ(date, 21260206u);
  EXPECT_EQ(time, 62815u);
}

TEST(PackedDate, DifferencesInDays) {
  EXPECT_EQ(DiffInDays(19900101u, 19900102u), -1);
  EXPECT_EQ(auxDaysFromBeginning(19920301u), 790u);
  for (PackedDateRow a : kPackedDates)
    for (PackedDateRow b : {kPackedDates[0], kPackedDates[100]}) {
      const int expected = static_cast<int>(WithLeap2100(a).days) - static_cast<int>(WithLeap2100(b).days);
      EXPECT_EQ(DiffInDays(a.date, b.date), expected) << a.date << " " << b.date;
    }
}

// ---------------------------------------------------------------------------
// IPv4 text

TEST(Ipv4, NumbersToTextAndBack) {
  EXPECT_EQ(IpToString(0xC0A80001u), "192.168.0.1");
  EXPECT_EQ(IpToString(0), "0.0.0.0");
  EXPECT_EQ(IpToString(0xFFFFFFFFu), "255.255.255.255");

  const std::pair<const char*, uint32_t> scanned[] = {
      {"10.0.0.1", 0x0A000001u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"10.0.0", 0},
      {"", 0},
      {"a.b.c.d", 0},
      {"1.2.3.4.5", 0x01020304u},    // the rest is not read
      {" 1. 2. 3. 4", 0x01020304u},  // %d skips blanks before a number
      {"1 .2.3.4", 0},               // but the '.' must follow at once
      {"+1.2.3.4", 0x01020304u},
      {"1.2.0.256", 0x01020100u},  // no range check: 256 is ORed into the third byte
      {"-1.0.0.0", 0xFF000000u},
  };
  for (const auto& c : scanned) EXPECT_EQ(StringToIp(c.first), c.second) << c.first;
  EXPECT_EQ(StringToIp(nullptr), 0u);
}

TEST(Ipv4, DottedAddressCheck) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"192.168.0.1", 0xC0A80001u},
      {"1.2.3", 0},
      {"1.2.3.4.5", 0x01020304u},
      {"1.2.3.256", 0},
      {"1..2.3", 0},
      {"1.2.3.0004", 0},
      {"1.2.3.", 0},
      {"", 0},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"1a.2.3.4", 0x3B020304u},  // no digit check: '1a' is 59
  };
  for (const auto& c : cases) EXPECT_EQ(IsDottedIPaddress(c.first), c.second) << c.first;
}

// ---------------------------------------------------------------------------
// Payment and general text

TEST(PaymentText, Amounts) {
  const std::pair<const char*, const char*> spaced[] = {
      {"123", "123"},
      {"1234", "1 234"},
      {"123456", "123 456"},
      {"123456.78", "123 456.78"},
      {"1234567.89", "1 234 567.89"},
      {".5", ".5"},
      {"", ""},
      {"1234.5.6", "1 234.5.6"},
  };
  for (const auto& c : spaced) EXPECT_EQ(AmountWithSpaces(c.first), c.second) << c.first;

  struct {
    const char* digits;
    int decimals;
    const char* text;
  } const printable[] = {
      {"12345", 2, "123.45"}, {"5", 2, "0.05"},    {"000123", 2, "1.23"}, {"12345", 3, "12.34"},
      {"000", 0, "0"},        {"0012", 0, "12"},   {"", 2, "0.00"},       {"7", 1, "0.7"},
      {"100", 2, "1.00"},     {"0000", 2, "0.00"},
  };
  for (const auto& c : printable)
    EXPECT_EQ(PrintableAmount(c.digits, c.decimals), c.text) << c.digits << " " << c.decimals;
}

TEST(PaymentText, CardNumbers) {
  EXPECT_EQ(GetPANFromTrack2("4111111111111111D2512"), "4111111111111111");
  EXPECT_EQ(GetPANFromTrack2("4111111111111111=2512"), "");
  EXPECT_EQ(GetPANFromTrack2("4111111111111111d2512"), "");
  EXPECT_EQ(GetPANFromTrack2("D1"), "");

  EXPECT_EQ(GetMaskedPANFromPAN("411111111111"), "");
  EXPECT_EQ(GetMaskedPANFromPAN(""), "");
  EXPECT_EQ(GetMaskedPANFromPAN("4111111111111"), "*********1111");
  EXPECT_EQ(GetMaskedPANFromPAN("4111111111111111"), "************1111");

  EXPECT_EQ(FormatYYMMDDtoMMDDYY("240229"), "022924");
  EXPECT_EQ(FormatYYMMDDtoMMDDYY("2402"), "0224");
  EXPECT_EQ(FormatYYMMDDtoMMDDYY("24"), "24");
  EXPECT_EQ(FormatYYMMDDtoMMDDYY("2"), "2");
  EXPECT_EQ(FormatYYMMDDtoMMDDYY("24022999"), "022924");
}

TEST(GeneralText, DigitsZeroesAndLanguage) {
  EXPECT_TRUE(ContainsOnlyDigits(""));
  EXPECT_TRUE(ContainsOnlyDigits("0123456789"));
  EXPECT_FALSE(ContainsOnlyDigits("12a"));
  EXPECT_FALSE(ContainsOnlyDigits(" 1"));
  EXPECT_FALSE(ContainsOnlyDigits(Text({'1', 0x00})));

  EXPECT_EQ(TrimLeadingZeroes("000", 0), "");
  EXPECT_EQ(TrimLeadingZeroes("000", 1), "0");
  EXPECT_EQ(TrimLeadingZeroes("0012", 0), "12");
  EXPECT_EQ(TrimLeadingZeroes("0012", 3), "012");
  EXPECT_EQ(TrimLeadingZeroes("5", 3), "5");
  EXPECT_EQ(TrimLeadingZeroes("0102", 0), "102");

  EXPECT_EQ(GetLanguageFromString("RU"), 643);
  EXPECT_EQ(GetLanguageFromString("ru"), 643);
  EXPECT_EQ(GetLanguageFromString("EN"), 840);
  EXPECT_EQ(GetLanguageFromString("en"), 840);
  EXPECT_EQ(GetLanguageFromString("Ru"), 0);
  EXPECT_EQ(GetLanguageFromString("RUS"), 0);
}

TEST(GeneralText, ReplacePadAndExtend) {
  EXPECT_EQ(ReplaceString("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceString("a-b-c", "-", ""), "abc");
  EXPECT_EQ(ReplaceString("abab", "ab", "x"), "xx");
  EXPECT_EQ(ReplaceString("aaaa", "aa", "a"), "aa");  // no rescan of the replacement
  EXPECT_EQ(ReplaceString("abc", "", "x"), "abc");

  EXPECT_EQ(PadStringWithZeroes("123", 5), "00123");
  EXPECT_EQ(PadStringWithZeroes("123", 3), "123");
  EXPECT_EQ(PadStringWithZeroes("123", 2), "12");
  EXPECT_EQ(PadStringWithZeroes("", 0), "");
  EXPECT_EQ(ExtendStdString("12", 4, '#'), "12##");
  EXPECT_EQ(ExtendStdString("12", 2, '#'), "12");
  EXPECT_EQ(ExtendStdString("1234", 2, '#'), "12");
}

TEST(GeneralText, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"A\\x41B", "AAB"},
      {"\\x4a", Byte(0x40)},  // lower-case 'a' is not a digit: high half only
      {"\\xg1", Byte(0x00)},  // no digit at all
      {"\\x00\\xFF", Text({0x00, 0xFF})},
      {"\\x4", "\\x4"},  // too short: the work ends
      {"\\x41\\x4", "A\\x4"},
      {"\\x5Cx41", "\\x41"},  // the search goes on after the new byte
      {"no escape", "no escape"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeString(c.first), c.second) << c.first;
}

}  // namespace
