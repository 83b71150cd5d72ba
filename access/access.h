// The interface of access control: the data of ACL and token handles, a token's names and mask
// cache, the internal operations of the ACL, entry, mask, token and check units that other units
// call, and the trace of what they hold and compute.
//
// Everything here lives on host heaps (a handle's heap or a token's heap) and is used only under
// the component gate; nothing here locks. Operations marked "public frame without gate" run the
// standard frame but rely on the gate their caller holds.
#ifndef QX7SEC_ACCESS_ACCESS_H_
#define QX7SEC_ACCESS_ACCESS_H_

#include <cstdint>

#include "component/frame.h"
#include "component/trees.h"
#include "definitions/definitions.h"
#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"
#include "qx7sec/records.h"
#include "trace/secctrac.h"

namespace qx7sec {

// ---- ACLs (handle kind 3) ----

struct ACLHandleData {
  SEC_Token token;
  const char16_t* long_principal;  // empty for the privileged token
  const char16_t* short_principal;
  ACLBody* body;
  uint8_t sub_kind;   // kACLStandAlone, kACLOfTable, kACLOfColumn
  char struct_id[9];  // "ACL 1.0 "
  char16_t acd_id[kACDIdentifierLength + 1];
  SEC_ACLData copy;
  // The generation of the stored ACL of copy's key as this handle read or last wrote it; an
  // update of that ACL expects to find it still. 0: none read.
  uint64_t generation;
};

// ---- Tokens (handle kind 1) ----

// A name of the token: the long principal name first, then its groups.
struct NameNode {
  NameNode* prev;
  NameNode* next;
  char16_t* name;
};

struct ObjectCacheNode {
  ObjectCacheNode* prev;
  ObjectCacheNode* next;
  uint32_t type;  // the object type character
  char16_t* name;
  uint32_t mask;
};

struct PrefixCacheNode {
  PrefixCacheNode* prev;
  PrefixCacheNode* next;
  char16_t* prefix;
  ListHeader<ObjectCacheNode> objects;  // newest first
};

// Indexes over a token's lists, on the token's heap, so that a hit does not walk the lists.
// Defined by the token cache (access/token_cache.h); they mirror the lists exactly and are
// emptied with them.
struct TokenIndexes;

struct TokenData {
  ListHeader<NameNode> names;
  ListHeader<ACDEntry> acds;             // in the order they were built
  ListHeader<PrefixCacheNode> prefixes;  // the mask cache, newest first
  const char16_t* long_principal;
  const char16_t* short_principal;  // points into the long name
  uint32_t privileged;
  uint32_t trace_pending;
  TokenIndexes* indexes;
};

// ---- The trace of a mask computation ----

// The trace block of one access-mask computation, from its header to its composite mask, held by
// the computing operation. Every member does nothing while no block is open (Begin not called, or
// the host had no buffer). A block still open when the holder goes is released unsent.
//
//   qx7sec::MaskTrace trace(f.thread(), f.process());
//   if (f.Traces(SEC_TRACE_DETAIL)) trace.Begin(*acl);   // "Using ACL of type=..."
//   SecIntBuildMask(..., trace.buffer(), trace.position());   // each entry that counts
//   trace.PseudoEntry(u"owner", 0x70);
//   trace.Finish(mask);                                   // "... by composite mask"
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

// ---- Internal operations ----

// ACLs (access/seccacl.cpp). Internal frame.
SEC_RC SecIntCreateInitialACL(QX7HostThreadBlock* thread, SECProcessBlock* process, SEC_ACLData* acl);
// The first ACL of a new object, built on `heap` but not stored: the record's owner and, for an
// ACD, every right for its administrators. *out_acd_id (20 characters) receives the identifier
// under which it names its ACD: "*" for an ACD's own ACL and for an ACD that is not stored. An
// ACD that cannot be looked up (a damaged record, a directory that cannot be read) fails the call.
SEC_RC SecIntBuildInitialACL(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                             const SEC_ACLData* acl, qx7sec::ACLBody** out_body, char16_t* out_acd_id);

// Access control entries (access/seccace.cpp). Internal frame.
SEC_RC SecIntIdxACE(QX7HostThreadBlock* thread, SECProcessBlock* process,
                    const qx7sec::ListHeader<qx7sec::ACENode>* list, RDB_MEM_HANDLE heap,
                    SEC_ACEDataList** out_first);
SEC_RC SecIntDupACL(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                    const qx7sec::ACLBody* source, qx7sec::ACLBody** out_copy);
SEC_RC SecIntDupACEList(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                        qx7sec::ListHeader<qx7sec::ACENode>* target,
                        const qx7sec::ListHeader<qx7sec::ACENode>* source);
int32_t ACECompare(const void* key, const qx7sec::ACENode* node);

// Masks (access/seccmask.cpp).
namespace qx7sec {
// The one rule by which an ACL gives rights to the holder of `roles` (a token's roles in the ACL's
// ACD), for stored ACLs and the ACLs held in a FADS alike: the grant entries of the held roles,
// or the default role access mask when they give nothing, minus their deny entries, cut to the
// seven rights. Each entry that counts, and the default mask when it applies, goes to `trace`.
// Returns 0, or the code it reported (class 4 "SecIntBuildMask").
Reported ACLMask(Frame& f, const ListHeader<MatchedRoleNode>* roles, ACLBody& acl, MaskTrace& trace,
                 SEC_AccessMask* out_mask);
}  // namespace qx7sec
// The mask of a real token on an object: SECERR_NOT_FOUND with 127 when the object has no ACL.
// Public frame without gate.
SEC_RC SecIntGetAM(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                   SEC_AccessMask* out_mask);
// Internal frame. The trace arguments are the block buffer and write position of the
// computation's trace (MaskTrace); each entry that counts is traced through them under bit 4.
// Null: no trace.
SEC_RC SecIntBuildMask(QX7HostThreadBlock* thread, SECProcessBlock* process,
                       const qx7sec::ListHeader<qx7sec::MatchedRoleNode>* roles,
                       qx7sec::ListHeader<qx7sec::ACENode>* aces, SEC_AccessMask* out_mask,
                       char* trace_buffer = nullptr, char** trace_position = nullptr);

// Tokens (access/secctokn.cpp). Public frame without gate.
SEC_RC SecIntGetLongPrincipalPtr(SEC_Token token, const char16_t** out_name);
SEC_RC SecIntGetShortPrincipalPtr(SEC_Token token, const char16_t** out_name);
SEC_RC SecIntFindACDs(SEC_Token token, const char16_t* acd_name, qx7sec::ACDEntry** out_entry);
int32_t ACDsCompare(const void* key, const qx7sec::ACDEntry* node);
int32_t NamesCompare(const void* key, const qx7sec::NameNode* node);
int32_t MatchedRoleCompare(const void* key, const qx7sec::MatchedRoleNode* node);  // NamesCompare on roles
int32_t PfxCompare(const void* key, const qx7sec::PrefixCacheNode* node);
struct ObjectKey {
  char type;
  const char16_t* name;
};
int32_t AECompare(const void* key /*ObjectKey*/, const qx7sec::ObjectCacheNode* node);

// The mask cache (access/secccheck.cpp). Public frame without gate.
SEC_RC SecIntInvalidateCache(SEC_Token token);

// ---- Traces (access/access_trace.cpp), each one block ----

// Prints the token in full ("User list" and its names, then per ACD entry its matched roles) as one
// block, but only while its trace-pending flag is set, and clears the flag (whatever bit 4 says).
// Fails only when `token` is not a token handle: class 4, "Access Token validation failed".
SEC_RC SecIntTraceToken(QX7HostThreadBlock* thread, SECProcessBlock* process, SEC_Token token);

// The ACL header, its default role access mask, then each deny and each grant entry.
SEC_RC SecIntTraceACL(QX7HostThreadBlock* thread, SECProcessBlock* process, const qx7sec::ACLHandleData* acl);

// Opens the block of a mask computation on a stand-alone ACL: "Using ACL of type=...".
SEC_RC SecIntTraceAMInit(QX7HostThreadBlock* thread, SECProcessBlock* process,
                         const qx7sec::ACLHandleData* acl, char** out_buffer, char** out_position);

// A mask-cache hit, as a block in a buffer of its own: "Object type=%c %S.%S found in cache" and the
// cached mask, both sent with "SL05".
SEC_RC SecIntTraceCacheMask(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* prefix,
                            const qx7sec::ObjectCacheNode* node);

#endif  // QX7SEC_ACCESS_ACCESS_H_
