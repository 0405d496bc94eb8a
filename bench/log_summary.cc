#include "bench/log_summary.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "testutil/log_records.h"

namespace velt::bench {
namespace {

// `lines` counted as `sort | uniq -c` counts them, in sorted order.
std::vector<std::pair<long, std::string>> uniqCounts(
    std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::vector<std::pair<long, std::string>> counts;
  for (std::string& line : lines) {
    if (!counts.empty() && counts.back().second == line) {
      ++counts.back().first;
    } else {
      counts.emplace_back(1, std::move(line));
    }
  }
  return counts;
}

void rawCount(const char* what, long count, const std::string& text) {
  std::printf("  raw: %s: %7ld %s\n", what, count, text.c_str());
}

// The text of the record's last "error" attribute, or its whole line.
std::string errorText(const testutil::LogRecord& r) {
  for (auto it = r.Attrs.rbegin(); it != r.Attrs.rend(); ++it) {
    if (it->first == "error") return it->second.Text;
  }
  return r.Line;
}

// `text` with every run of two or more digits replaced by N.
std::string foldDigits(const std::string& text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i;
    while (end < text.size() && digit(text[end])) ++end;
    if (end - i >= 2) {
      out += 'N';
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The three most frequent texts of the "error" attribute of failed
// attempts, with runs of two or more digits as N; the whole line when it
// has none.
void printAttemptErrors(const std::vector<testutil::LogRecord>& records) {
  std::vector<std::string> texts;
  for (const testutil::LogRecord& r :
       testutil::WithMessage(records, "Upload attempt failed")) {
    texts.push_back(foldDigits(errorText(r)));
  }
  auto counts = uniqCounts(std::move(texts));
  std::sort(counts.begin(), counts.end(),
            [](const auto& a, const auto& b) { return a > b; });
  for (std::size_t i = 0; i < counts.size() && i < 3; ++i)
    rawCount("attempt error", counts[i].first, counts[i].second);
}

}  // namespace

void PrintLogSummary(const std::string& run,
                     const std::vector<std::string>& log) {
  const std::vector<testutil::LogRecord> records = testutil::ParseRecords(log);
  const auto count = [&](const char* msg) {
    return std::to_string(testutil::CountMessage(records, msg));
  };
  std::printf(
      "  raw: %s\n",
      (run + " daemon_log: lines=" + std::to_string(log.size()) +
       " events=" + count("File event detected") +
       " triggered=" + count("Debouncer: event triggered") +
       " finished=" + count("Upload finished") +
       " attempt_failed=" + count("Upload attempt failed") +
       " failed=" + count("Failed to upload file after multiple retries") +
       " watcher_errors=" + count("Watcher error") +
       " task_start_failed=" + count("Failed to start upload task") +
       " cancelled=" + count("Upload cancelled"))
          .c_str());
  std::vector<std::string> watcher;
  for (const testutil::LogRecord& r :
       testutil::WithMessage(records, "Watcher error")) {
    watcher.push_back(r.Line);
  }
  const auto counts = uniqCounts(std::move(watcher));
  for (std::size_t i = 0; i < counts.size() && i < 3; ++i)
    rawCount("watcher", counts[i].first, counts[i].second);
  printAttemptErrors(records);
}

}  // namespace velt::bench
