// install, uninstall and the control commands as an administrator runs them:
// the real binary in a private mount namespace with copy-on-write /etc and
// /usr/local/bin, and recording stand-ins for systemctl and journalctl.

#include <sys/stat.h>

#include <fstream>

#include "gtest/gtest.h"
#include "service/service.h"
#include "testutil/fake_tools.h"
#include "testutil/run_binary.h"
#include "testutil/sandbox.h"

namespace velt {
namespace {

using testutil::RunResult;
using testutil::Sandbox;

constexpr char kUnit[] = "/etc/systemd/system/velt-connect.service";

class ServiceTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so no test needs its own check.
  void SetUp() override {
    if (!Sandbox::Available()) GTEST_SKIP() << "needs root and unshare";
  }

  // Runs `script` in the namespace with the stand-ins first on PATH; the
  // program is "$V".
  RunResult sandboxed(const std::string& script) {
    // The copy puts a program at the path the unit's ExecStart names. Without it, install would
    // add its "No executable at" note to the output; the case that wants that note removes the
    // copy again.
    return testutil::RunBinary(sandbox.Argv(
        "export PATH='" + tools.Path() + "'\nV='" VELT_BINARY "'\n"
        "cp \"$V\" /usr/local/bin/velt-connect\n" + script));
  }

