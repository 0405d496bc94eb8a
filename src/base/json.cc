/*
 * Turns JSON text into a tree of Value in one forward pass, or into an error that names what broke
 * the grammar. Run opens containers and reads scalars; settle then hands each complete value to
 * the container on top of the stack and closes containers as far as the input allows. The read
 * methods share one position, pos, which on success stands just past what they consumed. The first
 * failure ends the parse, because its Error is returned straight up to Run's caller.
 */
#include "base/json.h"

#include <array>
#include <cstddef>

#include "base/text.h"
#include "base/utf8.h"

namespace velt::base::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of exactly four hexadecimal digits, or -1.
long hex4(std::string_view s) {
  // The caller passes what is left of the document, so near its end there may be fewer than four
  // digits.
  if (s.size() != 4) return -1;
  long v = 0;
  for (const char c : s) {
    if (hexDigit(c) < 0) return -1;
    v = (v << 4) | hexDigit(c);
  }
  return v;
}

bool isHighSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDBFF; }
bool isLowSurrogate(char32_t r) { return r >= 0xDC00 && r <= 0xDFFF; }

// The reader keeps the open arrays and objects on its own stack instead of
// recursing, so a deep document cannot exhaust the thread's stack. A value
// joins its container only once complete, so every byte is handled once.
class Reader {
 public:
  explicit Reader(std::string_view doc) : doc(doc) {}
  Result<Value> Run();

 private:
  // An open array or object: value collects what has been read so far, and start lets an early end
  // be blamed on the right bracket.
  struct Frame {
    Value value;
    std::string key;    // the name of the object member being read
    std::size_t start;  // offset of the opening bracket
  };

  bool atEnd() const { return pos == doc.size(); }
  void skipSpace() {
    while (!atEnd() && (doc[pos] == ' ' || doc[pos] == '\t' ||
                        doc[pos] == '\n' || doc[pos] == '\r')) {
      ++pos;
    }
  }
  std::string where(std::size_t at) const;
  Error unexpected(std::size_t at, std::string_view context) const;
  Error endInside(std::string_view what, std::size_t start) const;
  Error endInContainer() const;
  Error settle(Value& v, bool& done);
  Error readKey(bool first);
  Error readScalar(Value& v);
  Error readString(std::string& out);
  Error readEscape(std::string& out, std::size_t start);
  Error readHex4(char32_t& r, std::size_t start);
  Error readNumber(Value& v);
  Error readDigits(std::size_t start, std::string_view context);
  Error readLiteral(std::string_view word);

  const std::string_view doc;
  std::size_t pos = 0;
  std::vector<Frame> stack;
};

Result<Value> Reader::Run() {
  // Tested before white space is skipped, so only a mark at the very start gets this message.
  if (doc.starts_with(kByteOrderMark)) {
    return Error::New("syntax error at " + where(0) +
                      ": byte-order mark at the start of the document");
  }
  // Each turn starts where a value is due: at the start, after an opening bracket, after a comma
  // in an array, or after a member's colon.
  for (;;) {
    skipSpace();
    if (atEnd()) {
      if (stack.empty())
        return Error::New("syntax error: no value in the document");
      return endInContainer();
    }
    Value v;
    const char c = doc[pos];
    if (c == '[' || c == '{') {
      // Compared before the push, so 1000 open containers are accepted and the bracket that would
      // open one more is refused.
      if (stack.size() == kMaxDepth) {
        return Error::New("nesting too deep at " + where(pos) + ": more than " +
                          std::to_string(kMaxDepth) +
                          " arrays and objects open");
      }
      stack.push_back(Frame{Value{}, std::string(), pos++});
      stack.back().value.Type =
          c == '[' ? Value::Kind::Array : Value::Kind::Object;
      skipSpace();
      if (atEnd()) return endInContainer();
      // A closing bracket is accepted only here and in settle. So "[1,]" fails: after the comma
      // the next turn finds "]" where readScalar wants a value.
      if (doc[pos] != (c == '[' ? ']' : '}')) {
        if (c == '{') {
          if (Error err = readKey(true)) return err;
        }
        continue;
      }
      ++pos;
      v = std::move(stack.back().value);
      stack.pop_back();
    } else if (Error err = readScalar(v)) {
      return err;
    }
    bool done = false;
    if (Error err = settle(v, done)) return err;
    if (done) return v;
  }
}

