#include "cmd/execute.h"

#include <sstream>

#include "gtest/gtest.h"

namespace velt::cmd {
namespace {

// A small tree: root -> run (a string flag -o/--output, a boolean -q/--quiet)
// and root -> group -> leaf.
class ExecuteTest : public ::testing::Test {
 protected:
  ExecuteTest() : root("tool", "A tool") {
    auto run = std::make_unique<Command>("run", "Run it");
    run->AddFlag(Flag::String("output", 'o', "where", "-", &output));
    run->AddFlag(Flag::Bool("quiet", 'q', "say less"));
    run->Run = [this](Command& cmd, const std::vector<std::string>& args) {
      ran = &cmd;
      positional = args;
      return status;
    };
    runCmd = root.AddCommand(std::move(run));
    auto group = std::make_unique<Command>("group", "A group");
    auto leaf = std::make_unique<Command>("leaf", "A leaf");
    leaf->Run = [this](Command& cmd, const std::vector<std::string>& args) {
      ran = &cmd;
      positional = args;
      return Command::Status(0);
    };
    group->AddCommand(std::move(leaf));
    root.AddCommand(std::move(group));
  }

  int execute(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return cmd::Run(root, args, out, err).Status;
  }

  Command root;
  Command::Status status = 0;  // what `run` ends in
  Command* runCmd;
  Command* ran = nullptr;
  std::vector<std::string> positional;
  std::string output;
  std::ostringstream out, err;
};

TEST_F(ExecuteTest, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    bool quiet;
    std::vector<std::string> positional;
  };
  const Case kCases[] = {
      {{"run"}, "-", false, {}},
      {{"run", "--output", "a"}, "a", false, {}},
      {{"run", "--output=a=b"}, "a=b", false, {}},
      {{"run", "-oa"}, "a", false, {}},
      {{"run", "-o=a"}, "a", false, {}},
      {{"run", "-o", "a", "x"}, "a", false, {"x"}},
      {{"run", "-qo", "a"}, "a", true, {}},
      {{"run", "--output=a", "--output=b"}, "b", false, {}},  // last wins
      {{"run", "x", "--quiet=false"}, "-", false, {"x"}},
      {{"run", "-", "--", "-q", "--output"},
       "-",
       false,
       {"-", "-q", "--output"}},
      {{"run", "--output", "run", "y"}, "run", false, {"y"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Flag values last for a process; start each case from the defaults.
    ASSERT_FALSE(runCmd->LookupFlag("output")->Set("-"));
    ASSERT_FALSE(runCmd->LookupFlag("quiet")->Set("false"));
    ran = nullptr;
    ASSERT_EQ(0, execute(c.args)) << err.str();
    EXPECT_EQ(runCmd, ran);
    EXPECT_EQ(c.output, output);
    EXPECT_EQ(c.quiet, runCmd->LookupFlag("quiet")->BoolValue());
    EXPECT_EQ(c.positional, positional);
  }
}

TEST_F(ExecuteTest, FlagValueIsNotACommandWord) {
  // "group" is the value of --output, so "run" is the command word.
  // The root has no --output, so it is taken to have a value: "group" is
  // that value and "run" the command word.
  ASSERT_EQ(0, execute({"--output", "group", "run"})) << err.str();
  EXPECT_EQ(runCmd, ran);
  EXPECT_EQ("group", output);
  EXPECT_TRUE(positional.empty());
  // The same word as a value hides a command word from selection.
  EXPECT_EQ(1, execute({"--unknown", "group"}));
  EXPECT_EQ("Error: unknown flag: --unknown\n" + root.UsageText() + "\n",
            err.str());
}

TEST_F(ExecuteTest, NestedSelectionAndGroupsWithoutHandler) {
  ASSERT_EQ(0, execute({"group", "leaf", "a"}));
  EXPECT_EQ("leaf", ran->Name());
  EXPECT_EQ(std::vector<std::string>{"a"}, positional);
  // An unknown word below the root is positional; a group prints its help.
  ran = nullptr;
  ASSERT_EQ(0, execute({"group", "nothing"}));
  EXPECT_EQ(nullptr, ran);
  EXPECT_TRUE(
      out.str().starts_with("A group\n\nUsage:\n  tool group [command]"));
}

TEST_F(ExecuteTest, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case kCases[] = {
      {{"run", "-qx"}, "unknown shorthand flag: 'x' in -qx"},
      {{"run", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"run", "--output"}, "flag needs an argument: --output"},
      {{"run", "--quiet=yes"},
       "invalid argument \"yes\" for \"-q, --quiet\" flag: not a boolean "
       "value"},
      {{"run", "-q=yes"},
       "invalid argument \"yes\" for \"-q, --quiet\" flag: not a boolean "
       "value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    ran = nullptr;
    EXPECT_EQ(1, execute(c.args));
    EXPECT_EQ(nullptr, ran);
    EXPECT_EQ(
        "Error: " + std::string(c.message) + "\n" + runCmd->UsageText() + "\n",
        err.str());
  }
}

TEST_F(ExecuteTest, HandlerEndsInAStatusOrAUsageError) {
  // A failure at run time: its status, nothing from the engine.
  status = 3;
  Exit ending = cmd::Run(root, {"run"}, out, err);
  EXPECT_EQ(3, ending.Status);
  EXPECT_EQ("", err.str());
  // A usage error: status 1 with the command's usage text.
  status = base::Error::New("wrong words");
  EXPECT_EQ(1, execute({"run"}));
  EXPECT_EQ("Error: wrong words\n" + runCmd->UsageText() + "\n", err.str());
}

}  // namespace
}  // namespace velt::cmd
