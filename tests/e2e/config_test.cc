// `config` and `validate` as an administrator runs them, against the real
// /etc/tarvon-velt-connect.json inside a private mount namespace.

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "testutil/pty_session.h"
#include "testutil/run_binary.h"
#include "testutil/sandbox.h"
#include "testutil/temp_dir.h"

namespace velt {
namespace {

using testutil::RunBinary;
using testutil::RunResult;
using testutil::Sandbox;

// Runs the built program's config and validate commands in a sandbox and checks the printed text,
// the saved file and the exit status. Most tests pass a shell script to sandboxed(), with the
// answers to the prompts on standard input; the two about echo use a PtySession, since echo and
// Ctrl-C belong to a terminal. Each test gets its own Sandbox and TempDir from the fixture. A file
// to be examined after the script has ended is copied to $OUT and read through sandbox.Out().
const std::string kBin = VELT_BINARY;

class ConfigE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sandbox::Available()) GTEST_SKIP() << "needs root and unshare";
  }

  // The input is the standard input of the whole script, shared by its commands. Scripts that run
  // something after config therefore give it /dev/null.
  RunResult sandboxed(const std::string& script, const std::string& input = "") {
    testutil::RunOptions options;
    options.Stdin = input;
    return RunBinary(sandbox.Argv(script), options);
  }

  // One line per prompt, in the order config asks: URL, key, PDF, JSON, quarantine. The URL
  // carries a capital letter, a port and a path so that the saved file shows which of them are
  // kept.
  std::string answers() {
    return "https://Example.org:443/upload/\nthe-key\n" + dirs.Join("pdf") +
           "\n" + dirs.Join("json") + "\n" + dirs.Join("q") + "\n";
  }

  // Answers the URL prompt on `pty` and waits until the key is asked for
  // with echo off.
  static void answerUrlOnTerminal(testutil::PtySession& pty) {
    // A failed ASSERT leaves just this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(pty.Ok());
    ASSERT_TRUE(pty.WaitFor("Tarvon WebAPI URL:"));
    pty.Type("https://example.org\n");
    ASSERT_TRUE(pty.WaitFor("API Key: "));
    // The prompt alone does not prove that echo is off yet; a key typed too early could still be
    // shown by the terminal.
    ASSERT_TRUE(pty.WaitForEcho(false));
  }

  Sandbox sandbox;
  testutil::TempDir dirs;
};

TEST_F(ConfigE2eTest, ValidateWithoutConfiguration) {
  // Removing the file first makes the result independent of the machine's own configuration. The
  // script's status is that of its last command, validate.
  const RunResult r = sandboxed("rm -f /etc/tarvon-velt-connect.json\n'" +
                                kBin + "' validate");
  EXPECT_EQ("Failed to load configuration: open "
            "/etc/tarvon-velt-connect.json: no such file or directory\n",
            r.Out);
  EXPECT_EQ("", r.Err);
  EXPECT_EQ(1, r.Status);
}

TEST_F(ConfigE2eTest, ValidateReportsProblems) {
  // Two faults at once: no api_key, and "/tmp" beside "/tmp/", which must count as one directory
  // despite the slash. Both are expected in one message, parted by a semicolon.
  const RunResult r = sandboxed(
      "printf '%s' '{\"api_url\":\"https://x\",\"pdf_dir\":\"/tmp\","
      "\"json_dir\":\"/tmp/\"}' > /etc/tarvon-velt-connect.json\n'" +
      kBin + "' validate");
  EXPECT_EQ("Configuration is invalid: invalid configuration: api_key must "
            "not be empty; pdf_dir and json_dir must be different "
            "directories\n",
            r.Out);
  EXPECT_EQ(1, r.Status);
}

