/*
 * Starts a program with its standard output tied to a pipe, which a reader thread drains into
 * `output`. That thread and the callers share `output` and `closed` under mu, and grew wakes the
 * waiters when either changes. The end of the pipe, not of the process, sets closed, so Wait reaps
 * the process first and then waits for the last output.
 */
#include "testutil/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace velt::testutil {

Child::Child(const std::vector<std::string>& argv) {
  int out[2];
  // pid and outFd stay -1 and no thread starts, so the destructor has nothing to undo.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = argv;
  std::vector<char*> cArgs;
  for (std::string& a : args) cArgs.push_back(a.data());
  cArgs.push_back(nullptr);
  if (posix_spawnp(&pid, cArgs[0], &actions, nullptr, cArgs.data(), environ) !=
      0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // While this copy of the write end stayed open, the reader would never see end of file.
  close(out[1]);
  outFd = out[0];
  reader = std::jthread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(outFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::scoped_lock lock(mu);
      if (n <= 0) {
        closed = true;
        grew.notify_all();
        return;
      }
      output.append(buf, static_cast<std::size_t>(n));
      grew.notify_all();
    }
  });
}

Child::~Child() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (reader.joinable()) reader.join();  // the pipe closed with the program
  if (outFd >= 0) close(outFd);
}

bool Child::WaitFor(const std::string& text,
                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  // A closed pipe also ends the wait, so the text is looked for again to tell the two apart.
  return grew.wait_for(lock, timeout, [&] {
    return output.find(text) != std::string::npos || closed;
  }) && output.find(text) != std::string::npos;
}

std::vector<std::string> Child::Lines() const {
  std::scoped_lock lock(mu);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last line feed is left out: "a\nb" gives only "a".
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  return lines;
}

void Child::Signal(int sig) {
  if (pid > 0) kill(pid, sig);
}

int ReapWithin(pid_t pid, std::chrono::milliseconds timeout,
               const std::function<void()>& meanwhile) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    // Nothing else paces the polling: a `meanwhile` that returns at once makes this loop spin.
    meanwhile();
  }
  return status;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  int status = 0;
  if (pid > 0) {
    status = ReapWithin(pid, timeout, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  // The system can reuse a reaped id, so Signal and the destructor must no longer act on it.
  pid = -1;
  std::unique_lock lock(mu);
  // A process the program left behind may still hold the pipe open, hence the limit.
  grew.wait_for(lock, std::chrono::seconds(10), [&] { return closed; });
  return status;
}

}  // namespace velt::testutil
