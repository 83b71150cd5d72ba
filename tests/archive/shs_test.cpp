// The archive's SHA-1 against the published vectors, the padding boundaries, and an independent
// implementation over every length around the block size.
#include <openssl/sha.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/seccshs.h"
#include "gtest/gtest.h"

namespace {

using qx7sec::archive::GetSHS;
using qx7sec::archive::kDigestBytes;

uint32_t MachineOrder() { return std::endian::native == std::endian::big ? 1u : 0u; }

std::string Hex(const uint8_t* digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < kDigestBytes; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::string Ours(const std::string& message) {
  uint8_t digest[kDigestBytes];
  GetSHS(message.data(), static_cast<uint32_t>(message.size()), digest, MachineOrder());
  return Hex(digest);
}

std::string Reference(const std::string& message) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  return Hex(digest);
}

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

TEST(ShsTest, PublishedVectors) {
  const Vector vectors[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
       "rst"
       "nopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {"one million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Vector& v : vectors) EXPECT_EQ(Ours(v.message), v.digest) << v.name;
}

// 55 bytes leave room for the count after the 0x80 byte; 56 to 63 push the count into a block of
// its own; 64 and 65 begin a second block.
TEST(ShsTest, PaddingBoundariesMatchAnIndependentImplementation) {
  for (size_t length : {55u, 56u, 63u, 64u, 65u}) {
    const std::string message(length, 'x');
    EXPECT_EQ(Ours(message), Reference(message)) << length << " bytes";
  }
  std::string message;
  for (size_t length = 0; length <= 300; ++length) {
    ASSERT_EQ(Ours(message), Reference(message)) << length << " bytes";
    message += static_cast<char>((length * 131 + 7) & 0xFF);
  }
}

TEST(ShsTest, TheHostBlockCarriesTheByteOrder) {
  QX7HostThreadBlock thread{};
  EXPECT_EQ(qx7sec::archive::HostByteOrder(&thread), MachineOrder()) << "no host block: the machine's order";
  uint8_t host_block[128] = {};
  thread.digest_block = host_block;
  for (const uint32_t word : {0x00000001u, 0xFFFFFFFEu, 0x80000001u}) {
    std::memcpy(host_block + 88, &word, sizeof(word));
    EXPECT_EQ(qx7sec::archive::HostByteOrder(&thread), word & 1u) << std::hex << word;
  }
}

// The flag is obeyed: the order that doesn't match the machine gives another digest.
TEST(ShsTest, TheWrongByteOrderGivesAnotherDigest) {
  uint8_t digest[kDigestBytes];
  GetSHS("abc", 3, digest, MachineOrder() ^ 1u);
  EXPECT_NE(Hex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
