#include "daemon/routing.h"

#include "base/path.h"
#include "base/text.h"

namespace velt::daemon {

std::pair<std::string, bool> resolveTargetURL(const std::string& filePath,
                                              const config::Config& cfg) {
  const std::size_t slash = filePath.rfind('/');
  const std::string dir = base::CleanPath(
      slash == std::string::npos ? "" : filePath.substr(0, slash + 1));
  // The extension starts at the last dot of the last element.
  const std::size_t dot = filePath.rfind('.');
  const std::string ext =
      dot == std::string::npos || (slash != std::string::npos && dot < slash)
          ? ""
          : base::ToLowerAscii(filePath.substr(dot));
  if ((dir == base::CleanPath(cfg.PdfDir) && ext == ".pdf") ||
      (dir == base::CleanPath(cfg.JsonDir) && ext == ".json")) {
    return {cfg.ApiUrl + "/api", true};
  }
  return {"", false};
}

}  // namespace velt::daemon
