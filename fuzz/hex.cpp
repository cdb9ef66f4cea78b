// Fuzz target for hexadecimal text. The input is converted as text (the
// byte string's FromAscii, the block converter into exactly the bytes it may
// fill, the escapes of EscapeString) and checked against a reading of
// upper-case hexadecimal digits made here; as bytes it goes to text and back,
// and six bytes of decimal digits are also read as a BCD amount.
#include <algorithm>
#include <memory>
#include <string>

#include "ByteHelpers.h"
#include "FuzzSupport.h"
#include "foundation/FormatConverters.h"
#include "foundation/T_BinaryData.h"

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case and everything else stop a conversion
}

// Where the first character that is not an upper-case digit stands.
size_t FirstNonDigit(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && DigitValue(text[i]) >= 0) ++i;
  return i;
}

void CheckFromText(const std::string& text) {
  T_BinaryData bytes;
  bytes.FromAscii(text);
  const std::string padded = text.size() % 2 == 0 ? text : text + "F";
  FUZZ_CHECK(bytes.Length() == padded.size() / 2);
  const size_t stop = FirstNonDigit(padded);
  for (size_t i = 0; i < bytes.Length(); ++i) {
    unsigned char expected = 0;
    if (2 * i + 1 < stop) {
      expected = static_cast<unsigned char>(DigitValue(padded[2 * i]) << 4 | DigitValue(padded[2 * i + 1]));
    } else if (2 * i + 1 == stop) {
      expected = static_cast<unsigned char>(DigitValue(padded[2 * i]) << 4);  // the high half alone
    }
    FUZZ_CHECK(bytes[static_cast<uint32_t>(i)] == expected);
  }
  FUZZ_CHECK(GetBcdDataFromString(text) == bytes);
  FUZZ_CHECK(T_BinaryData(text).AsciiToBinary() == bytes);

  // The block converter, into exactly count / 2 bytes: whole pairs only.
  const int count = static_cast<int>(text.size());
  std::unique_ptr<unsigned char[]> out(new unsigned char[text.size() / 2]);
  const size_t pairs = std::min(FirstNonDigit(text), text.size() & ~size_t{1}) / 2;
  FUZZ_CHECK(HexToBytes(text.data(), out.get(), count) == count - static_cast<int>(2 * pairs));
  for (size_t i = 0; i < pairs; ++i) FUZZ_CHECK(out[i] == bytes[static_cast<uint32_t>(i)]);

  const std::string escaped = EscapeString(text);
  FUZZ_CHECK(escaped.size() <= text.size());
  if (text.find("\\x") == std::string::npos) FUZZ_CHECK(escaped == text);
}

void CheckFromBytes(const Bytes& input) {
  const T_BinaryData bytes = Data(input);
  const std::string text = bytes.ToAscii();
  FUZZ_CHECK(text.size() == 2 * input.size());
  for (size_t i = 0; i < input.size(); ++i)
    FUZZ_CHECK(DigitValue(text[2 * i]) == input[i] >> 4 && DigitValue(text[2 * i + 1]) == (input[i] & 0x0F));
  T_BinaryData back;
  back.FromAscii(text);
  FUZZ_CHECK(back == bytes);
  const std::string trimmed = bytes.ToAsciiTrimF();
  FUZZ_CHECK(trimmed == (!text.empty() && text.back() == 'F' ? text.substr(0, text.size() - 1) : text));

  // Six bytes of BCD digits are a decimal amount, capped at 4294967295.
  bool decimal = input.size() == 6;
  uint64_t amount = 0;
  for (char c : text) {
    decimal = decimal && c <= '9';
    amount = amount * 10 + static_cast<uint64_t>(DigitValue(c));
  }
  const uint32_t read = bytes.AsBcdAmount();
  if (decimal) FUZZ_CHECK(read == (amount > 0xFFFFFFFFu ? 0xFFFFFFFFu : amount));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckFromText(std::string(reinterpret_cast<const char*>(data), size));
  CheckFromBytes(Bytes(data, data + size));
  return 0;
}
