#pragma once
// SIGINT and SIGTERM as something to poll: while the watch lives they are
// blocked in the thread that started it and in every thread started from it
// afterwards, and become readable on Fd(). Main thread only.

#include <memory>

#include "base/error.h"
#include "platform/files.h"

namespace velt::platform {

class SignalWatch {
 public:
  // Call before any other thread of the program is started.
  static base::Result<std::unique_ptr<SignalWatch>> Start();
  ~SignalWatch() { Stop(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  int Fd() const { return fd.Get(); }
  // Takes one waiting signal; returns whether there was one.
  bool Consume();
  // Gives both signals their default action again; one that arrives from now
  // on (or is waiting) ends the process. Safe to call twice.
  void Stop();

 private:
  explicit SignalWatch(UniqueFd fd) : fd(std::move(fd)) {}
  UniqueFd fd;
};

}  // namespace velt::platform
