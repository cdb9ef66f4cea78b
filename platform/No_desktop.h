// The user-interface hook. This system has no desktop: IDesktop::Instance()
// is always null, so status messages and window interaction are skipped.
// Every caller tests the instance for null before any desktop operation.
#ifndef KX_PLATFORM_NO_DESKTOP_H
#define KX_PLATFORM_NO_DESKTOP_H

#include <cstdint>
#include <string>

#include "foundation/Error.h"

// Options handed to ShowTopWindow; nothing in this system builds or reads them.
struct TScreenOptions {};

class IDesktop {
 public:
  // The desktop object, or null when there is none (always, here). Not owned
  // by the caller.
  static IDesktop* Instance();

  virtual ~IDesktop() = default;

  virtual bool ShowTopWindow(uint32_t window, TScreenOptions* options) = 0;
  // ERROR_PENDING while nothing has happened; any other code is the window's
  // outcome (ERROR_ABORT among them).
  virtual Error GetTopWindowStatus() = 0;
  virtual void DisplayStatusMessage(std::string const& message, std::string const& caption) = 0;
};

#endif  // KX_PLATFORM_NO_DESKTOP_H
