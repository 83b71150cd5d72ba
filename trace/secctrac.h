// The component's trace operations: readable lines about tokens, ACDs, ACLs, the steps of an
// access-mask computation, handles and mask-cache hits, sent through the host's trace services.
//
// They run the internal frame inside the caller's hold of the gate, use the calling thread's trace
// buffer and host thread block, and change nothing the caller's outcome depends on. Lines are
// formatted whatever the trace flags say and sent only under their bit (4 for detail lines, 5 for
// handle lines). The only state they change is two marks: a token's trace-pending flag and the
// type of a pseudo-entry.
//
// A trace block is the lines of one operation (or of one mask computation) written into one
// buffer of kTraceBlockSize bytes from the host's memory services: the first line at the buffer's
// start, sent with "SL05"; then the first byte is cleared and every later line overwrites the one
// before at the second byte, sent with "NSEC_TRACELVL". When the host has no buffer to give, the
// block writes nothing anywhere and sends nothing.
//
// The mask computation's block spans several operations; MaskTrace holds it for the computing
// operation:
//
//   qx7sec::MaskTrace trace(f.thread(), f.process());
//   if (f.Traces(SEC_TRACE_DETAIL)) trace.Begin(*acl);   // "Using ACL of type=..."
//   SecIntBuildMask(..., trace.buffer(), trace.position());   // each entry that counts
//   trace.PseudoEntry(u"owner", 0x70);
//   trace.Finish(mask);                                   // "... by composite mask"
#ifndef QX7SEC_TRACE_SECCTRAC_H_
#define QX7SEC_TRACE_SECCTRAC_H_

#include <cstddef>
#include <cstdint>

#include "component/model.h"
#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"

namespace qx7sec {

// Bytes of the buffer that holds one trace block.
inline constexpr uint32_t kTraceBlockSize = 32701;
// The header lines of the ACD, ACL and FADS traces go out whole, but the length they give the
// thread's trace buffer is at most this.
inline constexpr std::size_t kTraceHeaderLength = 100;

// The name the handle trace prints for a handle kind: "TOKEN", "FADS", "ACL", "ACD", "ROLE", and
// "Unknown" for any other kind.
const char* HandleKindName(uint32_t kind);

// An ACL held in a FADS, as the ACL traces name it: "table" (kACLOfTable) or "column" (any other
// sub-kind) and two names.
struct FADSACLTrace {
  uint8_t sub_kind;
  const char16_t* first_name;   // null is read as empty
  const char16_t* second_name;  // null is read as empty
  const ACLBody* body;
};

// The trace block of one access-mask computation, from its header to its composite mask, held by
// the computing operation. Every member does nothing while no block is open (Begin not called, or
// the host had no buffer). A block still open when the holder goes is released unsent.
class MaskTrace {
 public:
  MaskTrace(QX7HostThreadBlock* thread, SECProcessBlock* process) : thread_(thread), process_(process) {}
  MaskTrace(const MaskTrace&) = delete;
  MaskTrace& operator=(const MaskTrace&) = delete;
  ~MaskTrace();

  // Opens the block with "Using ACL of ..." (SecIntTraceAMInit).
  void Begin(const ACLHandleData& acl);
  void Begin(const FADSACLTrace& acl);
  // A step of the computation that no ACE of the ACL stands for ("owner", "default role access
  // mask", "template ACL"), traced as an allowed entry without "role ".
  void PseudoEntry(const char16_t* label, SEC_AccessMask mask);
  // Closes the block with "<mask> allowed by composite mask" (SecIntTraceAM) and releases it.
  void Finish(SEC_AccessMask mask);

  // The two trace arguments that SecIntBuildMask hands on to SecIntTraceACE.
  char* buffer() const { return buffer_; }
  char** position() { return &position_; }

 private:
  QX7HostThreadBlock* thread_;
  SECProcessBlock* process_;
  char* buffer_ = nullptr;
  char* position_ = nullptr;
};

}  // namespace qx7sec

// The mask text, written into `place` (of `size` bytes, always terminated); returns its length.
// A non-zero mask: "<20 access letters> allowed by <role >source" ("denied " with its trailing
// blank when `allowed` is not 1; "role " only when `role` is non-zero). Mask 0: "No permissions
// allowed by <role >source". No frame.
int32_t SecIntTraslateMask(char* place, std::size_t size, uint32_t mask, uint8_t allowed,
                           const char16_t* source, uint32_t role);

// Prints the token in full ("User list" and its names, then per ACD entry its matched roles) as one
// block, but only while its trace-pending flag is set, and clears the flag (whatever bit 4 says).
// Fails only when `token` is not a token handle: class 4, "Access Token validation failed".
SEC_RC SecIntTraceToken(QX7HostThreadBlock* thread, SECProcessBlock* process, SEC_Token token);

// One block: the ACD header ("ACD  - name timestamp updated-by description") and each role with
// its principals and groups.
SEC_RC SecIntTraceACD(QX7HostThreadBlock* thread, SECProcessBlock* process, const qx7sec::ACDHandleData* acd);

// One block: the ACL header, its default role access mask, then each deny and each grant entry.
SEC_RC SecIntTraceACL(QX7HostThreadBlock* thread, SECProcessBlock* process, const qx7sec::ACLHandleData* acl);
SEC_RC SecIntTraceACL(QX7HostThreadBlock* thread, SECProcessBlock* process, const qx7sec::FADSACLTrace* acl);

// The FADS of an open FADS handle: one block with the header ("FADS - prefix.name timestamp
// updated-by description") and each table and column with its ACL state; then the table default
// ACL, the column default ACL of the first table, and each unique table and column ACL, each as
// an ACL trace of its own ("No table default ACL" and "No column default ACL for table ..." as
// single trace points when those are missing).
SEC_RC SecIntTraceFADS(QX7HostThreadBlock* thread, SECProcessBlock* process,
                       const qx7sec::FADSHandleData* fads);

// Opens the block of a mask computation: obtains the buffer, writes and sends "Using ACL of ...",
// and hands out the buffer and the write position (both null when the host had no buffer). The
// caller owns the buffer until it hands it to SecIntTraceAM (or releases it through MaskTrace).
SEC_RC SecIntTraceAMInit(QX7HostThreadBlock* thread, SECProcessBlock* process,
                         const qx7sec::ACLHandleData* acl, char** out_buffer, char** out_position);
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

// A mask-cache hit, as a block in a buffer of its own: "Object type=%c %S.%S found in cache" and the
// cached mask, both sent with "SL05".
SEC_RC SecIntTraceCacheMask(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* prefix,
                            const qx7sec::ObjectCacheNode* node);

// Under trace bit 5 only: "<kind name> handle <handle as %#.8x> allocated" (`allocated` non-zero)
// or "... deallocated" (0), sent as an "SL06" trace point. Always succeeds.
SEC_RC SecIntTraceHandle(QX7HostThreadBlock* thread, SECProcessBlock* process, uint32_t handle,
                         uint32_t allocated);

#endif  // QX7SEC_TRACE_SECCTRAC_H_
