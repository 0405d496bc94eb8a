/*
 * Compares the text helpers' results with literals, many of them given as raw UTF-8 bytes. The
 * quoting and trimming cases mix valid characters with stray bytes, because both helpers decode
 * rune by rune and treat an undecodable byte differently from a character.
 */
#include "base/text.h"

#include "gtest/gtest.h"

namespace velt::base {
namespace {

TEST(QuoteTest, Cases) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"stat", R"("stat")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff" "a", R"("\xffa")"},          // not UTF-8
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // printable stays
      {"\xc2\xa0", R"("\u00a0")"},         // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use
      {"", R"("")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, Quote(c.in));
  }
}

TEST(QuoteTest, Char) {
  EXPECT_EQ("'x'", QuoteChar('x'));
  EXPECT_EQ(R"('\'')", QuoteChar('\''));
  // Only the enclosing kind of quote is escaped, so a double quote stays bare here.
  EXPECT_EQ(R"('"')", QuoteChar('"'));
  EXPECT_EQ(R"('\x01')", QuoteChar(1));
  EXPECT_EQ("'\xc3\xa9'", QuoteChar(0xE9));  // read as U+00E9
}

TEST(QuoteTest, BackquoteOrQuote) {
  EXPECT_EQ("`nothing`", BackquoteOrQuote("nothing"));
  // Tab is the one control character backquotes allow; the cases below fall back to Quote.
  EXPECT_EQ("`a\tb`", BackquoteOrQuote("a\tb"));
  EXPECT_EQ(R"("a`b")", BackquoteOrQuote("a`b"));
  EXPECT_EQ(R"("a\nb")", BackquoteOrQuote("a\nb"));
  EXPECT_EQ(R"("\xff")", BackquoteOrQuote("\xff"));
}

TEST(EditDistanceTest, Cases) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t want;
  };
  const Case kCases[] = {{"", "", 0},          {"stat", "start", 1},
                         {"stat", "stop", 2},  {"stat", "status", 2},
                         {"upload", "update", 4}, {"", "abc", 3},
                         {"kitten", "sitting", 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + "/" + c.b);
    EXPECT_EQ(c.want, EditDistance(c.a, c.b));
    // Insertion and deletion cost the same, so swapping the arguments must not change the
    // distance. It also runs the empty string on both sides.
    EXPECT_EQ(c.want, EditDistance(c.b, c.a));
  }
}

TEST(TrimRightSpaceTest, Cases) {
  EXPECT_EQ("a b", TrimRightSpace("a b \n\t"));
  EXPECT_EQ("", TrimRightSpace(" \n"));
  EXPECT_EQ(" a", TrimRightSpace(" a"));
}

TEST(TrimSpaceTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In the last case e2 opens a three-byte sequence that c2 cannot continue. It must count as one
  // bad byte, so that c2 a0 still decodes as U+00A0 and is trimmed.
  const Case kCases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u00a0a b\u3000", "a b"},  // inner blank kept
      {"\u0085x\u0085", "x"},
      {"\u200a\u2029y\u1680", "y"},
      {"\u200bz", "\u200bz"},       // U+200B is not space
      {" \xff \xc2", "\xff \xc2"},  // bytes that are not UTF-8 stay
      {"a\xe2\xc2\xa0", "a\xe2"},   // space right after a stray byte
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(c.want, TrimSpace(c.in));
  }
}

TEST(TrimSpaceTest, SetMembers) {
  const char32_t kSpaces[] = {0x09,   0x0D,   0x20,   0x85,   0xA0,
                              0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                              0x202F, 0x205F, 0x3000};
  for (char32_t r : kSpaces) {
    // Converted to unsigned because C++20 deletes stream output of char32_t to a narrow stream.
    EXPECT_TRUE(IsUnicodeSpace(r)) << std::hex << unsigned{r};
  }
  // Mostly direct neighbors of the set's members, such as 0x200B after 0x200A, to catch a range
  // that is one too wide.
  const char32_t kOthers[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,
                              0x200B, 0x180E, 0x2027, 0x202A, 0xFEFF, 0x3001};
  for (char32_t r : kOthers) {
    EXPECT_FALSE(IsUnicodeSpace(r)) << std::hex << unsigned{r};
  }
}

}  // namespace
}  // namespace velt::base
