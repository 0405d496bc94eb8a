/*
 * Drives RunUpdate from download to restart with a FakeRunner in place of curl, the downloaded
 * program and systemctl, while files, signing and signature checks are real. The fixture signs a
 * small release once per test; serve() registers replies that write it and its signature where
 * curl would, and update() puts an old executable in place and runs the update. Tests then change
 * one reply or option and check the printed lines, the calls made and what is left on disk.
 * Replies must be registered before the update runs, and a later reply for the same call replaces
 * the earlier one.
 */
#include "service/update.h"

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/files.h"
#include "testutil/fake_runner.h"
#include "testutil/outcome.h"
#include "testutil/run_binary.h"
#include "testutil/temp_dir.h"

namespace velt::service {
namespace {

using testutil::FakeRunner;
using Reply = FakeRunner::Reply;

// The address DownloadUrl must build from the fixture's options and an empty version, which
// becomes "latest".
constexpr char kUrl[] =
    "https://registry.invalid/api/packages/kq-admin/generic/"
    "tarvon-velt-connect/latest/velt-connect-arm64";
constexpr char kRestart[] = "systemctl restart velt-connect.service";
// Only the line starting "Architecture: " is compared; the version line before it is skipped. The
// system part comes from the default of options.Os.
constexpr char kRunsHere[] =
    "velt-connect Version: v2\nArchitecture: linux/arm64\n";

// RunUpdate in a directory of the test's own, over an old executable, with
// a release signed by the key made for the tests (scripts/sign-release.sh)
// and a runner whose curl serves it.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    options.InstallPath = dir.Join("velt-connect");
    options.TempPath = dir.Join("velt-connect.tmp");
    options.ServiceName = "velt-connect.service";
    // The trailing slash is deliberate: DownloadUrl strips it, and kUrl matches only if no double
    // slash is left.
    options.RegistryUrl = "https://registry.invalid/";
    options.Arch = "arm64";
    // Must be the public half of VELT_TEST_SIGNING_KEY, used below, or every good release would be
    // refused.
    options.PublicKey = VELT_TEST_PUBLIC_KEY;
    const std::string file = dir.Join("release");
    EXPECT_TRUE(
        testutil::Succeeded(platform::WriteWholeFile(file, kRelease, 0644)));
    // Signing with the release script itself means the tests also check that its output is in the
    // form VerifyEd25519 accepts.
    const testutil::RunResult r =
        testutil::RunBinary({"bash", VELT_SOURCE_DIR "/scripts/sign-release.sh",
                             file, VELT_TEST_SIGNING_KEY});
    EXPECT_EQ(0, r.Status) << r.Err;
    base::Result<std::string> sig = platform::ReadFile(file + ".sig");
    EXPECT_TRUE(testutil::Succeeded(sig));
    // Guarded because a failed EXPECT does not leave the constructor, and a failed result has no
    // value to read.
    if (sig) signature = *sig;
  }

  std::string fetchCall() const {
    return "curl -f -L -o " + options.TempPath + " " + kUrl;
  }
  std::string signatureCall() const {
    return "curl -f -L -o " + options.TempPath + ".sig " + kUrl + ".sig";
  }
  // The download is itself the program run, so its path takes the place of a command name.
  std::string checkCall() const { return options.TempPath + " version"; }

  // A runner serving the signed release, which names linux/arm64.
  void serve(FakeRunner& fake) const {
    // The bytes must be exactly those signed in the constructor, since RunUpdate reads both files
    // back from disk to verify them.
    fake.On(fetchCall(), FakeRunner::Writes(options.TempPath, kRelease));
    fake.On(signatureCall(),
            FakeRunner::Writes(options.TempPath + ".sig", signature));
    // The shell script in kRelease is never really executed; this reply stands for what it would
    // print.
    fake.On(checkCall(), FakeRunner::Prints(kRunsHere));
  }

  // Runs the update over an old executable; what it printed goes to out.
  bool update(FakeRunner& fake) {
    // Mode 0600 differs from the 0755 expected after an update, so the new mode cannot have been
    // carried over from the old file. Writing it on each call also restores "old" between cases.
    EXPECT_TRUE(testutil::Succeeded(
        platform::WriteWholeFile(options.InstallPath, "old", 0600)));
    out.str("");
    return RunUpdate("", options, fake.Runner(), out);
  }

