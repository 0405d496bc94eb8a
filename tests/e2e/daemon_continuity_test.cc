// The daemon's promise across stops, kills and restarts: a file that lands
// in a watched directory is sent at least once, whether or not a daemon was
// watching when it landed, and a delivered file is not sent again by a
// clean restart. The record lives in the sandbox's /var/lib/velt-connect,
// which outlives each run.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "daemon_fixture.h"
#include "platform/sqlite.h"
#include "testutil/epoch_ns.h"

namespace velt {
namespace {

class ContinuityTest : public DaemonTest {
 protected:
  // The file names received so far, with how often each came whole.
  std::map<std::string, int> received() const {
    std::map<std::string, int> names;
    for (const auto& r : receiver.Requests()) {
      if (!r.Incomplete) ++names[r.FileName()];
    }
    return names;
  }

  // Ends a run with SIGTERM; checks status 0.
  static void stop(Child& daemon) {
    daemon.Signal(SIGTERM);
    const int status = daemon.Wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
};

// Written while stopped: sent once at the next start. Delivered before the
// stop, touched or not: not sent again. Rewritten with other content while
// stopped: sent again.
TEST_F(ContinuityTest, WhatChangedWhileStoppedIsSentAndNothingElse) {
  std::unique_ptr<Child> first = startWatching();
  std::ofstream(pdfDir() + "/kept.pdf") << "kept";
  std::ofstream(pdfDir() + "/touched.pdf") << "touched";
  std::ofstream(jsonDir() + "/rewritten.json") << "{\"v\":1}";
  ASSERT_TRUE(receiver.WaitForCount(3, 30s));
  stop(*first);

  std::ofstream(pdfDir() + "/new.pdf") << "new";
  std::ofstream(jsonDir() + "/rewritten.json") << "{\"v\":2}";  // same size
  const std::string touched = pdfDir() + "/touched.pdf";
  ASSERT_EQ(0, utime(touched.c_str(), nullptr));
  std::ofstream(pdfDir() + "/notes.txt") << "not a document";
  receiver.Clear();

  std::unique_ptr<Child> second = startWatching();
  ASSERT_TRUE(receiver.WaitForCount(2, 30s));
  std::this_thread::sleep_for(3s);  // the quiet period of anything more
  stop(*second);
  EXPECT_EQ((std::map<std::string, int>{{"new.pdf", 1}, {"rewritten.json", 1}}),
            received());
  const std::vector<LogRecord> log = records(*second);
  EXPECT_EQ(2, testutil::FirstIntAttr(
                   log, "Catching up on files changed while stopped", "count"));
  EXPECT_EQ(0, testutil::CountMessage(log, "Recorded files already present"));

  // A third start finds everything delivered: a quiet run.
  receiver.Clear();
  std::unique_ptr<Child> third = startWatching();
  stopQuietRun(*third);
  EXPECT_EQ(0u, receiver.Count());
}

// The first start takes the directories as they are: what was there before
// it started, if only just, is recorded, not sent, and a chmod of it later
// is one event and nothing else.
TEST_F(ContinuityTest, FirstStartTakesWhatWasThereAsItIs) {
  std::ofstream(pdfDir() + "/old.pdf") << "old";
  std::ofstream(jsonDir() + "/old.json") << "{}";
  std::unique_ptr<Child> daemon = start(launch(config()));
  ASSERT_TRUE(daemon->WaitFor("File watcher started", 20s));
  ASSERT_EQ(0, chmod((pdfDir() + "/old.pdf").c_str(), 0600));
  ASSERT_TRUE(daemon->WaitFor("File event detected", 20s));
  std::this_thread::sleep_for(3s);  // the quiet period of anything more
  stop(*daemon);
  EXPECT_EQ(0u, receiver.Count());
  EXPECT_EQ((std::vector<std::string>{
                "Starting velt-connect daemon", "Recorded files already present",
                "Recorded files already present",
                "File watcher started, monitoring directories",
                "File event detected",
                "Shutdown signal received. Gracefully shutting down...",
                "All uploads finished. Exiting."}),
            messages(*daemon));
  const std::string all = testutil::LogText(daemon->Lines());
  EXPECT_NE(std::string::npos,
            all.find("\"msg\":\"Recorded files already present\",\"path\":\"" +
                     pdfDir() + "/\",\"count\":1}"))
      << all;
  EXPECT_NE(std::string::npos,
            all.find("\"msg\":\"File event detected\",\"file\":\"" +
                     pdfDir() + "/old.pdf\",\"operation\":\"CHMOD\"}"))
      << all;
}

// What lands after the first start began, before the watches exist or
// after, is sent once.
TEST_F(ContinuityTest, FirstStartSendsWhatCameAfterIt) {
  std::unique_ptr<Child> daemon = start(launch(config()));
  // The start's first record comes after it read the clock. Under user-mode
  // emulation the wait for it is what tells the early file from the old
  // ones; the pause is the tick by which the kernel's file times may lag.
  ASSERT_TRUE(daemon->WaitFor("Starting velt-connect daemon", 20s));
  std::this_thread::sleep_for(20ms);
  std::ofstream(pdfDir() + "/early.pdf") << "early";  // no watch yet, likely
  ASSERT_TRUE(daemon->WaitFor("File watcher started", 20s));
  EXPECT_TRUE(receiver.WaitForCount(1, 30s));
  std::this_thread::sleep_for(3s);
  stop(*daemon);
  EXPECT_EQ((std::map<std::string, int>{{"early.pdf", 1}}), received());
}

// A daemon killed in the middle of an upload has recorded nothing for that
// file: the next run sends it.
TEST_F(ContinuityTest, UploadCutByKillIsSentAfterRestart) {
  std::atomic<bool> hold{true};
  receiver.SetHeadHandler([&](const testutil::ReceivedRequest&) {
    return hold ? Reply{.NeverAnswer = true} : Reply{};
  });
  std::unique_ptr<Child> first = startWatching();
  std::ofstream(pdfDir() + "/cut.pdf") << std::string(64 * 1024, 'c');
  ASSERT_TRUE(receiver.WaitForCount(1, 30s));
  first->Signal(SIGKILL);
  first->Wait(20s);

  hold = false;
  receiver.Clear();
  std::unique_ptr<Child> second = startWatching();
  ASSERT_TRUE(receiver.WaitForCount(1, 30s));
  stop(*second);
  EXPECT_EQ((std::map<std::string, int>{{"cut.pdf", 1}}), received());
  EXPECT_EQ(1, testutil::FirstIntAttr(
                   testutil::ParseRecords(second->Lines()),
                   "Catching up on files changed while stopped", "count"));
}

// A file waiting between two attempts when the daemon is stopped ends as
// cancelled, and is sent by the next run.
TEST_F(ContinuityTest, FileWaitingBetweenAttemptsIsSentAfterNextStart) {
  std::atomic<bool> refuse{true};
  receiver.SetHandler([&](const testutil::ReceivedRequest&) {
    return Reply{.Status = refuse ? 503 : 200};
  });
  std::unique_ptr<Child> first = startWatching();
  std::ofstream(jsonDir() + "/waiting.json") << "{}";
  ASSERT_TRUE(first->WaitFor("Upload attempt failed", 30s));
  stop(*first);
  EXPECT_EQ(1, testutil::CountMessage(records(*first), "Upload cancelled"));

  refuse = false;
  receiver.Clear();
  std::unique_ptr<Child> second = startWatching();
  ASSERT_TRUE(receiver.WaitForCount(1, 30s));
  stop(*second);
  EXPECT_EQ((std::map<std::string, int>{{"waiting.json", 1}}), received());
}

// A record found damaged is moved aside, and the new one's first contact
// sends what changed in the day before the damaged file last changed: the
// files that were waiting are sent; older ones are recorded. The damaged
// file's time is set a day after a point between the two, so that the test
// need not wait a day.
TEST_F(ContinuityTest, DamagedRecordLosesNothingThatWaited) {
  stop(*startWatching());
  const std::string db = sandbox.StateDir() + "/state.db";
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const auto sizeOf = [&] {
    struct stat st;
    EXPECT_EQ(0, stat(db.c_str(), &st));
    return static_cast<std::size_t>(st.st_size);
  };
  const Case kCases[] = {
      {"garbage", [&] { std::ofstream(db) << std::string(5000, 'g'); }},
      {"truncated to half",
       [&] { ASSERT_EQ(0, truncate(db.c_str(), sizeOf() / 2)); }},
      {"pages after the first overwritten",
       [&] {
         const std::size_t size = sizeOf();
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1024);
         f << std::string(size - 1024, 'x');
       }},
      {"truncated to 0 bytes",
       [&] {
         ASSERT_EQ(0, truncate(db.c_str(), 0));
         std::filesystem::remove(db + "-wal");
       }},
  };
  int older = 0;  // files from before each case's point
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(older);
    std::ofstream(jsonDir() + "/old" + tag + ".json") << "{}";
    ++older;
    std::this_thread::sleep_for(20ms);
    const auto point = std::chrono::system_clock::now();
    std::this_thread::sleep_for(20ms);
    std::map<std::string, int> waiting;
    for (int i = 0; i < 10; ++i) {
      const std::string name = "w" + tag + "-" + std::to_string(i) + ".pdf";
      std::ofstream(pdfDir() + "/" + name) << name;
      waiting[name] = 1;
    }
    c.spoil();
    const std::int64_t changed = testutil::SinceEpochNs(point + 24h);
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(changed / 1'000'000'000),
         static_cast<long>(changed % 1'000'000'000)}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, db.c_str(), times, 0));

    receiver.Clear();
    std::unique_ptr<Child> daemon = startWatching();
    ASSERT_TRUE(receiver.WaitForCount(10, 30s));
    std::this_thread::sleep_for(3s);
    stop(*daemon);
    EXPECT_EQ(waiting, received());
    std::string damage;
    for (const std::string& line : daemon->Lines()) {
      if (line.find("Delivery record is damaged") != std::string::npos) {
        damage += line;
      }
    }
    EXPECT_NE(std::string::npos,
              damage.find("\"level\":\"ERROR\",\"msg\":\"Delivery record is "
                          "damaged, starting a new one\",\"path\":\"/var/lib/"
                          "velt-connect/state.db\",\"moved_to\":\"/var/lib/"
                          "velt-connect/state.db.damaged-"))
        << damage;
    EXPECT_NE(std::string::npos,
              damage.find("\"sent\":10,\"recorded\":" +
                          std::to_string(older) + "}"))
        << damage;
    older += 10;
  }
}

// A record whose file system is full costs a WARN, not a delivery, and its
// rows wait until there is room again: every file delivered meanwhile is
// sent at most once more by the next start. The state directory is a small
// tmpfs in a mount namespace of the test's own thread, which the daemons'
// namespaces copy.
TEST_F(ContinuityTest, FullRecordCostsAtMostOneDuplicate) {
  std::string failure;
  std::map<std::string, int> resent;
  long warnings = -1;
  std::thread([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", sandbox.StateDir().c_str(), "tmpfs", 0,
              "size=1m,mode=0700") != 0) {
      failure = std::string("mount: ") + std::strerror(errno);
      return;
    }
    // A first run makes the record and knows the directories; the second
    // writes nothing at its start, so its WAL has no room of its own yet.
    stop(*startWatching());
    std::unique_ptr<Child> first = startWatching();
    // Fill what is left, then deliver.
    const std::string filler = sandbox.StateDir() + "/filler";
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string block(64 * 1024, 'f');
      for (int i = 0; i < 32 && out; ++i) out << block << std::flush;
    }
    for (int i = 0; i < 20; ++i) {
      std::ofstream(pdfDir() + "/full" + std::to_string(i) + ".pdf") << i;
    }
    if (!receiver.WaitForCount(20, 30s)) failure = "not delivered";
    first->WaitFor("Failed to write delivery record", 10s);
    // Room again: the next delivery's commit takes the waiting rows along.
    std::filesystem::remove(filler);
    std::ofstream(pdfDir() + "/after.pdf") << "after";
    if (!receiver.WaitForCount(21, 30s)) failure = "after.pdf not delivered";
    std::this_thread::sleep_for(3s);
    stop(*first);
    warnings = testutil::CountMessage(records(*first),
                                      "Failed to write delivery record");

