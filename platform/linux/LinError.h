// LinError: the error value of the serial port, whose cause is
// LIN_ERRNO_BASE plus the operating system's error number. Build it on the
// line after the failing call, before anything else can change errno.
#ifndef KX_PLATFORM_LINUX_LINERROR_H
#define KX_PLATFORM_LINUX_LINERROR_H

#include <cerrno>

#include "foundation/Error.h"
#include "foundation/ErrorCodes.h"

class LinError : public Error {
 public:
  // Error(code) with, only when code is not 0, the cause
  // LIN_ERRNO_BASE + err. The default argument reads errno at the call.
  explicit LinError(unsigned long code, int err = errno) : Error(code) {
    if (code != 0) AddSubError(Error(LIN_ERRNO_BASE + static_cast<unsigned long>(err)));
  }
};

#endif  // KX_PLATFORM_LINUX_LINERROR_H
