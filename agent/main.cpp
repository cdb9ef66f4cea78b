// kx_agent: the serial-line gateway program.
#include "agent/TLinDeviceDebugLayer.h"
#include "platform/linux/TLinSystem.h"

int main() {
  // Before anything can ask the system object for its devices.
  TLinSystem::SetDeviceLayerFactory(TLinDeviceDebugLayer::Make);
  return 0;
}
