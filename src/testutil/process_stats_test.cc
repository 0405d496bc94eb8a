/*
 * The test process looks at itself through /proc: it takes figures, opens a pipe, starts a thread
 * or writes some bytes, and compares the figures taken afterwards. Pid -1 names no /proc directory
 * and stands for a process that cannot be read.
 */
#include "testutil/process_stats.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <latch>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/files.h"

namespace velt::testutil {
namespace {

// How many "pipe=N" says there are.
long pipes(const std::string& kinds) {
  const std::size_t at = kinds.find("pipe=");
  long n = -1;
  // The 5 skips "pipe=" itself; -1 remains when the word is missing.
  if (at != std::string::npos)
    std::from_chars(kinds.data() + at + 5, kinds.data() + kinds.size(), n);
  return n;
}

TEST(ProcessStatsTest, SeesOwnDescriptorsAndThreads) {
  // A sanitizer starts a thread of its own with the first thread: let it.
  std::thread([] {}).join();
  const ProcessStats before = StatsOf(getpid());
  EXPECT_GT(before.RssKib, 0);
  EXPECT_GE(before.HwmKib, before.RssKib);
  const long pipesBefore = pipes(DescriptorKinds(getpid()));
  int ends[2];
  ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
  const platform::UniqueFd in(ends[0]), out(ends[1]);
  // Keeps the extra thread alive until the second figures are taken. It must be released before
  // the scope ends, or the jthread's join would wait forever.
  std::latch checked(1);
  std::jthread extra([&] { checked.wait(); });
  const ProcessStats after = StatsOf(getpid());
  checked.count_down();
  // The descriptor used for the listing is in both counts and cancels out.
  EXPECT_EQ(before.Fds + 2, after.Fds);
  // Under user-mode emulation the emulator's own threads come and go.
  if (getenv("VELT_TEST_EMULATED") == nullptr) {
    EXPECT_EQ(before.Threads + 1, after.Threads);
  }
  EXPECT_EQ(pipesBefore + 2, pipes(DescriptorKinds(getpid())));
  EXPECT_EQ(-1, StatsOf(-1).Fds);
}

TEST(ProcessStatsTest, SeesOwnTasksAndWrites) {
  const std::vector<pid_t> tasks = TaskIds(getpid());
  // The main thread's id equals the process id.
  EXPECT_NE(tasks.end(), std::find(tasks.begin(), tasks.end(), getpid()));
  EXPECT_GT(ClockTicksPerSecond(), 0);
  int ends[2];
  ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
  const platform::UniqueFd in(ends[0]), out(ends[1]);
  const IoCounters before = IoOf(getpid());
  const std::string bytes(4096, 'x');
  // An empty pipe holds 4096 bytes, so this needs no reader.
  ASSERT_EQ(4096, write(out.Get(), bytes.data(), bytes.size()));
  EXPECT_GE(IoOf(getpid()).Wchar - before.Wchar, 4096);
  EXPECT_TRUE(TaskIds(-1).empty());
  EXPECT_EQ(0, CpuTicks(-1));
  EXPECT_EQ(0, ContextSwitches(-1));
  EXPECT_EQ(0, IoOf(-1).Wchar);
}

}  // namespace
}  // namespace velt::testutil
