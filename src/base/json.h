#pragma once
// JSON text (RFC 8259) as the program reads and writes it: a strict reader
// that turns one document into a tree of `Value`s, and the one string escaper
// shared by the configuration file and the log lines. Pure functions with no
// shared state; any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velt::base::json {

// Arrays and objects deeper than this are refused, which bounds the work and
// the stack used to build, copy and destroy a tree.
inline constexpr std::size_t kMaxDepth = 1000;

struct Member;

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind Type = Kind::Null;
  bool Bool = false;
  std::string Text;  // a string's decoded UTF-8, or a number's literal text
  std::vector<Value> Items;  // array
  // Object members in document order; a repeated name is kept every time.
  std::vector<Member> Members;
};

// An object member; its fields keep std::pair's names. Not the pair itself:
// Value declares a vector of Member while Member is incomplete, which the
// standard allows for a vector, whereas a vector of std::pair<std::string,
// Value> there gets the pair instantiated with the incomplete Value, which
// some compilers and standard libraries refuse.
struct Member {
  std::string first;  // the name
  Value second;
};

// Parses `doc`, which must be exactly one JSON value with optional white
// space (blank, tab, LF, CR) before and after; a byte-order mark is refused.
// Escapes in strings are decoded; an unpaired surrogate escape and each byte
// that is not UTF-8 become U+FFFD. On failure the error says what was found
// and at which line and column (counted in characters, from 1). The value
// owns its text: `doc` need not outlive it.
Result<Value> Parse(std::string_view doc);

// "null", "boolean", "number", "string", "array" or "object".
std::string_view KindName(Value::Kind kind);

// The two escaping rules in use. Both escape `"`, `\`, control characters,
// U+2028, U+2029 and bytes that are not UTF-8 (as \ufffd, one per byte).
// File also writes \b and \f and escapes `<`, `>` and `&`; Log writes
// backspace and form feed as \u0008 and \u000c and leaves `<>&` as they are.
enum class EscapeSet { File, Log };

// Appends `s` escaped as the inside of a JSON string (no quotes) to `out`.
void AppendEscaped(std::string& out, std::string_view s, EscapeSet set);

// `s` escaped and in double quotes.
std::string QuoteString(std::string_view s, EscapeSet set);

}  // namespace velt::base::json
