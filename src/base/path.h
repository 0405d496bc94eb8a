#pragma once
// Lexical handling of slash-separated paths: cleaning (the shortest path that
// names the same file by text alone) and the last element. Never touches
// the file system, so symbolic links are not resolved. Pure function, any
// thread.

#include <string>
#include <string_view>

namespace velt::base {

// The shortest equivalent of `path`, by these rules applied until none
// applies: each run of slashes becomes one slash; each "." element is
// removed; each ".." element is removed together with the element before it
// when that element is not ".."; ".." elements right after the root of a
// rooted path are removed; a trailing slash is removed unless the result is
// "/". An empty result becomes ".". Relative paths stay relative and letter
// case is kept.
std::string CleanPath(std::string_view path);

// The last element of `path`: trailing slashes are ignored, "/" stays "/",
// and an empty path gives ".". Lexical, like CleanPath.
std::string BaseName(std::string_view path);

}  // namespace velt::base