// Hands the complete value `v` to its container and closes every container
// that ends right after it; sets `done` once the top-level value is complete
// and nothing but white space follows.
Error Reader::settle(Value& v, bool& done) {
  // For "[[1]]" the 1 joins the inner array, the first "]" makes that array the new v, the next
  // turn adds it to the outer array, and the last "]" leaves the stack empty.
  while (!stack.empty()) {
    Frame& top = stack.back();
    const bool isArray = top.value.Type == Value::Kind::Array;
    if (isArray) {
      top.value.Items.push_back(std::move(v));
    } else {
      top.value.Members.push_back(Member{std::move(top.key), std::move(v)});
    }
    skipSpace();
    if (atEnd()) return endInContainer();
    if (doc[pos] == ',') {
      ++pos;
      // A comma promises another value. In an object its name is read now, so that Run finds a
      // value next in either case.
      return isArray ? Error() : readKey(false);
    }
    if (doc[pos] != (isArray ? ']' : '}')) {
      return unexpected(
          pos, isArray ? R"(after array element (expected "," or "]"))"
                       : R"(after object member (expected "," or "}"))");
    }
    ++pos;
    // The container must be moved out before pop_back destroys its frame, which also leaves top
    // dangling.
    v = std::move(top.value);
    stack.pop_back();
  }
  // The stack is empty here, so v is the value of the whole document, be it a lone scalar or the
  // outermost container.
  skipSpace();
  if (!atEnd()) return unexpected(pos, "after the top-level value");
  done = true;
  return {};
}

// Reads a member name and its colon into the innermost object.
Error Reader::readKey(bool first) {
  skipSpace();
  if (atEnd()) return endInContainer();
  if (doc[pos] != '"') {
    return unexpected(pos, first ? R"(where a member name or "}" was expected)"
                                 : "where a member name was expected");
  }
  std::string& key = stack.back().key;
  // settle moved the previous name out and readString appends, so the string must be made empty
  // first.
  key.clear();
  if (Error err = readString(key)) return err;
  skipSpace();
  if (atEnd()) return endInContainer();
  if (doc[pos] != ':')
    return unexpected(pos, R"(after member name (expected ":"))");
  ++pos;
  return {};
}

Error Reader::readScalar(Value& v) {
  const char c = doc[pos];
  if (c == '"') {
    v.Type = Value::Kind::String;
    return readString(v.Text);
  }
  if (c == '-' || isDigit(c)) return readNumber(v);
  if (c == 't' || c == 'f') {
    v.Type = Value::Kind::Bool;
    v.Bool = c == 't';
    return readLiteral(v.Bool ? "true" : "false");
  }
  // v keeps its default Type, which is Null.
  if (c == 'n') return readLiteral("null");
  return unexpected(pos, "where a value was expected");
}

// Appends the decoded string that starts at the quote at `pos` to `out`.
Error Reader::readString(std::string& out) {
  const std::size_t start = pos++;
  std::size_t run = pos;  // start of the bytes not yet copied to `out`
  for (;;) {
    if (atEnd()) return endInside("string", start);
    // Unsigned, because a plain char may be negative from 0x80 up and would then pass for a
    // control character below.
    const unsigned char b = doc[pos];
    if (b == '"' || b == '\\') {
      // Plain bytes are copied in one piece, once a quote, an escape or an invalid byte ends the
      // run.
      out.append(doc.data() + run, pos - run);
      if (b == '"') {
        ++pos;
        return {};
      }
      if (Error err = readEscape(out, start)) return err;
      run = pos;
    } else if (b < 0x20) {
      return unexpected(pos, "in string (control characters must be escaped)");
    } else if (b < 0x80) {
      ++pos;
    } else {
      const DecodedRune d = DecodeRune(doc, pos);
      if (!d.Valid) {
        out.append(doc.data() + run, pos - run);
        AppendRune(out, kReplacementChar);
        // The new run starts one byte on, which fits the step by d.Size only as long as DecodeRune
        // gives size 1 for an invalid byte.
        run = pos + 1;
      }
      pos += d.Size;
    }
  }
}

Error Reader::readEscape(std::string& out, std::size_t start) {
  // pos is on the backslash at entry and past the whole escape on success, where readString starts
  // its next run.
  if (++pos == doc.size()) return endInside("string", start);
  const char c = doc[pos++];
  // The letters of the short escapes and the bytes they stand for.
  constexpr std::string_view kLetters = "\"\\/bfnrt";
  // Matched by index with kLetters: "n" is at index 5 there, and index 5 here is the line feed.
  constexpr std::string_view kBytes = "\"\\/\b\f\n\r\t";
  if (const std::size_t i = kLetters.find(c); i != std::string_view::npos) {
    out += kBytes[i];
    return {};
  }
  if (c != 'u') {
    // pos has already moved past the letter, so the error points one back.
    return unexpected(pos - 1, "after a backslash in string (not an escape)");
  }
  char32_t r;
  if (Error err = readHex4(r, start)) return err;
  if (isHighSurrogate(r)) {
    // Only a low-surrogate escape right after completes the pair; anything
    // else is read on its own on the next turn.
    const std::string_view next = doc.substr(pos, 6);
    // hex4 gives -1 instead of an error, so a malformed second escape is left unread here and
    // reported once readString reaches it.
    const long low = next.starts_with("\\u") ? hex4(next.substr(2)) : -1;
    if (low >= 0 && isLowSurrogate(low)) {
      r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      pos += 6;
    } else {
      r = kReplacementChar;
    }
  } else if (isLowSurrogate(r)) {
    r = kReplacementChar;
  }
  AppendRune(out, r);
  return {};
}

