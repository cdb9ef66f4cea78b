// TIniFile: a settings file read once, whole, and answered by key; it can
// also set a key and write the file back.
//
// Syntax as read: lines ended by CR, LF or a pair of them; "[name]" starts a
// section; "key=value" or "key:value" with no blank before the separator;
// the value starts after any run of cDelims characters and runs to the end
// of the line, trailing blanks included. There are no comments: a line that
// begins otherwise simply never matches a key. The first matching line wins.
// A UTF-8 byte-order mark at the start of the file is not part of its text.
// A missing file or key gives the caller's default; nothing reports errors.
#ifndef KX_FOUNDATION_TINIFILE_H
#define KX_FOUNDATION_TINIFILE_H

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "foundation/T_BinaryData.h"
#include "platform/ISystem.h"

class IFileSystem;

class TIniFile {
 public:
  // Reads fileName through the system's default file system (beside the
  // executable). Defined here, so a program that passes a file system of
  // its own needs no system object.
  explicit TIniFile(const char* fileName) : TIniFile(fileName, ISystem::Instance()->GetDefaultFileSystem()) {}
  // Reads, and SetString writes, fileName through fileSystem, which is not
  // owned and must outlive this object; none acts as a file system without
  // any file.
  TIniFile(const char* fileName, IFileSystem* fileSystem);
  TIniFile(TIniFile const&) = delete;
  TIniFile& operator=(TIniFile const&) = delete;
  ~TIniFile() = default;  // writes nothing

  // The value of the first line holding key within section (before the
  // first section header for the empty name); else defaultValue.
  std::string GetSectionString(std::string const& section, std::string const& key,
                               std::string const& defaultValue) const;
  std::string GetString(std::string const& key, std::string const& defaultValue) const;
  // The value as a decimal number: blanks and tabs around it are ignored
  // ("3 " is 3), an optional sign may lead ("+3" is 3, a negative number is
  // 0), and the empty value is 0. A value that is no number ("3a", "0x10",
  // "three") counts as missing. A missing value gives the default through
  // its decimal text, so 2147483648 and above come back as 0.
  int32_t GetInteger(std::string const& key, uint32_t defaultValue) const;
  // The value of the first line holding key before any section header, as
  // GetString gives it; nothing when no such line holds it.
  std::optional<std::string> FindString(std::string const& key) const;
  // The number value stands for, read as GetInteger reads it (blanks and
  // tabs around it ignored, an optional sign, the empty value 0), but whole
  // and signed: nothing wraps, and a number beyond the 64-bit range is held
  // at the nearest end of it. Nothing when value is no number.
  static std::optional<int64_t> WholeNumberOf(std::string const& value);
  // The items of the value, each through IntFromStdString and cut to 16 bits.
  std::list<unsigned short> GetIntegerList(std::string const& key) const;
  std::list<std::string> GetStringList(std::string const& key) const;

  // Sets key to value on the first line holding key, in any section, or
  // appends "key=value" after the last line; every line then ends with
  // CR LF. Nothing changes when that line already has exactly this value,
  // or when key or value holds CR or LF (it would make lines of its own).
  // The file is replaced whole (IFileSystem::ReplaceFile), so a failed write
  // leaves the old file as it was; a failure is not reported and the new
  // text stays in this object.
  void SetString(std::string const& key, std::string const& value);

 private:
  void LoadData();  // the whole file into content; empty when it cannot be read
  void SaveData();

  std::string fileName;
  IFileSystem* fileSystem;  // not owned; may be none
  T_BinaryData content;
};

#endif  // KX_FOUNDATION_TINIFILE_H
