// TLinPollSet: the poll set of Linux, an epoll instance (level-triggered),
// and IPollSet::Create, which makes one.
#ifndef KX_PLATFORM_LINUX_TLINPOLLSET_H
#define KX_PLATFORM_LINUX_TLINPOLLSET_H

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/IPollSet.h"

// The contract is IPollSet's. The interest of every watched descriptor is
// kept here too, so a Watch that changes nothing makes no system call.
class TLinPollSet final : public IPollSet {
 public:
  // Takes ownership of epollFd, an epoll instance (not negative).
  explicit TLinPollSet(int epollFd);
  ~TLinPollSet() override;  // closes the epoll instance, none of the watched descriptors

  bool Watch(int descriptor, uint32_t interest) override;
  void Forget(int descriptor) override;
  uint32_t InterestOf(int descriptor) const override;
  uint32_t WatchedCount() const override { return static_cast<uint32_t>(interests.size()); }

  uint32_t Wait(uint32_t timeoutMsec) override;
  const std::vector<TReady>& Ready() const override { return ready; }
  uint32_t ReadyOf(int descriptor) const override;

 private:
  // Takes the descriptor's entry out of the last Wait's answer.
  void DropReady(int descriptor);

  int epollFd;  // owned
  std::unordered_map<int, uint32_t> interests;  // descriptor to kReadable | kWritable, never 0
  std::vector<TReady> ready;  // the last Wait's answer, ascending by descriptor
};

#endif  // KX_PLATFORM_LINUX_TLINPOLLSET_H
