// The daemon as the service runs it: the real binary with its configuration
// in /etc (inside a private mount namespace), real directories and files,
// real inotify, and a real HTTP receiver on 127.0.0.1.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include "daemon_fixture.h"
#include "testutil/process_stats.h"

namespace velt {
namespace {

TEST_F(DaemonTest, UploadsEachSettledFileOnce) {
  std::unique_ptr<Child> daemon = startWatching();
  // Also present: a file whose chmod alone must not cause an upload.
  const std::string old = pdfDir() + "/old.pdf";
  {
    std::ofstream(dirs.Join("outside.json")) << "{}";
    std::ofstream(old) << "x";
  }
  ASSERT_TRUE(receiver.WaitForCount(1, 20s));  // old.pdf, settled
  receiver.Clear();
  mkdir((pdfDir() + "/sub").c_str(), 0755);
  std::ofstream(pdfDir() + "/sub/c.pdf") << "x";
  std::ofstream(pdfDir() + "/notes.txt") << "x";
  std::ofstream(pdfDir() + "/b.json") << "{}";
  chmod(old.c_str(), 0600);
  ASSERT_EQ(0, rename(dirs.Join("outside.json").c_str(),
                      (jsonDir() + "/moved.json").c_str()));
  const auto lastWrite = writeChunks(pdfDir() + "/scan.pdf", 5, 300ms);

  ASSERT_TRUE(receiver.WaitForCount(2, 20s));
  const auto settled = std::chrono::steady_clock::now() - lastWrite;
  EXPECT_GE(settled, 1900ms);
  std::this_thread::sleep_for(3s);  // nothing else may come
  const auto requests = receiver.Requests();
  std::vector<std::string> names;
  for (const auto& r : requests) names.push_back(r.FileName());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"moved.json", "scan.pdf"}), names);
  for (const auto& r : requests) {
    EXPECT_EQ("POST", r.Method);
    EXPECT_EQ("/api", r.Target);
    if (r.Body.find("scan.pdf") != std::string::npos) {
      // The five chunks inside the multipart frame of a 60-character
      // boundary.
      const std::string boundary(60, 'b');
      const std::string head =
          "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; "
          "filename=\"scan.pdf\"\r\nContent-Type: "
          "application/octet-stream\r\n\r\n";
      const std::string tail = "\r\n--" + boundary + "--\r\n";
      EXPECT_EQ(head.size() + 5u * 4096u + tail.size(), r.Body.size());
    }
  }

  daemon->Signal(SIGTERM);
  const int status = daemon->Wait(20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> msgs = messages(*daemon);
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ("Starting velt-connect daemon", msgs.front());
  EXPECT_EQ("Shutdown signal received. Gracefully shutting down...",
            msgs[msgs.size() - 2]);
  EXPECT_EQ("All uploads finished. Exiting.", msgs.back());
  // The configured directory keeps its trailing slash; event paths are clean.
  const std::string all = testutil::LogText(daemon->Lines());
  EXPECT_NE(std::string::npos, all.find("\"pdf_dir\":\"" + pdfDir() + "/\""));
  EXPECT_NE(std::string::npos,
            all.find("\"file\":\"" + old + "\",\"operation\":\"CHMOD\""));
  EXPECT_NE(std::string::npos,
            all.find("\"file\":\"" + jsonDir() +
                     "/moved.json\",\"operation\":\"CREATE\""));
}

TEST_F(DaemonTest, SigtermWithNothingRunning) {
  std::unique_ptr<Child> daemon = startWatching();
  stopQuietRun(*daemon);
}

TEST_F(DaemonTest, ShutdownWaitsForAPausingUpload) {
  receiver.ReplyWith(Reply{.Status = 500, .Body = "down"});
  std::unique_ptr<Child> daemon = startWatching();
  std::ofstream(pdfDir() + "/a.pdf") << "x";
  ASSERT_TRUE(daemon->WaitFor("Upload attempt failed", 20s));
  daemon->Signal(SIGINT);
  const int status = daemon->Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> msgs = messages(*daemon);
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ("Upload cancelled", msgs[msgs.size() - 2]);
  EXPECT_EQ("All uploads finished. Exiting.", msgs.back());
}

// A burst of many more files than exchange slots, against a slow receiver,
// is carried by a fixed set of threads: the upload workers on top of what
// the idle daemon has (its main, timer and HTTP client threads); no thread
// is started per file or left waiting per file.
TEST_F(DaemonTest, BurstRunsOnAFixedSetOfThreads) {
  constexpr std::size_t kFiles = 200;
  constexpr long kWorkers = 16;
  receiver.ReplyWith(Reply{.Delay = 100ms});
  std::unique_ptr<Child> daemon = startWatching();
  const long idle = testutil::StatsOf(daemon->Pid()).Threads;
  ASSERT_GT(idle, 0);
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::ofstream(pdfDir() + "/f" + std::to_string(i) + ".pdf") << i;
  }
  long most = idle;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (receiver.Count() < kFiles &&
         std::chrono::steady_clock::now() < deadline) {
    most = std::max(most, testutil::StatsOf(daemon->Pid()).Threads);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(kFiles, receiver.Count());
  EXPECT_LE(most, idle + kWorkers);
  EXPECT_GT(most, idle);  // the workers did run
  daemon->Signal(SIGTERM);
  const int status = daemon->Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(DaemonTest, SecondSignalEndsTheWait) {
  receiver.ReplyWith(Reply{.Status = 500, .Body = "down"});
  std::unique_ptr<Child> daemon = startWatching();
  std::ofstream(pdfDir() + "/a.pdf") << "x";
  // After the fourth failure the task pauses for 8 seconds: room enough
  // for both signals on a loaded machine.
  ASSERT_TRUE(daemon->WaitFor("\"attempt\":4", 40s));
  daemon->Signal(SIGINT);
  ASSERT_TRUE(daemon->WaitFor("Gracefully shutting down", 10s));
  daemon->Signal(SIGINT);
  const int status = daemon->Wait(20s);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  for (const std::string& msg : messages(*daemon)) {
    EXPECT_NE("All uploads finished. Exiting.", msg);
  }
}

TEST_F(DaemonTest, FailedStarts) {
  struct Case {
    std::optional<config::Config> config;  // none: no configuration file
    std::string message;
  };
  const Case kCases[] = {
      {std::nullopt,
       "Failed to load config. Please run 'velt-connect config'."},
      {config::Config{.ApiKey = "",
                      .ApiUrl = "http://x",
                      .PdfDir = "/a",
                      .JsonDir = "/a",
                      .QuarantineDir = ""},
       "Invalid config. Please run 'velt-connect validate'."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    DaemonLaunch how = launch(c.config);
    how.Args = {"extra", "words"};  // positional words change nothing
    std::unique_ptr<Child> daemon = start(how);
    const int status = daemon->Wait(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(
        (std::vector<std::string>{"Starting velt-connect daemon", c.message}),
        messages(*daemon));
  }
}

}  // namespace
}  // namespace velt
