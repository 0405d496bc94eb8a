/*
 * Pins how HTTP statuses and transport failures map to a Delivery cause, and how a cause tells
 * whether the API answered. Each test walks a table under a SCOPED_TRACE, so a failing row can be
 * found by its number. Answers and errors are built in place, with no network or file involved.
 */
#include "upload/failure_cause.h"

#include "gtest/gtest.h"

namespace velt::upload {
namespace {

using Cause = Delivery::Cause;
using platform::PostFailure;

TEST(FailureCauseTest, FinalAnswers) {
  struct Case {
    long status;
    std::optional<Cause> want;
  };
  // Rows sit on both sides of the borders: 299 and 300, 499 and 500, 599 and 600, with 402, 404
  // and 407 beside the 4xx statuses that count as Unreachable.
  const Case kCases[] = {
      {200, std::nullopt},       {204, std::nullopt},
      {299, std::nullopt},       {300, Cause::Refused},
      {301, Cause::Refused},     {304, Cause::Refused},
      {400, Cause::Refused},     {401, Cause::Unreachable},
      {402, Cause::Refused},     {403, Cause::Unreachable},
      {404, Cause::Refused},     {407, Cause::Refused},
      {408, Cause::Unreachable}, {413, Cause::Refused},
      {415, Cause::Refused},     {422, Cause::Refused},
      {429, Cause::Unreachable}, {499, Cause::Refused},
      {500, Cause::Unreachable}, {503, Cause::Unreachable},
      {599, Cause::Unreachable}, {600, Cause::Refused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(c.want, CauseOfStatus(c.status));
    // An answer decides whatever else the exchange says.
    platform::HttpAnswer answer;
    answer.StatusCode = c.status;
    EXPECT_EQ(c.want, CauseOfExchange(answer, PostFailure::None));
    // Cancelled alone would give no cause, so a 404 still wanting Refused here proves the answer
    // is looked at before the failure.
    EXPECT_EQ(c.want, CauseOfExchange(answer, PostFailure::Cancelled));
  }
}

TEST(FailureCauseTest, NoFinalAnswer) {
  struct Case {
    PostFailure failure;
    std::optional<Cause> want;
  };
  const Case kCases[] = {
      {PostFailure::Transport, Cause::Unreachable},
      {PostFailure::RedirectLimit, Cause::Refused},
      {PostFailure::BodyRead, Cause::Unreadable},
      {PostFailure::Cancelled, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.failure));
    EXPECT_EQ(c.want,
              CauseOfExchange(base::Error::New("Post \"u\": x"), c.failure));
  }
}

TEST(FailureCauseTest, Answered) {
  struct Case {
    bool succeeded;
    std::optional<Cause> cause;
    std::optional<bool> want;
  };
  const Case kCases[] = {
      {true, std::nullopt, true},
      {false, Cause::Refused, true},
      {false, Cause::Unreachable, false},
      {false, Cause::Unreadable, std::nullopt},
      {false, std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    // A row without a cause borrows Unreadable's number; the 10 added for success keeps the first
    // row apart.
    SCOPED_TRACE(static_cast<int>(c.cause.value_or(Cause::Unreadable)) +
                 (c.succeeded ? 10 : 0));
    EXPECT_EQ(c.want, AnsweredGiven(c.succeeded, c.cause));
  }
}

}  // namespace
}  // namespace velt::upload
