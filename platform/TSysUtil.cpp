// System utilities, the build stamp, and the devices they ask for.
#include "platform/TSysUtil.h"

#include <cstdio>
#include <cstring>

#include "foundation/ErrorCodes.h"
#include "foundation/FormatConverters.h"
#include "platform/IDevice.h"
#include "platform/IPeripherals.h"
#include "platform/ISystem.h"
#include "platform/No_desktop.h"
#include "platform/Version.h"

namespace {

constexpr uint32_t kBeepPauseMsec = 200;  // between the two beeps of BeepTwice
constexpr unsigned int kOsVersionSize = 255;
constexpr unsigned int kModelNameSize = 128;
constexpr unsigned int kSerialSize = 255;
constexpr std::string::size_type kOldSerialLength = 12;
constexpr char kSerialSeparator = '/';

// The device of that id and index as the interface its id stands for; null
// when the layer has none (or one of another kind).
template <class Interface>
Interface* Device(DEVICE id, unsigned int index = 0) {
  return dynamic_cast<Interface*>(ISystem::Instance()->GetDeviceLayer()->GetDevice(id, index));
}

// Fills a zeroed buffer through fill and returns the text up to its first
// zero byte; the last byte stays zero whatever fill does.
template <unsigned int Size, class Fill>
std::string FilledText(Fill fill) {
  char buffer[Size];
  std::memset(buffer, 0, sizeof buffer);
  fill(buffer, Size);
  buffer[Size - 1] = '\0';
  return std::string(buffer);
}

std::string SerialNumberText() {
  return FilledText<kSerialSize>(
      // Without a number the zeroed buffer gives an empty text.
      [](char* buffer, unsigned int size) { (void)ISystem::Instance()->GetSerialNumber(buffer, size); });
}

// The system clock as YYYYMMDD and HHMMSS; 0 where the system stores nothing.
void ReadClock(uint32_t& date, uint32_t& time) {
  date = 0;
  time = 0;
  (void)ISystem::Instance()->GetDateTime(&date, &time);  // what it cannot read stays 0
}

// Two digits of the month, from the three-letter English name the compiler
// writes: the third letter decides, the first or second where it is shared.
const char* MonthDigits(char first, char second, char third) {
  switch (third) {
    case 'n': return second == 'a' ? "01" : "06";  // Jan, Jun
    case 'b': return "02";
    case 'r': return first == 'M' ? "03" : "04";  // Mar, Apr
    case 'y': return "05";
    case 'l': return "07";
    case 'g': return "08";
    case 'p': return "09";
    case 't': return "10";
    case 'v': return "11";
    default: return "12";
  }
}

}  // namespace

void FormatBuildDateTime(const char* buildDate, const char* buildTime, char (&stamp)[cBuildDateTimeSize]) {
  // Build date layout: "Mmm dd yyyy"; a missing character reads as NUL.
  constexpr std::size_t kDayAt = 4;
  constexpr std::size_t kYearAt = 7;
  const char* date = buildDate != nullptr ? buildDate : "";
  const std::size_t length = std::strlen(date);
  const auto at = [&](std::size_t i) { return i < length ? date[i] : '\0'; };
  const char dayTens = at(kDayAt) != '\0' ? at(kDayAt) : ' ';
  const char dayUnits = at(kDayAt + 1) != '\0' ? at(kDayAt + 1) : ' ';
  std::snprintf(stamp, sizeof stamp, "%c%c.%s.%s %s", dayTens, dayUnits, MonthDigits(at(0), at(1), at(2)),
                length > kYearAt ? date + kYearAt : "", buildTime != nullptr ? buildTime : "");
}

const char* GetBuildDateTime() {
  static char version[cBuildDateTimeSize];
  FormatBuildDateTime(__DATE__, __TIME__, version);
  return version;
}

bool SysUtil::ShowTopWindow(uint32_t window, TScreenOptions* options) {
  IDesktop* desktop = IDesktop::Instance();
  return desktop != nullptr && desktop->ShowTopWindow(window, options);
}

