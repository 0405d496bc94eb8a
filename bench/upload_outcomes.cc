/*
 * Update hands take the lines past read, so each line is tallied once though the caller passes the
 * whole log every time; Find then looks up the tallies by path.
 */
#include "bench/upload_outcomes.h"

#include "testutil/log_records.h"

namespace velt::bench {

bool UploadOutcomes::Update(const std::vector<std::string>& lines) {
  const bool grew = lines.size() > read;
  for (; read < lines.size(); ++read) take(lines[read]);
  return grew;
}

const UploadOutcomes::File* UploadOutcomes::Find(
    const std::string& path) const {
  const auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

void UploadOutcomes::take(std::string_view line) {
  const base::Result<testutil::LogRecord> r = testutil::ParseRecord(line);
  if (!r) {
    ++unparsed;
    return;
  }
  const base::json::Value* file = r->Attr("file");
  const base::json::Value* status = r->Attr("status");
  // Counted before the check below, so a failed attempt without a file or status attribute counts
  // too.
  if (r->Msg == "Upload attempt failed") ++failedAttempts;
  if (file == nullptr || status == nullptr) return;
  if (status->Text == "uploaded") ++files[file->Text].Uploaded;
  if (status->Text == "failed_quarantined_copy")
    ++files[file->Text].Quarantined;
}

}  // namespace velt::bench
