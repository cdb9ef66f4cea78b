// Test helper: exercises the one system object of a process, so that a test
// can see where its files land beside this executable and what happens when
// the process ends. Run as a copy in a temporary directory.
// Usage: system_probe instance | layer | factory | update
// Exit status 0 when every check passed; otherwise the number of the first
// check that failed (update: the outcome of UpdateSoftware, see UpdateStatus).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/ErrorCodes.h"
#include "platform/linux/TLinDeviceLayer.h"
#include "platform/linux/TLinSystem.h"

namespace {

constexpr const char* kLastEntry = "last entry";

bool WriteFile(IFileSystem* fileSystem, const char* name, const char* text) {
  if (fileSystem == nullptr) return false;
  std::unique_ptr<IFileWritable> file(fileSystem->OpenForWrite(name, OPEN_CREATE | OPEN_TRUNCATE));
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  return file && file->Write(reinterpret_cast<const unsigned char*>(text), length) == static_cast<int>(length);
}

std::string ExecutableDirectory() {
  const std::string path = TLinFileSystem::ExecutablePath();
  return path.substr(0, path.rfind('/'));
}

bool IsDirectory(std::string const& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A device that, as it is deleted at the end of the process, writes a last
// entry into the trace file system and into the default file system, and
// reads the clock: all of it must still be there.
class LastWordDevice : public IDevice {
 public:
  explicit LastWordDevice(IFileSystem* logFileSystem) : logFileSystem(logFileSystem) {}
  ~LastWordDevice() override {
    uint32_t date = 0;
    (void)ISystem::Instance()->GetDateTime(&date, nullptr);  // the date tells
    if (date < 19700101) return;
    WriteFile(logFileSystem, "last.txt", kLastEntry);
    WriteFile(ISystem::Instance()->GetDefaultFileSystem(), "default-last.txt", kLastEntry);
  }
  Error Open() override { return Error(0); }
  void Close() override {}

 private:
  IFileSystem* logFileSystem;  // not owned: the system's "Trace" file system
};

class ProbeLayer : public TLinDeviceLayer {
 public:
  explicit ProbeLayer(IFileSystem* logFileSystem) : logFileSystem(logFileSystem) {}
  IDevice* CreateDevice(DEVICE id, unsigned int /*index*/) override {
    return id == DEVICE_ETHERNET ? new LastWordDevice(logFileSystem) : nullptr;
  }

 private:
  IFileSystem* logFileSystem;  // not owned
};

int factoryCalls = 0;

IDeviceLayer* MakeProbeLayer(IFileSystem* traceFileSystem) {
  ++factoryCalls;
  return new ProbeLayer(traceFileSystem);
}

int Instance() {
  ISystem* const system = ISystem::Instance();
  if (system == nullptr || ISystem::Instance() != system) return 10;
  if (!WriteFile(system->GetDefaultFileSystem(), "probe.txt", "beside")) return 11;
  return 0;
}

// Without a factory: the layer makes no device. The second call must not
// mount "Trace" again, which the test sees by its absence afterwards.
int Layer() {
  ISystem* const system = ISystem::Instance();
  IDeviceLayer* const layer = system->GetDeviceLayer();
  if (layer == nullptr) return 20;
  const std::string trace = ExecutableDirectory() + "/Trace";
  if (!IsDirectory(trace)) return 21;
  if (::rmdir(trace.c_str()) != 0) return 22;
  if (system->GetDeviceLayer() != layer) return 23;
  if (layer->GetDevice(DEVICE_ETHERNET, 0) != nullptr) return 24;
  return 0;
}

// Ends through Shutdown, so the last words are written by the exit handlers.
int Factory() {
  TLinSystem::SetDeviceLayerFactory(&MakeProbeLayer);
  ISystem* const system = ISystem::Instance();
  IDeviceLayer* const layer = system->GetDeviceLayer();
  if (layer == nullptr || system->GetDeviceLayer() != layer || factoryCalls != 1) return 30;
  if (layer->GetDevice(DEVICE_ETHERNET, 0) == nullptr) return 31;
  system->Shutdown();
  return 32;  // not reached: Shutdown ends the process
}

// The outcome of UpdateSoftware as an exit status.
int UpdateStatus() {
  const unsigned long code = ISystem::Instance()->UpdateSoftware(nullptr).Code();
  if (code == 0) return 0;
  if (code == FS_ERROR_ERASE) return 41;
  if (code == FS_ERROR_RENAME) return 42;
  if (code == ERROR_NOT_SUPPORTED) return 43;
  return 49;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const std::string command = argv[1];
  if (command == "instance") return Instance();
  if (command == "layer") return Layer();
  if (command == "factory") return Factory();
  if (command == "update") return UpdateStatus();
  return 1;
}
