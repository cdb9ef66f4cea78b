// TSystem: the portable base of the system object. It owns the device layer
// and the "Trace" file system handed to its devices, and keeps the backlight
// rule: a backlight switched on goes off at an idle moment once 30 seconds
// have passed without another SetBacklight.
#ifndef KX_PLATFORM_TSYSTEM_H
#define KX_PLATFORM_TSYSTEM_H

#include <cstdint>
#include <memory>

#include "platform/IDevice.h"
#include "platform/IFileSystem.h"
#include "platform/ISystem.h"
#include "platform/ITimer.h"

class TSystem : public ISystem {
 public:
  TSystem(TSystem const&) = delete;
  TSystem& operator=(TSystem const&) = delete;
  // Releases the device layer (see ReleaseDeviceLayer) if a subclass has not
  // done so already, then the backlight timer.
  ~TSystem() override;

  // Switches the backlight on.
  void Init() override;
  // Calls CreateDeviceLayer when there is no layer yet.
  IDeviceLayer* GetDeviceLayer() override;
  // Runs the backlight rule: off once the backlight timer has expired.
  void Idle() override;
  // Deletes the file system; none is fine. Always success.
  Error UnmountFileSystem(IFileSystem* fileSystem) override;
  // Not supported: ERROR_NOT_SUPPORTED.
  Error OpenSystemOptions() override;
  // Sets the state and starts the 30-second backlight timer again.
  void SetBacklight(bool on) override;

  // Makes deviceLayer, and traceFileSystem for its devices' traffic logs.
  virtual void CreateDeviceLayer() = 0;
  // Switches the backlight itself; called only when the state changes.
  virtual void Backlight(bool on) = 0;

  // Whether the backlight timer has expired; made (running) when missing.
  bool IsBacklightTimeout();
  // Starts the backlight timer again, or makes it.
  void RestartBacklightTimer();
  // Calls Backlight when the state changes.
  void SetBacklightState(bool on);

  // How long the backlight stays on after the last SetBacklight.
  static constexpr uint32_t kBacklightMsec = 30000;

 protected:
  TSystem() = default;

  // Deletes the device layer (and with it every device) and then gives the
  // "Trace" file system back through UnmountFileSystem, so a device's last
  // log entry still finds its file system. Nothing happens a second time.
  // The most derived system calls it from its own destructor, so devices
  // that call back into the system find the object whole.
  void ReleaseDeviceLayer();

  std::unique_ptr<IDeviceLayer> deviceLayer;  // owned; none until the first GetDeviceLayer
  IFileSystem* traceFileSystem = nullptr;     // owned, given back through UnmountFileSystem; none before the layer

 private:
  bool backlightOn = false;              // the state last set
  std::unique_ptr<ITimer> backlightTimer;  // owned; made by the first backlight call
};

#endif  // KX_PLATFORM_TSYSTEM_H
