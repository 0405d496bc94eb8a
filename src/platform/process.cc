#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>

#include "platform/files.h"

extern char** environ;

namespace velt::platform {
namespace {

// The first executable regular file named `name` in the directories of
// PATH (an empty element is the working directory), or ENOENT/EACCES as
// the search ends. Looked up before the start, so that a missing program is
// told apart from one that ran and failed on every system, emulators
// included.
base::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  int errnum = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      errnum = EACCES;
    }
    start = end + 1;
  }
  return base::Error::FromErrno("start " + name, errnum);
}

// Waits for `pid` to end; its exit status, or 128 + the signal's number.
base::Result<int> reap(pid_t pid, const std::string& name) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::FromErrno("wait " + name, errno);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// A program started with one of its outputs in a pipe.
struct Spawned {
  pid_t Pid = -1;
  UniqueFd Output;  // the pipe's read end
};

// Starts `program` with argv[0] `name` and `args`, standard input from the
// null device, descriptor `captured` (1 or 2) into a pipe and the other
// output discarded. Fails with "start NAME: <system text>".
base::Result<Spawned> spawnCapturing(const std::string& program,
                                     const std::string& name,
                                     const std::vector<std::string>& args,
                                     int captured) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return base::Error::FromErrno("start " + name, errno);
  }
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), captured);
  posix_spawn_file_actions_addopen(&actions, captured == 1 ? 2 : 1,
                                   "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cArgv;
  for (std::string& a : argv) cArgv.push_back(a.data());
  cArgv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                             cArgv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Error::FromErrno("start " + name, rc);
  return Spawned{pid, std::move(readEnd)};
}

}  // namespace

base::Result<int> RunProgramKeepingErrors(const std::string& name,
                                          const std::vector<std::string>& args,
                                          std::string& errors) {
  constexpr std::size_t kErrorsLimit = 64 * 1024;
  base::Result<std::string> program = lookPath(name);
  if (!program) return program.error();
  base::Result<Spawned> child = spawnCapturing(*program, name, args, 2);
  if (!child) return child.error();
  const UniqueFd readEnd = std::move(child->Output);
  const pid_t pid = child->Pid;
  // Read to the end, so that a chatty program never blocks on a full pipe.
  char buf[4096];
  for (;;) {
    const ssize_t got = read(readEnd.Get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t room = kErrorsLimit - std::min(kErrorsLimit, errors.size());
    errors.append(buf, std::min(static_cast<std::size_t>(got), room));
  }
  return reap(pid, name);
}

base::Result<std::string> RunForOutput(const std::string& path,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kOutputLimit = 64 * 1024;
  base::Result<Spawned> child = spawnCapturing(path, path, args, 1);
  if (!child) return child.error();
  const UniqueFd readEnd = std::move(child->Output);
  const pid_t pid = child->Pid;

  // Read until its output ends, then wait for it to end; both within the
  // limit, checking every 10 ms at most once the output has ended.
  const Clock::time_point deadline = Clock::now() + limit;
  std::string out;
  bool outputOpen = true;
  int status = -1;
  while (Clock::now() < deadline) {
    if (!outputOpen) {
      int st = 0;
      const pid_t done = waitpid(pid, &st, WNOHANG);
      if (done == pid) {
        status = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
        break;
      }
      if (done < 0 && errno != EINTR) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - Clock::now());
    pollfd fd = {readEnd.Get(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
      continue;  // EINTR, or out of time (the loop's test ends it)
    }
    char buf[4096];
    const ssize_t got = read(readEnd.Get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      outputOpen = false;
      continue;
    }
    const std::size_t room = kOutputLimit - out.size();
    out.append(buf, std::min(static_cast<std::size_t>(got), room));
  }
  if (status < 0) {
    kill(pid, SIGKILL);
    (void)reap(pid, path);
    return base::Error::New("no result within " +
                            std::to_string(limit.count() / 1000) + "s");
  }
  if (status != 0) return base::Error::New("exit status " + std::to_string(status));
  return out;
}

base::Result<int> RunProgram(const std::string& name,
                             const std::vector<std::string>& args,
                             Output output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == Output::Silent) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cArgv;
  for (std::string& a : argv) cArgv.push_back(a.data());
  cArgv.push_back(nullptr);
  base::Result<std::string> program = lookPath(name);
  if (!program) {
    posix_spawn_file_actions_destroy(&actions);
    return program.error();
  }
  pid_t pid;
  const int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr,
                             cArgv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Error::FromErrno("start " + name, rc);
  return reap(pid, name);
}

}  // namespace velt::platform
