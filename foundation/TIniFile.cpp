// TIniFile: lookups over the lines of a settings file, and rewriting it.
#include "foundation/TIniFile.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/FormatConverters.h"
#include "foundation/StringReader.h"
#include "platform/IFileSystem.h"

namespace {

const char* const kLineEnd = "\r\n";

bool HoldsLineEnd(std::string const& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A UTF-8 byte-order mark, which editors may put at the start of a file.
constexpr unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The parts of a number value: blanks and tabs around it do not count, a
// sign may lead the digits, and the empty value is 0. False when the value
// is anything else.
bool SplitNumber(std::string const& value, bool& negative, std::string& digits) {
  std::string::size_type begin = 0;
  std::string::size_type end = value.size();
  while (begin < end && IsBlank(value[begin])) ++begin;
  while (end > begin && IsBlank(value[end - 1])) --end;
  negative = false;
  if (begin == end) {
    digits = "0";
    return true;
  }
  const char sign = value[begin];
  if (sign == '+' || sign == '-') ++begin;
  negative = sign == '-';
  digits = value.substr(begin, end - begin);
  return !digits.empty() && ContainsOnlyDigits(digits);
}

// The number an integer value stands for, as GetInteger reads it: negative
// numbers give 0, as IntFromStdString gives them.
std::optional<int32_t> NumberOf(std::string const& value) {
  bool negative = false;
  std::string digits;
  if (!SplitNumber(value, negative, digits)) return std::nullopt;
  return negative ? 0 : IntFromStdString(digits);
}

// The items of a value, as the list parser splits them.
std::list<std::string> Items(std::string const& value) {
  std::list<std::string> items;
  TPlainStringParser parser(value);
  for (std::string item = parser.GetFirstValueFromList(); !item.empty(); item = parser.GetNextValueFromList())
    items.push_back(item);
  return items;
}

}  // namespace

TIniFile::TIniFile(const char* fileName, IFileSystem* fileSystem) : fileName(fileName), fileSystem(fileSystem) {
  LoadData();
}

void TIniFile::LoadData() {
  if (fileSystem == nullptr) return;
  std::unique_ptr<IFileReadable> file(fileSystem->OpenForRead(fileName.c_str()));
  if (!file) return;
  content.ReadFromFile(*file);
  const uint32_t mark = sizeof kByteOrderMark;
  if (content.Length() >= mark && std::equal(kByteOrderMark, kByteOrderMark + mark, content.GetData()))
    content = content.Copy(mark, content.Length() - mark);
}

std::string TIniFile::GetSectionString(std::string const& section, std::string const& key,
                                       std::string const& defaultValue) const {
  TStringReader reader(content, false);
  bool inSection = section.empty();
  std::string line;
  while (reader.GetNextString(line)) {
    TStringKeyValueParser parser(line);
    if (parser.IsSectionName())
      inSection = parser.IsSectionNameMatched(section);
    else if (inSection && parser.IsKeyMatched(key))
      return parser.GetValue();
  }
  return defaultValue;
}

std::string TIniFile::GetString(std::string const& key, std::string const& defaultValue) const {
  return GetSectionString(std::string(), key, defaultValue);
}

int32_t TIniFile::GetInteger(std::string const& key, uint32_t defaultValue) const {
  const std::string defaultText = IntToStdString(defaultValue, 0);
  const std::optional<int32_t> number = NumberOf(GetString(key, defaultText));
  return number ? *number : IntFromStdString(defaultText);
}

std::optional<std::string> TIniFile::FindString(std::string const& key) const {
  // No value holds a line end, so the default stands for none.
  const std::string none(1, '\n');
  std::string value = GetString(key, none);
  if (value == none) return std::nullopt;
  return value;
}

std::optional<int64_t> TIniFile::WholeNumberOf(std::string const& value) {
  bool negative = false;
  std::string digits;
  if (!SplitNumber(value, negative, digits)) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char digit : digits) {
    const uint64_t d = static_cast<uint64_t>(digit - '0');
    magnitude = magnitude > (limit - d) / 10 ? limit : magnitude * 10 + d;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

std::list<unsigned short> TIniFile::GetIntegerList(std::string const& key) const {
  std::list<unsigned short> numbers;
  for (std::string const& item : Items(GetString(key, std::string())))
    numbers.push_back(static_cast<unsigned short>(IntFromStdString(item)));
  return numbers;
}

std::list<std::string> TIniFile::GetStringList(std::string const& key) const {
  return Items(GetString(key, std::string()));
}

void TIniFile::SetString(std::string const& key, std::string const& value) {
  if (HoldsLineEnd(key) || HoldsLineEnd(value)) return;
  const std::string setting = key + "=" + value;
  std::string text;
  bool matched = false;
  TStringReader reader(content, false);
  std::string line;
  while (reader.GetNextString(line)) {
    TStringKeyValueParser parser(line);
    // Only the first line holding the key changes, in whatever section.
    if (!matched && parser.IsKeyMatched(key)) {
      if (parser.GetValue() == value) return;
      line = setting;
      matched = true;
    }
    text += line;
    text += kLineEnd;
  }
  if (!matched) text += setting + kLineEnd;
  content = text;
  SaveData();
}

void TIniFile::SaveData() {
  if (fileSystem == nullptr) return;
  // A failure is not reported: the object keeps the new text either way.
  (void)fileSystem->ReplaceFile(fileName.c_str(), content.GetData(), content.Length());
}