Error Reader::readHex4(char32_t& r, std::size_t start) {
  r = 0;
  for (int i = 0; i < 4; ++i, ++pos) {
    if (atEnd()) return endInside("string", start);
    const int digit = hexDigit(doc[pos]);
    if (digit < 0) {
      return unexpected(pos,
                        "in a \\u escape (expected four hexadecimal digits)");
    }
    r = (r << 4) | digit;
  }
  return {};
}

Error Reader::readNumber(Value& v) {
  const std::size_t start = pos;
  if (doc[pos] == '-') ++pos;
  if (atEnd()) return endInside("number", start);
  // A leading zero must be the whole integer part: "0" and "-0" pass, while "01" stops at the 1.
  if (doc[pos] == '0') {
    if (++pos < doc.size() && isDigit(doc[pos])) {
      return unexpected(pos, "in number (no digit may follow a leading zero)");
    }
  } else if (Error err = readDigits(start, R"(after "-")")) {
    return err;
  }
  if (!atEnd() && doc[pos] == '.') {
    ++pos;
    if (Error err = readDigits(start, "after the decimal point")) return err;
  }
  if (!atEnd() && (doc[pos] == 'e' || doc[pos] == 'E')) {
    if (++pos < doc.size() && (doc[pos] == '+' || doc[pos] == '-')) ++pos;
    if (Error err = readDigits(start, "in the exponent")) return err;
  }
  v.Type = Value::Kind::Number;
  // The number is kept as written and not converted, so nothing overflows or loses precision here.
  v.Text = doc.substr(start, pos - start);
  return {};
}

// Reads one or more digits of the number that starts at `start`.
Error Reader::readDigits(std::size_t start, std::string_view context) {
  if (atEnd()) return endInside("number", start);
  if (!isDigit(doc[pos])) {
    return unexpected(
        pos, "in number (expected a digit " + std::string(context) + ")");
  }
  while (!atEnd() && isDigit(doc[pos])) ++pos;
  return {};
}

// Only the word itself is matched. For "nullx" this succeeds, and settle then refuses the x.
Error Reader::readLiteral(std::string_view word) {
  const std::size_t start = pos;
  for (const char want : word) {
    if (atEnd()) return endInside("literal " + std::string(word), start);
    if (doc[pos] != want)
      return unexpected(pos, "in literal " + std::string(word));
    ++pos;
  }
  return {};
}

// "line L, column C", both counted from 1; columns count characters.
std::string Reader::where(std::size_t at) const {
  std::size_t line = 1;
  std::size_t lineStart = 0;
  // Scans from the start of the document, which happens at most once per parse because it is done
  // only for an error.
  for (std::size_t i = 0; i < at; ++i) {
    if (doc[i] == '\n') ++line, lineStart = i + 1;
  }
  std::size_t column = 1;
  for (std::size_t i = lineStart; i < at; i += DecodeRune(doc, i).Size)
    ++column;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

Error Reader::unexpected(std::size_t at, std::string_view context) const {
  // `at` must lie inside the document. The whole character is quoted, not just its first byte.
  const std::string found = Quote(doc.substr(at, DecodeRune(doc, at).Size));
  return Error::New("syntax error at " + where(at) + ": unexpected " + found +
                    " " + std::string(context));
}

Error Reader::endInside(std::string_view what, std::size_t start) const {
  return Error::New("syntax error: unexpected end of document inside the " +
                    std::string(what) + " that starts at " + where(start));
}

Error Reader::endInContainer() const {
  // The stack must not be empty; Run tests for that where no container may be open.
  const Frame& top = stack.back();
  return endInside(top.value.Type == Value::Kind::Array ? "array" : "object",
                   top.start);
}

}  // namespace

Result<Value> Parse(std::string_view doc) { return Reader(doc).Run(); }

std::string_view KindName(Value::Kind kind) {
  constexpr std::string_view kNames[] = {"null",   "boolean", "number",
                                         "string", "array",   "object"};
  // Indexed by the enumerator's value, so the names must stay in the order of Value::Kind.
  return kNames[static_cast<int>(kind)];
}

}  // namespace velt::base::json
