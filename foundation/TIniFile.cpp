// TIniFile: lookups over the lines of a settings file, and rewriting it.
#include "foundation/TIniFile.h"

#include <memory>

#include "foundation/FormatConverters.h"
#include "foundation/StringReader.h"
#include "platform/IFileSystem.h"

namespace {

// Beside the settings file while it is rewritten. It holds no
// cExecutableUpdate, so it is neither made executable nor renamed by copying.
const char* const kTemporarySuffix = ".tmp";

const char* const kLineEnd = "\r\n";

bool HoldsLineEnd(std::string const& text) { return text.find_first_of("\r\n") != std::string::npos; }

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
  if (file) content.ReadFromFile(*file);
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
  return IntFromStdString(GetString(key, IntToStdString(defaultValue, 0)));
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
  const std::string temporary = fileName + kTemporarySuffix;
  bool whole = false;
  {
    std::unique_ptr<IFileWritable> file(
        fileSystem->OpenForWrite(temporary.c_str(), OPEN_WRITE | OPEN_CREATE | OPEN_TRUNCATE));
    if (!file) return;
    content.SaveToFile(*file);
    // The file was emptied on opening, so its length is what got written.
    whole = file->GetLength() == static_cast<int>(content.Length());
  }  // closed before the rename
  if (!whole || fileSystem->RenameFile(temporary.c_str(), fileName.c_str()) != 0)
    (void)fileSystem->EraseFile(temporary.c_str());  // best effort: the old file is untouched
}
