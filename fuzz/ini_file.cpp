// Fuzz target for the settings file. The input gives a key, a value and a
// section name, then the file's text; the file is read through an in-memory
// file system, looked up, and rewritten with the key set to the value.
#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "ByteHelpers.h"
#include "FakeFileSystem.h"
#include "FuzzSupport.h"
#include "foundation/FormatConverters.h"
#include "foundation/StringReader.h"
#include "foundation/TIniFile.h"

namespace {

const char* const kFile = "settings.ini";
// No line can hold a line end, so no value found in the file equals this.
const std::string kDefault = "\n";

std::string Text(FuzzInput& in, size_t most) {
  const Bytes bytes = in.Take(in.Byte() % (most + 1));
  return std::string(bytes.begin(), bytes.end());
}

bool HoldsAny(const std::string& text, const char* bytes, size_t count) {
  return text.find_first_of(std::string(bytes, count)) != std::string::npos;
}
bool HoldsLineEnd(const std::string& text) { return HoldsAny(text, "\r\n", 2); }

std::vector<std::string> Lines(const std::string& text) {
  const T_BinaryData bytes(text);
  TStringReader reader(bytes, false);
  std::vector<std::string> lines;
  for (std::string line; reader.GetNextString(line);) lines.push_back(line);
  return lines;
}

std::string WithoutNul(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// The file's text: a leading UTF-8 byte-order mark is not part of it.
std::string WithoutByteOrderMark(const std::string& content) {
  return content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? content.substr(3) : content;
}

// GetInteger's reading of a value: blanks and tabs around it are dropped,
// the empty value is 0, a sign may lead the digits ('-' gives 0), and
// anything else is no number, so the default 7.
int32_t IntegerOf(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  const size_t start = text.find_first_not_of(" \t");
  text = start == std::string::npos ? std::string() : text.substr(start);
  if (text.empty()) return 0;
  const bool negative = text[0] == '-';
  const std::string digits = text[0] == '+' || negative ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 7;
  return negative ? 0 : IntFromStdString(digits);
}

void CheckLookups(const TIniFile& ini, const std::string& key, const std::string& section) {
  const std::string value = ini.GetString(key, kDefault);
  FUZZ_CHECK(value == kDefault || !HoldsAny(value, "\r\n\0", 3));
  FUZZ_CHECK(ini.GetSectionString(std::string(), key, kDefault) == value);
  const std::string inSection = ini.GetSectionString(section, key, kDefault);
  FUZZ_CHECK(inSection == kDefault || !HoldsAny(inSection, "\r\n\0", 3));
  const std::string text = ini.GetString(key, "7");
  FUZZ_CHECK(ini.GetInteger(key, 7) == IntegerOf(text));

  std::list<std::string> items;
  TPlainStringParser parser(value == kDefault ? std::string() : value);
  for (std::string item = parser.GetFirstValueFromList(); !item.empty(); item = parser.GetNextValueFromList())
    items.push_back(item);
  FUZZ_CHECK(ini.GetStringList(key) == items);
  std::list<unsigned short> numbers;
  for (const std::string& item : items) numbers.push_back(static_cast<unsigned short>(IntFromStdString(item)));
  FUZZ_CHECK(ini.GetIntegerList(key) == numbers);
}

// SetString rewrites every line with CR LF and changes only the first line
// holding the key, or appends one.
void CheckSetString(FakeFileSystem& fs, TIniFile& ini, const std::string& content, const std::string& key,
                    const std::string& value) {
  fs.calls.clear();
  ini.SetString(key, value);
  if (HoldsLineEnd(key) || HoldsLineEnd(value)) {
    FUZZ_CHECK(fs.calls.empty() && fs.files[kFile] == content);
    return;
  }
  std::vector<std::string> lines = Lines(WithoutByteOrderMark(content));
  size_t matched = lines.size();
  for (size_t i = 0; i < lines.size() && matched == lines.size(); ++i) {
    TStringKeyValueParser parser(lines[i]);
    if (!parser.IsKeyMatched(key)) continue;
    if (parser.GetValue() == value) {  // already so: nothing is written
      FUZZ_CHECK(fs.calls.empty() && fs.files[kFile] == content);
      return;
    }
    matched = i;
  }
  const std::string setting = key + "=" + value;
  if (matched < lines.size()) {
    lines[matched] = setting;
  } else {
    lines.push_back(setting);
  }
  std::string expected;
  for (const std::string& line : lines) expected += line + "\r\n";
  FUZZ_CHECK(fs.files[kFile] == expected);
  FUZZ_CHECK(fs.files.size() == 1);  // the temporary file is gone

  // Read back, the file has the same lines (less NUL bytes).
  std::vector<std::string> reread = Lines(fs.files[kFile]);
  FUZZ_CHECK(reread.size() == lines.size());
  for (size_t i = 0; i < lines.size(); ++i) FUZZ_CHECK(reread[i] == WithoutNul(lines[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const std::string key = Text(in, 8);
  const std::string value = Text(in, 16);
  const std::string section = Text(in, 8);
  const Bytes rest = in.Rest();
  const std::string content(rest.begin(), rest.end());

  FakeFileSystem fs;
  fs.files[kFile] = content;
  TIniFile ini(kFile, &fs);
  CheckLookups(ini, key, section);
  CheckSetString(fs, ini, content, key, value);
  CheckLookups(ini, key, section);
  return 0;
}
