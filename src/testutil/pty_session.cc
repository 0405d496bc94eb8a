/*
 * Runs a child on the slave side of a new pseudo-terminal and talks to it through the master side.
 * All reading goes through readSome, which appends to one growing output; WaitFor searches that
 * output from a mark it moves past each match. The waiting methods keep reading while they wait,
 * so the child can go on writing. Wait reaps the child and clears pid, after which the destructor
 * has only descriptors to close.
 */
#include "testutil/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "testutil/child.h"

extern char** environ;

namespace velt::testutil {

PtySession::PtySession(const std::vector<std::string>& argv) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
  const char* name = ptsname(master);
  if (name == nullptr) return;
  slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return;
  // Built before the fork because allocating memory in the child is not async-signal-safe; the
  // copies supply the mutable pointers execve takes.
  std::vector<std::string> args = argv;
  std::vector<char*> cArgs;
  for (std::string& a : args) cArgs.push_back(a.data());
  cArgs.push_back(nullptr);
  pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    setsid();
    // Works only for a session leader that has no controlling terminal yet, hence setsid first.
    ioctl(slave, TIOCSCTTY, 0);
    // The duplicates on 0 to 2 do not inherit close-on-exec, so they survive execve while the
    // original descriptors close.
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    execve(cArgs[0], cArgs.data(), environ);
    _exit(127);
  }
}

PtySession::~PtySession() {
  // After Wait pid is -1, so a number the system may have reused is not signalled.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
}

// False means nothing came in time or the read failed. Our own open slave keeps the terminal from
// hanging up when the child exits, so its end looks like silence.
bool PtySession::readSome(std::chrono::milliseconds timeout) {
  struct pollfd p = {master, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(master, buf, sizeof buf);
  if (n <= 0) return false;
  output.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool PtySession::WaitFor(const std::string& text,
                         std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t at = output.find(text, consumed);
    if (at != std::string::npos) {
      consumed = at + text.size();
      return true;
    }
    // Tested after the search, so text already read is found even with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    readSome(std::chrono::milliseconds(100));
  }
}

void PtySession::Type(const std::string& keys) {
  std::size_t done = 0;
  while (done < keys.size()) {
    const ssize_t n = write(master, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool PtySession::EchoOn() const {
  struct termios t;
  return tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

bool PtySession::WaitForEcho(bool on, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (EchoOn() != on) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Keep draining so that the program never blocks on a full terminal.
    readSome(std::chrono::milliseconds(20));
  }
  return true;
}

int PtySession::Wait(std::chrono::seconds timeout) {
  const int status = ReapWithin(
      pid, timeout, [this] { readSome(std::chrono::milliseconds(20)); });
  // Output written just before the exit may still sit in the terminal; this takes it without
  // waiting.
  while (readSome(std::chrono::milliseconds(0))) {
  }
  pid = -1;
  return status;
}

}  // namespace velt::testutil
