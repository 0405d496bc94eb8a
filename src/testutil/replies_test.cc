/*
 * Tests the random fault handler and the weights parser without a network: the handler is called
 * directly with a made-up request head. Whole sequences are compared through KindOf, while the
 * fields that make up each kind of reply are checked one by one. Parser results are turned into
 * text, so that success and failure fit one table.
 */
#include "testutil/replies.h"

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace velt::testutil {
namespace {

// The calls run one after another, so the result is the handler's sequence of choices. The length
// in the head shapes reset replies but has no influence on the choice.
std::vector<FaultKind> draws(const Receiver::HeadHandler& handler, int n) {
  ReceivedRequest head;
  head.Headers = {{"Content-Length", "1001"}};
  std::vector<FaultKind> out;
  for (int i = 0; i < n; ++i) out.push_back(KindOf(handler(head)));
  return out;
}

TEST(RepliesTest, RandomFaultsFollowSeedAndWeights) {
  const FaultWeights weights{.Ok = 6, .ServerError = 2, .Reset = 1, .Hang = 1};
  const std::vector<FaultKind> first = draws(RandomFaults(weights, 7), 2000);
  // Each RandomFaults call makes a new generator, so this sequence starts from the beginning
  // again.
  EXPECT_EQ(first, draws(RandomFaults(weights, 7), 2000));
  EXPECT_NE(first, draws(RandomFaults(weights, 8), 2000));
  std::map<FaultKind, int> counts;
  for (FaultKind k : first) ++counts[k];
  // Generous bounds around 1200, 400, 200 and 200.
  EXPECT_GT(counts[FaultKind::Ok], 1000);
  EXPECT_GT(counts[FaultKind::ServerError], 250);
  EXPECT_GT(counts[FaultKind::Reset], 100);
  EXPECT_GT(counts[FaultKind::Hang], 100);

  // Weights of 0 must never be drawn, which leaves a single possible kind for all 100 requests.
  const std::vector<FaultKind> onlyErrors =
      draws(RandomFaults({.Ok = 0, .ServerError = 1}, 1), 100);
  EXPECT_EQ(std::vector<FaultKind>(100, FaultKind::ServerError), onlyErrors);
}

TEST(RepliesTest, RandomFaultsShapeEachKind) {
  ReceivedRequest head;
  head.Headers = {{"Content-Length", "1001"}};
  struct Case {
    FaultWeights weights;
    FaultKind want;
  };
  // Ok is 1 by default, so the other cases set it to 0; each case then has one possible outcome,
  // whatever the seed.
  const Case kCases[] = {
      {{.Ok = 1}, FaultKind::Ok},
      {{.Ok = 0, .ServerError = 1}, FaultKind::ServerError},
      {{.Ok = 0, .Reset = 1}, FaultKind::Reset},
      {{.Ok = 0, .Hang = 1, .HangFor = std::chrono::seconds(3)},
       FaultKind::Hang},
  };
  for (const Case& c : kCases) {
    const Reply r = RandomFaults(c.weights, 1)(head);
    EXPECT_EQ(c.want, KindOf(r));
    switch (c.want) {
      case FaultKind::Ok:
        EXPECT_EQ(200, r.Status);
        break;
      case FaultKind::ServerError:
        EXPECT_EQ(500, r.Status);
        break;
      case FaultKind::Reset:
        // Half of 1001 rounds down to 500. An unset value turns into 0 and fails here.
        EXPECT_EQ(500u, r.ResetAfterBytes.value_or(0));
        break;
      case FaultKind::Hang:
        EXPECT_EQ(std::chrono::seconds(3), r.HoldFor);
        break;
    }
  }
}

TEST(RepliesTest, ParseFaultWeights) {
  struct Case {
    const char* in;
    const char* want;  // the weights and HangFor in seconds, "" for a failure
  };
  // "1, 2,3,4" fails because from_chars doesn't skip the space, and "0,0,0,0" because nothing
  // could be drawn from it.
  const Case kCases[] = {
      {"90,5,4,1", "90 5 4 1 9"},
      {"0,0,0,3", "0 0 0 3 9"},
      {"0,0,0,0", ""},
      {"1,2,3", ""},
      {"1,2,3,4,5", ""},
      {"1,-2,3,4", ""},
      {"1, 2,3,4", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    // The 9 seconds aren't in the input, so finding them in the result shows that HangFor is taken
    // over from the defaults.
    const base::Result<FaultWeights> got =
        ParseFaultWeights(c.in, {.HangFor = std::chrono::seconds(9)});
    std::string text;
    if (got) {
      text = std::to_string(got->Ok) + " " + std::to_string(got->ServerError) +
             " " + std::to_string(got->Reset) + " " +
             std::to_string(got->Hang) + " " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(got->HangFor)
                     .count());
    }
    EXPECT_EQ(c.want, text);
  }
}

}  // namespace
}  // namespace velt::testutil
