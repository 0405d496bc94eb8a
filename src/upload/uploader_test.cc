#include "upload/uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "gtest/gtest.h"
#include "testutil/file_contents.h"
#include "testutil/log_capture.h"
#include "testutil/receiver.h"
#include "testutil/temp_dir.h"

namespace velt::upload {
namespace {

using testutil::ReceivedRequest;
using testutil::Reply;

std::optional<platform::Digest> digestOf(std::string_view bytes) {
  platform::ContentDigest hash;
  hash.Update(bytes);
  return hash.Final();
}

// A whole task of `uploader` on the calling thread, as the daemon's loop
// drives one: its steps, with `pause` for the waits between them.
Delivery uploadAll(const Uploader& uploader, const base::CancelToken& cancel,
                   const std::string& file, const std::string& url,
                   const std::function<void(std::chrono::seconds)>& pause) {
  Uploader::Task task(file, url);
  for (int step = 0; step < 10; ++step) {
    Uploader::Next next = uploader.Step(cancel, task, "k");
    if (next.Done) return std::move(next.Ended);
    pause(next.Pause);
  }
  ADD_FAILURE() << "the task did not end in 10 steps";
  return {};
}

// The retry loop: attempts, pauses, cancellation and the end of a file that
// keeps failing. The quarantine copy's own cases are in quarantine_test.cc,
// one attempt's in attempt_test.cc.
class UploaderTest : public ::testing::Test {
 protected:
  // An uploader whose pauses are recorded instead of slept; `onPause` runs
  // at each pause with its number counted from 1.
  std::unique_ptr<Uploader> make(std::string quarantine) {
    return NewUploader(std::move(quarantine));
  }

  void failWith(int status) {
    Reply reply;
    reply.Status = status;
    reply.Body = "down";
    receiver.ReplyWith(reply);
  }

  Delivery run(Uploader& uploader) {
    return uploadAll(uploader, cancel, file, receiver.Url() + "/api",
                     [this](std::chrono::seconds d) {
                       pauses.push_back(static_cast<int>(d.count()));
                       if (onPause) onPause(static_cast<int>(pauses.size()));
                     });
  }

  // The steps of one task of `uploader`, run to its end without its pauses.
  std::vector<Uploader::Next> steps(const Uploader& uploader) {
    Uploader::Task task(file, receiver.Url() + "/api");
    std::vector<Uploader::Next> out;
    for (int i = 0; i < 10 && (out.empty() || !out.back().Done); ++i) {
      out.push_back(uploader.Step(cancel, task, "k"));
    }
    return out;
  }

  Uploader::Offered offer(const Uploader& uploader,
                          const platform::FileIdentity& expected) {
    return uploader.Offer(cancel, file, receiver.Url() + "/api", "k", expected);
  }

  // The file as it is now.
  platform::FileIdentity identity() {
    base::Result<platform::UniqueFd> fd = platform::OpenForReading(file);
    EXPECT_TRUE(fd) << fd.error().Text();
    base::Result<platform::FileIdentity> got =
        fd ? platform::Identify(fd->Get(), file)
           : base::Result<platform::FileIdentity>(fd.error());
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : platform::FileIdentity{};
  }

  std::string fail(int attempt, const std::string& error =
                                    "HTTP Error: status code 500, body: down") {
    return "{\"level\":\"WARN\",\"msg\":\"Upload attempt failed\",\"file\":\"" +
           file + "\",\"attempt\":" + std::to_string(attempt) +
           ",\"error\":\"" + error + "\"}";
  }
  std::string finalError(
      const std::string& error = "HTTP Error: status code 500, body: down") {
    return "{\"level\":\"ERROR\",\"msg\":\"Failed to upload file after "
           "multiple "
           "retries\",\"file\":\"" +
           file + "\",\"error\":\"" + error + "\",\"status\":\"failed\"}";
  }
  std::string cancelled() {
    return "{\"level\":\"INFO\",\"msg\":\"Upload cancelled\",\"file\":\"" +
           file +
           "\",\"reason\":\"context canceled\",\"status\":"
           "\"cancelled\"}";
  }
  // The error of an exchange cut short by a shutdown, as logged.
  std::string cutShort() {
    return "Post \\\"" + receiver.Url() + "/api\\\": context canceled";
  }

