// What the probes that run the HTTP code over the real system object and TCP
// socket interface share: a device layer with only the socket interface (no
// trace), and the main of those that are GoogleTest programs.
#ifndef KX_TESTS_HTTP_SOCKETPROBE_H
#define KX_TESTS_HTTP_SOCKETPROBE_H

#include <gtest/gtest.h>

#include "platform/IDevice.h"
#include "platform/linux/TLinDeviceLayer.h"
#include "platform/linux/TLinEthernetInterface.h"
#include "platform/linux/TLinSystem.h"

class SocketProbeLayer : public TLinDeviceLayer {
 public:
  IDevice* CreateDevice(DEVICE id, unsigned int) override {
    return id == DEVICE_ETHERNET ? new TLinEthernetInterface(nullptr) : nullptr;
  }
};

inline IDeviceLayer* MakeSocketProbeLayer(IFileSystem*) { return new SocketProbeLayer(); }

// Runs the tests the command line selects over the socket probe layer; 0
// only when at least one ran and all passed.
inline int RunSocketProbeTests(int argc, char** argv) {
  TLinSystem::SetDeviceLayerFactory(MakeSocketProbeLayer);
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  return status == 0 && testing::UnitTest::GetInstance()->test_to_run_count() > 0 ? 0 : 1;
}

#endif  // KX_TESTS_HTTP_SOCKETPROBE_H
