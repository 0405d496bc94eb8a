// The real daemon against peers that misbehave as an attacker or a faulty
// network would: every case runs its own daemon (in its own namespace) with
// its own receiver, all at once, and each must end in the right records,
// never in a false success, with bounded memory and log lines, a prompt
// shutdown and its source file unchanged.

#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "gtest/gtest.h"
#include "testutil/child.h"
#include "testutil/connect_proxy.h"
#include "testutil/daemon_launch.h"
#include "testutil/file_contents.h"
#include "testutil/log_records.h"
#include "testutil/process_stats.h"
#include "testutil/receiver.h"
#include "testutil/replies.h"
#include "testutil/sandbox.h"
#include "testutil/temp_dir.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::ConnectProxy;
using testutil::ReceivedRequest;
using testutil::Receiver;
using testutil::Reply;
using testutil::Sandbox;
using testutil::TunnelMode;

std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

// A sanitized build's memory is mostly the sanitizer's, and under user-mode
// emulation (VELT_TEST_EMULATED) the figure would be the emulator's: the
// bound on the daemon's memory is checked in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// What one case needs beside its daemon.
struct Peers {
  Receiver receiver;
  Receiver other;  // a second server: another port, or a plain one for https
  ConnectProxy proxy;
};

struct PeerCase {
  const char* name = "";
  std::function<void(Peers&)> setUp{};
  std::size_t fileSize = 64 * 1024;
  bool succeeds = false;
  // Expected in the first outcome's "error" (failure) or ignored (success).
  std::string error{};
  // The address configured; the receiver's when empty. "PORT" and
  // "OTHER" stand for the ports of the receiver and of the other server.
  std::string apiUrl{};
  bool viaProxy = false;  // HTTPS_PROXY names the CONNECT proxy
  // Checks what the peers saw; may be empty.
  std::function<void(Peers&)> check{};
};

// One daemon and its world.
class PeerRun {
 public:
  explicit PeerRun(const PeerCase& c) : c(c) {
    c.setUp(peers);
    mkdir(dirs.Join("pdf").c_str(), 0755);
    mkdir(dirs.Join("json").c_str(), 0755);
    std::string url = c.apiUrl.empty() ? peers.receiver.Url() : c.apiUrl;
    replace(url, "PORT", std::to_string(peers.receiver.Port()));
    replace(url, "OTHER", std::to_string(peers.other.Port()));
    testutil::DaemonLaunch how = {
        .Program = VELT_BINARY,
        .Config = config::Config{.ApiKey = "k3y",
                                 .ApiUrl = url,
                                 .PdfDir = dirs.Join("pdf"),
                                 .JsonDir = dirs.Join("json"),
                                 .QuarantineDir = dirs.Join("q")}};
    if (c.viaProxy) how.Env = {"HTTPS_PROXY=" + peers.proxy.Url()};
    daemon = std::make_unique<Child>(testutil::DaemonArgv(sandbox, how));
    started = daemon->WaitFor("File watcher started", 20s);
    std::mt19937 random(42);
    content.resize(c.fileSize);
    for (char& ch : content) ch = static_cast<char>(random());
    file = dirs.Join("pdf") + "/doc.pdf";
    std::ofstream(file, std::ios::binary) << content;
  }

