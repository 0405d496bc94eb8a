#include "testutil/log_records.h"

#include <charconv>
#include <chrono>
#include <utility>

#include "testutil/epoch_ns.h"

namespace velt::testutil {
namespace {

using base::Error;
using base::json::Value;

// The `digits` decimal digits of `text` at `at`, or -1.
int digitsAt(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return -1;
  int out = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    out = out * 10 + (text[i] - '0');
  }
  return out;
}

// The offset from UTC that ends a time ("Z", "+01:00"), or nothing.
std::optional<std::chrono::minutes> offsetOf(std::string_view zone) {
  if (zone == "Z") return std::chrono::minutes(0);
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
      zone[3] != ':') {
    return std::nullopt;
  }
  const int hours = digitsAt(zone, 1, 2), minutes = digitsAt(zone, 4, 2);
  if (hours < 0 || minutes < 0) return std::nullopt;
  const std::chrono::minutes offset(hours * 60 + minutes);
  return zone[0] == '+' ? offset : -offset;
}

}  // namespace

const Value* LogRecord::Attr(std::string_view key) const {
  for (const base::json::Member& m : Attrs) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

std::optional<std::int64_t> LogRecord::IntAttr(std::string_view key) const {
  const Value* v = Attr(key);
  if (v == nullptr || v->Type != Value::Kind::Number) return std::nullopt;
  const char* end = v->Text.data() + v->Text.size();
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(v->Text.data(), end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

std::optional<std::int64_t> LogRecord::TimeNs() const {
  using namespace std::chrono;
  const std::string_view t = Time;
  const int y = digitsAt(t, 0, 4), mo = digitsAt(t, 5, 2),
            d = digitsAt(t, 8, 2), h = digitsAt(t, 11, 2),
            mi = digitsAt(t, 14, 2), s = digitsAt(t, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || t[4] != '-' ||
      t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{year(y), month(mo), day(d)};
  if (!date.ok()) return std::nullopt;
  sys_time<nanoseconds> at =
      sys_days(date) + hours(h) + minutes(mi) + seconds(s);
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    const std::size_t first = ++i;
    nanoseconds scale = 100ms;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      at += (t[i] - '0') * scale;
      scale /= 10;
    }
    if (i == first || i - first > 9) return std::nullopt;
  }
  const std::optional<minutes> offset = offsetOf(t.substr(i));
  if (!offset) return std::nullopt;
  return SinceEpochNs(time_point_cast<system_clock::duration>(at - *offset));
}

base::Result<LogRecord> ParseRecord(std::string_view line) {
  base::Result<Value> v = base::json::Parse(line);
  if (!v) return Error::Wrap("log line is not JSON", v.error());
  if (v->Type != Value::Kind::Object)
    return Error::New("log line is no JSON object");
  constexpr std::string_view kFirst[] = {"time", "level", "msg"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (v->Members.size() <= i || v->Members[i].first != kFirst[i] ||
        v->Members[i].second.Type != Value::Kind::String) {
      return Error::New("member " + std::to_string(i + 1) +
                        " of the log line is not the string " +
                        std::string(kFirst[i]));
    }
  }
  LogRecord r;
  r.Line = line;
  r.Time = std::move(v->Members[0].second.Text);
  r.Level = std::move(v->Members[1].second.Text);
  r.Msg = std::move(v->Members[2].second.Text);
  r.Attrs.assign(std::make_move_iterator(v->Members.begin() + 3),
                 std::make_move_iterator(v->Members.end()));
  return r;
}

std::vector<LogRecord> ParseRecords(const std::vector<std::string>& lines) {
  std::vector<LogRecord> records;
  for (const std::string& line : lines) {
    base::Result<LogRecord> r = ParseRecord(line);
    if (r) records.push_back(std::move(*r));
  }
  return records;
}

std::vector<std::string> Messages(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const LogRecord& r : records) out.push_back(r.Msg);
  return out;
}

std::vector<LogRecord> WithMessage(const std::vector<LogRecord>& records,
                                   std::string_view msg) {
  std::vector<LogRecord> out;
  for (const LogRecord& r : records) {
    if (r.Msg == msg) out.push_back(r);
  }
  return out;
}

long CountMessage(const std::vector<LogRecord>& records, std::string_view msg) {
  long n = 0;
  for (const LogRecord& r : records) n += r.Msg == msg;
  return n;
}

long CountLevel(const std::vector<LogRecord>& records, std::string_view level) {
  long n = 0;
  for (const LogRecord& r : records) n += r.Level == level;
  return n;
}

const LogRecord* FirstWithMessage(const std::vector<LogRecord>& records,
                                  std::string_view msg) {
  for (const LogRecord& r : records) {
    if (r.Msg == msg) return &r;
  }
  return nullptr;
}

std::optional<std::int64_t> FirstIntAttr(const std::vector<LogRecord>& records,
                                         std::string_view msg,
                                         std::string_view key) {
  const LogRecord* r = FirstWithMessage(records, msg);
  return r != nullptr ? r->IntAttr(key) : std::nullopt;
}

std::optional<std::int64_t> FirstTimeNs(const std::vector<LogRecord>& records,
                                        std::string_view msg) {
  const LogRecord* r = FirstWithMessage(records, msg);
  return r != nullptr ? r->TimeNs() : std::nullopt;
}

std::string LogText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace velt::testutil
