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
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "gtest/gtest.h"
#include "testutil/child.h"
#include "testutil/receiver.h"
#include "testutil/sandbox.h"
#include "testutil/temp_dir.h"

namespace velt {

using namespace std::chrono_literals;
using testutil::Child;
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

  // Starts the daemon with `config` as the configuration file.
  std::unique_ptr<Child> start(const std::string& config) {
    const std::string file = dirs.Join("config.json");
    std::ofstream(file) << config;
    return std::make_unique<Child>(sandbox.Argv(
        "cp '" + file + "' /etc/tarvon-velt-connect.json\n"
        "exec '" VELT_BINARY "' daemon"));
  }

  std::string config(const std::string& quarantine = "") const {
    return "{\"api_key\":\"k\",\"api_url\":\"" + receiver.Url() +
           "\",\"pdf_dir\":\"" + pdfDir() + "/\",\"json_dir\":\"" + jsonDir() +
           "\",\"quarantine_dir\":\"" + quarantine + "\"}";
  }

  std::unique_ptr<Child> startWatching() {
    std::unique_ptr<Child> daemon = start(config());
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

  // The "msg" of every line, checking that each line is a JSON object whose
  // members begin with time, level and msg.
  static std::vector<std::string> messages(const Child& daemon) {
    std::vector<std::string> out;
    for (const std::string& line : daemon.Lines()) {
      base::Result<base::json::Value> v = base::json::Parse(line);
      EXPECT_TRUE(v) << line;
      if (!v || v->Members.size() < 3) continue;
      EXPECT_EQ("time", v->Members[0].first);
      EXPECT_EQ("level", v->Members[1].first);
      EXPECT_EQ("msg", v->Members[2].first);
      out.push_back(v->Members[2].second.Text);
    }
    return out;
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
