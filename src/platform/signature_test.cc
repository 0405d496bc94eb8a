/*
 * Checks VerifyEd25519 against a known key, message and signature, then against small changes to
 * each of them. The tests keep its two negative outcomes apart: a changed message or signature
 * must give a successful result holding false, while a bad key must give an error with an exact
 * text. Each test therefore first asserts which kind of outcome it got, and only then reads the
 * value or the error.
 */
#include "platform/signature.h"

#include <charconv>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "testutil/outcome.h"

namespace velt::platform {
namespace {

// RFC 8032, section 7.1, test 2: the key as the body of a PEM public key
// file, the one-byte message 0x72 and its signature.
constexpr char kKey[] =
    "MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
const std::string kMessage = "\x72";
// Turns the hex text into raw bytes, two digits at a time: "92" becomes the byte 0x92, and 128
// digits become 64 bytes. It returns a fresh string, so a test can alter its copy.
std::string signature() {
  const std::string_view hex =
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
  std::string sig;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned byte = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    sig.push_back(static_cast<char>(byte));
  }
  return sig;
}

TEST(VerifyEd25519Test, AcceptsGoodSignature) {
  base::Result<bool> ok = VerifyEd25519(kKey, kMessage, signature());
  ASSERT_TRUE(testutil::Succeeded(ok));
  EXPECT_TRUE(*ok);
  // The same key with a PEM line break in it.
  const std::string wrapped = std::string(kKey).insert(20, "\n");
  // The newline sits after the 20th character, inside the base64 text, so the decoder has to skip
  // it for the key to come out the same.
  ok = VerifyEd25519(wrapped, kMessage, signature());
  ASSERT_TRUE(testutil::Succeeded(ok));
  EXPECT_TRUE(*ok);
}

TEST(VerifyEd25519Test, RejectsFlippedBits) {
  for (const int bit : {0, 3, 7}) {
    SCOPED_TRACE(bit);
    // Flips one bit of the only byte: bit 0 turns 0x72 into 0x73, bit 3 into 0x7a and bit 7 into
    // 0xf2.
    const std::string message(1, static_cast<char>(kMessage[0] ^ (1 << bit)));
    base::Result<bool> ok = VerifyEd25519(kKey, message, signature());
    ASSERT_TRUE(testutil::Succeeded(ok));
    EXPECT_FALSE(*ok);
  }
  // The first and last byte of each 32-byte half of the signature, so that a check ignoring either
  // half would be noticed.
  for (const std::size_t at : {0u, 31u, 32u, 63u}) {
    SCOPED_TRACE(at);
    std::string sig = signature();
    sig[at] = static_cast<char>(sig[at] ^ 0x10);
    base::Result<bool> ok = VerifyEd25519(kKey, kMessage, sig);
    ASSERT_TRUE(testutil::Succeeded(ok));
    EXPECT_FALSE(*ok);
  }
}

TEST(VerifyEd25519Test, RejectsSignatureOfWrongLength) {
  // Lengths 63, 65 and 0. The 65-byte one begins with the complete good signature, so it shows
  // that extra bytes are not ignored.
  for (const std::string& sig :
       {signature().substr(0, 63), signature() + "x", std::string()}) {
    SCOPED_TRACE(sig.size());
    base::Result<bool> ok = VerifyEd25519(kKey, kMessage, sig);
    ASSERT_TRUE(testutil::Succeeded(ok));
    EXPECT_FALSE(*ok);
  }
}

TEST(VerifyEd25519Test, MalformedKey) {
  struct Case {
    const char* key;
    const char* want;
  };
  // The rows follow the order of the parsing steps. '*' is outside the base64 alphabet. The key
  // cut to 56 characters decodes to 42 bytes instead of 44, and the one ending in "ZgwA" to 45,
  // one byte too many.
  const Case kCases[] = {
      {"MCow*QYDK2VwAyEA", "public key is not valid base64"},
      {"", "public key is not a DER public key"},
      // Cut short, and with a byte after the end.
      {"MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0",
       "public key is not a DER public key"},
      {"MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0ZgwA",
       "public key is not a DER public key"},
      // An X25519 key: valid DER, but for key agreement.
      {"MCowBQYDK2VuAyEAAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
       "public key is not an Ed25519 key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    // Message and signature are the good ones, so only the key can cause the failure.
    base::Result<bool> ok = VerifyEd25519(c.key, kMessage, signature());
    ASSERT_FALSE(ok);
    EXPECT_EQ(c.want, ok.error().Text());
  }
}

}  // namespace
}  // namespace velt::platform
