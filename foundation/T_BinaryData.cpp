// T_BinaryData: construction, edits, windows, readers, comparisons and whole
// files.
#include "foundation/T_BinaryData.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/byteorder.h"
#include "platform/IFileSystem.h"

namespace {

// Views the string's bytes as unsigned without copying; the pointer stays valid only while text
// lives unchanged, so each caller passes it straight on within the same call.
const unsigned char* Bytes(std::string const& text) { return reinterpret_cast<const unsigned char*>(text.data()); }
// Cuts the size to the 32-bit width that every T_BinaryData length has.
uint32_t Size(std::string const& text) { return static_cast<uint32_t>(text.size()); }

}  // namespace

T_BinaryData::T_BinaryData() = default;

T_BinaryData::T_BinaryData(const unsigned char* src, uint32_t len, uint32_t unit) : ref(src, len, unit) {}

T_BinaryData::T_BinaryData(bool own, const unsigned char* buf, uint32_t len) : ref(own, buf, len) {}

T_BinaryData::T_BinaryData(std::string const& text) : ref(Bytes(text), Size(text), 0) {}

// byte lives only for this call; it goes through the same pointer-and-length form of ref that
// makes an own copy, so the buffer outlives the argument.
T_BinaryData::T_BinaryData(unsigned char byte) : ref(&byte, 1, 0) {}

T_BinaryData::T_BinaryData(IFileReadable& file) { ReadFromFile(file); }

// A whole window (offset 0, cWholeWindow) on other's block, so no bytes are copied here.
T_BinaryData::T_BinaryData(T_BinaryData const& other) : ref(other.ref, 0, cWholeWindow) {}

T_BinaryData::T_BinaryData(TSharedDataRef const& src, uint32_t off, uint32_t len) : ref(src, off, len) {}

T_BinaryData& T_BinaryData::operator=(T_BinaryData const& other) {
  ref = other.ref;
  return *this;
}

T_BinaryData& T_BinaryData::operator=(std::string const& text) {
  ref = TSharedDataRef(Bytes(text), Size(text), 0);
  return *this;
}

unsigned char T_BinaryData::operator[](uint32_t i) const {
  assert(i < Length());
  return GetData()[i];
}

// Appending is replacing nothing at the end: ReplaceData with pos Length() and count 0 inserts len
// bytes there.
void T_BinaryData::Add(const unsigned char* src, uint32_t len) { ref.ReplaceData(Length(), 0, src, len); }

T_BinaryData& T_BinaryData::operator+=(T_BinaryData const& other) {
  Add(other.GetData(), other.Length());
  return *this;
}

T_BinaryData T_BinaryData::operator+(T_BinaryData const& other) const {
  // sum starts out sharing this block; the += unshares it before adding, so *this is left
  // unchanged.
  T_BinaryData sum(*this);
  sum += other;
  return sum;
}

void T_BinaryData::AddDirectBytes(unsigned char value, uint32_t n) { ref.InsertDirectBytes(Length(), value, n); }

void T_BinaryData::Paste(uint32_t pos, const unsigned char* src, uint32_t len) { ref.ReplaceData(pos, 0, src, len); }

void T_BinaryData::Paste(uint32_t pos, T_BinaryData const& bytes) { Paste(pos, bytes.GetData(), bytes.Length()); }

void T_BinaryData::Paste(uint32_t pos, std::string const& text) { Paste(pos, Bytes(text), Size(text)); }

void T_BinaryData::Replace(uint32_t pos, uint32_t count, const unsigned char* src, uint32_t len) {
  ref.ReplaceData(pos, count, src, len);
}

void T_BinaryData::Replace(uint32_t pos, uint32_t count, T_BinaryData const& bytes) {
  Replace(pos, count, bytes.GetData(), bytes.Length());
}

void T_BinaryData::Replace(uint32_t pos, uint32_t count, std::string const& text) {
  Replace(pos, count, Bytes(text), Size(text));
}

T_BinaryData T_BinaryData::Copy(uint32_t pos, uint32_t len) const { return T_BinaryData(ref, pos, len); }

T_BinaryData T_BinaryData::Cut(uint32_t pos, uint32_t len) {
  // The piece is built first so that its length is the clamped one; the deletion then removes
  // exactly the bytes it holds.
  T_BinaryData piece(ref, pos, len);
  // The piece keeps the old block; this buffer moves to a copy without it.
  ref.DeleteData(pos, piece.Length());
  return piece;
}

