// The component's trace operations: readable lines about its objects, sent through the host's
// trace services when the call's trace flags ask for them. For now the handle lines.
//
// They run the internal frame inside the caller's hold of the gate, use the calling thread's trace
// buffer and change nothing the caller's outcome depends on.
#ifndef QX7SEC_TRACE_SECCTRAC_H_
#define QX7SEC_TRACE_SECCTRAC_H_

#include <cstdint>

#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"

namespace qx7sec {

// The name the handle trace prints for a handle kind: "TOKEN", "FADS", "ACL", "ACD", "ROLE", and
// "Unknown" for any other kind.
const char* HandleKindName(uint32_t kind);

}  // namespace qx7sec

// Under trace bit 5 only: "<kind name> handle <handle as %#.8x> allocated" (`allocated` non-zero)
// or "... deallocated" (0), sent as an "SL06" trace point. Always succeeds.
SEC_RC SecIntTraceHandle(QX7HostThreadBlock* thread, SECProcessBlock* process, uint32_t handle,
                         uint32_t allocated);

#endif  // QX7SEC_TRACE_SECCTRAC_H_
