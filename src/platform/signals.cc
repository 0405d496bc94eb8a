/*
 * Turns SIGINT and SIGTERM into reads from a descriptor. Start blocks both before it opens the
 * descriptor, Consume takes them off it, and Stop closes it and unblocks them. The same set serves
 * each step, so other signals keep their state.
 */
#include "platform/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace velt::platform {
namespace {

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

base::Result<std::unique_ptr<SignalWatch>> SignalWatch::Start() {
  const sigset_t set = shutdownSignals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Error::FromErrno("block signals", rc);
  }
  UniqueFd fd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd.Valid()) {
    const int errnum = errno;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return base::Error::FromErrno("signalfd", errnum);
  }
  return std::unique_ptr<SignalWatch>(new SignalWatch(std::move(fd)));
}

bool SignalWatch::Consume() {
  signalfd_siginfo info;
  ssize_t n;
  do {
    n = read(fd.Get(), &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  // The descriptor does not block: with no signal waiting, read fails with EAGAIN and this is
  // false.
  return n == static_cast<ssize_t>(sizeof info);
}

void SignalWatch::Stop() {
  if (!fd.Valid()) return;
  fd = UniqueFd();
  const sigset_t set = shutdownSignals();
  // Done while both are still blocked, so that a waiting signal meets the default action once
  // unblocked.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace velt::platform
