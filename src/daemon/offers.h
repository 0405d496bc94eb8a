#pragma once
// Files that failed because the API could not be reached, offered again
// once it can: their rows in the record say so, and an OfferSchedule says
// when. The daemon's loop owns one and alone calls it; an offer runs on an
// upload worker (the loop's `submit`) and comes back through Ended.
//
// The waiting files stay in the record, not here: a probe reads the few
// smallest of them, a round reads them in pages, oldest first, so that a
// hundred thousand waiting files cost no more memory than one page. A round
// keeps at most `maxOut` offers under way, leaving the other upload workers
// to new files.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "daemon/moment.h"
#include "daemon/offer_schedule.h"
#include "record/delivery_record.h"
#include "upload/uploader.h"

namespace velt::daemon {

// What Offers reads of the record: the rows of failed files, as
// record::DeliveryRecord's queries of the same names return them (see
// there). A seam, so that a test hands Offers rows held in memory. The
// loop's thread only.
class WaitingRows {
 public:
  virtual ~WaitingRows() = default;
  virtual base::Result<std::vector<record::Row>> FailedPage(
      upload::Delivery::Cause cause, std::int64_t atMostNs,
      const record::Row* after, std::size_t limit) = 0;
  virtual base::Result<std::vector<record::Row>> SmallestFailed(
      upload::Delivery::Cause cause, std::int64_t atMostNs,
      std::size_t limit) = 0;
  virtual base::Result<std::optional<std::int64_t>> EarliestFailed(
      upload::Delivery::Cause cause, std::int64_t afterNs) = 0;
  virtual base::Result<std::int64_t> CountFailed(
      upload::Delivery::Cause cause) = 0;
};

// A round of Offers: the files failed at or before `cutNs` whose cause is
// `cause`, in pages after `last`; first the unreachable ones, then the
// refused.
struct OfferRound {
  upload::Delivery::Cause cause = upload::Delivery::Cause::Unreachable;
  std::int64_t cutNs = 0;
  std::int64_t unreachableCutNs = 0;  // the cut of its unreachable files
  std::optional<record::Row> last;
  std::deque<record::Row> page;
  bool pageWasLast = false;  // no page after this one
  bool refused = false;      // it went on to the refused files
};

class Offers {
 public:
  using Clock = OfferSchedule::Clock;
  // Hands the offer of `row` to a worker, or says it cannot go now (its path
  // is under way, or no longer watched): false. `probe`: it is the probe's,
  // and Ended is told so.
  using Submit = std::function<bool(const record::Row& row, bool probe)>;

  // Rows per page of a round.
  static constexpr std::size_t kPageRows = 64;
  // Files a probe tries, smallest first, until one makes an exchange.
  static constexpr std::size_t kProbeCandidates = 16;

  // Offers the waiting files of `record`, which must outlive it.
  // `quarantineDir`: where the daemon's copies lie (empty: quarantine off).
  // Reads when the first waiting file becomes eligible, and whether refused
  // files wait for the run's first answer.
  // `eligibleAfter`: how long after its final failure a file is offered
  // again; `interval`: the probe's wait (OfferSchedule's when empty).
  Offers(record::DeliveryRecord& record, std::string quarantineDir,
         int maxOut, Submit submit, Moment now,
         std::chrono::nanoseconds eligibleAfter = OfferSchedule::kEligibleAfter,
         OfferSchedule::Interval interval = {});
  // The same with the rows of `waiting`, which must outlive it.
  Offers(WaitingRows& waiting, std::string quarantineDir, int maxOut,
         Submit submit, Moment now,
         std::chrono::nanoseconds eligibleAfter = OfferSchedule::kEligibleAfter,
         OfferSchedule::Interval interval = {});
  Offers(const Offers&) = delete;
  Offers& operator=(const Offers&) = delete;

  // An upload's attempt ended with an exchange: `answered` with an answer
  // not of the unreachable kind.
  void Exchanged(bool answered, Moment now);
  // A file's final failure was of the unreachable kind at `now`.
  void Waits(Moment now);
  // When Turn has something to do; none while nothing waits.
  std::optional<Clock::time_point> NextDeadline() const;
  // Starts what is due and hands out offers while fewer than maxOut are
  // under way.
  void Turn(Moment now);
  // The offer of `row` (the probe's when `probe`) came to `offered`: logs
  // it, removes the daemon's quarantine copy of a file now sent, and adds
  // the row that changed, if any, to `outcomes`.
  void Ended(const record::Row& row, bool probe,
             const upload::Uploader::Offered& offered, Moment now,
             std::vector<record::Row>& outcomes);
  // The path of the file of `row`.
  static std::string PathOf(const record::Row& row);
  // Starts nothing more: the run is stopping.
  void Stop() { stopped = true; }

 private:
  // Offers that owns `own`, the reads of a record.
  Offers(std::unique_ptr<WaitingRows> own, std::string quarantineDir,
         int maxOut, Submit submit, Moment now,
         std::chrono::nanoseconds eligibleAfter,
         OfferSchedule::Interval interval);

  // When a file that failed at `failedNs` is eligible, on the loop's clock.
  Clock::time_point eligibleAt(std::int64_t failedNs, Moment now) const;
  // The eligibility of the earliest file of `cause` failed after `afterNs`.
  std::optional<Clock::time_point> earliestAfter(std::int64_t afterNs,
                                                 Moment now);
  // The same, or `now` when none and refused files of an earlier run wait.
  std::optional<Clock::time_point> earliestWaiting(std::int64_t afterNs,
                                                   Moment now);
  void startProbe(Moment now);
  // Offers the next of the probe's candidates; false when none is left.
  bool probeNext();
  void startRound(Moment now);
  void feedRound(Moment now);
  // The next page of the round; false when there is none.
  bool nextPage();
  void endRound(Moment now);

  // The reads of the record, when Offers made them; none for a caller's.
  std::unique_ptr<WaitingRows> ownRows;
  WaitingRows& waiting;
  const std::string quarantineDir;
  const int maxOut;
  const Submit submit;
  const std::int64_t eligibleAfterNs;
  // Refused files that failed before it are offered once in this run.
  const std::int64_t startNs;

  OfferSchedule schedule;
  bool stopped = false;
  int out = 0;  // a round's offers under way
  // The probe's candidates not yet offered, while it is under way.
  std::optional<std::deque<record::Row>> probe;
  bool probeOut = false;  // the probe's offer is with a worker
  // Refused files offered in this run before the round's pass over them:
  // the probe's, and those an offer found refused (their rows keep the
  // time of their first failure, before the start). The pass leaves them
  // out, and they are let go once it is over.
  std::unordered_set<std::string> refusedInRun;
  std::optional<OfferRound> round;
};

}  // namespace velt::daemon
