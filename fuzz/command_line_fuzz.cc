// Arbitrary command lines, the words separated by NUL bytes: selecting the
// command, parsing its flags and making its help and usage texts must not
// crash. No handler runs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/execute.h"
#include "cmd/root.h"

namespace {

constexpr std::size_t kMaxWords = 64;

std::vector<std::string> splitWords(std::string_view data) {
  std::vector<std::string> words;
  while (words.size() < kMaxWords) {
    const std::size_t nul = data.find('\0');
    words.emplace_back(data.substr(0, nul));
    if (nul == std::string_view::npos) break;
    data.remove_prefix(nul + 1);
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace velt::cmd;
  const std::vector<std::string> args =
      size == 0 ? std::vector<std::string>()
                : splitWords({reinterpret_cast<const char*>(data), size});
  const std::unique_ptr<Command> root = NewCommandTree(args);
  const Selection sel = Select(*root, args);
  if (!sel.Failure.empty()) return 0;
  Command& cmd = *sel.Cmd;
  if (!cmd.DisableFlagParsing) {
    if (!ParseFlags(cmd, sel.Words)) {
      cmd.UsageText();
      return 0;
    }
  }
  if (cmd.HelpRequested() || !cmd.Run) cmd.HelpText();
  return 0;
}
