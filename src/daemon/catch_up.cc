#include "daemon/catch_up.h"

#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "platform/sha256.h"

namespace velt::daemon {
namespace {

// Whether the file at `path` still holds the content that `row` recorded.
// A file that cannot be read is taken as changed: sending it is the safe
// side, and its attempt says what is wrong.
bool sameContent(const std::string& path, const record::Row& row) {
  if (!row.Sha256) return false;
  base::Result<platform::UniqueFd> fd = platform::OpenForReading(path);
  if (!fd) return false;
  base::Result<platform::Digest> digest = platform::HashFile(fd->Get(), path);
  return digest && *digest == *row.Sha256;
}

}  // namespace

base::Result<CatchUpCounts> CatchUp(
    record::DeliveryRecord& record, const std::string& dir,
    const Routing& routing, std::int64_t presentBeforeNs,
    const std::function<void(const std::string& path)>& send) {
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

  base::Result<bool> known = record.Knows(dir);
  if (!known) return known.error();
  CatchUpCounts counts;
  std::vector<std::string> toSend;
  std::vector<record::Row> rows;
  std::vector<std::string> gone;
  if (!*known) {
    for (const platform::DirEntry& entry : entries) {
      if (entry.Identity.CtimeNs <= presentBeforeNs) {
        record::Row row = record::RowOf(dir, entry.Name, entry.Identity);
        row.Result = record::Outcome::Present;
        rows.push_back(std::move(row));
      } else {
        toSend.push_back(entry.Name);
      }
    }
    counts.Recorded = static_cast<int>(rows.size());
  } else {
    // Files whose row differs only in a time: hashed after the walk, which
    // holds the record.
    std::vector<record::Row> touched;
    std::size_t next = 0;
    base::Error err = record.ForEach(dir, [&](const record::Row& row) {
      for (; next < entries.size() && entries[next].Name < row.Name; ++next) {
        toSend.push_back(entries[next].Name);  // no row
      }
      if (next == entries.size() || entries[next].Name != row.Name) {
        gone.push_back(row.Name);
        return;
      }
      const platform::FileIdentity& now = entries[next++].Identity;
      if (now.Size != row.Size || now.Inode != row.Inode ||
          now.Device != row.Device) {
        toSend.push_back(row.Name);
      } else if (now.MtimeNs != row.MtimeNs ||
                 (row.CtimeNs != 0 && now.CtimeNs != row.CtimeNs)) {
        record::Row updated = row;
        updated.MtimeNs = now.MtimeNs;
        updated.CtimeNs = now.CtimeNs;
        if (!row.Sha256 && now.MtimeNs == row.MtimeNs) {
          // A status change of a file never read (one found in place): its
          // content cannot be told, and nothing says it was rewritten.
          rows.push_back(std::move(updated));
        } else {
          touched.push_back(std::move(updated));
        }
      } else if (row.CtimeNs == 0) {
        // A row of an older record learns the status change it lacks.
        record::Row updated = row;
        updated.CtimeNs = now.CtimeNs;
        rows.push_back(std::move(updated));
      }
    });
    if (err) return err;
    for (; next < entries.size(); ++next) toSend.push_back(entries[next].Name);
    for (record::Row& row : touched) {
      if (sameContent(dir + "/" + row.Name, row)) {
        rows.push_back(std::move(row));  // touched, not written
      } else {
        toSend.push_back(row.Name);
      }
    }
  }
  if (!*known || !rows.empty() || !gone.empty()) {
    (void)record.Apply(dir, rows, gone);  // a failure is logged; send anyway
  }
  for (const std::string& name : toSend) send(dir + "/" + name);
  counts.Sent = static_cast<int>(toSend.size());
  return counts;
}

}  // namespace velt::daemon
