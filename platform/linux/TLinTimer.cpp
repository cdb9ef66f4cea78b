// The monotonic millisecond counter behind every timer of the agent.
#include "platform/linux/TLinTimer.h"

#include <time.h>

TLinTimer::TLinTimer(uint32_t periodMsec) { Setup(periodMsec); }

uint32_t TLinTimer::GetMsecCounter() {
  timespec now{};
  // CLOCK_MONOTONIC is always present on Linux and a valid pointer cannot
  // fault, so this call has no failure to report.
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t msec =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(msec);  // keeps the low 32 bits: the wrap at 2^32
}
