// The system object of the serial-stack tests: this test program supplies
// ISystem::Instance() itself, with a device layer whose devices the test
// puts in place (and keeps owning), real millisecond timers, and nothing
// beside the executable or in the working directory.
#ifndef KX_TESTS_GATEWAY_STACKTESTSYSTEM_H
#define KX_TESTS_GATEWAY_STACKTESTSYSTEM_H

#include <map>
#include <utility>

#include "platform/IDevice.h"
#include "platform/ISystem.h"

class StackTestDeviceLayer : public IDeviceLayer {
 public:
  Error Test(DEVICE, unsigned int* result) override;
  IDevice* GetDevice(DEVICE id, unsigned int index) override;
  IDevice* CreateDevice(DEVICE, unsigned int) override { return nullptr; }
  Error GetLastError() override { return Error(0); }

  // Not owned; null removes the device.
  void Set(DEVICE id, unsigned int index, IDevice* device);
  void Clear() { devices.clear(); }

 private:
  std::map<std::pair<DEVICE, unsigned int>, IDevice*> devices;  // not owned
};

class StackTestSystem : public ISystem {
 public:
  void Init() override {}
  [[noreturn]] void Shutdown() override;
  Error Restart() override;
  Error UpdateSoftware(char const*) override;
  IDeviceLayer* GetDeviceLayer() override { return &layer; }
  Error SetDateTime(uint32_t, uint32_t) override;
  Error GetDateTime(uint32_t* date, uint32_t* time) override;  // a fixed moment
  ITimer* CreateTimer(uint32_t periodMsec) override;           // a TLinTimer
  void Wait(uint32_t msec) override;
  Error GenerateRandom(unsigned char* eightBytes) override;
  void Idle() override;
  Error MountFileSystem(char const*, IFileSystem** result) override;  // none
  Error UnmountFileSystem(IFileSystem*) override;
  IFileSystem* GetDefaultFileSystem() override { return nullptr; }
  void FillModelName(char* buffer, unsigned int size) override;
  void FillOsVersion(char* buffer, unsigned int size) override;
  void GetScreenSize(unsigned short& width, unsigned short& height, bool& flag) override;
  Error OpenSystemOptions() override;
  Error GetSerialNumber(char* buffer, unsigned int size) override;
  void SetBacklight(bool) override {}

  StackTestDeviceLayer layer;
};

StackTestSystem& TheTestSystem();

#endif  // KX_TESTS_GATEWAY_STACKTESTSYSTEM_H
