// The device cache.
#include "platform/TDeviceLayer.h"

TDeviceLayer::~TDeviceLayer() {
  for (auto& entry : devices) delete entry.second;  // std::map walks keys in ascending order
  devices.clear();
}

IDevice* TDeviceLayer::GetDevice(DEVICE id, unsigned int index) {
  uint32_t key = GetDeviceID(id, index);
  auto found = devices.find(key);
  if (found != devices.end()) return found->second;
  IDevice* device = CreateDevice(id, index);
  if (device != nullptr) devices.emplace(key, device);  // a null result is asked for again next time
  return device;
}
