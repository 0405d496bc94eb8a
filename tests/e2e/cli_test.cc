// The command line as a user meets it: the built program, its exact texts on
// the exact stream, and its exit status.

#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testutil/run_binary.h"
#include "testutil/temp_dir.h"

namespace velt {
namespace {

using testutil::RunBinary;
using testutil::RunResult;

// Runs the built binary with a list of words and compares what it prints and its exit status with
// expected texts written out in full, so that one changed space or line break fails a test. The
// texts are put together from the blocks below: rootHelp() sets the description before the root
// usage, and usageError() sets an error line before a usage block and a newline after it. The
// tests hand their words to run(), which adds the program path and calls RunBinary. No state
// passes from test to test, so their order does not matter.
constexpr char kRootHead[] =
    "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON "
    "files to the Tarvon API.\n\n";
constexpr char kRootUsage[] = R"(Usage:
  velt-connect [command]

Aliases:
  velt-connect, tarvon-velt-connect, tvc, kqtvc, veltc

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  config      Create or update the local configuration
  daemon      Run the file watcher in foreground mode
  help        Help about any command
  install     Install and start the systemd service
  logs        Show recent service logs and follow output
  restart     Restart the velt-connect service
  start       Start the velt-connect service
  status      Show the status of the velt-connect service
  stop        Stop the velt-connect service
  uninstall   Remove the service from systemd
  update      Download the latest binary and restart the service
  validate    Validate configuration and directory accessibility
  version     Show the installed version

Flags:
  -h, --help   help for velt-connect

Use "velt-connect [command] --help" for more information about a command.
)";

// Kept apart from the usage block because the two are not printed together everywhere: help shows
// both on standard output, while a flag error shows the usage without this line on standard error.
constexpr char kUpdateHead[] =
    "Download the latest binary and restart the service\n\n";
constexpr char kUpdateUsage[] = R"(Usage:
  velt-connect update [flags]

Examples:
  velt-connect update
  velt-connect update --version v1.2.3

Flags:
  -h, --help             help for update
      --version string   Version to download (e.g. v1.2.3), defaults to latest (default "latest")
)";

constexpr char kStartHelp[] = R"(Start the velt-connect service

Usage:
  velt-connect start [flags]

Flags:
  -h, --help   help for start
)";

constexpr char kDaemonUsage[] = R"(Usage:
  velt-connect daemon [flags]

Flags:
  -h, --help   help for daemon
)";

constexpr char kBashUsage[] = R"(Usage:
  velt-connect completion bash [flags]

Flags:
  -h, --help              help for bash
      --no-descriptions   disable completion descriptions
)";

constexpr char kCompleteUsage[] = R"(Usage:
  velt-connect __complete [command-line] [flags]

Aliases:
  __complete, __completeNoDesc

Flags:
  -h, --help   help for __complete
)";

// The list is taken by value, so the program path goes into a copy and the caller's words stay as
// they were for its trace messages. An empty list becomes the path alone, which is the program
// started without words.
RunResult run(std::vector<std::string> args,
              const std::string& binary = VELT_BINARY) {
  args.insert(args.begin(), binary);
  return RunBinary(args);
}

std::string rootHelp() { return std::string(kRootHead) + kRootUsage; }
// The usage blocks already end in a newline, so the one added here leaves a blank line at the end.
// For "unknown flag: --force" the text is "Error: unknown flag: --force", the daemon usage, then
// that blank line.
std::string usageError(const std::string& message, const std::string& usage) {
  return "Error: " + message + "\n" + usage + "\n";
}

TEST(CliTest, RootHelpFourWays) {
  // The first entry is a list without words, which is not the same as a list holding one empty
  // word: that one is an unknown command in ErrorCases.
  const std::vector<std::vector<std::string>> kWays = {
      {}, {"-h"}, {"--help"}, {"help"}};
  for (const auto& args : kWays) {
    // The empty list has no args[0] to read, hence the test before it.
    SCOPED_TRACE(args.empty() ? "(no words)" : args[0]);
    const RunResult r = run(args);
    EXPECT_EQ(rootHelp(), r.Out);
    EXPECT_EQ("", r.Err);
    EXPECT_EQ(0, r.Status);
  }
}

TEST(CliTest, UpdateHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"update", "--help"}, {"help", "update"}, {"update", "-h"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const RunResult r = run(args);
    EXPECT_EQ(std::string(kUpdateHead) + kUpdateUsage, r.Out);
    EXPECT_EQ("", r.Err);
    EXPECT_EQ(0, r.Status);
  }
}

TEST(CliTest, PlainCommandHelp) {
  const RunResult r = run({"start", "--help"});
  EXPECT_EQ(kStartHelp, r.Out);
  EXPECT_EQ("", r.Err);
  EXPECT_EQ(0, r.Status);
}

// The architecture is picked when this test is compiled, so the binary under test must be built
// for the same target. On x86-64 the second line has to read "Architecture: linux/amd64".
TEST(CliTest, Version) {
#if defined(__aarch64__)
  const std::string arch = "arm64";
#elif defined(__x86_64__)
  const std::string arch = "amd64";
#else
  const std::string arch = "arm";
#endif
  const RunResult r = run({"version"});
  EXPECT_EQ("velt-connect Version: development\nArchitecture: linux/" + arch +
                "\n",
            r.Out);
  EXPECT_EQ("", r.Err);
  EXPECT_EQ(0, r.Status);
}

