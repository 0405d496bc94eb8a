/*
 * Runs tables of paths against a Routing whose directories are configured untidily
 * ("/srv//in/./pdf/") or relatively ("in/json"), so that a match depends on the cleaning.
 * SCOPED_TRACE names the path of a failing row.
 */
#include "daemon/routing.h"

#include "gtest/gtest.h"

namespace velt::daemon {
namespace {

TEST(RoutingTest, ResolveTargetURL) {
  config::Config cfg;
  cfg.ApiUrl = "https://api.example.org:8443";
  cfg.PdfDir = "/srv//in/./pdf/";
  cfg.JsonDir = "in/json";
  struct Case {
    const char* path;
    bool accepted;
  };
  // Only the last extension counts, in either case, while directory names are case-sensitive and
  // subdirectories do not match.
  const Case kCases[] = {
      {"/srv/in/pdf/a.pdf", true},
      {"/srv/in/pdf/Report.PDF", true},
      {"/srv/in/pdf/.pdf", true},
      {"/srv/in/pdf/batch.pdf", true},
      {"/srv/in/pdf/a.json", false},
      {"/srv/in/pdf/a.pdf.tmp", false},
      {"/srv/in/pdf/a.pdf~", false},
      {"/srv/in/pdf/a.pdf.", false},
      {"/srv/in/pdf/noext", false},
      {"/srv/in/pdf/notes.txt", false},
      {"/srv/in/pdf/sub/a.pdf", false},
      {"/srv/in/pdf.d/a", false},
      {"/srv/in/Pdf/a.pdf", false},
      {"in/json/data.JSON", true},
      {"in/json/scan.tar.json", true},
      {"in/json/a.pdf", false},
      {"/in/json/a.json", false},
      {"a.pdf", false},
  };
  const Routing routing(cfg);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto [url, accepted] = resolveTargetURL(c.path, routing);
    EXPECT_EQ(c.accepted, accepted);
    EXPECT_EQ(c.accepted ? "https://api.example.org:8443/api" : "", url);
  }
  // The edge directories: for "/a.pdf" the directory part is the slash alone, and "a.pdf" has
  // none, which must equal ".". Each needs a new Routing, because one already built does not
  // follow changes to cfg.
  cfg.PdfDir = "/";
  EXPECT_TRUE(resolveTargetURL("/a.pdf", Routing(cfg)).second);
  cfg.PdfDir = ".";
  EXPECT_TRUE(resolveTargetURL("a.pdf", Routing(cfg)).second);
}

// A watched path (cleaned) is named in records as it was configured.
TEST(RoutingTest, ConfiguredDir) {
  config::Config cfg;
  cfg.PdfDir = "/srv//in/./pdf/";
  cfg.JsonDir = "in/json";
  const Routing routing(cfg);
  struct Case {
    const char* cleaned;
    const char* want;
  };
  // The last row matches neither directory and so comes back unchanged.
  const Case kCases[] = {
      {"/srv/in/pdf", "/srv//in/./pdf/"},
      {"in/json", "in/json"},
      {"/srv/in/json", "/srv/in/json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cleaned);
    EXPECT_EQ(c.want, routing.ConfiguredDir(c.cleaned));
  }
}

}  // namespace
}  // namespace velt::daemon
