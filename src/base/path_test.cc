/*
 * Runs tables of literal paths through CleanPath and BaseName and compares the text that comes
 * back; no file needs to exist.
 */
#include "base/path.h"

#include "gtest/gtest.h"

namespace velt::base {
namespace {

TEST(CleanPathTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." removes the element before it, but stays when a relative path has none left: "a/../.."
  // drops "a", then keeps the second "..". Under a root it vanishes instead. Names such as "..c"
  // and "..." are ordinary elements.
  const Case kCases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/", "a/b"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"../a/..", ".."},
      {"a/b/../../..", ".."},
      {"/data/in/../pdf", "/data/pdf"},
      {"/data/pdf/", "/data/pdf"},
      {"./a", "a"},
      {" a/b", " a/b"},
      {"a/./b/.", "a/b"},
      {"/a/b/c/../../d", "/a/d"},
      {"/A/.b/..c/...", "/A/.b/..c/..."},
      {"ab/../cd", "cd"},
      {"/ab/cd/../../../ef", "/ef"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, CleanPath(c.in));
  }
}

// Cleaning a clean path changes nothing.
TEST(CleanPathTest, Idempotent) {
  const char* const kPaths[] = {"a/b/../../..", "/../x/./y//", "../../a/b/..",
                                "./a//b/../c/"};
  for (const char* p : kPaths) {
    SCOPED_TRACE(p);
    const std::string once = CleanPath(p);
    EXPECT_EQ(once, CleanPath(once));
  }
}

TEST(BaseNameTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Trailing slashes are stripped only down to one byte, so "//" becomes "/" and is returned as it
  // is.
  const Case kCases[] = {
      {"/a/b/c.pdf", "c.pdf"}, {"c.pdf", "c.pdf"}, {"/srv/pdf/", "pdf"},
      {"a//b//", "b"},         {"/", "/"},         {"//", "/"},
      {"", "."},               {"/x", "x"},        {".hidden", ".hidden"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, BaseName(c.in));
  }
}

}  // namespace
}  // namespace velt::base
