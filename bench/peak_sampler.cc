/*
 * A background thread appends one pair of thread count and memory size per round; Finish reduces
 * the pairs to their maxima. The list has no lock: the join in Finish hands it over, so Lines must
 * come after Finish.
 */
#include "bench/peak_sampler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testutil/process_stats.h"

namespace velt::bench {
namespace {

constexpr std::chrono::milliseconds kEvery{100};
constexpr int kMaxSamples = 6000;  // 10 minutes

}  // namespace

PeakSampler::PeakSampler(pid_t pid)
    : thread([this, pid](std::stop_token stop) { run(stop, pid); }) {}

std::tuple<long, long, long> PeakSampler::Finish() {
  thread.request_stop();
  // Once joined, the thread is no longer joinable, so a repeated call skips this and returns the
  // same figures.
  if (thread.joinable()) thread.join();
  long threads = 0, rss = 0;
  for (const auto& [t, r] : samples) {
    threads = std::max(threads, t);
    rss = std::max(rss, r);
  }
  return {threads, rss, static_cast<long>(samples.size())};
}

std::vector<std::string> PeakSampler::Lines() const {
  std::vector<std::string> lines;
  for (const auto& [t, r] : samples)
    lines.push_back(std::to_string(t) + " " + std::to_string(r));
  return lines;
}

void PeakSampler::run(std::stop_token stop, pid_t pid) {
  std::mutex mu;
  std::condition_variable_any never;
  for (int i = 0; i < kMaxSamples && !stop.stop_requested(); ++i) {
    const testutil::ProcessStats s = testutil::StatsOf(pid);
    if (s.Threads < 0) break;
    samples.emplace_back(s.Threads, std::max(0L, s.RssKib));
    // Wakes early when Finish asks the thread to stop.
    std::unique_lock lock(mu);
    // The predicate never holds, so the wait ends after 100 ms or on a stop request.
    never.wait_for(lock, stop, kEvery, [] { return false; });
  }
}

}  // namespace velt::bench