TEST(CliTest, ErrorCases) {
  // A std::string rather than a literal, because the adjacent literals in the table are joined
  // first and the result can then be added to it with +.
  const std::string runHelp = "Run 'velt-connect --help' for usage.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // Suggestions are compared in their printed order, so "completion" has to come after "config".
  // With no suggestion, as for "upload", the usage hint follows the error line directly, without a
  // blank line. An unknown help topic also reports on standard error but ends with status 0, which
  // is why the status is part of the table.
  const Case kCases[] = {
      {{"stat"},
       "Error: unknown command \"stat\" for \"velt-connect\"\n\n"
       "Did you mean this?\n\tstart\n\tstatus\n\tstop\n\n" + runHelp,
       1},
      {{"co"},
       "Error: unknown command \"co\" for \"velt-connect\"\n\n"
       "Did you mean this?\n\tconfig\n\tcompletion\n\n" + runHelp,
       1},
      {{"Config"},
       "Error: unknown command \"Config\" for \"velt-connect\"\n\n"
       "Did you mean this?\n\tconfig\n\n" + runHelp,
       1},
      {{"upload"},
       "Error: unknown command \"upload\" for \"velt-connect\"\n" + runHelp, 1},
      // An empty word is a command word like any other; every name starts
      // with it.
      {{""},
       "Error: unknown command \"\" for \"velt-connect\"\n\n"
       "Did you mean this?\n\tconfig\n\tdaemon\n\tinstall\n\tlogs\n\trestart\n"
       "\tstart\n\tstatus\n\tstop\n\tuninstall\n\tupdate\n\tvalidate\n"
       "\tversion\n\tcompletion\n\n" + runHelp,
       1},
      {{"--version"}, usageError("unknown flag: --version", kRootUsage), 1},
      {{"update", "--version"},
       usageError("flag needs an argument: --version", kUpdateUsage), 1},
      {{"daemon", "--force"},
       usageError("unknown flag: --force", kDaemonUsage), 1},
      {{"-x"}, usageError("unknown shorthand flag: 'x' in -x", kRootUsage), 1},
      {{"---x"}, usageError("bad flag syntax: ---x", kRootUsage), 1},
      {{"--=x"}, usageError("bad flag syntax: --=x", kRootUsage), 1},
      {{"--help=maybe"},
       usageError("invalid argument \"maybe\" for \"-h, --help\" flag: not a "
                  "boolean value",
                  kRootUsage),
       1},
      {{"completion", "bash", "extra"},
       usageError(
           "unknown command \"extra\" for \"velt-connect completion bash\"",
           kBashUsage),
       1},
      {{"__complete"},
       usageError("requires at least 1 arg(s), only received 0",
                  kCompleteUsage),
       1},
      {{"help", "nothing"},
       std::string("Unknown help topic [`nothing`]\n") + kRootUsage, 0},
  };
  for (const Case& c : kCases) {
    // Reading args[0] relies on every case having at least one word. The trace shows no more than
    // two, so the "extra" case appears as "completion bash".
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const RunResult r = run(c.args);
    EXPECT_EQ(c.err, r.Err);
    EXPECT_EQ("", r.Out);
    EXPECT_EQ(c.status, r.Status);
  }
}

TEST(CliTest, SameTextsUnderAnotherName) {
  testutil::TempDir dir;
  const std::string link = dir.Join("veltc");
  // A relative link target would be looked up from the link's own directory, so VELT_BINARY has to
  // be an absolute path for the link to work.
  ASSERT_EQ(0, symlink(VELT_BINARY, link.c_str()));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"stat"}, {"version"}, {"--version"}, {"help", "nothing"}}) {
    SCOPED_TRACE(args.empty() ? "(no words)" : args[0]);
    // The expected result comes from a run under the built name, not from the texts above. This
    // shows that the two names behave alike; whether the texts are right is left to the other
    // tests.
    const RunResult want = run(args);
    const RunResult got = run(args, link);
    EXPECT_EQ(want.Out, got.Out);
    EXPECT_EQ(want.Err, got.Err);
    EXPECT_EQ(want.Status, got.Status);
  }
}

TEST(CliTest, CompleteRequest) {
  // The last word is the one being completed. Candidates come one to a line with a tab before the
  // description, then a colon and the directive's number; standard error gives its name, here 4
  // and NoFileComp.
  RunResult r = run({"__complete", "st"});
  EXPECT_EQ(
      "start\tStart the velt-connect service\n"
      "status\tShow the status of the velt-connect service\n"
      "stop\tStop the velt-connect service\n:4\n",
      r.Out);
  EXPECT_EQ("Completion ended with directive: NoFileComp\n", r.Err);
  EXPECT_EQ(0, r.Status);

  r = run({"__completeNoDesc", "update", "--"});
  EXPECT_EQ("--help\n--version\n:4\n", r.Out);

  // The empty last word stands for a word not begun yet, so the subcommands of "completion" are
  // offered instead of "completion" itself.
  r = run({"__completeNoDesc", "help", "completion", ""});
  EXPECT_EQ("bash\nfish\npowershell\nzsh\n:4\n", r.Out);

  r = run({"__complete", "nothing", ""});
  EXPECT_EQ(":1\n", r.Out);
  EXPECT_EQ("Completion ended with directive: Error\n", r.Err);
}

}  // namespace
}  // namespace velt
