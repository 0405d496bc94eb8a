// The daemon's loop in-process: a fake watcher in place of the notifier, a
// receiver on 127.0.0.1, real directories and a real record, short waits.
// The run is ended as the service manager ends it, by SIGTERM, sent to the
// thread that runs it (which holds the signal for the loop).

#include "daemon/daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "daemon/daemon_internal.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/inbox.h"
#include "record/delivery_record.h"
#include "testutil/log_capture.h"
#include "testutil/receiver.h"
#include "testutil/temp_dir.h"

namespace velt::daemon {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using platform::EventKind;
using platform::KindBit;

// Generous: only a broken loop makes a test wait this long.
constexpr std::chrono::seconds kPatience(20);
// The waits of files that failed for want of the API, shortened.
constexpr milliseconds kEligibleAfter(300);
constexpr milliseconds kProbeInterval(200);

// A watcher the test drives: what it hands over, what it reports dropped or
// lost, and what each Add answers. Each Add writes a record, so that its
// place among the daemon's records shows.
class FakeWatcher : public Watcher {
 public:
  explicit FakeWatcher(platform::Wakeup ready) : ready(std::move(ready)) {}
  // Takes the lock once more: the test's last look at it and its end are
  // ordered by the signal that ends the run, which ThreadSanitizer does not
  // see.
  ~FakeWatcher() override { std::scoped_lock lock(mu); }

  base::Error Add(const std::string& dir) override {
    base::Log(base::Level::Info, "Fake watch", {{"path", dir}});
    std::scoped_lock lock(mu);
    ++adds;
    if (addErrors.empty()) return {};
    const int errnum = addErrors.front();
    addErrors.pop_front();
    return base::Error::FromErrno("watch " + dir, errnum);
  }
  int Fd() const override { return ready.Fd(); }
  bool ReadPending(const platform::Notifier::EventHandler& onEvent,
                   const platform::Notifier::ErrorHandler&) override {
    std::deque<platform::FileEvent> taken;
    {
      std::scoped_lock lock(mu);
      ready.Clear();
      taken.swap(events);
    }
    for (platform::FileEvent& e : taken) onEvent(std::move(e));
    return false;
  }
  bool Filling() const override { return false; }
  std::vector<std::string> TakeDropped() override {
    std::scoped_lock lock(mu);
    return std::exchange(dropped, {});
  }
  bool TakeOverflow() override {
    std::scoped_lock lock(mu);
    if (overflowed) ++overflowsTaken;
    changed.notify_all();
    return std::exchange(overflowed, false);
  }

  // From the test's thread.
  void Event(const std::string& path, unsigned kinds) {
    std::scoped_lock lock(mu);
    events.push_back({path, kinds});
    ready.Raise();
  }
  void Drop(const std::string& cleanedDir, std::vector<int> errors) {
    std::scoped_lock lock(mu);
    dropped.push_back(cleanedDir);
    addErrors.assign(errors.begin(), errors.end());
    ready.Raise();
  }
  void Overflow() {
    std::scoped_lock lock(mu);
    overflowed = true;
    ready.Raise();
  }
  int Adds() {
    std::scoped_lock lock(mu);
    return adds;
  }
  // Waits until the loop has taken `n` overflows in all: what it does about
  // the last one is then decided before anything a worker hands back later.
  bool WaitForOverflowsTaken(int n, Clock::duration patience) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, patience,
                            [&] { return overflowsTaken >= n; });
  }

 private:
  const platform::Wakeup ready;
  std::mutex mu;
  std::deque<platform::FileEvent> events;
  std::vector<std::string> dropped;
  std::deque<int> addErrors;
  bool overflowed = false;
  int overflowsTaken = 0;
  std::condition_variable changed;
  int adds = 0;
};

class DaemonRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(receiver.Ok());
    for (const std::string& d : {pdfDir(), jsonDir()}) {
      ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    }
  }
  void TearDown() override {
    if (runner.joinable()) stop();
  }

  std::string pdfDir() const { return dirs.Join("pdf"); }
  std::string jsonDir() const { return dirs.Join("json"); }
  std::string stateDir() const { return dirs.Join("state"); }
  std::string runDir() const { return dirs.Join("run"); }

  // Starts the run on a thread of its own and waits until it watches (or
  // has ended).
  void start(const std::string& quarantine = "") {
    config::Config cfg{.ApiKey = "k",
                       .ApiUrl = receiver.Url(),
                       .PdfDir = pdfDir(),
                       .JsonDir = jsonDir(),
                       .QuarantineDir = quarantine};
    const std::string configPath = dirs.Join("config.json");
    std::ofstream(configPath) << config::EncodeConfig(cfg);
    RunOptions options;
    options.InstallLogger = false;
    options.DebounceDelay = milliseconds(50);
    // Well below the shortened quiet period, as the service's 100 ms are
    // below its 2 s: events read after the hold still reset a path's wait.
    options.NotifierHold = milliseconds(10);
    options.Pause = [](std::chrono::seconds s) {
      return std::chrono::nanoseconds(milliseconds(20) * s.count());
    };
    options.EligibleAfter = eligibleAfter;
    options.ProbeInterval = [] { return Clock::duration(kProbeInterval); };
    options.BeforeCheck = beforeCheck;
    options.NewWatcher = [this]() -> base::Result<std::unique_ptr<Watcher>> {
      // The signals are held for the loop before any watch or thread.
      sigset_t held;
      pthread_sigmask(SIG_BLOCK, nullptr, &held);
      termHeldAtWatch = sigismember(&held, SIGTERM) == 1;
      base::Result<platform::Wakeup> ready = platform::Wakeup::Create();
      if (!ready) return ready.error();
      auto fake = std::make_unique<FakeWatcher>(std::move(*ready));
      watcher = fake.get();
      return std::unique_ptr<Watcher>(std::move(fake));
    };
    first = log.Records().size();
    ended = false;
    runner = std::thread([this, configPath, options = std::move(options)] {
      status = runDaemon(configPath, stateDir(), runDir(), options);
      ended = true;
    });
    waitFor("File watcher started, monitoring directories");
  }

  // Sends SIGTERM to the run and returns its exit status.
  int stop() {
    if (!ended) pthread_kill(runner.native_handle(), SIGTERM);
    runner.join();
    return status;
  }
  int join() {
    runner.join();
    return status;
  }

  // The "msg" of each record of the latest run so far.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::vector<std::string> records = log.Records();
    for (std::size_t i = first; i < records.size(); ++i) {
      const std::string& r = records[i];
      const std::size_t at = r.find("\"msg\":\"");
      if (at == std::string::npos) continue;
      const std::size_t from = at + 7;
      out.push_back(r.substr(from, r.find('"', from) - from));
    }
    return out;
  }
  int count(const std::string& msg) const {
    int n = 0;
    for (const std::string& m : messages()) n += m == msg;
    return n;
  }
  // Waits until `n` records of `msg` were written, or the run ended.
  bool waitFor(const std::string& msg, int n = 1) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (count(msg) < n) {
      if (Clock::now() > deadline || ended) return count(msg) >= n;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  void write(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
  }
  // Writes `name` into the directory its extension goes to, and hands over
  // its event.
  void drop(const std::string& name, const std::string& content) {
    const std::string path =
        (name.ends_with(".pdf") ? pdfDir() : jsonDir()) + "/" + name;
    write(path, content);
    watcher->Event(path, KindBit(EventKind::Create));
  }
  // The records of the latest run whose "msg" is `msg`, whole.
  std::vector<std::string> recordsOf(const std::string& msg) const {
    std::vector<std::string> out;
    const std::vector<std::string> records = log.Records();
    for (std::size_t i = first; i < records.size(); ++i) {
      if (records[i].find("\"msg\":\"" + msg + "\"") != std::string::npos) {
        out.push_back(records[i]);
      }
    }
    return out;
  }
  // How many whole requests came for each file name.
  std::map<std::string, int> received() const {
    std::map<std::string, int> names;
    for (const auto& r : receiver.Requests()) {
      if (!r.Incomplete) ++names[r.FileName()];
    }
    return names;
  }
  // The rows of the record, by name, once the run has ended.
  std::map<std::string, record::Row> rows() const {
    std::map<std::string, record::Row> out;
    std::unique_ptr<record::DeliveryRecord> record =
        record::DeliveryRecord::Open(stateDir());
    EXPECT_NE(nullptr, record);
    if (record == nullptr) return out;
    for (const std::string& dir : {pdfDir(), jsonDir()}) {
      EXPECT_FALSE(record->ForEach(
          dir, [&](const record::Row& r) { out.emplace(r.Name, r); }));
    }
    return out;
  }

  testutil::TempDir dirs;
  testutil::Receiver receiver;
  testutil::LogCapture log;
  FakeWatcher* watcher = nullptr;  // the run's, while it runs
  // What the next run's workers do before they read a touched file.
  std::function<void(const std::string& path)> beforeCheck;
  bool termHeldAtWatch = false;
  // How long after its failure the next run offers a waiting file again.
  milliseconds eligibleAfter = kEligibleAfter;
  std::thread runner;
  std::atomic<bool> ended{false};
  int status = -1;
  std::size_t first = 0;  // the latest run's first record
};

