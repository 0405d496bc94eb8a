/*
 * Checks that a token's state, reason and stop callbacks change at the first Cancel and stay put
 * at a second one, and that a cancelled error is known by a flag in its chain, not by its text.
 */
#include "base/cancel.h"

#include <stop_token>

#include "gtest/gtest.h"

namespace velt::base {
namespace {

TEST(CancelTokenTest, FreshIsNotCancelled) {
  CancelToken cancel;
  EXPECT_FALSE(cancel.Cancelled());
  EXPECT_EQ("", cancel.Reason());
  EXPECT_FALSE(cancel.StopToken().stop_requested());
}

TEST(CancelTokenTest, CancelSetsStateAndReason) {
  CancelToken cancel;
  cancel.Cancel();
  EXPECT_TRUE(cancel.Cancelled());
  EXPECT_EQ("context canceled", cancel.Reason());
  EXPECT_TRUE(cancel.StopToken().stop_requested());
  cancel.Cancel();
  EXPECT_TRUE(cancel.Cancelled());
  EXPECT_EQ("context canceled", cancel.Reason());
}

TEST(CancelTokenTest, StopCallbacksRunOnce) {
  CancelToken cancel;
  int before = 0;
  // Registered before Cancel, so it runs inside that call; the second Cancel must leave the count
  // at 1.
  std::stop_callback early(cancel.StopToken(), [&] { ++before; });
  EXPECT_EQ(0, before);
  cancel.Cancel();
  EXPECT_EQ(1, before);
  cancel.Cancel();
  EXPECT_EQ(1, before);

  int after = 0;
  // The stop was already requested, so the constructor itself runs the callback.
  std::stop_callback late(cancel.StopToken(), [&] { ++after; });
  EXPECT_EQ(1, after);
}

TEST(CancelTokenTest, CancelledErrorKeepsItsKindThroughWraps) {
  const Error err = Error::Wrap("post file", CancelledError());
  EXPECT_TRUE(err.IsCancelled());
  EXPECT_EQ("post file: context canceled", err.Text());
  // The text alone does not make a cancellation.
  EXPECT_FALSE(Error::New("context canceled").IsCancelled());
  EXPECT_FALSE(Error::FromErrno("read x", 5).IsCancelled());
  EXPECT_FALSE(Error().IsCancelled());
}

}  // namespace
}  // namespace velt::base
