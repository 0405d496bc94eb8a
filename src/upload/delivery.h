#pragma once
// How an upload task ended, as the record of deliveries needs it: made by
// the uploader (uploader.h) and its quarantine copy (quarantine.h), read by
// the daemon. A plain value; any thread.
//
// Its Outcome is the one list of ways a delivery ends: the record includes
// this header and upload nothing of the record, since the uploader decides
// how a delivery ended and the record only keeps it.

#include <optional>

#include "platform/files.h"
#include "platform/sha256.h"

namespace velt::upload {

struct Delivery {
  enum class Outcome {
    Uploaded,     // a 2xx answer
    Quarantined,  // every attempt failed; the copy lies in quarantine
    Failed,       // every attempt failed; quarantine is off
  };
  // None when nothing is final: cancelled, or the quarantine copy failed.
  std::optional<Outcome> Result;
  // The file as it was opened for the bytes that decided the outcome (the
  // successful attempt, the quarantine copy, the last attempt); none when
  // it could not be opened.
  std::optional<platform::FileIdentity> File;
  // The SHA-256 of those bytes, when all of them were read.
  std::optional<platform::Digest> Sha256;
};

}  // namespace velt::upload
