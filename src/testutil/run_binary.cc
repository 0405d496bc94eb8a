/*
 * Spawns a child on three pipes, then runs one poll loop that feeds its input and collects its
 * output until both outputs are closed or the deadline passes, and finally reaps it. When the
 * pipes or the spawn fail, the reason goes into Err and Status stays -1, so Err can hold a message
 * that is not the child's.
 */
#include "testutil/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace velt::testutil {
namespace {

// Keyed by name, so an entry of `extra` replaces the inherited one: A=1 in ours and A=2 in `extra`
// give the single entry A=2.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    vars[kv.substr(0, kv.find('='))] = kv;
  }
  for (const std::string& kv : extra) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> out;
  for (auto& [name, kv] : vars) out.push_back(kv);
  return out;
}

// The pointers lead into the strings of `v`, which must outlive the result and stay unchanged. The
// final null ends the list, as the spawn call requires.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult RunBinary(const std::vector<std::string>& argvIn,
                    const RunOptions& options) {
  RunResult result;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the original pipe ends. If it held the write end
  // of its own input, it would never see that input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    result.Err = std::string("pipe: ") + strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> env = mergedEnv(options.Env);
  std::vector<char*> cArgv = cStrings(argv), cEnv = cStrings(env);
  pid_t pid;
  // The error comes back as the return value, not in errno. argvIn needs at least one element.
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr,
                             cArgv.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here as well; with a write end still open in this process, the
  // reads below would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.Err = std::string("posix_spawn: ") + strerror(rc);
    return result;
  }

  // Feed standard input and drain both outputs together, so that a child
  // that writes much never blocks on a full pipe.
  std::string pending = options.Stdin;
  int inFd = in[1];
  if (pending.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A write then takes what fits into the pipe and returns, instead of blocking the loop that
    // also has to drain the outputs.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    // A child that exits before reading all of its input must not end us.
    signal(SIGPIPE, SIG_IGN);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.Timeout;
  // poll ignores entries with a negative descriptor, so setting fd to -1 takes a finished stream
  // out of the loop.
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0},
                          {inFd, POLLOUT, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.TimedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup also leads to a read, which returns the remaining bytes first and 0 at the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(fds[2].fd, pending.data(), pending.size());
      if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
      // Closing after the last byte gives the child its end of input. On an error such as EPIPE
      // the rest of the input is dropped.
      if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  // A child killed at the deadline is reaped here too, so its result usually has both TimedOut and
  // Signal set.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.Status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  return result;
}

}  // namespace velt::testutil
