/*
 * Turns a growing log into tallies per file: Update passes each new line to take, which parses it
 * and counts, and Find looks a tally up without creating one.
 */
#include "bench/upload_outcomes.h"

#include "base/json.h"

namespace velt::bench {
namespace {

const base::json::Value* member(const base::json::Value& v,
                                std::string_view name) {
  for (const auto& m : v.Members) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

}  // namespace

bool UploadOutcomes::Update(const std::vector<std::string>& lines) {
  const bool grew = lines.size() > read;
  // `read` persists between calls: after 3 lines, a call with 5 takes only indices 3 and 4.
  for (; read < lines.size(); ++read) take(lines[read]);
  return grew;
}

const UploadOutcomes::File* UploadOutcomes::Find(
    const std::string& path) const {
  const auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

void UploadOutcomes::take(std::string_view line) {
  const base::Result<base::json::Value> v = base::json::Parse(line);
  if (!v) {
    ++unparsed;
    return;
  }
  const base::json::Value* msg = member(*v, "msg");
  const base::json::Value* file = member(*v, "file");
  const base::json::Value* status = member(*v, "status");
  // Counted before the return below, so a failed attempt needs no file or status.
  if (msg != nullptr && msg->Text == "Upload attempt failed") ++failedAttempts;
  if (file == nullptr || status == nullptr) return;
  if (status->Text == "uploaded") ++files[file->Text].Uploaded;
  if (status->Text == "failed_quarantined_copy")
    ++files[file->Text].Quarantined;
}

}  // namespace velt::bench
