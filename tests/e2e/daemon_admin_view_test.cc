// What an administrator sees of the daemon at work: a file written in many
// small pieces costs a few "File event detected" records, not one a write,
// and the metrics file tells what was sent, what failed and what waits.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "testutil/file_contents.h"

namespace velt {
namespace {

using Clock = std::chrono::steady_clock;

// The operations of the "File event detected" records of `path`, in order.
std::vector<std::string> operationsOf(const std::vector<LogRecord>& log,
                                      const std::string& path) {
  std::vector<std::string> ops;
  for (const LogRecord& r : testutil::WithMessage(log, "File event detected")) {
    const base::json::Value* file = r.Attr("file");
    const base::json::Value* op = r.Attr("operation");
    if (file && op && file->Text == path) ops.push_back(op->Text);
  }
  return ops;
}

// The value of each series of a metrics file's text ("name{labels}" to the
// value as written); the # lines left out.
std::map<std::string, std::string> seriesOf(const std::string& text) {
  std::map<std::string, std::string> series;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t blank = line.rfind(' ');
    series[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return series;
}

class AdminViewTest : public DaemonTest {
 protected:
  std::string metricsPath() const {
    return sandbox.RunDir() + "/metrics.prom";
  }
  std::map<std::string, std::string> metrics() const {
    return seriesOf(testutil::ReadAll(metricsPath()));
  }
  // Waits (up to `timeout`) until the metrics file shows `value` for
  // `name`; true when it did.
  bool waitForSeries(const std::string& name, const std::string& value,
                     std::chrono::seconds timeout) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (int i = 0; i < 1000 && Clock::now() < deadline; ++i) {
      if (metrics()[name] == value) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void stop(Child& daemon) {
    daemon.Signal(SIGTERM);
    const int status = daemon.Wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
};

// 16 MiB written 4 KiB at a time, as many scanner programs write: the
// kernel merges the writes that come while the loop holds off its next
// read, so a few records stand for 4,096 writes; the file is still sent
// once, its quiet period counted from its last write.
TEST_F(AdminViewTest, FileWrittenInSmallPiecesCostsFewEventRecords) {
  std::unique_ptr<Child> daemon = startWatching();
  const std::string path = pdfDir() + "/scan.pdf";
  const std::string piece(4096, 's');
  Clock::time_point lastWrite;
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 4096; ++i) {
      ASSERT_EQ(write(fd, piece.data(), piece.size()),
                static_cast<ssize_t>(piece.size()));
    }
    lastWrite = Clock::now();
    close(fd);
  }
  ASSERT_TRUE(receiver.WaitForCount(1, 30s));
  const auto settled = Clock::now() - lastWrite;
  EXPECT_GE(settled, 1900ms);
  EXPECT_LT(settled, 6s);
  std::this_thread::sleep_for(3s);  // nothing else may come
  stop(*daemon);
  ASSERT_EQ(1u, receiver.Requests().size());
  EXPECT_NE(std::string::npos, receiver.Requests()[0].Body.find(piece));
  const std::vector<std::string> ops = operationsOf(records(*daemon), path);
  EXPECT_LE(ops.size(), 20u);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ("CREATE", ops.front());
}

// The hold merges only what the kernel may: a chmod and a remove right
// after a write are each read and logged, in order.
TEST_F(AdminViewTest, ChmodAndRemoveRightAfterAWriteAreEachLogged) {
  std::unique_ptr<Child> daemon = startWatching();
  const std::string path = pdfDir() + "/notes.txt";  // never sent
  std::ofstream(path) << "notes";
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
  ASSERT_EQ(0, unlink(path.c_str()));
  for (int i = 0; i < 200 && operationsOf(records(*daemon), path).size() < 4;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  stop(*daemon);
  EXPECT_EQ((std::vector<std::string>{"CREATE", "WRITE", "CHMOD", "REMOVE"}),
            operationsOf(records(*daemon), path));
}

// After a few uploads, a file the API refuses and one it cannot take (503,
// as in an outage), the metrics file tells each; promtool takes it; the
// file written at the stop says that the daemon no longer runs.
TEST_F(AdminViewTest, MetricsFileTellsWhatWasSentWhatFailedAndWhatWaits) {
  receiver.SetHandler([](const testutil::ReceivedRequest& r) {
    if (r.FileName() == "refused.pdf") return Reply{.Status = 400};
    if (r.FileName() == "down.json") return Reply{.Status = 503};
    return Reply{};
  });
  std::unique_ptr<Child> daemon =
      start(launch(config(dirs.Join("quarantine"))));
  ASSERT_TRUE(daemon->WaitFor("File watcher started", 20s));
  ASSERT_TRUE(waitForSeries("velt_connect_running", "1", 20s));
  EXPECT_EQ("0", metrics()["velt_connect_files_sent_total{kind=\"pdf\"}"]);

  std::ofstream(pdfDir() + "/a.pdf") << "a";
  std::ofstream(pdfDir() + "/b.pdf") << "b";
  std::ofstream(jsonDir() + "/c.json") << "{}";
  std::ofstream(pdfDir() + "/refused.pdf") << "refused";
  ASSERT_TRUE(daemon->WaitFor("Upload attempt failed", 30s));
  // Its attempts come after the refused file's: the last exchange of all
  // finds the API unreachable.
  std::ofstream(jsonDir() + "/down.json") << "{\"down\":1}";
  for (int i = 0; i < 90 && testutil::CountMessage(
                                records(*daemon),
                                "Copied failed file to quarantine") < 2;
       ++i) {
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(
      waitForSeries("velt_connect_files_quarantined_total", "2", 30s));
  const std::map<std::string, std::string> m = metrics();
  EXPECT_EQ("2", m.at("velt_connect_files_sent_total{kind=\"pdf\"}"));
  EXPECT_EQ("1", m.at("velt_connect_files_sent_total{kind=\"json\"}"));
  EXPECT_EQ("0", m.at("velt_connect_files_sent_after_failure_total"));
  EXPECT_EQ("10", m.at("velt_connect_upload_attempts_failed_total"));
  EXPECT_EQ("1", m.at("velt_connect_files_waiting{cause=\"refused\"}"));
  EXPECT_EQ("1", m.at("velt_connect_files_waiting{cause=\"unreachable\"}"));
  EXPECT_EQ("0", m.at("velt_connect_files_waiting{cause=\"unreadable\"}"));
  EXPECT_EQ("0", m.at("velt_connect_api_reachable"));
  EXPECT_EQ("1", m.at("velt_connect_record_state{state=\"sound\"}"));
  EXPECT_EQ("0", m.at("velt_connect_record_state{state=\"none\"}"));
  const double now = static_cast<double>(std::time(nullptr));
  for (const char* when :
       {"velt_connect_oldest_waiting_failure_timestamp_seconds",
        "velt_connect_last_sent_timestamp_seconds",
        "velt_connect_start_time_seconds"}) {
    SCOPED_TRACE(when);
    const double t = std::stod(m.at(when));
    EXPECT_GT(t, now - 300);
    EXPECT_LE(t, now + 1);
  }
  EXPECT_LT(std::stod(m.at("velt_connect_start_time_seconds")),
            std::stod(m.at("velt_connect_last_sent_timestamp_seconds")));
  const std::string build = "velt_connect_build_info{architecture=\"";
  EXPECT_EQ(1, std::count_if(m.begin(), m.end(), [&](const auto& series) {
              return series.first.rfind(build, 0) == 0 && series.second == "1";
            }));
  struct stat st;
  ASSERT_EQ(0, stat(metricsPath().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(sandbox.RunDir().c_str(), &st));
  if (access("/usr/bin/promtool", X_OK) == 0) {
    const std::string check =
        "promtool check metrics < '" + metricsPath() + "' 2>&1";
    EXPECT_EQ(0, std::system(check.c_str())) << check;
  } else {
    ADD_FAILURE() << "promtool (Debian's prometheus package) is missing";
  }

  stop(*daemon);
  EXPECT_EQ("0", metrics()["velt_connect_running"]);
  EXPECT_EQ("2", metrics()["velt_connect_files_quarantined_total"]);
  // Nothing but the file itself in the directory: no temporary left.
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(sandbox.RunDir())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ((std::vector<std::string>{"metrics.prom"}), names);
}

}  // namespace
}  // namespace velt
