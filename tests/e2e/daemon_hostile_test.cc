// The daemon against hostile local entries: names of documents that are no
// regular files, and watched directories that go away under it.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "base/path.h"
#include "daemon_fixture.h"

namespace velt {
namespace {

// FIFOs (more than there are exchange slots), a directory, a socket and a
// device node named like documents: each fails its attempts at once without
// a request, while a real file dropped after them is uploaded and the
// shutdown ends as soon as the pauses allow.
TEST_F(DaemonTest, EntriesThatAreNoFileHarmNothing) {
  std::unique_ptr<Child> daemon = startWatching();
  std::vector<std::string> hostile;
  for (int i = 0; i < 17; ++i) {
    hostile.push_back(pdfDir() + "/fifo" + std::to_string(i) + ".pdf");
    ASSERT_EQ(0, mkfifo(hostile.back().c_str(), 0644));
  }
  hostile.push_back(pdfDir() + "/dir.pdf");
  ASSERT_EQ(0, mkdir(hostile.back().c_str(), 0755));
  hostile.push_back(pdfDir() + "/device.pdf");
  ASSERT_EQ(0, mknod(hostile.back().c_str(), S_IFCHR | 0644, makedev(1, 3)));
  hostile.push_back(pdfDir() + "/socket.pdf");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                hostile.back().c_str());
  ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  for (const std::string& path : hostile) {
    EXPECT_TRUE(daemon->WaitFor("\"file\":\"" + path + "\",\"attempt\":1", 20s))
        << path;
  }
  std::ofstream(pdfDir() + "/real.pdf") << "real";
  ASSERT_TRUE(receiver.WaitForCount(1, 20s));
  EXPECT_EQ("real.pdf", receiver.Requests()[0].FileName());

  daemon->Signal(SIGTERM);
  const int status = daemon->Wait(30s);
  close(sock);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> msgs = messages(*daemon);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ("All uploads finished. Exiting.", msgs.back());
  EXPECT_EQ(1u, receiver.Count());
  const std::string all = testutil::LogText(daemon->Lines());
  EXPECT_NE(std::string::npos,
            all.find("open " + pdfDir() + "/fifo0.pdf: not a regular file"));
}

// A watched directory that goes away (removed, or moved, and perhaps made
// anew) is made again and watched again by the running daemon, and what it
// holds then is sent; the run goes on.
TEST_F(DaemonTest, LostWatchedDirectoryIsWatchedAgain) {
  struct Case {
    const char* name;
    std::function<std::string()> lose;  // returns the directory as configured
    std::string next;                   // a file dropped there afterwards
  };
  const Case kCases[] = {
      {"removed and made anew",
       [this] {
         std::filesystem::remove_all(pdfDir());
         mkdir(pdfDir().c_str(), 0755);
         std::ofstream(pdfDir() + "/early.pdf") << "e";
         return pdfDir() + "/";
       },
       pdfDir() + "/a.pdf"},
      {"moved away",
       [this] {
         rename(jsonDir().c_str(), dirs.Join("elsewhere").c_str());
         return jsonDir();
       },
       jsonDir() + "/a.json"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    receiver.Clear();
    std::unique_ptr<Child> daemon = startWatching();
    const std::string configured = c.lose();
    const std::string record =
        "\"level\":\"ERROR\",\"msg\":\"Watched directory was removed or "
        "moved, watching it again\",\"path\":\"" +
        configured + "\"}";
    ASSERT_TRUE(daemon->WaitFor(record, 20s));
    std::this_thread::sleep_for(200ms);  // the watch is set right after
    std::ofstream(c.next) << "x";
    std::set<std::string> want = {base::BaseName(c.next)};
    if (std::string(c.name) == "removed and made anew")
      want.insert("early.pdf");
    ASSERT_TRUE(receiver.WaitForCount(want.size(), 20s));
    std::set<std::string> got;
    for (const auto& r : receiver.Requests()) got.insert(r.FileName());
    EXPECT_EQ(want, got);
    daemon->Signal(SIGTERM);
    const int status = daemon->Wait(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A cleanup script that empties the directory by removing it, again and
// again: each time it is made and watched again, and the run never ends.
TEST_F(DaemonTest, DirectoryRemovedSixTimesIsWatchedEachTime) {
  std::unique_ptr<Child> daemon = startWatching();
  const auto errors = [&] {
    return testutil::CountMessage(
        records(*daemon),
        "Watched directory was removed or moved, watching it again");
  };
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    std::filesystem::remove_all(pdfDir());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (errors() < i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(i, errors());
    std::this_thread::sleep_for(200ms);
  }
  struct stat st;
  ASSERT_EQ(0, stat(pdfDir().c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::ofstream(pdfDir() + "/after.pdf") << "x";
  ASSERT_TRUE(receiver.WaitForCount(1, 20s));
  EXPECT_EQ("after.pdf", receiver.Requests()[0].FileName());
  daemon->Signal(SIGTERM);
  const int status = daemon->Wait(20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Only a directory that cannot be made again ends the run, with status 1,
// so that the service manager's restart tries anew.
TEST_F(DaemonTest, DirectoryThatCannotBeMadeAgainEndsTheRun) {
  std::unique_ptr<Child> daemon = startWatching();
  // Stopped while a file takes the directory's name: the daemon sees the
  // removal only when the name is no directory any more.
  daemon->Signal(SIGSTOP);
  std::filesystem::remove_all(jsonDir());
  std::ofstream(jsonDir()) << "not a directory";
  daemon->Signal(SIGCONT);
  const int status = daemon->Wait(20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string all = testutil::LogText(daemon->Lines());
  EXPECT_NE(std::string::npos,
            all.find("\"level\":\"ERROR\",\"msg\":\"Failed to watch JSON "
                     "directory\",\"path\":\"" +
                     jsonDir() + "\",\"error\":"))
      << all;
  EXPECT_EQ("All uploads finished. Exiting.", messages(*daemon).back());
}

// A standard output whose reader has gone (the journal restarted, a pipe
// closed) fails the daemon's writes but never ends it.
TEST_F(DaemonTest, ClosedStandardOutputDoesNotKill) {
  // The daemon's standard output is a pipe whose one reader, the shell's
  // descriptor 3 (there so that opening the pipe to write does not block),
  // is closed before the daemon starts.
  DaemonLaunch how = launch(config());
  how.Setup =
      "mkfifo \"$OUT/gone\"\n"
      "exec 3<>\"$OUT/gone\"\n"
      "exec >\"$OUT/gone\" 3<&-\n";
  Child daemon(testutil::DaemonArgv(sandbox, how));
  std::this_thread::sleep_for(2s);  // its first lines went nowhere
  std::ofstream(jsonDir() + "/a.json") << "{}";
  EXPECT_TRUE(receiver.WaitForCount(1, 20s));
  daemon.Signal(SIGTERM);
  const int status = daemon.Wait(20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::vector<std::string>{}, daemon.Lines());
}

}  // namespace
}  // namespace velt
