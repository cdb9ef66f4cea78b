// Linux file system: the root beside the executable, stat and statfs.
#include "platform/linux/TLinFileSystem.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace {

// Permissions of a root directory made by a file system (before the umask):
// "Trace" holds the traffic logs of a payment terminal, which are not for
// every local user.
constexpr mode_t kRootDirectoryMode = 0750;

constexpr const char* kSelfExecutableLink = "/proc/self/exe";

}  // namespace

TLinFileSystem::TLinFileSystem(const char* root) : TPCFileSystem(root) {
  const std::string rootText = rootPath;
  if (!rootText.empty() && rootText[0] == '/') {
    ::mkdir(rootText.c_str(), kRootDirectoryMode);  // an existing directory is fine
    return;
  }
  rootPath = ExecutablePath();
  const std::string::size_type slash = rootPath.rfind('/');
  if (slash == std::string::npos) return;
  rootPath.erase(slash);
  if (rootText.empty()) return;
  rootPath.append("/").append(rootText);
  ::mkdir(rootPath.c_str(), kRootDirectoryMode);
}

uint32_t TLinFileSystem::GetFreeSpaceInKbytes() {
  struct statfs info;
  if (::statfs("/", &info) != 0) return 0;
  const uint64_t bytes = static_cast<uint64_t>(info.f_bfree) * static_cast<uint64_t>(info.f_bsize);
  return static_cast<uint32_t>(bytes / 1024);
}

int TLinFileSystem::GetFileLength(const char* name) {
  struct stat info;
  if (::stat(MakeFullPath(name).c_str(), &info) != 0) return 0;
  return info.st_size > INT_MAX ? INT_MAX : static_cast<int>(info.st_size);
}

std::string TLinFileSystem::ExecutablePath() {
  // readlink does not say whether it cut the text: grow until it fits.
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink(kSelfExecutableLink, buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}