Error SysUtil::GetTopWindowStatus() {
  IDesktop* desktop = IDesktop::Instance();
  return desktop != nullptr ? desktop->GetTopWindowStatus() : Error(ERROR_PENDING);
}

IDevice* SysUtil::DefaultPinpad() { return ISystem::Instance()->GetDeviceLayer()->GetDevice(DEVICE_PINPAD, 0); }

IFileSystem* SysUtil::DefaultFS() { return ISystem::Instance()->GetDefaultFileSystem(); }

unsigned char SysUtil::GetKeyPressed() {
  IKeyboard* keyboard = Device<IKeyboard>(DEVICE_KEYBOARD);
  return keyboard != nullptr ? static_cast<unsigned char>(keyboard->GetKey() & 0xFF) : 0;
}

void SysUtil::BeepOK() {
  if (IBeeper* beeper = Device<IBeeper>(DEVICE_BEEPER)) (void)beeper->Beep();  // a silent beeper is no fault
}

void SysUtil::BeepTwice() {
  IBeeper* beeper = Device<IBeeper>(DEVICE_BEEPER);
  if (beeper == nullptr) return;
  (void)beeper->Beep();  // a silent beeper is no fault
  ISystem::Instance()->Wait(kBeepPauseMsec);
  (void)beeper->Beep();
}

void SysUtil::BeepError() {
  if (IBeeper* beeper = Device<IBeeper>(DEVICE_BEEPER)) (void)beeper->ErrorBeep();  // a silent beeper is no fault
}

std::string SysUtil::GetPaperState() {
  IPrinter* printer = Device<IPrinter>(DEVICE_PRINTER);
  if (printer == nullptr) return std::string();
  // A printer that did not open is not closed.
  if (printer->Open() != ERROR_NONE) return std::string();
  const std::string state = printer->GetPaperFlag() ? "0" : "1";
  printer->Close();
  return state;
}

std::string SysUtil::GetOsVersion() {
  return FilledText<kOsVersionSize>(
      [](char* buffer, unsigned int size) { ISystem::Instance()->FillOsVersion(buffer, size); });
}

std::string SysUtil::GetModelName() {
  return FilledText<kModelNameSize>(
      [](char* buffer, unsigned int size) { ISystem::Instance()->FillModelName(buffer, size); });
}

std::string SysUtil::GetBuildDateTime() { return ::GetBuildDateTime(); }

std::string SysUtil::GetTime() {
  uint32_t date, time;
  ReadClock(date, time);
  return IntToStdString(time, 6);
}

std::string SysUtil::GetDate() {
  uint32_t date, time;
  ReadClock(date, time);
  return IntToStdString(date % 1000000, 6);  // YYYYMMDD to YYMMDD
}

std::string SysUtil::GetSoftwareVersion() {
  return IntToStdString(cSoftwareVersionMajor, 2) + "." + IntToStdString(cSoftwareVersionMinor, 2) + "." +
         IntToStdString(cSoftwareVersionBuild, 2);
}

std::string SysUtil::GetKeyCheckValue(unsigned char keyNumber, unsigned int pinpadIndex) {
  char text[2 * IPinpad::kKeyCheckValueSize + 1];
  std::memset(text, 0, sizeof text);
  IPinpad* pinpad = Device<IPinpad>(DEVICE_PINPAD, pinpadIndex);
  unsigned char kcv[IPinpad::kKeyCheckValueSize] = {};
  if (pinpad != nullptr && pinpad->ReadKeyCheckValue(keyNumber, kcv)) {
    BytesToHex(kcv, text, IPinpad::kKeyCheckValueSize);
  }
  return std::string(text);
}

std::string SysUtil::GetSerial() {
  const std::string serial = SerialNumberText();
  return serial.substr(0, serial.find(kSerialSeparator));  // npos keeps the whole text
}

std::string SysUtil::GetSerialInOldFormat() {
  std::string serial = SerialNumberText();
  const std::string::size_type separator = serial.find(kSerialSeparator);
  if (separator != std::string::npos) return serial.substr(separator + 1);
  if (serial.size() < kOldSerialLength) serial.insert(0, kOldSerialLength - serial.size(), '0');
  return serial.substr(serial.size() - kOldSerialLength);
}
