// T_BinaryData: the byte string of the whole system (serial frames and
// packets, relayed data, HTTP messages, whole settings files).
//
// A value type: a window (offset, length) on a reference-counted storage
// block (see SharedData.h). Copying, assigning, passing and returning share
// the block and copy no bytes; Copy and Cut give windows on the same block.
// Every change first makes the block private to the buffer being changed,
// so no other holder ever sees it. Positions and lengths out of range are
// clamped, and the fixed-width readers give 0 when the bytes are not there;
// nothing reports an error.
//
// Sizes are 32-bit: a buffer holds at most 0xFFFFFFFF bytes, and
// cWholeWindow (0xFFFFFFFF) as a length means "up to the end".
#ifndef KX_FOUNDATION_T_BINARYDATA_H
#define KX_FOUNDATION_T_BINARYDATA_H

#include <cstdint>
#include <string>

#include "foundation/SharedData.h"

class IFileReadable;
class IFileWritable;

class T_BinaryData {
 public:
  // ---- Construction and assignment
  T_BinaryData();  // empty
  // An own copy of len bytes of src; len zero bytes when src is none. A unit
  // above 1 raises the length to the next multiple of unit with zero bytes.
  T_BinaryData(const unsigned char* src, uint32_t len, uint32_t unit = 0);
  // Wraps buf without copying. own: adopts it (allocated with new[]; freed
  // with the last holder). !own: borrows it; the lender keeps it valid and
  // unchanged while any buffer shares it. A copy of a borrowed buffer, and
  // any non-empty window of it, holds its own copy of the bytes.
  T_BinaryData(bool own, const unsigned char* buf, uint32_t len);
  T_BinaryData(std::string const& text);  // NOLINT: implicit by design; all bytes, NUL included
  explicit T_BinaryData(unsigned char byte);
  explicit T_BinaryData(IFileReadable& file);  // an empty buffer, then ReadFromFile
  T_BinaryData(T_BinaryData const& other);
  // A window on src, off bytes into it and len long (cWholeWindow: to the
  // end); both are clamped to src.
  T_BinaryData(TSharedDataRef const& src, uint32_t off, uint32_t len);
  ~T_BinaryData() = default;

  // Shares the other's block (a borrowed one too, without copying).
  T_BinaryData& operator=(T_BinaryData const& other);
  // Replaces the contents by an own copy of the text's bytes.
  T_BinaryData& operator=(std::string const& text);

  // ---- Access
  uint32_t Length() const { return ref.GetLength(); }
  // The first byte, read-only; never copies. Not to be read when Length() is 0.
  const unsigned char* GetData() const { return ref.GetData(); }
  // The first byte for writing, after unsharing; at most Length() bytes.
  unsigned char* Data() { return ref.Data(); }
  // Byte i; the caller keeps i below Length().
  unsigned char operator[](uint32_t i) const;
  TSharedDataRef const& GetDataRef() const { return ref; }

  // ---- Changes (each unshares first, and only when it changes something)
  // Length 0; the block stays, so an unshared buffer refills in place.
  void Clear() { ref.Clear(); }
  void Add(const unsigned char* src, uint32_t len);
  T_BinaryData& operator+=(T_BinaryData const& other);
  T_BinaryData operator+(T_BinaryData const& other) const;
  void AddDirectBytes(unsigned char value, uint32_t n);  // n bytes of value
  // Inserts before pos; pos past the end means at the end.
  void Paste(uint32_t pos, const unsigned char* src, uint32_t len);
  void Paste(uint32_t pos, T_BinaryData const& bytes);
  void Paste(uint32_t pos, std::string const& text);
  // Replaces the count bytes at pos (cut to the end) by the given bytes; pos
  // past the end means at the end. With no replacement bytes nothing
  // changes: the range is not removed.
  void Replace(uint32_t pos, uint32_t count, const unsigned char* src, uint32_t len);
  void Replace(uint32_t pos, uint32_t count, T_BinaryData const& bytes);
  void Replace(uint32_t pos, uint32_t count, std::string const& text);

  // ---- Windows: share the block; no bytes are copied
  // The bytes from pos, len long; pos past the end is the end, and a len
  // past the end (cWholeWindow among them) reaches to the end.
  T_BinaryData Copy(uint32_t pos, uint32_t len) const;
  // The window Copy(pos, len) gives, removed from this buffer. Costs one copy
  // of this buffer's bytes when the range is not empty.
  T_BinaryData Cut(uint32_t pos, uint32_t len);
  // The bytes without the run of value at their end.
  T_BinaryData TrimTrailingBytes(unsigned char value) const;

  // ---- Fixed-width numbers at pos; 0 unless all their bytes are inside
  uint16_t MsbWord(uint32_t pos) const;
  uint32_t MsbDword(uint32_t pos) const;
  uint16_t LsbWord(uint32_t pos) const;
  uint32_t LsbDword(uint32_t pos) const;

  // ---- Comparisons of the bytes, as unsigned values; a prefix orders first
  bool operator==(T_BinaryData const& other) const;
  bool operator!=(T_BinaryData const& other) const;
  bool operator<(T_BinaryData const& other) const;
  bool operator<=(T_BinaryData const& other) const;

