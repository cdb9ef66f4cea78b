// The Linux file system: the portable file system plus the root resolved
// beside the running executable, file lengths and free space.
#ifndef KX_PLATFORM_LINUX_TLINFILESYSTEM_H
#define KX_PLATFORM_LINUX_TLINFILESYSTEM_H

#include <cstdint>
#include <string>

#include "platform/TPCFile.h"

class TLinFileSystem : public TPCFileSystem {
 public:
  // The root from root text R:
  //   - R beginning with '/': R itself; the directory is made (mode 0750,
  //     no parents) when it is missing;
  //   - "" (or none): the directory of the running executable;
  //   - any other R: the directory R beside the executable, made when
  //     missing.
  // Never fails: when the executable's path cannot be read, there is no root
  // and names are relative to the working directory; a directory that cannot
  // be made or opened (a link at its name is not followed) shows later, when
  // opening files below it fails. A named root is made again when it has
  // been removed (see TPCFileSystem).
  explicit TLinFileSystem(const char* root);
  ~TLinFileSystem() override = default;

  uint32_t GetFreeSpaceInKbytes() override;
  int GetFileLength(const char* name) override;

  // The root directory that root text R stands for (see the constructor).
  static std::string ResolveRoot(const char* root);
  // The absolute path of the running executable ("/proc/self/exe"), read
  // whole whatever its length; empty when it cannot be read.
  static std::string ExecutablePath();
};

#endif  // KX_PLATFORM_LINUX_TLINFILESYSTEM_H
