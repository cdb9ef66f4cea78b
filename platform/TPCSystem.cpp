// The POSIX part of the system object.
#include "platform/TPCSystem.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/ErrorCodes.h"
#include "platform/ErrnoError.h"
#include "platform/TPCFile.h"

namespace {

// Room for any path the system accepts (PATH_MAX) and its terminator. A
// path that fills it may have been cut and would name another file.
constexpr int kExecutablePathSize = 4096;

// The backup name of a replaced executable; the update name is
// cExecutableUpdate.
constexpr const char* cExecutableBackup = ".old";

constexpr const char* kOsVersion = "PC system";
constexpr int kRandomBytes = 8;

// Removes a file; a file that is not there counts as removed.
bool RemoveIfPresent(std::string const& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace

void TPCSystem::Shutdown() { ::exit(0); }

Error TPCSystem::Restart() { return Error(0); }

Error TPCSystem::UpdateSoftware(char const* /*unused*/) {
  char path[kExecutablePathSize] = {};
  FillExecutableFileName(path, kExecutablePathSize);
  const std::string executable(path);
  if (executable.size() + 1 >= static_cast<std::size_t>(kExecutablePathSize)) return Error(ERROR_NOT_SUPPORTED);
  const std::string::size_type separator = executable.find_last_of("/\\");
  if (separator == std::string::npos || separator + 1 == executable.size()) return Error(ERROR_NOT_SUPPORTED);
  const std::string name = executable.substr(separator + 1);
  if (GetDefaultFileSystem()->GetFileLength((name + cExecutableUpdate).c_str()) == 0) return Error(0);

  const std::string update = executable + cExecutableUpdate;
  const std::string backup = executable + cExecutableBackup;
  // The copy waits beside X under a temporary name until X has been saved.
  const std::string staged = executable + cCopySuffix;
  if (!CopyWholeFile(update, staged, cProgramFileMode)) {
    ::unlink(staged.c_str());
    return Error(FS_ERROR_RENAME);
  }
  if (!RemoveIfPresent(backup)) {
    Error failed = ErrnoError(FS_ERROR_ERASE);
    ::unlink(staged.c_str());
    return failed;
  }
  const bool saved = ::rename(executable.c_str(), backup.c_str()) == 0;
  if (!saved && errno != ENOENT) {  // with no X at all there is nothing to keep
    Error failed = ErrnoError(FS_ERROR_RENAME);
    ::unlink(staged.c_str());
    return failed;
  }
  if (::rename(staged.c_str(), executable.c_str()) != 0) {
    Error failed = ErrnoError(FS_ERROR_RENAME);
    if (saved) ::rename(backup.c_str(), executable.c_str());
    ::unlink(staged.c_str());
    return failed;
  }
  return Error(0);
}

Error TPCSystem::SetDateTime(uint32_t date, uint32_t time) {
  const uint32_t year = date / 10000;
  const uint32_t month = (date % 10000) / 100;
  const uint32_t day = date % 100;
  const uint32_t hours = time / 10000;
  const uint32_t minutes = (time / 100) % 100;
  const uint32_t seconds = time % 100;

  // Only numbers go into the command lines, so nothing else can reach the
  // shell.
  char dateCommand[48];
  char timeCommand[48];
  ::snprintf(dateCommand, sizeof dateCommand, "date %u-%u-%u", static_cast<unsigned>(day),
             static_cast<unsigned>(month), static_cast<unsigned>(year));
  ::snprintf(timeCommand, sizeof timeCommand, "time %u:%u:%u", static_cast<unsigned>(hours),
             static_cast<unsigned>(minutes), static_cast<unsigned>(seconds));
  const int dateStatus = RunCommand(dateCommand);
  const int timeStatus = RunCommand(timeCommand);
  return Error(dateStatus == 0 && timeStatus == 0 ? 0 : ERROR_NOT_SUPPORTED);
}

Error TPCSystem::GenerateRandom(unsigned char* eightBytes) {
  if (eightBytes == nullptr) return Error(ERROR_BAD_ARGUMENT);
  uint32_t time = 0;
  (void)GetDateTime(nullptr, &time);  // an unreadable clock seeds with 0
  ::srandom(time);
  for (int i = 0; i < kRandomBytes; ++i) eightBytes[i] = static_cast<unsigned char>(::rand() & 0xFF);
  return Error(0);
}

void TPCSystem::FillOsVersion(char* buffer, unsigned int size) {
  if (buffer == nullptr || size == 0) return;
  std::strncpy(buffer, kOsVersion, size);  // pads the rest of the buffer with zero bytes
  buffer[size - 1] = '\0';
}

int TPCSystem::RunCommand(const char* commandLine) {
  const int status = ::system(commandLine);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void TPCSystem::CopyTextCut(char* buffer, std::size_t size, const char* text) {
  if (buffer == nullptr || size == 0) return;
  const std::size_t length = std::min(std::strlen(text), size - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}
