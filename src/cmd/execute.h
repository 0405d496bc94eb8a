#pragma once
// How the words of a command line select a command, set its flags and run
// it, and the error texts the command line prints by itself. Main thread.

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/command.h"

namespace velt::cmd {

struct Selection {
  Command* Cmd;                    // where selection stopped
  std::vector<std::string> Words;  // the words left: flags and positional
  std::string Failure;             // empty unless selection failed
};

// Follows command words from `root` down the tree. Fails, with the message
// and the suggestion block, when a word at the root names no command.
Selection Select(Command& root, std::vector<std::string> words);

// Index of the first command word of `words` for `cmd`, or words.size():
// the first word that does not begin with "-" and is not the value of a flag
// written as two words; nothing after "--" is a command word.
std::size_t FirstCommandWord(Command& cmd,
                             const std::vector<std::string>& words);

// Whether `word` is a flag that takes the next word as its value for `cmd`
// (a flag the command does not know counts as one).
bool FlagTakesNextWord(Command& cmd, const std::string& word);

// Parses `words` as the flags of `cmd` (its help flag included) and returns
// the positional words, or the first flag error.
base::Result<std::vector<std::string>> ParseFlags(
    Command& cmd, const std::vector<std::string>& words);

// How a command line ends the process.
struct Exit {
  int Status = 0;
};

// Selects a command from `args`, parses its flags and runs it. Writes the
// command line's own texts to `out` and `err` and returns how to end.
Exit Run(Command& root, const std::vector<std::string>& args, std::ostream& out,
         std::ostream& err);

}  // namespace velt::cmd
