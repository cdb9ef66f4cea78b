// The Linux system object.
#include "platform/linux/TLinSystem.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "foundation/ErrorCodes.h"
#include "platform/linux/TLinDeviceLayer.h"
#include "platform/linux/TLinTimer.h"

namespace {

// Set before the first GetDeviceLayer; constant-initialised, so it can be
// installed before any static constructor runs.
TLinSystem::DeviceLayerFactory deviceLayerFactory = nullptr;

// The layer a program gets without a factory: a cache that makes no device.
class TLinNoDeviceLayer final : public TLinDeviceLayer {
 public:
  IDevice* CreateDevice(DEVICE /*id*/, unsigned int /*index*/) override { return nullptr; }
};

constexpr const char* kTraceRoot = "Trace";  // traffic logs, beside the executable
constexpr const char* kModelName = "LINUX";

// The drive whose identity serves as the machine's serial number, and the
// drive-identity request (HDIO_GET_IDENTITY) that answers a 512-byte block.
constexpr const char* kSerialNumberDrive = "/dev/hda";
constexpr unsigned long kDriveIdentityRequest = 0x030D;
constexpr const char* kUnknownSerialNumber = "UNKNOWN";

}  // namespace

void TLinSystem::SetDeviceLayerFactory(DeviceLayerFactory factory) { deviceLayerFactory = factory; }

TLinSystem::TLinSystem() : defaultFileSystem("") {}

TLinSystem::~TLinSystem() { ReleaseDeviceLayer(); }

Error TLinSystem::GetDateTime(uint32_t* date, uint32_t* time) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  // The local time changes only with the second: converted once in each
  // (every traffic log entry asks), per thread, as callers may be in any.
  struct Converted {
    time_t second = -1;
    uint32_t date = 0;
    uint32_t time = 0;
  };
  thread_local Converted last;
  if (now.tv_sec != last.second) {
    const time_t seconds = now.tv_sec;
    tm local{};
    ::localtime_r(&seconds, &local);
    last.second = seconds;
    last.date = static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
    last.time = static_cast<uint32_t>(local.tm_hour * 10000 + local.tm_min * 100 + local.tm_sec);
  }
  if (date != nullptr) *date = last.date;
  if (time != nullptr) *time = last.time;
  // Shared, so that no record is made for each question; per thread, as the
  // record's count is a plain counter.
  thread_local const Error succeeded(0);
  return succeeded;
}

ITimer* TLinSystem::CreateTimer(uint32_t periodMsec) { return new TLinTimer(periodMsec); }

void TLinSystem::Wait(uint32_t msec) {
  timespec request{};
  request.tv_sec = static_cast<time_t>(msec / 1000);
  request.tv_nsec = static_cast<long>(msec % 1000) * 1000000L;
  timespec left{};
  while (::nanosleep(&request, &left) != 0 && errno == EINTR) request = left;
}

uint32_t TLinSystem::GetDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 0xFFFFFFFFu) {
    return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(limit.rlim_cur);
}

void TLinSystem::Idle() {
  const timespec pause{0, kIdlePauseUsec * 1000L};
  ::nanosleep(&pause, nullptr);
}

Error TLinSystem::MountFileSystem(char const* root, IFileSystem** result) {
  if (result == nullptr) return Error(ERROR_BAD_ARGUMENT);
  *result = new TLinFileSystem(root);
  return Error(0);
}

IFileSystem* TLinSystem::GetDefaultFileSystem() { return &defaultFileSystem; }

void TLinSystem::FillModelName(char* buffer, unsigned int size) { CopyTextCut(buffer, size, kModelName); }

void TLinSystem::GetScreenSize(unsigned short& width, unsigned short& height, bool& flag) {
  width = 0;
  height = 0;
  flag = false;
}

Error TLinSystem::GetSerialNumber(char* buffer, unsigned int size) {
  std::string serialNumber = kUnknownSerialNumber;
  const int fd = ::open(kSerialNumberDrive, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    unsigned char identity[kIdentitySize] = {};
    if (::ioctl(fd, kDriveIdentityRequest, identity) == 0) serialNumber = SerialNumberFromIdentity(identity);
    ::close(fd);
  }
  CopyTextCut(buffer, size, serialNumber.c_str());
  return Error(0);
}

std::string TLinSystem::SerialNumberFromIdentity(unsigned char const* identity) {
  const char* field = reinterpret_cast<const char*>(identity + kSerialNumberOffset);
  return std::string(field, ::strnlen(field, kSerialNumberLength));
}

void TLinSystem::CreateDeviceLayer() {
  assert(!deviceLayer && traceFileSystem == nullptr);
  (void)MountFileSystem(kTraceRoot, &traceFileSystem);  // fails only without a result pointer
  IDeviceLayer* const made = deviceLayerFactory != nullptr ? deviceLayerFactory(traceFileSystem) : nullptr;
  deviceLayer.reset(made != nullptr ? made : new TLinNoDeviceLayer);
}

void TLinSystem::Backlight(bool /*on*/) {}

void TLinSystem::FillExecutableFileName(char* buffer, int size) {
  if (size <= 0) return;
  CopyTextCut(buffer, static_cast<std::size_t>(size), TLinFileSystem::ExecutablePath().c_str());
}

const char* TLinSystem::GetFileDeletionCommand() { return "rm"; }
const char* TLinSystem::GetFileRenameCommand() { return "mv -f"; }
const char* TLinSystem::GetFileCopyCommand() { return "cp"; }
