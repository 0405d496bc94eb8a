// The daemon's records reach its output by the end of the turn of the loop
// that logged them, before the loop waits again: a daemon killed outright
// (SIGKILL, after which nothing of it runs) while it waits right after such
// a turn has them in its output.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "daemon_fixture.h"

namespace velt {
namespace {

class DaemonLogTest : public DaemonTest {};

// The voluntary context switches of the main thread of `pid` (the times it
// went to sleep); -1 when unreadable.
long sleepsOf(pid_t pid) {
  const std::string task = std::to_string(pid);
  std::ifstream status("/proc/" + task + "/task/" + task + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(key)) continue;
    const std::size_t at = line.find_first_not_of(" \t", key.size());
    long count = -1;
    if (at != std::string::npos) {
      std::from_chars(line.data() + at, line.data() + line.size(), count);
    }
    return count;
  }
  return -1;
}

// Whether the main thread of `pid` sleeps in poll, where the loop waits
// ("running" when it does not sleep in a system call).
bool sleepsInPoll(pid_t pid) {
  const std::string task = std::to_string(pid);
  std::ifstream syscall("/proc/" + task + "/task/" + task + "/syscall");
  long number = -1;
  if (!(syscall >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// The sleeps of the main thread of `pid` while it waits in the loop's poll,
// the same count before and after the look at the poll; nothing when it is
// not waiting there now.
std::optional<long> waitingSleeps(pid_t pid) {
  const long before = sleepsOf(pid);
  if (before < 0 || !sleepsInPoll(pid) || sleepsOf(pid) != before) {
    return std::nullopt;
  }
  return before;
}

// Polls `waitingSleeps` for a count above `after` (any count when none),
// every 200 µs for 20 s at most.
std::optional<long> nextWait(pid_t pid, std::optional<long> after) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < 100'000 && std::chrono::steady_clock::now() < deadline;
       ++i) {
    if (std::optional<long> now = waitingSleeps(pid);
        now && (!after || *now > *after)) {
      return now;
    }
    std::this_thread::sleep_for(200us);
  }
  return std::nullopt;
}

// An idle daemon waits in poll with nothing armed: it wakes for the file's
// event alone. Once it waits again, the turn that read it has ended, and so
// its "File event detected" is in the output although the daemon is killed
// at once.
TEST_F(DaemonLogTest, TurnRecordsAreOutBeforeTheLoopWaitsAgain) {
  if (getenv("VELT_TEST_EMULATED") != nullptr) {
    GTEST_SKIP() << "under user-mode emulation /proc shows the emulator's "
                    "system calls, not where the daemon's loop waits";
  }
  std::unique_ptr<Child> daemon = startWatching();
  const pid_t pid = daemon->Pid();
  const std::optional<long> idle = nextWait(pid, std::nullopt);
  ASSERT_TRUE(idle) << "the loop never waited";
  // Moved in whole: one event, read in one turn, after which the loop waits
  // for the file to settle.
  const std::string written = dirs.Join("a.pdf");
  const std::string path = pdfDir() + "/a.pdf";
  std::ofstream(written) << "a";
  ASSERT_EQ(0, std::rename(written.c_str(), path.c_str()));
  ASSERT_TRUE(nextWait(pid, idle)) << "the loop never waited again";
  daemon->Signal(SIGKILL);
  const int status = daemon->Wait(20s);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  const std::vector<LogRecord> got = records(*daemon);
  const LogRecord* event =
      testutil::FirstWithMessage(got, "File event detected");
  ASSERT_NE(nullptr, event) << testutil::LogText(daemon->Lines());
  EXPECT_EQ(path, event->Attr("file")->Text);
}

}  // namespace
}  // namespace velt
