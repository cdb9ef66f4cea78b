// Millisecond timers: every bounded wait in the system polls one of these.
// Nothing is scheduled and nothing calls back; asking reads the clock again.
#ifndef KX_PLATFORM_ITIMER_H
#define KX_PLATFORM_ITIMER_H

#include <cstdint>

// Made only by ISystem::CreateTimer, already running; the caller owns it and
// deletes it through the virtual destructor.
class ITimer {
 public:
  virtual ~ITimer() = default;
  // True once the period has passed since the last setup; no side effects.
  virtual bool IsExpired() = 0;
  // Starts the timer again from now with the given period.
  virtual void Restart(uint32_t periodMsec) = 0;
  // Milliseconds since the last setup, in 32-bit arithmetic.
  virtual uint32_t GetElapsedMsec() = 0;
  // Milliseconds until IsExpired turns true; 0 once it is. A loop that
  // sleeps until its nearest deadline asks this for how long.
  virtual uint32_t GetRemainingMsec() = 0;
};

#endif  // KX_PLATFORM_ITIMER_H
