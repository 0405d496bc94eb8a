#pragma once
// Error values of the program. Our code neither throws nor catches: a fallible
// operation returns an `Error` (success when empty) or a `Result<T>`, and the
// caller decides whether to print, log, retry or exit. Values are immutable
// and cheap to copy, so any thread may pass them on.

#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace velt::base {

// Nodiscard: a dropped result is a failure nobody hears of; a call whose
// failure truly does not matter says so with `(void)` and a reason.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A leaf error with the program's own text.
  static Error New(std::string message);
  // "context: cause"; the cause's text is kept as it is.
  static Error Wrap(std::string context, Error cause);
  // A leaf saying the work was cancelled (a shutdown), not that it failed;
  // see IsCancelled.
  static Error Cancelled(std::string message);
  // "context: " and the system's text for `errnum`, starting in lower case
  // ("open /etc/x: no such file or directory").
  static Error FromErrno(std::string context, int errnum);

  explicit operator bool() const { return state != nullptr; }
  // The text of this level alone; empty on success.
  const std::string& Message() const;
  // The wrapped error, or nullptr for a leaf and for success.
  const Error* Cause() const;
  // The whole chain joined by ": ".
  std::string Text() const;
  // The errno value of a FromErrno error in the chain, or 0.
  int Errno() const;
  // Whether the chain ends in a Cancelled leaf: the work stopped because it
  // was asked to, and nothing about the file or the peer is known from it.
  bool IsCancelled() const;

 private:
  struct State {
    std::string message;
    std::unique_ptr<Error> cause;
    int errnum = 0;
    bool cancelled = false;
  };
  std::shared_ptr<const State> state;
};

// A value or the error that prevented it; names follow std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v(std::move(value)) {}
  Result(Error err) : v(std::move(err)) { assert(std::get<Error>(v)); }

  bool has_value() const { return v.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() { return std::get<T>(v); }
  const T& value() const { return std::get<T>(v); }
  const Error& error() const { return std::get<Error>(v); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v;
};

}  // namespace velt::base
