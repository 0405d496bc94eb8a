/*
 * Tests how a configuration is read, normalised and written. Tables of cases drive the address
 * rules and the JSON decoder, each case starting from a fresh Config so that nothing carries over
 * from the one before. The encoder is compared with one exact text, and LoadConfig runs last on
 * real files, where reading, decoding and normalising act together.
 */
#include "config/config.h"

#include <fstream>

#include "config/config_internal.h"
#include "gtest/gtest.h"
#include "testutil/outcome.h"
#include "testutil/temp_dir.h"

namespace velt::config {
namespace {

TEST(NormalizeConfigTest, Examples) {
  struct Case {
    std::string url;
    std::string want;  // the stored value, or the error's text
  };
  const Case kCases[] = {
      {"HTTPS://Api.Example.org:3000/base/?x=1", "https://Api.Example.org:3000"},
      {" \t https://user@example.org/upload#top \xc2\xa0\n",
       "https://example.org"},
      {"http://[::1]:5000/x", "http://[::1]:5000"},
      {"https://example.org:443/", "https://example.org:443"},
      {"https://example.org:/", "https://example.org:"},
      {"HTTPS://Example.org:443/path?q#f", "https://Example.org:443"},
      {"example.org", "api_url is invalid: scheme must be http or https"},
      {"ftp://example.org", "api_url is invalid: scheme must be http or https"},
      {"localhost:3000", "api_url is invalid: scheme must be http or https"},
      {"", "api_url is invalid: scheme must be http or https"},
      {"   ", "api_url is invalid: scheme must be http or https"},
      {"https:///upload", "api_url is invalid: host is missing"},
      {"https:example.org", "api_url is invalid: host is missing"},
      {"192.168.1.10:5000",
       "api_url is invalid: parse \"192.168.1.10:5000\": first path segment "
       "in URL cannot contain colon"},
      {"https://example.org:80a",
       "api_url is invalid: parse \"https://example.org:80a\": invalid port "
       "\":80a\" after host"},
      {"http://exa mple.org",
       "api_url is invalid: parse \"http://exa mple.org\": invalid character "
       "\" \" in host name"},
      {"http://a%25b/", "http://a%25b"},
      {"http://h\xc2\x85/x", "http://h%C2%85"},
      {"http://%e3%80%80h%C2%A0:80", "http://%E3%80%80h%C2%A0:80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Config cfg;
    cfg.ApiUrl = c.url;
    // A second field with blanks around it shows that normalising touches ApiUrl alone.
    cfg.PdfDir = " kept ";
    base::Error err = NormalizeConfig(cfg);
    // The prefix tells the two kinds of case apart, since a stored address starts with http or
    // https.
    if (c.want.starts_with("api_url is invalid")) {
      ASSERT_TRUE(testutil::Failed(err));
      EXPECT_EQ(c.want, err.Text());
      // Message() gives the outer text only, while Text() appends the cause.
      EXPECT_EQ("api_url is invalid", err.Message());
      EXPECT_EQ(c.url, cfg.ApiUrl);  // unchanged on failure
    } else {
      ASSERT_TRUE(testutil::Succeeded(err));
      EXPECT_EQ(c.want, cfg.ApiUrl);
    }
    EXPECT_EQ(" kept ", cfg.PdfDir);
  }
}

// Feeds addresses already in normal form back in and expects them unchanged, so a saved file can
// be loaded and saved again without drifting. For "[fe80::1%25en%20x%25y]" the zone is decoded to
// "en x%y", then its space and percent sign are escaped again. The two bytes of the a-umlaut are
// no white space and stay as they are.
TEST(NormalizeConfigTest, NormalFormIsStable) {
  for (const char* host :
       {"example.org", "a-b.c9.example", "x:8080", "API.Example.org:443", "h",
        "a%25b", "h%C2%85", "ex\xc3\xa4mple.org", "[fe80::1%25eth0]",
        "[fe80::1%25eth0]:8080", "[fe80::1%25en%20x%25y]", "[::1]:1"}) {
    for (const char* scheme : {"http", "https"}) {
      const std::string once = std::string(scheme) + "://" + host;
      base::Result<std::string> again = normalizeBaseURL(once);
      ASSERT_TRUE(testutil::Succeeded(again));
      EXPECT_EQ(once, *again);
    }
  }
}

TEST(DecodeConfigTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string doc;
    Config want;
  };
  const Case kCases[] = {
      {"plain", R"({"api_key":"k","api_url":"u","pdf_dir":"p","json_dir":"j","quarantine_dir":"q"})",
       {"k", "u", "p", "j", "q"}},
      {"null document", "null", {"", "", "", "", ""}},
      {"empty object", " {} \n", {"", "", "", "", ""}},
      {"folded keys",
       R"({"API_KEY":"k","Api_Url":"u","PDF_DIR":"p","Json_Dir":"j","QUARANTINE_DIR":"q","other":1})",
       {"k", "u", "p", "j", "q"}},
      {"kelvin sign and long s fold",
       "{\"api_\xe2\x84\xaa" "ey\":\"k\",\"pdf_dir\":\"p\",\"json_dir\":\"j\","
       "\"quarantine_dir\":\"q\",\"api_url\":\"u\",\"\xc5\xbftray\":1}",
       {"k", "u", "p", "j", "q"}},
      {"last member wins", R"({"api_url":"a","API_URL":"b"})", {"", "b", "", "", ""}},
      {"null changes nothing", R"({"api_key":"k","api_key":null})", {"k", "", "", "", ""}},
      {"escapes and pairs",
       R"({"api_key":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\ud800x"})",
       {"a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx", "", "", "",
        ""}},
      {"invalid UTF-8", "{\"api_key\":\"a\xff" "b\"}",
       {"a\xef\xbf\xbd" "b", "", "", "", ""}},
      {"blanks kept", R"({"pdf_dir":"  /a b/ ","json_dir":"\t"})",
       {"", "", "  /a b/ ", "\t", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    base::Error err = DecodeConfig(c.doc, cfg);
    ASSERT_TRUE(testutil::Succeeded(err));
    EXPECT_EQ(c.want.ApiKey, cfg.ApiKey);
    EXPECT_EQ(c.want.ApiUrl, cfg.ApiUrl);
    EXPECT_EQ(c.want.PdfDir, cfg.PdfDir);
    EXPECT_EQ(c.want.JsonDir, cfg.JsonDir);
    EXPECT_EQ(c.want.QuarantineDir, cfg.QuarantineDir);
  }
}

TEST(DecodeConfigTest, Failures) {
  struct Case {
    std::string doc;
    const char* want;  // a part of the error's text
  };
  // A byte order mark counts as a syntax error. With several mismatches the first is reported:
  // api_key's number, not pdf_dir's array. A later valid member does not clear the error, as the
  // repeated api_key shows.
  const Case kCases[] = {
      {"", "syntax error"},
      {"{\"api_key\":\"k\",}", "syntax error"},
      {"{} {}", "syntax error"},
      {"\xef\xbb\xbf{}", "syntax error"},
      {"[]", "type mismatch: the document is an array, expected an object"},
      {"\"text\"", "type mismatch: the document is a string"},
      {"true", "type mismatch: the document is a boolean"},
      {R"({"api_key":12345,"api_url":"https://x","pdf_dir":[1]})",
       "type mismatch: member \"api_key\" is a number, expected text (a "
       "string)"},
      {R"({"api_key":{},"api_key":"later"})", "member \"api_key\" is an object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doc);
    Config cfg;
    base::Error err = DecodeConfig(c.doc, cfg);
    ASSERT_TRUE(testutil::Failed(err));
    EXPECT_NE(std::string::npos, err.Text().find(c.want)) << err.Text();
  }
  // A mismatch still decodes the rest.
  Config cfg;
  // An Error is true when it holds a failure, so this line expects the mismatch.
  EXPECT_TRUE(DecodeConfig(R"({"api_key":1,"pdf_dir":"p"})", cfg));
  EXPECT_EQ("p", cfg.PdfDir);
}

TEST(EncodeConfigTest, LayoutAndEscapes) {
  Config cfg;
  // Quotes, backslashes, control characters and the three HTML characters are escaped, but 0x7F is
  // written as it is.
  cfg.ApiKey = "k\"\\\b\f\n\r\t\x01\x1f<>&\x7f";
  cfg.ApiUrl = "https://example.org";
  // The line separators U+2028 and U+2029 are escaped, while the accented letter after them stays
  // as UTF-8.
  cfg.PdfDir = "/p\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9";
  cfg.JsonDir = "/j\xff\xc3";
  EXPECT_EQ(
      "{\n"
      "  \"api_key\": \"k\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\\u003c\\u003e"
      "\\u0026\x7f\",\n"
      "  \"api_url\": \"https://example.org\",\n"
      "  \"pdf_dir\": \"/p\\u2028\\u2029\xc3\xa9\",\n"
      "  \"json_dir\": \"/j\\ufffd\\ufffd\",\n"
      "  \"quarantine_dir\": \"\"\n"
      "}",
      EncodeConfig(cfg));
}

TEST(LoadConfigTest, FromFile) {
  testutil::TempDir dir;
  const std::string path = dir.Join("c.json");
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // LoadConfig reads it.
  std::ofstream(path) << "{\"api_key\":\" k \",\"api_url\":\" "
                         "HTTPS://Example.org:443/path?q#f \",\"pdf_dir\":\"p\"}";
  base::Result<Config> cfg = LoadConfig(path);
  // ASSERT leaves the test on failure, so the record is not accessed when loading returned an
  // error.
  ASSERT_TRUE(testutil::Succeeded(cfg));
  // Blanks in the key are kept; only the address is trimmed.
  EXPECT_EQ(" k ", cfg->ApiKey);
  EXPECT_EQ("https://Example.org:443", cfg->ApiUrl);
  EXPECT_EQ("p", cfg->PdfDir);

  base::Result<Config> missing = LoadConfig(dir.Join("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ("open " + dir.Join("none.json") + ": no such file or directory",
            missing.error().Text());
  // The directory's error starts with "read", the missing file's with "open".
  base::Result<Config> directory = LoadConfig(dir.Path());
  ASSERT_FALSE(directory);
  EXPECT_EQ("read " + dir.Path() + ": is a directory",
            directory.error().Text());

  // A null document decodes without error and leaves ApiUrl empty, so the failure comes from
  // NormalizeConfig, which finds no scheme.
  std::ofstream(path, std::ios::trunc) << "null";
  base::Result<Config> null = LoadConfig(path);
  ASSERT_FALSE(null);
  EXPECT_EQ("api_url is invalid: scheme must be http or https",
            null.error().Text());
}

}  // namespace
}  // namespace velt::config
