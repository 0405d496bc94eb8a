// `update` as an administrator runs it: the built program fetches a release
// through a stand-in curl, checks its signature and replaces
// /usr/local/bin/velt-connect inside a private mount namespace. Releases are
// signed with scripts/sign-release.sh and the key made for the tests, which
// the second program, velt-connect-testkey, trusts.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "gtest/gtest.h"
#include "testutil/fake_tools.h"
#include "testutil/file_contents.h"
#include "testutil/run_binary.h"
#include "testutil/sandbox.h"
#include "testutil/temp_dir.h"

namespace velt {
namespace {

using testutil::RunBinary;
using testutil::RunResult;
using testutil::Sandbox;

const std::string kReleases =
    "/api/packages/kq-admin/generic/tarvon-velt-connect/";
const std::string kTemp = "/usr/local/bin/velt-connect.tmp";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The address velt-connect-testkey downloads `version` from.
std::string url(const std::string& version) {
  return "https://registry.invalid" + kReleases + version + "/velt-connect-" +
         base::kArch;
}

// A release that runs like the program's `version` and names `arch`.
std::string release(const std::string& tag,
                    const std::string& arch = base::kArch) {
  return "#!/bin/sh\n# " + tag +
         "\nprintf 'velt-connect Version: %s\\nArchitecture: linux/%s\\n' '" +
         tag + "' '" + arch + "'\n";
}

std::string downloading(const std::string& version) {
  return "Downloading version " + version + " for architecture " + base::kArch +
         "...\n";
}

class UpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sandbox::Available()) GTEST_SKIP() << "needs root and unshare";
  }

  // Puts `content` in the mirror as the executable of `version`, signed with
  // `key` unless it is empty; returns its path.
  std::string publish(const std::string& version, const std::string& content,
                      const std::string& key = VELT_TEST_SIGNING_KEY) {
    const std::string dir = tools.Mirror() + kReleases + version;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string file = dir + "/velt-connect-" + base::kArch;
    writeFile(file, content);
    if (key.empty()) return file;
    const RunResult r = RunBinary(
        {"bash", VELT_SOURCE_DIR "/scripts/sign-release.sh", file, key});
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_NE(std::string::npos, r.Out.find("Wrote " + file + ".sig\n"))
        << r.Out;
    return file;
  }

  // Runs `PREFIX velt-connect update ARGS` over an old executable, with a
  // file-creation mask of 077, and copies what /usr/local/bin then holds
  // to Out().
  RunResult update(const std::vector<std::string>& args,
                   const std::string& bin = VELT_TESTKEY_BINARY,
                   const std::string& prefix = "") {
    std::string script = "export PATH='" + tools.Path() + "'\n";
    script += "umask 077\nprintf old > /usr/local/bin/velt-connect\n";
    script += "status=0\n" + prefix + "'" + bin + "' update";
    for (const std::string& a : args) script += " '" + a + "'";
    script += " || status=$?\ncp -p /usr/local/bin/velt-connect \"$OUT/installed\"\n";
    script += "ls /usr/local/bin | grep '^velt-connect' > \"$OUT/names\"\n";
    script += "exit $status\n";
    return RunBinary(sandbox.Argv(script));
  }

  std::string installed() const {
    return testutil::ReadAll(sandbox.Out() + "/installed");
  }
  unsigned installedMode() const {
    struct stat st;
    if (stat((sandbox.Out() + "/installed").c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // A refused update: the one failure line, the old executable as it was,
  // no downloaded file left, and no restart.
  void expectRefused(const RunResult& r, const std::string& line) {
    EXPECT_EQ(downloading("latest") + line + "\n", r.Out);
    EXPECT_EQ("", r.Err);
    EXPECT_EQ(1, r.Status);
    EXPECT_EQ("old", installed());
    EXPECT_EQ(0600u, installedMode());
    EXPECT_EQ("velt-connect\n", testutil::ReadAll(sandbox.Out() + "/names"));
    for (const std::string& call : tools.Calls()) {
      EXPECT_EQ(std::string::npos, call.find("systemctl")) << call;
    }
  }

  std::string fetchCall(const std::string& version) const {
    return "curl -f -L -o " + kTemp + " " + url(version);
  }
  std::string signatureCall(const std::string& version) const {
    return "curl -f -L -o " + kTemp + ".sig " + url(version) + ".sig";
  }

  Sandbox sandbox{{"/etc", "/usr/local/bin"}};
  testutil::FakeTools tools;
};

TEST_F(UpdateE2eTest, InstallsSignedRelease) {
  publish("latest", release("new"));
  const RunResult r = update({});
  EXPECT_EQ(
      downloading("latest") + "Update successful. Restarting service...\n",
      r.Out);
  EXPECT_EQ("", r.Err);
  EXPECT_EQ(0, r.Status);
  EXPECT_EQ(release("new"), installed());
  EXPECT_EQ(0755u, installedMode());
  EXPECT_EQ("velt-connect\n", testutil::ReadAll(sandbox.Out() + "/names"));
  EXPECT_EQ(
      (std::vector<std::string>{fetchCall("latest"), signatureCall("latest"),
                                "systemctl restart velt-connect.service"}),
      tools.Calls());
}

TEST_F(UpdateE2eTest, MissingSignature) {
  publish("latest", release("new"), "");
  expectRefused(update({}), "Download failed: signature: exit status 22");
  EXPECT_EQ(
      (std::vector<std::string>{fetchCall("latest"), signatureCall("latest")}),
      tools.Calls());
}

TEST_F(UpdateE2eTest, SignatureByAnotherKey) {
  testutil::TempDir keys;
  const std::string otherKey = keys.Join("other.pem");
  const RunResult made = RunBinary(
      {"openssl", "genpkey", "-algorithm", "ed25519", "-out", otherKey});
  ASSERT_EQ(0, made.Status) << made.Err;
  publish("latest", release("new"), otherKey);
  expectRefused(update({}),
                "Download failed: signature does not match the download");
}

TEST_F(UpdateE2eTest, TamperedDownload) {
  const std::string file = publish("latest", release("new"));
  writeFile(file, release("new, changed after signing"));
  expectRefused(update({}),
                "Download failed: signature does not match the download");
  EXPECT_EQ(
      (std::vector<std::string>{fetchCall("latest"), signatureCall("latest")}),
      tools.Calls());
}

TEST_F(UpdateE2eTest, ChoosesVersion) {
  publish("latest", release("latest"));
  publish("v1.2.3", release("1.2.3"));
  struct Case {
    std::vector<std::string> args;
    std::string version;
    std::string content;
  };
  const Case kCases[] = {
      {{"--version", "v1.2.3"}, "v1.2.3", release("1.2.3")},
      {{"--version=v1.2.3"}, "v1.2.3", release("1.2.3")},
      {{"--version="}, "latest", release("latest")},
      {{"v9"}, "latest", release("latest")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    const std::size_t before = tools.Calls().size();
    const RunResult r = update(c.args);
    EXPECT_EQ(
        downloading(c.version) + "Update successful. Restarting service...\n",
        r.Out);
    EXPECT_EQ(c.content, installed());
    const std::vector<std::string> calls = tools.Calls();
    ASSERT_EQ(before + 3, calls.size());
    EXPECT_EQ(fetchCall(c.version), calls[before]);
    EXPECT_EQ(signatureCall(c.version), calls[before + 1]);
  }
}

// A validly signed download is installed only when it runs here and names
// this device's architecture.
TEST_F(UpdateE2eTest, RefusesDownloadThatDoesNotRunHere) {
  struct Case {
    const char* name;
    std::string content;
    std::string line;
  };
  const std::string other = std::string(base::kArch) == "arm64" ? "amd64" : "arm64";
  const Case kCases[] = {
      {"other architecture", release("v2", other),
       "Download failed: the download is built for linux/" + other +
           ", not linux/" + base::kArch},
      // Under user-mode emulation a start that fails shows as status 127.
      {"not a program", "new release\n",
       "Download failed: the download does not run on this device: " +
           (getenv("VELT_TEST_EMULATED") != nullptr
                ? std::string("exit status 127")
                : "start " + kTemp + ": exec format error")},
      {"fails", "#!/bin/sh\nexit 3\n",
       "Download failed: the download does not run on this device: exit "
       "status 3"},
      {"silent", "#!/bin/sh\necho velt-connect Version: v2\n",
       "Download failed: the download does not say which architecture it is "
       "for"},
      {"hangs", "#!/bin/sh\nexec sleep 60\n",
       "Download failed: the download does not run on this device: no result "
       "within 10s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    publish("latest", c.content);
    expectRefused(update({}), c.line);
  }
}

// A verified download that cannot be put in place is reported, ends with
// status 1 and restarts nothing.
TEST_F(UpdateE2eTest, InstallFailureIsReported) {
  publish("latest", release("new"));
  const RunResult r = RunBinary(sandbox.Argv(
      "export PATH='" + tools.Path() + "'\n"
      "rm -f /usr/local/bin/velt-connect\n"
      "mkdir /usr/local/bin/velt-connect\n"
      "'" VELT_TESTKEY_BINARY "' update\n"));
  EXPECT_EQ(downloading("latest") + "Update failed: rename " + kTemp +
                ": is a directory\n",
            r.Out);
  EXPECT_EQ(1, r.Status);
  for (const std::string& call : tools.Calls()) {
    EXPECT_EQ(std::string::npos, call.find("systemctl")) << call;
  }
}

TEST_F(UpdateE2eTest, NothingToDownload) {
  const RunResult r = update({});
  EXPECT_EQ(downloading("latest") + "Download failed: exit status 22\n", r.Out);
  EXPECT_EQ(1, r.Status);
  EXPECT_EQ("old", installed());
  EXPECT_EQ((std::vector<std::string>{fetchCall("latest")}), tools.Calls());
}

TEST_F(UpdateE2eTest, CurlMissing) {
  publish("latest", release("new"));
  const RunResult r = update({}, VELT_TESTKEY_BINARY, "env PATH=/nonexistent ");
  EXPECT_EQ(downloading("latest") +
                "Download failed: start curl: no such file or directory\n",
            r.Out);
  EXPECT_EQ(1, r.Status);
  EXPECT_EQ("old", installed());
  EXPECT_EQ(std::vector<std::string>{}, tools.Calls());
}

// The program as released carries no key unless its build was given one:
// it then installs nothing, however good the download.
TEST_F(UpdateE2eTest, BuildWithoutKeyRefuses) {
  if (VELT_UPDATE_KEY_CONFIGURED) GTEST_SKIP() << "this build has a key";
  publish("latest", release("new"));
  const RunResult r = update({}, VELT_BINARY);
  expectRefused(r, "Download failed: this build has no update signing key");
  EXPECT_EQ(std::vector<std::string>{}, tools.Calls());
}

}  // namespace
}  // namespace velt
