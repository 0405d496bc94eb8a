// Arbitrary bytes in a log record's message, attribute keys and texts, and
// any time: the line written is one JSON object in valid UTF-8, ends with
// its only LF, and reads back as the texts written, each byte that is not
// UTF-8 as U+FFFD.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "fuzz/fuzz_check.h"

namespace velt::fuzz {
namespace {

using base::json::Value;

// Caps keys and texts only; the message takes whatever input is left.
constexpr std::size_t kMaxText = 256;

bool isUtf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, pos);
    if (!d.Valid) return false;
    pos += d.Size;
  }
  return true;
}

// `s` with each byte that is not UTF-8 replaced by U+FFFD.
std::string asRead(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    // Valid needs no test here: this relies on DecodeRune giving U+FFFD and a size of one for a
    // byte that is not UTF-8, so "a", 0xFF, "b" becomes "a", U+FFFD, "b".
    const base::DecodedRune d = base::DecodeRune(s, pos);
    base::AppendRune(out, d.Rune);
    pos += d.Size;
  }
  return out;
}

// One attribute of the record as the fuzzer chose it, owning its texts.
struct AttrInput {
  std::string Key;
  std::string Text;
  // The fuzzer fills all the value fields whatever the kind; Make and Want must branch on it
  // alike, or the check compares the wrong one.
  int Kind;  // 0 text, 1 signed, 2 unsigned
  std::int64_t Signed;
  std::uint64_t Unsigned;

  base::Attr Make() const {
    if (Kind == 1) return base::Attr(Key, Signed);
    if (Kind == 2) return base::Attr(Key, Unsigned);
    return base::Attr(Key, Text);
  }
  // Numbers are compared as digits, not as doubles, so rounding 9007199254740993 (2^53 + 1) would
  // show.
  std::string Want() const {
    if (Kind == 1) return std::to_string(Signed);
    if (Kind == 2) return std::to_string(Unsigned);
    return asRead(Text);
  }
};

// Check aborts on failure, so the order matters: each check lets the later ones use what it
// proved, as the member count does for the indexing.
void checkLine(std::string_view line, base::Level level, std::string_view msg,
               const std::vector<AttrInput>& attrs) {
  Check(line.ends_with("}\n"), "the line does not end with }\\n");
  // An empty line would pass this alone, since npos equals size() - 1 when the size is 0; the
  // check above rules that out.
  Check(line.find('\n') == line.size() - 1, "an LF inside the line");
  Check(isUtf8(line), "the line is not UTF-8");
  const base::Result<Value> doc = base::json::Parse(line);
  Check(doc.has_value(), "the line is not JSON");
  Check(doc->Type == Value::Kind::Object, "the line is not a JSON object");
  const auto& members = doc->Members;
  // Repeated keys must stay separate members: two attributes with the same key still make 5.
  Check(members.size() == 3 + attrs.size(), "members lost or added");
  Check(members[0].first == "time" && members[1].first == "level" &&
            members[2].first == "msg",
        "time, level and msg are not the first members");
  Check(members[0].second.Type == Value::Kind::String, "the time is no text");
  Check(members[1].second.Text == base::LevelName(level), "wrong level");
  Check(members[2].second.Text == asRead(msg), "the message changed");
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    // Looked up by position, after time, level and msg, because a fuzzed key may repeat or equal
    // one of those names.
    const Value& value = members[3 + i].second;
    Check(members[3 + i].first == asRead(attrs[i].Key), "a key changed");
    Check(value.Type ==
              (attrs[i].Kind == 0 ? Value::Kind::String : Value::Kind::Number),
          "an attribute has the wrong JSON type");
    Check(value.Text == attrs[i].Want(), "an attribute's value changed");
  }
}

}  // namespace
}  // namespace velt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace velt;
  FuzzedDataProvider in(data, size);
  const auto level = static_cast<base::Level>(in.ConsumeIntegralInRange(0, 3));
  std::timespec now{};
  now.tv_sec = in.ConsumeIntegral<std::time_t>();
  // Kept below one second, while the seconds may take any value, negative ones included.
  now.tv_nsec = in.ConsumeIntegralInRange<long>(0, 999'999'999);
  std::vector<fuzz::AttrInput> attrs(in.ConsumeIntegralInRange(0, 3));
  for (fuzz::AttrInput& a : attrs) {
    a.Key = in.ConsumeRandomLengthString(fuzz::kMaxText);
    a.Text = in.ConsumeRandomLengthString(fuzz::kMaxText);
    a.Kind = in.ConsumeIntegralInRange(0, 2);
    a.Signed = in.ConsumeIntegral<std::int64_t>();
    a.Unsigned = in.ConsumeIntegral<std::uint64_t>();
  }
  // Must come last, as it uses up the input.
  const std::string msg = in.ConsumeRemainingBytesAsString();

  std::vector<std::string> lines;
  // The sink stores its own copy of each line for the checks after Log returns, and the clock
  // always gives the fuzzed time.
  base::Logger logger(
      [&](base::Level, std::string_view line) { lines.emplace_back(line); },
                      [&] { return now; });
  // A braced list has its length fixed in the source, so each count needs its own call; the
  // default case is 3, the most drawn above.
  switch (attrs.size()) {
    case 0:
      logger.Log(level, msg);
      break;
    case 1:
      logger.Log(level, msg, {attrs[0].Make()});
      break;
    case 2:
      logger.Log(level, msg, {attrs[0].Make(), attrs[1].Make()});
      break;
    default:
      logger.Log(level, msg,
                 {attrs[0].Make(), attrs[1].Make(), attrs[2].Make()});
  }
  // Records under the threshold must leave no line, and returning here keeps lines[0] below from
  // being read when there is none.
  if (level < base::kMinLevel) {
    fuzz::Check(lines.empty(), "a record below the least level was written");
    return 0;
  }
  fuzz::Check(lines.size() == 1, "not one line for one record");
  fuzz::checkLine(lines[0], level, msg, attrs);
  return 0;
}
