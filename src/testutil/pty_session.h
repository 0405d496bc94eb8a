#pragma once
// A program run on a new pseudo-terminal that is its controlling terminal,
// so that it sees a real terminal on standard input and output and Ctrl-C
// typed on it becomes SIGINT. The test keeps a descriptor of the terminal's
// own side to read its settings.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

namespace velt::testutil {

class PtySession {
 public:
  // Starts argv[0] (a path) with `argv`; Ok() tells whether it started.
  explicit PtySession(const std::vector<std::string>& argv);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool Ok() const { return pid > 0; }
  // Reads the program's output until it holds `text` after what earlier
  // calls consumed, or until `timeout`; returns whether it came.
  bool WaitFor(const std::string& text,
               std::chrono::seconds timeout = std::chrono::seconds(30));
  // Everything the program wrote so far.
  const std::string& Output() const { return output; }
  void Type(const std::string& keys);
  // Whether the terminal echoes typed characters now.
  bool EchoOn() const;
  // Waits until echo is `on`, up to `timeout`; returns whether it happened.
  bool WaitForEcho(bool on,
                   std::chrono::seconds timeout = std::chrono::seconds(30));
  // Waits for the program's end (up to `timeout`, then kills it) and returns
  // the raw wait status.
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(30));

 private:
  bool readSome(std::chrono::milliseconds timeout);

  int master = -1;
  int slave = -1;
  pid_t pid = -1;
  std::string output;
  std::size_t consumed = 0;
};

}  // namespace velt::testutil
