/*
 * Runs the install, uninstall, control and log commands against a fake runner, so no real
 * systemctl or journalctl is started, while the unit file and executable are real files in a
 * temporary directory. Each test scripts replies by full command line, calls the command, then
 * compares its whole output, its result and the exact list of calls in order. Whole comparisons
 * also prove what is absent: no extra message and no step after a stop. The table-driven tests
 * need a new fake and an empty output stream for each case, since both accumulate.
 */
#include "service/service.h"

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/this_process.h"
#include "testutil/fake_runner.h"
#include "testutil/outcome.h"
#include "testutil/temp_dir.h"

namespace velt::service {
namespace {

using testutil::FakeRunner;
using Reply = FakeRunner::Reply;

// Program and arguments joined by spaces: the same text is the key that scripts a reply and,
// behind a prefix, the entry expected in the list of calls.
const std::string kReload = "systemctl daemon-reload";
const std::string kEnable = "systemctl enable velt-connect.service";
const std::string kStart = "systemctl start velt-connect.service";
const std::string kStop = "systemctl stop velt-connect.service";
const std::string kDisable = "systemctl disable velt-connect.service";

// Each of `lines` as a call that keeps systemctl's standard error.
std::vector<std::string> keepingErrors(const std::vector<std::string>& lines) {
  // The prefix tells these calls from the "[shown]" ones of the control commands, so a step run
  // through the wrong member of Runner fails the comparison.
  std::vector<std::string> calls;
  for (const std::string& line : lines) calls.push_back("[errors] " + line);
  return calls;
}

// False whenever stat fails, whatever the reason; a symbolic link counts by its target.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The unit file and the executable it runs live in a directory of the
// test's own; the executable is there unless a test removes it.
class ServiceInstallTest : public ::testing::Test {
 protected:
  // With mode 0755 the executable passes install's check, so the hint about a missing program
  // stays out of the output unless a test removes the file. EXPECT is used because ASSERT returns
  // from the function, which a constructor does not allow.
  ServiceInstallTest() {
    paths.UnitPath = dir.Join("velt-connect.service");
    paths.BinaryPath = dir.Join("velt-connect");
    EXPECT_TRUE(testutil::Succeeded(
        platform::WriteWholeFile(paths.BinaryPath, "#!/bin/sh\n", 0755)));
  }

  bool install(FakeRunner& fake) {
    return RunInstall(paths, fake.Runner(), out);
  }
  bool uninstall(FakeRunner& fake) {
    return RunUninstall(paths, fake.Runner(), out);
  }

