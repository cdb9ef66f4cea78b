// SysUtil: short answers about the machine's hardware and identity, through
// the system object and its device layer. Where a device is missing (on
// Linux: PIN pad, printer, keyboard and beeper always are) or there is no
// desktop, each answer is a fixed neutral value; errors of the system object
// are dropped. Nothing here fails, keeps state or throws.
#ifndef KX_PLATFORM_TSYSUTIL_H
#define KX_PLATFORM_TSYSUTIL_H

#include <cstdint>
#include <string>

#include "foundation/Error.h"

class IDevice;
class IFileSystem;
struct TScreenOptions;

class SysUtil {
 public:
  SysUtil() = delete;

  // The desktop's ShowTopWindow; false without a desktop.
  static bool ShowTopWindow(uint32_t window, TScreenOptions* options);
  // The desktop's GetTopWindowStatus; ERROR_PENDING without a desktop.
  static Error GetTopWindowStatus();

  static IDevice* DefaultPinpad();  // PIN pad 0, owned by the device layer; or null
  // The system's file system beside the executable; not owned by the caller.
  static IFileSystem* DefaultFS();

  static unsigned char GetKeyPressed();  // the pending key, 0 for none or no keyboard
  static void BeepOK();
  static void BeepTwice();  // two beeps 200 ms apart
  static void BeepError();
  // "0" when the printer's paper flag is set, "1" when not; empty without a
  // printer or when it does not open.
  static std::string GetPaperState();

  static std::string GetOsVersion();      // "PC system" on Linux
  static std::string GetModelName();      // "LINUX" on Linux
  static std::string GetBuildDateTime();  // the build stamp (platform/Version.h)
  static std::string GetTime();           // local time as HHMMSS
  static std::string GetDate();           // local date as YYMMDD
  static std::string GetSoftwareVersion();  // "29.24.05"

  // 6 upper-case hexadecimal digits of the key's check value; empty without
  // that PIN pad or when it declines.
  static std::string GetKeyCheckValue(unsigned char keyNumber, unsigned int pinpadIndex);

  // The machine's serial number text is "SERIAL" or "SERIAL/OLD". GetSerial
  // gives the part before the first '/' (the whole text without one).
  static std::string GetSerial();
  // The part after the first '/'; without one, the last 12 characters of the
  // text, with '0' put in front of a shorter text ("UNKNOWN" gives
  // "00000UNKNOWN").
  static std::string GetSerialInOldFormat();
};

#endif  // KX_PLATFORM_TSYSUTIL_H
