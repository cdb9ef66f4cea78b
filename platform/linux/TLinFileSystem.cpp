// Linux file system: the root beside the executable, stat and statfs.
#include "platform/linux/TLinFileSystem.h"

#include <fcntl.h>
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

TLinFileSystem::TLinFileSystem(const char* root)
    : TPCFileSystem(ResolveRoot(root), root != nullptr && root[0] != '\0' ? kRootDirectoryMode : 0) {}

std::string TLinFileSystem::ResolveRoot(const char* root) {
  const std::string rootText = root != nullptr ? root : "";
  if (!rootText.empty() && rootText[0] == '/') return rootText;
  std::string resolved = ExecutablePath();
  const std::string::size_type slash = resolved.rfind('/');
  if (slash == std::string::npos) return resolved;
  resolved.erase(slash);
  if (!rootText.empty()) resolved.append("/").append(rootText);
  return resolved;
}

uint32_t TLinFileSystem::GetFreeSpaceInKbytes() {
  struct statfs info;
  if (::statfs("/", &info) != 0) return 0;
  const uint64_t bytes = static_cast<uint64_t>(info.f_bfree) * static_cast<uint64_t>(info.f_bsize);
  return static_cast<uint32_t>(bytes / 1024);
}

int TLinFileSystem::GetFileLength(const char* name) {
  struct stat info;
  const int dir = RootFd();
  if (dir == -1 || ::fstatat(dir, BelowRoot(name), &info, 0) != 0) return 0;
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
