// The archive's digest: SHA-1 over a buffer already in memory, in one call, without allocation.
// The archive's fingerprints are its only use; nothing else in the component hashes.
#ifndef QX7SEC_ARCHIVE_SECCSHS_H_
#define QX7SEC_ARCHIVE_SECCSHS_H_

#include <cstdint>

#include "qx7sec/host_blocks.h"

namespace qx7sec::archive {

inline constexpr uint32_t kDigestBytes = 20;

// Writes the 20-byte SHA-1 digest of `length` bytes at `data` to `digest`. `big_endian_host` has
// bit 0 set when the machine stores 32-bit words most-significant byte first; passing the wrong
// flag is the caller's error.
void GetSHS(const void* data, uint32_t length, uint8_t digest[kDigestBytes], uint32_t big_endian_host);

// One compression of a 64-byte block, held as sixteen big-endian words, into the five chaining words.
void SHSTransform(uint32_t state[5], const uint32_t block[16]);

// On a machine that stores words least-significant byte first (`big_endian_host` bit 0 clear),
// reverses the bytes of each of the byte_count / 4 words at `buffer`, in place; else does nothing.
void longReverse(uint32_t* buffer, uint32_t byte_count, uint32_t big_endian_host);

// The byte-order flag for GetSHS: bit 0 of the word at 88 of the host block that the thread block
// points to at 696. A host that supplies no such block gets the machine's own order.
uint32_t HostByteOrder(const QX7HostThreadBlock* thread);

}  // namespace qx7sec::archive

#endif  // QX7SEC_ARCHIVE_SECCSHS_H_
