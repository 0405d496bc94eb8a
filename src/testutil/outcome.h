#pragma once
// Expectations on an Error or a Result that print the error's text when they
// fail, and read the same way for both (an Error is true on failure, a Result
// on success, a trap in every hand-written assertion):
//
//   ASSERT_TRUE(Succeeded(cfg));   // prints "cfg failed: open ...: ..."
//   EXPECT_TRUE(Failed(err));      // prints "err succeeded"

#include "base/error.h"
#include "gtest/gtest.h"

namespace velt::testutil {

inline ::testing::AssertionResult Succeeded(const base::Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << err.Text();
}

template <typename T>
::testing::AssertionResult Succeeded(const base::Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << result.error().Text();
}

inline ::testing::AssertionResult Failed(const base::Error& err) {
  if (err) return ::testing::AssertionSuccess() << err.Text();
  return ::testing::AssertionFailure() << "succeeded";
}

template <typename T>
::testing::AssertionResult Failed(const base::Result<T>& result) {
  if (!result) return ::testing::AssertionSuccess() << result.error().Text();
  return ::testing::AssertionFailure() << "succeeded";
}

}  // namespace velt::testutil
