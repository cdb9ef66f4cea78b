// The card-number mask: the rule on whole texts and byte strings, then the
// same streams cut into pieces at every offset.
#include "foundation/CardNumberMask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string in, out;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

// Expected texts written out by hand from the rule: all digits of a run of
// 13 or more but the last four become '*' (text) or the half byte F (BCD).
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // One run of digits.
      {"pan=4111111111111111;", "pan=************1111;"},
      {"123456789012", "123456789012"},    // 12 digits: no card number
      {"1234567890123", "*********0123"},  // 13, the shortest
      {"4000000000000000002 5555555555554444", "***************0002 ************4444"},
      {"12345678901234567890123", "*******************0123"},
      // Groups of four or more joined by one blank or dash.
      {"4111 1111 1111 1111", "**** **** **** 1111"},
      {"card 5500-0055-5555-5559.", "card ****-****-****-5559."},
      {"3782 822463 10005", "**** ****** *0005"},        // 4-6-5
      {"6011-0009 9013-9424", "****-**** ****-9424"},    // blanks and dashes mixed
      {"4111  1111 1111 1111", "4111  1111 1111 1111"},  // two blanks: 4 + 12 digits
      {"4111 1111 1111 111", "4111 1111 1111 111"},      // a last group of three ends the run
      {"12 4111 1111 1111 1111", "12 **** **** **** 1111"},
      {"1234 5678 9012", "1234 5678 9012"},  // 12 digits in groups
      // Texts that are no card numbers stay as they are.
      {"Amount: 1234.56 EUR, 2026-12-15 23:04:00, 192.168.0.1, SN 123456789012\r\n",
       "Amount: 1234.56 EUR, 2026-12-15 23:04:00, 192.168.0.1, SN 123456789012\r\n"},
      {"Content-Length: 16\r\n", "Content-Length: 16\r\n"},
      {"pqrstuvwxy", "pqrstuvwxy"},  // bytes 70 to 79: printable, so text
      {"", ""},
      // Packed BCD among bytes that are not text.
      {Bytes({0x16, 0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xD2}),  // the length byte 16 reads as digits too
       Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x11, 0xD2})},
      {Bytes({0xAB, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x01}),
       Bytes({0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x42, 0x01})},
      {Bytes({0xAB, 0x37, 0x82, 0x82, 0x24, 0x63, 0x10, 0x00, 0x5F, 0xAB}),  // 15 digits and the filler
       Bytes({0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x5F, 0xAB})},
      {Bytes({0xAB, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0xAB}),  // 12 digits
       Bytes({0xAB, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0xAB})},
      {Bytes({0xAB, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0xAB}),  // "BBBBBBBB": read as text
       Bytes({0xAB, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0xAB})},
  };
  return cases;
}

TEST(CardNumberMask, WholeStreams) {
  for (const Case& c : Cases()) EXPECT_EQ(MaskCardNumbers(c.in), c.out) << c.in;
}

// Cut into two pieces at every offset, and into single bytes: the same
// result, and no byte changes once the mask says it is decided.
TEST(CardNumberMask, StreamsInPieces) {
  for (const Case& c : Cases()) {
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      std::string bytes = c.in;
      auto* data = reinterpret_cast<unsigned char*>(&bytes[0]);
      TCardNumberMask mask;
      mask.Scan(data, 0, cut);
      const uint64_t decided = mask.Undecided();
      const std::string before = bytes.substr(0, static_cast<size_t>(decided));
      mask.End(data, 0, bytes.size());
      EXPECT_EQ(bytes, c.out) << c.in << " cut at " << cut;
      EXPECT_EQ(bytes.substr(0, before.size()), before) << c.in << " cut at " << cut;
    }
    std::string bytes = c.in;
    auto* data = reinterpret_cast<unsigned char*>(&bytes[0]);
    TCardNumberMask mask;
    for (size_t end = 1; end <= bytes.size(); ++end) {
      const uint64_t from = mask.Undecided();  // the caller may hand over only what is undecided
      mask.Scan(data + from, from, end - static_cast<size_t>(from));
      EXPECT_LE(mask.Seen() - mask.Undecided(), TCardNumberMask::kMaxUndecided);
    }
    mask.End(data, 0, bytes.size());
    EXPECT_EQ(bytes, c.out) << c.in << " byte by byte";
  }
}

TEST(CardNumberMask, HeldBytesStayBoundedInLongRuns) {
  TCardNumberMask mask;
  std::string digits(100000, '7');
  auto* data = reinterpret_cast<unsigned char*>(&digits[0]);
  uint64_t from = 0;
  for (size_t end = 1000; end <= digits.size(); end += 1000) {
    mask.Scan(data + from, from, end - static_cast<size_t>(from));
    from = mask.Undecided();
    EXPECT_LE(end - from, TCardNumberMask::kMaxUndecided);
  }
  mask.End(data + from, from, digits.size() - static_cast<size_t>(from));
  EXPECT_EQ(digits, std::string(99996, '*') + "7777");
}

TEST(CardNumberMask, TextStreamsDoNotWaitOnPrintableEnds) {
  std::string bytes = "line ends in letters: abc";
  auto* data = reinterpret_cast<unsigned char*>(&bytes[0]);
  TCardNumberMask text(true);
  text.Scan(data, 0, bytes.size());
  EXPECT_EQ(text.Undecided(), bytes.size());
  TCardNumberMask transfer;
  transfer.Scan(data, 0, bytes.size());
  EXPECT_LT(transfer.Undecided(), bytes.size());  // "abc" might begin packed digits
}

}  // namespace

// A decision at any point of a number leaves at most its first six and last
// four digits readable, whatever follows; the bytes it decided do not
// change afterwards.
TEST(CardNumberMask, DecideLeavesNoMoreThanFirstSixAndLastFour) {
  const std::vector<std::string> numbers = {
      "4111111111111111", "4111 1111 1111 1111", "3782-822463-10005", "4000000000000000002",
      Bytes({0xAB, 0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0xAB}),
  };
  for (const std::string& number : numbers) {
    for (size_t cut = 0; cut <= number.size(); ++cut) {
      std::string bytes = number;
      auto* data = reinterpret_cast<unsigned char*>(&bytes[0]);
      TCardNumberMask mask;
      mask.Decide(data, 0, cut);
      EXPECT_EQ(mask.Undecided(), cut);
      const std::string decided = bytes.substr(0, cut);
      mask.End(data, 0, bytes.size());
      EXPECT_EQ(bytes.substr(0, cut), decided) << number << " decided at " << cut;
      // Readable digits (or half bytes) of the original, by position.
      std::vector<bool> readable;
      const bool packed = number[0] == '\xAB';
      for (size_t i = 0; i < number.size(); ++i) {
        const auto was = static_cast<unsigned char>(number[i]);
        const auto now = static_cast<unsigned char>(bytes[i]);
        if (packed && was != 0xAB) {
          readable.push_back((now >> 4) == (was >> 4));
          readable.push_back((now & 0x0F) == (was & 0x0F));
        } else if (!packed && was >= '0' && was <= '9') {
          readable.push_back(now == was);
        }
      }
      for (size_t d = 0; d < readable.size(); ++d) {
        if (d >= 6 && d + 4 < readable.size()) {
          EXPECT_FALSE(readable[d]) << number << " decided at " << cut << ", digit " << d;
        }
      }
    }
  }
}
