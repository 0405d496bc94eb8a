#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace velt::platform {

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
  pid_t pid;
  const int rc = posix_spawnp(&pid, name.c_str(), &actions, nullptr,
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
