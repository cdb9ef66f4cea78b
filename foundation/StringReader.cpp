// TStringReader and TStringKeyValueParser: lines, keys, values and lists.
#include "foundation/StringReader.h"

#include <cassert>
#include <cstring>

namespace {

constexpr unsigned char kCR = 13;
constexpr unsigned char kLF = 10;

bool IsLineEnd(unsigned char c) { return c == kCR || c == kLF; }

// How many of the count bytes come before the first CR or LF (count when
// there is none). The readers of received data ask again for the same lines
// at every arrival, so this scan runs over every byte often: it is left to
// memchr, a block at a time, so that a line costs its own length whichever
// of the two ends it has.
uint32_t LineLength(const unsigned char* bytes, uint32_t count) {
  constexpr uint32_t kBlock = 256;
  for (uint32_t start = 0; start < count; start += kBlock) {
    const unsigned char* block = bytes + start;
    const uint32_t size = count - start < kBlock ? count - start : kBlock;
    const void* cr = std::memchr(block, kCR, size);
    const uint32_t beforeCr = cr != nullptr ? static_cast<uint32_t>(static_cast<const unsigned char*>(cr) - block) : size;
    const void* lf = std::memchr(block, kLF, beforeCr);
    if (lf != nullptr) return start + static_cast<uint32_t>(static_cast<const unsigned char*>(lf) - block);
    if (cr != nullptr) return start + beforeCr;
  }
  return count;
}

// Appends count bytes to line, leaving out NUL bytes.
void AppendWithoutNuls(std::string& line, const unsigned char* bytes, uint32_t count) {
  const char* text = reinterpret_cast<const char*>(bytes);
  for (const char* end = text + count; text < end;) {
    const void* nul = std::memchr(text, 0, static_cast<size_t>(end - text));
    const char* stop = nul != nullptr ? static_cast<const char*>(nul) : end;
    line.append(text, static_cast<size_t>(stop - text));
    text = stop + (nul != nullptr ? 1 : 0);
  }
}

}  // namespace

TStringReader::TStringReader(T_BinaryData const& data, bool requireTerminator, uint32_t maxChars)
    : data(&data), position(0), maxChars(maxChars), requireTerminator(requireTerminator) {}

bool TStringReader::GetNextString(std::string& line) {
  line.clear();
  const uint32_t length = data->Length();
  assert(position <= length);
  if (position == length) return false;
  const unsigned char* const bytes = data->GetData();
  const uint32_t limit = maxChars < length - position ? position + maxChars : length;
  const uint32_t end = position + LineLength(bytes + position, limit - position);
  AppendWithoutNuls(line, bytes + position, end - position);
  position = end;
  if (end == limit) return !line.empty() && !requireTerminator;
  const unsigned char c = bytes[position++];
  // The other end character right after it belongs to the same line end.
  if (position < length && IsLineEnd(bytes[position]) && bytes[position] != c) ++position;
  return true;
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
