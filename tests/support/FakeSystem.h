// FakeSystem: a scripted system object for tests of code that reaches the
// platform through ISystem::Instance(): its timers, idle moments, device
// layer and default file system. A test program that uses it defines the
// singleton itself and links the portable platform only (kx_platform), so
// the Linux system object is never linked in:
//
//   ISystem* ISystem::Instance() { return &FakeSystem::The(); }
//
// Time stands still except in Idle(): every call moves the shared FakeClock
// on by idleStepMsec and then runs onIdle, where a test can change what its
// devices and connections report as time passes. Waits that poll a timer
// and idle therefore end after a known number of idle calls, at once.
// Devices and the file system are the test's; the layer does not own them.
#ifndef KX_TESTS_SUPPORT_FAKESYSTEM_H
#define KX_TESTS_SUPPORT_FAKESYSTEM_H

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "FakeTimer.h"
#include "foundation/ErrorCodes.h"
#include "platform/IDevice.h"
#include "platform/ISystem.h"

class FakeDeviceLayer : public IDeviceLayer {
 public:
  Error Test(DEVICE, unsigned int* result) override {
    if (result != nullptr) *result = 0;
    return Error(ERROR_NOT_SUPPORTED);
  }
  IDevice* GetDevice(DEVICE id, unsigned int index) override {
    asked.emplace_back(id, index);
    const auto found = devices.find({id, index});
    return found != devices.end() ? found->second : nullptr;
  }
  IDevice* CreateDevice(DEVICE, unsigned int) override { return nullptr; }
  Error GetLastError() override { return Error(0); }

  std::map<std::pair<DEVICE, unsigned int>, IDevice*> devices;  // not owned
  std::vector<std::pair<DEVICE, unsigned int>> asked;            // every GetDevice, in order
};

class FakeSystem : public ISystem {
 public:
  static FakeSystem& The() {
    static FakeSystem system;
    return system;
  }

  // Back to the state of a new object: no devices, no file system, the
  // clock at 0, no idle hook.
  void Reset() {
    layer.devices.clear();
    layer.asked.clear();
    clock = std::make_shared<FakeClock>();
    idleStepMsec = 1;
    onIdle = nullptr;
    idleCalls = 0;
    timersMade = 0;
    defaultFileSystem = nullptr;
  }

  void Init() override {}
  [[noreturn]] void Shutdown() override { std::abort(); }
  Error Restart() override { return Error(ERROR_NOT_SUPPORTED); }
  Error UpdateSoftware(char const*) override { return Error(ERROR_NOT_SUPPORTED); }
  IDeviceLayer* GetDeviceLayer() override { return &layer; }
  Error SetDateTime(uint32_t, uint32_t) override { return Error(ERROR_NOT_SUPPORTED); }
  Error GetDateTime(uint32_t* date, uint32_t* time) override {
    if (date != nullptr) *date = 20210305;
    if (time != nullptr) *time = 80507;
    return Error(0);
  }
  ITimer* CreateTimer(uint32_t periodMsec) override {
    ++timersMade;
    return new FakeTimer(clock, periodMsec);
  }
  void Wait(uint32_t msec) override { clock->now += msec; }
  Error GenerateRandom(unsigned char*) override { return Error(ERROR_NOT_SUPPORTED); }
  void Idle() override {
    ++idleCalls;
    clock->now += idleStepMsec;
    if (onIdle) onIdle();
  }
  Error MountFileSystem(char const*, IFileSystem** result) override {
    if (result != nullptr) *result = nullptr;
    return Error(ERROR_NOT_SUPPORTED);
  }
  Error UnmountFileSystem(IFileSystem*) override { return Error(0); }
  IFileSystem* GetDefaultFileSystem() override { return defaultFileSystem; }
  void FillModelName(char* buffer, unsigned int size) override { Empty(buffer, size); }
  void FillOsVersion(char* buffer, unsigned int size) override { Empty(buffer, size); }
  void GetScreenSize(unsigned short& width, unsigned short& height, bool& flag) override {
    width = height = 0;
    flag = false;
  }
  Error OpenSystemOptions() override { return Error(ERROR_NOT_SUPPORTED); }
  Error GetSerialNumber(char* buffer, unsigned int size) override {
    Empty(buffer, size);
    return Error(0);
  }
  void SetBacklight(bool) override {}

  FakeDeviceLayer layer;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();  // shared by every timer made
  uint32_t idleStepMsec = 1;
  std::function<void()> onIdle;  // run after every Idle(), when set
  int idleCalls = 0;
  int timersMade = 0;
  IFileSystem* defaultFileSystem = nullptr;  // not owned

 private:
  FakeSystem() = default;
  static void Empty(char* buffer, unsigned int size) {
    if (size > 0) buffer[0] = '\0';
  }
};

#endif  // KX_TESTS_SUPPORT_FAKESYSTEM_H
