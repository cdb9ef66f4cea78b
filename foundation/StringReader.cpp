// TStringReader and TStringKeyValueParser: lines, keys, values and lists.
#include "foundation/StringReader.h"

#include <cassert>

namespace {

constexpr unsigned char kCR = 13;
constexpr unsigned char kLF = 10;

bool IsLineEnd(unsigned char c) { return c == kCR || c == kLF; }

}  // namespace

TStringReader::TStringReader(T_BinaryData const& data, bool requireTerminator, uint32_t maxChars)
    : data(&data), position(0), maxChars(maxChars), requireTerminator(requireTerminator) {}

bool TStringReader::GetNextString(std::string& line) {
  line.clear();
  const uint32_t length = data->Length();
  for (uint32_t examined = 0; position < length && examined < maxChars; ++examined) {
    const unsigned char c = (*data)[position++];
    if (IsLineEnd(c)) {
      // The other end character right after it belongs to the same line end.
      if (position < length && IsLineEnd((*data)[position]) && (*data)[position] != c) ++position;
      return true;
    }
    if (c != 0) line += static_cast<char>(c);
  }
  assert(position <= length);
  return !line.empty() && !requireTerminator;
}

T_BinaryData TStringReader::GetRemainingData(uint32_t n) {
  T_BinaryData rest = data->Copy(position, n);
  position += rest.Length();
  return rest;
}

TStringKeyValueParser::TStringKeyValueParser(std::string const& line)
    : line(line), listPos(std::string::npos), valuePos(std::string::npos) {}

TStringKeyValueParser::TStringKeyValueParser(std::string const& line, size_type valueStart)
    : line(line), listPos(valueStart), valuePos(valueStart) {}

bool TStringKeyValueParser::IsSectionName() const {
  return line.size() > 2 && line[0] == '[' && line.find(']') != std::string::npos;
}

bool TStringKeyValueParser::IsSectionNameMatched(std::string const& name) const {
  const std::string header = "[" + name + "]";
  return line.compare(0, header.size(), header) == 0;
}

bool TStringKeyValueParser::IsKeyMatched(std::string const& key) {
  if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0) return false;
  const char separator = line[key.size()];
  if (separator != '=' && separator != ':') return false;
  valuePos = line.find_first_not_of(cDelims, key.size() + 1);
  listPos = valuePos;
  return true;
}

std::string TStringKeyValueParser::GetValue() const {
  return valuePos < line.size() ? line.substr(valuePos) : std::string();
}

std::string TStringKeyValueParser::GetFirstValueFromList() {
  listPos = valuePos;
  return GetNextValueFromList();
}

std::string TStringKeyValueParser::GetNextValueFromList() {
  if (listPos >= line.size()) {
    listPos = std::string::npos;
    return std::string();
  }
  const size_type end = line.find_first_of(cDelims, listPos);
  std::string item = line.substr(listPos, end == std::string::npos ? std::string::npos : end - listPos);
  listPos = end == std::string::npos ? std::string::npos : line.find_first_not_of(cDelims, end);
  return item;
}
