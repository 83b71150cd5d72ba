// Return codes of the host's own services (environment, trace, memory, return heaps).
//
// Every service returns 0 on success. The non-zero codes below are the host's; the component
// passes them on or records them in the error area of the thread block, it never interprets them.
// The portable-string conversion has codes of its own (host/portable.h, 4101 and up).
#ifndef QX7HOST_HOST_CODES_H_
#define QX7HOST_HOST_CODES_H_

#include <cstdint>

namespace qx7host {

inline constexpr int32_t kHostOk = 0;
inline constexpr int32_t kHostBadArgument = 4001;      // a null or out-of-range argument
inline constexpr int32_t kHostNotRunning = 4002;       // no host is running in this process
inline constexpr int32_t kHostNoMemory = 4003;         // an allocation was refused
inline constexpr int32_t kHostBadGate = 4010;          // no such gate, or it was destroyed
inline constexpr int32_t kHostGateNotHeld = 4011;      // open by a thread that does not hold it
inline constexpr int32_t kHostGateAlreadyHeld = 4012;  // close by the thread that holds it
inline constexpr int32_t kHostBadBlock = 4020;         // release of a block the host did not give
inline constexpr int32_t kHostBadCodePage = 4030;      // a code page other than 0 and 65001
inline constexpr int32_t kHostUnmappable = 4031;       // a character the code page cannot hold
inline constexpr int32_t kHostMalformed = 4032;        // malformed source text
inline constexpr int32_t kHostTargetTooSmall = 4033;   // the converted text does not fit

}  // namespace qx7host

#endif  // QX7HOST_HOST_CODES_H_
