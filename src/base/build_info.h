#pragma once
// Facts about the build that several parts of the program print or use: its
// version, the operating system and processor architecture words, and the
// label of the line that names them, fixed when the program is compiled.
// Constants only; any thread may read them.

#include <string_view>

namespace velt::base {

// The version this build says it is: `velt-connect version` prints it, and
// the HTTP client sends it in its User-Agent field.
inline constexpr char kVersion[] = "development";

// How the line of `velt-connect version` that names the build's operating
// system and architecture starts ("Architecture: linux/arm64"); update looks
// for it in what a download prints.
inline constexpr std::string_view kArchitectureLabel = "Architecture: ";

#if defined(__aarch64__)
inline constexpr char kArch[] = "arm64";
#elif defined(__x86_64__)
inline constexpr char kArch[] = "amd64";
#elif defined(__arm__)
inline constexpr char kArch[] = "arm";
#else
#error "unsupported processor architecture"
#endif

#if !defined(__linux__)
#error "unsupported operating system"
#endif
inline constexpr char kOs[] = "linux";

}  // namespace velt::base
