#pragma once
// Facts about the build that several parts of the program print or use: the
// operating system and processor architecture words, fixed when the program
// is compiled. Constants only; any thread may read them.

namespace velt::base {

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
