/*
 * Builds the help command, whose handler looks up its words from the root of the tree and prints
 * the found command's help to standard output, or an unknown-topic line with the root's usage to
 * standard error.
 */
#include <iostream>

#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/execute.h"

namespace velt::cmd {

std::unique_ptr<Command> NewHelpCmd() {
  auto helpCmd =
      std::make_unique<Command>("help [command]", "Help about any command");
  helpCmd->Long =
      "Help provides help for any command in the application.\n"
      "Simply type velt-connect help [path to command] for full details.";
  helpCmd->Run = [](Command& self, const std::vector<std::string>& args) {
    Command& root = self.Root();
    Selection topic = Select(root, args);
    if (!topic.Failure.empty()) {
      std::string list = "[";
      for (const std::string& word : args) {
        // The size is 1 while only the bracket stands, so the first word gets no space.
        if (list.size() > 1) list += " ";
        list += base::BackquoteOrQuote(word);
      }
      std::cerr << "Unknown help topic " + list + "]\n" + root.UsageText()
                << std::flush;
      // An unknown topic still ends with status 0.
      return Command::Status(0);
    }
    std::cout << topic.Cmd->HelpText();
    return Command::Status(0);
  };
  return helpCmd;
}

}  // namespace velt::cmd
