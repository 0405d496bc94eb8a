#include "base/log.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/json.h"

// Record times past 2038 on 32-bit targets too.
static_assert(sizeof(std::time_t) == 8, "build with _TIME_BITS=64");

namespace velt::base {
namespace {

// The bytes of a record besides its texts and attributes:
// {"time":"<35>","level":"<5>","msg":""}\n
constexpr std::size_t kFixedRecordSize = 80;
// A number's room in the line: 20 digits and a sign.
constexpr std::size_t kNumberSize = 21;

// The buffer is written once it holds this much, even within a batch: a
// turn that logs a great deal neither holds it all nor waits to write it.
constexpr std::size_t kBufferLimit = 64 * 1024;
// A run that grew past this gives its memory back once written.
constexpr std::size_t kKeptRunSize = 4 * kBufferLimit;

constinit std::atomic<Logger*> defaultLogger{nullptr};

// The calling thread's batches.
struct ThreadBatch {
  int depth = 0;  // batches open
  // The logger holding records of this thread that may not be written yet,
  // and how many records it had been handed with the last of them.
  Logger* logger = nullptr;
  std::uint64_t count = 0;
};
constinit thread_local ThreadBatch threadBatch;

// Appends `value` (not negative) in decimal with at least `width` digits.
void appendPadded(std::string& out, long long value, int width) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) {
    out += '0';
  }
  out.append(buf, end);
}

