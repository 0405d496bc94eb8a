#include "daemon/catch_up.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <vector>

#include "daemon/catch_up_internal.h"
#include "platform/content_digest.h"
#include "platform/files.h"

namespace velt::daemon {
namespace {

// The files of `piece` (entries of `dir`) that isCompared takes, sorted by
// name, each once.
std::vector<platform::DirEntry> comparedFiles(
    const std::string& dir, std::vector<platform::DirEntry>& piece,
    const Routing& routing) {
  std::vector<platform::DirEntry> files;
  for (platform::DirEntry& entry : piece) {
    if (isCompared(dir, entry, routing)) files.push_back(std::move(entry));
  }
  // The record hands its rows over in the byte order of their names. A
  // rename while the directory is read may show a name twice.
  const auto byName = [](const auto& a, const auto& b) {
    return a.Name < b.Name;
  };
  std::sort(files.begin(), files.end(), byName);
  files.erase(std::unique(files.begin(), files.end(),
                          [](const auto& a, const auto& b) {
                            return a.Name == b.Name;
                          }),
              files.end());
  return files;
}

// Hands on what `plan` sends and checks, for the files of `dir`.
void handOn(const std::string& dir, CatchUpPlan& plan,
            const CatchUpSinks& sinks, CatchUpCounts& counts) {
  for (const std::string& name : plan.ToSend) {
    sinks.Send(dir + "/" + name);
    ++counts.Sent;
  }
  for (TouchedFile& file : plan.Touched) {
    if (file.Row) {
      sinks.Check(dir + "/" + file.Name, std::move(*file.Row));
      ++counts.Checked;
    } else {
      sinks.Send(dir + "/" + file.Name);
      ++counts.Sent;
    }
  }
}

// A first contact: each piece's files that were there go into the record
// as present as the piece is read, all in one transaction that marks the
// directory once the last piece is in.
base::Result<CatchUpCounts> firstContact(record::DeliveryRecord& record,
                                         platform::DirReader& reader,
                                         const std::string& dir,
                                         const Routing& routing,
                                         std::int64_t presentBeforeNs,
                                         const CatchUpSinks& sinks,
                                         std::size_t pieceSize) {
  record::FirstContact contact = record.StartFirstContact(dir);
  CatchUpCounts counts;
  for (;;) {
    base::Result<std::vector<platform::DirEntry>> piece =
        reader.Next(pieceSize);
    if (!piece) return piece.error();  // the contact is taken back
    if (piece->empty()) break;
    CatchUpPlan plan = firstContactPlan(
        dir, comparedFiles(dir, *piece, routing), presentBeforeNs);
    counts.Recorded += static_cast<int>(plan.ToWrite.size());
    contact.Write(plan.ToWrite);
    handOn(dir, plan, sinks, counts);
  }
  // A failure is logged; the files are sent all the same, and the
  // directory stays unknown.
  (void)contact.Mark();
  return counts;
}

// Deletes the rows of `dir` whose names are no longer files that the
// catch-up compares, looking at the rows a page at a time.
base::Error pruneGone(record::DeliveryRecord& record,
                      const platform::DirReader& reader, const std::string& dir,
                      const Routing& routing, std::size_t pageSize) {
  std::optional<std::string> after;
  for (;;) {
    base::Result<std::vector<std::string>> names =
        record.NamesAfter(dir, after ? &*after : nullptr, pageSize);
    if (!names) return names.error();
    if (names->empty()) return {};
    std::vector<std::string> gone;
    for (const std::string& name : *names) {
      if (!isCompared(dir, reader.Stat(name), routing)) gone.push_back(name);
    }
    after = std::move(names->back());
    // A failure is logged.
    if (!gone.empty()) (void)record.Apply(dir, {}, gone);
  }
}

// A known directory: each piece is compared with the rows of its names; the
// rows of names no piece held are looked for afterwards.
base::Result<CatchUpCounts> knownDir(record::DeliveryRecord& record,
                                     platform::DirReader& reader,
                                     const std::string& dir,
                                     const Routing& routing,
                                     const CatchUpSinks& sinks,
                                     std::size_t pieceSize) {
  CatchUpCounts counts;
  std::int64_t matched = 0;  // rows that met a listed file
  for (;;) {
    base::Result<std::vector<platform::DirEntry>> piece =
        reader.Next(pieceSize);
    if (!piece) return piece.error();
    if (piece->empty()) break;
    const std::vector<platform::DirEntry> files =
        comparedFiles(dir, *piece, routing);
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const platform::DirEntry& file : files) names.push_back(file.Name);
    RowComparison comparison(files);
    base::Error err = record.RowsNamed(dir, names, [&](const record::Row& row) {
      ++matched;
      comparison.Take(row);
    });
    if (err) return err;
    CatchUpPlan plan = comparison.Finish();
    // A failure is logged; the files are sent all the same.
    if (!plan.ToWrite.empty()) (void)record.Apply(dir, plan.ToWrite, {});
    handOn(dir, plan, sinks, counts);
  }
  base::Result<std::int64_t> rows = record.CountRows(dir);
  if (!rows) return rows.error();
  // When every row met a listed file, none is gone. (A name that two pieces
  // showed, by a rename while the directory was read, can leave a gone row
  // to the next catch-up.)
  if (matched < *rows) {
    if (base::Error err = pruneGone(record, reader, dir, routing, pieceSize)) {
      return err;
    }
  }
  return counts;
}

}  // namespace

