/*
 * The sampling loop on its own thread and Total on the caller's both go through sample, which
 * reads /proc into a local map and then merges it into last and retired under mu. Finish ends the
 * loop first and sets finished after that; from then on sample changes nothing, so Total keeps
 * giving the same sum.
 */
#include "bench/switch_counter.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <string_view>

#include "testutil/file_contents.h"

namespace velt::bench {
namespace {

constexpr std::chrono::milliseconds kEvery{100};
constexpr int kMaxSamples = 6000;  // 10 minutes

// The number after "`key`:" in a /proc status text; 0 when absent.
long long fieldOf(std::string_view status, std::string_view key) {
  const std::size_t at = status.find(key);
  if (at == std::string_view::npos) return 0;
  std::size_t from = at + key.size();
  while (from < status.size() &&
         (status[from] == ':' || status[from] == ' ' || status[from] == '\t'))
    ++from;
  long long n = 0;
  std::from_chars(status.data() + from, status.data() + status.size(), n);
  return n;
}

}  // namespace

SwitchCounter::SwitchCounter(pid_t pid)
    : pid(pid), thread([this](std::stop_token stop) { run(stop); }) {}

void SwitchCounter::sample() {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  std::map<pid_t, long long> seen;
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t tid = 0;
    std::from_chars(name.data(), name.data() + name.size(), tid);
    const std::string status = testutil::ReadAll(it->path() / "status");
    if (tid <= 0 || status.empty()) continue;  // it ended meanwhile
    // The leading line feed ties each key to the start of a line; without it, a search for the
    // voluntary count could match inside the nonvoluntary one.
    seen[tid] = fieldOf(status, "\nvoluntary_ctxt_switches") +
                fieldOf(status, "\nnonvoluntary_ctxt_switches");
  }
  std::scoped_lock lock(mu);
  if (finished) return;
  // Ids missing from this pass keep their entry, so ended threads still count. With 500 kept and
  // 20 read, retired grows by 500 and the entry becomes 20, 520 together.
  for (const auto& [tid, n] : seen) {
    long long& kept = last[tid];
    // Fewer than before: a new thread that got the id of one that ended.
    if (n < kept) retired += kept;
    kept = n;
  }
}

long long SwitchCounter::Total() {
  sample();
  std::scoped_lock lock(mu);
  long long sum = retired;
  for (const auto& [tid, n] : last) sum += n;
  return sum;
}

long SwitchCounter::Threads() const {
  std::scoped_lock lock(mu);
  return static_cast<long>(last.size());
}

void SwitchCounter::Finish() {
  thread.request_stop();
  // Joined before mu is taken: the loop locks mu in sample, so joining while holding it could
  // deadlock.
  if (thread.joinable()) thread.join();
  std::scoped_lock lock(mu);
  finished = true;
}

void SwitchCounter::run(std::stop_token stop) {
  std::mutex waitMu;
  std::condition_variable_any never;
  for (int i = 0; i < kMaxSamples && !stop.stop_requested(); ++i) {
    sample();
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) break;
    // Wakes early when Finish asks the thread to stop.
    std::unique_lock lock(waitMu);
    // The constant predicate sends a spurious wake-up back to waiting.
    never.wait_for(lock, stop, kEvery, [] { return false; });
  }
}

}  // namespace velt::bench
