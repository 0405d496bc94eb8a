#pragma once
// A program running beside the test: its standard output is collected as it
// comes, it can be sent signals, and its end can be awaited.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velt::testutil {

// Reaps `pid`: calls `meanwhile` while it runs, kills it once `timeout` has
// passed, and returns its raw wait status.
int ReapWithin(pid_t pid, std::chrono::milliseconds timeout,
               const std::function<void()>& meanwhile);

class Child {
 public:
  // Starts argv[0] (a path or a name found in PATH); standard input is the
  // null device, standard error goes to the test's own.
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // kills the program if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Ok() const { return pid > 0; }
  // The program's process id until Wait returns, -1 after it or when it
  // could not start.
  pid_t Pid() const { return pid; }
  // Waits until the output holds `text`, up to `timeout`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
  // The output so far, split into lines (without their line feeds).
  std::vector<std::string> Lines() const;
  void Signal(int sig);
  // Waits for the end (killing it after `timeout`) and returns the raw
  // wait status.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid = -1;
  int outFd = -1;
  std::jthread reader;
  mutable std::mutex mu;
  std::condition_variable grew;
  std::string output;   // Guarded by mu
  bool closed = false;  // Guarded by mu
};

}  // namespace velt::testutil