bool isCompared(const std::string& dir,
                const std::optional<platform::DirEntry>& entry,
                const Routing& routing) {
  return entry && entry->Regular &&
         resolveTargetURL(dir + "/" + entry->Name, routing).second;
}

CatchUpPlan firstContactPlan(const std::string& dir,
                             const std::vector<platform::DirEntry>& listed,
                             std::int64_t presentBeforeNs) {
  CatchUpPlan plan;
  for (const platform::DirEntry& entry : listed) {
    if (entry.Identity.CtimeNs <= presentBeforeNs) {
      record::Row row = record::RowOf(dir, entry.Name, entry.Identity);
      row.Outcome = record::Outcome::Present;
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
  if (next == listed.size() || listed[next].Name != row.Name) return;
  const platform::FileIdentity& now = listed[next++].Identity;
  if (now.Size != row.File.Size || now.Inode != row.File.Inode ||
      now.Device != row.File.Device) {
    plan.ToSend.push_back(row.Name);
  } else if (!platform::SameFile(now, row.File)) {  // its times moved
    record::Row updated = row;
    updated.File.MtimeNs = now.MtimeNs;
    updated.File.CtimeNs = now.CtimeNs;
    if (row.Digest) {
      plan.Touched.push_back({row.Name, std::move(updated)});
    } else if (now.MtimeNs == row.File.MtimeNs) {
      // A status change of a file never read (one found in place): its
      // content cannot be told, and nothing says it was rewritten.
      plan.ToWrite.push_back(std::move(updated));
    } else {
      plan.Touched.push_back({row.Name, std::nullopt});
    }
  } else if (row.File.CtimeNs == 0) {
    // A row of an older record learns the status change it lacks.
    record::Row updated = row;
    updated.File.CtimeNs = now.CtimeNs;
    plan.ToWrite.push_back(std::move(updated));
  }
}

CatchUpPlan RowComparison::Finish() {
  for (; next < listed.size(); ++next) plan.ToSend.push_back(listed[next].Name);
  return std::move(plan);
}

base::Result<CatchUpCounts> CatchUp(record::DeliveryRecord& record,
                                    const std::string& dir,
                                    const Routing& routing,
                                    std::int64_t presentBeforeNs,
                                    const CatchUpSinks& sinks,
                                    std::size_t pieceSize) {
  base::Result<platform::DirReader> reader = platform::DirReader::Open(dir);
  if (!reader) return reader.error();
  base::Result<bool> known = record.Knows(dir);
  if (!known) return known.error();
  if (!*known) {
    return firstContact(record, *reader, dir, routing, presentBeforeNs, sinks,
                        pieceSize);
  }
  return knownDir(record, *reader, dir, routing, sinks, pieceSize);
}

bool SameContent(const std::string& path, const record::Row& row) {
  assert(row.Digest);
  base::Result<platform::UniqueFd> fd = platform::OpenForReading(path);
  if (!fd) return false;
  const auto asRow = [&] {
    base::Result<platform::FileIdentity> now =
        platform::Identify(fd->Get(), path);
    return now && platform::SameFile(*now, row.File);
  };
  if (!asRow()) return false;
  base::Result<platform::Digest> digest = platform::HashFile(fd->Get(), path);
  return digest && *digest == *row.Digest && asRow();
}

}  // namespace velt::daemon
