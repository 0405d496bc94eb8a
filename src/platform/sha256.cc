/*
 * Wraps a libcrypto digest context behind one failure flag, and hashes open files with it in 64
 * KiB pieces. A failure while setting up or feeding the context is not reported at once: it sets
 * the flag, further feeding does nothing, and Final returns no digest. HashFile relies on this and
 * looks for a libcrypto failure only after its last read.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <vector>

#include "platform/files.h"

namespace velt::platform {

struct Sha256::Ctx {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx(std::make_unique<Ctx>()) { Reset(); }

Sha256::~Sha256() = default;

void Sha256::Reset() {
  // Initialising again reuses the same context, which also makes an object usable after Final has
  // set the flag.
  failed =
      !ctx->md || EVP_DigestInit_ex(ctx->md.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256::Update(std::string_view bytes) {
  if (failed || bytes.empty()) return;
  failed = EVP_DigestUpdate(ctx->md.get(), bytes.data(), bytes.size()) != 1;
}

std::optional<Digest> Sha256::Final() {
  if (failed) return std::nullopt;
  Digest digest;
  unsigned int n = 0;
  failed = true;  // a context is finished once
  if (EVP_DigestFinal_ex(ctx->md.get(), digest.data(), &n) != 1 ||
      n != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

base::Result<Digest> HashFile(int fd, const std::string& path) {
  Sha256 sha;
  std::vector<char> buf(64 * 1024);
  std::uint64_t offset = 0;
  for (;;) {
    base::Result<std::size_t> n =
        ReadAt(fd, path, offset, buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    sha.Update(std::string_view(buf.data(), *n));
    offset += *n;
  }
  std::optional<Digest> digest = sha.Final();
  if (!digest) return base::Error::New("sha256 " + path + ": libcrypto failed");
  return *digest;
}

}  // namespace velt::platform
