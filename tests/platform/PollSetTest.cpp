// The poll set on pipes and socket pairs: readiness, write interest, the
// time-out until the nearest deadline, and descriptors forgotten while ready.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "FakeTimer.h"
#include "platform/IPollSet.h"

namespace {

// Long enough for a loaded machine to deliver what is already there: a wait
// that should return at once never comes near it.
constexpr uint32_t kBoundMsec = 10000;

constexpr uint32_t R = IPollSet::kReadable;
constexpr uint32_t W = IPollSet::kWritable;

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
  Pipe() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    readEnd = ends[0];
    writeEnd = ends[1];
  }
  ~Pipe() {
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
  }
  void Put() const { ASSERT_EQ(::write(writeEnd, "x", 1), 1); }
  void Take() const {
    char byte = 0;
    ASSERT_EQ(::read(readEnd, &byte, 1), 1);
  }
  int readEnd;
  int writeEnd;
};

class PollSet : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(set, nullptr); }
  std::unique_ptr<IPollSet> set{IPollSet::Create()};
};

TEST_F(PollSet, ReportsWhatIsReadableForAsLongAsItIs) {
  Pipe quiet, busy;
  ASSERT_TRUE(set->Watch(quiet.readEnd, R));
  ASSERT_TRUE(set->Watch(busy.readEnd, R));
  EXPECT_EQ(set->WatchedCount(), 2u);
  EXPECT_EQ(set->Wait(0), 0u);
  EXPECT_TRUE(set->Ready().empty());

  busy.Put();
  ASSERT_EQ(set->Wait(kBoundMsec), 1u);
  ASSERT_EQ(set->Ready().size(), 1u);
  EXPECT_EQ(set->Ready()[0].descriptor, busy.readEnd);
  EXPECT_EQ(set->Ready()[0].events, R);
  EXPECT_EQ(set->ReadyOf(busy.readEnd), R);
  EXPECT_EQ(set->ReadyOf(quiet.readEnd), 0u);
  // Left unread: reported again.
  EXPECT_EQ(set->Wait(0), 1u);
  busy.Take();
  EXPECT_EQ(set->Wait(0), 0u);
  EXPECT_EQ(set->ReadyOf(busy.readEnd), 0u);
}

TEST_F(PollSet, ListsTheReadyInAscendingOrder) {
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < 6; ++i) pipes.push_back(std::make_unique<Pipe>());
  // Watched in an order of their own; every other one readable.
  for (int i : {4, 1, 5, 0, 3, 2}) ASSERT_TRUE(set->Watch(pipes[static_cast<size_t>(i)]->readEnd, R));
  for (int i : {5, 1, 3}) pipes[static_cast<size_t>(i)]->Put();
  // A pipe is readable once the write has returned.
  ASSERT_EQ(set->Wait(kBoundMsec), 3u);
  EXPECT_LT(set->Ready()[0].descriptor, set->Ready()[1].descriptor);
  EXPECT_LT(set->Ready()[1].descriptor, set->Ready()[2].descriptor);
  for (int i : {1, 3, 5}) EXPECT_EQ(set->ReadyOf(pipes[static_cast<size_t>(i)]->readEnd), R);
}

TEST_F(PollSet, WriteInterestFollowsRoomToWrite) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  const int near = ends[0];
  const int far = ends[1];
  ASSERT_TRUE(set->Watch(near, R));
  EXPECT_EQ(set->Wait(0), 0u);  // room to write is not asked for
  ASSERT_TRUE(set->Watch(near, R | W));
  EXPECT_EQ(set->InterestOf(near), R | W);
  ASSERT_EQ(set->Wait(kBoundMsec), 1u);
  EXPECT_EQ(set->ReadyOf(near), W);

  // Full: no room until the far end reads.
  const std::vector<char> block(4096, 'x');
  while (::write(near, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(set->Wait(0), 0u);
  std::vector<char> sink(1 << 20);
  while (::read(far, sink.data(), sink.size()) > 0) {
  }
  ASSERT_EQ(set->Wait(kBoundMsec), 1u);
  EXPECT_EQ(set->ReadyOf(near), W);

  // Interest 0 takes it out of the set.
  ASSERT_TRUE(set->Watch(near, 0));
  EXPECT_EQ(set->InterestOf(near), 0u);
  EXPECT_EQ(set->WatchedCount(), 0u);
  EXPECT_EQ(set->Wait(0), 0u);
  ::close(near);
  ::close(far);
}

TEST_F(PollSet, AHangUpIsReportedAsAFailureOfWhatIsWatched) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_TRUE(set->Watch(ends[0], R));
  ::close(ends[1]);
  ASSERT_EQ(set->Wait(kBoundMsec), 1u);
  EXPECT_EQ(set->ReadyOf(ends[0]), R | IPollSet::kFailed);
  set->Forget(ends[0]);
  ::close(ends[0]);
}

