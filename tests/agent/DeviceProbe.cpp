// Test helper: installs the device factory as kx_agent does, asks the system
// object for its device layer and devices, and writes what it found, one
// line per check, into "report.txt" in the working directory. Through
// device 12 it also opens COM port 9 ("ttyS99" in the working directory)
// once, and through device 15 once more, so the port's log lands in "Trace"
// beside this executable.
// Exit status 0 when the report was written.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <memory>

#include "agent/TLinDeviceDebugLayer.h"
#include "gateway/TSerialNetworkInterface.h"
#include "platform/IConnection.h"
#include "platform/linux/TLinEthernetInterface.h"
#include "platform/linux/TLinFileSystem.h"
#include "platform/linux/TLinRS232Interface.h"
#include "platform/linux/TLinSystem.h"

namespace {

const char* KindOf(IDevice* device) {
  if (device == nullptr) return "none";
  if (dynamic_cast<TLinEthernetInterface*>(device) != nullptr) return "socket";
  if (dynamic_cast<TLinRS232Interface*>(device) != nullptr) return "rs232";
  if (dynamic_cast<TSerialNetworkInterface*>(device) != nullptr) return "serial";
  return "other";
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

bool TraceExists() {
  const std::string executable = TLinFileSystem::ExecutablePath();
  const std::string trace = executable.substr(0, executable.rfind('/') + 1) + "Trace";
  struct stat info;
  return ::stat(trace.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int main() {
  TLinSystem::SetDeviceLayerFactory(TLinDeviceDebugLayer::Make);
  std::ofstream report("report.txt");
  ISystem* system = ISystem::Instance();
  report << "Trace before the layer: " << YesNo(TraceExists()) << "\n";
  IDeviceLayer* layer = system->GetDeviceLayer();
  report << "Trace after the layer: " << YesNo(TraceExists()) << "\n";
  report << "one layer: " << YesNo(layer != nullptr && system->GetDeviceLayer() == layer) << "\n";
  if (layer == nullptr) return 1;

  for (uint32_t id = 0; id <= 17; ++id) report << id << " " << KindOf(layer->GetDevice(static_cast<DEVICE>(id), 0)) << "\n";
  report << "-1 " << KindOf(layer->GetDevice(static_cast<DEVICE>(static_cast<uint32_t>(-1)), 0)) << "\n";

  IDevice* ethernet = layer->GetDevice(DEVICE_ETHERNET, 0);
  report << "9 kept: " << YesNo(layer->GetDevice(DEVICE_ETHERNET, 0) == ethernet) << "\n";
  report << "9 and 10 differ: " << YesNo(layer->GetDevice(DEVICE_WIFI, 0) != ethernet) << "\n";
  report << "(9, 0) and (9, 1) differ: " << YesNo(layer->GetDevice(DEVICE_ETHERNET, 1) != ethernet) << "\n";
  IDevice* port9 = layer->GetDevice(DEVICE_RS232, 9);
  report << "(12, 1) and (12, 9) differ: " << YesNo(layer->GetDevice(DEVICE_RS232, 1) != port9) << "\n";

  auto* serial = dynamic_cast<IRS232Interface*>(port9);
  IConnection* made = nullptr;
  if (serial != nullptr) (void)serial->Connect(TRs232Params(9, 115200, 8, PARITY_NONE, STOPBITS_ONE), &made);  // reported below
  report << "COM port 9 through device 12: " << (made != nullptr ? "connected" : "not connected") << "\n";
  delete made;

  IDevice* usb3 = layer->GetDevice(DEVICE_USB, 3);
  report << "(15, 3) and (16, 3) differ: " << YesNo(layer->GetDevice(DEVICE_COM, 3) != usb3) << "\n";
  report << "(15, 3) and (15, 4) differ: " << YesNo(layer->GetDevice(DEVICE_USB, 4) != usb3) << "\n";
  // The index is the COM port: device 15 with index 9 opens "ttyS99" (the
  // test plays no terminal, so only service mode, which does not wait).
  auto* serialNetwork = dynamic_cast<TSerialNetworkInterface*>(layer->GetDevice(DEVICE_USB, 9));
  report << "COM port 9 through device 15: "
         << (serialNetwork != nullptr && serialNetwork->OpenAsService().Code() == 0 ? "open" : "not open") << "\n";
  if (serialNetwork != nullptr) serialNetwork->Close();
  return report ? 0 : 2;
}