  // ---- Files (never opened, closed or deleted here)
  // Replaces the contents by the whole file: GetLength(), then one Read of
  // that many bytes. A length of 0 or less reads nothing; a failed read
  // leaves the buffer empty, a short one gives the bytes delivered.
  void ReadFromFile(IFileReadable& file);
  // Writes the bytes at the file's current position; an empty buffer calls
  // nothing. Short writes continue until done or failed; the outcome is not
  // reported.
  void SaveToFile(IFileWritable& file) const;

  // ---- Text and numbers (BinaryDataConversions.cpp)
  // The bytes from pos as they are, NUL included; pos past the end is the
  // end, and len 0 or past the end (cWholeWindow among them) reaches to it.
  std::string ToString(uint32_t pos, uint32_t len) const;
  // StrToInt over the bytes Copy(pos, len) gives: decimal text, no digit check.
  int32_t ToInt(uint32_t pos, uint32_t len) const;
  // Two upper-case hexadecimal digits a byte, high half first.
  std::string ToAscii() const;
  std::string ToAsciiTrimF() const;  // ToAscii without one trailing 'F'
  // Replaces the contents by the bytes of upper-case hexadecimal text, an odd
  // last digit filled with 'F' ("123" gives 12 3F): always (length + 1) / 2
  // new bytes; conversion stops at the first other character, and the bytes
  // from there on are 0.
  void FromAscii(std::string const& text);
  T_BinaryData AsciiToBinary() const;  // FromAscii of these bytes as text
  // The packed BCD amount these bytes hold, by their hexadecimal text read
  // as decimal digits (StrToInt's way, so any nibble counts); 0xFFFFFFFF when
  // the bytes order after 00 42 94 96 72 95 (4294967295) or the number
  // would exceed it.
  uint32_t AsBcdAmount() const;

  // ---- Base64 (RFC 4648 alphabet, '=' filling the last group, no line breaks)
  std::string EncodeToBase64() const;
  // Replaces the contents by the decoded bytes and gives true; for text the
  // decoder refuses (a size not a multiple of 4, a character outside the
  // alphabet, padding before the last group) empties the buffer and gives
  // false. An empty text decodes to an empty buffer.
  bool DecodeFromBase64(const unsigned char* text, int size);
  bool DecodeFromBase64(std::string const& text);

  // ---- Bitwise and arithmetic, byte by byte from index 0
  // A copy of the longer operand (this one on equal lengths) whose first
  // bytes are combined with all of the shorter one's; the rest of the longer
  // operand stays as it is, also for AND.
  T_BinaryData operator&(T_BinaryData const& other) const;
  T_BinaryData operator|(T_BinaryData const& other) const;
  T_BinaryData operator^(T_BinaryData const& other) const;
  T_BinaryData operator~() const;
  // In place over the bytes both have; the length stays.
  T_BinaryData& operator^=(T_BinaryData const& other);
  void AddByteToByte(T_BinaryData const& other);  // each byte modulo 256, no carry
  // Bit 7 of each byte set so that the byte has an odd / even number of 1
  // bits: the input's bit 7 flipped when bits 0 to 6 would give the wrong one.
  T_BinaryData ForceOddBits() const;
  T_BinaryData ForceEvenBits() const;
  // Adds 1 to the bytes read as an unsigned number, first / last byte least
  // significant; the carry out of the top byte is lost (FF FF gives 00 00).
  void IncrementAsLSB();
  void IncrementAsMSB();

  // ---- Tests and extension
  bool OnlyZeroes() const;  // true for an empty buffer
  // Exactly len bytes from pos, 0 bytes where the buffer ends; a range
  // inside the buffer is a window on its block.
  T_BinaryData CopyZeroPadded(uint32_t pos, uint32_t len) const;
  T_BinaryData AddBytes(unsigned char value, uint32_t n) const;  // a copy with n bytes of value appended

 private:
  // Negative when this buffer orders first, 0 when equal.
  int Compare(T_BinaryData const& other) const;
  // Whether the width bytes at pos lie inside the window.
  bool Holds(uint32_t pos, uint32_t width) const;
  // Replaces the contents by a new block that adopts bytes (size bytes from
  // new[]), of which the first used are the contents.
  void AdoptBytes(unsigned char* bytes, uint32_t size, uint32_t used);
  using ByteOperation = unsigned char (*)(unsigned char, unsigned char);
  // Byte i, for each i below both lengths, becomes combine(byte i, other's byte i).
  void CombineInPlace(T_BinaryData const& other, ByteOperation combine);
  // A copy of the longer of the two with the shorter combined into its head.
  T_BinaryData Combined(T_BinaryData const& other, ByteOperation combine) const;
  T_BinaryData Mapped(unsigned char (*map)(unsigned char)) const;  // a copy with every byte through map

  TSharedDataRef ref;
};

// Small buffers from numbers (BinaryDataConversions.cpp).
T_BinaryData GetBcdDataFromString(std::string const& text);  // FromAscii of text: packed BCD for digits
T_BinaryData BinaryDataFromLsbWord(unsigned short v);         // 2 bytes, low first
T_BinaryData BinaryDataFromMsbWord(unsigned short v);         // 2 bytes, high first
T_BinaryData BinaryDataFromInt(uint32_t v);                   // 4 bytes, most significant first
// n bytes of value in a block of exactly n bytes.
T_BinaryData BinaryDataFromRepeatedByte(unsigned char value, uint32_t n);

#endif  // KX_FOUNDATION_T_BINARYDATA_H