TEST_F(PollSet, ADescriptorThatCannotBePolledIsRefused) {
  Pipe pipe;
  EXPECT_FALSE(set->Watch(-1, R));
  const int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);  // regular files are not pollable
  ASSERT_GE(file, 0);
  EXPECT_FALSE(set->Watch(file, R));
  EXPECT_EQ(set->InterestOf(file), 0u);
  EXPECT_EQ(set->WatchedCount(), 0u);
  ::close(file);
}

TEST_F(PollSet, ADescriptorForgottenWhileReadyIsNoLongerReported) {
  Pipe first, second;
  ASSERT_TRUE(set->Watch(first.readEnd, R));
  ASSERT_TRUE(set->Watch(second.readEnd, R));
  first.Put();
  second.Put();
  ASSERT_EQ(set->Wait(kBoundMsec), 2u);

  // A step closes the first connection: forgotten, then closed.
  set->Forget(first.readEnd);
  EXPECT_EQ(set->ReadyOf(first.readEnd), 0u);
  ASSERT_EQ(set->Ready().size(), 1u);
  EXPECT_EQ(set->Ready()[0].descriptor, second.readEnd);
  const int number = first.readEnd;
  ::close(first.readEnd);
  first.readEnd = -1;

  // A new, quiet descriptor under the same number, in the same step: the
  // old readiness is not taken for it.
  Pipe fresh;  // the system gives the lowest free number, most likely that one
  if (fresh.readEnd != number) {
    ASSERT_EQ(::dup3(fresh.readEnd, number, O_CLOEXEC), number);
  } else {
    fresh.readEnd = -1;  // closed below, under its number
  }
  ASSERT_TRUE(set->Watch(number, R));
  EXPECT_EQ(set->ReadyOf(number), 0u);
  EXPECT_EQ(set->ReadyOf(second.readEnd), R);
  second.Take();
  EXPECT_EQ(set->Wait(0), 0u);
  fresh.Put();  // the number is watched for the new descriptor
  ASSERT_EQ(set->Wait(kBoundMsec), 1u);
  EXPECT_EQ(set->ReadyOf(number), R);
  set->Forget(number);
  ::close(number);
}

TEST(WaitTime, IsTheNearestDeadlineOffered) {
  TWaitTime none;
  EXPECT_EQ(none.Msec(), IPollSet::kForever);
  EXPECT_FALSE(none.IsNow());

  auto clock = std::make_shared<FakeClock>();
  clock->now = 0xFFFFFF00u;  // the 32-bit counter wraps before the settings timer ends
  FakeTimer frame(clock, 2000);
  FakeTimer settings(clock, 5000);
  clock->now += 1500;
  EXPECT_EQ(frame.GetRemainingMsec(), 500u);
  EXPECT_EQ(settings.GetRemainingMsec(), 3500u);

  // Whatever the order of offering, the nearest counts.
  TWaitTime wait;
  wait.Offer(settings);
  wait.Offer(IPollSet::kForever);
  wait.Offer(frame);
  wait.Offer(1000);
  EXPECT_EQ(wait.Msec(), 500u);

  clock->now += 500;  // the frame timer has expired
  EXPECT_EQ(frame.GetRemainingMsec(), 0u);
  TWaitTime due;
  due.Offer(settings);
  due.Offer(frame);
  EXPECT_TRUE(due.IsNow());
  EXPECT_EQ(settings.GetRemainingMsec(), 3000u);
}

TEST_F(PollSet, WaitsTheTimeOutWhenNothingIsReady) {
  Pipe quiet;
  ASSERT_TRUE(set->Watch(quiet.readEnd, R));
  TWaitTime wait;
  wait.Offer(30);
  wait.Offer(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(set->Wait(wait.Msec()), 0u);
  // Never shorter than the nearest deadline (a loaded machine may make it longer).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  // A wait with a time-out but nothing watched is a sleep.
  set->Forget(quiet.readEnd);
  EXPECT_EQ(set->Wait(1), 0u);
}

}  // namespace
