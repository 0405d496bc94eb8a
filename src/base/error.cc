/*
 * Builds and reads chains of immutable error levels, where each level is a shared State holding
 * one text and, when wrapped, the next level. Text, Errno and IsCancelled walk from the outermost
 * level down through Cause, so a mark set on a leaf is still seen through any number of wraps.
 */
#include "base/error.h"

#include <string.h>

namespace velt::base {

Error Error::New(std::string message) {
  Error e;
  e.state = std::make_shared<const State>(State{std::move(message), nullptr});
  return e;
}

Error Error::Wrap(std::string context, Error cause) {
  Error e;
  e.state = std::make_shared<const State>(
      State{std::move(context), std::make_unique<Error>(std::move(cause))});
  return e;
}

Error Error::Cancelled(std::string message) {
  Error e;
  e.state = std::make_shared<const State>(
      State{std::move(message), nullptr, 0, true});
  return e;
}

Error Error::FromErrno(std::string context, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // Messages are lower-case phrases: "no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  Error e;
  // The number sits on the outer level beside the context, while the system's text becomes a leaf
  // of its own.
  e.state = std::make_shared<const State>(State{
      std::move(context), std::make_unique<Error>(New(std::move(text))),
      errnum});
  return e;
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return state ? state->message : kEmpty;
}

const Error* Error::Cause() const {
  // A success value wrapped as a cause counts as no cause, so Text adds no trailing ": ".
  return state && state->cause && *state->cause ? state->cause.get() : nullptr;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr && *e; e = e->Cause()) {
    // The outermost level with a nonzero number wins.
    if (e->state->errnum != 0) return e->state->errnum;
  }
  return 0;
}

bool Error::IsCancelled() const {
  for (const Error* e = this; e != nullptr && *e; e = e->Cause()) {
    if (e->state->cancelled) return true;
  }
  return false;
}

std::string Error::Text() const {
  std::string text = Message();
  for (const Error* c = Cause(); c != nullptr; c = c->Cause()) {
    text += ": ";
    text += c->Message();
  }
  return text;
}

}  // namespace velt::base
