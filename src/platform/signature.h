#pragma once
// Checks Ed25519 signatures with OpenSSL's libcrypto: the trust anchor of
// `update`, which installs nothing that the release key did not sign. Pure
// computation on its arguments; any thread may call it.

#include <string_view>

#include "base/error.h"

namespace velt::platform {

// Whether `signature`, a raw 64-byte Ed25519 signature, signs all of
// `message` under the public key `publicKeyBase64Der`: the base64 of the
// key's DER SubjectPublicKeyInfo, as in the body of a PEM public key file
// (line breaks allowed). Returns true when it does and false when it does not
// (a signature of another length included). Fails when the key cannot be
// used: "public key is not valid base64", "public key is not a DER public
// key", "public key is not an Ed25519 key".
base::Result<bool> VerifyEd25519(std::string_view publicKeyBase64Der,
                                 std::string_view message,
                                 std::string_view signature);

}  // namespace velt::platform
