#pragma once
// UTF-8 decoding by the rules of RFC 3629: shortest form only, no surrogate
// code points, nothing above U+10FFFF. Pure functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace velt::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t Rune;  // kReplacementChar with Size 1 when the bytes are not UTF-8
  std::size_t Size;
  bool Valid;
};

// Decodes the rune that starts at s[pos]; pos must be inside s.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of `r` (a valid code point) to `out`.
void AppendRune(std::string& out, char32_t r);

}  // namespace velt::base