    receiver.Clear();
    std::unique_ptr<Child> second = startWatching();
    std::this_thread::sleep_for(4s);  // past the quiet period of a catch-up
    stop(*second);
    resent = received();
  }).join();
  ASSERT_EQ("", failure);
  EXPECT_GE(warnings, 1);
  for (const auto& [name, n] : resent) EXPECT_LE(n, 1) << name;
  EXPECT_EQ((std::map<std::string, int>{}), resent);
}

// Events lost in an overflow of the kernel's queue are learnt again from
// the directory: every file written while the daemon could not read is
// sent once.
TEST_F(ContinuityTest, FilesLostInAnOverflowAreSent) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 65536) {
    GTEST_SKIP() << "event queue limit " << limit << " is out of reach";
  }
  // Two events a file (create, write): more than the queue holds.
  const int files = static_cast<int>(limit / 2) + 200;
  std::unique_ptr<Child> daemon = startWatching();
  daemon->Signal(SIGSTOP);
  for (int i = 0; i < files; ++i) {
    std::ofstream(jsonDir() + "/f" + std::to_string(i) + ".json") << i;
  }
  daemon->Signal(SIGCONT);
  ASSERT_TRUE(receiver.WaitForCount(files, 300s)) << receiver.Count();
  std::this_thread::sleep_for(3s);
  stop(*daemon);
  EXPECT_GE(testutil::CountMessage(records(*daemon), "Watcher error"), 1);
  const std::map<std::string, int> got = received();
  EXPECT_EQ(static_cast<std::size_t>(files), got.size());
  int duplicates = 0;
  for (const auto& [name, n] : got) duplicates += n - 1;
  EXPECT_EQ(0, duplicates);
}

