/*
 * Answers the three calls of a service::Runner from a table of replies instead of starting
 * programs. Each of the three lambdas goes through call, which records the line, finds its reply
 * and runs its effect; the lambda then turns the reply into its own kind of result. The lambdas
 * hold a pointer to this object, so calls and replies are shared by all Runners made from it.
 */
#include "testutil/fake_runner.h"

#include <cerrno>
#include <utility>

#include "gtest/gtest.h"
#include "platform/files.h"
#include "testutil/outcome.h"

namespace velt::testutil {

FakeRunner::Reply FakeRunner::Exits(int status, std::string errors) {
  Reply reply;
  reply.Status = status;
  reply.Errors = std::move(errors);
  return reply;
}

FakeRunner::Reply FakeRunner::CannotStart(const std::string& name) {
  Reply reply;
  reply.Failure = base::Error::FromErrno("start " + name, ENOENT);
  return reply;
}

FakeRunner::Reply FakeRunner::Prints(std::string output) {
  Reply reply;
  reply.Output = std::move(output);
  return reply;
}

FakeRunner::Reply FakeRunner::Writes(std::string path, std::string content) {
  Reply reply;
  // The strings are moved into the closure, which may run long after this returns and once for
  // each matching call.
  reply.Effect = [path = std::move(path), content = std::move(content)] {
    EXPECT_TRUE(Succeeded(platform::WriteWholeFile(path, content, 0600)));
  };
  return reply;
}

void FakeRunner::On(const std::string& line, Reply reply) {
  // A second reply for the same line replaces the first.
  replies[line] = std::move(reply);
}

const FakeRunner::Reply& FakeRunner::call(
    const std::string& how, const std::string& name,
    const std::vector<std::string>& args) {
  // Arguments are joined by single spaces, so {"a b"} and {"a", "b"} give the same line and the
  // same reply.
  std::string line = name;
  for (const std::string& a : args) line += " " + a;
  // Recorded before the lookup, so calls without a reply are listed too. The way is left out of
  // the key: one reply serves all three ways.
  calls.push_back("[" + how + "] " + line);
  const auto it = replies.find(line);
  if (it == replies.end()) return none;
  if (!it->second.Failure && it->second.Effect) it->second.Effect();
  return it->second;
}

service::Runner FakeRunner::Runner() {
  service::Runner runner;
  runner.Run = [this](const std::string& name,
                      const std::vector<std::string>& args,
                      platform::Output output) -> base::Result<int> {
    const Reply& r = call(
        output == platform::Output::Shown ? "shown" : "silent", name, args);
    if (r.Failure) return r.Failure;
    return r.Status;
  };
  runner.RunKeepingErrors = [this](const std::string& name,
                                   const std::vector<std::string>& args,
                                   std::string& errors) -> base::Result<int> {
    const Reply& r = call("errors", name, args);
    if (r.Failure) return r.Failure;
    // Appended, so what the caller already had in `errors` stays.
    errors += r.Errors;
    return r.Status;
  };
  runner.RunForOutput =
      [this](const std::string& path, const std::vector<std::string>& args,
             std::chrono::milliseconds) -> base::Result<std::string> {
    const Reply& r = call("output", path, args);
    if (r.Failure) return r.Failure;
    // The result here is text, with no room for a status, so a non-zero one becomes an error; the
    // other two return it as a value.
    if (r.Status != 0) {
      return base::Error::New("exit status " + std::to_string(r.Status));
    }
    return r.Output;
  };
  return runner;
}

}  // namespace velt::testutil
