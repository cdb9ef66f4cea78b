// kx_agent: the serial-line gateway program. It reads no arguments and no
// environment; its settings are "pinpad.ini" and "agent.ini" beside it.
#include "agent/TLinDeviceDebugLayer.h"
#include "gateway/Agent.h"
#include "platform/linux/TLinSystem.h"

int main() {
  // Before anything can ask the system object for its devices.
  TLinSystem::SetDeviceLayerFactory(TLinDeviceDebugLayer::Make);
  TAgentApplication::Instance()->Run(false);
  return 0;
}
