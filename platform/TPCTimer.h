// TPCTimer: the portable timer logic over an abstract millisecond counter.
// A subclass supplies the counter; the period arithmetic lives here once.
#ifndef KX_PLATFORM_TPCTIMER_H
#define KX_PLATFORM_TPCTIMER_H

#include <cstdint>

#include "platform/ITimer.h"

// The counter is any free-running 32-bit millisecond count that wraps from
// 4,294,967,295 to 0; all arithmetic on it is modulo 2^32, so a wrap between
// two readings costs nothing. A timer is two readings of it: startMsec and
// endMsec = startMsec + period (mod 2^32).
class TPCTimer : public ITimer {
 public:
  bool IsExpired() override;
  void Restart(uint32_t periodMsec) override;
  uint32_t GetElapsedMsec() override;
  // endMsec less the counter, modulo 2^32, while not expired.
  uint32_t GetRemainingMsec() override;

  // The current counter value. Called once per IsExpired, Restart,
  // GetElapsedMsec and GetRemainingMsec.
  virtual uint32_t GetMsecCounter() = 0;

 protected:
  // Does not start the timer: the counter is not in place until the
  // subclass is built, so the subclass's constructor calls Setup.
  TPCTimer() = default;

  void Setup(uint32_t periodMsec);

 private:
  bool ExpiredAt(uint32_t now) const;

  uint32_t startMsec = 0;  // counter value when the timer was last set up
  uint32_t endMsec = 0;    // startMsec + period, modulo 2^32
};

#endif  // KX_PLATFORM_TPCTIMER_H