  testutil::TempDir dir;
  ServicePaths paths;
  // Collects the messages of every call within a test, so a loop over cases empties it before each
  // one.
  std::ostringstream out;
};

// No reply is scripted here: the fake lets such commands succeed.
TEST_F(ServiceInstallTest, InstallWritesTheUnitAndRunsEveryStep) {
  FakeRunner fake;
  EXPECT_TRUE(install(fake));
  EXPECT_EQ(
      "Setting up systemd service...\n"
      "Service installed and started successfully.\n",
      out.str());
  EXPECT_EQ(keepingErrors({kReload, kEnable, kStart}), fake.Calls());
  const base::Result<std::string> unit = platform::ReadFile(paths.UnitPath);
  ASSERT_TRUE(testutil::Succeeded(unit));
  EXPECT_EQ(UnitText(paths.BinaryPath), *unit);
  // The newlines on both sides pin the whole line, so nothing may precede ExecStart or follow
  // "daemon".
  EXPECT_NE(std::string::npos,
            unit->find("\nExecStart=" + paths.BinaryPath + " daemon\n"));
  struct stat st;
  ASSERT_EQ(0, stat(paths.UnitPath.c_str(), &st));
  // The mask drops the file type from st_mode but keeps the setuid, setgid and sticky bits, which
  // must be clear too.
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

// The first step that fails is reported with systemctl's status (or why it
// could not start) and its standard error, and no later step runs.
TEST_F(ServiceInstallTest, InstallStopsAtTheFirstFailedStep) {
  struct Case {
    std::vector<std::string> calls;  // the last one fails
    Reply reply;
    std::string report;
  };
  // The error texts come with a final newline, without one and empty. "no such unit" gains the
  // newline it lacks, while the empty text of status 3 adds no blank line.
  const Case kCases[] = {
      {{kReload},
       FakeRunner::Exits(1, "reload refused\n"),
       "Step failed: systemctl daemon-reload: exit status 1\nreload refused\n"},
      {{kReload, kEnable},
       FakeRunner::Exits(5, "no such unit"),
       "Step failed: systemctl enable velt-connect.service: exit status 5\n"
       "no such unit\n"},
      {{kReload, kEnable, kStart},
       FakeRunner::Exits(3),
       "Step failed: systemctl start velt-connect.service: exit status 3\n"},
      {{kReload},
       FakeRunner::CannotStart("systemctl"),
       "Step failed: systemctl daemon-reload: start systemctl: no such file "
       "or directory\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.report);
    FakeRunner fake;
    // Only the last call gets the failing reply. In the second case daemon-reload succeeds, enable
    // returns 5, and start must not appear among the calls.
    fake.On(c.calls.back(), c.reply);
    out.str("");
    EXPECT_FALSE(install(fake));
    EXPECT_EQ("Setting up systemd service...\n" + c.report, out.str());
    EXPECT_EQ(keepingErrors(c.calls), fake.Calls());
  }
}

TEST_F(ServiceInstallTest, InstallWithoutAWritableUnitFile) {
  // A missing parent directory makes the open fail even for root, whom file permissions would not
  // stop.
  paths.UnitPath = dir.Join("missing/velt-connect.service");
  FakeRunner fake;
  EXPECT_FALSE(install(fake));
  EXPECT_EQ(
      "Setting up systemd service...\n"
      "Failed to write service file (sudo required): open " +
          paths.UnitPath + ": no such file or directory\n",
      out.str());
  // Install returns before its first systemctl step, so systemd is never told to reload for a unit
  // that was not written.
  EXPECT_TRUE(fake.Calls().empty());
}

// Without an executable where the unit looks, install still succeeds and
// says how to put this program there.
TEST_F(ServiceInstallTest, InstallTellsHowToPlaceAMissingExecutable) {
  // The hint names the running program, which here is the test binary itself.
  const base::Result<std::string> self = platform::OwnExecutable();
  ASSERT_TRUE(testutil::Succeeded(self));
  const std::string hint =
      "No executable at " + paths.BinaryPath +
      ", which the service runs: put this program there with 'sudo install -m "
      "0755 " +
      *self + " " + paths.BinaryPath + "'.\n";
  struct Case {
    const char* name;
    mode_t mode;  // 0: no file at all
  };
  // Mode 0644 has no execute bit at all, so the check for an executable fails for root as well.
  const Case kCases[] = {{"missing", 0}, {"not executable", 0644}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveFile(paths.BinaryPath);
    // The fixture's executable has just been removed; mode 0 leaves the path empty.
    if (c.mode != 0) {
      ASSERT_TRUE(testutil::Succeeded(
          platform::WriteWholeFile(paths.BinaryPath, "", c.mode)));
    }
    FakeRunner fake;
    out.str("");
    // The result depends on the systemctl steps alone; the hint comes after the success line and
    // does not change it.
    EXPECT_TRUE(install(fake));
    EXPECT_EQ(
        "Setting up systemd service...\n"
        "Service installed and started successfully.\n" +
            hint,
        out.str());
  }
}

TEST_F(ServiceInstallTest, UninstallRemovesTheUnit) {
  // Written directly, since uninstall only removes the file and never reads it.
  ASSERT_TRUE(testutil::Succeeded(
      platform::WriteWholeFile(paths.UnitPath, "[Unit]\n", 0644)));
  FakeRunner fake;
  EXPECT_TRUE(uninstall(fake));
  EXPECT_EQ(
      "Running uninstall...\n"
      "Service removed from systemd. To delete the binary, run 'sudo rm " +
          paths.BinaryPath + "'.\n",
      out.str());
  EXPECT_EQ(keepingErrors({kStop, kDisable, kReload}), fake.Calls());
  EXPECT_FALSE(exists(paths.UnitPath));
}

// Every step runs even after one failed, so that as much as possible goes;
// each failure is reported in order.
TEST_F(ServiceInstallTest, UninstallRunsEveryStepAfterAFailure) {
  struct Case {
    std::vector<std::pair<std::string, Reply>> failing;
    std::string report;
  };
  // A failure must survive later successes: when only stop fails, disable and daemon-reload
  // succeed, yet the result stays false and the closing success message is not printed.
  const Case kCases[] = {
      {{{kStop, FakeRunner::Exits(5, "systemctl cannot stop\n")}},
       "Step failed: systemctl stop velt-connect.service: exit status 5\n"
       "systemctl cannot stop\n"},
      {{{kDisable, FakeRunner::Exits(1)}},
       "Step failed: systemctl disable velt-connect.service: exit status 1\n"},
      {{{kReload, FakeRunner::Exits(2, "bus gone")}},
       "Step failed: systemctl daemon-reload: exit status 2\nbus gone\n"},
      {{{kStop, FakeRunner::CannotStart("systemctl")},
        {kDisable, FakeRunner::CannotStart("systemctl")},
        {kReload, FakeRunner::CannotStart("systemctl")}},
       "Step failed: systemctl stop velt-connect.service: start systemctl: no "
       "such file or directory\n"
       "Step failed: systemctl disable velt-connect.service: start systemctl: "
       "no such file or directory\n"
       "Step failed: systemctl daemon-reload: start systemctl: no such file or "
       "directory\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.report);
    // The previous case removed the unit file, so each one needs it again for the final check to
    // mean anything.
    ASSERT_TRUE(testutil::Succeeded(
        platform::WriteWholeFile(paths.UnitPath, "[Unit]\n", 0644)));
    FakeRunner fake;
    for (const auto& [line, reply] : c.failing) fake.On(line, reply);
    out.str("");
    EXPECT_FALSE(uninstall(fake));
    EXPECT_EQ("Running uninstall...\n" + c.report, out.str());
    EXPECT_EQ(keepingErrors({kStop, kDisable, kReload}), fake.Calls());
    EXPECT_FALSE(exists(paths.UnitPath));
  }
}

// The control commands and logs show the program's own output and pass its
// status on; one that cannot be started is one line and status 1.
TEST(ServiceControlTest, PassesTheProgramsStatusOn) {
  const std::string kLogs = "journalctl -u velt-connect.service -f -n 50";
  struct Case {
    const char* word;  // nullptr: logs
    std::string line;
    Reply reply;
    // Only the command's own messages; what the program itself prints does not go through this
    // stream.
    std::string out;
    int status;
  };
  // Status 1 is ambiguous: it is either the program's own exit status or a failed start, and only
  // the message tells them apart. Any other status, such as 3, passes through without a message.
  const Case kCases[] = {
      {"start", kStart, FakeRunner::Exits(0), "", 0},
      {"stop", kStop, FakeRunner::Exits(1), "", 1},
      {"restart", "systemctl restart velt-connect.service",
       FakeRunner::Exits(0), "", 0},
      {"status", "systemctl status velt-connect.service", FakeRunner::Exits(3),
       "", 3},
      {"stop", kStop, FakeRunner::CannotStart("systemctl"),
       "Failed to run systemctl: start systemctl: no such file or directory\n",
       1},
      {nullptr, kLogs, FakeRunner::Exits(0), "", 0},
      {nullptr, kLogs, FakeRunner::Exits(1), "", 1},
      {nullptr, kLogs, FakeRunner::CannotStart("journalctl"),
       "Failed to run journalctl: start journalctl: no such file or "
       "directory\n",
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    FakeRunner fake;
    fake.On(c.line, c.reply);
    std::ostringstream out;
    const int status = c.word != nullptr
                           ? RunControl(c.word, fake.Runner(), out)
                           : RunLogs(fake.Runner(), out);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.out, out.str());
    // Exactly one call, with its output shown to the user rather than its errors collected.
    EXPECT_EQ(std::vector<std::string>{"[shown] " + c.line}, fake.Calls());
  }
}

}  // namespace
}  // namespace velt::service
