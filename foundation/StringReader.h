// Text lines and settings lines: TStringReader splits a byte buffer into
// lines; TStringKeyValueParser looks at one line (section header, key and
// value, list of items). Both work on memory alone and report no errors.
#ifndef KX_FOUNDATION_STRINGREADER_H
#define KX_FOUNDATION_STRINGREADER_H

#include <cstdint>
#include <string>

#include "foundation/T_BinaryData.h"

// The characters skipped before a value and separating the items of a list:
// colon, comma, equals sign, blank, tab.
inline const char* const cDelims = ":,= \t";

// Splits a buffer into lines ended by CR or LF; a CR LF or LF CR pair is one
// line end, CR CR and LF LF are two. NUL bytes are dropped from lines.
class TStringReader {
 public:
  // Most bytes one GetNextString examines: no limit.
  static constexpr uint32_t cAnyLineLength = 0xFFFFFFFFu;

  // data is not copied: it must outlive the reader and stay unchanged during
  // the pass. requireTerminator: a last line without a line end is not
  // delivered. maxChars: the most bytes one call examines before it gives
  // the line gathered so far.
  TStringReader(T_BinaryData const& data, bool requireTerminator, uint32_t maxChars = cAnyLineLength);

  // The next line, without its end, into line; true when one was delivered
  // (an empty line too). Bytes examined stay consumed also when it gives
  // false; line then holds what was gathered.
  bool GetNextString(std::string& line);
  // The next n bytes (all that remain for cWholeWindow or more than remain),
  // as a window that shares the buffer's block; the reader moves past them.
  T_BinaryData GetRemainingData(uint32_t n);
  uint32_t GetRemainingDataSize() const { return data->Length() - position; }

 private:
  const T_BinaryData* data;  // not owned
  uint32_t position;         // next byte to read; never above data->Length()
  uint32_t maxChars;
  bool requireTerminator;
};

// One line of a settings file: "[section]", or "key=value" / "key:value"
// with a value that may be a list of items separated by cDelims.
class TStringKeyValueParser {
 public:
  using size_type = std::string::size_type;

  explicit TStringKeyValueParser(std::string const& line);

  // Longer than 2 characters, beginning with '[' and holding a ']' anywhere.
  bool IsSectionName() const;
  // Begins with '[', name and ']' (case-sensitive); anything may follow.
  bool IsSectionNameMatched(std::string const& name) const;
  // The line begins with key (exactly, no blanks skipped) followed at once
  // by '=' or ':'. On a match the value starts at the first character after
  // the separator that is not in cDelims, and the list starts there too.
  bool IsKeyMatched(std::string const& key);
  // From the value's start to the end of the line (trailing blanks
  // included); empty when no key has matched or nothing follows.
  std::string GetValue() const;
  // The list's first item: the list restarts at the value.
  std::string GetFirstValueFromList();
  // The text up to the next cDelims character; a run of them separates two
  // items. Empty when the list is exhausted: the empty item ends a list.
  std::string GetNextValueFromList();

 protected:
  // The whole line is the value and the list, from valueStart on.
  TStringKeyValueParser(std::string const& line, size_type valueStart);

 private:
  std::string line;
  size_type listPos;   // next list item; npos when exhausted or no value
  size_type valuePos;  // start of the value; npos when no key has matched
};

// A parser whose whole text is the value and the list: the items of any
// text, such as a value already taken from a settings line.
class TPlainStringParser : public TStringKeyValueParser {
 public:
  explicit TPlainStringParser(std::string const& text) : TStringKeyValueParser(text, 0) {}
};

#endif  // KX_FOUNDATION_STRINGREADER_H
