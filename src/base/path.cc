#include "base/path.h"

#include <algorithm>

namespace velt::base {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::string out = rooted ? "/" : "";
  out.reserve(path.size());
  // Bytes of `out` below `floor` are never taken back: the root, or a run of
  // leading ".." elements of a relative path.
  std::size_t floor = out.size();
  const std::size_t n = path.size();
  std::size_t r = 0;
  while (r < n) {
    const std::size_t next = std::min(path.find('/', r), n);
    const std::string_view elem = path.substr(r, next - r);
    r = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // Drop the last element and the slash before it; each byte is
        // removed at most once, so the whole pass stays linear.
        std::size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1 : 0)) out += '/';
    out += elem;
  }
  return out.empty() ? "." : out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) {
    path.remove_prefix(slash + 1);
  }
  return path.empty() ? "." : std::string(path);
}

}  // namespace velt::base
