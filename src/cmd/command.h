#pragma once
// A command of the command line: its record (use line, help texts, handler,
// flags, children) and the help and usage texts made from it. The root owns
// the tree; everything here is built and used on the main thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velt::cmd {

// A flag of one command: boolean (`--help`, `--no-descriptions`) or string
// (`--version` of update).
struct Flag {
  static Flag Bool(std::string name, char shorthand, std::string usage);
  // `bound`, when given, receives every value set and must outlive the flag.
  static Flag String(std::string name, char shorthand, std::string usage,
                     std::string defaultValue, std::string* bound = nullptr);

  std::string Name;
  char Shorthand = 0;  // 0 when the flag has no one-letter form
  std::string Usage;
  bool IsBool = false;
  std::string Default;  // a string flag's default; shown in help unless empty
  std::string Value;    // current value; "true" or "false" for a boolean
  std::string* Bound = nullptr;

  // The flag as messages name it: "-h, --help" or "--version".
  std::string DisplayName() const;
  // Sets the value from a command-line word; fails for a boolean flag given
  // something other than a boolean word.
  base::Error Set(std::string_view value);
  bool BoolValue() const { return Value == "true"; }
};

class Command {
 public:
  // What a handler ends in: the program's exit status, or an error in how
  // the command was called, which the engine prints as "Error: " and the
  // error's text followed by the command's usage text, ending with status 1.
  // A failure at run time is reported by the handler and ends in a status.
  using Status = base::Result<int>;
  // What a handler does with its positional words.
  using Handler =
      std::function<Status(Command& cmd, const std::vector<std::string>& args)>;
  // Which positional words the command accepts.
  enum class Args { Any, None, AtLeastOne };

  Command(std::string use, std::string shortHelp);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The record. Set while the tree is built, then read only.
  std::string Use;
  std::vector<std::string> Aliases;
  std::string Short;
  std::string Long;
  std::string Example;
  Handler Run;
  Args Positional = Args::Any;
  bool Hidden = false;
  // Hands every word to the handler as positional; the help flag stays off.
  bool DisableFlagParsing = false;

  // The first word of the use line.
  std::string Name() const;
  // The parent's path, a blank and the name; the root's path is its name.
  std::string Path() const;
  Command* Parent() const { return parent; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Children() const {
    return children;
  }

  // Appends `child` and returns it; the tree owns it from now on.
  Command* AddCommand(std::unique_ptr<Command> child);
  // The child whose name or alias is `word` exactly, or nullptr.
  Command* FindChild(std::string_view word) const;
  // Listed in help: not hidden, and runnable or with a listed child; `help`
  // is always listed.
  bool IsListed() const;
  // Listed, and not the help command: may be suggested.
  bool IsAvailable() const;

  void AddFlag(Flag flag);
  // The command's own flags, without the help flag.
  std::vector<Flag>& OwnFlags() { return flags; }
  // Own flags and the help flag, in byte order of their names.
  std::vector<Flag*> AllFlags();
  Flag* LookupFlag(std::string_view name);
  Flag* LookupShorthand(char shorthand);
  bool HelpRequested() const { return helpFlag.BoolValue(); }

  // The head (long or short help) followed by the usage text.
  std::string HelpText();
  std::string UsageText();

 private:
  Command* parent = nullptr;
  std::vector<std::unique_ptr<Command>> children;
  std::size_t longestChildName = 0;
  std::vector<Flag> flags;
  Flag helpFlag;
};

}  // namespace velt::cmd
