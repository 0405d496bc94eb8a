#include <iostream>

#include "cmd/commands.h"

namespace velt::cmd {
namespace {

// The build target, fixed when the program is compiled.
#if defined(__aarch64__)
constexpr char kArch[] = "arm64";
#elif defined(__x86_64__)
constexpr char kArch[] = "amd64";
#elif defined(__arm__)
constexpr char kArch[] = "arm";
#else
#error "unsupported processor architecture"
#endif
#if !defined(__linux__)
#error "unsupported operating system"
#endif
constexpr char kOs[] = "linux";
constexpr char kVersion[] = "development";

}  // namespace

std::unique_ptr<Command> NewVersionCmd() {
  auto versionCmd =
      std::make_unique<Command>("version", "Show the installed version");
  versionCmd->Run = [](Command&, const std::vector<std::string>&) {
    std::cout << "velt-connect Version: " << kVersion << "\n"
              << "Architecture: " << kOs << "/" << kArch << "\n";
    return base::Error();
  };
  return versionCmd;
}

}  // namespace velt::cmd
