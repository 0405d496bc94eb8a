/*
 * Feeds URL strings to ParseUrl and compares the scheme and host, or the exact error text. Two
 * tables hold chosen inputs, one for accepted and one for rejected text; a third test builds host
 * names from a seeded generator and expects them back unchanged. Because error strings are
 * compared in full, a change in wording, quoting or the order of the parser's checks shows up
 * here.
 */
#include "base/url.h"

#include <random>
#include <string>

#include "base/text.h"
#include "gtest/gtest.h"
#include "testutil/outcome.h"

namespace velt::base {
namespace {

TEST(UrlTest, Parses) {
  struct Case {
    std::string raw;
    // EXPECT_EQ compares these with std::string fields, so the text is compared and not the
    // pointer.
    const char* scheme;
    const char* host;
  };
  const Case kCases[] = {
      {"HTTPS://Api.Example.org:3000/base/?x=1", "https",
       "Api.Example.org:3000"},
      {"https://user@example.org/upload#top", "https", "example.org"},
      {"http://[::1]:5000/x", "http", "[::1]:5000"},
      {"https://example.org:443/", "https", "example.org:443"},
      {"https://example.org:/", "https", "example.org:"},
      {"http://example.org.", "http", "example.org."},
      {"example.org", "", ""},
      {"ftp://example.org", "ftp", "example.org"},
      {"localhost:3000", "localhost", ""},
      {"", "", ""},
      {"https:///upload", "https", ""},
      {"https:example.org", "https", ""},
      {"a+b-c.d://h", "a+b-c.d", "h"},
      {"http://[fe80::1%25en0]:8080", "http", "[fe80::1%en0]:8080"},
      {"http://[fe80::1%25%41%20%25]", "http", "[fe80::1%A %]"},
      {"http://[::ffff:1.2.3.4]:", "http", "[::ffff:1.2.3.4]:"},
      {"http://ex%C3%A4mple.org", "http", "ex\xc3\xa4mple.org"},
      {"http://ex\xc3\xa4mple.org", "http", "ex\xc3\xa4mple.org"},
      {"http://a%25b", "http", "a%b"},
      {"http://u:p@host:8080/", "http", "host:8080"},
      {"http://a@b@c/", "http", "c"},
      {"http://u/v@host", "http", "u"},  // "@" in the path
      {"http://a_b/c#d e", "http", "a_b"},
      {"http://h:80/a:b#c", "http", "h:80"},
      {"http://a/b?c#d", "http", "a"},
      {"http://a/b?%zz", "http", "a"},  // the query is not checked
      {"http://a?b/c:d", "http", "a"},
      {"//host/x", "", "host"},
      {"///x", "", ""},
      {"/a:b", "", ""},
      {"a/b:c", "", ""},
      {"http://h?", "http", "h"},
      {"http:#%41", "http", ""},
      {"http://h/%41%7e", "http", "h"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Quote(c.raw));
    const Result<Url> url = ParseUrl(c.raw);
    // Ends the test before url-> is used on a failed result; the rows after it are then not run.
    ASSERT_TRUE(testutil::Succeeded(url));
    EXPECT_EQ(c.scheme, url->Scheme);
    EXPECT_EQ(c.host, url->Host);
  }
}

TEST(UrlTest, Fails) {
  struct Case {
    std::string raw;
    const char* want;
  };
  const Case kCases[] = {
      {"192.168.1.10:5000",
       R"(parse "192.168.1.10:5000": first path segment in URL cannot contain colon)"},
      {"https://example.org:80a",
       R"(parse "https://example.org:80a": invalid port ":80a" after host)"},
      {"http://exa mple.org",
       R"(parse "http://exa mple.org": invalid character " " in host name)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://a:1:2",
       R"(parse "http://a:1:2": invalid port ":1:2" after host)"},
      {"http://[1.2.3.4]/",
       R"(parse "http://[1.2.3.4]/": invalid IP-literal "[1.2.3.4]")"},
      {"http://[]", R"(parse "http://[]": invalid IP-literal "[]")"},
      {"http://[::1%zz]",
       R"(parse "http://[::1%zz]": invalid IP-literal "[::1%zz]")"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://x[::1]",
       R"(parse "http://x[::1]": invalid character "[" in host name)"},
      {"http://[::1]x",
       R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://[::1]:8a",
       R"(parse "http://[::1]:8a": invalid port ":8a" after host)"},
      {"http://[fe80::1%25%0A]",
       R"(parse "http://[fe80::1%25%0A]": invalid URL escape "%0A")"},
      {"http://[::1]:80%41",
       R"(parse "http://[::1]:80%41": invalid port ":80%41" after host)"},
      {"http://ex%41mple.org",
       R"(parse "http://ex%41mple.org": invalid URL escape "%41")"},
      {"http://a%20b", R"(parse "http://a%20b": invalid URL escape "%20")"},
      {"http://a%zz", R"(parse "http://a%zz": invalid URL escape "%zz")"},
      {"http://a%4", R"(parse "http://a%4": invalid URL escape "%4")"},
      {"http://a/b%2", R"(parse "http://a/b%2": invalid URL escape "%2")"},
      {"a%g1", R"(parse "a%g1": invalid URL escape "%g1")"},
      {"http://a/#%zz", R"(parse "http://a/#%zz": invalid URL escape "%zz")"},
      {"http://a/%zz#x", R"(parse "http://a/%zz": invalid URL escape "%zz")"},
      {"http:x#%", R"(parse "http:x#%": invalid URL escape "%")"},
      {"http://us er@host", R"(parse "http://us er@host": invalid userinfo)"},
      {"http://%zz@h/", R"(parse "http://%zz@h/": invalid URL escape "%zz")"},
      {"http://u%zz@host",
       R"(parse "http://u%zz@host": invalid URL escape "%zz")"},
      {"http://us er@exa mple",
       R"(parse "http://us er@exa mple": invalid character " " in host name)"},
      {"http://host\x01",
       R"(parse "http://host\x01": invalid control character in URL)"},
      {"http://h#\x7f",
       R"(parse "http://h": invalid control character in URL)"},
      {"http://h{}",
       R"(parse "http://h{}": invalid character "{" in host name)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Quote(c.raw));
    const Result<Url> url = ParseUrl(c.raw);
    // error() is read only once the result is known to have failed.
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(c.want, url.error().Text());
  }
}

// Any host name of letters, digits, dots and hyphens, with or without a port,
// comes back exactly as written.
TEST(UrlTest, HostNamesRoundTrip) {
  // 64 characters, so the remainder of a 32-bit random number picks them evenly.
  constexpr std::string_view kHostChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
  const char* const kSchemes[] = {"http", "https", "ftp", "x+y-z.1"};
  // The fixed seed lets a failing host name come back on the next run.
  std::mt19937 rng(20240601);
  for (int i = 0; i < 5000; ++i) {
    std::string host;
    for (int n = std::uniform_int_distribution<int>(0, 24)(rng); n > 0; --n) {
      host += kHostChars[rng() % kHostChars.size()];
    }
    if (rng() % 2 == 0) {
      host += ':';
      // Zero to five digits: a lone ":" stays in Host, and 99999 passes because the parser checks
      // for digits, not for a range.
      for (int n = rng() % 6; n > 0; --n)
        host += static_cast<char>('0' + rng() % 10);
    }
    const std::string raw =
        std::string(kSchemes[i % std::size(kSchemes)]) + "://" + host + "/path";
    SCOPED_TRACE(raw);
    const Result<Url> url = ParseUrl(raw);
    ASSERT_TRUE(testutil::Succeeded(url));
    EXPECT_EQ(host, url->Host);
  }
}

}  // namespace
}  // namespace velt::base
