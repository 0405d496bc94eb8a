#include "daemon/catch_up.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "daemon/catch_up_internal.h"
#include "platform/content_digest.h"
#include "platform/files.h"

namespace velt::daemon {
namespace {

// The regular files of `dir` that `routing` accepts, sorted by name.
base::Result<std::vector<platform::DirEntry>> acceptedFiles(
    const std::string& dir, const Routing& routing) {
  base::Result<std::vector<platform::DirEntry>> listed = platform::ListDir(dir);
  if (!listed) return listed.error();
  std::vector<platform::DirEntry> entries;
  for (platform::DirEntry& entry : *listed) {
    if (entry.Regular &&
        resolveTargetURL(dir + "/" + entry.Name, routing).second) {
      entries.push_back(std::move(entry));
    }
  }
  // The record hands its rows over in the byte order of their names.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return entries;
}

// Whether the file at `path` still holds the content that `row` recorded.
// A file that cannot be read is taken as changed: sending it is the safe
// side, and its attempt says what is wrong.
bool sameContent(const std::string& path, const record::Row& row) {
  assert(row.Digest);
  base::Result<platform::UniqueFd> fd = platform::OpenForReading(path);
  if (!fd) return false;
  base::Result<platform::Digest> digest = platform::HashFile(fd->Get(), path);
  return digest && *digest == *row.Digest;
}

}  // namespace

CatchUpPlan firstContactPlan(const std::string& dir,
                             const std::vector<platform::DirEntry>& listed,
                             std::int64_t presentBeforeNs) {
  CatchUpPlan plan;
  for (const platform::DirEntry& entry : listed) {
    if (entry.Identity.CtimeNs <= presentBeforeNs) {
      record::Row row = record::RowOf(dir, entry.Name, entry.Identity);
      row.Result = record::Outcome::Present;
      plan.ToWrite.push_back(std::move(row));
    } else {
      plan.ToSend.push_back(entry.Name);
    }
  }
  return plan;
}

void RowComparison::Take(const record::Row& row) {
  for (; next < listed.size() && listed[next].Name < row.Name; ++next) {
    plan.ToSend.push_back(listed[next].Name);  // no row
  }
  if (next == listed.size() || listed[next].Name != row.Name) {
    plan.Gone.push_back(row.Name);
    return;
  }
  const platform::FileIdentity& now = listed[next++].Identity;
  if (now.Size != row.Size || now.Inode != row.Inode ||
      now.Device != row.Device) {
    plan.ToSend.push_back(row.Name);
  } else if (now.MtimeNs != row.MtimeNs ||
             (row.CtimeNs != 0 && now.CtimeNs != row.CtimeNs)) {
    record::Row updated = row;
    updated.MtimeNs = now.MtimeNs;
    updated.CtimeNs = now.CtimeNs;
    if (row.Digest) {
      plan.Touched.push_back({row.Name, std::move(updated)});
    } else if (now.MtimeNs == row.MtimeNs) {
      // A status change of a file never read (one found in place): its
      // content cannot be told, and nothing says it was rewritten.
      plan.ToWrite.push_back(std::move(updated));
    } else {
      plan.Touched.push_back({row.Name, std::nullopt});
    }
  } else if (row.CtimeNs == 0) {
    // A row of an older record learns the status change it lacks.
    record::Row updated = row;
    updated.CtimeNs = now.CtimeNs;
    plan.ToWrite.push_back(std::move(updated));
  }
}

CatchUpPlan RowComparison::Finish() {
  for (; next < listed.size(); ++next) plan.ToSend.push_back(listed[next].Name);
  return std::move(plan);
}

base::Result<CatchUpCounts> CatchUp(
    record::DeliveryRecord& record, const std::string& dir,
    const Routing& routing, std::int64_t presentBeforeNs,
    const std::function<void(const std::string& path)>& send) {
  base::Result<std::vector<platform::DirEntry>> listed =
      acceptedFiles(dir, routing);
  if (!listed) return listed.error();
  base::Result<bool> known = record.Knows(dir);
  if (!known) return known.error();
  CatchUpCounts counts;
  CatchUpPlan plan;
  if (!*known) {
    plan = firstContactPlan(dir, *listed, presentBeforeNs);
    counts.Recorded = static_cast<int>(plan.ToWrite.size());
  } else {
    RowComparison comparison(*listed);
    base::Error err = record.ForEach(
        dir, [&](const record::Row& row) { comparison.Take(row); });
    if (err) return err;
    plan = comparison.Finish();
  }
  // Hashed after the walk, which holds the record.
  for (TouchedFile& file : plan.Touched) {
    if (file.Row && sameContent(dir + "/" + file.Name, *file.Row)) {
      plan.ToWrite.push_back(std::move(*file.Row));  // touched, not written
    } else {
      plan.ToSend.push_back(file.Name);
    }
  }
  if (!*known || !plan.ToWrite.empty() || !plan.Gone.empty()) {
    // A failure is logged; send anyway.
    (void)record.Apply(dir, plan.ToWrite, plan.Gone);
  }
  for (const std::string& name : plan.ToSend) send(dir + "/" + name);
  counts.Sent = static_cast<int>(plan.ToSend.size());
  return counts;
}

}  // namespace velt::daemon
