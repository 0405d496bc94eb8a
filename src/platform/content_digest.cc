#include "platform/content_digest.h"

#include <xxhash.h>
#ifdef VELT_XXH_DISPATCH
// The hash's updates through the functions that choose the processor's
// widest vector instructions at run time (the same digest, several times
// faster than the plain SSE2 ones).
#include <xxh_x86dispatch.h>
#endif

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/files.h"

namespace velt::platform {

// The library's state is opaque to a program linked to its shared object:
// it is made and freed by the library.
struct ContentDigest::State {
  struct Free {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
  };
  std::unique_ptr<XXH3_state_t, Free> xxh{XXH3_createState()};
};

ContentDigest::ContentDigest() : state(std::make_unique<State>()) { Reset(); }

ContentDigest::~ContentDigest() = default;

void ContentDigest::Reset() {
  failed = !state->xxh || XXH3_128bits_reset(state->xxh.get()) != XXH_OK;
}

void ContentDigest::Update(std::string_view bytes) {
  if (failed || bytes.empty()) return;
  failed = XXH3_128bits_update(state->xxh.get(), bytes.data(), bytes.size()) !=
           XXH_OK;
}

std::optional<Digest> ContentDigest::Final() const {
  if (failed) return std::nullopt;
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state->xxh.get()));
  Digest digest;
  static_assert(sizeof canonical.digest == std::tuple_size_v<Digest>);
  std::memcpy(digest.data(), canonical.digest, digest.size());
  return digest;
}

base::Result<Digest> HashFile(int fd, const std::string& path) {
  ContentDigest hash;
  std::vector<char> buf(64 * 1024);
  std::uint64_t offset = 0;
  for (;;) {
    base::Result<std::size_t> n =
        ReadAt(fd, path, offset, buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    hash.Update(std::string_view(buf.data(), *n));
    offset += *n;
  }
  std::optional<Digest> digest = hash.Final();
  if (!digest) return base::Error::New("hash " + path + ": out of memory");
  return *digest;
}

}  // namespace velt::platform
