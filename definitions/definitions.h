// The interface of the access control definitions: the longest names, the data of ACD and role
// handles, the process-wide ACD name map, what a token holds of one ACD (its roles and their
// privileges), and the internal operations of the ACD, role, mapping and privilege units that
// other units call. The well-known keys (the default ACD's name, the ACD type, ...) come with
// it from component/well_known.h.
//
// Everything here lives on host heaps (a handle's heap, a token's heap, or the process heap) and
// is used only under the component gate; nothing here locks. Operations marked "public frame
// without gate" run the standard frame but rely on the gate their caller holds.
#ifndef QX7SEC_DEFINITIONS_DEFINITIONS_H_
#define QX7SEC_DEFINITIONS_DEFINITIONS_H_

#include <cstddef>
#include <cstdint>

#include "component/trees.h"
#include "component/well_known.h"
#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"
#include "qx7sec/records.h"

namespace qx7sec {

// Longest names, terminator excluded.
inline constexpr std::size_t kMaxLongPrincipal = 276;
inline constexpr std::size_t kMaxShortPrincipal = 256;
// "%Y-%m-%d-%H.%M.%S"; the default ACD's is kDefaultACDIdentifier (component/well_known.h).
inline constexpr std::size_t kACDIdentifierLength = 19;

// ---- ACDs, roles (handle kinds 4 and 5) ----

struct ACDHandleData {
  SEC_Token token;
  const char16_t* long_principal;  // inside the token; null for the privileged token
  const char16_t* short_principal;
  ACDContents* content;  // null until read or started
  char struct_id[9];     // "ACD 1.0 "
  char16_t identifier[kACDIdentifierLength + 1];
  SEC_ACDData copy;  // the caller's record as last read or written
  // The generation of the ACD record (copy.Name, identifier) as this handle read or last wrote
  // it; an update of that record expects to find it still. 0: none read.
  uint64_t generation;
};

struct RoleHandleData {
  ACDHandleData* acd;
  RoleNode* role;  // the handle's own node, on the ACD handle's heap
};

// A node of the process-wide ACD name map (process heap, never freed).
struct ACDNameNode {
  ACDNameNode* prev;
  ACDNameNode* next;
  char16_t* name;
  char16_t* identifier;
};

// The name map's list header lives in the process block.
inline ListHeader<ACDNameNode>* ACDNameCache(SECProcessBlock* process) {
  return reinterpret_cast<ListHeader<ACDNameNode>*>(&process->acd_names);
}
static_assert(sizeof(ListHeader<ACDNameNode>) == sizeof(QX7ListHeader));

// ---- What a token holds of one ACD ----

// A role of an ACD that the token holds, and the principal or group it was found through.
struct MatchedRoleNode {
  MatchedRoleNode* prev;
  MatchedRoleNode* next;
  char16_t* role;
  char16_t* via;
};

// 256 privilege bits; privilege p is bit 0x80 >> (p % 8) of byte p / 8; bit 0 is "all".
// Privilege 256 has no bit among the 256, so it is held beside them: SecIntBuildMap sets
// kPrivilege256Granted when a held role grants it (or grants all) and kPrivilege256Denied when one
// denies it, both in the privilege map; the working map's word is not consulted. A denial wins.
struct PrivilegeMap {
  uint64_t words[4];
  uint32_t privilege_256;
};
inline constexpr uint32_t kPrivilege256Granted = 1;
inline constexpr uint32_t kPrivilege256Denied = 2;

// One ACD entry of a token: built by the token unit (access/secctokn.cpp) from the ACD's roles
// and privileges, read by the privilege check here.
struct ACDEntry {
  ACDEntry* prev;
  ACDEntry* next;
  char16_t* acd_name;
  ListHeader<MatchedRoleNode> roles;  // sorted by role name, each role once
  PrivilegeMap privileges;
};

// ---- What the definitions ask of the access layer above them ----

// The token and ACL operations that the definitions need: the opener's names for a new handle,
// a token's entry for an ACD, the flush of a token's caches after a change, and the first ACL of
// a new ACD. The access layer defines the one instance (access/secctokn.cpp), so that no unit
// here includes a header from above; each member is the operation its comment names, with the
// same frame, outcome and return code.
struct AccessServices {
  using PrincipalFn = SEC_RC(SEC_Token token, const char16_t** out_name);
  using FindACDsFn = SEC_RC(SEC_Token token, const char16_t* acd_name, ACDEntry** out_entry);
  using InvalidateFn = SEC_RC(SEC_Token token);
  using BuildInitialACLFn = SEC_RC(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                                   const SEC_ACLData* acl, ACLBody** out_body, char16_t* out_acd_id);

  PrincipalFn* long_principal;           // SecIntGetLongPrincipalPtr
  PrincipalFn* short_principal;          // SecIntGetShortPrincipalPtr
  FindACDsFn* find_acds;                 // SecIntFindACDs
  InvalidateFn* invalidate_cache;        // SecIntInvalidateCache
  BuildInitialACLFn* build_initial_acl;  // SecIntBuildInitialACL
};
extern const AccessServices kAccessServices;

}  // namespace qx7sec

// ---- Internal operations ----

// The ACD name map (definitions/seccacd.cpp). Internal frame. The name of the ACD stored under
// `identifier` (31 characters), and the identifier (20 characters) of the ACD named `name`; the
// map is consulted first unless `bypass_cache` is non-zero. No ACD stored under `identifier`
// names "(Default)"; a damaged record there is SECERR_DSS_DAMAGED, and a directory that cannot
// be read fails with its code.
SEC_RC SecIntGetACDMapName(QX7HostThreadBlock* thread, SECProcessBlock* process, char16_t* out_name /*31*/,
                           const char16_t* identifier, uint32_t bypass_cache);
SEC_RC SecIntGetACDMapId(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* name,
                         char16_t* out_identifier /*20*/, uint32_t bypass_cache);
int32_t ACDNameCompare(const void* key, const qx7sec::ACDNameNode* node);
int32_t ACDIdCompare(const void* key, const qx7sec::ACDNameNode* node);

// Roles (definitions/seccrole.cpp). Public frame without gate.
SEC_RC SecIntFindRole(SEC_Handle acd_handle, const char16_t* role_name);
int32_t RoleCompare(const void* key, const qx7sec::RoleNode* node);

// Principal-to-role mappings (definitions/seccptor.cpp). Internal frame.
SEC_RC SecIntDupPTORList(QX7HostThreadBlock* thread, SECProcessBlock* process, SECHandleEntry* entry,
                         qx7sec::ListHeader<qx7sec::MappingNode>* target,
                         const qx7sec::ListHeader<qx7sec::MappingNode>* source);
int32_t PTORCompare(const void* key, const qx7sec::MappingNode* node);

// Privileges (definitions/seccpriv.cpp). SecIntBuildMap: public frame without gate.
SEC_RC SecIntBuildMap(SEC_Handle role_handle, qx7sec::PrivilegeMap* map, qx7sec::PrivilegeMap* working);
uint32_t SecIntPrivCheck(SECProcessBlock* process, const qx7sec::PrivilegeSet* set, uint32_t privilege);

// One trace block (definitions/defs_trace.cpp): the ACD header ("ACD  - name timestamp updated-by
// description") and each role with its principals and groups.
SEC_RC SecIntTraceACD(QX7HostThreadBlock* thread, SECProcessBlock* process, const qx7sec::ACDHandleData* acd);

#endif  // QX7SEC_DEFINITIONS_DEFINITIONS_H_
