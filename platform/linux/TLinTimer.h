// TLinTimer: the timer the system object hands out, counting milliseconds of
// the monotonic clock.
#ifndef KX_PLATFORM_LINUX_TLINTIMER_H
#define KX_PLATFORM_LINUX_TLINTIMER_H

#include <cstdint>

#include "platform/TPCTimer.h"

// The counter is CLOCK_MONOTONIC in milliseconds, cut to 32 bits (it wraps
// every 49.7 days). The monotonic clock never moves when the wall clock is
// set, so setting the date makes no timer expire early or late.
class TLinTimer final : public TPCTimer {
 public:
  // Running from the moment it is made.
  explicit TLinTimer(uint32_t periodMsec);

  uint32_t GetMsecCounter() override;
};

#endif  // KX_PLATFORM_LINUX_TLINTIMER_H
