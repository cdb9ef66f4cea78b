// ErrnoError: an Error that carries the operating system's error number as
// its cause. Build it on the line after the failing call, before anything
// else can change errno.
#ifndef KX_PLATFORM_ERRNOERROR_H
#define KX_PLATFORM_ERRNOERROR_H

#include <cerrno>

#include "foundation/Error.h"

class ErrnoError : public Error {
 public:
  // Error(code) with, only when code is not 0, a cause whose code is err.
  // The default argument reads errno at the call, before the record is
  // allocated.
  explicit ErrnoError(unsigned long code, int err = errno) : Error(code) {
    if (code != 0) AddSubError(Error(static_cast<unsigned long>(err)));
  }
};

#endif  // KX_PLATFORM_ERRNOERROR_H
