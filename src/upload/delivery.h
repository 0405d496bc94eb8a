#pragma once
// How an upload task ended, as the record of deliveries needs it: made by
// the uploader (uploader.h) and its quarantine copy (quarantine.h), read by
// the daemon. A plain value; any thread.
//
// Its Outcome is the one list of ways a delivery ends: the record includes
// this header and upload nothing of the record, since the uploader decides
// how a delivery ended and the record only keeps it.

#include <cstdint>
#include <optional>

#include "platform/content_digest.h"
#include "platform/files.h"

namespace velt::upload {

struct Delivery {
  enum class Outcome {
    Uploaded,     // a 2xx answer
    Quarantined,  // every attempt failed; the copy lies in quarantine
    Failed,       // every attempt failed; quarantine is off
  };
  // Why the attempt that decided a failure failed, which tells whether the
  // file is worth offering again on its own.
  enum class Cause {
    // The API could take no file at all: no final answer (connection, name
    // lookup, TLS, a proxy, a time limit, a reset), or 401, 403, 408, 429 or
    // 500..599.
    Unreachable,
    // The API would not take this file: any other answer outside 200..299,
    // or the redirect limit.
    Refused,
    // The file itself could not be opened or read.
    Unreadable,
  };
  // The quarantine copy as the daemon made it: a copy that still has these
  // is one nobody changed or replaced since.
  struct Copy {
    std::uint64_t Inode = 0;
    std::uint64_t Size = 0;
    std::int64_t MtimeNs = 0;
  };

  // None when nothing is final: cancelled, or the quarantine copy failed.
  std::optional<Outcome> Final;
  // The file as it was opened for the bytes that decided the outcome (the
  // successful attempt, the quarantine copy, the last attempt); none when
  // it could not be opened.
  std::optional<platform::FileIdentity> File;
  // The digest of those bytes, when all of them were read.
  std::optional<platform::Digest> Digest;
  // With a Quarantined or Failed result: why the last attempt failed.
  std::optional<Cause> FailedAs;
  // With a Quarantined result: the copy as made.
  std::optional<Copy> Copied;
};

}  // namespace velt::upload
