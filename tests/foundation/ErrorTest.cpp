/*
 * Tests Error, a handle to a reference-counted ErrorData record whose next field points at the
 * record of its cause. Copying or assigning a handle shares one record and raises refCount, and
 * destroying a handle lowers it. AddSubError changes the cause in place only when the record is
 * unshared; on a shared record it first gives the handle a record of its own. Count reads refCount
 * through Record() so each test can see who holds a record.
 */
#include "foundation/Error.h"

#include <gtest/gtest.h>

namespace {

uint32_t Count(Error const& e) { return e.Record()->refCount; }

TEST(Error, SuccessAndFailureCodes) {
  Error ok(0);
  EXPECT_EQ(ok.Code(), 0u);
  EXPECT_EQ(static_cast<unsigned long>(ok), 0u);
  ASSERT_NE(ok.Record(), nullptr);
  Error fail(20001);
  EXPECT_EQ(static_cast<unsigned long>(fail), 20001u);
  EXPECT_EQ(Error(0xFFFFFFFFul).Code(), 0xFFFFFFFFu);
}

TEST(Error, CopiesShareOneRecord) {
  Error a(19001);
  a.AddSubError(Error(2));
  {
    Error b(a);
    EXPECT_EQ(b.Record(), a.Record());
    EXPECT_EQ(Count(a), 2u);
  }
  EXPECT_EQ(Count(a), 1u);
  EXPECT_EQ(a.Code(), 19001u);
  EXPECT_EQ(a.SubCode(), 2u);
}

TEST(Error, AssignmentSharesAndReleases) {
  Error a(1);
  Error& self = a;
  // Self-assignment must leave the count at 1; releasing the old record before taking the new one
  // would free the record that is being assigned.
  a = self;
  EXPECT_EQ(Count(a), 1u);
  EXPECT_EQ(a.Code(), 1u);

  Error b(2);
  a = b;  // a's old record is freed (the sanitizer build checks it)
  EXPECT_EQ(a.Record(), b.Record());
  EXPECT_EQ(Count(b), 2u);
}

TEST(Error, AddSubErrorOnUnsharedRecordReplacesTheCause) {
  Error keptCause(5);
  Error e(27002);
  e.AddSubError(keptCause);
  EXPECT_EQ(Count(keptCause), 2u);
  ErrorData const* record = e.Record();
  e.AddSubError(Error(7));
  EXPECT_EQ(e.Record(), record);  // same record, new cause
  EXPECT_EQ(e.SubCode(), 7u);
  EXPECT_EQ(Count(keptCause), 1u);  // the old cause lost its reference
}

TEST(Error, AddSubErrorOnSharedRecordCopiesIt) {
  Error a(20025);
  a.AddSubError(Error(3));
  Error copy(a);
  // The record has two holders here, so a gets a fresh record with the same code and cause 4,
  // while copy keeps cause 3 and becomes the sole holder again.
  a.AddSubError(Error(4));
  EXPECT_NE(a.Record(), copy.Record());
  EXPECT_EQ(a.Code(), 20025u);
  EXPECT_EQ(a.SubCode(), 4u);
  EXPECT_EQ(copy.SubCode(), 3u);
  EXPECT_EQ(Count(copy), 1u);
}

TEST(Error, AttachingItselfMakesNoCycle) {
  Error e(9);
  ErrorData const* former = e.Record();
  // e is both the target and the cause, so a new record is made whose next is the former record,
  // and the former record's own next stays null, so the chain ends.
  e.AddSubError(e);
  EXPECT_NE(e.Record(), former);
  EXPECT_EQ(e.Record()->next, former);
  EXPECT_EQ(former->next, nullptr);
  EXPECT_EQ(e.Code(), 9u);
  EXPECT_EQ(e.SubCode(), 9u);
}

TEST(Error, ZeroCauseIsStillAttached) {
  Error e(20001);
  e.AddSubError(Error(0));
  ASSERT_NE(e.Record()->next, nullptr);
  EXPECT_EQ(e.SubCode(), 0u);
}

TEST(Error, SharedCauseSurvivesTheChain) {
  Error cause(2);
  {
    Error e(1);
    e.AddSubError(cause);
    EXPECT_EQ(Count(cause), 2u);
  }
  EXPECT_EQ(Count(cause), 1u);
}

TEST(Error, LongChainIsFreedWithoutRecursion) {
  Error chain(0);
  // Each pass puts the current chain behind a new record, so after the loop the chain is a million
  // and one records deep with the newest code first.
  for (int i = 1; i <= 1000000; ++i) {
    Error outer(static_cast<unsigned long>(i));
    outer.AddSubError(chain);
    chain = outer;
  }
  EXPECT_EQ(chain.Code(), 1000000u);
  // Destruction at scope end walks a million records; a recursive release
  // would overflow the stack here.
}

}  // namespace
