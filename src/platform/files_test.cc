#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace velt::platform {
namespace {

// Threads writing lines far over PIPE_BUF to a standard output that is a pipe
// take turns: every line arrives whole. Without the turns the pipe splits
// such writes whenever it is full, and the lines interleave.
TEST(WriteStdoutTest, ThreadsTakeTurnsInAPipe) {
  constexpr int kThreads = 4;
  constexpr int kLines = 64;
  constexpr std::size_t kLineSize = 16 * 1024;  // "\n" included
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // The smallest pipe: each line takes several rounds of filling and reading.
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // The child's standard output is the pipe; only it writes there.
    close(fds[0]);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        std::string line(kLineSize - 1, static_cast<char>('a' + t));
        line += '\n';
        for (int i = 0; i < kLines; ++i) WriteStdout(line);
      });
    }
    for (std::thread& thread : threads) thread.join();
    _exit(0);
  }
  close(fds[1]);

  std::string got;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[65536];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no end of output";
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_EQ(kThreads * kLines * kLineSize, got.size());
  int whole = 0;
  for (std::size_t at = 0; at < got.size(); at += kLineSize) {
    const std::string_view line(got.data() + at, kLineSize);
    const char c = line.front();
    if (line.find_first_not_of(c) == kLineSize - 1 && line.back() == '\n') {
      ++whole;
    }
  }
  EXPECT_EQ(kThreads * kLines, whole);
}

}  // namespace
}  // namespace velt::platform
