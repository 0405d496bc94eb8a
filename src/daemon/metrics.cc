/*
 * Keeps a run's figures in a prometheus-cpp registry and hands them as text to the write callback.
 * The event methods move a figure or mark the record as changed, and flag that there is something
 * to write. Start, Turn and Stop end in write, which refreshes the waiting gauges if the record
 * changed and then serializes through Text. The flags and the last write time are plain members
 * without a lock, so calls must not overlap.
 */
#include "daemon/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/build_info.h"
#include "base/log.h"

namespace velt::daemon {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Registry;

// A double cannot hold a present-day count of nanoseconds exactly: near 1.77e18 neighbouring
// values lie 256 apart, so the result is good to under a microsecond. 1'767'513'000'500'000'000
// gives 1767513000.5.
double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// The registry owns the family and the family its series, so references to either stay good as
// long as the registry lives.
Family<Counter>& counters(Registry& registry, const char* name,
                          const char* help) {
  return BuildCounter().Name(name).Help(help).Register(registry);
}

Family<Gauge>& gauges(Registry& registry, const char* name, const char* help) {
  return BuildGauge().Name(name).Help(help).Register(registry);
}

const char* stateName(Metrics::RecordState state) {
  switch (state) {
    case Metrics::RecordState::Sound:
      return "sound";
    case Metrics::RecordState::None:
      return "none";
    case Metrics::RecordState::NewAfterDamage:
      return "new_after_damage";
  }
  return "";
}

}  // namespace

// Makes the series up front, so that the file shows a figure at 0 before its first event and the
// event methods need only a stored pointer. Names, help texts and order all reach the file.
Metrics::Metrics(std::string path, Write write, ReadWaiting readWaiting,
                 RecordState record, std::int64_t startNs,
                 Clock::duration every)
    : path(std::move(path)),
      writeFile(std::move(write)),
      readWaiting(std::move(readWaiting)),
      every(every),
      registry(std::make_unique<Registry>()) {
  Registry& r = *registry;
  Family<Counter>& sent =
      counters(r, "velt_connect_files_sent_total",
               "Files delivered (a 2xx answer) since the daemon started, by "
               "watched directory.");
  sentPdf = &sent.Add({{"kind", "pdf"}});
  sentJson = &sent.Add({{"kind", "json"}});
  sentAfterFailure =
      &counters(r, "velt_connect_files_sent_after_failure_total",
                "Files delivered when offered again after they had failed.")
           .Add({});
  attemptsFailed =
      &counters(r, "velt_connect_upload_attempts_failed_total",
                "Upload attempts that failed, offers of waiting files "
                "included.")
           .Add({});
  quarantined = &counters(r, "velt_connect_files_quarantined_total",
                          "Files whose attempts all failed and whose copy "
                          "went to the quarantine directory.")
                     .Add({});
  Family<Gauge>& waiting =
      gauges(r, "velt_connect_files_waiting",
             "Files of the watched directories not delivered, by why their "
             "last attempt failed.");
  waitingUnreachable = &waiting.Add({{"cause", "unreachable"}});
  waitingRefused = &waiting.Add({{"cause", "refused"}});
  waitingUnreadable = &waiting.Add({{"cause", "unreadable"}});
  oldestWaiting =
      &gauges(r, "velt_connect_oldest_waiting_failure_timestamp_seconds",
              "When the earliest final failure of a waiting file came (Unix "
              "time); 0 when none waits.")
           .Add({});
  lastSent = &gauges(r, "velt_connect_last_sent_timestamp_seconds",
                     "When the last file was delivered (Unix time); 0 until "
                     "the first file of this run.")
                  .Add({});
  reachable = &gauges(r, "velt_connect_api_reachable",
                      "1 while the API is believed to answer, else 0.")
                   .Add({});
  Family<Gauge>& states =
      gauges(r, "velt_connect_record_state",
             "1 for the state of the record of deliveries in this run: "
             "sound, none (the run has no record) or new_after_damage.");
  // Each state gets a series and the one that holds is 1: with NewAfterDamage, sound and none
  // stand at 0. The state is fixed for the run, so no pointer is kept.
  for (RecordState state : {RecordState::Sound, RecordState::None,
                            RecordState::NewAfterDamage}) {
    states.Add({{"state", stateName(state)}}).Set(state == record ? 1 : 0);
  }
  gauges(r, "velt_connect_start_time_seconds",
         "When the daemon started (Unix time).")
      .Add({})
      .Set(seconds(startNs));
  running = &gauges(r, "velt_connect_running",
                    "1 while the daemon runs; 0 once it has stopped.")
                 .Add({});
  running->Set(1);
  gauges(r, "velt_connect_build_info",
         "The daemon's version and processor architecture; always 1.")
      .Add({{"version", base::kVersion}, {"architecture", base::kArch}})
      .Set(1);
}