  bool exists(const std::string& path) const {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  std::string installed() const {
    base::Result<std::string> content = platform::ReadFile(options.InstallPath);
    // On failure the error text is returned, so a comparison shows why the file could not be read.
    return content ? *content : content.error().Text();
  }

  static constexpr char kRelease[] = "#!/bin/sh\n# release v2\n";
  testutil::TempDir dir;
  UpdateOptions options;
  std::string signature;
  std::ostringstream out;
};

constexpr char kDownloading[] =
    "Downloading version latest for architecture arm64...\n";

TEST_F(UpdateTest, InstallsVerifiedDownloadThenRestarts) {
  FakeRunner fake;
  serve(fake);
  EXPECT_TRUE(update(fake));
  EXPECT_EQ(
      std::string(kDownloading) + "Update successful. Restarting service...\n",
      out.str());
  // The order is the guarantee: the download is run only after its signature has been fetched and
  // checked, and the restart comes last. The check call is the one whose output is captured,
  // because its text is examined.
  EXPECT_EQ(
      (std::vector<std::string>{
          "[silent] " + fetchCall(), "[silent] " + signatureCall(),
          "[output] " + checkCall(), std::string("[silent] ") + kRestart}),
      fake.Calls());
  EXPECT_EQ(kRelease, installed());
  struct stat st;
  ASSERT_EQ(0, stat(options.InstallPath.c_str(), &st));
  // The download was set to 0700 for its trial run, so this also shows that installing widened the
  // mode.
  EXPECT_EQ(0755u, st.st_mode & 07777);
  EXPECT_FALSE(exists(options.TempPath));
  EXPECT_FALSE(exists(options.TempPath + ".sig"));
}

// A download that fails, is not signed by the key or does not run here is
// one line; the old executable stays, nothing downloaded is left and
// nothing is restarted.
TEST_F(UpdateTest, RefusesWhatItCannotVerify) {
  struct Case {
    std::string call;  // answered with `reply` instead of the good release
    Reply reply;
    std::string line;
    // The calls are a prefix of download, signature, check: 1 when the download fails, 2 when the
    // signature is missing or wrong, 3 when the trial run is refused.
    std::size_t calls;  // how many calls were made
  };
  // A mismatch is produced from both sides, by changed release bytes under a good signature and by
  // a wrong signature over good bytes. The last three cases pass verification and fail only in
  // checkRunsHere.
  const Case kCases[] = {
      {fetchCall(), FakeRunner::Exits(22), "Download failed: exit status 22",
       1},
      {fetchCall(), FakeRunner::CannotStart("curl"),
       "Download failed: start curl: no such file or directory", 1},
      {signatureCall(), FakeRunner::Exits(22),
       "Download failed: signature: exit status 22", 2},
      {fetchCall(),
       FakeRunner::Writes(options.TempPath,
                          "#!/bin/sh\n# changed after signing\n"),
       "Download failed: signature does not match the download", 2},
      {signatureCall(),
       FakeRunner::Writes(options.TempPath + ".sig", std::string(64, '\0')),
       "Download failed: signature does not match the download", 2},
      {checkCall(), FakeRunner::Exits(3),
       "Download failed: the download does not run on this device: exit "
       "status 3",
       3},
      {checkCall(),
       FakeRunner::Prints(
           "velt-connect Version: v2\nArchitecture: linux/amd64\n"),
       "Download failed: the download is built for linux/amd64, not "
       "linux/arm64",
       3},
      {checkCall(), FakeRunner::Prints("velt-connect Version: v2\n"),
       "Download failed: the download does not say which architecture it "
       "is for",
       3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    FakeRunner fake;
    serve(fake);
    // Registered after serve(), so it replaces the good reply for this one call and leaves the
    // others in force.
    fake.On(c.call, c.reply);
    EXPECT_FALSE(update(fake));
    EXPECT_EQ(kDownloading + c.line + "\n", out.str());
    const std::vector<std::string> want = {"[silent] " + fetchCall(),
                                           "[silent] " + signatureCall(),
                                           "[output] " + checkCall()};
    // With calls at 2 the expected list is the two curl calls, so the unverified download was not
    // run. The restart is not in `want` at all.
    EXPECT_EQ(std::vector<std::string>(want.begin(), want.begin() + c.calls),
              fake.Calls());
    EXPECT_EQ("old", installed());
    EXPECT_FALSE(exists(options.TempPath));
    EXPECT_FALSE(exists(options.TempPath + ".sig"));
  }
}

TEST_F(UpdateTest, WithoutKeyFetchesNothing) {
  options.PublicKey = "";
  FakeRunner fake;
  // Everything else would succeed, so the missing key is the only cause for refusal.
  serve(fake);
  EXPECT_FALSE(update(fake));
  EXPECT_EQ(std::string(kDownloading) +
                "Download failed: this build has no update signing key\n",
            out.str());
  // The key is checked before the first fetch, though after the "Downloading" line, which is why
  // that line is still expected.
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ("old", installed());
}

// A verified download that cannot be put in place is reported and removed,
// and nothing is restarted.
TEST_F(UpdateTest, InstallFailureRestartsNothing) {
  FakeRunner fake;
  serve(fake);
  // A directory now stands at the install path, and renaming a file over a directory fails.
  ASSERT_TRUE(
      testutil::Succeeded(platform::MakeDirs(options.InstallPath, 0755)));
  // Called directly because update() would first try to write the old executable at that path.
  // Naming "latest" gives the same address as an empty version, so the replies from serve() still
  // match.
  EXPECT_FALSE(RunUpdate("latest", options, fake.Runner(), out));
  EXPECT_EQ(std::string(kDownloading) + "Update failed: rename " +
                options.TempPath + ": is a directory\n",
            out.str());
  // Download, signature and check; a fourth call would be the restart.
  EXPECT_EQ(3u, fake.Calls().size());
  EXPECT_FALSE(exists(options.TempPath));
  EXPECT_FALSE(exists(options.TempPath + ".sig"));
}

}  // namespace
}  // namespace velt::service
