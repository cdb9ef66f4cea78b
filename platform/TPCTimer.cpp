// Expiry and elapsed time in 32-bit modular arithmetic.
#include "platform/TPCTimer.h"

void TPCTimer::Setup(uint32_t periodMsec) {
  startMsec = GetMsecCounter();
  endMsec = startMsec + periodMsec;  // wraps modulo 2^32 by design
}

void TPCTimer::Restart(uint32_t periodMsec) { Setup(periodMsec); }

bool TPCTimer::IsExpired() { return ExpiredAt(GetMsecCounter()); }

bool TPCTimer::ExpiredAt(uint32_t now) const {
  if (endMsec >= startMsec) {
    // The end lies before the wrap: expired at the end, or once the counter
    // has wrapped past the start (which lies beyond any end of this span).
    return now >= endMsec || now < startMsec;
  }
  // The end wrapped past 2^32: expired only in the span [end, start).
  return now >= endMsec && now < startMsec;
}

uint32_t TPCTimer::GetElapsedMsec() {
  // Unsigned subtraction is the distance modulo 2^32, wrap included.
  return GetMsecCounter() - startMsec;
}

uint32_t TPCTimer::GetRemainingMsec() {
  const uint32_t now = GetMsecCounter();
  return ExpiredAt(now) ? 0 : endMsec - now;  // not expired: the end lies ahead, modulo 2^32
}