TEST_F(ConfigE2eTest, ConfigThenValidate) {
  // The status is validate's, so config's success is shown by its "saved" line. The copy is made
  // with -p because the file mode is checked on it below.
  const RunResult r = sandboxed(
      "'" + kBin + "' config\n" +
      "cp -p /etc/tarvon-velt-connect.json \"$OUT/config.json\"\n"
      "'" + kBin + "' validate < /dev/null",
      answers());
  // The prompts run together because answers from a pipe are not echoed and bring no line breaks
  // into the output.
  EXPECT_EQ("=== velt-connect configuration ===\n"
            "Tarvon WebAPI URL:API Key: Path to PDF directory (e.g. "
            "/home/pi/pdfs): Path to JSON directory (e.g. /home/pi/jsons): "
            "Path to quarantine directory (e.g. /home/pi/quarantine): "
            "Configuration saved successfully at "
            "/etc/tarvon-velt-connect.json\n"
            "Configuration is valid.\n",
            r.Out);
  EXPECT_EQ("", r.Err);
  EXPECT_EQ(0, r.Status);
  std::ifstream in(sandbox.Out() + "/config.json", std::ios::binary);
  const std::string written(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ("{\n  \"api_key\": \"the-key\",\n"
            "  \"api_url\": \"https://Example.org:443\",\n"
            "  \"pdf_dir\": \"" + dirs.Join("pdf") + "\",\n"
            "  \"json_dir\": \"" + dirs.Join("json") + "\",\n"
            "  \"quarantine_dir\": \"" + dirs.Join("q") + "\"\n}",
            written);
  struct stat st;
  ASSERT_EQ(0, stat((sandbox.Out() + "/config.json").c_str(), &st));
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
  // nothing beyond owner read and write passes.
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// On a terminal the key is typed without echo, and echo comes back after
// the answer, and also when Ctrl-C interrupts it.
// A configuration that is not saved ends with status 1 after its line.
TEST_F(ConfigE2eTest, InvalidConfigurationEndsWithStatus1) {
  const RunResult r = sandboxed(
      "'" + kBin + "' config",
      "ftp://example.org\nkey\n" + dirs.Join("pdf") + "\n" + dirs.Join("json") +
          "\n\n");
  // Just the end is compared, as the prompts come before it.
  EXPECT_TRUE(r.Out.ends_with(
      "Configuration is invalid: api_url is invalid: "
      "scheme must be http or https\n"))
      << r.Out;
  EXPECT_EQ(1, r.Status);
}

// An IPv6 link-local address keeps its zone: what config stores, validate
// accepts and the daemon starts with.
TEST_F(ConfigE2eTest, ZonedAddressRoundTrips) {
  struct Case {
    const char* typed;
    const char* stored;
  };
  // "%25" is the percent sign in its URL-encoded form and has to be stored that way. The first
  // case loses its path; the second has none and stays unchanged.
  const Case kCases[] = {
      {"http://[fe80::1%25eth0]/upload", "http://[fe80::1%25eth0]"},
      {"https://[fe80::1%25en-1]:8443", "https://[fe80::1%25en-1]:8443"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed);
    // The daemon would run on, so timeout ends it after three seconds. The pipeline's status is
    // grep's: 0 means that the start line was found, not how the daemon ended.
    const RunResult r = sandboxed(
        "'" + kBin + "' config > /dev/null\n"
        "grep api_url /etc/tarvon-velt-connect.json\n"
        "'" + kBin + "' validate < /dev/null\n"
        "timeout -s TERM 3 '" + kBin + "' daemon | grep -o 'File watcher started'",
        std::string(c.typed) + "\nkey\n" + dirs.Join("pdf") + "\n" +
            dirs.Join("json") + "\n\n");
    EXPECT_EQ(std::string("  \"api_url\": \"") + c.stored +
                  "\",\nConfiguration is valid.\nFile watcher started\n",
              r.Out);
    EXPECT_EQ(0, r.Status) << r.Err;
  }
}

TEST_F(ConfigE2eTest, KeyIsNotEchoed) {
  // With exec the program takes the shell's place, so no shell stands between it and the status
  // that is waited for.
  testutil::PtySession pty(sandbox.Argv("exec '" + kBin + "' config"));
  ASSERT_NO_FATAL_FAILURE(answerUrlOnTerminal(pty));
  pty.Type("top-secret-key\n");
  ASSERT_TRUE(pty.WaitFor("Path to PDF directory (e.g. /home/pi/pdfs): "));
  EXPECT_TRUE(pty.EchoOn());
  pty.Type(dirs.Join("pdf") + "\n" + dirs.Join("json") + "\n\n");
  ASSERT_TRUE(pty.WaitFor("Configuration saved successfully at "
                          "/etc/tarvon-velt-connect.json"));
  const int status = pty.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::string::npos, pty.Output().find("top-secret-key"))
      << pty.Output();
  // The terminal turns a newline into "\r\n". Nothing may stand between the prompt and that break,
  // not even masking characters.
  EXPECT_NE(std::string::npos, pty.Output().find("API Key: \r\nPath to PDF"))
      << pty.Output();
}

TEST_F(ConfigE2eTest, EchoRestoredAfterCtrlC) {
  testutil::PtySession pty(sandbox.Argv("exec '" + kBin + "' config"));
  ASSERT_NO_FATAL_FAILURE(answerUrlOnTerminal(pty));
  pty.Type("half");
  pty.Type("\x03");
  const int status = pty.Wait();
  // Death by SIGINT itself is required; a normal exit with a nonzero status would fail here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  // Echo is a setting of the terminal and outlasts the process, so it is checked after the program
  // has gone.
  EXPECT_TRUE(pty.EchoOn());
}

}  // namespace
}  // namespace velt