  // Waits for the first outcome, then checks it and the shutdown.
  void Check() {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(started);
    const std::string outcome = c.succeeds
                                    ? "\"msg\":\"Upload finished\""
                                    : "\"msg\":\"Upload attempt failed\"";
    ASSERT_TRUE(daemon->WaitFor(outcome, 90s)) << all();
    if (kMeasuresMemory && getenv("VELT_TEST_EMULATED") == nullptr) {
      const long peak = testutil::StatsOf(daemon->Pid()).HwmKib;
      EXPECT_GT(peak, 0);
      EXPECT_LT(peak, 32 * 1024) << "KiB";
    }
    daemon->Signal(SIGTERM);
    const int status = daemon->Wait(40s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::string> lines = daemon->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(std::string::npos,
              lines.back().find("\"msg\":\"All uploads finished. Exiting.\""));
    for (const std::string& line : lines) {
      EXPECT_LT(line.size(), std::size_t{1} << 20);
      if (!c.succeeds) {
        EXPECT_EQ(std::string::npos, line.find("File sent successfully"))
            << line;
        EXPECT_EQ(std::string::npos, line.find("\"uploaded\"")) << line;
      } else {  // at the first attempt
        EXPECT_EQ(std::string::npos, line.find("Upload attempt failed"))
            << line;
      }
    }
    if (!c.succeeds) {
      EXPECT_NE(std::string::npos, all().find(c.error))
          << all().substr(0, 4000);
    }
    EXPECT_EQ(sha256(content), sha256(testutil::ReadAll(file)));
    if (c.check) c.check(peers);
  }

 private:
  static void replace(std::string& s, const std::string& from,
                      const std::string& to) {
    if (std::size_t at = s.find(from); at != std::string::npos) {
      s.replace(at, from.size(), to);
    }
  }
  std::string all() const { return testutil::LogText(daemon->Lines()); }

  const PeerCase& c;
  Peers peers;
  Sandbox sandbox;
  testutil::TempDir dirs;
  std::unique_ptr<Child> daemon;
  bool started = false;
  std::string content;
  std::string file;
};

TEST(HostilePeerTest, Table) {
  if (!Sandbox::Available()) GTEST_SKIP() << "needs root and unshare";
  const std::string postTo = "Post \\\"";
  const std::string tunnelled = postTo + "https://upload.test:";
  const auto reply = [](Reply r) {
    return [r](Peers& p) { p.receiver.ReplyWith(r); };
  };
  Reply errorBomb = testutil::GzipBomb(std::uint64_t{128} << 20);
  errorBomb.Status = 500;
  const std::vector<PeerCase> kCases = {
      {.name = "answers 200", .setUp = [](Peers&) {}, .succeeds = true},
      {.name = "never answers",
       .setUp = reply(Reply{.NeverAnswer = true}),
       .error = "no answer within 30s after the request"},
      {.name = "resets mid-body",
       .setUp = reply(Reply{.ResetAfterBytes = 256 * 1024}),
       .fileSize = 4 << 20,
       .error = postTo},
      {.name = "reads slowly, 100 KiB/s",
       .setUp = reply(Reply{.ReadBytesPerSecond = 100 * 1024}),
       .fileSize = 4 << 20,
       .succeeds = true},
      {.name = "stops reading",
       .setUp = reply(Reply{.StallFor = 120s}),
       .fileSize = 32 << 20,
       .error = "nothing sent or received for 30s"},
      {.name = "headers without end",
       .setUp = reply(Reply{.EndlessHeadersPerSecond = 20}),
       .error = postTo},
      {.name = "gzip bomb as an error",
       .setUp = reply(errorBomb),
       .error = "HTTP Error: status code 500, body: \\u0000"},
      {.name = "gzip bomb as a success",
       .setUp = reply(testutil::GzipBomb(std::uint64_t{128} << 20)),
       .succeeds = true},
      {.name = "redirect loop",
       .setUp = reply(testutil::Redirect("/api", 307)),
       .error = "stopped after 10 redirects"},
      {.name = "redirect to another host and port",
       .setUp =
           [](Peers& p) {
             p.receiver.ReplyWith(testutil::Redirect(
                 "http://localhost:" + std::to_string(p.other.Port()) + "/next",
                 307));
           },
       .succeeds = true,
       .check =
           [](Peers& p) {
             ASSERT_EQ(1u, p.other.Count());
             EXPECT_EQ("", p.other.Requests()[0].Header("Authorization"));
           }},
      {.name = "redirect to https that is no TLS server",
       .setUp =
           [](Peers& p) {
             p.receiver.ReplyWith(testutil::Redirect(
                 "https://127.0.0.1:" + std::to_string(p.other.Port()) + "/api",
                 307));
           },
       .error = postTo + "https://127.0.0.1:"},
      {.name = "proxy tunnel to a server without a trusted certificate",
       .setUp = [](Peers&) {},
       .error = tunnelled,
       .apiUrl = "https://upload.test:PORT",
       .viaProxy = true,
       .check = [](Peers& p) { EXPECT_GE(p.proxy.Requests().size(), 1u); }},
      {.name = "proxy resets the tunnel",
       .setUp = [](Peers& p) { p.proxy.SetMode(TunnelMode::Reset); },
       .error = tunnelled,
       .apiUrl = "https://upload.test:PORT",
       .viaProxy = true},
      {.name = "proxy tunnel stays silent",
       .setUp = [](Peers& p) { p.proxy.SetMode(TunnelMode::Silent); },
       .error = tunnelled,
       .apiUrl = "https://upload.test:PORT",
       .viaProxy = true},
  };
  // All at once: the slow cases wait out their 30-second limits together.
  std::vector<std::unique_ptr<PeerRun>> runs;
  for (const PeerCase& c : kCases) runs.push_back(std::make_unique<PeerRun>(c));
  for (auto& run : runs) run->Check();
}

}  // namespace
}  // namespace velt
