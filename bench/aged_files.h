#pragma once
// Many small files put in place for a start of the daemon that takes them
// for present: written into the two watched directories, synced and left to
// age, for the parts of the daemon benchmark that start a daemon over files
// its record already holds. Used by one thread.

#include <string>
#include <string_view>
#include <vector>

namespace velt::bench {

// The paths of `n` files under `dir`: the first half PDFs in `dir`/pdfs,
// the rest JSON files in `dir`/jsons, each named `stem` and its number in
// six digits ("r000042.pdf").
std::vector<std::string> PdfAndJsonPaths(const std::string& dir, long n,
                                         std::string_view stem);

// Writes `content` to each of `paths` (their directories exist), syncs and
// waits until they are a while old; false after a failed write (said on
// standard error).
bool WriteAgedFiles(const std::vector<std::string>& paths,
                    std::string_view content);

}  // namespace velt::bench