// A record on a read-only file system costs one WARN; files are still
// delivered.
TEST_F(ContinuityTest, ReadOnlyRecordDoesNotStopDelivery) {
  DaemonLaunch how = launch(config());
  how.Setup = "mount -o remount,bind,ro /var/lib/velt-connect\n";
  Child daemon(testutil::DaemonArgv(sandbox, how));
  ASSERT_TRUE(daemon.WaitFor("File watcher started", 20s));
  std::ofstream(pdfDir() + "/a.pdf") << "a";
  ASSERT_TRUE(receiver.WaitForCount(1, 30s));
  stop(daemon);
  const std::vector<LogRecord> log = records(daemon);
  EXPECT_EQ(1, testutil::CountLevel(log, "WARN"));
  EXPECT_EQ(1, testutil::CountMessage(log, "Failed to open delivery record"));
}

// An outage: the API refuses connections while files come, and each ends
// in quarantine after its attempts. Once the API is back, a restart sends
// the smallest waiting file first (the probe), then every other once; their
// copies go. A file the API refused is offered once after the start; one
// changed meanwhile is sent as a new file and its old copy stays. The rows'
// failure times are moved five minutes back while the daemon is stopped,
// so that the test need not wait for them.
TEST_F(ContinuityTest, FilesThatWaitedForTheApiAreSentOnceItIsBack) {
  const std::string quarantine = dirs.Join("quarantine");
  auto api = std::make_unique<testutil::Receiver>();
  ASSERT_TRUE(api->Ok());
  const std::uint16_t port = api->Port();
  api->SetHandler([](const testutil::ReceivedRequest&) {
    return Reply{.Status = 400};
  });
  config::Config cfg = config(quarantine);
  cfg.ApiUrl = api->Url();
  std::unique_ptr<Child> first = start(launch(cfg));
  ASSERT_TRUE(first->WaitFor("File watcher started", 20s));
  std::ofstream(pdfDir() + "/refused.pdf") << "refused";
  for (int i = 0; i < 300 && testutil::CountMessage(records(*first),
                                                    "Upload attempt failed") < 5;
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  // Its last attempt was answered: nothing listens at the port from now on,
  // and connections are refused.
  api.reset();
  std::ofstream(pdfDir() + "/a.pdf") << "a";
  std::ofstream(jsonDir() + "/b.json") << "{\"b\":true}";
  std::ofstream(pdfDir() + "/changed.pdf") << "before";
  for (int i = 0; i < 100 && testutil::CountMessage(
                                 records(*first),
                                 "Copied failed file to quarantine") < 4;
       ++i) {
    std::this_thread::sleep_for(1s);
  }
  stop(*first);
  ASSERT_EQ(4, testutil::CountMessage(records(*first),
                                      "Copied failed file to quarantine"));
  std::ofstream(pdfDir() + "/changed.pdf") << "after the outage";
  {
    base::Result<platform::SqlDb> db =
        platform::SqlOpen(sandbox.StateDir() + "/state.db", 2s);
    ASSERT_TRUE(db);
    ASSERT_FALSE(platform::SqlExec(
        db->get(), "UPDATE deliveries SET at_ns = at_ns - 360000000000"));
  }

  api = std::make_unique<testutil::Receiver>(port);
  ASSERT_TRUE(api->Ok());
  std::unique_ptr<Child> second = start(launch(cfg));
  ASSERT_TRUE(second->WaitFor("File watcher started", 20s));
  ASSERT_TRUE(api->WaitForCount(4, 30s));
  std::this_thread::sleep_for(3s);
  stop(*second);
  const std::vector<testutil::ReceivedRequest> got = api->Requests();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ("a.pdf", got[0].FileName());  // the probe, before anything else
  std::map<std::string, int> names;
  for (const auto& r : got) ++names[r.FileName()];
  EXPECT_EQ((std::map<std::string, int>{{"a.pdf", 1},
                                        {"b.json", 1},
                                        {"changed.pdf", 1},
                                        {"refused.pdf", 1}}),
            names);
  const std::vector<LogRecord> logged = records(*second);
  EXPECT_EQ(3, testutil::CountMessage(logged, "Sent a file that had failed"));
  EXPECT_EQ(3, testutil::CountMessage(
                   logged, "Removed quarantine copy of a file sent later"));
  EXPECT_EQ(0, testutil::CountMessage(logged, "Upload attempt failed"));
  EXPECT_FALSE(std::filesystem::exists(quarantine + "/a.pdf"));
  EXPECT_FALSE(std::filesystem::exists(quarantine + "/b.json"));
  EXPECT_FALSE(std::filesystem::exists(quarantine + "/refused.pdf"));
  std::ifstream kept(quarantine + "/changed.pdf");
  EXPECT_EQ("before", std::string(std::istreambuf_iterator<char>(kept), {}));
}

}  // namespace
}  // namespace velt
