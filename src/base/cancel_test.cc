#include "base/cancel.h"

#include <stop_token>

#include "gtest/gtest.h"

namespace velt::base {
namespace {

TEST(CancelTokenTest, FreshIsNotCancelled) {
  CancelToken token;
  EXPECT_FALSE(token.Cancelled());
  EXPECT_EQ("", token.Reason());
  EXPECT_FALSE(token.StopToken().stop_requested());
}

TEST(CancelTokenTest, CancelSetsStateAndReason) {
  CancelToken token;
  token.Cancel();
  EXPECT_TRUE(token.Cancelled());
  EXPECT_EQ("context canceled", token.Reason());
  EXPECT_TRUE(token.StopToken().stop_requested());
  token.Cancel();
  EXPECT_TRUE(token.Cancelled());
  EXPECT_EQ("context canceled", token.Reason());
}

TEST(CancelTokenTest, StopCallbacksRunOnce) {
  CancelToken token;
  int before = 0;
  std::stop_callback early(token.StopToken(), [&] { ++before; });
  EXPECT_EQ(0, before);
  token.Cancel();
  EXPECT_EQ(1, before);
  token.Cancel();
  EXPECT_EQ(1, before);

  int after = 0;
  std::stop_callback late(token.StopToken(), [&] { ++after; });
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
