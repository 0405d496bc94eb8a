#include "base/text.h"

#include <algorithm>
#include <numeric>

#include "base/utf8.h"

namespace velt::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// blank. Besides the control ranges, this excludes the separators other than
// the blank, the format characters and the private-use areas; unassigned code
// points count as printable.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0xA0) || r == 0xAD) {
    return false;
  }
  if (r < 0x0600) return true;
  constexpr char32_t kRanges[][2] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF}};
  for (const auto& range : kRanges) {
    if (r >= range[0] && r <= range[1]) return false;
  }
  return true;
}

// Appends rune `r` escaped for a literal quoted by `quote`.
void appendEscaped(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedRune d = DecodeRune(s, pos);
    if (!d.Valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[pos]), 2);
    } else {
      appendEscaped(out, d.Rune, '"');
    }
    pos += d.Size;
  }
  out += '"';
  return out;
}

std::string QuoteChar(unsigned char c) {
  std::string out = "'";
  appendEscaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string BackquoteOrQuote(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedRune d = DecodeRune(s, pos);
    if (!d.Valid || d.Rune == 0xFEFF || d.Rune == '`' || d.Rune == 0x7F ||
        (d.Rune < 0x20 && d.Rune != '\t')) {
      return Quote(s);
    }
    pos += d.Size;
  }
  return "`" + std::string(s) + "`";
}

std::string_view TrimRightSpace(std::string_view s) {
  const std::size_t end = s.find_last_not_of(" \t\n\v\f\r");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the classic table: row[j] is the distance between the first
  // i bytes of `a` and the first j bytes of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  if (r <= 0xFF) {
    return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0;
  }
  if (r >= 0x2000 && r <= 0x200A) return true;
  return r == 0x1680 || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  // One forward pass: trailing spaces can only be found by decoding from the
  // front, since a continuation byte alone does not say where a rune starts.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedRune d = DecodeRune(s, pos);
    if (!d.Valid || !IsUnicodeSpace(d.Rune)) {
      if (begin == s.size()) begin = pos;
      end = pos + d.Size;
    }
    pos += d.Size;
  }
  return begin >= end ? std::string_view() : s.substr(begin, end - begin);
}

}  // namespace velt::base
