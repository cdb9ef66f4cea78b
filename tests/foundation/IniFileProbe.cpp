// Test helper: reads or sets a key of a settings file through TIniFile and
// the system's default file system, which lies beside this executable.
// Usage: ini_file_probe FILE get KEY     exit status GetInteger(KEY, 200)
//        ini_file_probe FILE set KEY VALUE   exit status 0
//        ini_file_probe FILE set-full KEY VALUE   the same on a full disk:
//                                             no file may grow
// Exit status 1 for wrong arguments.
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "foundation/TIniFile.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[2]) == "get") return TIniFile(argv[1]).GetInteger(argv[3], 200);
  if (argc == 5 && std::string(argv[2]) == "set-full") {
    const rlimit noGrowth{0, 0};
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    if (::setrlimit(RLIMIT_FSIZE, &noGrowth) != 0) return 1;
    TIniFile(argv[1]).SetString(argv[3], argv[4]);
    return 0;
  }
  if (argc == 5 && std::string(argv[2]) == "set") {
    TIniFile(argv[1]).SetString(argv[3], argv[4]);
    return 0;
  }
  return 1;
}
