#pragma once
// The daemon's structured log: each record is one JSON object on one line
// ({"time":...,"level":...,"msg":..., then the attributes in order}), built
// whole by the thread that logs it, outside any lock. The logger then hands
// its records to a sink in the order they were logged, one thread at a time:
// a record logged outside a batch is written before Log returns; the
// records of a batch (LogBatch: a turn of the daemon's loop, a job of a
// worker) wait in a buffer the threads share until it ends, and reach the
// sink together, with whatever other threads left there meanwhile. Records
// below Info are dropped before any formatting. The daemon owns one Logger
// for its run and publishes it with SetLogger; any thread may log through
// it.

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velt::base {

enum class Level { Debug, Info, Warn, Error };

// Records below this level are neither formatted nor written.
inline constexpr Level kMinLevel = Level::Info;

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

// An integer type an attribute takes as a number: not bool and not a
// character type (a char attribute would print as its code).
template <typename T>
concept AttrInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
    !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// One attribute of a record: a key and a text or an integer. It holds views
// of the key and the text, so it is valid only for the logging call it is
// written in.
class Attr {
 public:
  Attr(std::string_view key, std::string_view text)
      : key(key), text(text), kind(Kind::Text) {}
  Attr(std::string_view key, const char* text)
      : Attr(key, (assert(text != nullptr), std::string_view(text))) {}
  Attr(std::string_view key, const std::string& text)
      : Attr(key, std::string_view(text)) {}
  template <AttrInteger T>
  Attr(std::string_view key, T number) : key(key) {
    if constexpr (std::is_signed_v<T>) {
      kind = Kind::Signed;
      signedValue = number;
    } else {
      kind = Kind::Unsigned;
      unsignedValue = number;
    }
  }

  // Appends `,"key":value` to `out`.
  void AppendTo(std::string& out) const;
  // A guess at the bytes AppendTo adds, for reserving the line.
  std::size_t SizeHint() const;

 private:
  enum class Kind { Text, Signed, Unsigned };

  std::string_view key;
  std::string_view text;
  Kind kind;
  // Unsigned values keep their own field so that those above INT64_MAX print
  // as they are.
  std::int64_t signedValue = 0;
  std::uint64_t unsignedValue = 0;
};

// Whole records handed to a sink together, in the order they were logged.
class LogRecords {
 public:
  // Every line, "\n" included, one after another.
  std::string_view Text() const { return text; }
  std::size_t Count() const { return entries.size(); }
  Level LevelOf(std::size_t i) const { return entries[i].level; }
  // The line of record `i`, "\n" included.
  std::string_view Line(std::size_t i) const;

 private:
  friend class Logger;

  struct Entry {
    Level level;
    std::size_t end;  // of its line in text
  };

  void Add(Level level, std::string_view line);
  void Clear();

  std::string text;
  std::vector<Entry> entries;
};

class Logger {
 public:
  // Receives the records one line at a time, "\n" included, with the
  // record's level: a run (see RunSink) line by line. It must not log.
  using Sink = std::function<void(Level level, std::string_view line)>;
  // Receives the records a run at a time: a record logged outside a batch,
  // or what the threads left in the buffer since the last run. Called by one
  // thread at a time, the runs in the order their records were logged. It
  // must not log.
  using RunSink = std::function<void(const LogRecords& records)>;
  // The current wall-clock time (CLOCK_REALTIME); tests give a fixed one.
  using Clock = std::function<std::timespec()>;

  // The real clock, the default.
  static std::timespec Now();

  explicit Logger(Sink sink, Clock clock = &Logger::Now);
  explicit Logger(RunSink sink, Clock clock = &Logger::Now);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one record unless `level` is below kMinLevel: before it returns
  // outside a batch, as the batch ends within one (see LogBatch). Any
  // thread.
  void Log(Level level, std::string_view msg,
           std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Error, msg, attrs);
  }

 private:
  friend class LogBatch;

  // Puts `line` in the buffer; writes it before returning outside a batch.
  void hand(Level level, std::string_view line);
  // Sees to it that the sink gets the first `count` records handed over.
  // Unless it has had them, this thread writes what the buffer holds once
  // it has the turn; but when another thread is writing and not `wait`, it
  // leaves them to that thread.
  void writeUpTo(std::uint64_t count, bool wait);
  // The same with `lock` holding mu; it may be unlocked on return.
  void writeUpTo(std::unique_lock<std::mutex>& lock, std::uint64_t count,
                 bool wait);

  // Read-only after construction.
  const RunSink sink;
  const Clock clock;

  // Held by the thread that writes, taken before mu: the others wait on it
  // for their turn.
  std::mutex turn;

  // Guarded by mu.
  std::mutex mu;
  LogRecords buffer;          // handed over, not yet taken by a writer
  std::uint64_t handed = 0;   // records handed over since the start
  std::uint64_t written = 0;  // of them, those the sink has had
  bool writing = false;       // the thread with the turn writes
  bool left = false;          // records were left to it since its last run

  // The writing thread's own: the run it hands to the sink, kept between
  // runs for its capacity.
  LogRecords run;
};

// Marks a stretch of the calling thread's work whose records reach the sink
// together as it ends: a turn of the daemon's loop between its waits, a job
// of a worker. Its end writes what the thread logged, with what the other
// threads left in the buffer; when another thread is writing at that
// moment, that thread writes them too, in its next run. Batches nest; every
// end writes what its thread logged so far. Only for a stretch with a sure
// end that comes soon: its records wait until then (or until another thread
// writes). A logger logged to in a batch must outlive the batch.
class LogBatch {
 public:
  // What the end of a batch waits for when another thread is writing.
  enum class End {
    Handed,   // nothing: the writer has the records
    Written,  // their write, so that a crash right after loses none
  };

  explicit LogBatch(End end = End::Handed);
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

 private:
  const End end;
};

// RFC 3339 text of `t` in the local time zone as the C library knows it
// (localtime_r and tm_gmtoff; tzset() re-reads TZ): YYYY-MM-DDTHH:MM:SS, the
// fraction of a second with trailing zeros dropped (none when it is zero),
// then "Z" for a zero offset or +HH:MM / -HH:MM. An offset with seconds is
// cut to whole minutes. `t.tv_nsec` must be in [0, 1e9).
std::string FormatTime(const std::timespec& t);

// Publishes the process-wide logger of the daemon run; nullptr unsets it. The
// caller keeps ownership and keeps the logger alive until no thread can be
// logging through it. Any thread.
void SetLogger(Logger* logger);
// The published logger, or nullptr. Any thread.
Logger* DefaultLogger();
// Logs through DefaultLogger(); dropped when none is set.
void Log(Level level, std::string_view msg,
         std::initializer_list<Attr> attrs = {});

}  // namespace velt::base
