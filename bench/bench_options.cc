/*
 * Turns velt-bench's command line into a BenchOptions and writes the run sizes back out as flags.
 * ParseBenchArgs walks argv in pairs of flag and value and sends numbers through parseNumber,
 * which holds them to a range. A field whose flag is absent keeps what the caller put there.
 * Parsing stops at the first bad pair with the earlier ones already stored, so the options are
 * complete only after a true return.
 */
#include "bench/bench_options.h"

#include <charconv>
#include <sstream>
#include <string_view>
#include <type_traits>

namespace velt::bench {

const char kBenchUsage[] =
    "usage: velt-bench [--bursts \"N ...\"] [--burst-kib N] [--big-mib N]\n"
    "                  [--big-sparse 0|1] [--big-runs N] [--idle-secs N]\n"
    "                  [--restart-files N] [--waiting-files N]\n"
    "                  [--compare-daemon PATH]\n"
    "                  [--compare-files N] [--compare-runs N]\n"
    "                  [--keep-work 0|1] [--work-root DIR] [--daemon PATH]\n"
    "                  [--tree TEXT] [--started-us EPOCH_MICROSECONDS]\n";

namespace {

// A number in [low, high].
bool parseNumber(std::string_view text, long long low, long long high,
                 long long& out) {
  // from_chars stops at the first character that does not fit, so only the end-pointer test turns
  // down "10x". The range is checked after `out` is written, which is why callers pass a scratch
  // variable.
  const auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out >= low &&
         out <= high;
}

bool parseBursts(std::string_view text, std::vector<long>& out) {
  // A given list replaces the default bursts instead of adding to them.
  out.clear();
  std::istringstream words{std::string(text)};
  for (std::string word; words >> word;) {
    long long n = 0;
    if (!parseNumber(word, 1, 100'000, n)) return false;
    out.push_back(static_cast<long>(n));
  }
  return true;
}

}  // namespace

bool ParseBenchArgs(int argc, char** argv, BenchOptions& opts) {
  for (int i = 1; i < argc; i += 2) {
    // A last flag without a value ends here; argv[argc] is a null pointer, from which no
    // string_view may be built.
    if (i + 1 >= argc) return false;
    const std::string_view flag = argv[i], value = argv[i + 1];
    long long n = 0;
    // Checks the value as a long long before narrowing it to the field's own type, and leaves the
    // field alone when the check fails.
    const auto number = [&](long long low, long long high, auto& field) {
      if (!parseNumber(value, low, high, n)) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return true;
    };
    bool ok = true;
    if (flag == "--bursts") {
      ok = parseBursts(value, opts.Bursts);
    } else if (flag == "--burst-kib") {
      // The bound is 1,048,576 KiB, that is 1 GiB.
      ok = number(1, 1 << 20, opts.BurstKib);
    } else if (flag == "--big-mib") {
      ok = number(1, 1 << 16, opts.BigMib);
    } else if (flag == "--big-sparse") {
      ok = number(0, 1, opts.BigSparse);
    } else if (flag == "--big-runs") {
      ok = number(0, 100, opts.BigRuns);
    } else if (flag == "--idle-secs") {
      ok = number(0, 24 * 3600, opts.IdleSecs);
    } else if (flag == "--restart-files") {
      ok = number(0, 1'000'000, opts.RestartFiles);
    } else if (flag == "--waiting-files") {
      ok = number(0, 1'000'000, opts.WaitingFiles);
    } else if (flag == "--compare-files") {
      ok = number(1, 100'000, opts.CompareFiles);
    } else if (flag == "--compare-runs") {
      ok = number(1, 20, opts.CompareRuns);
    } else if (flag == "--compare-daemon") {
      opts.CompareDaemon = value;
    } else if (flag == "--keep-work") {
      ok = number(0, 1, opts.KeepWork);
    } else if (flag == "--started-us") {
      ok = number(0, 1LL << 62, opts.StartedUs);
    } else if (flag == "--work-root") {
      opts.WorkRoot = value;
    } else if (flag == "--daemon") {
      opts.Daemon = value;
    } else if (flag == "--tree") {
      opts.Tree = value;
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

std::string SettingsText(const BenchOptions& opts) {
  std::string bursts;
  for (long n : opts.Bursts) {
    if (!bursts.empty()) bursts += ' ';
    bursts += std::to_string(n);
  }
  // The quotes keep the list, which has spaces in it, one shell argument for parseBursts to split.
  std::string text = "--bursts \"" + bursts + "\"";
  const auto add = [&](const char* flag, const std::string& value) {
    text += std::string(" ") + flag + " " + value;
  };
  add("--burst-kib", std::to_string(opts.BurstKib));
  add("--big-mib", std::to_string(opts.BigMib));
  add("--big-sparse", opts.BigSparse ? "1" : "0");
  add("--big-runs", std::to_string(opts.BigRuns));
  add("--idle-secs", std::to_string(opts.IdleSecs));
  add("--restart-files", std::to_string(opts.RestartFiles));
  add("--waiting-files", std::to_string(opts.WaitingFiles));
  if (!opts.CompareDaemon.empty()) {
    add("--compare-daemon", opts.CompareDaemon);
    add("--compare-files", std::to_string(opts.CompareFiles));
    add("--compare-runs", std::to_string(opts.CompareRuns));
  }
  // --keep-work, --daemon, --tree and --started-us are left out, as they do not size a run.
  add("--work-root", opts.WorkRoot);
  return text;
}

}  // namespace velt::bench
