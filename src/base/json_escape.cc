#include <array>
#include <cstddef>

#include "base/json.h"
#include "base/utf8.h"

// The escaper shared by the configuration file and the daemon's log lines.
namespace velt::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

using EscapeTable = std::array<char, 128>;

// For each ASCII byte: 0 to copy it, 'u' for \u00hh, else the letter that
// follows the backslash.
constexpr EscapeTable makeTable(EscapeSet set) {
  EscapeTable table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  if (set == EscapeSet::File) {
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['<'] = table['>'] = table['&'] = 'u';
  }
  return table;
}

constexpr EscapeTable kFileTable = makeTable(EscapeSet::File);
constexpr EscapeTable kLogTable = makeTable(EscapeSet::Log);

// Appends \uhhhh with lower-case digits.
void appendUnicodeEscape(std::string& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, EscapeSet set) {
  const EscapeTable& table = set == EscapeSet::File ? kFileTable : kLogTable;
  std::size_t run = 0;  // start of the bytes not yet copied to `out`
  std::size_t pos = 0;
  while (pos < s.size()) {
    const unsigned char b = s[pos];
    std::size_t size = 1;
    if (b < 0x80) {
      if (table[b] == 0) {
        ++pos;
        continue;
      }
      out.append(s.data() + run, pos - run);
      if (table[b] == 'u') {
        appendUnicodeEscape(out, b);
      } else {
        out += '\\';
        out += table[b];
      }
    } else {
      const DecodedRune d = DecodeRune(s, pos);
      size = d.Size;
      if (d.Valid && d.Rune != 0x2028 && d.Rune != 0x2029) {
        pos += size;
        continue;
      }
      out.append(s.data() + run, pos - run);
      appendUnicodeEscape(out, d.Rune);  // kReplacementChar when not UTF-8
    }
    pos += size;
    run = pos;
  }
  out.append(s.data() + run, pos - run);
}

std::string QuoteString(std::string_view s, EscapeSet set) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, set);
  out += '"';
  return out;
}

}  // namespace velt::base::json
