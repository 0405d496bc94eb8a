#include "daemon/offers.h"

#include <limits>
#include <utility>

#include "base/log.h"
#include "upload/quarantine.h"

namespace velt::daemon {
namespace {

using base::Level;
using base::Log;
using Cause = upload::Delivery::Cause;

// The reads of a record, as it makes them.
class RecordRows final : public WaitingRows {
 public:
  explicit RecordRows(record::DeliveryRecord& record) : record(record) {}

  base::Result<std::vector<record::Row>> FailedPage(
      Cause cause, std::int64_t atMostNs, const record::Row* after,
      std::size_t limit) override {
    return record.FailedPage(cause, atMostNs, after, limit);
  }
  base::Result<std::vector<record::Row>> SmallestFailed(
      Cause cause, std::int64_t atMostNs, std::size_t limit) override {
    return record.SmallestFailed(cause, atMostNs, limit);
  }
  base::Result<std::optional<std::int64_t>> EarliestFailed(
      Cause cause, std::int64_t afterNs) override {
    return record.EarliestFailed(cause, afterNs);
  }
  base::Result<std::int64_t> CountFailed(Cause cause) override {
    return record.CountFailed(cause);
  }

 private:
  record::DeliveryRecord& record;
};

// Whether refused files of an earlier run wait for this one's first answer.
bool refusedWaiting(WaitingRows& waiting) {
  base::Result<std::int64_t> refused = waiting.CountFailed(Cause::Refused);
  return refused && *refused > 0;
}

// The text of the time `ns` (since the epoch), as the log writes times.
std::string timeText(std::int64_t ns) {
  std::timespec t{};
  t.tv_sec = static_cast<decltype(t.tv_sec)>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<decltype(t.tv_nsec)>(ns % 1'000'000'000);
  return base::FormatTime(t);
}

}  // namespace

Offers::Offers(record::DeliveryRecord& record, std::string quarantineDir,
               int maxOut, Submit submit, Moment now,
               std::chrono::nanoseconds eligibleAfter,
               OfferSchedule::Interval interval)
    : Offers(std::make_unique<RecordRows>(record), std::move(quarantineDir),
             maxOut, std::move(submit), now, eligibleAfter,
             std::move(interval)) {}

Offers::Offers(std::unique_ptr<WaitingRows> own, std::string quarantineDir,
               int maxOut, Submit submit, Moment now,
               std::chrono::nanoseconds eligibleAfter,
               OfferSchedule::Interval interval)
    : Offers(*own, std::move(quarantineDir), maxOut, std::move(submit), now,
             eligibleAfter, std::move(interval)) {
  // The object stays where it is: `waiting` still refers to it.
  ownRows = std::move(own);
}

Offers::Offers(WaitingRows& waiting, std::string quarantineDir, int maxOut,
               Submit submit, Moment now, std::chrono::nanoseconds eligibleAfter,
               OfferSchedule::Interval interval)
    : waiting(waiting),
      quarantineDir(std::move(quarantineDir)),
      maxOut(maxOut),
      submit(std::move(submit)),
      eligibleAfterNs(eligibleAfter.count()),
      startNs(now.RealNs),
      schedule(refusedWaiting(waiting), std::move(interval)) {
  schedule.Earliest(
      earliestWaiting(std::numeric_limits<std::int64_t>::min(), now));
}

std::string Offers::PathOf(const record::Row& row) {
  return row.Dir + "/" + row.Name;
}

Offers::Clock::time_point Offers::eligibleAt(std::int64_t failedNs,
                                            Moment now) const {
  return now.Steady + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::nanoseconds(failedNs + eligibleAfterNs -
                                                   now.RealNs));
}

std::optional<Offers::Clock::time_point> Offers::earliestAfter(
    std::int64_t afterNs, Moment now) {
  base::Result<std::optional<std::int64_t>> earliest =
      waiting.EarliestFailed(Cause::Unreachable, afterNs);
  // A record that cannot be read now offers nothing until it is read again.
  if (!earliest || !*earliest) return std::nullopt;
  return eligibleAt(**earliest, now);
}

std::optional<Offers::Clock::time_point> Offers::earliestWaiting(
    std::int64_t afterNs, Moment now) {
  std::optional<Clock::time_point> earliest = earliestAfter(afterNs, now);
  // Refused files of an earlier run are the probe when nothing else waits:
  // a server mended meanwhile takes them without waiting for another file.
  if (!earliest && schedule.RefusedWaiting()) earliest = now.Steady;
  return earliest;
}

void Offers::Exchanged(bool answered, Moment now) {
  if (!schedule.Exchanged(answered, now.Steady)) return;
  // The API went away: what a round had not offered waits for the probe,
  // with the files it offered in vain.
  round.reset();
  schedule.Earliest(
      earliestWaiting(std::numeric_limits<std::int64_t>::min(), now));
}

void Offers::Waits(Moment now) {
  schedule.Waits(eligibleAt(now.RealNs, now));
}

std::optional<Offers::Clock::time_point> Offers::NextDeadline() const {
  if (stopped) return std::nullopt;
  return schedule.NextDeadline();
}

void Offers::Turn(Moment now) {
  if (stopped) return;
  switch (schedule.TakeDue(now.Steady)) {
    case OfferSchedule::Work::Probe:
      startProbe(now);
      break;
    case OfferSchedule::Work::Round:
      startRound(now);
      break;
    case OfferSchedule::Work::None:
      break;
  }
  feedRound(now);
}

void Offers::startProbe(Moment now) {
  base::Result<std::vector<record::Row>> smallest = waiting.SmallestFailed(
      Cause::Unreachable, now.RealNs - eligibleAfterNs, kProbeCandidates);
  if (smallest && smallest->empty() && schedule.RefusedWaiting()) {
    smallest =
        waiting.SmallestFailed(Cause::Refused, startNs - 1, kProbeCandidates);
  }
  probe.emplace();
  if (smallest) {
    for (record::Row& row : *smallest) probe->push_back(std::move(row));
  }
  if (!probeNext()) {
    probe.reset();
    if (schedule.ProbeEnded(std::nullopt, now.Steady) ==
        OfferSchedule::Work::Round) {
      startRound(now);
    }
  }
}

bool Offers::probeNext() {
  while (!probe->empty()) {
    record::Row row = std::move(probe->front());
    probe->pop_front();
    if (submit(row, true)) {
      // A refused file is offered once in a run: the round passes it over.
      if (row.FailedAs == Cause::Refused) refusedInRun.insert(PathOf(row));
      probeOut = true;
      return true;
    }
  }
  return false;
}

void Offers::startRound(Moment now) {
  round.emplace();
  round->cutNs = now.RealNs - eligibleAfterNs;
  round->unreachableCutNs = round->cutNs;
}

bool Offers::nextPage() {
  if (round->pageWasLast) return false;
  base::Result<std::vector<record::Row>> page =
      waiting.FailedPage(round->cause, round->cutNs,
                         round->last ? &*round->last : nullptr, kPageRows);
  // A page that cannot be read ends the round; the next one reads anew.
  if (!page || page->empty()) return false;
  round->pageWasLast = page->size() < kPageRows;
  round->last = page->back();
  for (record::Row& row : *page) round->page.push_back(std::move(row));
  return true;
}

void Offers::feedRound(Moment now) {
  while (round && !stopped && out < maxOut) {
    if (round->page.empty() && !nextPage()) {
      if (round->cause == Cause::Unreachable && schedule.RefusedWaiting()) {
        // Then the files the API refused before this run, once.
        const std::int64_t unreachableCut = round->unreachableCutNs;
        round.emplace();
        round->cause = Cause::Refused;
        round->cutNs = startNs - 1;
        round->unreachableCutNs = unreachableCut;
        round->refused = true;
        continue;
      }
      endRound(now);
      return;
    }
    record::Row row = std::move(round->page.front());
    round->page.pop_front();
    if (round->refused && refusedInRun.contains(PathOf(row))) continue;
    if (submit(row, false)) ++out;
  }
}

void Offers::endRound(Moment now) {
  // Files that failed after the round's cut become eligible later; those it
  // could not offer (under way, changed) go their own way meanwhile.
  const std::int64_t cut = round->unreachableCutNs;
  const bool refused = round->refused;
  round.reset();
  if (refused) refusedInRun.clear();  // no other pass in this run
  schedule.RoundEnded(earliestAfter(cut, now), refused);
}

void Offers::Ended(const record::Row& row, bool byProbe,
                   const upload::Uploader::Offered& offered, Moment now,
                   std::vector<record::Row>& outcomes) {
  const std::string path = PathOf(row);
  const upload::Delivery& ended = offered.Ended;
  if (ended.Final == upload::Delivery::Outcome::Uploaded && ended.File) {
    Log(Level::Info, "Sent a file that had failed",
        {{"file", path}, {"failed_at", timeText(row.AtNs)}});
    record::Row sent = record::RowOf(row.Dir, row.Name, *ended.File);
    sent.Digest = ended.Digest;
    sent.Outcome = record::Outcome::Uploaded;
    outcomes.push_back(std::move(sent));
    if (row.Copied && row.Outcome == record::Outcome::Quarantined &&
        !quarantineDir.empty()) {
      upload::RemoveOwnCopy(quarantineDir, path, *row.Copied);
    }
  } else if (ended.FailedAs && ended.FailedAs != row.FailedAs) {
    // Refused, or unreadable now: no longer a file that waits for the API.
    if (ended.FailedAs == Cause::Refused && schedule.RefusedWaiting()) {
      refusedInRun.insert(path);
    }
    record::Row failed = row;
    failed.FailedAs = ended.FailedAs;
    outcomes.push_back(std::move(failed));
  }

  if (!byProbe) {
    --out;
    if (offered.Answered) Exchanged(*offered.Answered, now);
    return;
  }
  probeOut = false;
  if (!offered.Answered && !stopped && probe && probeNext()) return;
  probe.reset();
  if (offered.Answered == false) {
    base::Result<std::int64_t> count = waiting.CountFailed(Cause::Unreachable);
    // A probe's file of another cause counts too: its row, now of the
    // unreachable kind, is written at the end of the turn.
    const bool turned = row.FailedAs != Cause::Unreachable;
    Log(Level::Warn, "Files are waiting for the API",
        {{"count", (count ? *count : 0) + (turned ? 1 : 0)},
         {"error", offered.Err.Text()}});
  }
  if (schedule.ProbeEnded(offered.Answered, now.Steady) ==
      OfferSchedule::Work::Round) {
    startRound(now);
  }
}

}  // namespace velt::daemon
