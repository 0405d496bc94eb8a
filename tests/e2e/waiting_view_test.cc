// What has not been delivered, and why, as a person at the device asks it:
// the sqlite3 shell, read-only, on the record of the running daemon, which
// lives in the sandbox's /var/lib/velt-connect.

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "testutil/run_binary.h"

namespace velt {
namespace {

// The lines of `text`, without their line feeds.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The seconds since the epoch that `text` names as YYYY-MM-DDTHH:MM:SSZ
// (RFC 3339 in UTC, whole seconds); none when it is not that.
std::optional<std::time_t> utcSeconds(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (text.size() != 20 || end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

class WaitingViewTest : public DaemonTest {};

// A file the API refuses (400) and one it cannot take (503), each failing
// its five attempts and going to quarantine, are listed with their causes,
// the time of their final failure and their sizes; a file delivered beside
// them is not.
TEST_F(WaitingViewTest, ListsWhatFailedAndWhy) {
  if (access("/usr/bin/sqlite3", X_OK) != 0) {
    GTEST_SKIP() << "sqlite3 is not installed";
  }
  receiver.SetHandler([](const testutil::ReceivedRequest& r) {
    if (r.FileName() == "refused.pdf") return Reply{.Status = 400};
    if (r.FileName() == "unreachable.json") return Reply{.Status = 503};
    return Reply{};
  });
  const std::time_t started = std::time(nullptr);
  std::unique_ptr<Child> daemon = start(launch(config(dirs.Join("q"))));
  ASSERT_TRUE(daemon->WaitFor("File watcher started", 20s));
  std::ofstream(pdfDir() + "/refused.pdf") << std::string(1234, 'r');
  std::ofstream(jsonDir() + "/unreachable.json") << "{\"u\":1}";
  std::ofstream(pdfDir() + "/sent.pdf") << "sent";
  // Five attempts each, 1, 2, 4 and 8 s apart, then 16 s before the end.
  const auto finalFailures = [&] {
    return testutil::CountMessage(
        records(*daemon), "Failed to upload file after multiple retries");
  };
  for (int i = 0; i < 120 && finalFailures() < 2; ++i) {
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(2, finalFailures());

  // The rows are written in the daemon's turn after the quarantine copies.
  // HOME without a ~/.sqliterc: the shell's own defaults.
  const std::vector<std::string> argv = {"sqlite3", "-readonly",
                                         sandbox.StateDir() + "/state.db",
                                         "SELECT * FROM waiting"};
  testutil::RunOptions options;
  options.Env = {"HOME=" + dirs.Join("home")};
  testutil::RunResult shown;
  for (int i = 0; i < 100; ++i) {
    shown = testutil::RunBinary(argv, options);
    if (shown.Status != 0 || linesOf(shown.Out).size() >= 2) break;
    std::this_thread::sleep_for(200ms);
  }
  const std::time_t queried = std::time(nullptr);
  ASSERT_EQ(0, shown.Status) << shown.Err;
  EXPECT_EQ("", shown.Err);

  // path -> cause|size, each with a time in order and within the run.
  std::map<std::string, std::string> listed;
  std::time_t previous = started;
  for (const std::string& line : linesOf(shown.Out)) {
    SCOPED_TRACE(line);
    std::vector<std::string> columns;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, '|');) columns.push_back(c);
    ASSERT_EQ(4u, columns.size());
    const std::optional<std::time_t> at = utcSeconds(columns[2]);
    ASSERT_TRUE(at) << columns[2];
    EXPECT_LE(previous, *at);
    EXPECT_LE(*at, queried);
    previous = *at;
    listed[columns[0]] = columns[1] + "|" + columns[3];
  }
  EXPECT_EQ((std::map<std::string, std::string>{
                {pdfDir() + "/refused.pdf", "refused|1234"},
                {jsonDir() + "/unreachable.json", "unreachable|7"}}),
            listed)
      << shown.Out;

  daemon->Signal(SIGTERM);
  const int status = daemon->Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The shell's read never stood in the daemon's way.
  EXPECT_EQ(0, testutil::CountMessage(records(*daemon),
                                      "Failed to write delivery record"));
  std::map<std::string, int> received;
  for (const auto& r : receiver.Requests()) ++received[r.FileName()];
  EXPECT_EQ((std::map<std::string, int>{
                {"refused.pdf", 5}, {"sent.pdf", 1}, {"unreachable.json", 5}}),
            received);
}

}  // namespace
}  // namespace velt
