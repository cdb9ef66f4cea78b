// The POSIX part of the system object.
#include "platform/TPCSystem.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// Makes backup a second name of the program, or a copy of it with its mode
// where the file system has no hard links; a program that is not there
// leaves nothing to keep. FS_ERROR_ERASE (cause: errno) when the old backup
// cannot be removed, FS_ERROR_RENAME when no new one can be made.
Error KeepAsBackup(std::string const& program, std::string const& backup) {
  struct stat info;
  if (::stat(program.c_str(), &info) != 0) return Error(0);
  if (!RemoveIfPresent(backup)) return ErrnoError(FS_ERROR_ERASE);
  if (::link(program.c_str(), backup.c_str()) == 0) return Error(0);
  TNewFileBeside copy(backup);
  if (!copy.IsOpen() || !copy.CopyFrom(program)) return Error(FS_ERROR_RENAME);
  if (!copy.Commit(info.st_mode & 07777)) return ErrnoError(FS_ERROR_RENAME);
  return Error(0);
}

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
  // X exists at every instant: the update is staged beside it with X's
  // mode, X.old becomes a second name of X (or a copy of it), and only then
  // does the staged copy take X's name, in one rename.
  TNewFileBeside staged(executable);
  if (!staged.IsOpen() || !staged.CopyFrom(update)) return Error(FS_ERROR_RENAME);
  const Error saved = KeepAsBackup(executable, backup);
  if (saved != 0) return saved;
  if (!staged.Commit(TNewFileBeside::ModeToKeep(executable, cProgramFileMode))) return ErrnoError(FS_ERROR_RENAME);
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
