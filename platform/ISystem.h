// ISystem: the platform singleton through which every other part reaches the
// operating system: devices, timers, sleeping, the clock, file systems, the
// machine's identity, software update and clock setting.
#ifndef KX_PLATFORM_ISYSTEM_H
#define KX_PLATFORM_ISYSTEM_H

#include <cstdint>

#include "foundation/Error.h"

class IDeviceLayer;
class IFileSystem;
class ITimer;

class ISystem {
 public:
  // The one system object, built on first use and destroyed at exit.
  static ISystem* Instance();

  virtual void Init() = 0;
  virtual ~ISystem() = default;
  [[noreturn]] virtual void Shutdown() = 0;
  virtual Error Restart() = 0;
  virtual Error UpdateSoftware(char const* unused) = 0;
  // The device layer, made on first call; owned by the system.
  virtual IDeviceLayer* GetDeviceLayer() = 0;
  // date as YYYYMMDD, time as HHMMSS, local time.
  virtual Error SetDateTime(uint32_t date, uint32_t time) = 0;
  virtual Error GetDateTime(uint32_t* date, uint32_t* time) = 0;  // either may be null
  // A new running timer; the caller owns and deletes it.
  virtual ITimer* CreateTimer(uint32_t periodMsec) = 0;
  virtual void Wait(uint32_t msec) = 0;  // sleeps the whole time
  virtual Error GenerateRandom(unsigned char* eightBytes) = 0;
  virtual void Idle() = 0;  // yields the processor once
  // The most descriptors the process may have open at once; the largest
  // value when there is no such limit or it is unknown.
  virtual uint32_t GetDescriptorLimit() { return 0xFFFFFFFFu; }
  // A new file system rooted at root; the caller gives it back through
  // UnmountFileSystem.
  virtual Error MountFileSystem(char const* root, IFileSystem** result) = 0;
  virtual Error UnmountFileSystem(IFileSystem* fileSystem) = 0;
  // Rooted beside the executable; owned by the system.
  virtual IFileSystem* GetDefaultFileSystem() = 0;
  // The Fill operations and GetSerialNumber never write more than size
  // bytes, terminator included.
  virtual void FillModelName(char* buffer, unsigned int size) = 0;
  virtual void FillOsVersion(char* buffer, unsigned int size) = 0;
  virtual void GetScreenSize(unsigned short& width, unsigned short& height, bool& flag) = 0;
  virtual void StartInDebugMode() {}
  virtual Error OpenSystemOptions() = 0;
  virtual Error GetSerialNumber(char* buffer, unsigned int size) = 0;
  virtual void SetBacklight(bool on) = 0;
};

#endif  // KX_PLATFORM_ISYSTEM_H
