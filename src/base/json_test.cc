/*
 * Tests the JSON reader and the string escaper, mostly through tables of inputs and expected
 * texts. Accepted documents are compared through render, which flattens the tree back into a
 * string; rejected ones through the error text, by a telling fragment in one table and in full in
 * another. The escape tests run one shared table under both escape sets, then a separate table for
 * each set, and last compare the two sets byte by byte.
 */
#include "base/json.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testutil/outcome.h"

namespace velt::base::json {
namespace {

using namespace std::string_literals;

// A compact form of `v` that shows every field the reader sets: strings in
// double quotes with their decoded bytes as they are, numbers as their text.
std::string render(const Value& v) {
  // Nothing is escaped again, so the result need not be valid JSON: a decoded quote appears bare
  // between the outer quotes.
  switch (v.Type) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.Bool ? "true" : "false";
    case Value::Kind::Number:
      return v.Text;
    case Value::Kind::String:
      return '"' + v.Text + '"';
    case Value::Kind::Array: {
      std::string out = "[";
      for (const Value& item : v.Items) {
        // Once anything follows the bracket, out is longer than 1 and a comma is due.
        out += (out.size() > 1 ? "," : "") + render(item);
      }
      return out + "]";
    }
    case Value::Kind::Object: {
      std::string out = "{";
      for (const auto& [name, member] : v.Members) {
        // Members come out in stored order with their repeats, so a dropped or merged duplicate
        // name would show.
        out += (out.size() > 1 ? ",\"" : "\"") + name + "\":" + render(member);
      }
      return out + "}";
    }
  }
  // Reached only with a Type outside the enumerators, since each case above returns.
  return "?";
}

// nested(2) is "[[]]": depth arrays, one inside the other, the innermost empty.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParseTest, Valid) {
  struct Case {
    std::string doc;
    // A std::string, since one expected text holds a NUL byte that would cut a C string short.
    std::string want;
  };
  // Each byte that is not UTF-8 gives its own U+FFFD: in a, ff, c3, z, e2, 82 the ff and the c3
  // give one each, z survives, and the cut-short e2 82 gives two. The last case sits exactly on
  // kMaxDepth; one level more is among the invalid documents.
  const Case kCases[] = {
      {R"({"a":[1,true,null],"b":{"c":false,"d":[]},"e":{}})",
       R"({"a":[1,true,null],"b":{"c":false,"d":[]},"e":{}})"},
      {" \t\r\n[ 1 , { \"k\" : \" v \" } ]\n\t ", R"([1,{"k":" v "}])"},
      {"0", "0"},
      {"[-0,12,-3.25,1e5,1E+5,2e-3,0.5e10,-1.0E-07,10]",
       "[-0,12,-3.25,1e5,1E+5,2e-3,0.5e10,-1.0E-07,10]"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\"\\/\b\f\n\r\t\""},
      {R"("\u0041\u00e9\u20AC\uFfFd")",
       "\"A\xc3\xa9\xe2\x82\xac\xef\xbf\xbd\""},
      {R"("\uD83D\uDE00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\ud83d\ude00!")", "\"\xf0\x9f\x98\x80!\""},
      {R"("\uD83Dx")", "\"\xef\xbf\xbdx\""},  // lone high
      {R"("\uD83D")", "\"\xef\xbf\xbd\""},    // lone high at the end
      {R"("\uDE00\uD83D")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // low, high
      {R"("\uD83D\u004B")", "\"\xef\xbf\xbdK\""},             // read on its own
      {R"("\uD83D\n")", "\"\xef\xbf\xbd\n\""},
      {R"("\uD800\uD83D\uDE00")", "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""},
      {"\"a\xff\xc3z\xe2\x82\"",
       "\"a\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\xc0\x80\xed\xa0\x80\"",  // overlong NUL, encoded surrogate
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"", "\"\xc3\xa9\xf0\x9f\x98\x80\x7f\""},
      {R"("a\u0000b")", "\"a\0b\""s},
      {R"({"a":1,"a":2,"":3})", R"({"a":1,"a":2,"":3})"},
      {R"({"\u0041":"x"})", R"({"A":"x"})"},
      {nested(1000), nested(1000)},
  };
  for (const Case& c : kCases) {
    // Cut to 80 bytes, because the deepest nested case alone is 2000 bytes long.
    SCOPED_TRACE(c.doc.substr(0, 80));
    const Result<Value> got = Parse(c.doc);
    // Must stop the test on failure, because *got on a failed Result would throw from std::get.
    ASSERT_TRUE(testutil::Succeeded(got));
    EXPECT_EQ(c.want, render(*got));
  }
}

TEST(JsonParseTest, Invalid) {
  // `at` is part of the text: where the reader stopped, so that a document
  // failing for another reason than the one meant does not pass.
  struct Case {
    std::string doc;
    const char* at;
  };
  const Case kCases[] = {
      {"", "no value"},
      {" \t\r\n", "no value"},
      {"\xEF\xBB\xBF{}", "column 1: byte-order mark"},
      {R"({"a":1,})", "column 8:"},
      {"[1,]", "column 4:"},
      {"[,1]", "column 2:"},
      {"{} {}", "column 4:"},
      {R"({"a":1}x)", "column 8:"},
      {"\"a\nb\"", "column 3:"},
      {"\"a\x01\x1f\"", "column 3:"},
      {"\"a\x1f\"", "column 3:"},
      {R"("\x")", "column 3:"},
      {R"("\u12")", "column 6:"},
      {R"("\u12G4")", "column 6:"},
      {R"("\uD83D\uDE0")", "column 13:"},
      {"01", "column 2: unexpected \"1\" in number"},
      {"-01", "column 3:"},
      {"1.", "end of document inside the number"},
      {"1.e5", "column 3:"},
      {".5", "column 1:"},
      {"+1", "column 1:"},
      {"-", "end of document inside the number"},
      {"-a", "column 2:"},
      {"1e+", "end of document inside the number"},
      {"1e+x", "column 4:"},
      {"\"abc", "end of document inside the string"},
      {"\"abc\\", "end of document inside the string"},
      {R"("\u00)", "end of document inside the string"},
      {R"({"a":1)", "end of document inside the object"},
      {R"({"a")", "end of document inside the object"},
      {"[[]", "end of document inside the array"},
      {R"({"a" 1})", "column 6:"},
      {R"({a:1})", "column 2:"},
      {"'a'", "column 1:"},
      {"True", "column 1:"},
      {"nul", "end of document inside the literal null"},
      {"nulx", "column 4:"},
      {"NaN", "column 1:"},
      {"[1 2]", "column 4:"},
      {"[1}", "column 3:"},
      {"/* c */ 1", "column 1:"},
      {"\xc2\xa0[]", "column 1:"},  // no-break space is not white space
      {"\f1", "column 1:"},
      {nested(1001), "column 1001:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doc.substr(0, 80));
    const Result<Value> got = Parse(c.doc);
    // Stops on a wrongly accepted document, which has no error to read below.
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), testing::HasSubstr(c.at));
  }
}

TEST(JsonParseTest, ErrorTexts) {
  struct Case {
    std::string doc;
    const char* want;
  };
  const Case kCases[] = {
      {"{\n  \"a\": 1,\n  \"b\": 2,,\n}",
       R"(syntax error at line 3, column 10: unexpected "," where a member name was expected)"},
      {"[\"\xc3\xa9\xc3\xa9\" 1]",
       R"(syntax error at line 1, column 7: unexpected "1" after array element (expected "," or "]"))"},
      {"\xEF\xBB\xBF{}",
       "syntax error at line 1, column 1: byte-order mark at the start of the "
       "document"},
      {"{}\n{}",
       R"(syntax error at line 2, column 1: unexpected "{" after the top-level value)"},
      {"\"a\tb\"",
       R"(syntax error at line 1, column 3: unexpected "\t" in string (control characters must be escaped))"},
      {"[1, {\"a\": \"b",
       "syntax error: unexpected end of document inside the string that starts "
       "at line 1, column 11"},
      {"[1,\n {\"a\": 2}",
       "syntax error: unexpected end of document inside the array that starts "
       "at line 1, column 1"},
      {" ", "syntax error: no value in the document"},
      {"[\xff]",
       R"(syntax error at line 1, column 2: unexpected "\xff" where a value was expected)"},
      {"[" + nested(1000) + "]",
       "nesting too deep at line 1, column 1001: more than 1000 arrays and "
       "objects open"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doc.substr(0, 80));
    const Result<Value> got = Parse(c.doc);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(c.want, got.error().Text());
  }
}

TEST(JsonParseTest, LargeDocument) {
  // 4 << 20 is 4,194,304 bytes with no escape among them, so readString copies them as one run.
  const std::string text(4 << 20, 'x');
  std::string doc = "[\"" + text + "\"";
  // Each turn adds an object with an array inside, so the reader opens and closes two containers
  // 50,000 times within the outer array.
  for (int i = 0; i < 50000; ++i) doc += ",{\"k\":[1.5,\"\\u00e9\"]}";
  doc += "]";
  const Result<Value> got = Parse(doc);
  ASSERT_TRUE(testutil::Succeeded(got));
  // The long string plus the 50,000 objects.
  ASSERT_EQ(50001u, got->Items.size());
  EXPECT_EQ(text, got->Items[0].Text);
  EXPECT_EQ("\xc3\xa9", got->Items.back().Members[0].second.Items[1].Text);
}

// Checks entries 1 and 5 of the name table, 5 being the last, so a name slipped in before either
// would show.
TEST(JsonParseTest, KindName) {
  EXPECT_EQ("boolean", KindName(Value::Kind::Bool));
  EXPECT_EQ("object", KindName(Value::Kind::Object));
}

// `want` is the escaped text without the surrounding quotes; checkEscapes adds them for
// QuoteString.
struct EscapeCase {
  std::string in;
  std::string want;
};

const EscapeCase kCommonCases[] = {
    {"plain text 123", "plain text 123"},
    {"", ""},
    {R"(a"b\c/d)", R"(a\"b\\c/d)"},
    {"\n\r\t", R"(\n\r\t)"},
    {"\x01\x1f"s + '\0', R"(\u0001\u001f\u0000)"},
    {"\x7f", "\x7f"},
    {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"x\xe2\x80\xa8y\xe2\x80\xa9", R"(x\u2028y\u2029)"},
    {"\xe2\x80\xaa", "\xe2\x80\xaa"},  // U+202A is left alone
    {"a\xffz", R"(a\ufffdz)"},
    {"\xe2\x82", R"(\ufffd\ufffd)"},  // cut short
    {"\xc0\x80\xed\xa0\x80", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
    {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays as it is
};

void checkEscapes(const EscapeCase* begin, const EscapeCase* end,
                  EscapeSet set) {
  for (const EscapeCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->want);
    // Text already in `out` must survive, which shows that AppendEscaped adds to it and does not
    // overwrite.
    std::string out = "kept:";
    AppendEscaped(out, c->in, set);
    EXPECT_EQ("kept:" + c->want, out);
    EXPECT_EQ('"' + c->want + '"', QuoteString(c->in, set));
  }
}

TEST(JsonEscapeTest, File) {
  checkEscapes(std::begin(kCommonCases), std::end(kCommonCases),
               EscapeSet::File);
  // The markup characters are written by their codes: `<` is 0x3c, `>` is 0x3e and `&` is 0x26.
  const EscapeCase kCases[] = {
      {"\b\f", R"(\b\f)"},
      {"\x0b\x1b", R"(\u000b\u001b)"},
      {"<a href=\"x\">&amp;</a>",
       R"(\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e)"},
      {"t=\"\xc3\xa9\"\x08<\xff\xe2\x80\xa8\n",
       "t=\\\"\xc3\xa9\\\"\\b\\u003c\\ufffd\\u2028\\n"},
  };
  checkEscapes(std::begin(kCases), std::end(kCases), EscapeSet::File);
}

TEST(JsonEscapeTest, Log) {
  checkEscapes(std::begin(kCommonCases), std::end(kCommonCases),
               EscapeSet::Log);
  // The same inputs as in the File test, so the two tables side by side show where the sets part.
  const EscapeCase kCases[] = {
      {"\b\f", R"(\u0008\u000c)"},
      {"\x0b\x1b", R"(\u000b\u001b)"},
      {"<a href=\"x\">&amp;</a>", R"(<a href=\"x\">&amp;</a>)"},
      {"t=\"\xc3\xa9\"\x08<\xff\xe2\x80\xa8\n",
       "t=\\\"\xc3\xa9\\\"\\u0008<\\ufffd\\u2028\\n"},
  };
  checkEscapes(std::begin(kCases), std::end(kCases), EscapeSet::Log);
}

TEST(JsonEscapeTest, SetsDifferOnlyOnBackspaceFormFeedAndMarkup) {
  const std::string kDiffer = "\b\f<>&";
  for (int b = 0; b < 256; ++b) {
    // Built by length, so byte 0 gives a string of one NUL. An empty string would be found in
    // kDiffer at index 0 and wrongly expected to differ.
    const std::string in(1, static_cast<char>(b));
    SCOPED_TRACE(b);
    EXPECT_EQ(
        kDiffer.find(in) != std::string::npos,
        QuoteString(in, EscapeSet::File) != QuoteString(in, EscapeSet::Log));
  }
}

}  // namespace
}  // namespace velt::base::json
