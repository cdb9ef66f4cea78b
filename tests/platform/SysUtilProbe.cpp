// Test helper: asks the system utilities of the real system object and writes
// each answer as a "name=value" line into "sysutil.txt", through the default
// file system, so the file lands beside this executable whatever the working
// directory is. Exit status 0 when the file was written whole, 2 when it could
// not be opened, 3 when it was not written whole.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "platform/IFileSystem.h"
#include "platform/ISystem.h"
#include "platform/TSysUtil.h"

int main() {
  char rawSerial[255] = {};
  (void)ISystem::Instance()->GetSerialNumber(rawSerial, sizeof rawSerial);  // always success

  const auto beepStart = std::chrono::steady_clock::now();
  SysUtil::BeepOK();
  SysUtil::BeepTwice();
  SysUtil::BeepError();
  const auto beepMsec =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - beepStart).count();

  std::string text;
  const auto line = [&text](const char* name, std::string const& value) {
    text += std::string(name) + "=" + value + "\n";
  };
  line("Date", SysUtil::GetDate());
  line("Time", SysUtil::GetTime());
  line("OsVersion", SysUtil::GetOsVersion());
  line("ModelName", SysUtil::GetModelName());
  line("SoftwareVersion", SysUtil::GetSoftwareVersion());
  line("BuildDateTime", SysUtil::GetBuildDateTime());
  line("RawSerial", rawSerial);
  line("Serial", SysUtil::GetSerial());
  line("SerialInOldFormat", SysUtil::GetSerialInOldFormat());
  line("KeyPressed", std::to_string(SysUtil::GetKeyPressed()));
  line("PaperState", SysUtil::GetPaperState());
  line("KeyCheckValue", SysUtil::GetKeyCheckValue(1, 0));
  line("DefaultPinpad", SysUtil::DefaultPinpad() == nullptr ? "none" : "some");
  line("TopWindowStatus", std::to_string(SysUtil::GetTopWindowStatus().Code()));
  line("ShowTopWindow", SysUtil::ShowTopWindow(1, nullptr) ? "true" : "false");
  line("BeepMsec", std::to_string(beepMsec));

  std::unique_ptr<IFileWritable> file(SysUtil::DefaultFS()->OpenForWrite("sysutil.txt", OPEN_CREATE | OPEN_TRUNCATE));
  if (!file) return 2;
  const uint32_t length = static_cast<uint32_t>(text.size());
  return file->Write(reinterpret_cast<const unsigned char*>(text.data()), length) == static_cast<int>(length) ? 0
                                                                                                              : 3;
}
