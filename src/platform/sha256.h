#pragma once
// SHA-256 with OpenSSL's libcrypto, fed piece by piece while bytes stream
// past (an upload body, a quarantine copy), so a file is read once. One
// object per thread.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velt::platform {

using Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Starts again on an empty input.
  void Reset();
  void Update(std::string_view bytes);
  // The digest of everything fed since the start or the last Reset; none
  // when libcrypto failed on the way (the object is then spent until the
  // next Reset).
  std::optional<Digest> Final();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx;
  bool failed = false;
};

// The digest of the whole content of the open file `fd` (named `path` in
// errors), read from its start.
base::Result<Digest> HashFile(int fd, const std::string& path);

}  // namespace velt::platform
