/*
 * Runs whole uploads against a test receiver and checks what they leave behind: log records,
 * pauses, request counts and files. Typically a test sets the reply and `onPause` first, then
 * calls `run`, which returns once the task has ended. Pauses are recorded, not slept, and the hook
 * runs inside them, between a failed attempt and the next step. That gives an exact point to
 * cancel, remove the source or limit file sizes; pause 5 falls after the last attempt and before
 * the quarantine copy.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"
#include "testutil/log_capture.h"
#include "testutil/receiver.h"
#include "testutil/temp_dir.h"
#include "upload/uploader.h"

namespace velt::upload {
namespace {

using testutil::ReceivedRequest;
using testutil::Reply;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in directory `path`, sorted.
std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  // With `ec` a missing directory gives an empty list instead of an exception, so an expected
  // empty list holds whether or not the directory was made.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The uploader from `make` calls back into the fixture through `this`, so it must not outlive the
// test; `run(*make(...))` keeps it just until the upload returns.
class RetryTest : public ::testing::Test {
 protected:
  // An uploader whose pauses are recorded instead of slept; `onPause` runs
  // at each pause with its number counted from 1.
  std::unique_ptr<Uploader> make(std::string quarantine) {
    UploaderOptions options;
    options.Pause = [this](std::chrono::seconds d) {
      pauses.push_back(static_cast<int>(d.count()));
      // The push comes first so that the size is already this pause's number: 1 at the first
      // pause.
      if (onPause) onPause(static_cast<int>(pauses.size()));
    };
    return NewUploader(std::move(quarantine), std::move(options));
  }

  void failWith(int status) {
    Reply reply;
    reply.Status = status;
    reply.Body = "down";
    receiver.ReplyWith(reply);
  }

  void run(Uploader& uploader) {
    uploader.Upload(ctx, file, receiver.Url() + "/api", "k");
  }

  std::string fail(int attempt) {
    return "{\"level\":\"WARN\",\"msg\":\"Upload attempt failed\",\"file\":\"" +
           file + "\",\"attempt\":" + std::to_string(attempt) +
           ",\"error\":\"HTTP Error: status code 500, body: down\"}";
  }
  std::string finalError() {
    return "{\"level\":\"ERROR\",\"msg\":\"Failed to upload file after multiple "
           "retries\",\"file\":\"" + file +
           "\",\"error\":\"HTTP Error: status code 500, body: down\","
           "\"status\":\"failed\"}";
  }

  testutil::TempDir dir;
  testutil::Receiver receiver;
  testutil::LogCapture logs;
  base::CancelToken ctx;
  std::vector<int> pauses;
  std::function<void(int)> onPause;
  // The initializer uses `dir`, so this must stay declared after it. The temporary stream closes
  // at the end of its statement, which puts the content on disk before a test starts.
  std::string file = [this] {
    const std::string path = dir.Join("scan.pdf");
    std::ofstream(path) << "content";
    return path;
  }();
};

TEST_F(RetryTest, TwoFailuresThenSuccess) {
  int calls = 0;
  receiver.SetHandler([&](const ReceivedRequest&) {
    Reply reply;
    // Calls 1 and 2 get 500, call 3 gets 201. No pause follows the success, so only 1 << 0 and 1
    // << 1 seconds are recorded.
    reply.Status = ++calls <= 2 ? 500 : 201;
    reply.Body = "down";
    return reply;
  });
  run(*make(""));
  EXPECT_EQ((std::vector<int>{1, 2}), pauses);
  EXPECT_EQ((std::vector<std::string>{
                fail(1), fail(2),
                "{\"level\":\"INFO\",\"msg\":\"File sent successfully\","
                "\"file\":\"scan.pdf\",\"http_status\":201}",
                "{\"level\":\"INFO\",\"msg\":\"Upload finished\",\"file\":\"" +
                    file + "\",\"status\":\"uploaded\"}"}),
            logs.Records());
}

TEST_F(RetryTest, FiveFailuresThenQuarantineCopy) {
  failWith(500);
  // Neither `q` nor `deep` exists yet, so the copy has to create both levels. The slash added
  // below must not show up doubled in the logged destination.
  const std::string quarantine = dir.Join("q/deep");
  run(*make(quarantine + "/"));
  EXPECT_EQ((std::vector<int>{1, 2, 4, 8, 16}), pauses);
  EXPECT_EQ(5u, receiver.Count());
  const std::string dest = quarantine + "/scan.pdf";
  EXPECT_EQ((std::vector<std::string>{
                fail(1), fail(2), fail(3), fail(4), fail(5), finalError(),
                "{\"level\":\"INFO\",\"msg\":\"Copied failed file to "
                "quarantine\",\"file\":\"" + file + "\",\"dest\":\"" + dest +
                    "\",\"status\":\"failed_quarantined_copy\"}"}),
            logs.Records());
  EXPECT_EQ("content", readAll(dest));
  EXPECT_EQ("content", readAll(file));
  struct stat st;
  ASSERT_EQ(0, stat(dest.c_str(), &st));
  // Group and other write bits are masked out on both sides since they can vary with the umask: a
  // copy with mode 0664 compares as 0644.
  EXPECT_EQ(0644u & ~0022u, st.st_mode & 0777 & ~0022u);
}

TEST_F(RetryTest, CancelledBeforeTheFirstAttempt) {
  ctx.Cancel();
  run(*make(dir.Join("q")));
  EXPECT_EQ(0u, receiver.Count());
  EXPECT_EQ((std::vector<std::string>{
                "{\"level\":\"INFO\",\"msg\":\"Upload cancelled\",\"file\":\"" +
                file + "\",\"reason\":\"context canceled\",\"status\":"
                "\"cancelled\"}"}),
            logs.Records());
}

TEST_F(RetryTest, CancelTakesEffectAfterThePause) {
  failWith(500);
  onPause = [this](int n) {
    // Two attempts have been made by now, so the next step sees the token before a third: two
    // requests, two pauses and no copy.
    if (n == 2) ctx.Cancel();
  };
  run(*make(dir.Join("q")));
  EXPECT_EQ((std::vector<int>{1, 2}), pauses);
  EXPECT_EQ(2u, receiver.Count());
  EXPECT_EQ("{\"level\":\"INFO\",\"msg\":\"Upload cancelled\",\"file\":\"" +
                file + "\",\"reason\":\"context canceled\",\"status\":"
                "\"cancelled\"}",
            logs.Records().back());
}

TEST_F(RetryTest, CancelDuringTheLastPauseStillQuarantines) {
  failWith(500);
  onPause = [this](int n) {
    // By pause 5 the task has used up its attempts, and the step that follows no longer looks at
    // the token.
    if (n == 5) ctx.Cancel();
  };
  run(*make(""));
  EXPECT_EQ((std::vector<std::string>{
                fail(1), fail(2), fail(3), fail(4), fail(5), finalError(),
                "{\"level\":\"INFO\",\"msg\":\"Quarantine disabled, keeping "
                "failed file in original directory\",\"file\":\"" + file +
                    "\",\"status\":\"failed_not_quarantined\"}"}),
            logs.Records());
}

TEST_F(RetryTest, CancelledWhileWaitingForAnExchangeSlot) {
  std::atomic<int> arrived{0};
  receiver.SetHeadHandler([&](const testutil::ReceivedRequest&) {
    ++arrived;
    return Reply{.StallFor = std::chrono::minutes(10)};
  });
  // More than the sockets' buffers hold: the body stays on its way.
  ASSERT_EQ(0, truncate(file.c_str(), 64 << 20));
  UploaderOptions options;
  options.ExchangeSlots = 1;
  options.Pause = [](std::chrono::seconds) {};
  std::unique_ptr<Uploader> uploader = NewUploader("", std::move(options));
  // The first task holds the only slot in an exchange that never ends...
  std::thread first([&] { uploader->Upload(ctx, file, receiver.Url() + "/api", "k"); });
  // Waits up to 1000 * 10 ms = 10 seconds for the first request, which shows that the slot is
  // taken before the second task starts.
  for (int i = 0; i < 1000 && arrived == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(1, arrived);
  // ...so the second one waits until the shutdown cancels it.
  base::CancelToken second;
  std::thread waiting([&] {
    uploader->Upload(second, file, receiver.Url() + "/api", "k");
  });
  // Without the slot it would have sent its request by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1, arrived);
  // The order matters: `second` is cancelled and joined while the first task still holds the slot,
  // so the cancellation itself must have ended the wait, and its record comes first in the log.
  // Only then does cancelling `ctx` end the first task.
  second.Cancel();
  waiting.join();
  ctx.Cancel();
  first.join();
  EXPECT_EQ(1, arrived);
  const std::string cancelled =
      "{\"level\":\"INFO\",\"msg\":\"Upload cancelled\",\"file\":\"" + file +
      "\",\"reason\":\"context canceled\",\"status\":\"cancelled\"}";
  EXPECT_EQ(cancelled, logs.Records().at(0));
}

TEST_F(RetryTest, QuarantineFailures) {
  failWith(500);
  const std::string blocker = dir.Join("blocker");
  std::ofstream(blocker) << "x";
  const std::string q = dir.Join("q");
  mkdir(q.c_str(), 0755);
  const std::string qLink = dir.Join("q-link");
  ASSERT_EQ(0, symlink(q.c_str(), qLink.c_str()));
  struct Case {
    std::string quarantine;
    std::function<void()> beforeCopy;
    std::string want;
  };
  // In order: a parent that is a regular file, a quarantine that is a symbolic link, the source's
  // own directory, which makes source and destination one path, and a source that is gone by the
  // time of the copy. The last case removes `file` for good, so a case after it would have nothing
  // to send.
  const Case kCases[] = {
      {blocker + "/q", nullptr,
       "{\"level\":\"ERROR\",\"msg\":\"Failed to create quarantine "
       "directory\",\"dir\":\"" + blocker + "/q\",\"error\":\"mkdir " + blocker +
           ": not a directory\"}"},
      {qLink, nullptr,
       "{\"level\":\"ERROR\",\"msg\":\"Failed to create quarantine copy\","
       "\"file\":\"" + file + "\",\"dest\":\"" + qLink + "/scan.pdf\",\"error\":"
       "\"open " + qLink + ": a symbolic link, not a directory\"}"},
      {dir.Path(), nullptr,
       "{\"level\":\"ERROR\",\"msg\":\"Failed to create quarantine copy\","
       "\"file\":\"" + file + "\",\"dest\":\"" + file + "\",\"error\":"
       "\"create " + file + ": is the source file itself\"}"},
      {dir.Join("q2"), [this] { unlink(file.c_str()); },
       "{\"level\":\"ERROR\",\"msg\":\"Failed to open source file for "
       "quarantine copy\",\"file\":\"" + file + "\",\"error\":\"open " + file +
           ": no such file or directory\"}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.quarantine);
    // Pause numbers come from the size of this list. Left uncleared, the second case would count 6
    // to 10 and a hook waiting for 5 would not run.
    pauses.clear();
    onPause = [&](int n) {
      if (n == 5 && c.beforeCopy) c.beforeCopy();
    };
    run(*make(c.quarantine));
    EXPECT_EQ(c.want, logs.Records().back());
    EXPECT_EQ(0, ::access(q.c_str(), F_OK));
  }
  EXPECT_EQ(std::vector<std::string>{}, entries(q));
}

// Whatever stands where the copy goes, the copy replaces the name and never
// writes through it, and it is never wider than the source.
TEST_F(RetryTest, QuarantineCopyReplacesOnlyTheName) {
  failWith(500);
  const std::string q = dir.Join("q");
  mkdir(q.c_str(), 0755);
  const std::string elsewhere = dir.Join("elsewhere");
  std::ofstream(elsewhere) << "keep";
  // The link takes the very name the copy will use; a copy that opened it for writing would
  // overwrite `elsewhere`.
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (q + "/scan.pdf").c_str()));
  ASSERT_EQ(0, chmod(file.c_str(), 0600));
  run(*make(q));
  EXPECT_EQ("content", readAll(q + "/scan.pdf"));
  EXPECT_EQ("keep", readAll(elsewhere));
  struct stat st;
  // `lstat` looks at the name itself; `stat` would follow a leftover link and report on its
  // target.
  ASSERT_EQ(0, lstat((q + "/scan.pdf").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(std::vector<std::string>{"scan.pdf"}, entries(q));
}

// A FIFO under a document's name: every attempt fails at once without a
// request, and nothing is copied (reading it would block for ever).
TEST_F(RetryTest, FifoIsNeitherSentNorCopied) {
  ASSERT_EQ(0, unlink(file.c_str()));
  ASSERT_EQ(0, mkfifo(file.c_str(), 0644));
  const std::string q = dir.Join("q");
  run(*make(q));
  EXPECT_EQ((std::vector<int>{1, 2, 4, 8, 16}), pauses);
  EXPECT_EQ(0u, receiver.Count());
  EXPECT_EQ("{\"level\":\"ERROR\",\"msg\":\"Failed to open source file for "
            "quarantine copy\",\"file\":\"" + file + "\",\"error\":\"open " +
                file + ": not a regular file\"}",
            logs.Records().back());
  EXPECT_EQ(std::vector<std::string>{}, entries(q));
}

// A copy that cannot be finished leaves nothing under either name.
TEST_F(RetryTest, FailedCopyLeavesNoPartialFile) {
  failWith(500);
  // 1 MiB is 16 times the 64 KiB limit set below, so the copy fails partway.
  std::ofstream(file) << std::string(1 << 20, 'x');
  const std::string q = dir.Join("q");
  // Writes past 64 KiB fail ("file too large") while the copy is made.
  onPause = [](int n) {
    if (n != 5) return;
    // By default SIGXFSZ ends the process; when it is ignored, the write fails with an error
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; with the hard limit left unlimited, the process may raise it
    // again afterwards.
    const rlimit small = {64 * 1024, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &small);
  };
  run(*make(q));
  const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  // The limit holds for the whole process, so it is lifted before anything else is checked or
  // written.
  setrlimit(RLIMIT_FSIZE, &unlimited);
  EXPECT_EQ("{\"level\":\"ERROR\",\"msg\":\"Failed to copy file to quarantine\","
            "\"file\":\"" + file + "\",\"dest\":\"" + q + "/scan.pdf\","
            "\"error\":\"write " + q + "/scan.pdf: file too large\"}",
            logs.Records().back());
  EXPECT_EQ(std::vector<std::string>{}, entries(q));
  EXPECT_EQ(std::size_t{1} << 20, readAll(file).size());
}

}  // namespace
}  // namespace velt::upload
