// The component's trace: the block mechanism (trace_block.h), the mask text, and the lines of an
// access-mask computation and of an ACL held in a FADS, sent through the host's trace services.
//
// They run the internal frame inside the caller's hold of the gate, use the calling thread's trace
// buffer and host thread block, and change nothing the caller's outcome depends on. Lines are
// formatted whatever the trace flags say and sent only under trace bit 4. The only state they
// change is the type of a pseudo-entry.
//
// A trace block is the lines of one operation (or of one mask computation) written into one
// buffer of kTraceBlockSize bytes from the host's memory services: the first line at the buffer's
// start, sent with "SL05"; then the first byte is cleared and every later line overwrites the one
// before at the second byte, sent with "NSEC_TRACELVL". When the host has no buffer to give, the
// block writes nothing anywhere and sends nothing.
//
// The mask computation's block spans several operations; access/access.h has MaskTrace, which
// holds it for the computing operation. The traces of handle data (tokens, ACDs, ACLs, FADS) are
// declared with that data, in the interface header of its folder, and written with the block
// writer of trace_block.h.
#ifndef QX7SEC_TRACE_SECCTRAC_H_
#define QX7SEC_TRACE_SECCTRAC_H_

#include <cstddef>
#include <cstdint>

#include "component/trees.h"
#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"

namespace qx7sec {

// Bytes of the buffer that holds one trace block.
inline constexpr uint32_t kTraceBlockSize = 32701;
// The header lines of the ACD, ACL and FADS traces go out whole, but the length they give the
// thread's trace buffer is at most this.
inline constexpr std::size_t kTraceHeaderLength = 100;

// An ACL held in a FADS, as the ACL traces name it: "table" (kACLOfTable) or "column" (any other
// sub-kind) and two names.
struct FADSACLTrace {
  uint8_t sub_kind;
  const char16_t* first_name;   // null is read as empty
  const char16_t* second_name;  // null is read as empty
  const ACLBody* body;
};

}  // namespace qx7sec

// The mask text, written into `place` (of `size` bytes, always terminated); returns its length.
// A non-zero mask: "<20 access letters> allowed by <role >source" ("denied " with its trailing
// blank when `allowed` is not 1; "role " only when `role` is non-zero). Mask 0: "No permissions
// allowed by <role >source". No frame.
int32_t SecIntTraslateMask(char* place, std::size_t size, uint32_t mask, uint8_t allowed,
                           const char16_t* source, uint32_t role);

// One block: the header of an ACL held in a FADS ("ACL for table|column first.second"), its
// default role access mask, then each deny and each grant entry.
SEC_RC SecIntTraceACL(QX7HostThreadBlock* thread, SECProcessBlock* process, const qx7sec::FADSACLTrace* acl);

// Opens the block of a mask computation: obtains the buffer, writes and sends "Using ACL of ...",
// and hands out the buffer and the write position (both null when the host had no buffer). The
// caller owns the buffer until it hands it to SecIntTraceAM (or releases it through MaskTrace).
SEC_RC SecIntTraceAMInit(QX7HostThreadBlock* thread, SECProcessBlock* process,
                         const qx7sec::FADSACLTrace* acl, char** out_buffer, char** out_position);

// One entry of a mask computation: its mask text, allowed when its type is 1, with "role " and its
// role name. An entry of type 0 is a pseudo-entry: traced as allowed without "role ", and its type
// becomes 1 (whether or not the line is sent). Does nothing without a write position.
SEC_RC SecIntTraceACE(QX7HostThreadBlock* thread, SECProcessBlock* process, qx7sec::ACERecord* ace,
                      char* buffer, char** position);

// Closes the block of a mask computation: "<mask> allowed by composite mask", sent with "SL05",
// then releases the buffer. Does nothing without a buffer.
SEC_RC SecIntTraceAM(QX7HostThreadBlock* thread, SECProcessBlock* process, uint32_t mask, char* buffer,
                     char* position);

#endif  // QX7SEC_TRACE_SECCTRAC_H_
