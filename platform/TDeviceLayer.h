// The device cache: makes each device on its first request, keeps it, and
// deletes every device when the layer goes.
#ifndef KX_PLATFORM_TDEVICELAYER_H
#define KX_PLATFORM_TDEVICELAYER_H

#include <cstdint>
#include <map>

#include "platform/IDevice.h"

class TDeviceLayer : public IDeviceLayer {
 public:
  TDeviceLayer() = default;
  TDeviceLayer(TDeviceLayer const&) = delete;
  TDeviceLayer& operator=(TDeviceLayer const&) = delete;
  // Deletes the cached devices in ascending key order (by id, then index).
  ~TDeviceLayer() override;

  IDevice* GetDevice(DEVICE id, unsigned int index) override;

  // The cache key (id << 16) + index, in 32 bits. Indexes of 65536 or more
  // would reach into the next id's keys; callers keep them below that.
  static uint32_t GetDeviceID(DEVICE id, unsigned int index) {
    return (static_cast<uint32_t>(id) << 16) + static_cast<uint32_t>(index);
  }

 private:
  std::map<uint32_t, IDevice*> devices;  // owns every device in it
};

#endif  // KX_PLATFORM_TDEVICELAYER_H