  // A file that is missing reads as an empty string, so comparing two read() results proves
  // something only if one of them is also checked against known text.
  std::string read(const std::string& name) {
    std::ifstream in(sandbox.Out() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // GoogleTest builds a new fixture for every test, so recorded calls never carry over from one
  // test to another, but repeated sandboxed() runs within a test share these objects.
  Sandbox sandbox{{"/etc", "/usr/local/bin"}};
  testutil::FakeTools tools;
};

TEST_F(ServiceTest, InstallWritesTheUnitAndStartsTheService) {
  // Removing the unit first makes install create it, so the mode checked below comes from install
  // and not from an earlier file. cp -p carries the mode out to $OUT, and chmod 600 gives the
  // second install a mode that differs from the one it would create. Its output is discarded so
  // that r.Out holds the first run alone.
  const RunResult r = sandboxed(
      std::string("rm -f ") + kUnit + "\n\"$V\" install\n"
      "cp -p " + kUnit + " \"$OUT/unit\"\n"
      "chmod 600 " + kUnit + "\n\"$V\" install > /dev/null\n"
      "cp -p " + kUnit + " \"$OUT/again\"\n");
  EXPECT_EQ(
      "Setting up systemd service...\n"
      "Service installed and started successfully.\n",
      r.Out);
  EXPECT_EQ(0, r.Status) << r.Err;
  const std::string unit = read("unit");
  EXPECT_EQ(186u, unit.size());
  EXPECT_EQ(
      "[Unit]\nDescription=velt-connect File Listener\nAfter=network.target\n"
      "\n[Service]\nExecStart=/usr/local/bin/velt-connect daemon\n"
      "Restart=always\nUser=root\n\n[Install]\nWantedBy=multi-user.target\n",
      unit);
  struct stat st;
  // ASSERT, because st is not filled in when stat fails. The mask drops the file type bits: a
  // regular file's 0100644 becomes 0644.
  ASSERT_EQ(0, stat((sandbox.Out() + "/unit").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  // A second install rewrites the same bytes and keeps the file's mode.
  EXPECT_EQ(unit, read("again"));
  ASSERT_EQ(0, stat((sandbox.Out() + "/again").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  const std::vector<std::string> once = {
      "systemctl daemon-reload", "systemctl enable velt-connect.service",
      "systemctl start velt-connect.service"};
  // Both installs ran in one script, so the record holds six calls: the second repeats all three
  // steps although the unit was already there.
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(twice, tools.Calls());
}

TEST_F(ServiceTest, InstallWithoutAWritableUnitDirectory) {
  // A read-only mount stops even root, which permission bits would not.
  const RunResult r = sandboxed(
      "mount -t tmpfs -o ro tmpfs /etc/systemd/system\n\"$V\" install");
  EXPECT_EQ(std::string("Setting up systemd service...\n"
                        "Failed to write service file (sudo required): open ") +
                kUnit + ": read-only file system\n",
            r.Out);
  EXPECT_EQ(1, r.Status);
  // The failed write ends install before its first systemctl call.
  EXPECT_TRUE(tools.Calls().empty());
}

// install and uninstall report the first failed step (and uninstall every
// one) with systemctl's status and what it wrote to standard error, and
// end with status 1; the success line comes only when every step passed.
TEST_F(ServiceTest, FailedStepsAreReported) {
  const std::string setUp = "Setting up systemd service...\n";
  const std::string removing = "Running uninstall...\n";
  struct Case {
    std::string script;
    std::string out;
  };
  // FAKE_SYSTEMCTL_FAIL names the one verb that fails, so the other steps still pass. A PATH=...
  // prefix holds for that single command, which leaves the cp in sandboxed() able to find its
  // tools.
  const Case kCases[] = {
      {"FAKE_SYSTEMCTL_FAIL=enable FAKE_SYSTEMCTL_STATUS=1 \"$V\" install",
       setUp + "Step failed: systemctl enable velt-connect.service: exit "
               "status 1\nsystemctl cannot enable\n"},
      {"FAKE_SYSTEMCTL_FAIL=start FAKE_SYSTEMCTL_STATUS=5 \"$V\" install",
       setUp + "Step failed: systemctl start velt-connect.service: exit "
               "status 5\nsystemctl cannot start\n"},
      {"PATH=/nonexistent \"$V\" install",
       setUp + "Step failed: systemctl daemon-reload: start systemctl: no "
               "such file or directory\n"},
      {"FAKE_SYSTEMCTL_FAIL=stop FAKE_SYSTEMCTL_STATUS=5 \"$V\" uninstall",
       removing + "Step failed: systemctl stop velt-connect.service: exit "
                  "status 5\nsystemctl cannot stop\n"},
      {"rm /usr/local/bin/velt-connect\n\"$V\" install",
       setUp + "Service installed and started successfully.\n"
               "No executable at /usr/local/bin/velt-connect, which the "
               "service runs: put this program there with 'sudo install -m "
               "0755 " VELT_BINARY " /usr/local/bin/velt-connect'.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    const RunResult r = sandboxed(c.script + "\n");
    EXPECT_EQ(c.out, r.Out);
    // The expected status is derived from the text: any case containing "Step failed" must end
    // with 1, even where systemctl gave 5, and the missing-executable case with 0. A new failure
    // case worded differently would need its own status field.
    EXPECT_EQ(c.out.find("Step failed") != std::string::npos ? 1 : 0, r.Status);
  }
}

TEST_F(ServiceTest, UninstallWhenNothingIsInstalled) {
  // With no unit file to delete, uninstall still counts as a success and runs all its systemctl
  // steps, the reload last.
  const RunResult r =
      sandboxed(std::string("rm -f ") + kUnit + "\n\"$V\" uninstall");
  EXPECT_EQ(
      "Running uninstall...\n"
      "Service removed from systemd. To delete the binary, run 'sudo rm "
      "/usr/local/bin/velt-connect'.\n",
      r.Out);
  EXPECT_EQ(0, r.Status);
  EXPECT_EQ((std::vector<std::string>{"systemctl stop velt-connect.service",
                                      "systemctl disable velt-connect.service",
                                      "systemctl daemon-reload"}),
            tools.Calls());
}

TEST_F(ServiceTest, ControlCommandsShowTheirOutput) {
  // The word "extra" must be ignored: it appears neither in the output nor in the recorded calls.
  const RunResult r = sandboxed(
      "for c in start stop restart status; do \"$V\" $c extra; done\n"
      "\"$V\" logs");
  EXPECT_EQ(
      "systemctl says start velt-connect.service\n"
      "systemctl says stop velt-connect.service\n"
      "systemctl says restart velt-connect.service\n"
      "systemctl says status velt-connect.service\n"
      "journal entries\n",
      r.Out);
  EXPECT_EQ(0, r.Status);
  EXPECT_EQ((std::vector<std::string>{
                "systemctl start velt-connect.service",
                "systemctl stop velt-connect.service",
                "systemctl restart velt-connect.service",
                "systemctl status velt-connect.service",
                "journalctl -u velt-connect.service -f -n 50"}),
            tools.Calls());
}

// The control commands end with the status of the program they ran; one
// that cannot be started is one line and status 1.
TEST_F(ServiceTest, ControlCommandsEndWithTheStatusOfWhatTheyRan) {
  struct Case {
    std::string script;
    std::string out;
    int status;
  };
  // Unlike install and uninstall, which turn a failed step into 1, these pass the status through,
  // so 3 from systemctl status stays 3.
  const Case kCases[] = {
      {"FAKE_SYSTEMCTL_STATUS=3 \"$V\" status",
       "systemctl says status velt-connect.service\n", 3},
      {"FAKE_SYSTEMCTL_STATUS=1 \"$V\" restart",
       "systemctl says restart velt-connect.service\n", 1},
      {"FAKE_JOURNALCTL_STATUS=1 \"$V\" logs", "journal entries\n", 1},
      {"PATH=/nonexistent \"$V\" stop",
       "Failed to run systemctl: start systemctl: no such file or directory\n",
       1},
      {"PATH=/nonexistent \"$V\" logs",
       "Failed to run journalctl: start journalctl: no such file or directory\n",
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    const RunResult r = sandboxed(c.script);
    EXPECT_EQ(c.out, r.Out);
    EXPECT_EQ(c.status, r.Status);
  }
}

TEST_F(ServiceTest, UnitPassesSystemdVerification) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  const RunResult r = sandboxed(
      "cp \"$V\" /usr/local/bin/velt-connect\n\"$V\" install > /dev/null\n"
      "PATH=/usr/bin:/bin systemd-analyze verify " + std::string(kUnit));
  EXPECT_EQ(0, r.Status) << r.Out << r.Err;
}

}  // namespace
}  // namespace velt
