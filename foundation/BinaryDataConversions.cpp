// T_BinaryData: conversions to and from text and numbers (hexadecimal, BCD,
// base64), bitwise combination, counting, and the small buffers made from
// numbers.
#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/FormatConverters.h"
#include "foundation/T_BinaryData.h"

namespace {

// The block converters of FormatConverters count in int; longer runs go
// through in pieces of this many bytes (hexadecimal pairs, base64 groups),
// which keeps every count they see below 2^31.
constexpr uint32_t kPiece = 0x10000000;

// The BCD digits of 4294967295, the largest amount AsBcdAmount gives.
const unsigned char kLargestBcdAmount[] = {0x00, 0x42, 0x94, 0x96, 0x72, 0x95};

// The length of the range from pos, len long, in a buffer of the given
// length; pos is clamped to the end.
uint32_t ClampedSpan(uint32_t length, uint32_t& pos, uint32_t len) {
  pos = std::min(pos, length);
  return std::min(len, length - pos);
}

const char* Chars(T_BinaryData const& b) { return reinterpret_cast<const char*>(b.GetData()); }

unsigned char And(unsigned char a, unsigned char b) { return a & b; }
unsigned char Or(unsigned char a, unsigned char b) { return a | b; }
unsigned char Xor(unsigned char a, unsigned char b) { return a ^ b; }
unsigned char Sum(unsigned char a, unsigned char b) { return static_cast<unsigned char>(a + b); }
unsigned char Invert(unsigned char a) { return static_cast<unsigned char>(~a); }
// Bit 7 is flipped when bits 0 to 6 alone hold an even / odd number of 1s.
unsigned char OddParity(unsigned char a) { return EvenBits(a & 0x7F) ? a ^ 0x80 : a; }
unsigned char EvenParity(unsigned char a) { return EvenBits(a & 0x7F) ? a : a ^ 0x80; }

}  // namespace

std::string T_BinaryData::ToString(uint32_t pos, uint32_t len) const {
  const uint32_t n = ClampedSpan(Length(), pos, len == 0 ? cWholeWindow : len);
  return n == 0 ? std::string() : std::string(Chars(*this) + pos, n);
}

int32_t T_BinaryData::ToInt(uint32_t pos, uint32_t len) const {
  const uint32_t n = ClampedSpan(Length(), pos, len);
  return n == 0 ? 0 : IntFromStdString(std::string(Chars(*this) + pos, n));
}

std::string T_BinaryData::ToAscii() const {
  std::string text(2 * static_cast<size_t>(Length()), '\0');
  for (uint32_t done = 0; done < Length();) {
    const uint32_t n = std::min(kPiece, Length() - done);
    BytesToHex(GetData() + done, &text[2 * static_cast<size_t>(done)], static_cast<int>(n));
    done += n;
  }
  return text;
}

std::string T_BinaryData::ToAsciiTrimF() const {
  std::string text = ToAscii();
  if (!text.empty() && text.back() == 'F') text.pop_back();
  return text;
}

void T_BinaryData::FromAscii(std::string const& text) {
  std::string digits = text;
  if (digits.size() % 2 != 0) digits += 'F';
  // A buffer holds at most 0xFFFFFFFF bytes; digits beyond them are dropped.
  const uint32_t size = static_cast<uint32_t>(std::min<size_t>(digits.size() / 2, cWholeWindow));
  if (size == 0) {
    ref = TSharedDataRef();
    return;
  }
  // Zeroed, so the bytes after a character that stops the conversion are 0.
  unsigned char* bytes = new unsigned char[size]();
  for (uint32_t done = 0; done < size;) {
    const uint32_t n = std::min(kPiece, size - done);
    if (HexToBytes(&digits[2 * static_cast<size_t>(done)], bytes + done, static_cast<int>(2 * n)) != 0) break;
    done += n;
  }
  AdoptBytes(bytes, size, size);
}

T_BinaryData T_BinaryData::AsciiToBinary() const {
  T_BinaryData bytes;
  bytes.FromAscii(ToString(0, 0));
  return bytes;
}

uint32_t T_BinaryData::AsBcdAmount() const {
  const T_BinaryData largest(kLargestBcdAmount, sizeof kLargestBcdAmount);
  if (largest < *this) return 0xFFFFFFFFu;
  // Each hexadecimal digit counts as StrToInt counts it (c - '0', so 'A' is
  // 17); the number is taken without sign and held at the cap, so leading
  // zero bytes of any length and amounts above 2^31 read right.
  uint64_t amount = 0;
  for (char c : ToAscii()) {
    amount = std::min<uint64_t>(amount * 10 + static_cast<uint64_t>(c - '0'), 0xFFFFFFFFu);
  }
  return static_cast<uint32_t>(amount);
}

std::string T_BinaryData::EncodeToBase64() const {
  std::string text;
  text.reserve((static_cast<size_t>(Length()) + 2) / 3 * 4);
  // Whole groups of three bytes per piece, so only the last piece pads.
  const uint32_t pieceBytes = 3 * kPiece;
  for (uint32_t done = 0; done < Length();) {
    const uint32_t n = std::min(pieceBytes, Length() - done);
    const size_t start = text.size();
    text.resize(start + (static_cast<size_t>(n) + 2) / 3 * 4);
    int written = 0;
    R_EncodePEMBlock(reinterpret_cast<unsigned char*>(&text[start]), &written, GetData() + done, static_cast<int>(n));
    done += n;
  }
  return text;
}

