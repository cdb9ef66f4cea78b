// IPollSet: the one wait of a loop. A loop watches its descriptors here (a
// serial line, sockets, listening sockets), each for reading, writing or
// both, and sleeps in Wait until one of them is ready or its nearest
// deadline has come (TWaitTime), whichever is first; then it steps only what
// is ready or due. The interface is portable; the platform supplies the
// implementation (platform/linux: epoll).
#ifndef KX_PLATFORM_IPOLLSET_H
#define KX_PLATFORM_IPOLLSET_H

#include <cstdint>
#include <vector>

#include "platform/ITimer.h"

// The contract, for every implementation:
//
// Watching. Watch(descriptor, interest) puts a descriptor into the set, or
// changes what it is watched for; interest is kReadable, kWritable or both.
// Watch with interest 0 is Forget. A descriptor is watched at most once,
// whoever asks: two users of one descriptor (connections sharing a
// listening socket) agree on its interest between them. Asking again for
// the interest it has costs no system call, so a loop may state its
// interests at every step. Forget takes a descriptor out of the set; it is
// to be called before the descriptor is closed, since a number closed and
// reused by the system is a new descriptor the set does not know. Watch
// fails (false, the set unchanged) only when the system refuses the
// descriptor (not one that can be polled, or no memory).
//
// Waiting. Wait(timeoutMsec) returns as soon as at least one watched
// descriptor is ready for what it is watched for, after timeoutMsec
// milliseconds at the latest (0: only looks; kForever: no limit), or
// earlier when a signal arrives. A descriptor is ready for as long as the
// condition lasts (level-triggered): what a step leaves unread is reported
// again by the next Wait. An error or a hang-up on a descriptor makes it
// ready for everything it is watched for, and also sets kFailed, so that
// the owner's next read or write reports the failure; a descriptor whose
// owner stops watching it for a while (a socket not read while the serial
// line is behind) is best forgotten for that while, or its failure would
// wake the loop at every wait.
//
// Results. Wait returns how many descriptors it found ready; Ready() lists
// them with what each is ready for, in ascending descriptor order, and
// ReadyOf(descriptor) tells one. Both keep the last Wait's answer until the
// next Wait, less the descriptors forgotten (or watched anew) since: a step
// that closes a ready connection and gets its number back for a new one
// never takes the old readiness for the new descriptor. A descriptor ready
// beyond what one Wait can report (kMaxReportedPerWait) is reported by the
// next one.
//
// Single-threaded, like every loop of the system. Not copyable. The owner
// of a poll set deletes it through the virtual destructor; it owns none of
// the watched descriptors.
class IPollSet {
 public:
  static constexpr uint32_t kReadable = 1u << 0;
  static constexpr uint32_t kWritable = 1u << 1;
  static constexpr uint32_t kFailed = 1u << 2;  // reported only: an error or a hang-up
  static constexpr uint32_t kForever = 0xFFFFFFFFu;
  static constexpr uint32_t kMaxReportedPerWait = 256;

  struct TReady {
    int descriptor;
    uint32_t events;  // kReadable, kWritable, kFailed
  };

  // A new, empty poll set of the platform, owned by the caller; null when
  // the system cannot make one.
  static IPollSet* Create();

  IPollSet() = default;
  virtual ~IPollSet() = default;
  IPollSet(const IPollSet&) = delete;
  IPollSet& operator=(const IPollSet&) = delete;

  virtual bool Watch(int descriptor, uint32_t interest) = 0;
  virtual void Forget(int descriptor) = 0;
  // What the descriptor is watched for; 0 when it is not in the set.
  virtual uint32_t InterestOf(int descriptor) const = 0;
  virtual uint32_t WatchedCount() const = 0;

  virtual uint32_t Wait(uint32_t timeoutMsec) = 0;
  virtual const std::vector<TReady>& Ready() const = 0;
  // What the last Wait found the descriptor ready for; 0 when nothing.
  virtual uint32_t ReadyOf(int descriptor) const = 0;
};

// The time-out of one wait: the nearest of the deadlines offered, in
// milliseconds from now; IPollSet::kForever while none is. A loop offers
// each thing it has to do at a time (a timer's expiry, a pause it keeps)
// and waits Msec().
class TWaitTime {
 public:
  void Offer(uint32_t msec) {
    if (msec < nearest) nearest = msec;
  }
  // The timer's expiry; 0 once it has expired.
  void Offer(ITimer& timer) { Offer(timer.GetRemainingMsec()); }
  uint32_t Msec() const { return nearest; }
  bool IsNow() const { return nearest == 0; }

 private:
  uint32_t nearest = IPollSet::kForever;
};

#endif  // KX_PLATFORM_IPOLLSET_H
