#include "platform/content_digest.h"

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "platform/files.h"
#include "testutil/outcome.h"
#include "testutil/temp_dir.h"

namespace velt::platform {
namespace {

// The digest as 32 hexadecimal digits, in the order `xxhsum -H2` prints.
std::string hex(const Digest& digest) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// 100,000 bytes that repeat only every 251: many stripes and blocks of the
// hash, each one different.
std::string longInput() {
  std::string s(100'000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<char>(i % 251);
  }
  return s;
}

struct Vector {
  const char* name;
  std::string input;
  const char* want;  // from xxhsum -H2
};

std::vector<Vector> vectors() {
  return {{"empty", "", "99aa06d3014798d86001c324468d497f"},
          {"abc", "abc", "06b05ab6733a618578af5f94892f3950"},
          {"long", longInput(), "54182c58bbb1337c42c23aeead96750d"}};
}

std::string digestHex(ContentDigest& hash) {
  std::optional<Digest> digest = hash.Final();
  EXPECT_TRUE(digest);
  return digest ? hex(*digest) : "";
}

TEST(ContentDigestTest, KnownVectors) {
  ContentDigest hash;
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    hash.Reset();
    hash.Update(v.input);
    EXPECT_EQ(v.want, digestHex(hash));
  }
}

// However the bytes are cut into pieces (around the sizes at which the hash
// changes its way: 16, 128, 240 bytes, its 64-byte stripes and 1024-byte
// blocks, its 256-byte buffer), the digest is the same; empty pieces count
// for nothing.
TEST(ContentDigestTest, PiecesOfAnySizeGiveTheSameDigest) {
  const std::string input = longInput();
  const std::size_t kPieces[] = {1,   3,    15,   16,   17,   64,    127,
                                 128, 129,  239,  240,  241,  255,   256,
                                 257, 1023, 1024, 1025, 4096, 65536, 99'999};
  ContentDigest hash;
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    hash.Reset();
    for (std::size_t at = 0; at < input.size(); at += piece) {
      hash.Update(std::string_view(input).substr(at, piece));
      hash.Update({});
    }
    EXPECT_EQ("54182c58bbb1337c42c23aeead96750d", digestHex(hash));
  }
  // Pieces of changing sizes, and digests asked for on the way.
  hash.Reset();
  std::size_t at = 0;
  for (std::size_t i = 1; at < input.size(); i = i * 7 % 1999 + 1) {
    hash.Update(std::string_view(input).substr(at, i));
    at += i;
    if (i % 5 == 0) {
      EXPECT_TRUE(hash.Final());
    }
  }
  EXPECT_EQ("54182c58bbb1337c42c23aeead96750d", digestHex(hash));
}

TEST(ContentDigestTest, HashFileReadsTheWholeFile) {
  testutil::TempDir dir;
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    const std::string path = dir.Join(v.name);
    std::ofstream(path, std::ios::binary) << v.input;
    base::Result<UniqueFd> fd = OpenForReading(path);
    ASSERT_TRUE(testutil::Succeeded(fd));
    base::Result<Digest> digest = HashFile(fd->Get(), path);
    ASSERT_TRUE(testutil::Succeeded(digest));
    EXPECT_EQ(v.want, hex(*digest));
  }
}

}  // namespace
}  // namespace velt::platform