bool T_BinaryData::DecodeFromBase64(const unsigned char* text, int size) {
  const uint32_t room = size > 0 ? static_cast<uint32_t>(size / 4) * 3 : 0;
  std::unique_ptr<unsigned char[]> bytes(room > 0 ? new unsigned char[room] : nullptr);
  int decoded = 0;
  if (R_DecodePEMBlock(bytes.get(), &decoded, text, size) != 0) {
    Clear();
    return false;
  }
  AdoptBytes(bytes.release(), room, static_cast<uint32_t>(decoded));
  return true;
}

bool T_BinaryData::DecodeFromBase64(std::string const& text) {
  // Beyond int the length cannot be a valid count; it is refused like one.
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    Clear();
    return false;
  }
  return DecodeFromBase64(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

void T_BinaryData::CombineInPlace(T_BinaryData const& other, ByteOperation combine) {
  const uint32_t n = std::min(Length(), other.Length());
  if (n == 0) return;
  unsigned char* bytes = Data();  // unshares first; other keeps its own block alive
  const unsigned char* with = other.GetData();
  for (uint32_t i = 0; i < n; ++i) bytes[i] = combine(bytes[i], with[i]);
}

T_BinaryData T_BinaryData::Combined(T_BinaryData const& other, ByteOperation combine) const {
  const bool thisLonger = Length() >= other.Length();
  T_BinaryData result = thisLonger ? *this : other;
  // Every operation combined this way is symmetric, so which operand gives
  // the left byte does not matter.
  result.CombineInPlace(thisLonger ? other : *this, combine);
  return result;
}

T_BinaryData T_BinaryData::Mapped(unsigned char (*map)(unsigned char)) const {
  T_BinaryData result = *this;
  if (result.Length() == 0) return result;
  unsigned char* bytes = result.Data();
  for (uint32_t i = 0; i < result.Length(); ++i) bytes[i] = map(bytes[i]);
  return result;
}

T_BinaryData T_BinaryData::operator&(T_BinaryData const& other) const { return Combined(other, And); }
T_BinaryData T_BinaryData::operator|(T_BinaryData const& other) const { return Combined(other, Or); }
T_BinaryData T_BinaryData::operator^(T_BinaryData const& other) const { return Combined(other, Xor); }
T_BinaryData T_BinaryData::operator~() const { return Mapped(Invert); }

T_BinaryData& T_BinaryData::operator^=(T_BinaryData const& other) {
  CombineInPlace(other, Xor);
  return *this;
}

void T_BinaryData::AddByteToByte(T_BinaryData const& other) { CombineInPlace(other, Sum); }

T_BinaryData T_BinaryData::ForceOddBits() const { return Mapped(OddParity); }
T_BinaryData T_BinaryData::ForceEvenBits() const { return Mapped(EvenParity); }

void T_BinaryData::IncrementAsLSB() {
  if (Length() == 0) return;
  unsigned char* bytes = Data();
  for (uint32_t i = 0; i < Length(); ++i)
    if (++bytes[i] != 0) return;
}

void T_BinaryData::IncrementAsMSB() {
  if (Length() == 0) return;
  unsigned char* bytes = Data();
  for (uint32_t i = Length(); i > 0; --i)
    if (++bytes[i - 1] != 0) return;
}

bool T_BinaryData::OnlyZeroes() const {
  const unsigned char* bytes = GetData();
  return std::all_of(bytes, bytes + Length(), [](unsigned char b) { return b == 0; });
}

T_BinaryData T_BinaryData::CopyZeroPadded(uint32_t pos, uint32_t len) const {
  if (pos > Length()) return BinaryDataFromRepeatedByte(0, len);
  const uint32_t inside = Length() - pos;
  if (len > inside) return Copy(pos, inside).AddBytes(0, len - inside);
  return Copy(pos, len);
}

T_BinaryData T_BinaryData::AddBytes(unsigned char value, uint32_t n) const {
  T_BinaryData result = *this;
  result.AddDirectBytes(value, n);
  return result;
}

T_BinaryData GetBcdDataFromString(std::string const& text) {
  T_BinaryData bytes;
  bytes.FromAscii(text);
  return bytes;
}

T_BinaryData BinaryDataFromLsbWord(unsigned short v) {
  unsigned char bytes[2];
  return T_BinaryData(WORD_TO_LSB(v, bytes), 2);
}

T_BinaryData BinaryDataFromMsbWord(unsigned short v) {
  unsigned char bytes[2];
  return T_BinaryData(WORD_TO_MSB(v, bytes), 2);
}

T_BinaryData BinaryDataFromInt(uint32_t v) {
  unsigned char bytes[4];
  return T_BinaryData(IntToMsb(v, bytes, 4), 4);
}

T_BinaryData BinaryDataFromRepeatedByte(unsigned char value, uint32_t n) {
  if (n == 0) return T_BinaryData();
  unsigned char* bytes = new unsigned char[n];
  std::memset(bytes, value, n);
  return T_BinaryData(true, bytes, n);
}
