// The device factory of the Linux system: decides which object stands
// behind each device id. It is the one place that knows every concrete
// device, the platform's and the gateway's alike, so it lives above both.
#ifndef KX_AGENT_TLINDEVICEDEBUGLAYER_H
#define KX_AGENT_TLINDEVICEDEBUGLAYER_H

#include "platform/linux/TLinDeviceLayer.h"

class IFileSystem;

// Ids 9, 10, 11 and 13 give a TCP socket interface and 12 an RS-232
// interface, each made with the log file system; every key (id, index) gets
// its own object. Ids 15 and 16 give a serial network interface for the COM
// port given as the index (cut to 16 bits). Every other id gives none, also
// when asked again.
class TLinDeviceDebugLayer : public TLinDeviceLayer {
 public:
  // logFileSystem is not owned (the system object's "Trace" file system,
  // deleted only after this layer); null turns the devices' logs off.
  explicit TLinDeviceDebugLayer(IFileSystem* logFileSystem) : logFileSystem(logFileSystem) {}

  IDevice* CreateDevice(DEVICE id, unsigned int index) override;

  // The factory that a program installs with
  // TLinSystem::SetDeviceLayerFactory: a new layer, owned by the system.
  static IDeviceLayer* Make(IFileSystem* traceFileSystem);

 private:
  IFileSystem* logFileSystem;  // not owned
};

#endif  // KX_AGENT_TLINDEVICEDEBUGLAYER_H
