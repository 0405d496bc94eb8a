/*
 * Turns terminal echo off while a guard lives and restores it on destruction or on a fatal signal.
 * The constructor keeps the old settings and signal actions in file-wide variables that the
 * handler and the destructor read, so only one guard may be active at a time.
 */
#include "platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace velt::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs; set before the handlers are installed.
int savedFd = -1;
struct termios savedTermios;
struct sigaction savedActions[std::size(kSignals)];
bool installed[std::size(kSignals)];

void restoreAndRaise(int sig) {
  // tcsetattr and raise are async-signal-safe.
  tcsetattr(savedFd, TCSANOW, &savedTermios);
  // The signal is blocked while its handler runs, so the raised one takes its default action once
  // this returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

int setAttr(int fd, const struct termios& t) {
  int rc;
  do {
    rc = tcsetattr(fd, TCSANOW, &t);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void restoreHandlers() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (installed[i]) sigaction(kSignals[i], &savedActions[i], nullptr);
  }
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

EchoOff::EchoOff(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return;
  savedFd = fd;
  savedTermios = t;
  struct sigaction action {};
  action.sa_handler = restoreAndRaise;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    // A signal that we were told to ignore stays ignored.
    sigaction(kSignals[i], nullptr, &savedActions[i]);
    installed[i] = savedActions[i].sa_handler != SIG_IGN;
    if (installed[i]) sigaction(kSignals[i], &action, nullptr);
  }
  // The handlers stand before echo goes off, so a signal arriving in between still restores the
  // settings.
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  active = setAttr(fd, t) == 0;
  if (!active) restoreHandlers();
}

EchoOff::~EchoOff() {
  if (!active) return;
  setAttr(savedFd, savedTermios);
  restoreHandlers();
}

}  // namespace velt::platform