TEST(PresentBeforeTest, Cases) {
  constexpr std::int64_t kStart = 1'800'000'000'000'000'000;
  constexpr std::int64_t kDay = 24LL * 3600 * 1'000'000'000;
  struct Case {
    const char* name;
    std::optional<std::int64_t> sendAfter;
    std::int64_t want;
  };
  const Case kCases[] = {
      {"a plain first contact: the start", std::nullopt, kStart},
      {"after a damaged record: a day before its last change",
       kStart - 3 * kDay, kStart - 3 * kDay},
      {"a damaged record changed later than the start (a clock set back): "
       "the start",
       kStart + kDay, kStart},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, presentBefore(kStart, c.sendAfter));
  }
}

// Signals are held before the watches, the watches are in place before the
// catch-up lists the directories, and a signal ends a quiet run at once.
TEST_F(DaemonRunTest, StartsInOrderAndStopsOnASignal) {
  write(pdfDir() + "/old.pdf", "old");
  start();
  EXPECT_TRUE(termHeldAtWatch);
  EXPECT_EQ(0, stop());
  EXPECT_EQ((std::vector<std::string>{
                "Starting velt-connect daemon", "Fake watch", "Fake watch",
                "Recorded files already present",
                "File watcher started, monitoring directories",
                "Shutdown signal received. Gracefully shutting down...",
                "All uploads finished. Exiting."}),
            messages());
  EXPECT_EQ(0u, receiver.Count());
}

// A file written, its events handed over: one upload a quiet period after
// the last, its outcome in the record. Failures are tried again after the
// pauses, then the file is copied to quarantine and recorded so.
TEST_F(DaemonRunTest, TasksStepPauseAndEndInTheRecord) {
  std::atomic<int> refusals{2};
  receiver.SetHandler([&](const testutil::ReceivedRequest& r) {
    if (r.FileName() == "bad.pdf") return testutil::Reply{.Status = 500};
    return testutil::Reply{.Status = refusals-- > 0 ? 503 : 200};
  });
  start(dirs.Join("quarantine"));
  write(pdfDir() + "/a.pdf", "a");
  watcher->Event(pdfDir() + "/a.pdf", KindBit(EventKind::Create));
  watcher->Event(pdfDir() + "/a.pdf", KindBit(EventKind::Write));
  ASSERT_TRUE(waitFor("Upload finished"));
  write(pdfDir() + "/bad.pdf", "bad");
  watcher->Event(pdfDir() + "/bad.pdf", KindBit(EventKind::Create));
  ASSERT_TRUE(waitFor("Copied failed file to quarantine"));
  EXPECT_EQ(0, stop());
  EXPECT_EQ(2, count("Debouncer: event triggered"));
  EXPECT_EQ(2 + 5, count("Upload attempt failed"));
  EXPECT_EQ(1, count("Copied failed file to quarantine"));

  std::unique_ptr<record::DeliveryRecord> record =
      record::DeliveryRecord::Open(stateDir());
  ASSERT_NE(nullptr, record);
  std::vector<std::pair<std::string, record::Outcome>> rows;
  ASSERT_FALSE(record->ForEach(pdfDir(), [&](const record::Row& r) {
    rows.emplace_back(r.Name, r.Outcome);
  }));
  EXPECT_EQ((std::vector<std::pair<std::string, record::Outcome>>{
                {"a.pdf", record::Outcome::Uploaded},
                {"bad.pdf", record::Outcome::Quarantined}}),
            rows);
}

