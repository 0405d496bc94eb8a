#include "cmd/execute.h"

#include "base/text.h"

namespace velt::cmd {

using base::Error;

bool FlagTakesNextWord(Command& cmd, const std::string& word) {
  if (!word.starts_with("-")) return false;
  if (word.find('=') != std::string::npos) return false;
  if (word.size() > 2 && word[1] == '-') {
    const Flag* f = cmd.LookupFlag(std::string_view(word).substr(2));
    // An unknown flag counts as taking a value because a flag may stand before its command. In
    // "--output group run" the root does not know --output, yet "group" is skipped and "run" is
    // selected.
    return f == nullptr || !f->IsBool;
  }
  if (word.size() == 2) {
    const Flag* f = cmd.LookupShorthand(word[1]);
    return f == nullptr || !f->IsBool;
  }
  return false;
}

namespace {

// Compares without regard to ASCII case and accepts a name at most two edits away or beginning
// with the typed text, so "comp" suggests "completion". An empty word is a prefix of every name
// and lists all available commands.
std::string suggestionBlock(const Command& root, const std::string& typed) {
  const std::string lower = base::ToLowerAscii(typed);
  std::string names;
  for (const auto& child : root.Children()) {
    if (!child->IsAvailable()) continue;
    const std::string name = base::ToLowerAscii(child->Name());
    if (base::EditDistance(lower, name) <= 2 || name.starts_with(lower)) {
      names += "\t" + child->Name() + "\n";
    }
  }
  return names.empty() ? "" : "\n\nDid you mean this?\n" + names;
}

// Parses one word of one-letter flags ("-h", "-hx", "-vVALUE").
Error parseShortGroup(Command& cmd, const std::string& word,
                      const std::vector<std::string>& words, std::size_t& i) {
  const std::string group = word.substr(1);
  std::string_view rest = group;
  // Takes one letter per round until a value uses up the rest. In "-qoa", with q boolean and o
  // not, q is set to "true" and o then gets "a".
  while (!rest.empty()) {
    const char letter = rest[0];
    Flag* f = cmd.LookupShorthand(letter);
    if (f == nullptr) {
      return Error::New("unknown shorthand flag: " +
                        base::QuoteChar(static_cast<unsigned char>(letter)) +
                        " in -" + group);
    }
    std::string_view value;
    // Tested before IsBool so that "-q=false" can clear a boolean. At least one character must
    // follow the '='; "-o=" gives a string flag the value "=".
    if (rest.size() > 2 && rest[1] == '=') {
      value = rest.substr(2);
      rest = {};
    } else if (f->IsBool) {
      value = "true";
      rest.remove_prefix(1);
    } else if (rest.size() > 1) {
      value = rest.substr(1);
      rest = {};
    } else if (i + 1 < words.size()) {
      // Advances the caller's index, so ParseFlags() does not read the value again as a word of
      // its own.
      value = words[++i];
      rest = {};
    } else {
      return Error::New("flag needs an argument: " +
                        base::QuoteChar(static_cast<unsigned char>(letter)) +
                        " in -" + group);
    }
    // Each flag is set as soon as it is read, so those before a faulty one keep their new values.
    if (Error err = f->Set(value)) return err;
  }
  return {};
}

Error parseLong(Command& cmd, const std::string& word,
                const std::vector<std::string>& words, std::size_t& i) {
  // The body is never empty, because ParseFlags() handles a bare "--" before it calls this.
  const std::string_view body = std::string_view(word).substr(2);
  if (body[0] == '-' || body[0] == '=') {
    return Error::New("bad flag syntax: " + word);
  }
  // Only the first '=' separates: "--output=a=b" sets "a=b".
  const std::size_t eq = body.find('=');
  const std::string_view name = body.substr(0, eq);
  Flag* f = cmd.LookupFlag(name);
  if (f == nullptr) return Error::New("unknown flag: --" + std::string(name));
  std::string_view value;
  if (eq != std::string_view::npos) {
    value = body.substr(eq + 1);
  } else if (f->IsBool) {
    // A boolean does not take the next word, so "--quiet false" sets it to true and leaves "false"
    // positional.
    value = "true";
  } else if (i + 1 < words.size()) {
    value = words[++i];
  } else {
    return Error::New("flag needs an argument: " + word);
  }
  return f->Set(value);
}

Error checkPositional(const Command& cmd,
                      const std::vector<std::string>& args) {
  if (cmd.Positional == Command::Args::None && !args.empty()) {
    return Error::New("unknown command " + base::Quote(args[0]) + " for " +
                      base::Quote(cmd.Path()));
  }
  if (cmd.Positional == Command::Args::AtLeastOne && args.empty()) {
    return Error::New("requires at least 1 arg(s), only received 0");
  }
  return {};
}

int commandError(Command& cmd, const Error& error, std::ostream& err) {
  err << "Error: " + error.Text() + "\n" + cmd.UsageText() + "\n" << std::flush;
  return 1;
}

}  // namespace

std::size_t FirstCommandWord(Command& cmd,
                             const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Tested before FlagTakesNextWord(), which would look up any two-character word as a
    // one-letter flag.
    if (word == "--") break;
    // An empty word does not begin with "-": it is a command word, and no
    // command has that name.
    if (word.empty() || word[0] != '-') return i;
    if (FlagTakesNextWord(cmd, word)) ++i;
  }
  return words.size();
}