  testutil::TempDir dir;
  testutil::Receiver receiver;
  testutil::LogCapture logs;
  base::CancelToken cancel;
  std::vector<int> pauses;
  std::function<void(int)> onPause;
  std::string file = [this] {
    const std::string path = dir.Join("scan.pdf");
    std::ofstream(path) << "content";
    return path;
  }();
};

TEST_F(UploaderTest, TwoFailuresThenSuccess) {
  int calls = 0;
  receiver.SetHandler([&](const ReceivedRequest&) {
    Reply reply;
    reply.Status = ++calls <= 2 ? 500 : 201;
    reply.Body = "down";
    return reply;
  });
  const Delivery got = run(*make(""));
  EXPECT_EQ((std::vector<int>{1, 2}), pauses);
  EXPECT_EQ((std::vector<std::string>{
                fail(1), fail(2),
                "{\"level\":\"INFO\",\"msg\":\"File sent successfully\","
                "\"file\":\"scan.pdf\",\"http_status\":201}",
                "{\"level\":\"INFO\",\"msg\":\"Upload finished\",\"file\":\"" +
                    file + "\",\"status\":\"uploaded\"}"}),
            logs.Records());
  EXPECT_EQ(Delivery::Outcome::Uploaded, got.Final);
  EXPECT_TRUE(got.File);
  EXPECT_EQ(digestOf("content"), got.Digest);
}

// The one proof through Upload that the fifth failure leads to the copy;
// quarantine_test.cc has the copy's own cases.
TEST_F(UploaderTest, FiveFailuresThenQuarantineCopy) {
  failWith(500);
  const std::string quarantine = dir.Join("q/deep");
  const Delivery got = run(*make(quarantine + "/"));
  EXPECT_EQ((std::vector<int>{1, 2, 4, 8, 16}), pauses);
  EXPECT_EQ(5u, receiver.Count());
  const std::string dest = quarantine + "/scan.pdf";
  EXPECT_EQ((std::vector<std::string>{
                fail(1), fail(2), fail(3), fail(4), fail(5), finalError(),
                "{\"level\":\"INFO\",\"msg\":\"Copied failed file to "
                "quarantine\",\"file\":\"" +
                    file + "\",\"dest\":\"" + dest +
                    "\",\"status\":\"failed_quarantined_copy\"}"}),
            logs.Records());
  EXPECT_EQ("content", testutil::ReadAll(dest));
  EXPECT_EQ("content", testutil::ReadAll(file));
  struct stat st;
  ASSERT_EQ(0, stat(dest.c_str(), &st));
  EXPECT_EQ(0644u & ~0022u, st.st_mode & 0777 & ~0022u);
  EXPECT_EQ(Delivery::Outcome::Quarantined, got.Final);
  EXPECT_EQ(digestOf("content"), got.Digest);
}

TEST_F(UploaderTest, CancelledBeforeTheFirstAttempt) {
  cancel.Cancel();
  const Delivery got = run(*make(dir.Join("q")));
  EXPECT_EQ(0u, receiver.Count());
  EXPECT_EQ(std::vector<std::string>{cancelled()}, logs.Records());
  EXPECT_EQ(std::nullopt, got.Final);
}

TEST_F(UploaderTest, CancelTakesEffectAfterThePause) {
  failWith(500);
  onPause = [this](int n) {
    if (n == 2) cancel.Cancel();
  };
  const Delivery got = run(*make(dir.Join("q")));
  EXPECT_EQ((std::vector<int>{1, 2}), pauses);
  EXPECT_EQ(2u, receiver.Count());
  EXPECT_EQ((std::vector<std::string>{fail(1), fail(2), cancelled()}),
            logs.Records());
  EXPECT_EQ(std::nullopt, got.Final);
}

TEST_F(UploaderTest, CancelDuringTheLastPauseStillQuarantines) {
  failWith(500);
  onPause = [this](int n) {
    if (n == 5) cancel.Cancel();
  };
  const Delivery got = run(*make(""));
  EXPECT_EQ((std::vector<std::string>{
                fail(1), fail(2), fail(3), fail(4), fail(5), finalError(),
                "{\"level\":\"INFO\",\"msg\":\"Quarantine disabled, keeping "
                "failed file in original directory\",\"file\":\"" +
                    file + "\",\"status\":\"failed_not_quarantined\"}"}),
            logs.Records());
  EXPECT_EQ(Delivery::Outcome::Failed, got.Final);
  EXPECT_TRUE(got.File);
}

// A shutdown in mid-exchange is a failed attempt like any other: after four
// refusals, the fifth exchange cut short still leads to the quarantine copy.
TEST_F(UploaderTest, CancelInTheLastExchangeStillQuarantines) {
  std::atomic<int> arrived{0};
  receiver.SetBodyLimit(1024);
  receiver.SetHeadHandler([&](const ReceivedRequest&) {
    if (++arrived < 5) return Reply{.Status = 500, .Body = "down"};
    return Reply{.StallFor = std::chrono::minutes(10)};
  });
  // More than the sockets' buffers hold: the fifth body stays on its way.
  ASSERT_EQ(0, truncate(file.c_str(), 64 << 20));
  const std::string q = dir.Join("q");
  std::unique_ptr<Uploader> uploader = make(q);
  auto result = std::async(std::launch::async, [&] { return run(*uploader); });
  for (int i = 0; i < 3000 && arrived < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(5, arrived);
  cancel.Cancel();
  ASSERT_EQ(std::future_status::ready,
            result.wait_for(std::chrono::seconds(60)));
  const Delivery got = result.get();
  EXPECT_EQ((std::vector<int>{1, 2, 4, 8, 16}), pauses);
  EXPECT_EQ((std::vector<std::string>{
                fail(1), fail(2), fail(3), fail(4), fail(5, cutShort()),
                finalError(cutShort()),
                "{\"level\":\"INFO\",\"msg\":\"Copied failed file to "
                "quarantine\",\"file\":\"" +
                    file + "\",\"dest\":\"" + q +
                    "/scan.pdf\",\"status\":\"failed_quarantined_copy\"}"}),
            logs.Records());
  EXPECT_EQ(Delivery::Outcome::Quarantined, got.Final);
  // The last attempt, cut short, got no answer: the file waits for the API
  // and is offered again by the next start.
  EXPECT_EQ(Delivery::Cause::Unreachable, got.FailedAs);
}

// A shutdown while a task waits for an exchange slot ends it at once, as if
// before its first attempt; the task cut short in mid-exchange counts a
// failed attempt first.
TEST_F(UploaderTest, CancelledWhileWaitingForAnExchangeSlot) {
  std::atomic<int> arrived{0};
  receiver.SetHeadHandler([&](const ReceivedRequest&) {
    ++arrived;
    return Reply{.StallFor = std::chrono::minutes(10)};
  });
  // More than the sockets' buffers hold: the body stays on its way.
  ASSERT_EQ(0, truncate(file.c_str(), 64 << 20));
  UploaderOptions options;
  options.ExchangeSlots = 1;
  std::unique_ptr<Uploader> uploader = NewUploader("", std::move(options));
  // The first task holds the only slot in an exchange that never ends...
  std::thread first([&] { (void)run(*uploader); });
  for (int i = 0; i < 1000 && arrived == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(1, arrived);
  // ...so the second one waits until the shutdown cancels it.
  base::CancelToken second;
  Delivery waited;
  std::thread waiting([&] {
    waited = uploadAll(*uploader, second, file, receiver.Url() + "/api",
                       [](std::chrono::seconds) {});
  });
  // Without the slot it would have sent its request by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1, arrived);
  second.Cancel();
  waiting.join();
  cancel.Cancel();
  first.join();
  EXPECT_EQ(1, arrived);
  EXPECT_EQ(
      (std::vector<std::string>{cancelled(), fail(1, cutShort()), cancelled()}),
      logs.Records());
  EXPECT_EQ(std::nullopt, waited.Final);
}

// A FIFO under a document's name: every attempt fails at once without a
// request, and nothing is copied (reading it would block for ever).
TEST_F(UploaderTest, FifoIsNeitherSentNorCopied) {
  ASSERT_EQ(0, unlink(file.c_str()));
  ASSERT_EQ(0, mkfifo(file.c_str(), 0644));
  const std::string q = dir.Join("q");
  const Delivery got = run(*make(q));
  EXPECT_EQ((std::vector<int>{1, 2, 4, 8, 16}), pauses);
  EXPECT_EQ(0u, receiver.Count());
  EXPECT_EQ(
      "{\"level\":\"ERROR\",\"msg\":\"Failed to open source file for "
      "quarantine copy\",\"file\":\"" +
          file + "\",\"error\":\"open " + file + ": not a regular file\"}",
      logs.Records().back());
  EXPECT_EQ(std::vector<std::string>{}, testutil::Entries(q));
  EXPECT_EQ(std::nullopt, got.Final);
}

// Each attempt says whether the API answered it, and a task that ends
// failed says why its last attempt failed: an API that takes no file now
// is told from one that refuses this file.
TEST_F(UploaderTest, StepsSayWhetherTheApiAnswered) {
  using Cause = Delivery::Cause;
  struct Case {
    int status;
    bool quarantine;
    std::optional<bool> answered;  // each of the five attempts
    Delivery::Outcome result;
    Cause failedAs;
  };
  const Case kCases[] = {
      {503, true, false, Delivery::Outcome::Quarantined, Cause::Unreachable},
      {400, true, true, Delivery::Outcome::Quarantined, Cause::Refused},
      {401, false, false, Delivery::Outcome::Failed, Cause::Unreachable},
      {413, false, true, Delivery::Outcome::Failed, Cause::Refused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    failWith(c.status);
    const std::string q = c.quarantine ? dir.Join("q") : "";
    const std::vector<Uploader::Next> got = steps(*make(q));
    ASSERT_EQ(6u, got.size());
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_FALSE(got[i].Done);
      EXPECT_EQ(c.answered, got[i].Answered);
    }
    const Uploader::Next& last = got[5];
    EXPECT_TRUE(last.Done);
    EXPECT_EQ(std::nullopt, last.Answered);
    EXPECT_EQ(c.result, last.Ended.Final);
    EXPECT_EQ(c.failedAs, last.Ended.FailedAs);
    EXPECT_EQ(c.quarantine, last.Ended.Copied.has_value());
  }
}

// A task that ends at its first attempt: answered, and no cause.
TEST_F(UploaderTest, StepThatSucceedsWasAnswered) {
  const std::vector<Uploader::Next> got = steps(*make(dir.Join("q")));
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].Done);
  EXPECT_EQ(true, got[0].Answered);
  EXPECT_EQ(Delivery::Outcome::Uploaded, got[0].Ended.Final);
  EXPECT_EQ(std::nullopt, got[0].Ended.FailedAs);
}

// Steps without an exchange say nothing of the API: a file that cannot be
// opened fails each attempt before one, and a task without a delivery to
// remember has no cause either.
TEST_F(UploaderTest, StepsWithoutAnExchangeSayNothing) {
  ASSERT_EQ(0, unlink(file.c_str()));
  ASSERT_EQ(0, mkfifo(file.c_str(), 0644));
  const std::vector<Uploader::Next> got = steps(*make(""));
  ASSERT_EQ(6u, got.size());
  for (const Uploader::Next& next : got) {
    EXPECT_EQ(std::nullopt, next.Answered);
  }
  EXPECT_EQ(std::nullopt, got.back().Ended.Final);
  EXPECT_EQ(std::nullopt, got.back().Ended.FailedAs);
  EXPECT_EQ(0u, receiver.Count());
}

// A file offered again is sent once, like any attempt, and only its
// success is logged.
TEST_F(UploaderTest, OfferSendsOnce) {
  const platform::FileIdentity expected = identity();
  const Uploader::Offered got = offer(*make(dir.Join("q")), expected);
  EXPECT_FALSE(got.Err) << got.Err.Text();
  EXPECT_FALSE(got.Changed);
  EXPECT_EQ(true, got.Answered);
  EXPECT_EQ(Delivery::Outcome::Uploaded, got.Ended.Final);
  ASSERT_TRUE(got.Ended.File);
  EXPECT_EQ(expected.Inode, got.Ended.File->Inode);
  EXPECT_EQ(digestOf("content"), got.Ended.Digest);
  EXPECT_EQ(std::nullopt, got.Ended.FailedAs);
  EXPECT_EQ(1u, receiver.Count());
  EXPECT_EQ(
      std::vector<std::string>{
          "{\"level\":\"INFO\",\"msg\":\"File sent successfully\","
          "\"file\":\"scan.pdf\",\"http_status\":200}"},
      logs.Records());
  EXPECT_TRUE(pauses.empty());
}

// An offer that fails says why and whether the API answered, and nothing
// else: no record, no pause, no copy.
TEST_F(UploaderTest, OfferThatFails) {
  using Cause = Delivery::Cause;
  struct Case {
    int status;
    Cause failedAs;
    bool answered;
  };
  const Case kCases[] = {{503, Cause::Unreachable, false},
                         {429, Cause::Unreachable, false},
                         {400, Cause::Refused, true}};
  const std::string q = dir.Join("q");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    failWith(c.status);
    const Uploader::Offered got = offer(*make(q), identity());
    EXPECT_EQ(
        "HTTP Error: status code " + std::to_string(c.status) + ", body: down",
        got.Err.Text());
    EXPECT_FALSE(got.Changed);
    EXPECT_EQ(c.answered, got.Answered);
    EXPECT_EQ(std::nullopt, got.Ended.Final);
    EXPECT_EQ(c.failedAs, got.Ended.FailedAs);
  }
  EXPECT_EQ(3u, receiver.Count());
  EXPECT_EQ(std::vector<std::string>{}, logs.Records());
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(std::vector<std::string>{}, testutil::Entries(q));
}

// A file that is no longer the one that failed is not sent: its content,
// times or identity differ from what the offer expects.
TEST_F(UploaderTest, OfferOfAChangedFileSendsNothing) {
  struct Case {
    const char* name;
    // Changes the file, or what is expected of it.
    std::function<void(platform::FileIdentity& expected)> change;
  };
  const Case kCases[] = {
      {"it grew",
       [&](platform::FileIdentity&) {
         std::ofstream(file, std::ios::app) << " more";
       }},
      {"its modification time",
       [&](platform::FileIdentity&) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         EXPECT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
       }},
      {"another file in its place",
       [&](platform::FileIdentity&) {
         const std::string other = dir.Join("other.pdf");
         std::ofstream(other) << "content";
         EXPECT_EQ(0, rename(other.c_str(), file.c_str()));
       }},
      {"its status change time",
       [](platform::FileIdentity& expected) { --expected.CtimeNs; }},
      {"its device",
       [](platform::FileIdentity& expected) { ++expected.Device; }},
  };
  const std::unique_ptr<Uploader> uploader = make("");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file) << "content";
    platform::FileIdentity expected = identity();
    c.change(expected);
    const Uploader::Offered got = offer(*uploader, expected);
    EXPECT_TRUE(got.Changed);
    EXPECT_EQ("offer " + file + ": the file changed since it failed",
              got.Err.Text());
    EXPECT_EQ(std::nullopt, got.Answered);
    EXPECT_EQ(std::nullopt, got.Ended.Final);
    EXPECT_EQ(std::nullopt, got.Ended.FailedAs);
  }
  EXPECT_EQ(0u, receiver.Count());
  EXPECT_EQ(std::vector<std::string>{}, logs.Records());
}

// A shutdown before the offer sends nothing and says nothing of the API.
TEST_F(UploaderTest, OfferCancelledSendsNothing) {
  cancel.Cancel();
  const Uploader::Offered got = offer(*make(""), identity());
  EXPECT_TRUE(got.Err.IsCancelled());
  EXPECT_FALSE(got.Changed);
  EXPECT_EQ(std::nullopt, got.Answered);
  EXPECT_EQ(std::nullopt, got.Ended.Final);
  EXPECT_EQ(std::nullopt, got.Ended.FailedAs);
  EXPECT_EQ(0u, receiver.Count());
  EXPECT_EQ(std::vector<std::string>{}, logs.Records());
}

}  // namespace
}  // namespace velt::upload
