// kx_agent: the serial-line gateway program. It reads no arguments and no
// environment; its settings are "pinpad.ini" and "agent.ini" beside it. It
// runs until SIGTERM, SIGINT or SIGHUP ends it, with exit status 0.
#include "agent/TLinDeviceDebugLayer.h"
#include "gateway/Agent.h"
#include "platform/linux/TLinProcess.h"
#include "platform/linux/TLinSystem.h"

int main() {
  // A stop signal ends the main loop, and main returns: the serial stack and
  // the system object go through their destructors, so the traffic logs get
  // their last entries.
  TLinProcess::CatchStopSignals(&TAgentApplication::RequestStop);
  // A launcher of this directory installs nothing while the agent runs.
  static_cast<void>(TLinProcess::HoldExecutableDirectory());
  // Before anything can ask the system object for its devices.
  TLinSystem::SetDeviceLayerFactory(TLinDeviceDebugLayer::Make);
  TAgentApplication::Instance()->Run(false);
  return 0;
}
