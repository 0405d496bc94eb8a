#pragma once
// The daemon as the service runs it: the real binary with its configuration
// in /etc (inside a private mount namespace), real directories and files,
// real inotify, and a real HTTP receiver on 127.0.0.1.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "gtest/gtest.h"
#include "testutil/child.h"
#include "testutil/daemon_launch.h"
#include "testutil/log_records.h"
#include "testutil/outcome.h"
#include "testutil/receiver.h"
#include "testutil/sandbox.h"
#include "testutil/temp_dir.h"

namespace velt {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::DaemonLaunch;
using testutil::LogRecord;
using testutil::Reply;
using testutil::Sandbox;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sandbox::Available()) GTEST_SKIP() << "needs root and unshare";
    ASSERT_TRUE(receiver.Ok());
    mkdir(pdfDir().c_str(), 0755);
    mkdir(jsonDir().c_str(), 0755);
  }

  std::string pdfDir() const { return dirs.Join("pdf"); }
  std::string jsonDir() const { return dirs.Join("json"); }

  // The configuration of a daemon that sends to the receiver; the PDF
  // directory is named with a trailing slash.
  config::Config config(const std::string& quarantine = "") const {
    return {.ApiKey = "k",
            .ApiUrl = receiver.Url(),
            .PdfDir = pdfDir() + "/",
            .JsonDir = jsonDir(),
            .QuarantineDir = quarantine};
  }

  // The built program with `cfg` as its configuration file (none: no file).
  static DaemonLaunch launch(std::optional<config::Config> cfg) {
    return {.Program = VELT_BINARY, .Config = std::move(cfg)};
  }

  std::unique_ptr<Child> start(const DaemonLaunch& how) {
    return std::make_unique<Child>(testutil::DaemonArgv(sandbox, how));
  }

  std::unique_ptr<Child> startWatching() {
    std::unique_ptr<Child> daemon = start(launch(config()));
    EXPECT_TRUE(daemon->WaitFor("File watcher started", 20s));
    return daemon;
  }

  // Writes `chunks` pieces with `gap` between them; returns when the last
  // one went out.
  static std::chrono::steady_clock::time_point writeChunks(
      const std::string& path, int chunks, std::chrono::milliseconds gap) {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < chunks; ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      out << std::string(4096, static_cast<char>('a' + i)) << std::flush;
    }
    return std::chrono::steady_clock::now();
  }

  // The record of every line, checking that each line is one: a JSON
  // object whose members begin with time, level and msg.
  static std::vector<LogRecord> records(const Child& daemon) {
    std::vector<LogRecord> out;
    for (const std::string& line : daemon.Lines()) {
      base::Result<LogRecord> r = testutil::ParseRecord(line);
      EXPECT_TRUE(testutil::Succeeded(r)) << line;
      if (r) out.push_back(std::move(*r));
    }
    return out;
  }

  // The "msg" of every line, checked as records() checks them.
  static std::vector<std::string> messages(const Child& daemon) {
    return testutil::Messages(records(daemon));
  }

  // Ends an idle daemon with SIGTERM and checks that the run was quiet:
  // status 0 and the lines of a start and a stop, nothing between.
  static void stopQuietRun(Child& daemon) {
    daemon.Signal(SIGTERM);
    const int status = daemon.Wait(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ((std::vector<std::string>{
                  "Starting velt-connect daemon",
                  "File watcher started, monitoring directories",
                  "Shutdown signal received. Gracefully shutting down...",
                  "All uploads finished. Exiting."}),
              messages(daemon));
  }

  Sandbox sandbox;
  testutil::TempDir dirs;
  testutil::Receiver receiver;
};

}  // namespace velt
