/*
 * Picks figures out of JSON log lines by plain text search, without a JSON parser. Both public
 * functions select records through hasMessage; LogTime then converts the leading timestamp to UTC
 * microseconds, and SumLogNumbers adds up the integers that follow a key. This relies on compact
 * JSON with no space after the colons.
 */
#include "bench/log_records.h"

#include <charconv>
#include <ctime>

namespace velt::bench {
namespace {

// Reads `digits` decimal digits of `text` at `at` into `out`.
bool digitsAt(const std::string& text, std::size_t at, std::size_t digits,
              long& out) {
  // Text that is too short is refused here, so the loop cannot run past its end.
  if (at + digits > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// A log record's time ("2026-01-31T12:00:00.123456789+01:00") in
// microseconds since the epoch.
std::optional<long long> parseLogTime(const std::string& t) {
  long y, mo, d, h, mi, s;
  // Fields sit at fixed columns; the separators between them are not checked.
  if (!digitsAt(t, 0, 4, y) || !digitsAt(t, 5, 2, mo) ||
      !digitsAt(t, 8, 2, d) || !digitsAt(t, 11, 2, h) ||
      !digitsAt(t, 14, 2, mi) || !digitsAt(t, 17, 2, s)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(mo - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(mi);
  tm.tm_sec = static_cast<int>(s);
  // timegm takes the fields as UTC, so the machine's own time zone has no effect; the record's
  // offset is applied below.
  long long micros = static_cast<long long>(timegm(&tm)) * 1'000'000;
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    // The first decimal is worth 100,000 us and each later one a tenth of that. ".123456789" adds
    // 123,456: after six digits scale is 0 and the rest add nothing.
    long long scale = 100'000;
    for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at) {
      micros += (t[at] - '0') * scale;
      scale /= 10;
    }
  }
  long oh = 0, om = 0;
  if (at < t.size() && (t[at] == '+' || t[at] == '-') &&
      digitsAt(t, at + 1, 2, oh) && digitsAt(t, at + 4, 2, om)) {
    // Local time is ahead of UTC for "+", so the offset is subtracted: 12:00 at +01:00 becomes
    // 11:00 UTC. With no readable offset the time counts as UTC.
    const long long offset = (oh * 3600 + om * 60) * 1'000'000LL;
    micros += t[at] == '+' ? -offset : offset;
  }
  return micros;
}

bool hasMessage(const std::string& line, const std::string& msg) {
  // The closing quote is part of the match, so a longer message that merely begins with msg does
  // not count.
  return line.find("\"msg\":\"" + msg + "\"") != std::string::npos;
}

}  // namespace

std::optional<long long> LogTime(const std::vector<std::string>& log,
                                 const std::string& msg) {
  const std::string prefix = "{\"time\":\"";
  for (const std::string& line : log) {
    if (!hasMessage(line, msg)) continue;
    // The first matching record decides: if its time is unreadable, later ones are not tried.
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    const std::size_t end = line.find('"', prefix.size());
    if (end == std::string::npos) return std::nullopt;
    return parseLogTime(line.substr(prefix.size(), end - prefix.size()));
  }
  return std::nullopt;
}

LogCount SumLogNumbers(const std::vector<std::string>& log,
                       const std::string& msg, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  LogCount count;
  for (const std::string& line : log) {
    if (!hasMessage(line, msg)) continue;
    // Counted before the key is looked for, so a record without the key still counts and adds 0 to
    // the sum.
    ++count.Records;
    const std::size_t at = line.find(needle);
    if (at == std::string::npos) continue;
    const char* begin = line.data() + at + needle.size();
    long long n = 0;
    // Stops at the first character that is not part of the integer: 120,"x" gives 120. If no
    // number can be read or it overflows, n stays 0.
    std::from_chars(begin, line.data() + line.size(), n);
    count.Sum += n;
  }
  return count;
}

}  // namespace velt::bench