template <typename T>
void appendNumber(std::string& out, T value) {
  char buf[kNumberSize];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Appends up to nine digits of `nanos` after a point, trailing zeros dropped;
// nothing when it is zero.
void appendFraction(std::string& out, long nanos) {
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int size = 9;
  while (digits[size - 1] == '0') --size;  // stops: nanos was not zero
  out += '.';
  out.append(digits, size);
}

// "Z", or the sign and HH:MM of `offsetSeconds` east of UTC.
void appendOffset(std::string& out, long offsetSeconds) {
  if (offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  out += offsetSeconds < 0 ? '-' : '+';
  const long minutes = std::labs(offsetSeconds) / 60;
  appendPadded(out, minutes / 60, 2);
  out += ':';
  appendPadded(out, minutes % 60, 2);
}

void appendTime(std::string& out, const std::timespec& t) {
  assert(t.tv_nsec >= 0 && t.tv_nsec < 1'000'000'000);
  const std::time_t secs = t.tv_sec;
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) {
    // Only a year the C library cannot hold gets here; write the epoch
    // rather than a malformed time.
    out += "1970-01-01T00:00:00Z";
    return;
  }
  long long year = tm.tm_year + 1900LL;
  if (year < 0) {
    out += '-';
    year = -year;
  }
  appendPadded(out, year, 4);
  out += '-';
  appendPadded(out, tm.tm_mon + 1, 2);
  out += '-';
  appendPadded(out, tm.tm_mday, 2);
  out += 'T';
  appendPadded(out, tm.tm_hour, 2);
  out += ':';
  appendPadded(out, tm.tm_min, 2);
  out += ':';
  appendPadded(out, tm.tm_sec, 2);
  appendFraction(out, t.tv_nsec);
  appendOffset(out, tm.tm_gmtoff);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void Attr::AppendTo(std::string& out) const {
  out += ",\"";
  json::AppendEscaped(out, key, json::EscapeSet::Log);
  out += "\":";
  switch (kind) {
    case Kind::Text:
      out += '"';
      json::AppendEscaped(out, text, json::EscapeSet::Log);
      out += '"';
      break;
    case Kind::Signed:
      appendNumber(out, signedValue);
      break;
    case Kind::Unsigned:
      appendNumber(out, unsignedValue);
      break;
  }
}

std::size_t Attr::SizeHint() const {
  const std::size_t value = kind == Kind::Text ? text.size() + 2 : kNumberSize;
  return key.size() + 4 + value;
}

std::string_view LogRecords::Line(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : entries[i - 1].end;
  return std::string_view(text).substr(begin, entries[i].end - begin);
}

void LogRecords::Add(Level level, std::string_view line) {
  text += line;
  entries.push_back({level, text.size()});
}

void LogRecords::Clear() {
  if (text.capacity() > kKeptRunSize) {
    *this = LogRecords();
    return;
  }
  text.clear();
  entries.clear();
}

std::timespec Logger::Now() {
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  return now;
}

Logger::Logger(Sink sink, Clock clock)
    : Logger(
          [sink = std::move(sink)](const LogRecords& records) {
            for (std::size_t i = 0; i < records.Count(); ++i) {
              sink(records.LevelOf(i), records.Line(i));
            }
          },
          std::move(clock)) {}

Logger::Logger(RunSink sink, Clock clock)
    : sink(std::move(sink)), clock(std::move(clock)) {}

void Logger::Log(Level level, std::string_view msg,
                 std::initializer_list<Attr> attrs) {
  if (level < kMinLevel) return;
  const std::timespec now = clock();

  std::size_t size = kFixedRecordSize + msg.size();
  for (const Attr& attr : attrs) size += attr.SizeHint();
  std::string line;
  line.reserve(size);
  line += R"({"time":")";
  appendTime(line, now);
  line += R"(","level":")";
  line += LevelName(level);
  line += R"(","msg":")";
  json::AppendEscaped(line, msg, json::EscapeSet::Log);
  line += '"';
  for (const Attr& attr : attrs) attr.AppendTo(line);
  line += "}\n";
  hand(level, line);
}

void Logger::hand(Level level, std::string_view line) {
  ThreadBatch& batch = threadBatch;
  if (batch.logger != nullptr && batch.logger != this) {
    // What the thread left with another logger is written first: each
    // logger keeps the order of its own records.
    std::exchange(batch.logger, nullptr)->writeUpTo(batch.count, true);
  }
  std::unique_lock lock(mu);
  buffer.Add(level, line);
  const std::uint64_t count = ++handed;
  if (batch.depth == 0) {
    batch.logger = nullptr;
    writeUpTo(lock, count, true);
    return;
  }
  if (buffer.Text().size() >= kBufferLimit) {
    batch.logger = nullptr;
    writeUpTo(lock, count, false);
    return;
  }
  lock.unlock();
  batch.logger = this;
  batch.count = count;
}

void Logger::writeUpTo(std::uint64_t count, bool wait) {
  std::unique_lock lock(mu);
  writeUpTo(lock, count, wait);
}

void Logger::writeUpTo(std::unique_lock<std::mutex>& lock, std::uint64_t count,
                       bool wait) {
  if (written >= count) return;
  if (writing && !wait) {
    // The writer makes one more run for records left to it.
    left = true;
    return;
  }
  // A turn that is not free is waited for with mu let go, so that the
  // writer can hand over and the other threads log meanwhile; by then the
  // last writer may have written these records already. (Trying it while
  // holding mu cannot deadlock.)
  std::unique_lock turnLock(turn, std::try_to_lock);
  if (!turnLock.owns_lock()) {
    lock.unlock();
    turnLock.lock();
    lock.lock();
  }
  writing = true;
  // Everything handed over so far goes in one run, this thread's records
  // and the other threads' alike; only one thread writes at a time, so the
  // runs reach the sink in the order their records were handed over. A
  // record left meanwhile gets one more run: the writer looks for it in the
  // same hold of mu in which it stops, so that none is left without a
  // writer.
  while (written < count || left) {
    left = false;
    std::swap(buffer, run);
    const std::uint64_t upTo = handed;
    lock.unlock();
    sink(run);
    run.Clear();
    lock.lock();
    written = upTo;
  }
  writing = false;
  lock.unlock();
}

LogBatch::LogBatch(End end) : end(end) { ++threadBatch.depth; }

LogBatch::~LogBatch() {
  ThreadBatch& batch = threadBatch;
  --batch.depth;
  if (batch.logger != nullptr) {
    std::exchange(batch.logger, nullptr)
        ->writeUpTo(batch.count, end == End::Written);
  }
}

std::string FormatTime(const std::timespec& t) {
  std::string out;
  appendTime(out, t);
  return out;
}

void SetLogger(Logger* logger) {
  defaultLogger.store(logger, std::memory_order_release);
}

Logger* DefaultLogger() {
  return defaultLogger.load(std::memory_order_acquire);
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (Logger* logger = DefaultLogger()) logger->Log(level, msg, attrs);
}

}  // namespace velt::base
