/*
 * Tests T_BinaryData, a byte buffer whose value is a window (offset and length) into a
 * reference-counted block that copies share until one of them writes. The helpers turn a buffer
 * into a string or byte vector and expose its block, so tests can compare block identity,
 * reference counts and capacity. The tests cover construction, windows made by Copy and Cut,
 * copy-on-write edits, growth, fixed-width readers, ordering, trimming, borrowed and adopted
 * memory, and whole-file reads and writes through FakeFile.
 */
#include "foundation/T_BinaryData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeFile.h"

namespace {

using Bytes = std::vector<unsigned char>;

// An empty buffer yields an empty string without reading GetData(), so the helper makes no
// assumption about what an empty buffer's pointer is.
std::string Text(T_BinaryData const& b) {
  return b.Length() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.GetData()), b.Length());
}
Bytes Raw(T_BinaryData const& b) { return b.Length() == 0 ? Bytes() : Bytes(b.GetData(), b.GetData() + b.Length()); }
// The vector's size is narrowed to uint32_t, the length type the constructor takes.
T_BinaryData Of(Bytes const& bytes) { return T_BinaryData(bytes.data(), static_cast<uint32_t>(bytes.size())); }

// Exposes the shared block itself, so equal pointers mean two buffers share storage.
const TSharedDataRef::TSharedData* Block(T_BinaryData const& b) { return b.GetDataRef().GetDataLink(); }

