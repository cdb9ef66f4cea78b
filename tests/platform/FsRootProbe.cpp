// Test helper: writes one file through a file system made with a root text,
// so a test can see where the root beside this executable lies.
// Usage: fs_root_probe ROOT NAME CONTENT. Exit status 0 when the file was
// written, 2 when it could not be opened, 3 when it was not written whole.
#include <cstring>
#include <memory>

#include "platform/linux/TLinFileSystem.h"

int main(int argc, char** argv) {
  if (argc != 4) return 1;
  TLinFileSystem fileSystem(argv[1]);
  std::unique_ptr<IFileWritable> file(fileSystem.OpenForWrite(argv[2], OPEN_CREATE | OPEN_TRUNCATE));
  if (!file) return 2;
  const uint32_t length = static_cast<uint32_t>(std::strlen(argv[3]));
  return file->Write(reinterpret_cast<const unsigned char*>(argv[3]), length) == static_cast<int>(length) ? 0 : 3;
}
