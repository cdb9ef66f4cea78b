// The serial-stack tests' system object, and ISystem::Instance().
#include "StackTestSystem.h"

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/ErrorCodes.h"
#include "platform/linux/TLinTimer.h"

namespace {

// Copies at most size-1 characters and always ends the buffer with a terminator, so a short buffer
// gets a cut text: with size 3, "TEST" becomes "TE". A size of 0 writes nothing.
void FillText(const char* text, char* buffer, unsigned int size) {
  if (size == 0) return;
  std::strncpy(buffer, text, size - 1);
  buffer[size - 1] = '\0';
}

}  // namespace

// Every device is reported as not supported, with zero written to result first.
Error StackTestDeviceLayer::Test(DEVICE, unsigned int* result) {
  *result = 0;
  return Error(ERROR_NOT_SUPPORTED);
}

// Devices are looked up by the pair of kind and index; a pair never set, or since cleared, gives
// null rather than an error.
IDevice* StackTestDeviceLayer::GetDevice(DEVICE id, unsigned int index) {
  const auto found = devices.find({id, index});
  return found != devices.end() ? found->second : nullptr;
}

// A null device removes the pair, so GetDevice then returns null; a non-null one replaces whatever
// was set for that pair before.
void StackTestDeviceLayer::Set(DEVICE id, unsigned int index, IDevice* device) {
  if (device == nullptr) {
    devices.erase({id, index});
  } else {
    devices[{id, index}] = device;
  }
}

void StackTestSystem::Shutdown() { std::abort(); }
Error StackTestSystem::Restart() { return Error(ERROR_NOT_SUPPORTED); }
Error StackTestSystem::UpdateSoftware(char const*) { return Error(ERROR_NOT_SUPPORTED); }
Error StackTestSystem::SetDateTime(uint32_t, uint32_t) { return Error(ERROR_NOT_SUPPORTED); }

// Gives fixed values; either pointer may be null and is then skipped.
Error StackTestSystem::GetDateTime(uint32_t* date, uint32_t* time) {
  if (date != nullptr) *date = 20240102;
  if (time != nullptr) *time = 30405;
  return Error(0);
}

ITimer* StackTestSystem::CreateTimer(uint32_t periodMsec) { return new TLinTimer(periodMsec); }

void StackTestSystem::Wait(uint32_t msec) { std::this_thread::sleep_for(std::chrono::milliseconds(msec)); }

// Writes exactly eight bytes, so the caller's buffer must hold at least eight.
Error StackTestSystem::GenerateRandom(unsigned char* eightBytes) {
  std::memset(eightBytes, 0, 8);
  return Error(0);
}

// Yields the processor rather than sleeping, so a polling loop keeps going without a fixed delay.
void StackTestSystem::Idle() { ::sched_yield(); }

Error StackTestSystem::MountFileSystem(char const*, IFileSystem** result) {
  *result = nullptr;
  return Error(ERROR_NOT_SUPPORTED);
}

Error StackTestSystem::UnmountFileSystem(IFileSystem*) { return Error(0); }
void StackTestSystem::FillModelName(char* buffer, unsigned int size) { FillText("TEST", buffer, size); }
void StackTestSystem::FillOsVersion(char* buffer, unsigned int size) { FillText("TEST", buffer, size); }

void StackTestSystem::GetScreenSize(unsigned short& width, unsigned short& height, bool& flag) {
  width = height = 0;
  flag = false;
}

Error StackTestSystem::OpenSystemOptions() { return Error(ERROR_NOT_SUPPORTED); }

Error StackTestSystem::GetSerialNumber(char* buffer, unsigned int size) {
  FillText("TEST", buffer, size);
  return Error(0);
}

// A function-local static is built on the first call, and every later call returns that same
// object, so all users of ISystem::Instance() share one system.
StackTestSystem& TheTestSystem() {
  static StackTestSystem system;
  return system;
}

ISystem* ISystem::Instance() { return &TheTestSystem(); }
