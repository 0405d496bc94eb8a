#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

}  // namespace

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
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::FromErrno("wait " + name, errno);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace velt::platform
