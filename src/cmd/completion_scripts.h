#pragma once
// Shell completion scripts for the program `velt-connect`, and the long help
// of the `completion <shell>` commands that print them.
//
// A script asks the program for candidates by running the first word of the
// command line being completed as
//   <prog> __complete <word1> ... <wordN-1> <current>
// (`__completeNoDesc` instead of `__complete` when `descriptions` is false)
// and reads lines `name<TAB>description` (or just `name`) followed by one line
// `:<directive>`, whose bits are 1 = error, 2 = no space after the
// completion, 4 = no fallback to file names. The scripts discard stderr.

#include <string>

namespace velt::cmd {

// Each returns a whole script; `descriptions` false makes the script ask for
// candidates without descriptions.
std::string BashCompletionScript(bool descriptions);
std::string ZshCompletionScript(bool descriptions);
std::string FishCompletionScript(bool descriptions);
std::string PowershellCompletionScript(bool descriptions);

// Long help of `completion <shell>`: how to load the script into the running
// shell and into every new shell. Plain text ending in "\n".
std::string BashCompletionLongHelp();
std::string ZshCompletionLongHelp();
std::string FishCompletionLongHelp();
std::string PowershellCompletionLongHelp();

}  // namespace velt::cmd
