// Fuzz target for the line reader and the key-value parser. The first
// bytes choose the reader's settings (terminator required, a limit per
// line); the rest is the text. Each line is then taken apart as a settings
// line: section header, key and value, list items.
#include <string>
#include <vector>

#include "ByteHelpers.h"
#include "FuzzSupport.h"
#include "foundation/StringReader.h"

namespace {

bool IsLineEnd(unsigned char c) { return c == '\r' || c == '\n'; }
bool IsDelimiter(char c) { return std::string(cDelims).find(c) != std::string::npos; }

// Line ends in the text: CR, LF, and a CR LF or LF CR pair as one.
size_t CountLineEnds(const Bytes& text, size_t& lastEnd) {
  size_t ends = 0;
  lastEnd = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsLineEnd(text[i])) continue;
    ++ends;
    if (i + 1 < text.size() && IsLineEnd(text[i + 1]) && text[i + 1] != text[i]) ++i;
    lastEnd = i + 1;
  }
  return ends;
}

// The items of a list are the runs of characters between delimiters.
void CheckItems(TStringKeyValueParser& parser, const std::string& value, bool firstRestarts) {
  std::string joined;
  std::string expected;
  bool startsWithDelimiter = !value.empty() && IsDelimiter(value[0]);
  for (char c : value)
    if (!IsDelimiter(c)) expected += c;
  size_t items = 0;
  for (std::string item = firstRestarts ? parser.GetFirstValueFromList() : parser.GetNextValueFromList();
       !item.empty(); item = parser.GetNextValueFromList()) {
    FUZZ_CHECK(++items <= value.size());
    for (char c : item) FUZZ_CHECK(!IsDelimiter(c));
    joined += item;
  }
  // The empty text ends a list, so one that begins with a delimiter has none
  // (the items behind that empty one are never asked for).
  FUZZ_CHECK(startsWithDelimiter ? items == 0 : joined == expected);
  if (!startsWithDelimiter) FUZZ_CHECK(parser.GetNextValueFromList().empty());  // and stays at its end
}

void CheckSettingsLine(const std::string& line) {
  TStringKeyValueParser parser(line);
  FUZZ_CHECK(parser.GetValue().empty());  // no key has matched yet
  const size_t close = line.find(']');
  FUZZ_CHECK(parser.IsSectionName() == (line.size() > 2 && line[0] == '[' && close != std::string::npos));
  if (line[0] == '[' && close != std::string::npos)
    FUZZ_CHECK(parser.IsSectionNameMatched(line.substr(1, close - 1)));

  const size_t separator = line.find_first_of("=:");
  if (separator != std::string::npos) {
    const std::string key = line.substr(0, separator);
    FUZZ_CHECK(parser.IsKeyMatched(key));
    const size_t start = line.find_first_not_of(cDelims, separator + 1);
    const std::string value = start == std::string::npos ? std::string() : line.substr(start);
    FUZZ_CHECK(parser.GetValue() == value);
    CheckItems(parser, value, true);
    FUZZ_CHECK(!parser.IsKeyMatched(line));  // nothing follows for a separator
  }
  TPlainStringParser plain(line);
  FUZZ_CHECK(plain.GetValue() == line);
  CheckItems(plain, line, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t settings = in.Byte();
  const bool requireTerminator = (settings & 1) != 0;
  const bool limited = (settings & 2) != 0;
  const uint32_t maxChars = limited ? 1 + (settings >> 2) % 8 : TStringReader::cAnyLineLength;
  const uint32_t taken = in.Dword();  // for GetRemainingData
  const Bytes input = in.Rest();
  const T_BinaryData text = Data(input);

  TStringReader reader(text, requireTerminator, maxChars);
  std::string gathered;  // every byte the lines took, delivered or not
  size_t delivered = 0;
  std::string line;
  for (size_t calls = 0;; ++calls) {
    FUZZ_CHECK(calls <= input.size());  // every call but the last examines a byte
    const bool got = reader.GetNextString(line);
    FUZZ_CHECK(line.size() <= maxChars);
    for (char c : line) FUZZ_CHECK(c != '\0' && !IsLineEnd(static_cast<unsigned char>(c)));
    gathered += line;
    if (got) {
      ++delivered;
      if (!line.empty()) CheckSettingsLine(line);
    } else if (reader.GetRemainingDataSize() == 0) {
      break;
    }
  }
  std::string expected;
  for (unsigned char c : input)
    if (c != 0 && !IsLineEnd(c)) expected += static_cast<char>(c);
  FUZZ_CHECK(gathered == expected);
  if (!limited) {
    size_t lastEnd = 0;
    const size_t ends = CountLineEnds(input, lastEnd);
    bool tail = false;  // text after the last line end, delivered without one
    for (size_t i = lastEnd; i < input.size(); ++i) tail = tail || input[i] != 0;
    FUZZ_CHECK(delivered == ends + (tail && !requireTerminator ? 1 : 0));
  }

  // The rest as a window, after the first line.
  TStringReader rest(text, requireTerminator, maxChars);
  rest.GetNextString(line);
  const uint32_t remaining = rest.GetRemainingDataSize();
  const T_BinaryData window = rest.GetRemainingData(taken);
  const uint32_t expectedLength = taken < remaining ? taken : remaining;
  FUZZ_CHECK(window == text.Copy(text.Length() - remaining, expectedLength));
  FUZZ_CHECK(rest.GetRemainingDataSize() == remaining - expectedLength);
  return 0;
}
