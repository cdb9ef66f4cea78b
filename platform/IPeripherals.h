// Terminal peripherals that the system utilities ask the device layer for:
// keyboard, beeper, printer and PIN pad. Only the operations the utilities
// call are declared. The Linux device layer makes none of these devices, so
// on this platform every request for them answers null.
#ifndef KX_PLATFORM_IPERIPHERALS_H
#define KX_PLATFORM_IPERIPHERALS_H

#include "foundation/Error.h"
#include "platform/IDevice.h"

// DEVICE_KEYBOARD, index 0.
class IKeyboard : public IDevice {
 public:
  // The pending key code; only its low 8 bits are a key. 0: no key.
  virtual int GetKey() = 0;
};

// DEVICE_BEEPER, index 0.
class IBeeper : public IDevice {
 public:
  virtual Error Beep() = 0;
  virtual Error ErrorBeep() = 0;
};

// DEVICE_PRINTER, index 0. GetPaperFlag is asked between Open and Close.
class IPrinter : public IDevice {
 public:
  virtual bool GetPaperFlag() = 0;
};

// DEVICE_PINPAD, index: the PIN pad number.
class IPinpad : public IDevice {
 public:
  static constexpr int kKeyCheckValueSize = 3;

  // Writes the key check value of the given key into kcv (kKeyCheckValueSize
  // bytes); false when the PIN pad declines, and kcv is then not to be read.
  virtual bool ReadKeyCheckValue(unsigned char keyNumber, unsigned char* kcv) = 0;
};

#endif  // KX_PLATFORM_IPERIPHERALS_H
