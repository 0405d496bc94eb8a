#pragma once
// Text helpers for the messages the program prints: the quoted forms used in
// command-line errors, trimming, and edit distance. Pure functions, any
// thread. Written by hand because the quoting rules are the program's own.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velt::base {

// `s` in double quotes: printable characters as they are; `"` and `\` after
// a backslash; \a \b \f \n \r \t \v; other control characters and bytes that
// are not UTF-8 as \xhh; other non-printable characters as \uhhhh or
// \Uhhhhhhhh (lower-case hexadecimal).
std::string Quote(std::string_view s);

// The byte `c` as a character in single quotes, escaped like Quote (the byte
// is read as the code point of the same number).
std::string QuoteChar(unsigned char c);

// `s` in backquotes when it holds no backquote, no control character other
// than tab, no byte that is not UTF-8 and no U+FEFF; else Quote(s).
std::string BackquoteOrQuote(std::string_view s);

// `s` without its trailing ASCII white space.
std::string_view TrimRightSpace(std::string_view s);

// Levenshtein distance over bytes: insert, delete or replace one byte costs 1.
std::size_t EditDistance(std::string_view a, std::string_view b);

std::string ToLowerAscii(std::string_view s);

// The Unicode white-space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t r);

// `s` without leading and trailing characters of that set (decoded as UTF-8;
// bytes that are not UTF-8 are never space). The result views `s`.
std::string_view TrimSpace(std::string_view s);

}  // namespace velt::base
