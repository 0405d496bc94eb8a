/*
 * Verifies an Ed25519 signature in three steps, each of which can end the work: base64 text to
 * bytes, bytes to an OpenSSL key, then the check itself. Two kinds of negative outcome stay apart
 * throughout. A signature that does not match is a result of false, while an unusable key or a
 * failing library call is an error. OpenSSL objects are held by owning pointers, so every early
 * return frees them.
 */
#include "platform/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string>

namespace velt::platform {
namespace {

using base::Error;

constexpr std::size_t kEd25519SignatureSize = 64;

struct EncodeCtxFree {
  void operator()(EVP_ENCODE_CTX* ctx) const { EVP_ENCODE_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Only a view of the same memory: the pointer lives no longer than the storage behind `s`.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The bytes of base64 `text`; line breaks and other white space are skipped,
// as in a PEM body.
base::Result<std::string> decodeBase64(std::string_view text) {
  const Error invalid = Error::New("public key is not valid base64");
  // OpenSSL takes the length as an int, so the bound keeps the later cast from overflowing.
  if (text.size() > INT_MAX / 2) return invalid;
  std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return Error::New("out of memory");
  EVP_DecodeInit(ctx.get());
  // Four characters give at most three bytes, and the extra 3 leave room for an incomplete last
  // group. A 60-character key gets 60 / 4 * 3 + 3 = 48 bytes of room.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int tail = 0;
  // The update returns a negative number for bad input, but 0 or 1 for good input, so only a
  // negative one is refused here. The final call must return 1, which it does not when a group of
  // four was left incomplete.
  if (EVP_DecodeUpdate(ctx.get(), dst, &n, bytes(text),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), dst + n, &tail) != 1) {
    return invalid;
  }
  // Cuts the buffer to what was decoded; for a 60-character key ending in one '=' that is 44 of
  // the 48 bytes. Without it the spare zero bytes would count as data after the key.
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

base::Result<PkeyPtr> parsePublicKey(std::string_view base64Der) {
  base::Result<std::string> der = decodeBase64(base64Der);
  if (!der) return der.error();
  const unsigned char* p = bytes(*der);
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  // d2i_PUBKEY moves p past what it parsed. Unless p lands exactly on the end, bytes follow the
  // key and the input is refused.
  if (!key || p != bytes(*der) + der->size()) {
    return Error::New("public key is not a DER public key");
  }
  // The parser accepts other kinds of public key too, so the type is checked separately.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Error::New("public key is not an Ed25519 key");
  }
  return key;
}

base::Result<bool> verify(EVP_PKEY* key, std::string_view message,
                          std::string_view signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return Error::New("out of memory");
  // Ed25519 hashes internally: no digest, and the message in one piece.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    return Error::New("cannot start signature verification");
  }
  const int rc = EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(),
                                  bytes(message), message.size());
  if (rc == 1) return true;
  // Zero means the check ran and the signature did not match; a negative code means it could not
  // run.
  if (rc == 0) return false;
  return Error::New("signature verification failed to run");
}

}  // namespace

base::Result<bool> VerifyEd25519(std::string_view publicKeyBase64Der,
                                 std::string_view message,
                                 std::string_view signature) {
  // The lambda gathers every outcome in one place, so the clearing below runs on success and on
  // each early return alike.
  base::Result<bool> result = [&]() -> base::Result<bool> {
    base::Result<PkeyPtr> key = parsePublicKey(publicKeyBase64Der);
    if (!key) return key.error();
    return verify(key->get(), message, signature);
  }();
  // A refused key or signature leaves entries in this thread's OpenSSL error
  // queue; they must not surface in some later, unrelated OpenSSL call.
  ERR_clear_error();
  return result;
}

}  // namespace velt::platform
