#pragma once
// The daemon's structured log: each record is one JSON object on one line
// ({"time":...,"level":...,"msg":..., then the attributes in order}), built
// whole and handed to a sink as a single string. The logger holds no lock:
// a sink that writes where records from different threads could interleave
// keeps them apart itself. Records below Info are dropped before any
// formatting. The daemon owns one Logger for its run and publishes it with
// SetLogger; any thread may log through it.

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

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

class Logger {
 public:
  // Receives each whole line, "\n" included, with the record's level. Called
  // by the threads that log, several at once when they log at once, so it
  // takes a lock of its own if it needs one. It must not log.
  using Sink = std::function<void(Level level, std::string_view line)>;
  // The current wall-clock time (CLOCK_REALTIME); tests give a fixed one.
  using Clock = std::function<std::timespec()>;

  // The real clock, the default.
  static std::timespec Now();

  explicit Logger(Sink sink, Clock clock = &Logger::Now);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one record unless `level` is below kMinLevel. Any thread.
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
  // Read-only after construction.
  const Sink sink;
  const Clock clock;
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
