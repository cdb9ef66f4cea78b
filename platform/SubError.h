// SubError: an Error that carries a raw number, such as the system error of a
// socket call, as its cause.
#ifndef KX_PLATFORM_SUBERROR_H
#define KX_PLATFORM_SUBERROR_H

#include "foundation/Error.h"

class SubError : public Error {
 public:
  // Error(code) with, only when code is not 0, one cause whose code is sub,
  // taken as it is (no offset is added). Code 0 gives a plain success.
  SubError(unsigned long code, unsigned long sub) : Error(code) {
    if (code != 0) AddSubError(Error(sub));
  }
};

#endif  // KX_PLATFORM_SUBERROR_H
