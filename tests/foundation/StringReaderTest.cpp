// The line reader and the key-value parser, on text in memory.
#include "foundation/StringReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every line the reader delivers until it gives false.
std::vector<std::string> Lines(std::string const& text, bool requireTerminator,
                               uint32_t maxChars = TStringReader::cAnyLineLength) {
  // Each line is read into the same string and copied out; the loop ends at the first false from
  // GetNextString, so a trailing unterminated part only appears when the reader returns true for
  // it.
  const T_BinaryData data(text);
  TStringReader reader(data, requireTerminator, maxChars);
  std::vector<std::string> lines;
  std::string line;
  while (reader.GetNextString(line)) {
    lines.push_back(line);
    // The cap of one line more than the text has bytes turns a reader that never advances into a
    // failed comparison instead of a hung test.
    if (lines.size() > text.size() + 1) break;  // a reader that stops advancing
  }
  // Every text must be consumed to its end, even a last part that was not returned as a line.
  EXPECT_EQ(reader.GetRemainingDataSize(), 0u);
  return lines;
}

using Texts = std::vector<std::string>;

TEST(StringReader, LineEnds) {
  struct Case {
    std::string text;
    Texts lines;
  };
  // A CR LF or LF CR pair is one line end, but two equal ends in a row make an empty line:
  // "a\n\n\rb" gives a, "", b because the second LF pairs with the CR. NULs are dropped, so "\0\0"
  // yields no line at all.
  const Case cases[] = {
      {"a\r\nb", {"a", "b"}},
      {"a\n\rb", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\n\rb", {"a", "", "b"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"", {}},
      {"\n", {""}},
      {"\r\n", {""}},
      {std::string("a\0b\n", 4), {"ab"}},
      {std::string("\0\0", 2), {}},
      {"abc", {"abc"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Lines(c.text, false), c.lines);
  }
}

// Long lines, each end kind at and around the places where a scan in blocks
// may split a line from its end or a CR LF pair in two, and NULs among them:
// the lines a byte-by-byte reading of the rules gives.
TEST(StringReader, LongLinesEndWhereTheirEndsStand) {
  // The lengths sit on both sides of 256 and 512, where a reader scanning in blocks could cut a
  // line or a CR LF pair apart.
  for (size_t length : {254u, 255u, 256u, 257u, 511u, 512u, 513u, 1000u}) {
    for (const char* end : {"\n", "\r", "\r\n", "\n\r"}) {
      std::string line;
      for (size_t i = 0; i < length; ++i) line += static_cast<char>('a' + i % 26);
      std::string withNul = line;
      // A NUL in the middle must vanish from the delivered line, so the expected text is the line
      // with that byte erased.
      withNul[length / 2] = '\0';
      std::string expectedWithNul = line;
      expectedWithNul.erase(length / 2, 1);
      SCOPED_TRACE(testing::Message() << length << " bytes, end " << testing::PrintToString(std::string(end)));
      EXPECT_EQ(Lines(line + end + "x" + end + withNul + end, true), (Texts{line, "x", expectedWithNul}));
      EXPECT_EQ(Lines(line, false), Texts{line});
    }
  }
}

TEST(StringReader, ALastLineWithoutEndNeedsNoTerminatorToCount) {
  EXPECT_EQ(Lines("abc", false), Texts{"abc"});
  // When a terminator is required, the unterminated "abc" is not returned as a line, yet its bytes
  // are still consumed.
  EXPECT_EQ(Lines("abc", true), Texts{});
  EXPECT_EQ(Lines("x\nabc", true), Texts{"x"});
  // Either way the bytes examined are consumed, and line keeps them.
  const T_BinaryData data(std::string("abc"));
  TStringReader reader(data, true, TStringReader::cAnyLineLength);
  std::string line;
  EXPECT_FALSE(reader.GetNextString(line));
  EXPECT_EQ(line, "abc");
  EXPECT_EQ(reader.GetRemainingDataSize(), 0u);
}

TEST(StringReader, LongestLineExamined) {
  // With a limit of 3, "abcdef\n" is cut into "abc" and "def". The newline then arrives as its own
  // read and yields an empty line.
  EXPECT_EQ(Lines("abcdef\n", false, 3), (Texts{"abc", "def", ""}));
  EXPECT_EQ(Lines("abcdefg", false, 3), (Texts{"abc", "def", "g"}));
  // A NUL counts as examined though it is dropped.
  EXPECT_EQ(Lines(std::string("a\0bc", 4), false, 2), (Texts{"a", "bc"}));
}

TEST(StringReader, RemainingDataAfterTheLines) {
  const T_BinaryData data(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\nbody bytes"));
  TStringReader reader(data, true, TStringReader::cAnyLineLength);
  std::string line;
  ASSERT_TRUE(reader.GetNextString(line));
  EXPECT_EQ(line, "GET / HTTP/1.1");
  ASSERT_TRUE(reader.GetNextString(line));
  EXPECT_EQ(line, "Host: x");
  ASSERT_TRUE(reader.GetNextString(line));
  EXPECT_EQ(line, "");
  // After the blank line that ends the headers, "body bytes" is left: 10 bytes.
  EXPECT_EQ(reader.GetRemainingDataSize(), 10u);
  const T_BinaryData first = reader.GetRemainingData(4);
  EXPECT_EQ(first.ToString(0, 0), "body");
  // The window shares its data link with the source, so the reader hands out a view into the
  // input.
  EXPECT_EQ(first.GetDataRef().GetDataLink(), data.GetDataRef().GetDataLink()) << "a window, no copy";
  EXPECT_EQ(reader.GetRemainingDataSize(), 6u);
  // Asking for more than remains gives only the 6 bytes left, not an error.
  EXPECT_EQ(reader.GetRemainingData(99).ToString(0, 0), " bytes");
  EXPECT_EQ(reader.GetRemainingDataSize(), 0u);
  EXPECT_EQ(reader.GetRemainingData(cWholeWindow).Length(), 0u);
  EXPECT_FALSE(reader.GetNextString(line));

  // A fresh reader can hand out all its data through cWholeWindow before any line is read.
  TStringReader whole(data, false, TStringReader::cAnyLineLength);
  EXPECT_EQ(whole.GetRemainingData(cWholeWindow).Length(), data.Length());
  EXPECT_EQ(whole.GetRemainingDataSize(), 0u);
}

TEST(KeyValueParser, KeysAndValues) {
  struct Case {
    const char* line;
    const char* key;
    bool matched;
    const char* value;
  };
  // A key matches only at the start of the line, case and length exact, and directly followed by
  // '=' or ':'. The blanks, '=', ':' and ',' after that separator are skipped, and trailing blanks
  // stay in the value.
  const Case cases[] = {
      {"ComPort=3", "ComPort", true, "3"},
      {"ComPort:3", "ComPort", true, "3"},
      {"ComPort =3", "ComPort", false, ""},
      {"comport=3", "ComPort", false, ""},
      {" ComPort=3", "ComPort", false, ""},
      {"ComPort=3 ", "ComPort", true, "3 "},
      {"ComPort=", "ComPort", true, ""},
      {"ComPort", "ComPort", false, ""},
      {"ComPort==, 3", "ComPort", true, "3"},
      {"ComPort=:,= \t", "ComPort", true, ""},
      {"ComPort=a = b", "ComPort", true, "a = b"},
      {"ComPortX=3", "ComPort", false, ""},
      {"Com=3", "ComPort", false, ""},
      {"=3", "", true, "3"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.line);
    TStringKeyValueParser parser(c.line);
    // Until IsKeyMatched succeeds, the value is empty.
    EXPECT_EQ(parser.GetValue(), "") << "no key matched yet";
    EXPECT_EQ(parser.IsKeyMatched(c.key), c.matched);
    EXPECT_EQ(parser.GetValue(), c.value);
  }
}

TEST(KeyValueParser, SectionNames) {
  struct Case {
    const char* line;
    bool isSection;
    const char* name;
    bool nameMatched;
  };
  // "[]" is no section, but "[]x" is one. Name matching works apart from IsSectionName, so "[]"
  // still matches the empty name.
  const Case cases[] = {
      {"[main]", true, "main", true},   {"[main] ; note", true, "main", true}, {"[Main]", true, "main", false},
      {"[mainly]", true, "main", false}, {"[]", false, "", true},             {"[]x", true, "", true},
      {"[a", false, "a", false},        {"x[a]", false, "a", false},  {"[a]", true, "", false},
      {"[x=]", true, "x=", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.line);
    const TStringKeyValueParser parser(c.line);
    EXPECT_EQ(parser.IsSectionName(), c.isSection);
    EXPECT_EQ(parser.IsSectionNameMatched(c.name), c.nameMatched);
  }
}

// An empty item ends the loop, so lists can never hold empty items.
Texts Items(TStringKeyValueParser& parser) {
  Texts items;
  for (std::string item = parser.GetFirstValueFromList(); !item.empty(); item = parser.GetNextValueFromList())
    items.push_back(item);
  return items;
}

TEST(KeyValueParser, Lists) {
  struct Case {
    const char* line;
    Texts items;
  };
  const Case cases[] = {
      {"List=1, 2,,3", {"1", "2", "3"}},
      {"List=, 1", {"1"}},
      {"List=a b\tc", {"a", "b", "c"}},
      {"List=a:b=c ", {"a", "b", "c"}},
      {"List=", {}},
      {"List=one", {"one"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.line);
    TStringKeyValueParser parser(c.line);
    ASSERT_TRUE(parser.IsKeyMatched("List"));
    EXPECT_EQ(Items(parser), c.items);
    // Asking for the next item after the end keeps giving empty strings.
    EXPECT_EQ(parser.GetNextValueFromList(), "") << "an exhausted list stays exhausted";
    EXPECT_EQ(Items(parser), c.items) << "the first item starts the list again";
  }
  // Without a successful IsKeyMatched the list is empty, though the line holds "1".
  TStringKeyValueParser unmatched("List=1");
  EXPECT_EQ(Items(unmatched), Texts{});
}

TEST(PlainStringParser, TheWholeTextIsTheList) {
  struct Case {
    const char* text;
    Texts items;
  };
  // Here the whole text is the value with no separators skipped. ", 1" therefore starts with an
  // empty item and ends Items at once, unlike "List=, 1".
  const Case cases[] = {
      {"1, 2,,3", {"1", "2", "3"}}, {", 1", {}}, {"", {}}, {"a", {"a"}}, {"a b ", {"a", "b"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    TPlainStringParser parser(c.text);
    EXPECT_EQ(parser.GetValue(), c.text);
    EXPECT_EQ(Items(parser), c.items);
  }
}

}  // namespace
