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

Error Error::FromErrno(std::string context, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Wrap(std::move(context), New(text));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return state ? state->message : kEmpty;
}

const Error* Error::Cause() const {
  return state && state->cause && *state->cause ? state->cause.get() : nullptr;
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