T_BinaryData T_BinaryData::TrimTrailingBytes(unsigned char value) const {
  // Scans back from the end: 31 00 00 with value 0 stops at end 1 and gives the one-byte window
  // 31; a buffer made only of value gives an empty window.
  uint32_t end = Length();
  while (end > 0 && (*this)[end - 1] == value) --end;
  return Copy(0, end);
}

// Written as Length() - pos >= width rather than pos + width so that a pos near 0xFFFFFFFF cannot
// wrap; Length 5 and pos 3 hold width 2 but not width 4.
bool T_BinaryData::Holds(uint32_t pos, uint32_t width) const { return pos < Length() && Length() - pos >= width; }

uint16_t T_BinaryData::MsbWord(uint32_t pos) const { return Holds(pos, 2) ? MSB_TO_WORD(GetData() + pos) : 0; }

uint32_t T_BinaryData::MsbDword(uint32_t pos) const { return Holds(pos, 4) ? MSB_TO_DWORD(GetData() + pos) : 0; }

uint16_t T_BinaryData::LsbWord(uint32_t pos) const { return Holds(pos, 2) ? LSB_TO_WORD(GetData() + pos) : 0; }

uint32_t T_BinaryData::LsbDword(uint32_t pos) const { return Holds(pos, 4) ? LSB_TO_DWORD(GetData() + pos) : 0; }

int T_BinaryData::Compare(T_BinaryData const& other) const {
  const uint32_t common = std::min(Length(), other.Length());
  // memcmp is skipped when either buffer is empty, since GetData() is not to be read then.
  const int order = common == 0 ? 0 : std::memcmp(GetData(), other.GetData(), common);
  if (order != 0) return order;
  // Equal over the common part, so the shorter one is a prefix and orders first: 01 02 before 01
  // 02 00.
  if (Length() == other.Length()) return 0;
  return Length() < other.Length() ? -1 : 1;
}

bool T_BinaryData::operator==(T_BinaryData const& other) const { return ref == other.ref; }
bool T_BinaryData::operator!=(T_BinaryData const& other) const { return !(ref == other.ref); }
bool T_BinaryData::operator<(T_BinaryData const& other) const { return Compare(other) < 0; }
bool T_BinaryData::operator<=(T_BinaryData const& other) const { return Compare(other) <= 0; }

void T_BinaryData::ReadFromFile(IFileReadable& file) {
  Clear();
  // GetLength gives an int; 0 or less leaves the buffer as Clear left it, empty.
  const int length = file.GetLength();
  if (length <= 0) return;
  unsigned char* bytes = new unsigned char[static_cast<size_t>(length)];
  const int got = file.Read(bytes, static_cast<uint32_t>(length));
  // A read of 0 bytes or a failure frees the allocation and keeps the cleared, empty buffer.
  if (got < 1) {
    delete[] bytes;
    return;
  }
  // The block adopts the whole allocation; only what was read is in use.
  AdoptBytes(bytes, static_cast<uint32_t>(length), static_cast<uint32_t>(std::min(got, length)));
}

void T_BinaryData::AdoptBytes(unsigned char* bytes, uint32_t size, uint32_t used) {
  assert(used <= size);
  // Nothing in use: the allocation is freed at once and ref becomes empty, rather than a block
  // with no contents.
  if (used == 0) {
    delete[] bytes;
    ref = TSharedDataRef();
    return;
  }
  // whole owns all size bytes; the window on its first used bytes keeps that block alive, and it
  // is freed with its last holder.
  TSharedDataRef whole(true, bytes, size);
  ref = TSharedDataRef(whole, 0, used);
}

void T_BinaryData::SaveToFile(IFileWritable& file) const {
  const unsigned char* bytes = GetData();
  for (uint32_t left = Length(); left > 0;) {
    // A written count above left is cut to left so that bytes and left never run past the end; a
    // write of 0 or less ends the loop, so it cannot spin.
    const int written = file.Write(bytes, left);
    if (written <= 0) return;
    const uint32_t done = std::min(static_cast<uint32_t>(written), left);
    bytes += done;
    left -= done;
  }
}
