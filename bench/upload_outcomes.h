#pragma once
// What the daemon's log says about each file it was given, read from its
// JSON lines as the log grows: how often a file was uploaded and copied to
// quarantine, and how many attempts failed. Used by one thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velt::bench {

class UploadOutcomes {
 public:
  struct File {
    int Uploaded = 0;     // records with status "uploaded"
    int Quarantined = 0;  // records with status "failed_quarantined_copy"
  };

  // Reads the lines of `lines` after the ones already read (the whole log
  // so far, one line each); returns whether any were new.
  bool Update(const std::vector<std::string>& lines);

  // The file's tally by its full path, or null when the log never named it
  // with an outcome.
  const File* Find(const std::string& path) const;
  long FailedAttempts() const { return failedAttempts; }
  long Unparsed() const { return unparsed; }  // lines that were no record

 private:
  void take(std::string_view line);

  std::size_t read = 0;
  std::unordered_map<std::string, File> files;
  long failedAttempts = 0;
  long unparsed = 0;
};

}  // namespace velt::bench
