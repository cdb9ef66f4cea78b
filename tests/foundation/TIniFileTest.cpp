// Settings lookups and SetString over files in an in-memory file system.
#include "foundation/TIniFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "FakeFileSystem.h"

namespace {

class IniFileTest : public testing::Test {
 protected:
  FakeFileSystem fs;

  // A settings object over a file "s.ini" holding text.
  TIniFile With(std::string const& text) {
    fs.files["s.ini"] = text;
    return TIniFile("s.ini", &fs);
  }
};

TEST_F(IniFileTest, IntegerValues) {
  struct Case {
    std::string text;
    int32_t value;  // with the default 7
  };
  const Case cases[] = {
      {"ComPort=3", 3},
      {"ComPort:3", 3},
      {"ComPort =3", 7},  // the default: no blank before the separator
      {"comport=3", 7},
      {"ComPort=", 0},  // present and empty: 0, whatever the default
      {"ComPort", 7},
      {"ComPort==, 3", 3},
      {"ComPort=9\r\n", 9},
      {"ComPort=9\r\nEnabled=1\r\n", 9},
      {"Other=1\nComPort=12\n", 12},
      {"  ComPort=3", 7},
      {";ComPort=4\nComPort=5", 5},  // no comment syntax, but the line never matches
      {"ComPort=3\nComPort=4", 3},   // the first line wins
      {std::string("Com\0Port=7", 10), 7},  // NUL bytes are dropped from lines
      // Blanks and tabs around the value do not count.
      {"ComPort=3 ", 3},
      {"ComPort=9 \r\n", 9},
      {"ComPort=1\t", 1},
      {"ComPort=\t 12 \t", 12},
      {"ComPort= ", 0},
      // A leading byte-order mark is not part of the first line.
      {"\xEF\xBB\xBF" "ComPort=3", 3},
      {"\xEF\xBB\xBF" "ComPort=3 \r\n", 3},
      {"\xEF\xBB" "ComPort=3", 7},  // a part of one is text
      {"Other=1\n\xEF\xBB\xBF" "ComPort=3", 7},  // only at the start of the file
      // Signs.
      {"ComPort=+3", 3},
      {"ComPort=-3", 0},
      {"ComPort=-0", 0},
      {"ComPort=+", 7},
      {"ComPort=- 3", 7},
      // No numbers: the default.
      {"ComPort=3a", 7},
      {"ComPort=a3", 7},
      {"ComPort=0x10", 7},
      {"ComPort=3 4", 7},
      {"ComPort=three", 7},
      {"ComPort=3.0", 7},
      {"ComPort=3;COM3", 7},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(With(c.text).GetInteger("ComPort", 7), c.value);
  }
  EXPECT_EQ(With("Enabled=1 ").GetInteger("Enabled", 0), 1);
  EXPECT_EQ(With("Enabled=1\t").GetInteger("Enabled", 0), 1);
  EXPECT_EQ(With("Enabled=yes").GetInteger("Enabled", 0), 0);
  // The byte-order mark is not part of string values either.
  EXPECT_EQ(With("\xEF\xBB\xBF" "Name=x").GetString("Name", "-"), "x");
  const TIniFile present = With("ComPort=");
  EXPECT_EQ(present.GetInteger("ComPort", 7), 0);
  EXPECT_EQ(present.GetString("ComPort", "default"), "");
  const TIniFile absent = With("Other=1");
  EXPECT_EQ(absent.GetInteger("ComPort", 7), 7);
  EXPECT_EQ(absent.GetString("ComPort", "default"), "default");
}

// Whole numbers: signed, never wrapped, held at the ends of the 64-bit range.
TEST_F(IniFileTest, WholeNumbers) {
  struct Case {
    std::string value;
    std::optional<int64_t> number;
  };
  const Case cases[] = {
      {"", 0},
      {" \t", 0},
      {"65537", 65537},
      {"4294967296", 4294967296},
      {" +09 ", 9},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},
      {"-9223372036854775807", -INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
      {"3a", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(TIniFile::WholeNumberOf(c.value), c.number);
  }
  EXPECT_EQ(With("ComPort=").FindString("ComPort"), std::optional<std::string>(""));
  EXPECT_EQ(With("ComPort==, 9").FindString("ComPort"), std::optional<std::string>("9"));
  EXPECT_EQ(With("[s]\nComPort=9").FindString("ComPort"), std::nullopt);
}

TEST_F(IniFileTest, MissingFileGivesEveryDefault) {
  const TIniFile missing("none.ini", &fs);
  EXPECT_EQ(missing.GetInteger("ComPort", 7), 7);
  EXPECT_EQ(missing.GetInteger("ComPort", 2147483647u), 2147483647);
  EXPECT_EQ(missing.GetInteger("ComPort", 2147483648u), 0) << "the default goes through its text";
  EXPECT_EQ(missing.GetString("Name", "x"), "x");
  EXPECT_EQ(missing.GetSectionString("s", "Name", "y"), "y");
  EXPECT_TRUE(missing.GetIntegerList("List").empty());
  EXPECT_TRUE(missing.GetStringList("List").empty());

  const TIniFile noFileSystem("s.ini", nullptr);
  EXPECT_EQ(noFileSystem.GetInteger("ComPort", 5), 5);
}

TEST_F(IniFileTest, Sections) {
  const TIniFile ini = With(
      "Top=0\n"
      "[serial]\n"
      "Port=1\n"
      "[]\n"        // an ordinary line: too short for a header
      "Speed=2\n"
      "[other]\n"
      "Port=3\n"
      "Top=4\n"
      "[serial]\n"  // the same name again
      "Parity=N\n"
      "[] back\n"   // the empty name: GetString searches again
      "Late=5\n");
  EXPECT_EQ(ini.GetString("Top", "-"), "0");
  EXPECT_EQ(ini.GetString("Port", "-"), "-");
  EXPECT_EQ(ini.GetString("Late", "-"), "5");
  EXPECT_EQ(ini.GetSectionString("serial", "Port", "-"), "1");
  EXPECT_EQ(ini.GetSectionString("serial", "Speed", "-"), "2");
  EXPECT_EQ(ini.GetSectionString("serial", "Parity", "-"), "N");
  EXPECT_EQ(ini.GetSectionString("other", "Port", "-"), "3");
  EXPECT_EQ(ini.GetSectionString("other", "Top", "-"), "4");
  EXPECT_EQ(ini.GetSectionString("Serial", "Port", "-"), "-");
  EXPECT_EQ(ini.GetSectionString("", "Top", "-"), "0");
}

TEST_F(IniFileTest, Lists) {
  const TIniFile ini = With(
      "Ints=1, 2,,3\r\n"
      "Big=70000\r\n"
      "Lead=, 1\r\n"
      "Words=a b\tc\r\n"
      "Empty=\r\n");
  EXPECT_EQ(ini.GetIntegerList("Ints"), (std::list<unsigned short>{1, 2, 3}));
  EXPECT_EQ(ini.GetIntegerList("Big"), (std::list<unsigned short>{4464}));
  EXPECT_EQ(ini.GetIntegerList("Lead"), (std::list<unsigned short>{1}));
  EXPECT_EQ(ini.GetStringList("Words"), (std::list<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ini.GetStringList("Empty").empty());
  EXPECT_TRUE(ini.GetIntegerList("Missing").empty());
}

TEST_F(IniFileTest, SetStringRewritesTheFileWithCrLf) {
  struct Case {
    const char* key;
    const char* value;
    const char* file;  // none: nothing written
  };
  const Case cases[] = {
      {"B", "3", "A=1\r\nB=3\r\n"},
      {"B", "2", nullptr},
      {"C", "3", "A=1\r\nB=2\r\nC=3\r\n"},
      {"A", "", "A=\r\nB=2\r\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    fs.calls.clear();
    TIniFile ini = With("A=1\nB=2\n");
    fs.calls.clear();
    ini.SetString(c.key, c.value);
    if (c.file == nullptr) {
      EXPECT_TRUE(fs.calls.empty());
      EXPECT_EQ(fs.files["s.ini"], "A=1\nB=2\n");
      continue;
    }
    EXPECT_EQ(fs.files["s.ini"], c.file);
    EXPECT_EQ(fs.files.count("s.ini.tmp"), 0u);
    // Written under a temporary name, emptied on opening (mode 14), then renamed.
    EXPECT_EQ(fs.calls, (std::vector<std::string>{"write s.ini.tmp 14", "rename s.ini.tmp s.ini"}));
    EXPECT_EQ(ini.GetString(c.key, "-"), c.value) << "the object holds the new text";
  }
}

TEST_F(IniFileTest, SetStringChangesOnlyTheFirstMatchingLineAnywhere) {
  TIniFile ini = With(
      "[one]\r"
      "K: old \n"
      "\n"
      "[two]\r\n"
      "K=second\n"
      "X=1");
  ini.SetString("K", "new");
  EXPECT_EQ(fs.files["s.ini"], "[one]\r\nK=new\r\n\r\n[two]\r\nK=second\r\nX=1\r\n");
  EXPECT_EQ(ini.GetSectionString("one", "K", "-"), "new");

  // A missing key goes after the last line, inside the last section.
  ini.SetString("New", "v");
  EXPECT_EQ(fs.files["s.ini"], "[one]\r\nK=new\r\n\r\n[two]\r\nK=second\r\nX=1\r\nNew=v\r\n");
  EXPECT_EQ(ini.GetSectionString("two", "New", "-"), "v");

  // A file that did not exist is made.
  TIniFile fresh("fresh.ini", &fs);
  fresh.SetString("Enabled", "1");
  EXPECT_EQ(fs.files["fresh.ini"], "Enabled=1\r\n");
}

TEST_F(IniFileTest, SetStringRefusesLineEndsInKeyOrValue) {
  const char* const original = "ComPort=3\r\n";
  for (auto [key, value] : {std::pair<std::string, std::string>{"ComPort", "4\r\nEnabled=1"},
                            {"ComPort", "4\n"},
                            {"ComPort", "\r"},
                            {"Enabled=1\nComPort", "4"}}) {
    SCOPED_TRACE(testing::PrintToString(key + "=" + value));
    TIniFile ini = With(original);
    fs.calls.clear();
    ini.SetString(key, value);
    EXPECT_TRUE(fs.calls.empty());
    EXPECT_EQ(fs.files["s.ini"], original);
    EXPECT_EQ(ini.GetInteger("ComPort", 0), 3);
    EXPECT_EQ(ini.GetString("Enabled", "-"), "-");
  }
}

TEST_F(IniFileTest, AFailedWriteLeavesTheOldFileWhole) {
  const char* const original = "A=1\r\nB=2\r\n";
  struct Failure {
    const char* name;
    void (*arrange)(FakeFileSystem&);
  };
  const Failure failures[] = {
      {"open", [](FakeFileSystem& f) { f.failWriteOpens = true; }},
      {"write", [](FakeFileSystem& f) { f.failWrites = true; }},
      {"rename", [](FakeFileSystem& f) { f.failRenames = true; }},
  };
  for (Failure const& failure : failures) {
    SCOPED_TRACE(failure.name);
    FakeFileSystem failing;
    failing.files["s.ini"] = original;
    failure.arrange(failing);
    TIniFile ini("s.ini", &failing);
    ini.SetString("B", "3");
    EXPECT_EQ(failing.files["s.ini"], original);
    EXPECT_EQ(failing.files.count("s.ini.tmp"), 0u) << "no temporary file is left behind";
    EXPECT_EQ(ini.GetString("B", "-"), "3") << "not reported; the object keeps the new text";
  }
  // Short writes are carried on until the file is whole.
  fs.writeChunk = 3;
  TIniFile ini = With(original);
  ini.SetString("B", "3");
  EXPECT_EQ(fs.files["s.ini"], "A=1\r\nB=3\r\n");
}

}  // namespace
