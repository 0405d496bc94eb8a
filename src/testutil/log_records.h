#pragma once
// The daemon's log as tests and benchmarks read it: each line one record,
// {"time":...,"level":...,"msg":..., then its attributes in order}, parsed
// into its parts, and small finders over the records of a run. A record
// keeps its line as written, for tests that pin a record's bytes. Pure
// functions; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velt::testutil {

struct LogRecord {
  std::string Line;  // as written, without its line feed
  std::string Time, Level, Msg;
  std::vector<base::json::Member> Attrs;  // the members after msg, in order

  // The first attribute named `key`, or nullptr.
  const base::json::Value* Attr(std::string_view key) const;
  // The first attribute named `key` when it is an integer number that fits
  // 64 bits; nothing otherwise.
  std::optional<std::int64_t> IntAttr(std::string_view key) const;
  // Time in nanoseconds since the Unix epoch; nothing when it is not in the
  // form base::FormatTime writes (YYYY-MM-DDTHH:MM:SS, up to nine digits of
  // a second, then Z or an offset +HH:MM / -HH:MM).
  std::optional<std::int64_t> TimeNs() const;
};

// Parses one line (without its line feed): a JSON object whose first three
// members are the strings time, level and msg. On failure the error says
// what the line is not.
base::Result<LogRecord> ParseRecord(std::string_view line);

// The records among `lines`, in order; a line that is no record is left
// out.
std::vector<LogRecord> ParseRecords(const std::vector<std::string>& lines);

// Finders over the records of one run, in their order.
std::vector<std::string> Messages(const std::vector<LogRecord>& records);
std::vector<LogRecord> WithMessage(const std::vector<LogRecord>& records,
                                   std::string_view msg);
long CountMessage(const std::vector<LogRecord>& records, std::string_view msg);
long CountLevel(const std::vector<LogRecord>& records, std::string_view level);
// The first record with message `msg`, or nullptr; it points into
// `records`.
const LogRecord* FirstWithMessage(const std::vector<LogRecord>& records,
                                  std::string_view msg);
// IntAttr(`key`) and TimeNs() of the first record with message `msg`;
// nothing when there is no such record.
std::optional<std::int64_t> FirstIntAttr(const std::vector<LogRecord>& records,
                                         std::string_view msg,
                                         std::string_view key);
std::optional<std::int64_t> FirstTimeNs(const std::vector<LogRecord>& records,
                                        std::string_view msg);

// `lines` as the daemon wrote them, a line feed after each: the text in
// which tests look for a record's bytes.
std::string LogText(const std::vector<std::string>& lines);

}  // namespace velt::testutil
