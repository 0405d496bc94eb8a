#pragma once
// A recording stand-in for service::Runner: every call is kept as one line,
// and each answers with the reply set for that exact line, so that install,
// uninstall, the control commands and `update` are tested without starting
// a program. Main thread; the FakeRunner must outlive the Runner it made.

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "service/runner.h"

namespace velt::testutil {

class FakeRunner {
 public:
  // What one call does. With Failure set the program "cannot be started"
  // and that is the call's result; otherwise Effect (when set) runs, then
  // the call ends with Status, Errors kept by RunKeepingErrors. RunForOutput
  // returns Output, or fails with "exit status N" when Status is not 0.
  struct Reply {
    base::Error Failure;
    int Status = 0;
    std::string Errors;
    std::string Output;
    std::function<void()> Effect;
  };

  // The usual replies: ends with `status` after writing `errors` to its
  // standard error; cannot be started, as when `name` is not on PATH
  // ("start NAME: no such file or directory"); prints `output` and ends
  // with 0; writes `content` to `path` (as curl's download) and ends with 0.
  static Reply Exits(int status, std::string errors = "");
  static Reply CannotStart(const std::string& name);
  static Reply Prints(std::string output);
  static Reply Writes(std::string path, std::string content);

  // Answers every later call whose line (as Calls() shows it, without the
  // bracketed way) is `line` with `reply`. A call with no reply succeeds
  // silently.
  void On(const std::string& line, Reply reply);

  // A Runner that records into and answers from this object.
  service::Runner Runner();

  // Each call so far as "[how] name arg1 arg2 ...", in order; how is
  // "shown" or "silent" (Run), "errors" (RunKeepingErrors) or "output"
  // (RunForOutput).
  const std::vector<std::string>& Calls() const { return calls; }

 private:
  // Records the call and finds its reply.
  const Reply& call(const std::string& how, const std::string& name,
                    const std::vector<std::string>& args);

  std::unordered_map<std::string, Reply> replies;
  const Reply none;  // for a call without a reply of its own
  std::vector<std::string> calls;
};

}  // namespace velt::testutil
