/*
 * Tests validation on a real file system, through the whole-configuration check and through the
 * probe of a single directory. The message tests compare complete error texts, which pins the
 * wording, the order of the checks and the "; " between problems. The probe tests pass in their
 * own number source to force name clashes that random numbers would hardly produce. An Error
 * converts to true when it holds a failure, so ASSERT_FALSE on a result means success.
 */
#include "config/validate.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>

#include "config/validate_internal.h"
#include "gtest/gtest.h"
#include "testutil/outcome.h"
#include "testutil/temp_dir.h"

namespace velt::config {
namespace {

// Names in `dir` that start with the probe prefix.
int probesLeft(const std::string& dir) {
  // A directory that cannot be opened also counts as 0, so callers that expect no probes check
  // separately that the directory exists.
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      n += std::string(e->d_name).starts_with(".velt-connect-write-test-");
    }
    closedir(d);
  }
  return n;
}

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class ValidateConfigTest : public ::testing::Test {
 protected:
  Config valid() {
    Config cfg;
    cfg.ApiKey = "key";
    cfg.ApiUrl = "https://example.org";
    cfg.PdfDir = dir.Join("pdf");
    cfg.JsonDir = dir.Join("json");
    // The parent "q" does not exist either, so validation has to create two levels.
    cfg.QuarantineDir = dir.Join("q/deep");
    return cfg;
  }
  testutil::TempDir dir;
};

TEST_F(ValidateConfigTest, ValidCreatesDirectoriesAndLeavesNoProbe) {
  // The first round creates the directories, the second finds them in place; both must succeed.
  for (int run = 0; run < 2; ++run) {
    base::Error err = ValidateConfig(valid());
    ASSERT_TRUE(testutil::Succeeded(err));
  }
  for (const char* sub : {"pdf", "json", "q/deep"}) {
    EXPECT_TRUE(isDir(dir.Join(sub))) << sub;
    EXPECT_EQ(0, probesLeft(dir.Join(sub))) << sub;
  }
}

TEST_F(ValidateConfigTest, Messages) {
  // A regular file standing where a directory is wanted makes directory creation fail, even for a
  // user whom permissions do not stop.
  const std::string file = dir.Join("file");
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  };
  // Each case isolates one rule or an overlap of two. With both directories empty, no "must be
  // different" message may appear. "in" and "in/" are equal once cleaned, as are "j" and "x/../j",
  // although "x" never exists: cleaning works on the text alone.
  const Case kCases[] = {
      {"all empty",
       {"", "", "", "", ""},
       "invalid configuration: api_key must not be empty; api_url must not "
       "be empty; pdf_dir must not be empty; json_dir must not be empty"},
      {"blanks are empty",
       {" \t", "\xe3\x80\x80", "", dir.Join("j"), ""},
       "invalid configuration: api_key must not be empty; api_url must not "
       "be empty; pdf_dir must not be empty"},
      {"not normalised",
       {"k", "ftp://x", dir.Join("p"), dir.Join("j"), ""},
       "invalid configuration: api_url is invalid: scheme must be http or "
       "https"},
      {"same after cleaning",
       {"k", "https://x", dir.Join("in"), dir.Join("in/"), ""},
       "invalid configuration: pdf_dir and json_dir must be different "
       "directories"},
      {"dot quarantine with empty pdf_dir",
       {"k", "https://x", "", dir.Join("j"), "."},
       "invalid configuration: pdf_dir must not be empty; quarantine_dir must "
       "not be the same as pdf_dir or json_dir"},
      {"quarantine equals json_dir",
       {"k", "https://x", dir.Join("p"), dir.Join("j"), dir.Join("x/../j")},
       "invalid configuration: quarantine_dir must not be the same as pdf_dir "
       "or json_dir"},
      {"regular file as directory",
       {"k", "https://x", file, dir.Join("j"), file + "/sub"},
       "invalid configuration: pdf_dir is not writable: directory could not "
       "be created/found: mkdir " + file + ": not a directory; quarantine_dir "
       "is not writable: directory could not be created/found: mkdir " + file +
           ": not a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error err = ValidateConfig(c.cfg);
    ASSERT_TRUE(testutil::Failed(err));
    EXPECT_EQ(c.want, err.Text());
  }
  EXPECT_TRUE(isDir(dir.Join("in")));  // both probes ran, on one directory
  EXPECT_EQ(0, probesLeft(dir.Join("in")));
}

TEST_F(ValidateConfigTest, NothingCreatedForEmptyValues) {
  ASSERT_TRUE(ValidateConfig({}));
  Config cfg = valid();
  // Without a quarantine directory the configuration is still valid, and "q" must not appear as a
  // side effect.
  cfg.QuarantineDir = "";
  ASSERT_FALSE(ValidateConfig(cfg));
  EXPECT_FALSE(isDir(dir.Join("q")));
}

TEST(ValidateWritableDirTest, ProbeNameClashes) {
  testutil::TempDir dir;
  // The suffix is the number the sources below return, so their first probe meets this file.
  const std::string taken = dir.Join(".velt-connect-write-test-7");
  std::ofstream(taken) << "keep";
  // A clash draws again, and the file that was there stays as it was.
  int calls = 0;
  auto clashOnce = [&]() -> base::Result<std::uint32_t> {
    // The first draw gives the taken 7, the second the free 8, so success takes exactly two calls.
    return ++calls == 1 ? 7u : 8u;
  };
  ASSERT_FALSE(validateWritableDirWith(dir.Path(), clashOnce));
  EXPECT_EQ(2, calls);
  std::string content;
  std::ifstream(taken) >> content;
  EXPECT_EQ("keep", content);
  // The one name left is the file placed above; the probe ending in 8 has been removed.
  EXPECT_EQ(1, probesLeft(dir.Path()));

  calls = 0;
  auto alwaysClash = [&]() -> base::Result<std::uint32_t> {
    ++calls;
    return 7u;
  };
  // The trailing slash checks that the path in the message is cleaned: only one slash stands
  // before the probe name.
  base::Error err = validateWritableDirWith(dir.Path() + "/", alwaysClash);
  ASSERT_TRUE(testutil::Failed(err));
  // Equals kProbeAttempts in validate.cc; the two must change together.
  EXPECT_EQ(10000, calls);
  EXPECT_EQ("create " + dir.Path() + "/.velt-connect-write-test-*: file "
            "already exists",
            err.Text());
}

TEST(ValidateWritableDirTest, CreatesParentsWithMode0755) {
  testutil::TempDir dir;
  // The umask is cleared from the requested mode: 0755 without 022 stays 0755, while a stricter
  // umask such as 077 would leave 0700. It belongs to the whole process, so the old value is put
  // back afterwards.
  const mode_t old = umask(022);
  ASSERT_FALSE(validateWritableDir(dir.Join("a/b/c")));
  umask(old);
  struct stat st;
  // Looks at the intermediate "a/b", since parents must get the same mode as the directory asked
  // for.
  ASSERT_EQ(0, stat(dir.Join("a/b").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
}

}  // namespace
}  // namespace velt::config