// Defined here because the header only declares Registry, and destroying the unique_ptr needs the
// complete type.
Metrics::~Metrics() = default;

void Metrics::Sent(bool pdf, std::int64_t atNs, bool afterFailure) {
  (pdf ? sentPdf : sentJson)->Increment();
  if (afterFailure) sentAfterFailure->Increment();
  lastSent->Set(seconds(atNs));
  changed = true;
}

void Metrics::AttemptFailed() {
  attemptsFailed->Increment();
  changed = true;
}

void Metrics::Quarantined() {
  quarantined->Increment();
  changed = true;
}

// The gauge itself is the remembered belief; 0 and 1 are exact as doubles, so comparing with ==
// works. It starts at 0: a first exchange without an answer changes nothing and causes no write.
void Metrics::Exchanged(bool answered) {
  const double now = answered ? 1 : 0;
  if (reachable->Value() == now) return;
  reachable->Set(now);
  changed = true;
}

void Metrics::RecordChanged() {
  waitingChanged = true;
  changed = true;
}

void Metrics::Start(Clock::time_point now) {
  lastWrite = now;
  write();
}

std::optional<Metrics::Clock::time_point> Metrics::NextDeadline() const {
  if (!changed || !lastWrite) return std::nullopt;
  return *lastWrite + every;
}

void Metrics::Turn(Clock::time_point now) {
  // Due at exactly lastWrite + every, the time NextDeadline gives; with <= a loop woken at that
  // instant would write nothing and be given the same time again.
  if (!changed || (lastWrite && now < *lastWrite + every)) return;
  lastWrite = now;
  write();
}

// Heeds neither the change flag nor the interval. The gauge has to be set first, as write
// serializes the figures as they stand.
void Metrics::Stop() {
  running->Set(0);
  write();
}

std::string Metrics::Text() const {
  std::vector<prometheus::MetricFamily> families = registry->Collect();
  // A family keeps its series in a hash table, whose order differs between
  // builds: the file lists them in the order of their labels.
  for (prometheus::MetricFamily& family : families) {
    // Collect returned copies, so the sort leaves the registry as it is. Labels compare by name,
    // then by value: json comes before pdf.
    std::sort(family.metric.begin(), family.metric.end(),
              [](const prometheus::ClientMetric& a,
                 const prometheus::ClientMetric& b) { return a.label < b.label; });
  }
  return prometheus::TextSerializer().Serialize(families);
}

void Metrics::write() {
  changed = false;
  // Clears the flag while testing it, so many record changes between two writes cost one read.
  if (std::exchange(waitingChanged, false)) {
    if (base::Result<Waiting> now = readWaiting()) {
      waitingUnreachable->Set(static_cast<double>(now->Unreachable));
      waitingRefused->Set(static_cast<double>(now->Refused));
      waitingUnreadable->Set(static_cast<double>(now->Unreadable));
      oldestWaiting->Set(now->OldestNs ? seconds(*now->OldestNs) : 0);
    } else {
      waitingChanged = true;  // read again at the next write
    }
  }
  base::Error err = writeFile(Text());
  // A successful write returns before warned is touched, so only a failure uses up the run's one
  // warning.
  if (!err || std::exchange(warned, true)) return;
  base::Log(base::Level::Warn, "Failed to write metrics file",
            {{"path", path}, {"error", err.Text()}});
}

}  // namespace velt::daemon
