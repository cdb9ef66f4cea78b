// TPCSystem: the operations of the system object that are the same on every
// POSIX PC: ending the process, software update, clock setting by command,
// random bytes and the OS version text.
#ifndef KX_PLATFORM_TPCSYSTEM_H
#define KX_PLATFORM_TPCSYSTEM_H

#include <cstddef>
#include <cstdint>

#include "platform/TSystem.h"

class TPCSystem : public TSystem {
 public:
  // Ends the process with exit(0), so the exit handlers destroy the system
  // object as at any normal end.
  [[noreturn]] void Shutdown() override;
  // Nothing to restart: success.
  Error Restart() override;
  // Installs an update of the running executable X, found beside it as
  // X.new: a copy of X.new becomes X, keeping X's mode, and the previous X
  // is kept as X.old (replacing an older X.old); X.new stays. X exists at
  // every instant: the copy is staged under a new name beside X, X.old is
  // made a hard link of X (a copy where links cannot be made), and the copy
  // then takes X's name in one rename. Files are named by the executable's
  // full path; no shell is involved, so no file name can change what runs.
  // The argument is not used.
  //   - no X.new, or an empty one: nothing happens, success;
  //   - no directory in the executable's path (or no path at all):
  //     ERROR_NOT_SUPPORTED;
  //   - X.new not copied: FS_ERROR_RENAME, nothing changed;
  //   - the old X.old not removable: FS_ERROR_ERASE (cause: errno), X
  //     unchanged;
  //   - no new X.old, or the copy not moved to X: FS_ERROR_RENAME (cause:
  //     errno where there is one); X is as it was.
  Error UpdateSoftware(char const* unused) override;
  // Runs the commands "date D-M-YYYY" and then "time H:M:S" (numbers without
  // leading zeros) through RunCommand. ERROR_NOT_SUPPORTED when either
  // command failed: the clock was then not set (or only partly).
  Error SetDateTime(uint32_t date, uint32_t time) override;
  // Seeds the library's generator with the HHMMSS time and fills exactly 8
  // bytes from it: two calls within one second give the same bytes.
  // ERROR_BAD_ARGUMENT for a null buffer.
  Error GenerateRandom(unsigned char* eightBytes) override;
  // "PC system", the rest of the buffer filled with zero bytes.
  void FillOsVersion(char* buffer, unsigned int size) override;

  // The absolute path of the running executable, cut to size - 1
  // characters and terminated; empty when it cannot be read.
  virtual void FillExecutableFileName(char* buffer, int size) = 0;
  // The shell commands of a software update, for callers that still name
  // them; UpdateSoftware itself runs none.
  virtual const char* GetFileDeletionCommand() = 0;
  virtual const char* GetFileRenameCommand() = 0;
  virtual const char* GetFileCopyCommand() = 0;

  // Runs a command line through the shell: 0 when it ran and exited with
  // status 0, otherwise its exit status, or -1 when it could not be run or
  // was ended by a signal. The one place SetDateTime reaches the shell, so a
  // test replaces it and the machine's clock is never touched.
  virtual int RunCommand(const char* commandLine);

  // Copies text into buffer, cut to size - 1 characters, and terminates it;
  // nothing is written when there is no buffer or size is 0.
  static void CopyTextCut(char* buffer, std::size_t size, const char* text);

 protected:
  TPCSystem() = default;
};

#endif  // KX_PLATFORM_TPCSYSTEM_H