// Traces: (five, 5, 8) copies five bytes and zero-fills to eight; (nullptr, 4, 0) yields four zero
// bytes; a source length of 0 gives an empty buffer whatever the third argument. The readers
// return 0 on an empty buffer instead of reading past it.
TEST(BinaryData, Construction) {
  T_BinaryData empty;
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_EQ(empty.MsbWord(0), 0);
  EXPECT_EQ(empty.MsbDword(0), 0u);

  const unsigned char five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(Raw(T_BinaryData(five, 5, 8)), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(Raw(T_BinaryData(five, 5, 5)), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(Raw(T_BinaryData(nullptr, 4, 0)), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(T_BinaryData(five, 0, 8).Length(), 0u);
  EXPECT_EQ(Raw(T_BinaryData(std::string("a\0b", 3))), (Bytes{'a', 0, 'b'}));
  EXPECT_EQ(Raw(T_BinaryData(static_cast<unsigned char>(0xC0))), (Bytes{0xC0}));

  T_BinaryData assigned(std::string("old"));
  T_BinaryData other = assigned;
  assigned = std::string("new text");
  EXPECT_EQ(Text(assigned), "new text");
  // other shared the "old" block before the assignment, so assigning new text must not change it.
  EXPECT_EQ(Text(other), "old");
  T_BinaryData& self = assigned;
  assigned = self;
  EXPECT_EQ(Text(assigned), "new text");
  // After self-assignment the block is held only by assigned, so the count stays 1 and is not
  // bumped or dropped.
  EXPECT_EQ(Block(assigned)->GetRefCount(), 1u);
}

// A window past the end clamps: {3, 10} keeps only "DE" and Cut leaves "ABC"; a start of 5 or 7
// yields nothing and Cut removes nothing. cWholeWindow as the length runs to the end.
TEST(BinaryData, WindowsOfFiveBytes) {
  struct Case {
    uint32_t pos, len;
    const char* piece;
    const char* leftByCut;
  };
  const Case cases[] = {
      {2, cWholeWindow, "CDE", "AB"}, {3, 10, "DE", "ABC"},      {7, 2, "", "ABCDE"},
      {0, 2, "AB", "CDE"},            {1, cWholeWindow, "BCDE", "A"}, {5, 0, "", "ABCDE"},
      {0, 0, "", "ABCDE"},            {4, 1, "E", "ABCD"},       {0, 99, "ABCDE", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "pos " << c.pos << " len " << c.len);
    // Each case gets a fresh buffer, because Cut changes it.
    T_BinaryData b(std::string("ABCDE"));
    EXPECT_EQ(Text(b.Copy(c.pos, c.len)), c.piece);
    EXPECT_EQ(Text(b), "ABCDE");
    EXPECT_EQ(Text(b.Cut(c.pos, c.len)), c.piece);
    EXPECT_EQ(Text(b), c.leftByCut);
  }
  T_BinaryData empty;
  EXPECT_EQ(empty.Copy(5, 3).Length(), 0u);
  EXPECT_EQ(empty.Cut(0, 10).Length(), 0u);
  EXPECT_EQ(empty.Length(), 0u);
}

// Positions are taken relative to the given window, not to its block: inner is "BCD" at block
// offset 1, so position 1 gives "CD", and length 5 from position 2 clamps to "D".
TEST(BinaryData, WindowConstructorClampsToItsSource) {
  T_BinaryData b(std::string("ABCDE"));
  EXPECT_EQ(Text(T_BinaryData(b.GetDataRef(), 3, 10)), "DE");
  EXPECT_EQ(Text(T_BinaryData(b.GetDataRef(), 9, 1)), "");
  T_BinaryData inner = b.Copy(1, 3);  // BCD
  EXPECT_EQ(Text(T_BinaryData(inner.GetDataRef(), 1, cWholeWindow)), "CD");
  EXPECT_EQ(Text(T_BinaryData(inner.GetDataRef(), 2, 5)), "D");
}

TEST(BinaryData, CopiesShareUntilAWriteAndWritesStayPrivate) {
  T_BinaryData a(std::string("ABCDE"));
  T_BinaryData b = a;
  T_BinaryData window = a.Copy(1, 3);
  EXPECT_EQ(Block(b), Block(a));
  EXPECT_EQ(Block(window), Block(a));
  // The plain copy and the window both hold the block, so three holders in all.
  EXPECT_EQ(Block(a)->GetRefCount(), 3u);

  // Add must give b a block of its own before writing; a keeps the old bytes.
  b.Add(reinterpret_cast<const unsigned char*>("F"), 1);
  EXPECT_EQ(Text(b), "ABCDEF");
  EXPECT_EQ(Text(a), "ABCDE");
  EXPECT_NE(Block(b), Block(a));

  // Writing through Data() also unshares, so the window's change stays out of a.
  window.Data()[0] = 'x';
  EXPECT_EQ(Text(window), "xCD");
  EXPECT_EQ(Text(a), "ABCDE");

  T_BinaryData c = a.Copy(0, 2);
  a.Replace(0, 1, std::string("Z"));
  EXPECT_EQ(Text(a), "ZBCDE");
  EXPECT_EQ(Text(c), "AB");

  T_BinaryData d = a;
  // Clear on a detaches it; d keeps the block and its text, even after a is written again.
  a.Clear();
  EXPECT_EQ(a.Length(), 0u);
  EXPECT_EQ(Text(d), "ZBCDE");
  a.AddDirectBytes('q', 2);
  EXPECT_EQ(Text(a), "qq");
  EXPECT_EQ(Text(d), "ZBCDE");
}

TEST(BinaryData, ReplaceAndPaste) {
  struct Case {
    const char* name;
    void (*edit)(T_BinaryData&);
    const char* expected;
  };
  // Each edit runs on a buffer that shares its block with before, so every case also checks that
  // the edit unshares. Replacing 10 at 4 clamps to the one byte left, and a start or paste
  // position past the end appends.
  const Case cases[] = {
      {"replace 2 at 1 by XYZ", [](T_BinaryData& b) { b.Replace(1, 2, std::string("XYZ")); }, "AXYZDE"},
      {"replace 10 at 4 by Q", [](T_BinaryData& b) { b.Replace(4, 10, std::string("Q")); }, "ABCDQ"},
      {"replace 2 at 1 by nothing", [](T_BinaryData& b) { b.Replace(1, 2, std::string()); }, "ABCDE"},
      {"replace 3 at 1 by one", [](T_BinaryData& b) { b.Replace(1, 3, std::string("-")); }, "A-E"},
      {"replace past the end", [](T_BinaryData& b) { b.Replace(9, 2, std::string("Z")); }, "ABCDEZ"},
      {"paste at 99", [](T_BinaryData& b) { b.Paste(99, std::string("Z")); }, "ABCDEZ"},
      {"paste at 0", [](T_BinaryData& b) { b.Paste(0, std::string("Z")); }, "ZABCDE"},
      {"paste a buffer at 2", [](T_BinaryData& b) { b.Paste(2, T_BinaryData(std::string("12"))); }, "AB12CDE"},
      {"paste nothing", [](T_BinaryData& b) { b.Paste(2, nullptr, 0); }, "ABCDE"},
      {"add bytes", [](T_BinaryData& b) { b.AddDirectBytes('!', 3); }, "ABCDE!!!"},
      {"add no bytes", [](T_BinaryData& b) { b.AddDirectBytes('!', 0); }, "ABCDE"},
      {"append a buffer", [](T_BinaryData& b) { b += T_BinaryData(std::string("FG")); }, "ABCDEFG"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    T_BinaryData b(std::string("ABCDE"));
    T_BinaryData before = b;
    c.edit(b);
    EXPECT_EQ(Text(b), c.expected);
    EXPECT_EQ(Text(before), "ABCDE");
  }

  T_BinaryData left(std::string("AB"));
  // operator+ builds a new buffer; left stays "AB".
  T_BinaryData sum = left + T_BinaryData(std::string("CD"));
  EXPECT_EQ(Text(sum), "ABCD");
  EXPECT_EQ(Text(left), "AB");
}

TEST(BinaryData, AppendingToItself) {
  T_BinaryData b(std::string("AB"));
  b += b;  // grows: the source bytes must survive the reallocation
  EXPECT_EQ(Text(b), "ABAB");
  b.Clear();
  b.Add(reinterpret_cast<const unsigned char*>("xyz"), 3);
  b += b.Copy(1, 1);  // shares the block being written
  EXPECT_EQ(Text(b), "xyzy");
  // b is "xyzy"; the two bytes "zy" from offset 2 are inserted at 0, giving "zyxyzy".
  b.Paste(0, b.GetData() + 2, 2);  // in place: the tail moves over the source
  EXPECT_EQ(Text(b), "zyxyzy");

  // A window alone on its block at an offset: unsharing moves its bytes down.
  T_BinaryData tail = T_BinaryData(std::string("0123456789")).Copy(6, 4);
  // The temporary source is gone, so the window holds its block alone, still at offset 6.
  EXPECT_EQ(Block(tail)->GetRefCount(), 1u);
  tail.Add(tail.GetData() + 1, 2);
  // Adding bytes 1 and 2 of "6789" ("78") while those bytes move down in the block must still copy
  // "78".
  EXPECT_EQ(Text(tail), "678978");
}

TEST(BinaryData, GrowthDoublesAndClearKeepsTheStorage) {
  T_BinaryData b;
  b.Add(reinterpret_cast<const unsigned char*>("0123456789"), 10);
  // Ten bytes into an empty buffer give a capacity of 20.
  EXPECT_EQ(Block(b)->GetCapacity(), 20u);
  b.Add(reinterpret_cast<const unsigned char*>("abcdefghijklmno"), 15);
  // 25 bytes no longer fit in 20, so the block grows to 40.
  EXPECT_EQ(Block(b)->GetCapacity(), 40u);
  const unsigned char* storage = b.GetData();
  b.AddDirectBytes('!', 1);
  // 26 bytes fit in 40, so no reallocation and the pointer stays.
  EXPECT_EQ(b.GetData(), storage);
  EXPECT_EQ(b.Length(), 26u);

  b.Clear();
  b.Add(reinterpret_cast<const unsigned char*>("new"), 3);
  // Clear keeps the 40-byte block, so new bytes land in the same storage.
  EXPECT_EQ(b.GetData(), storage);
  EXPECT_EQ(Text(b), "new");
  EXPECT_EQ(Block(b)->GetCapacity(), 40u);
}

// Msb reads big-endian, Lsb little-endian. A read that does not fit returns 0: MsbWord(3) needs
// bytes 3 and 4 of a 4-byte buffer. Offsets near 0xFFFFFFFF would wrap in 32 bits if added to the
// width, and must still read as out of range.
TEST(BinaryData, FixedWidthReaders) {
  const T_BinaryData b = Of({0x12, 0x34, 0x56, 0x78});
  EXPECT_EQ(b.MsbWord(0), 0x1234);
  EXPECT_EQ(b.LsbWord(0), 0x3412);
  EXPECT_EQ(b.MsbDword(0), 0x12345678u);
  EXPECT_EQ(b.LsbDword(0), 0x78563412u);
  EXPECT_EQ(b.MsbWord(2), 0x5678);
  EXPECT_EQ(b.LsbWord(2), 0x7856);
  EXPECT_EQ(b.MsbWord(3), 0);
  EXPECT_EQ(b.LsbWord(3), 0);
  EXPECT_EQ(b.MsbDword(1), 0u);
  EXPECT_EQ(b.LsbDword(1), 0u);
  EXPECT_EQ(b.MsbWord(0xFFFFFFFF), 0);
  EXPECT_EQ(b.MsbDword(0xFFFFFFFE), 0u);
  EXPECT_EQ(b[3], 0x78);

  // Bytes of 0x80 and above check that each byte is widened as unsigned, with no sign bits spread
  // into the result.
  const T_BinaryData high = Of({0xFF, 0xFE, 0xFD, 0xFC});
  EXPECT_EQ(high.MsbDword(0), 0xFFFEFDFCu);
  EXPECT_EQ(high.MsbWord(0), 0xFFFE);
  // The window holds FE FD FC, so offset 1 reads FD FC from block index 2.
  EXPECT_EQ(high.Copy(1, 3).MsbWord(1), 0xFDFC);  // read through a window's offset
}

// Comparison is lexicographic over unsigned bytes, and a proper prefix sorts first: 0x7F < 0x80,
// and the empty buffer < {0x00}.
TEST(BinaryData, Ordering) {
  struct Case {
    Bytes left, right;
    bool less, lessEqual, equal;
  };
  const Case cases[] = {
      {{'A', 'B'}, {'A', 'B', 'C'}, true, true, false},
      {{'A', 'B', 'C'}, {'A', 'B'}, false, false, false},
      {{'A', 'B'}, {'A', 'B'}, false, true, true},
      {{'B'}, {'A', 'B'}, false, false, false},
      {{0x7F}, {0x80}, true, true, false},
      {{0x80}, {0x7F}, false, false, false},
      {{}, {0x00}, true, true, false},
      {{}, {}, false, true, true},
      {{'A', 'C'}, {'A', 'B'}, false, false, false},
  };
  for (Case const& c : cases) {
    const T_BinaryData l = Of(c.left), r = Of(c.right);
    SCOPED_TRACE(testing::Message() << "'" << Text(l) << "' vs '" << Text(r) << "'");
    EXPECT_EQ(l < r, c.less);
    EXPECT_EQ(l <= r, c.lessEqual);
    EXPECT_EQ(l == r, c.equal);
    EXPECT_EQ(l != r, !c.equal);
  }
  // Only the windows' bytes count, not where they live.
  T_BinaryData abcab(std::string("ABCAB"));
  EXPECT_TRUE(abcab.Copy(0, 2) == abcab.Copy(3, 2));
}

TEST(BinaryData, TrimTrailingBytes) {
  // Only trailing bytes equal to the value go; leading zeros stay, and a buffer of nothing but
  // that value trims to empty.
  EXPECT_EQ(Raw(Of({0x01, 0x00, 0x00}).TrimTrailingBytes(0)), (Bytes{0x01}));
  EXPECT_EQ(Of({0x00, 0x00}).TrimTrailingBytes(0).Length(), 0u);
  EXPECT_EQ(T_BinaryData().TrimTrailingBytes(0).Length(), 0u);
  EXPECT_EQ(Raw(Of({0x00, 0x01}).TrimTrailingBytes(0)), (Bytes{0x00, 0x01}));
  T_BinaryData padded = Of({'x', ' ', ' '});
  T_BinaryData trimmed = padded.TrimTrailingBytes(' ');
  EXPECT_EQ(Text(trimmed), "x");
  // TrimTrailingBytes returns a new buffer and leaves its source as it was.
  EXPECT_EQ(Text(padded), "x  ");
}

TEST(BinaryData, BorrowedMemoryIsNeverWrittenNorFreed) {
  // Stack memory: a write or a delete[] of it fails under the sanitizer.
  const unsigned char lent[] = {'L', 'E', 'N', 'T'};
  // false wraps the caller's memory without owning it: GetData() points at lent itself.
  T_BinaryData borrowed(false, lent, 4);
  EXPECT_EQ(borrowed.GetData(), lent);

  T_BinaryData copy(borrowed);
  // The copy constructor and Copy() duplicate the bytes, so their pointers differ from lent.
  EXPECT_NE(copy.GetData(), lent);
  EXPECT_EQ(Text(copy), "LENT");
  T_BinaryData window = borrowed.Copy(1, 2);
  EXPECT_NE(window.GetData(), lent + 1);
  EXPECT_EQ(Text(window), "EN");
  T_BinaryData assigned;
  assigned = borrowed;  // assignment shares the borrowed block itself
  EXPECT_EQ(assigned.GetData(), lent);

  // The write and the append go to private storage: assigned and lent still read "LENT".
  borrowed.Data()[0] = 'l';
  borrowed.AddDirectBytes('!', 1);
  EXPECT_EQ(Text(borrowed), "lENT!");
  EXPECT_EQ(Text(assigned), "LENT");
  EXPECT_EQ(lent[0], 'L');
  // Cut on assigned, which shares the borrowed block, must also leave lent untouched.
  EXPECT_EQ(Text(assigned.Cut(0, 1)), "L");
  EXPECT_EQ(Text(assigned), "ENT");
  EXPECT_EQ(lent[0], 'L');
}

TEST(BinaryData, AdoptedBuffersAreFreedWithTheirLastHolder) {
  // The leak checker of the sanitizer build sees any of these left behind.
  unsigned char* bytes = new unsigned char[3]{'a', 'b', 'c'};
  // true takes ownership of the new[] buffer.
  T_BinaryData adopted(true, bytes, 3);
  EXPECT_EQ(adopted.GetData(), bytes);
  T_BinaryData keep = adopted.Copy(1, 2);
  // keep still shares the adopted block, so its bytes outlive adopted.
  adopted = T_BinaryData();
  EXPECT_EQ(Text(keep), "bc");

  // A zero-length adopted buffer, and a created buffer given only a capacity, both have length 0
  // and must be released without a leak.
  T_BinaryData nothing(true, new unsigned char[0], 0);
  EXPECT_EQ(nothing.Length(), 0u);
  T_BinaryData created(nullptr, 0, 16);
  EXPECT_EQ(created.Length(), 0u);
}

TEST(BinaryDataFile, ReadsTheWholeFileInOneRead) {
  // The embedded \0 and \r\n must survive, so the length is given explicitly.
  FakeFile file(std::string("line 1\r\nline 2\0end", 18));
  T_BinaryData b(file);
  EXPECT_EQ(Text(b), std::string("line 1\r\nline 2\0end", 18));
  EXPECT_EQ(file.readCalls, 1);

  T_BinaryData replaced(std::string("previous contents"));
  T_BinaryData other = replaced;
  // Rewinds the fake file so the second read sees the same bytes.
  file.position = 0;
  replaced.ReadFromFile(file);
  EXPECT_EQ(Text(replaced), Text(b));
  // ReadFromFile replaces the contents, and other keeps the block it shared.
  EXPECT_EQ(Text(other), "previous contents");
}

TEST(BinaryDataFile, EmptyFailingAndShortFiles) {
  FakeFile empty;
  T_BinaryData fromEmpty(std::string("stale"));
  fromEmpty.ReadFromFile(empty);
  EXPECT_EQ(fromEmpty.Length(), 0u);
  // A file of length 0 is never read, and the stale contents are dropped.
  EXPECT_EQ(empty.readCalls, 0);

  FakeFile broken(std::string("abc"));
  broken.reportedLength = -1;
  EXPECT_EQ(T_BinaryData(broken).Length(), 0u);
  // A failed length query (-1) gives an empty buffer without any read.
  EXPECT_EQ(broken.readCalls, 0);

  FakeFile unreadable(std::string("abc"));
  unreadable.failReads = true;
  EXPECT_EQ(T_BinaryData(unreadable).Length(), 0u);
  EXPECT_EQ(unreadable.readCalls, 1);

  FakeFile shrunk(std::string("abc"));
  // A reported length of 10 with 3 bytes present keeps the 3 bytes read, and the buffer stays
  // usable for appending.
  shrunk.reportedLength = 10;  // the file was cut after its length was taken
  T_BinaryData partial(shrunk);
  EXPECT_EQ(Text(partial), "abc");
  partial.AddDirectBytes('d', 1);
  EXPECT_EQ(Text(partial), "abcd");
}

TEST(BinaryDataFile, SaveWritesAtThePositionAndAnEmptyBufferWritesNothing) {
  FakeFile file(std::string("0123456789"));
  file.Seek(4);
  T_BinaryData(std::string("abc")).SaveToFile(file);
  // The save overwrites bytes 4 to 6 at the current position.
  EXPECT_EQ(file.content, "0123abc789");
  EXPECT_EQ(file.writeCalls, 1);

  T_BinaryData().SaveToFile(file);
  // An empty buffer makes no write call.
  EXPECT_EQ(file.writeCalls, 1);

  FakeFile slow;
  slow.maxChunk = 2;
  // With writes of at most 2 bytes, the save keeps writing until all 5 bytes are out.
  T_BinaryData(std::string("12345")).SaveToFile(slow);
  EXPECT_EQ(slow.content, "12345");

  FakeFile full;
  full.failWrites = true;
  T_BinaryData(std::string("12345")).SaveToFile(full);
  // The first failing write ends the save.
  EXPECT_EQ(full.writeCalls, 1);
}

TEST(BinaryDataFile, SaveAndLoadEveryByteValue) {
  Bytes all;
  // 768 bytes of i * 7 modulo 256; since 7 is odd, each run of 256 takes every byte value once.
  for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<unsigned char>(i * 7));
  FakeFile file;
  Of(all).SaveToFile(file);
  file.Seek(0);
  EXPECT_EQ(Raw(T_BinaryData(file)), all);
}

}  // namespace
