// The Linux device layer: the cache plus the layer's last error. Which device
// stands behind each id is decided by the concrete layer's CreateDevice.
#ifndef KX_PLATFORM_LINUX_TLINDEVICELAYER_H
#define KX_PLATFORM_LINUX_TLINDEVICELAYER_H

#include "platform/TDeviceLayer.h"

class TLinDeviceLayer : public TDeviceLayer {
 public:
  TLinDeviceLayer() : lastError(0) {}

  // Not supported on this platform: sets *result to 0 and records error 2.
  Error Test(DEVICE id, unsigned int* result) override;
  Error GetLastError() override { return lastError; }

 private:
  Error lastError;
};

#endif  // KX_PLATFORM_LINUX_TLINDEVICELAYER_H
