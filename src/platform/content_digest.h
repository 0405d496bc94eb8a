#pragma once
// The digest of a file's content: XXH3's 128-bit hash (libxxhash), fed
// piece by piece while bytes stream past (an upload body, a quarantine
// copy), so a file is read once. It tells whether a file whose times alone
// changed still holds the bytes that were delivered; no one chooses those
// bytes against it, so it needs speed, not cryptographic strength. One
// object per thread.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velt::platform {

// The hash in its canonical byte order (the high half first, each half
// big-endian): the same bytes on every machine.
using Digest = std::array<unsigned char, 16>;

// The name of the digest's kind, as stored beside a digest kept on disk.
inline constexpr std::string_view kDigestKind = "xxh3-128";

class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  // Starts again on an empty input.
  void Reset();
  void Update(std::string_view bytes);
  // The digest of everything fed since the start or the last Reset; none
  // when the hash's state could not be had (out of memory) or a step
  // failed on the way (the object then gives none until the next Reset).
  std::optional<Digest> Final() const;

 private:
  struct State;
  std::unique_ptr<State> state;
  bool failed = false;
};

// The digest of the whole content of the open file `fd` (named `path` in
// errors), read from its start.
base::Result<Digest> HashFile(int fd, const std::string& path);

}  // namespace velt::platform