// A signal during a task's pause: the run ends once the pause is over and
// the task has ended, cancelled.
TEST_F(DaemonRunTest, SignalDuringAPauseWaitsForTheTask) {
  receiver.ReplyWith({.Status = 503});
  start();
  write(jsonDir() + "/a.json", "{}");
  watcher->Event(jsonDir() + "/a.json", KindBit(EventKind::Create));
  ASSERT_TRUE(waitFor("Upload attempt failed"));
  EXPECT_EQ(0, stop());
  const std::vector<std::string> got = messages();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ("Upload cancelled", got[got.size() - 2]);
  EXPECT_EQ("All uploads finished. Exiting.", got.back());
}

// A watched directory that went away is made and watched again, a few rounds
// while it keeps going away, then the run ends with status 1; another
// failure ends it at once. Once watched again, what it holds is sent.
TEST_F(DaemonRunTest, LostDirectoryIsWatchedAgainOrEndsTheRun) {
  struct Case {
    const char* name;
    std::vector<int> addErrors;
    int adds;  // after the two of the start
    int status;
  };
  const Case kCases[] = {
      {"gone twice, then watched", {ENOENT, ENOENT}, 3, 0},
      {"gone three times", {ENOENT, ENOENT, ENOENT}, 3, 1},
      {"refused", {EACCES}, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    receiver.Clear();
    start();
    write(pdfDir() + "/meanwhile.pdf", "m");
    watcher->Drop(pdfDir(), c.addErrors);
    if (c.status == 0) {
      ASSERT_TRUE(receiver.WaitForCount(1, kPatience));
      EXPECT_EQ(2 + c.adds, watcher->Adds());
      EXPECT_EQ(0, stop());
    } else {
      EXPECT_EQ(1, join());
      EXPECT_EQ(1, count("Failed to watch PDF directory"));
      EXPECT_EQ(0u, receiver.Count());
    }
    EXPECT_EQ("All uploads finished. Exiting.", messages().back());
    std::filesystem::remove_all(stateDir());
    std::filesystem::remove(pdfDir() + "/meanwhile.pdf");
  }
}

// Events lost in an overflow are learnt again from the directories: what
// changed is sent, what the record holds is not.
TEST_F(DaemonRunTest, OverflowIsReconciledFromTheDirectories) {
  write(jsonDir() + "/old.json", "{}");
  start();
  write(jsonDir() + "/lost.json", "{}");
  watcher->Overflow();
  ASSERT_TRUE(receiver.WaitForCount(1, kPatience));
  ASSERT_TRUE(waitFor("Upload finished"));
  EXPECT_EQ(0, stop());
  ASSERT_EQ(1u, receiver.Count());
  EXPECT_EQ("lost.json", receiver.Requests()[0].FileName());
}

// A catch-up while a file's upload is under way does not send it again: it
// has no row yet. Once the upload has ended the file is looked at again, and
// sent only when it changed meanwhile.
TEST_F(DaemonRunTest, CatchUpLeavesAFileInFlightToItsUpload) {
  std::atomic<bool> hold{true};
  std::atomic<int> held{0};  // requests that came while held
  receiver.SetHandler([&](const testutil::ReceivedRequest&) {
    if (hold) ++held;
    for (int i = 0; i < 2000 && hold; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return testutil::Reply{};
  });
  start();
  struct Case {
    const char* name;
    bool rewritten;  // during the upload, with its events lost
    std::size_t requests;
  };
  const Case kCases[] = {{"unchanged: sent once", false, 1},
                         {"rewritten meanwhile: sent again", true, 2}};
  const std::string path = jsonDir() + "/slow.json";
  int overflows = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    receiver.Clear();
    held = 0;
    hold = true;
    write(path, "{}");
    watcher->Event(path, KindBit(EventKind::Create));
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (held == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_EQ(1, held);
    if (c.rewritten) write(path, "{\"v\":2}");
    watcher->Overflow();
    ++overflows;
    // The catch-up is decided while the upload is under way; that a path in
    // flight is not sent twice, and is looked at once when it ends, is the
    // plan's rule (PlanTest).
    ASSERT_TRUE(watcher->WaitForOverflowsTaken(overflows, kPatience));
    EXPECT_EQ(1, held);
    hold = false;
    ASSERT_TRUE(receiver.WaitForCount(c.requests, kPatience));
    EXPECT_EQ(c.requests, receiver.Count());
  }
  EXPECT_EQ(0, stop());
}

// Files touched while the daemon was stopped are read on its workers, after
// it watches, so that no read holds up the start: one that was only touched
// has its row updated and is not sent, one rewritten in place with its size
// kept is sent, and the count of the start's catch-up comes once both were
// read.
TEST_F(DaemonRunTest, TouchedFilesAreReadAfterTheWatchStarts) {
  start();
  const std::string touched = pdfDir() + "/touched.pdf";
  drop("touched.pdf", std::string(4 << 20, 't'));
  drop("rewritten.json", "{\"v\":1}");
  ASSERT_TRUE(waitFor("Upload finished", 2));
  EXPECT_EQ(0, stop());
  const record::Row delivered = rows().at("touched.pdf");
  // Past the file-system clock's tick, so that the rewrite shows in the time.
  std::this_thread::sleep_for(milliseconds(20));
  const timespec times[2] = {{0, UTIME_NOW}, {12345, 678}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, touched.c_str(), times, 0));
  write(jsonDir() + "/rewritten.json", "{\"v\":2}");
  receiver.Clear();

  // The reads wait until the test has seen the watch start.
  std::mutex mu;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
  bool heldTooLong = false;
  beforeCheck = [&](const std::string&) {
    std::unique_lock lock(mu);
    ++held;
    changed.notify_all();
    heldTooLong |= !changed.wait_for(lock, kPatience, [&] { return released; });
  };
  start();
  EXPECT_EQ(1, count("File watcher started, monitoring directories"));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, kPatience, [&] { return held == 2; }));
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(waitFor("Catching up on files changed while stopped"));
  ASSERT_TRUE(waitFor("Upload finished"));
  EXPECT_EQ(0, stop());
  EXPECT_FALSE(heldTooLong);
  EXPECT_EQ((std::map<std::string, int>{{"rewritten.json", 1}}), received());
  const std::vector<std::string> got = messages();
  const auto at = [&](const std::string& msg) {
    return std::find(got.begin(), got.end(), msg) - got.begin();
  };
  EXPECT_LT(at("File watcher started, monitoring directories"),
            at("Catching up on files changed while stopped"));
  const std::vector<std::string> caughtUp =
      recordsOf("Catching up on files changed while stopped");
  ASSERT_EQ(1u, caughtUp.size());
  EXPECT_NE(std::string::npos, caughtUp[0].find("\"count\":1}")) << caughtUp[0];
  // The touched file's row learnt its times and kept the rest.
  const record::Row row = rows().at("touched.pdf");
  EXPECT_EQ(12345'000'000'678LL, row.File.MtimeNs);
  EXPECT_NE(delivered.File.CtimeNs, row.File.CtimeNs);
  EXPECT_EQ(delivered.Digest, row.Digest);
  EXPECT_EQ(delivered.AtNs, row.AtNs);
  EXPECT_EQ(delivered.File.Inode, row.File.Inode);
  EXPECT_EQ(record::Outcome::Uploaded, row.Outcome);
}

