// SHA-1 (FIPS 180-1), written out step by step: the eighty steps of the compression are unrolled,
// the message is read in place and the one block buffer lives on the stack.
#include "archive/seccshs.h"

#include <bit>
#include <cstring>

namespace qx7sec::archive {

namespace {

constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t Choice(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
constexpr uint32_t Parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
constexpr uint32_t Majority(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

constexpr uint32_t kRound1 = 0x5A827999u;
constexpr uint32_t kRound2 = 0x6ED9EBA1u;
constexpr uint32_t kRound3 = 0x8F1BBCDCu;
constexpr uint32_t kRound4 = 0xCA62C1D6u;

}  // namespace

// The message schedule is kept as a ring of sixteen words: word t for t >= 16 replaces word t - 16.
#define QX7_SHS_W(t) \
  (w[(t)&15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// One step: e takes the new word, b is rotated by thirty; the caller rotates the names.
#define QX7_SHS_STEP(a, b, c, d, e, f, k, word) \
  e += Rotl(a, 5) + f(b, c, d) + (k) + (word);  \
  b = Rotl(b, 30)
#define QX7_SHS_FIVE_FIRST(t, f, k)              \
  QX7_SHS_STEP(a, b, c, d, e, f, k, w[(t)]);     \
  QX7_SHS_STEP(e, a, b, c, d, f, k, w[(t) + 1]); \
  QX7_SHS_STEP(d, e, a, b, c, f, k, w[(t) + 2]); \
  QX7_SHS_STEP(c, d, e, a, b, f, k, w[(t) + 3]); \
  QX7_SHS_STEP(b, c, d, e, a, f, k, w[(t) + 4])
#define QX7_SHS_FIVE(t, f, k)                            \
  QX7_SHS_STEP(a, b, c, d, e, f, k, QX7_SHS_W(t));       \
  QX7_SHS_STEP(e, a, b, c, d, f, k, QX7_SHS_W((t) + 1)); \
  QX7_SHS_STEP(d, e, a, b, c, f, k, QX7_SHS_W((t) + 2)); \
  QX7_SHS_STEP(c, d, e, a, b, f, k, QX7_SHS_W((t) + 3)); \
  QX7_SHS_STEP(b, c, d, e, a, f, k, QX7_SHS_W((t) + 4))

void SHSTransform(uint32_t state[5], const uint32_t block[16]) {
  uint32_t w[16];
  std::memcpy(w, block, sizeof(w));
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

  QX7_SHS_FIVE_FIRST(0, Choice, kRound1);
  QX7_SHS_FIVE_FIRST(5, Choice, kRound1);
  QX7_SHS_FIVE_FIRST(10, Choice, kRound1);
  QX7_SHS_STEP(a, b, c, d, e, Choice, kRound1, w[15]);
  QX7_SHS_STEP(e, a, b, c, d, Choice, kRound1, QX7_SHS_W(16));
  QX7_SHS_STEP(d, e, a, b, c, Choice, kRound1, QX7_SHS_W(17));
  QX7_SHS_STEP(c, d, e, a, b, Choice, kRound1, QX7_SHS_W(18));
  QX7_SHS_STEP(b, c, d, e, a, Choice, kRound1, QX7_SHS_W(19));

  QX7_SHS_FIVE(20, Parity, kRound2);
  QX7_SHS_FIVE(25, Parity, kRound2);
  QX7_SHS_FIVE(30, Parity, kRound2);
  QX7_SHS_FIVE(35, Parity, kRound2);

  QX7_SHS_FIVE(40, Majority, kRound3);
  QX7_SHS_FIVE(45, Majority, kRound3);
  QX7_SHS_FIVE(50, Majority, kRound3);
  QX7_SHS_FIVE(55, Majority, kRound3);

  QX7_SHS_FIVE(60, Parity, kRound4);
  QX7_SHS_FIVE(65, Parity, kRound4);
  QX7_SHS_FIVE(70, Parity, kRound4);
  QX7_SHS_FIVE(75, Parity, kRound4);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

#undef QX7_SHS_FIVE
#undef QX7_SHS_FIVE_FIRST
#undef QX7_SHS_STEP
#undef QX7_SHS_W

void longReverse(uint32_t* buffer, uint32_t byte_count, uint32_t big_endian_host) {
  if ((big_endian_host & 1u) != 0) return;
  for (uint32_t i = 0; i < byte_count / 4; ++i) {
    const uint32_t v = buffer[i];
    buffer[i] = (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
  }
}

void GetSHS(const void* data, uint32_t length, uint8_t digest[kDigestBytes], uint32_t big_endian_host) {
  uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  // The message length in bits, as two words.
  uint32_t count_low = 0, count_high = 0;
  count_low += length << 3;
  if (count_low < (length << 3)) ++count_high;
  count_high += length >> 29;

  uint32_t block[16];
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t left = length;
  for (; left >= 64; left -= 64, bytes += 64) {
    std::memcpy(block, bytes, 64);
    longReverse(block, 64, big_endian_host);
    SHSTransform(state, block);
  }

  // The tail, the 0x80 byte, and the padding: when fewer than 8 bytes remain after the 0x80 byte,
  // the count goes into a block of its own.
  auto* tail = reinterpret_cast<uint8_t*>(block);
  if (left > 0) std::memcpy(tail, bytes, left);
  tail[left++] = 0x80;
  if (left > 56) {
    std::memset(tail + left, 0, 64 - left);
    longReverse(block, 64, big_endian_host);
    SHSTransform(state, block);
    std::memset(tail, 0, 56);
  } else {
    std::memset(tail + left, 0, 56 - left);
  }
  longReverse(block, 56, big_endian_host);
  block[14] = count_high;
  block[15] = count_low;
  SHSTransform(state, block);

  longReverse(state, kDigestBytes, big_endian_host);
  std::memcpy(digest, state, kDigestBytes);
}

uint32_t HostByteOrder(const QX7HostThreadBlock* thread) {
  if (thread != nullptr && thread->digest_block != nullptr) {
    uint32_t word = 0;
    std::memcpy(&word, static_cast<const uint8_t*>(thread->digest_block) + 88, sizeof(word));
    return word & 1u;
  }
  return std::endian::native == std::endian::big ? 1u : 0u;
}

}  // namespace qx7sec::archive
