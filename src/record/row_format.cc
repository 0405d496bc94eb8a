#include "record/row_format.h"

#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>

#include "platform/content_digest.h"

namespace velt::record {

// Never defined, and not constexpr: at() of a name that is no column below
// calls it, which fails the build.
void notAColumn();

namespace {

using platform::SqlStatement;

struct Column {
  const char* name;
  const char* type;  // as the table declares it
};

// A row of deliveries: one per file of a watched directory, keyed by
// (dir_id, name), in a table WITHOUT ROWID. Its columns, in the order of
// the table; a column added by a migration comes last, as ALTER TABLE adds
// it.
constexpr const char* kKey = "dir_id, name";
constexpr Column kColumns[] = {
    {"dir_id", "INTEGER NOT NULL"},    // the watched directory's id in dirs
    {"name", "BLOB NOT NULL"},         // the file's name, its bytes
    {"size", "INTEGER NOT NULL"},      // bytes
    {"mtime_ns", "INTEGER NOT NULL"},  // ns since the epoch
    // Unsigned numbers are kept as the 64 bits of a signed one.
    {"inode", "INTEGER NOT NULL"},
    {"device", "INTEGER NOT NULL"},
    // Of the bytes sent or copied, of the kind digest_kind; NULL for a file
    // found in place. Named sha256 before version 4.
    {"digest", "BLOB"},
    {"outcome", "TEXT NOT NULL"},  // OutcomeText
    // When it was decided (ns since the epoch); for a failed file, its last
    // failure.
    {"at_ns", "INTEGER NOT NULL"},
    // From version 2: the last status change; NULL when unknown.
    {"ctime_ns", "INTEGER"},
    // From version 3, with outcome quarantined or failed: why the last
    // attempt failed (CauseText); NULL for none.
    {"cause", "TEXT"},
    // From version 3, with outcome quarantined: the copy as the daemon made
    // it; NULL for none.
    {"copy_inode", "INTEGER"},
    {"copy_size", "INTEGER"},
    {"copy_mtime_ns", "INTEGER"},
    // From version 4: platform::kDigestKind when digest holds one.
    {"digest_kind", "TEXT"},
};
constexpr int kCount = static_cast<int>(std::size(kColumns));
// Read after the columns: whether the row holds a copy (a copy's inode may
// be 0, which a NULL also reads as).
constexpr const char* kHasCopy = "copy_inode IS NOT NULL";

// The place of the column `name`, in the table and in RowColumns.
consteval int at(std::string_view name) {
  for (int i = 0; i < kCount; ++i) {
    if (name == kColumns[i].name) return i;
  }
  notAColumn();
  return -1;
}
// The parameter of PutRow that writes the column `name`.
consteval int param(std::string_view name) { return at(name) + 1; }

// "dir_id, name, ..." with `each` of the columns.
template <typename Each>
std::string joined(Each each) {
  std::string out;
  for (const Column& column : kColumns) {
    if (!out.empty()) out += ", ";
    out += each(column);
  }
  return out;
}

// The cause whose text is `text`; none for NULL ("").
std::optional<upload::Delivery::Cause> causeOf(std::string_view text) {
  using Cause = upload::Delivery::Cause;
  for (Cause c : {Cause::Unreachable, Cause::Refused, Cause::Unreadable}) {
    if (text == CauseText(c)) return c;
  }
  return std::nullopt;
}

}  // namespace

std::string DeliveriesTable() {
  const auto defined = [](const Column& c) {
    return std::string(c.name) + " " + c.type;
  };
  return "CREATE TABLE deliveries(" + joined(defined) + ", PRIMARY KEY(" +
         kKey + ")) WITHOUT ROWID";
}

std::string RowColumns() {
  return joined([](const Column& c) { return c.name; }) + ", " + kHasCopy;
}

int RowColumnCount() { return kCount + 1; }

void ReadRow(const SqlStatement& st, Row& row) {
  row.Name = st.BlobAt(at("name"));
  row.File.Size = static_cast<std::uint64_t>(st.IntAt(at("size")));
  row.File.MtimeNs = st.IntAt(at("mtime_ns"));
  row.File.Inode = static_cast<std::uint64_t>(st.IntAt(at("inode")));
  row.File.Device = static_cast<std::uint64_t>(st.IntAt(at("device")));
  // A digest of another kind, or of none said, is none: it cannot be
  // compared with the daemon's.
  const std::string digest = st.BlobAt(at("digest"));
  row.Digest.reset();
  if (st.TextAt(at("digest_kind")) == platform::kDigestKind &&
      digest.size() == platform::Digest().size()) {
    row.Digest.emplace();
    std::memcpy(row.Digest->data(), digest.data(), digest.size());
  }
  const std::string outcome = st.TextAt(at("outcome"));
  row.Outcome = Outcome::Present;
  for (Outcome o : {Outcome::Uploaded, Outcome::Quarantined, Outcome::Failed}) {
    if (outcome == OutcomeText(o)) row.Outcome = o;
  }
  row.AtNs = st.IntAt(at("at_ns"));
  row.File.CtimeNs = st.IntAt(at("ctime_ns"));  // 0 for NULL
  row.FailedAs = causeOf(st.TextAt(at("cause")));
  row.Copied.reset();
  if (st.IntAt(kCount) != 0) {  // kHasCopy
    row.Copied = upload::Delivery::Copy{
        static_cast<std::uint64_t>(st.IntAt(at("copy_inode"))),
        static_cast<std::uint64_t>(st.IntAt(at("copy_size"))),
        st.IntAt(at("copy_mtime_ns"))};
  }
}

std::string PutRow() {
  return "INSERT OR REPLACE INTO deliveries(" +
         joined([](const Column& c) { return c.name; }) + ") VALUES(" +
         joined([](const Column&) { return "?"; }) + ")";
}

void BindRow(SqlStatement& put, std::int64_t dirId, const Row& row,
             std::int64_t nowNs) {
  put.Int(param("dir_id"), dirId);
  put.Blob(param("name"), row.Name);
  put.Int(param("size"), static_cast<std::int64_t>(row.File.Size));
  put.Int(param("mtime_ns"), row.File.MtimeNs);
  put.Int(param("inode"), static_cast<std::int64_t>(row.File.Inode));
  put.Int(param("device"), static_cast<std::int64_t>(row.File.Device));
  if (row.Digest) {
    put.Blob(param("digest"),
             std::string_view(reinterpret_cast<const char*>(row.Digest->data()),
                              row.Digest->size()));
    put.Text(param("digest_kind"), platform::kDigestKind);
  }
  put.Text(param("outcome"), OutcomeText(row.Outcome));
  put.Int(param("at_ns"), row.AtNs != 0 ? row.AtNs : nowNs);
  if (row.File.CtimeNs != 0) put.Int(param("ctime_ns"), row.File.CtimeNs);
  if (row.FailedAs) put.Text(param("cause"), CauseText(*row.FailedAs));
  if (row.Copied) {
    put.Int(param("copy_inode"), static_cast<std::int64_t>(row.Copied->Inode));
    put.Int(param("copy_size"), static_cast<std::int64_t>(row.Copied->Size));
    put.Int(param("copy_mtime_ns"), row.Copied->MtimeNs);
  }
}

std::string_view CauseText(upload::Delivery::Cause cause) {
  using Cause = upload::Delivery::Cause;
  switch (cause) {
    case Cause::Unreachable:
      return "unreachable";
    case Cause::Refused:
      return "refused";
    case Cause::Unreadable:
      return "unreadable";
  }
  return "";
}

Outcome OutcomeOf(upload::Delivery::Outcome delivered) {
  using Delivered = upload::Delivery::Outcome;
  // No default: a new way for a delivery to end does not compile (-Wswitch)
  // until it has a row outcome of its own.
  switch (delivered) {
    case Delivered::Uploaded:
      return Outcome::Uploaded;
    case Delivered::Quarantined:
      return Outcome::Quarantined;
    case Delivered::Failed:
      return Outcome::Failed;
  }
  return Outcome::Failed;
}

std::string_view OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::Uploaded:
      return "uploaded";
    case Outcome::Quarantined:
      return "quarantined";
    case Outcome::Failed:
      return "failed";
    case Outcome::Present:
      return "present";
  }
  return "";
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velt::record
