#pragma once
// Which settled paths are uploaded, and where to: a ".pdf" file directly in
// the PDF directory or a ".json" file directly in the JSON directory. The
// daemon builds one Routing from its configuration at start, which cleans the
// directories once for the run. Purely lexical; read-only after
// construction, so any thread may use it.

#include <array>
#include <string>
#include <utility>

#include "config/config.h"

namespace velt::daemon {

class Routing {
 public:
  // Takes what it needs from `cfg`, which need not outlive it.
  explicit Routing(const config::Config& cfg);

  // The directory as configured (PDF or JSON) whose cleaned form is
  // `cleaned`, a watched path; `cleaned` itself when neither is.
  std::string ConfiguredDir(const std::string& cleaned) const;
  // Where every accepted path goes: api_url + "/api".
  const std::string& TargetURL() const { return targetURL; }
  // The watched directories, cleaned: the PDF directory first.
  std::array<std::string, 2> CleanedDirs() const {
    return {pdfDir.cleaned, jsonDir.cleaned};
  }

 private:
  friend std::pair<std::string, bool> resolveTargetURL(
      const std::string& filePath, const Routing& routing);

  // A watched directory, as configured and cleaned.
  struct Dir {
    std::string configured;
    std::string cleaned;
  };

  // Read-only after construction.
  const std::string targetURL;  // api_url + "/api"
  const Dir pdfDir;
  const Dir jsonDir;
};

// The target URL (api_url + "/api") and true for an accepted path; "" and
// false otherwise.
std::pair<std::string, bool> resolveTargetURL(const std::string& filePath,
                                              const Routing& routing);

}  // namespace velt::daemon
