// TLinSystem: the system object of a Linux PC, the one object behind
// ISystem::Instance(): the clock, sleeping, timers, file systems beside the
// executable, the device layer and the machine's identity.
#ifndef KX_PLATFORM_LINUX_TLINSYSTEM_H
#define KX_PLATFORM_LINUX_TLINSYSTEM_H

#include <cstdint>
#include <string>

#include "platform/TPCSystem.h"
#include "platform/linux/TLinFileSystem.h"

class TLinSystem : public TPCSystem {
 public:
  // The device factory: makes the concrete device layer, handing it the
  // "Trace" file system for its devices' traffic logs. The system keeps
  // owning that file system and deletes it only after the layer. Returns a
  // new layer, which the system then owns, or null for none.
  using DeviceLayerFactory = IDeviceLayer* (*)(IFileSystem* traceFileSystem);

  // Installs the factory that the first GetDeviceLayer of the system object
  // calls; a program installs it before its first GetDeviceLayer (the
  // factory knows devices of libraries above this one, so the program links
  // it in). A layer already made stays as it is. With no factory, or when
  // the factory gives none, the layer makes no device at all.
  static void SetDeviceLayerFactory(DeviceLayerFactory factory);

  // Programs reach the one object through ISystem::Instance(); a test may
  // make its own to try the operations that touch nothing beside the
  // executable.
  TLinSystem();
  // Deletes the device layer and then the "Trace" file system while this
  // object is still whole, so devices that log or read the clock as they go
  // reach a complete system; then the default file system goes.
  ~TLinSystem() override;

  // Local time of the system clock.
  Error GetDateTime(uint32_t* date, uint32_t* time) override;
  // A new TLinTimer, running; the caller owns it.
  ITimer* CreateTimer(uint32_t periodMsec) override;
  // Sleeps the whole time, resuming after each signal with the time left.
  void Wait(uint32_t msec) override;
  // Gives the processor up for kIdlePauseUsec, so that a loop polling
  // around it costs well under 2 % of a core while what it waits for is
  // still seen within about a millisecond; a signal ends the pause early.
  // There is no backlight to switch off.
  void Idle() override;
  // The soft limit of open descriptors (RLIMIT_NOFILE).
  uint32_t GetDescriptorLimit() override;
  static constexpr long kIdlePauseUsec = 1000;
  // A new TLinFileSystem with the root text (see TLinFileSystem), owned by
  // the caller until UnmountFileSystem. ERROR_BAD_ARGUMENT without a result
  // pointer; success otherwise.
  Error MountFileSystem(char const* root, IFileSystem** result) override;
  IFileSystem* GetDefaultFileSystem() override;
  // "LINUX", cut to size - 1 characters, and a terminator; nothing more.
  void FillModelName(char* buffer, unsigned int size) override;
  // No screen: 0 by 0, flag false.
  void GetScreenSize(unsigned short& width, unsigned short& height, bool& flag) override;
  // The serial number of the drive "/dev/hda", or "UNKNOWN" when it cannot
  // be read; cut to size - 1 characters and terminated. Always success.
  Error GetSerialNumber(char* buffer, unsigned int size) override;
  // Mounts "Trace" beside the executable (made when missing) through
  // MountFileSystem, then makes the layer through the installed factory.
  void CreateDeviceLayer() override;
  // There is no backlight on the PC.
  void Backlight(bool on) override;
  void FillExecutableFileName(char* buffer, int size) override;
  const char* GetFileDeletionCommand() override;  // "rm"
  const char* GetFileRenameCommand() override;    // "mv -f"
  const char* GetFileCopyCommand() override;      // "cp"

  // A drive identity block as the drive answers it (kIdentitySize bytes).
  static constexpr unsigned kIdentitySize = 512;
  // The serial-number field of an identity block: kSerialNumberLength bytes
  // from kSerialNumberOffset, up to the first zero byte.
  static std::string SerialNumberFromIdentity(unsigned char const* identity);
  static constexpr unsigned kSerialNumberOffset = 20;
  static constexpr unsigned kSerialNumberLength = 20;

 private:
  TLinFileSystem defaultFileSystem;  // rooted at the executable's directory
};

#endif  // KX_PLATFORM_LINUX_TLINSYSTEM_H