Selection Select(Command& root, std::vector<std::string> words) {
  Command* current = &root;
  for (;;) {
    const std::size_t i = FirstCommandWord(*current, words);
    if (i == words.size()) break;
    Command* child = current->FindChild(words[i]);
    if (child == nullptr) {
      // Only the root rejects an unknown word. Further down it may be an argument, so selection
      // stops there and leaves it among the words.
      if (current->Parent() == nullptr && !current->Children().empty()) {
        // The message is built before the return because it reads words[i], and the return moves
        // `words` away.
        const std::string message = "unknown command " + base::Quote(words[i]) +
                                    " for " + base::Quote(current->Path()) +
                                    suggestionBlock(*current, words[i]);
        return {current, std::move(words), message};
      }
      break;
    }
    // Only the command word goes; flags before it stay. {"--output", "group", "run"} becomes
    // {"--output", "group"}, and the next round scans it from the start with the child's flags.
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
    current = child;
  }
  return {current, std::move(words), ""};
}

base::Result<std::vector<std::string>> ParseFlags(
    Command& cmd, const std::vector<std::string>& words) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // An empty word and a lone "-" are positional, not flags.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
    } else if (word == "--") {
      positional.insert(positional.end(), words.begin() + i + 1, words.end());
      break;
    } else if (Error err = word[1] == '-'
                               ? parseLong(cmd, word, words, i)
                               : parseShortGroup(cmd, word, words, i)) {
      return err;
    }
  }
  return positional;
}

Exit Run(Command& root, const std::vector<std::string>& args, std::ostream& out,
         std::ostream& err) {
  Selection sel = Select(root, args);
  if (!sel.Failure.empty()) {
    err << "Error: " + sel.Failure + "\nRun '" + sel.Cmd->Path() +
               " --help' for usage.\n"
        << std::flush;
    return {1};
  }
  Command& cmd = *sel.Cmd;
  std::vector<std::string> positional = sel.Words;
  if (!cmd.DisableFlagParsing) {
    base::Result<std::vector<std::string>> parsed = ParseFlags(cmd, sel.Words);
    if (!parsed) return {commandError(cmd, parsed.error(), err)};
    positional = std::move(*parsed);
  }
  if (cmd.HelpRequested() || !cmd.Run) {
    out << cmd.HelpText() << std::flush;
    return {0};
  }
  if (Error e = checkPositional(cmd, positional)) {
    return {commandError(cmd, e, err)};
  }
  const Command::Status status = cmd.Run(cmd, positional);
  if (!status) return {commandError(cmd, status.error(), err)};
  return {*status};
}

}  // namespace velt::cmd
