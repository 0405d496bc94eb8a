#pragma once
// Terminal echo for typing a secret. Main thread only: the guard installs
// process-wide signal handlers for its lifetime.

namespace velt::platform {

bool IsTerminal(int fd);

// Switches echo off on the terminal `fd` while it lives. The previous setting
// comes back when the guard goes, and also when SIGINT, SIGTERM, SIGHUP or
// SIGQUIT ends the process meanwhile (the signal then takes its default
// course). On a descriptor that is not a terminal it does nothing.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active = false;
};

}  // namespace velt::platform
