// Fuzz target for base64. The input is decoded as text, by the block
// decoder into a buffer of exactly the size it may fill and by the byte
// string; a text it takes must be what a strict reading of the alphabet and
// the padding takes, and must encode back to itself (but for the unused
// bits of its last character). The input is also encoded as bytes and
// decoded back.
#include <cstring>
#include <memory>
#include <string>

#include "ByteHelpers.h"
#include "FuzzSupport.h"
#include "foundation/FormatConverters.h"
#include "foundation/T_BinaryData.h"

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool InAlphabet(unsigned char c) { return c != 0 && kAlphabet.find(static_cast<char>(c)) != std::string::npos; }

// Valid text: groups of four alphabet characters, the last of which may end
// in "=" or "==". Gives the number of bytes it stands for, or -1.
long StrictLength(const Bytes& text) {
  if (text.size() % 4 != 0) return -1;
  long bytes = 0;
  for (size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    size_t padding = 0;
    if (last && text[group + 3] == '=') padding = text[group + 2] == '=' ? 2 : 1;
    for (size_t i = 0; i < 4 - padding; ++i)
      if (!InAlphabet(text[group + i])) return -1;
    bytes += 3 - static_cast<long>(padding);
  }
  return bytes;
}

void CheckDecode(const Bytes& text) {
  const long strict = StrictLength(text);
  const int size = static_cast<int>(text.size());

  // The block decoder, into exactly 3 * size / 4 bytes.
  const size_t room = text.size() / 4 * 3;
  std::unique_ptr<unsigned char[]> out(new unsigned char[room]);
  int decodedLength = -7;
  const int result = R_DecodePEMBlock(out.get(), &decodedLength, text.data(), size);
  FUZZ_CHECK(result == (strict < 0 ? -1 : 0));
  if (result == 0) FUZZ_CHECK(decodedLength == strict);
  if (result != 0) FUZZ_CHECK(decodedLength == -7);  // left as it was

  T_BinaryData bytes(static_cast<unsigned char>(0x55));
  const bool ok = bytes.DecodeFromBase64(text.data(), size);
  FUZZ_CHECK(ok == (strict >= 0));
  if (!ok) {
    FUZZ_CHECK(bytes.Length() == 0);
    return;
  }
  FUZZ_CHECK(bytes.Length() == static_cast<uint32_t>(strict));
  if (strict > 0) FUZZ_CHECK(std::memcmp(bytes.GetData(), out.get(), static_cast<size_t>(strict)) == 0);
  FUZZ_CHECK(bytes.DecodeFromBase64(std::string(text.begin(), text.end())) && ToBytes(bytes) == Bytes(out.get(), out.get() + strict));

  // Encoded again: the same text, except for the bits of the last character
  // that no byte uses.
  const std::string again = bytes.EncodeToBase64();
  FUZZ_CHECK(again.size() == text.size());
  const size_t padding = strict % 3 == 0 ? 0 : 3 - static_cast<size_t>(strict % 3);
  const size_t last = text.size() - padding - 1;  // the character with unused bits, when padded
  for (size_t i = 0; i < text.size(); ++i)
    if (padding == 0 || i != last) FUZZ_CHECK(static_cast<unsigned char>(again[i]) == text[i]);
  T_BinaryData back;
  FUZZ_CHECK(back.DecodeFromBase64(again) && back == bytes);
}

void CheckEncode(const Bytes& input) {
  const int size = static_cast<int>(input.size());
  const size_t length = (input.size() + 2) / 3 * 4;
  std::unique_ptr<unsigned char[]> out(new unsigned char[length]);
  int encodedLength = -1;
  R_EncodePEMBlock(out.get(), &encodedLength, input.data() != nullptr ? input.data() : out.get(), size);
  FUZZ_CHECK(encodedLength == static_cast<int>(length));
  const std::string text = Data(input).EncodeToBase64();
  FUZZ_CHECK(text == std::string(reinterpret_cast<const char*>(out.get()), length));
  for (char c : text) FUZZ_CHECK(InAlphabet(static_cast<unsigned char>(c)) || c == '=');
  T_BinaryData back;
  FUZZ_CHECK(back.DecodeFromBase64(text) && ToBytes(back) == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  CheckDecode(input);
  CheckEncode(input);
  for (size_t i = 0; i < input.size(); ++i) {
    const int value = NextPemChar(&input[i]);
    FUZZ_CHECK(InAlphabet(input[i]) ? kAlphabet[static_cast<size_t>(value)] == static_cast<char>(input[i])
                                    : (value & 0x80) != 0);
  }
  return 0;
}
