// ISystem::Instance() of a program on Linux: the one TLinSystem, made on
// first use. A program links this unit (kx_system_instance) or defines
// ISystem::Instance() itself, never both.
#include "platform/linux/TLinSystem.h"

ISystem* ISystem::Instance() {
  static TLinSystem system;
  return &system;
}
