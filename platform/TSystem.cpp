// The portable base of the system object: device layer ownership and the
// backlight rule.
#include "platform/TSystem.h"

#include "foundation/ErrorCodes.h"

// The subclass's own ReleaseDeviceLayer call leaves traceFileSystem null, so this second call does
// nothing.
TSystem::~TSystem() { ReleaseDeviceLayer(); }

void TSystem::Init() { SetBacklightState(true); }

IDeviceLayer* TSystem::GetDeviceLayer() {
  if (!deviceLayer) CreateDeviceLayer();
  return deviceLayer.get();
}

void TSystem::Idle() {
  // The first Idle starts the 30-second count. Once the timer expires, each later Idle asks for
  // off again, and the check in SetBacklightState turns that into no call.
  if (IsBacklightTimeout()) SetBacklightState(false);
}

Error TSystem::UnmountFileSystem(IFileSystem* fileSystem) {
  delete fileSystem;
  return Error(0);
}

Error TSystem::OpenSystemOptions() { return Error(ERROR_NOT_SUPPORTED); }

void TSystem::SetBacklight(bool on) {
  SetBacklightState(on);
  RestartBacklightTimer();
}

bool TSystem::IsBacklightTimeout() {
  if (!backlightTimer) backlightTimer.reset(CreateTimer(kBacklightMsec));
  return backlightTimer->IsExpired();
}

void TSystem::RestartBacklightTimer() {
  if (backlightTimer) {
    backlightTimer->Restart(kBacklightMsec);
  } else {
    backlightTimer.reset(CreateTimer(kBacklightMsec));
  }
}

void TSystem::SetBacklightState(bool on) {
  // The guard means Backlight runs only on a real change, so repeated calls with the same state
  // reach no hardware.
  if (on == backlightOn) return;
  backlightOn = on;
  Backlight(on);
}

void TSystem::ReleaseDeviceLayer() {
  // The layer goes first, so the devices' last log entries still find the trace file system.
  deviceLayer.reset();
  if (traceFileSystem != nullptr) {
    IFileSystem* const fileSystem = traceFileSystem;
    // The field is cleared before the unmount, so a repeated release never deletes it twice.
    traceFileSystem = nullptr;
    (void)UnmountFileSystem(fileSystem);  // best effort: the layer is gone already
  }
}
