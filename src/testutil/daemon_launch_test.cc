/*
 * Starts a small script in place of the daemon and compares what it prints with what the launch
 * asked for. Arguments, environment and configuration cross a shell script on the way, so the
 * values are full of characters that a shell treats specially. One case sets every field and the
 * other only the program, which shows the defaults.
 */
#include "testutil/daemon_launch.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testutil/run_binary.h"
#include "testutil/temp_dir.h"

namespace velt::testutil {
namespace {

// A stand-in for the daemon that says what it was given.
constexpr char kEcho[] =
    "#!/bin/sh\n"
    "echo \"args:$*\"\n"
    "echo \"env:$VELT_LAUNCH\"\n"
    "if [ -e /etc/tarvon-velt-connect.json ]; then\n"
    "  cat /etc/tarvon-velt-connect.json; echo\n"
    "else\n"
    "  echo 'no config'\n"
    "fi\n"
    "echo 'to stderr' >&2\n";

TEST(DaemonLaunchTest, PassesEverythingThroughTheShellUnchanged) {
  if (!Sandbox::Available()) GTEST_SKIP() << "needs root and unshare";
  TempDir dir;
  const std::string program = dir.Join("echo-daemon");
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is started.
  std::ofstream(program) << kEcho;
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  // Quotes, a dollar and a back quote: nothing the shell may expand.
  const config::Config cfg = {.ApiKey = "it's \"k\" $HOME `id`",
                              .ApiUrl = "http://127.0.0.1:9",
                              .PdfDir = "/p d",
                              .JsonDir = "/j'",
                              .QuarantineDir = ""};
  struct Case {
    const char* name;
    DaemonLaunch launch;
    std::string out, err;
  };
  // In the first case the setup line prints VELT_LAUNCH, which shows that Env is exported before
  // Setup runs. The script's last line goes to standard error and moves into the expected output
  // there, because ErrorToOutput joins the two.
  const Case kCases[] = {
      {"everything",
       {.Program = program,
        .Config = cfg,
        .Env = {"VELT_LAUNCH=a 'b' $c"},
        .Args = {"one two", "it's"},
        .Setup = "echo \"setup:$VELT_LAUNCH\"",
        .ErrorToOutput = true},
       "setup:a 'b' $c\nargs:daemon one two it's\nenv:a 'b' $c\n" +
           config::EncodeConfig(cfg) + "\nto stderr\n",
       ""},
      {"no configuration",
       {.Program = program},
       "args:daemon\nenv:\nno config\n",
       "to stderr\n"},
  };
  const Sandbox sandbox;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunBinary(DaemonArgv(sandbox, c.launch));
    EXPECT_EQ(0, r.Status);
    EXPECT_EQ(c.out, r.Out);
    EXPECT_EQ(c.err, r.Err);
  }
}

}  // namespace
}  // namespace velt::testutil
