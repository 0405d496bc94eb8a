/*
 * Matching compares cleaned strings: the constructor cleans both directories, and resolveTargetURL
 * cleans the directory part of each path, so different spellings of one directory meet.
 * ConfiguredDir goes the other way, from the cleaned form back to the configured one.
 */
#include "daemon/routing.h"

#include "base/path.h"
#include "base/text.h"

namespace velt::daemon {

Routing::Routing(const config::Config& cfg)
    : targetURL(cfg.ApiUrl + "/api"),
      pdfDir{cfg.PdfDir, base::CleanPath(cfg.PdfDir)},
      jsonDir{cfg.JsonDir, base::CleanPath(cfg.JsonDir)} {}

std::string Routing::ConfiguredDir(const std::string& cleaned) const {
  if (pdfDir.cleaned == cleaned) return pdfDir.configured;
  if (jsonDir.cleaned == cleaned) return jsonDir.configured;
  return cleaned;
}

std::pair<std::string, bool> resolveTargetURL(const std::string& filePath,
                                              const Routing& routing) {
  const std::size_t slash = filePath.rfind('/');
  const std::string dir = base::CleanPath(
      slash == std::string::npos ? "" : filePath.substr(0, slash + 1));
  // The extension starts at the last dot of the last element.
  const std::size_t dot = filePath.rfind('.');
  // A dot before the last slash belongs to a directory name: "/srv/in/pdf.d/a" has no extension,
  // while "scan.tar.json" has ".json".
  const std::string ext =
      dot == std::string::npos || (slash != std::string::npos && dot < slash)
          ? ""
          : base::ToLowerAscii(filePath.substr(dot));
  if ((dir == routing.pdfDir.cleaned && ext == ".pdf") ||
      (dir == routing.jsonDir.cleaned && ext == ".json")) {
    return {routing.targetURL, true};
  }
  return {"", false};
}

}  // namespace velt::daemon
