/*
 * Builds the command tree, holds the flag values and renders help and usage text from both.
 * AddCommand links a child to its parent, and Path, Root and the listing rules follow those links.
 * Flag values are kept as text: AddFlag passes the starting value to a bound string, and Set
 * changes it later. AllFlags merges the separate help flag with the command's own, and both
 * look-ups and UsageText work from that sorted list.
 */
#include "cmd/command.h"

#include <algorithm>

#include "base/text.h"

namespace velt::cmd {
namespace {

// Narrowest name column: a longest child name of 6 is still padded to 11.
constexpr std::size_t kMinNamePadding = 11;

bool childByName(const Command* a, const Command* b) {
  return a->Name() < b->Name();
}

}  // namespace

Flag Flag::Bool(std::string name, char shorthand, std::string usage) {
  Flag f;
  f.Name = std::move(name);
  f.Shorthand = shorthand;
  f.Usage = std::move(usage);
  f.IsBool = true;
  f.Value = "false";
  return f;
}

Flag Flag::String(std::string name, char shorthand, std::string usage,
                  std::string defaultValue, std::string* bound) {
  Flag f;
  f.Name = std::move(name);
  f.Shorthand = shorthand;
  f.Usage = std::move(usage);
  f.Default = std::move(defaultValue);
  // Only Value gets the default here; the bound string is first written by AddFlag.
  f.Value = f.Default;
  f.Bound = bound;
  return f;
}

std::string Flag::DisplayName() const {
  if (Shorthand == 0) return "--" + Name;
  return std::string("-") + Shorthand + ", --" + Name;
}

// A string flag takes any text, even empty. A boolean is stored in one spelling, so "T" becomes
// "true", the word BoolValue compares with. A rejected word leaves the old value in place.
base::Error Flag::Set(std::string_view value) {
  if (!IsBool) {
    Value = value;
    if (Bound != nullptr) *Bound = Value;
    return {};
  }
  // The boolean words of the command line, in every spelling accepted.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true",
                                               "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE",
                                                "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
    Value = "true";
    return {};
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), value) !=
      std::end(kFalse)) {
    Value = "false";
    return {};
  }
  return base::Error::New("invalid argument " + base::Quote(value) + " for " +
                          base::Quote(DisplayName()) +
                          " flag: not a boolean value");
}

Command::Command(std::string use, std::string shortHelp)
    : Use(std::move(use)),
      Short(std::move(shortHelp)),
      helpFlag(Flag::Bool("help", 'h', "")) {}

// Without a blank, find returns npos and substr yields the whole use line.
std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

std::string Command::Path() const {
  return parent == nullptr ? Name() : parent->Path() + " " + Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent != nullptr) c = c->parent;
  return *c;
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent = this;
  // Must read the name before the move below empties `child`. Hidden children count too, so the
  // column can be wider than the listed names need.
  longestChildName = std::max(longestChildName, child->Name().size());
  children.push_back(std::move(child));
  return children.back().get();
}

// Children are tried in the order they were added, so the earlier one wins when a name and an
// alias are equal.
Command* Command::FindChild(std::string_view word) const {
  for (const auto& child : children) {
    if (child->Name() == word ||
        std::find(child->Aliases.begin(), child->Aliases.end(), word) !=
            child->Aliases.end()) {
      return child.get();
    }
  }
  return nullptr;
}

// The help test comes first so that Hidden cannot drop it. A command without a handler depends on
// IsAvailable of its children, which leaves help out: a group whose sole child is help is not
// listed.
bool Command::IsListed() const {
  if (parent != nullptr && Name() == "help") return true;
  if (Hidden) return false;
  if (Run) return true;
  return std::any_of(children.begin(), children.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

bool Command::IsAvailable() const {
  return !(parent != nullptr && Name() == "help") && IsListed();
}

void Command::AddFlag(Flag flag) {
  if (flag.Bound != nullptr) *flag.Bound = flag.Value;
  flags.push_back(std::move(flag));
}

// The pointers lead into `flags`, so a later AddFlag may reallocate the vector and leave them
// dangling. The help flag's usage is filled in here because it needs the command's name.
std::vector<Flag*> Command::AllFlags() {
  helpFlag.Usage = "help for " + Name();
  std::vector<Flag*> all{&helpFlag};
  for (Flag& f : flags) all.push_back(&f);
  std::sort(all.begin(), all.end(),
            [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return all;
}

Flag* Command::LookupFlag(std::string_view name) {
  for (Flag* f : AllFlags()) {
    if (f->Name == name) return f;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char shorthand) {
  for (Flag* f : AllFlags()) {
    // Shorthand 0 means no letter; without the first test, looking up 0 would return such a flag.
    if (f->Shorthand != 0 && f->Shorthand == shorthand) return f;
  }
  return nullptr;
}

std::string Command::HelpText() {
  std::string head(base::TrimRightSpace(Long.empty() ? Short : Long));
  if (!head.empty()) head += "\n\n";
  return head + UsageText();
}

std::string Command::UsageText() {
  std::vector<const Command*> listed;
  for (const auto& c : children) {
    if (c->IsListed()) listed.push_back(c.get());
  }
  std::stable_sort(listed.begin(), listed.end(), childByName);

  std::string text = "Usage:";
  if (Run) {
    text += "\n  ";
    // Use already starts with the command's own name, so only the parent's path goes before it.
    if (parent != nullptr) text += parent->Path() + " ";
    text += Use + " [flags]";
  }
  if (!listed.empty()) text += "\n  " + Path() + " [command]";
  if (!Aliases.empty()) {
    text += "\n\nAliases:\n  " + Name();
    for (const std::string& alias : Aliases) text += ", " + alias;
  }
  if (!Example.empty()) text += "\n\nExamples:\n" + Example;
  if (!listed.empty()) {
    text += "\n\nAvailable Commands:";
    const std::size_t width = std::max(longestChildName, kMinNamePadding);
    for (const Command* c : listed) {
      std::string name = c->Name();
      // resize would cut a name longer than the width, hence the max: Use can be changed after
      // AddCommand measured it.
      name.resize(std::max(width, name.size()), ' ');
      text += "\n  " + name + " " + c->Short;
    }
  }

  // Each flag line is its left part, the padding to one column three blanks
  // after the longest left part, and the usage text.
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t longestLeft = 0;
  for (const Flag* f : AllFlags()) {
    // Six blanks match the length of "  -h, ", so the long names line up with or without a letter.
    std::string left = f->Shorthand != 0
                           ? std::string("  -") + f->Shorthand + ", --" + f->Name
                           : "      --" + f->Name;
    if (!f->IsBool) left += " string";
    std::string usage = f->Usage;
    if (!f->IsBool && !f->Default.empty()) {
      usage += " (default " + base::Quote(f->Default) + ")";
    }
    longestLeft = std::max(longestLeft, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string block;
  for (auto& [left, usage] : lines) {
    // With "      --version string" (22 characters) as the longest, usage texts start after 25,
    // and "  -h, --help" gets 13 blanks.
    left.resize(longestLeft + 3, ' ');
    block += left + usage + "\n";
  }
  // Trimming drops the last line's newline, so the text ends in exactly one, added at the return.
  text += "\n\nFlags:\n" + std::string(base::TrimRightSpace(block));

  if (!listed.empty()) {
    text += "\n\nUse \"" + Path() +
            " [command] --help\" for more information about a command.";
  }
  return text + "\n";
}

}  // namespace velt::cmd
