/*
 * Prints the shell completion scripts and answers the requests those scripts send back to the
 * program. A request's words go to complete(), which replays selection and flag parsing on the
 * words before the cursor, fills a candidate list and returns directive bits; the handler then
 * prints the candidates and, last, the directive. The replay uses the running command tree, so
 * flags on the completed line are really set there.
 */
#include <cerrno>
#include <iostream>

#include "cmd/commands.h"
#include "cmd/completion_scripts.h"
#include "cmd/execute.h"

namespace velt::cmd {
namespace {

// Bits of the directive that ends a candidate list; the scripts read them.
constexpr int kDirectiveError = 1;       // offer nothing
constexpr int kDirectiveNoSpace = 2;     // no blank after the completion
constexpr int kDirectiveNoFileComp = 4;  // no fallback to file names

// Joins the names of the set bits: 6 gives "NoSpace, NoFileComp". Bits outside the table add
// nothing, so 8 alone gives an empty string.
std::string directiveNames(int directive) {
  if (directive == 0) return "Default";
  std::string names;
  const std::pair<int, const char*> kNames[] = {
      {kDirectiveError, "Error"},
      {kDirectiveNoSpace, "NoSpace"},
      {kDirectiveNoFileComp, "NoFileComp"}};
  for (const auto& [bit, name] : kNames) {
    if ((directive & bit) == 0) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

struct Candidate {
  std::string Name;
  std::string Description;
};

// The listed children of `cmd` that begin with `prefix`, in name order.
std::vector<Candidate> childCandidates(Command& cmd,
                                       const std::string& prefix) {
  std::vector<Candidate> out;
  for (const auto& child : cmd.Children()) {
    if (child->IsListed() && child->Name().starts_with(prefix)) {
      out.push_back({child->Name(), child->Short});
    }
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    return a.Name < b.Name;
  });
  return out;
}

// Candidates for the last of `words`, the word being completed, given the
// words before it. Returns the directive.
int complete(Command& root, const std::vector<std::string>& words,
             std::vector<Candidate>& out) {
  // `words` must not be empty; the request command's AtLeastOne rule ensures that before its
  // handler runs. The last word itself may be empty and then matches every name.
  const std::string& current = words.back();
  const std::vector<std::string> before(words.begin(), words.end() - 1);
  Selection sel = Select(root, before);
  if (!sel.Failure.empty()) return kDirectiveError;
  Command* cmd = sel.Cmd;
  if (current.starts_with("-")) {
    for (const Flag* f : cmd->AllFlags()) {
      if (("--" + f->Name).starts_with(current)) {
        out.push_back({"--" + f->Name, f->Usage});
      }
      // Zero stands for no shorthand. Without this test a current word of "-" would match and
      // yield a candidate holding a NUL character.
      if (f->Shorthand != 0 &&
          (std::string("-") + f->Shorthand).starts_with(current)) {
        out.push_back({std::string("-") + f->Shorthand, f->Usage});
      }
    }
    return kDirectiveNoFileComp;
  }
  // A value of a string flag: the program knows none to offer.
  if (!sel.Words.empty() && FlagTakesNextWord(*cmd, sel.Words.back())) {
    return kDirectiveNoFileComp;
  }
  // Comes after the check above, because a last flag still waiting for its value would be a parse
  // error here.
  base::Result<std::vector<std::string>> positional =
      ParseFlags(*cmd, sel.Words);
  if (!positional) return kDirectiveNoFileComp;
  if (cmd->Parent() == &root && cmd->Name() == "help") {
    // `help` completes the path of a command.
    sel = Select(root, *positional);
    if (!sel.Failure.empty()) return kDirectiveNoFileComp;
    out = childCandidates(*sel.Cmd, current);
  } else if (positional->empty()) {
    // Names are offered only while no positional word stands before the cursor. For "completion
    // ba", selection stops at the completion command with no words left, so its child "bash"
    // matches.
    out = childCandidates(*cmd, current);
  }
  return kDirectiveNoFileComp;
}

// The handler captures `script` by value, a plain function pointer, and builds the text only when
// the command runs, once the flag has been parsed.
std::unique_ptr<Command> newShellCmd(std::string shell, std::string longHelp,
                                     std::string (*script)(bool)) {
  auto shellCmd = std::make_unique<Command>(
      shell, "Generate the autocompletion script for " + shell);
  shellCmd->Long = std::move(longHelp);
  shellCmd->Positional = Command::Args::None;
  shellCmd->AddFlag(
      Flag::Bool("no-descriptions", 0, "disable completion descriptions"));
  shellCmd->Run = [script](Command& self, const std::vector<std::string>&) {
    const bool descriptions = !self.LookupFlag("no-descriptions")->BoolValue();
    // The flush belongs inside the test: the text may still sit in a buffer, and a full disk or
    // closed pipe may show only when it is written out.
    if (!(std::cout << script(descriptions)).flush()) {
      return Command::Status(
          base::Error::FromErrno("write completion script", errno));
    }
    return Command::Status(0);
  };
  return shellCmd;
}

}  // namespace

bool IsCompleteRequest(std::string_view word) {
  return word == "__complete" || word == "__completeNoDesc";
}

// `descriptions` is fixed at creation because both spellings select this one command and the
// handler is not told which was typed.
std::unique_ptr<Command> NewCompleteRequestCmd(bool descriptions) {
  auto requestCmd = std::make_unique<Command>(
      "__complete [command-line]",
      "Request shell completion choices for the specified command-line");
  requestCmd->Aliases = {"__completeNoDesc"};
  requestCmd->Hidden = true;
  // The arguments are another command's line and must reach complete() as typed, flags included,
  // instead of being parsed as flags of this command.
  requestCmd->DisableFlagParsing = true;
  requestCmd->Positional = Command::Args::AtLeastOne;
  requestCmd->Run = [descriptions](Command& self,
                                   const std::vector<std::string>& args) {
    std::vector<Candidate> candidates;
    const int directive = complete(self.Root(), args, candidates);
    std::string lines;
    for (const Candidate& c : candidates) {
      lines += c.Name;
      if (descriptions && !c.Description.empty()) lines += "\t" + c.Description;
      lines += "\n";
    }
    std::cout << lines << ":" << directive << "\n" << std::flush;
    std::cerr << "Completion ended with directive: " +
                     directiveNames(directive) + "\n";
    // The status is 0 even with the error bit set, since the scripts judge by the directive and
    // not by the exit status.
    return Command::Status(0);
  };
  return requestCmd;
}

std::unique_ptr<Command> NewCompletionCmd() {
  auto completionCmd = std::make_unique<Command>(
      "completion",
      "Generate the autocompletion script for the specified shell");
  completionCmd->Long =
      "Generate the autocompletion script for velt-connect for the specified "
      "shell.\nSee each sub-command's help for details on how to use the "
      "generated script.\n";
  completionCmd->AddCommand(
      newShellCmd("bash", BashCompletionLongHelp(), BashCompletionScript));
  completionCmd->AddCommand(
      newShellCmd("zsh", ZshCompletionLongHelp(), ZshCompletionScript));
  completionCmd->AddCommand(
      newShellCmd("fish", FishCompletionLongHelp(), FishCompletionScript));
  completionCmd->AddCommand(newShellCmd("powershell",
                                        PowershellCompletionLongHelp(),
                                        PowershellCompletionScript));
  return completionCmd;
}

}  // namespace velt::cmd