// A stop does not wait for the touched files not yet read: their rows stay
// as they were, and the next start reads them.
TEST_F(DaemonRunTest, AStopLeavesTheFilesNotReadToTheNextStart) {
  start();
  drop("touched.pdf", "touched");
  ASSERT_TRUE(waitFor("Upload finished"));
  EXPECT_EQ(0, stop());
  const record::Row delivered = rows().at("touched.pdf");
  const std::string touched = pdfDir() + "/touched.pdf";
  const timespec times[2] = {{0, UTIME_NOW}, {12345, 678}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, touched.c_str(), times, 0));
  receiver.Clear();

  // The read waits until the stop has begun.
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  beforeCheck = [&](const std::string&) {
    std::unique_lock lock(mu);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, kPatience, [&] { return released; });
  };
  start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return held; }));
  }
  pthread_kill(runner.native_handle(), SIGTERM);
  EXPECT_TRUE(waitFor("Shutdown signal received. Gracefully shutting down..."));
  {
    std::scoped_lock lock(mu);
    released = true;
  }
  changed.notify_all();
  EXPECT_EQ(0, join());
  EXPECT_EQ(delivered.File.MtimeNs, rows().at("touched.pdf").File.MtimeNs);

  beforeCheck = nullptr;
  start();
  const Clock::time_point deadline = Clock::now() + kPatience;
  while (rows().at("touched.pdf").File.MtimeNs != 12345'000'000'678LL &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(0, stop());
  EXPECT_EQ(12345'000'000'678LL, rows().at("touched.pdf").File.MtimeNs);
  EXPECT_EQ(0u, receiver.Count());
}

// An outage: files that failed for want of the API wait, a probe goes
// while it stays away (one WARN a round, one request), and once it answers
// every waiting file is offered again and sent once, its copy removed. A
// file the API refused is not offered again in the same run; one changed
// since its failure is not offered but sent as a new file, its old copy
// kept.
TEST_F(DaemonRunTest, AnOutageEndsAndWhatWaitedIsDelivered) {
  std::atomic<bool> down{true};
  receiver.SetHandler([&](const testutil::ReceivedRequest& r) {
    if (r.FileName() == "refused.pdf") return testutil::Reply{.Status = 400};
    if (down) return testutil::Reply{.Status = 503};
    return testutil::Reply{};
  });
  const std::string quarantine = dirs.Join("quarantine");
  start(quarantine);
  drop("a.pdf", "a");
  drop("b.json", "{\"b\":1}");
  drop("refused.pdf", "refused");
  drop("changed.pdf", "changed once");
  ASSERT_TRUE(waitFor("Copied failed file to quarantine", 4));
  write(pdfDir() + "/changed.pdf", "changed again, no event yet");
  // The probe: one request (the smallest file), one WARN, while it lasts;
  // the one after all four failed counts them.
  ASSERT_TRUE(waitFor("Files are waiting for the API",
                      count("Files are waiting for the API") + 1));
  std::vector<std::string> warned = recordsOf("Files are waiting for the API");
  EXPECT_NE(std::string::npos,
            warned.back().find("\"count\":3,\"error\":\"HTTP Error: status code "
                           "503, body: \"}"))
      << warned.back();
  // Five attempts each, then only probes while it lasts; the refused file
  // is not offered again.
  std::map<std::string, int> during = received();
  EXPECT_EQ(5, during["refused.pdf"]);
  int probes = 0;
  for (const char* name : {"a.pdf", "b.json", "changed.pdf"}) {
    EXPECT_LE(5, during[name]) << name;
    probes += during[name] - 5;
  }
  EXPECT_LE(1, probes);
  receiver.Clear();
  down = false;
  ASSERT_TRUE(waitFor("Sent a file that had failed", 2));
  // Sent as a new file, the usual way, once its event comes.
  watcher->Event(pdfDir() + "/changed.pdf", KindBit(EventKind::Write));
  ASSERT_TRUE(waitFor("Upload finished", 1));
  // That nothing more comes in the run (the refused file, the rows sent) is
  // the offers' rule (OffersTest).
  EXPECT_EQ(0, stop());

  EXPECT_EQ((std::map<std::string, int>{
                {"a.pdf", 1}, {"b.json", 1}, {"changed.pdf", 1}}),
            received());
  for (const auto& r : receiver.Requests()) {
    if (r.FileName() != "changed.pdf") continue;
    EXPECT_NE(std::string::npos, r.Body.find("changed again, no event yet"));
  }
  const std::vector<std::string> sent = recordsOf("Sent a file that had failed");
  ASSERT_EQ(2u, sent.size());
  EXPECT_NE(std::string::npos,
            sent[0].find("\"file\":\"" + pdfDir() + "/a.pdf\",\"failed_at\":\""))
      << sent[0];
  EXPECT_EQ(2, count("Removed quarantine copy of a file sent later"));
  EXPECT_FALSE(std::filesystem::exists(quarantine + "/a.pdf"));
  EXPECT_FALSE(std::filesystem::exists(quarantine + "/b.json"));
  EXPECT_TRUE(std::filesystem::exists(quarantine + "/refused.pdf"));
  std::ifstream kept(quarantine + "/changed.pdf");
  EXPECT_EQ("changed once", std::string(std::istreambuf_iterator<char>(kept), {}));

  const std::map<std::string, record::Row> got = rows();
  using Cause = upload::Delivery::Cause;
  EXPECT_EQ(record::Outcome::Uploaded, got.at("a.pdf").Outcome);
  EXPECT_EQ(record::Outcome::Uploaded, got.at("b.json").Outcome);
  EXPECT_EQ(record::Outcome::Uploaded, got.at("changed.pdf").Outcome);
  EXPECT_EQ(std::nullopt, got.at("a.pdf").FailedAs);
  EXPECT_EQ(record::Outcome::Quarantined, got.at("refused.pdf").Outcome);
  EXPECT_EQ(Cause::Refused, got.at("refused.pdf").FailedAs);
}

// A start with files waiting: the probe goes first and alone; nothing else
// is sent until it is answered, then every waiting file is sent once. Files
// refused in an earlier run are offered once after the first answer.
TEST_F(DaemonRunTest, AStartWithWaitingFilesProbesFirst) {
  std::atomic<bool> down{true};
  std::atomic<bool> refuse{true};
  receiver.SetHandler([&](const testutil::ReceivedRequest& r) {
    if (r.FileName() == "refused.json" && refuse) {
      return testutil::Reply{.Status = 404};
    }
    if (down) return testutil::Reply{.Status = 503};
    return testutil::Reply{};
  });
  start(dirs.Join("quarantine"));
  drop("small.pdf", "s");
  drop("larger.pdf", "larger");
  drop("largest.json", "{\"largest\":true}");
  drop("refused.json", "{}");
  ASSERT_TRUE(waitFor("Copied failed file to quarantine", 4));
  EXPECT_EQ(0, stop());
  receiver.Clear();
  // Every one of them eligible at the next start.
  eligibleAfter = milliseconds(0);

  start(dirs.Join("quarantine"));
  ASSERT_TRUE(waitFor("Files are waiting for the API", 2));
  // Only probes so far, each of the smallest file.
  for (const auto& r : receiver.Requests()) EXPECT_EQ("small.pdf", r.FileName());
  receiver.Clear();
  refuse = false;
  down = false;
  ASSERT_TRUE(waitFor("Sent a file that had failed", 4));
  EXPECT_EQ(0, stop());
  EXPECT_EQ((std::map<std::string, int>{{"small.pdf", 1},
                                        {"larger.pdf", 1},
                                        {"largest.json", 1},
                                        {"refused.json", 1}}),
            received());
  EXPECT_EQ(0, count("Upload attempt failed"));
}

// Only refused files wait at a start (the server was mended meanwhile):
// the smallest is the probe at once, with no other upload to wait for, and
// the round that follows its answer offers the others, each once.
TEST_F(DaemonRunTest, ARestartWithOnlyRefusedFilesWaitingOffersThemAtOnce) {
  std::atomic<bool> refuse{true};
  receiver.SetHandler([&](const testutil::ReceivedRequest&) {
    return testutil::Reply{.Status = refuse ? 400 : 200};
  });
  start(dirs.Join("quarantine"));
  drop("small.pdf", "s");
  drop("larger.json", "{\"larger\":true}");
  ASSERT_TRUE(waitFor("Copied failed file to quarantine", 2));
  EXPECT_EQ(0, stop());
  receiver.Clear();
  refuse = false;

  start(dirs.Join("quarantine"));
  ASSERT_TRUE(waitFor("Sent a file that had failed", 2));
  EXPECT_EQ(0, stop());
  const std::vector<testutil::ReceivedRequest> got = receiver.Requests();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("small.pdf", got[0].FileName());  // the probe
  EXPECT_EQ("larger.json", got[1].FileName());
  EXPECT_EQ(2, count("Removed quarantine copy of a file sent later"));
}

// The same start while the API is down: the refused file probed in vain now
// waits for the API, and the probe's WARN counts it.
TEST_F(DaemonRunTest, ARefusedFileProbedInVainCountsAsWaiting) {
  std::atomic<int> status{400};
  receiver.SetHandler([&](const testutil::ReceivedRequest&) {
    return testutil::Reply{.Status = status};
  });
  start(dirs.Join("quarantine"));
  drop("refused.pdf", "r");
  ASSERT_TRUE(waitFor("Copied failed file to quarantine"));
  EXPECT_EQ(0, stop());
  status = 503;

  start(dirs.Join("quarantine"));
  ASSERT_TRUE(waitFor("Files are waiting for the API"));
  EXPECT_EQ(0, stop());
  const std::vector<std::string> warned =
      recordsOf("Files are waiting for the API");
  ASSERT_FALSE(warned.empty());
  EXPECT_NE(std::string::npos, warned[0].find("\"count\":1,")) << warned[0];
}

}  // namespace
}  // namespace velt::daemon
