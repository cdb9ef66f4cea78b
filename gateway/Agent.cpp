// The agent's main loop.
#include "gateway/Agent.h"

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/TIniFile.h"
#include "gateway/TSerialNetworkInterface.h"
#include "platform/IDevice.h"
#include "platform/IPollSet.h"
#include "platform/ISystem.h"
#include "platform/ITimer.h"
#include "platform/TNotice.h"
#include "platform/TSysUtil.h"

namespace {

constexpr char cPinpadIni[] = "pinpad.ini";
constexpr char cAgentIni[] = "agent.ini";
constexpr char cComPortKey[] = "ComPort";
constexpr char cEnabledKey[] = "Enabled";
constexpr int64_t cLastComPort = 65535;  // ports are 16-bit numbers; 0 is none

constexpr uint32_t cRecheckMsec = 5000;       // "Enabled" is read again this often while serving
constexpr uint32_t cIdlePauseMsec = 5000;     // between serving periods, and while disabled
constexpr uint32_t cStopCheckMsec = 100;      // a stop request cuts the pause short this soon

volatile std::sig_atomic_t gStopRequested = 0;  // set from signal handlers

}  // namespace

TAgentApplication* TAgentApplication::Instance() {
  static TAgentApplication application;
  return &application;
}

TAgentApplication::TAgentApplication() : stopped(false), comPort(LoadSerialPortNumber()) {}

unsigned short TAgentApplication::LoadSerialPortNumber() {
  const std::optional<std::string> value = TIniFile(cPinpadIni).FindString(cComPortKey);
  if (!value) return 0;
  const std::optional<int64_t> number = TIniFile::WholeNumberOf(*value);
  if (number && *number >= 0 && *number <= cLastComPort) return static_cast<unsigned short>(*number);
  // Never wrapped into another port: 65537 would be COM 1, the console.
  static TNotice notice;
  notice.Say("pinpad.ini: \"ComPort\" is no COM port number from 1 to 65535, so no port is served");
  return 0;
}

bool TAgentApplication::IsEnabled() {
  static TNotice notice;
  const std::optional<std::string> value = TIniFile(cAgentIni).FindString(cEnabledKey);
  const std::optional<int64_t> number = value ? TIniFile::WholeNumberOf(*value) : std::optional<int64_t>(0);
  if (!number) {
    notice.Say("agent.ini: \"Enabled\" is no number, so the gateway stays off");
    return false;
  }
  notice.Clear();
  return *number != 0;
}

void TAgentApplication::RequestStop() { gStopRequested = 1; }

bool TAgentApplication::IsStopped(bool checkKey) {
  if (stopped || gStopRequested != 0) return true;
  if (!checkKey) return false;
  if (SysUtil::GetKeyPressed() != 0) stopped = true;
  return stopped;
}

void TAgentApplication::Run(bool checkKey) {
  if (comPort == 0) return;
  ISystem* system = ISystem::Instance();
  IDeviceLayer* devices = system->GetDeviceLayer();
  auto* serial = dynamic_cast<TSerialNetworkInterface*>(devices->GetDevice(DEVICE_USB, comPort));
  IDevice* tcp = devices->GetDevice(DEVICE_ETHERNET, 0);
  if (serial == nullptr || tcp == nullptr) return;

  // The one wait of the serving loop: the serial line and the terminal's
  // TCP connections are watched in it (owned here; the serial interface
  // borrows it while serving). Without one, the loop pauses between steps.
  const std::unique_ptr<IPollSet> pollSet(IPollSet::Create());
  do {
    if (IsEnabled() && serial->OpenAsService() == 0) {
      (void)tcp->Open();  // the socket interface is always usable
      serial->SetPollSet(pollSet.get());
      std::unique_ptr<ITimer> recheck(system->CreateTimer(cRecheckMsec));
      do {
        serial->RunOneStep();
        if (serial->GetCurrentState() != NETIF_UP) break;  // the line failed: it is opened anew after the pause
        // Sleeps until the line or a connection needs a step, or the
        // nearest deadline: the settings re-read, and what the stack has
        // due (the frame timer, the logs' second, a frame on its way).
        TWaitTime wait;
        wait.Offer(*recheck);
        serial->OfferDeadlines(wait);
        if (pollSet) {
          static_cast<void>(pollSet->Wait(wait.Msec()));  // what is ready, the next step finds
        } else {
          system->Wait(wait.Msec());
        }
        if (recheck->IsExpired()) {
          if (!IsEnabled()) break;
          recheck->Restart(cRecheckMsec);
        }
      } while (!IsStopped(checkKey));
      recheck.reset();
      tcp->Close();
      serial->Close();  // takes the serial stack down, and every connection of the terminal with it
      serial->SetPollSet(nullptr);
    }
    for (uint32_t paused = 0; paused < cIdlePauseMsec && gStopRequested == 0; paused += cStopCheckMsec)
      system->Wait(cStopCheckMsec);
  } while (!IsStopped(checkKey));
}
