/*
 * Installs a logger whose callback appends each line to a vector under a mutex, and returns
 * trimmed copies of those lines on request.
 */
#include "testutil/log_capture.h"

namespace velt::testutil {

LogCapture::LogCapture()
    : logger([this](base::Level, std::string_view line) {
        std::scoped_lock lock(mu);
        lines.emplace_back(line);
      }) {
  base::SetLogger(&logger);
}

LogCapture::~LogCapture() { base::SetLogger(nullptr); }

std::vector<std::string> LogCapture::Records() const {
  std::scoped_lock lock(mu);
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // {"time":"...","level":... -> {"level":...
    const std::size_t level = line.find(",\"level\":");
    // A line without a level member passes whole; otherwise the added brace replaces the one cut
    // off along with the time.
    std::string record = level == std::string::npos
                             ? line
                             : "{" + line.substr(level + 1);
    if (record.ends_with('\n')) record.pop_back();
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace velt::testutil
