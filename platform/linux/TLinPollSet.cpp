// The Linux poll set: epoll_ctl for the interests, one epoll_wait per Wait.
#include "platform/linux/TLinPollSet.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>

namespace {

uint32_t EpollEventsOf(uint32_t interest) {
  uint32_t events = 0;
  if ((interest & IPollSet::kReadable) != 0) events |= EPOLLIN | EPOLLRDHUP;
  if ((interest & IPollSet::kWritable) != 0) events |= EPOLLOUT;
  return events;  // EPOLLERR and EPOLLHUP are always reported
}

// What an epoll report means for a descriptor watched for interest.
uint32_t ReadinessOf(uint32_t epollEvents, uint32_t interest) {
  if ((epollEvents & (EPOLLERR | EPOLLHUP)) != 0) return interest | IPollSet::kFailed;
  uint32_t events = 0;
  if ((epollEvents & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) != 0) events |= IPollSet::kReadable;
  if ((epollEvents & EPOLLOUT) != 0) events |= IPollSet::kWritable;
  return events & interest;
}

bool ByDescriptor(const IPollSet::TReady& a, const IPollSet::TReady& b) { return a.descriptor < b.descriptor; }

}  // namespace

IPollSet* IPollSet::Create() {
  const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  return epollFd >= 0 ? new TLinPollSet(epollFd) : nullptr;
}

TLinPollSet::TLinPollSet(int epollFd) : epollFd(epollFd) { assert(epollFd >= 0); }

TLinPollSet::~TLinPollSet() { ::close(epollFd); }

bool TLinPollSet::Watch(int descriptor, uint32_t interest) {
  interest &= kReadable | kWritable;
  if (interest == 0) {
    Forget(descriptor);
    return true;
  }
  if (descriptor < 0) return false;
  const auto found = interests.find(descriptor);
  if (found != interests.end() && found->second == interest) return true;
  epoll_event event{};
  event.events = EpollEventsOf(interest);
  event.data.fd = descriptor;
  const bool known = found != interests.end();
  int result = ::epoll_ctl(epollFd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, descriptor, &event);
  // The set's memory of a descriptor and the system's can only part when a
  // descriptor was closed before it was forgotten: the system dropped it
  // (ENOENT on a change), or the number came back for another one that it
  // still holds (EEXIST); either way the descriptor now is what counts.
  if (result != 0 && known && errno == ENOENT) result = ::epoll_ctl(epollFd, EPOLL_CTL_ADD, descriptor, &event);
  if (result != 0 && !known && errno == EEXIST) result = ::epoll_ctl(epollFd, EPOLL_CTL_MOD, descriptor, &event);
  if (result != 0) return false;
  if (!known) DropReady(descriptor);  // a new descriptor under a number the last Wait reported
  interests[descriptor] = interest;
  return true;
}

void TLinPollSet::Forget(int descriptor) {
  const auto found = interests.find(descriptor);
  if (found == interests.end()) return;
  interests.erase(found);
  DropReady(descriptor);
  // Fails only when the descriptor was closed already, which took it out.
  static_cast<void>(::epoll_ctl(epollFd, EPOLL_CTL_DEL, descriptor, nullptr));
}

uint32_t TLinPollSet::InterestOf(int descriptor) const {
  const auto found = interests.find(descriptor);
  return found != interests.end() ? found->second : 0;
}

uint32_t TLinPollSet::Wait(uint32_t timeoutMsec) {
  ready.clear();
  const int timeout = timeoutMsec == kForever ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMsec, INT_MAX));
  // Level-triggered: what does not fit is reported by the next Wait.
  epoll_event events[kMaxReportedPerWait];
  const int count = ::epoll_wait(epollFd, events, static_cast<int>(kMaxReportedPerWait), timeout);
  // A signal (EINTR) ends the wait with nothing ready; so would a failure,
  // which the set's own valid instance and buffer do not give.
  for (int i = 0; i < count; ++i) {
    const int descriptor = events[i].data.fd;
    const uint32_t readiness = ReadinessOf(events[i].events, InterestOf(descriptor));
    if (readiness != 0) ready.push_back(TReady{descriptor, readiness});
  }
  std::sort(ready.begin(), ready.end(), ByDescriptor);
  return static_cast<uint32_t>(ready.size());
}

uint32_t TLinPollSet::ReadyOf(int descriptor) const {
  const auto found = std::lower_bound(ready.begin(), ready.end(), TReady{descriptor, 0}, ByDescriptor);
  return found != ready.end() && found->descriptor == descriptor ? found->events : 0;
}

void TLinPollSet::DropReady(int descriptor) {
  const auto found = std::lower_bound(ready.begin(), ready.end(), TReady{descriptor, 0}, ByDescriptor);
  if (found != ready.end() && found->descriptor == descriptor) ready.erase(found);
}
