// This system has no user interface; a platform with one defines its own
// IDesktop::Instance() in place of this unit.
#include "platform/No_desktop.h"

IDesktop* IDesktop::Instance() { return nullptr; }
