// The security model's in-memory records and the internal operations its units call across
// each other: the data of ACD, role, ACL and token handles, a token's ACD entries and mask
// cache, and the process-wide ACD name map.
//
// Everything here lives on host heaps (a handle's heap, a token's heap, or the process heap) and
// is used only under the component gate; nothing here locks. Operations marked "public frame
// without gate" run the standard frame but rely on the gate their caller holds.
#ifndef QX7SEC_COMPONENT_MODEL_H_
#define QX7SEC_COMPONENT_MODEL_H_

#include <cstdint>
#include <iterator>

#include "component/trees.h"
#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"
#include "qx7sec/records.h"

namespace qx7sec {

// Longest names, terminator excluded.
inline constexpr std::size_t kMaxLongPrincipal = 276;
inline constexpr std::size_t kMaxShortPrincipal = 256;
inline constexpr std::size_t kACDIdentifierLength = 19;  // "%Y-%m-%d-%H.%M.%S"; "*" is the default

inline constexpr char16_t kDefaultACDName[] = u"(Default)";
inline constexpr char16_t kACDPrefix[] = u"S_QRX_ACD";        // ACLs that protect ACDs
inline constexpr char16_t kTemplatePrefix[] = u"S_QRX_DFLT";  // the template ACL
inline constexpr char kACDType = '+';
inline constexpr char kFADSType = '*';
inline constexpr char kTemplateType = '=';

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

// ---- ACLs (handle kind 3) ----

inline constexpr uint8_t kACLStandAlone = 1;
inline constexpr uint8_t kACLOfTable = 2;
inline constexpr uint8_t kACLOfColumn = 3;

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

// ---- FADS (handle kind 2) ----

inline constexpr std::size_t kACDNameCapacity = 32;  // an ACD name and its terminator, with room to spare

struct FADSHandleData {
  SEC_Token token;
  const char16_t* long_principal;  // inside the token; empty for the privileged token
  const char16_t* short_principal;
  char16_t acd_name[kACDNameCapacity];  // the ACD of the FADS's own ACL; empty for a new FADS
  FADSContents* contents;               // on the handle's heap, never null once opened
  char struct_id[9];                    // "FADS1.0 "
  SEC_FADSData copy;                    // the caller's record as last read or stored
  // The stored FADS this handle read or last stored, and that object's generation then; an
  // update of the same FADS expects to find it still. Empty and 0: none.
  char16_t stored_prefix[std::size(SEC_FADSData{}.Prefix)];
  char16_t stored_name[std::size(SEC_FADSData{}.Name)];
  uint64_t generation;
};

// ---- Tokens (handle kind 1) ----

// A name of the token: the long principal name first, then its groups.
struct NameNode {
  NameNode* prev;
  NameNode* next;
  char16_t* name;
};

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

struct ACDEntry {
  ACDEntry* prev;
  ACDEntry* next;
  char16_t* acd_name;
  ListHeader<MatchedRoleNode> roles;  // sorted by role name, each role once
  PrivilegeMap privileges;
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
// Defined by the token unit; they mirror the lists exactly and are emptied with them.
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

}  // namespace qx7sec

// ---- Internal operations that the model's units call across each other ----

// ACDs (definitions/seccacd.cpp). Internal frame.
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

// ACLs and masks (access/seccacl.cpp). Internal frame unless said otherwise.
SEC_RC SecIntIdxACE(QX7HostThreadBlock* thread, SECProcessBlock* process,
                    const qx7sec::ListHeader<qx7sec::ACENode>* list, RDB_MEM_HANDLE heap,
                    SEC_ACEDataList** out_first);
SEC_RC SecIntCreateInitialACL(QX7HostThreadBlock* thread, SECProcessBlock* process, SEC_ACLData* acl);
// The first ACL of a new object, built on `heap` but not stored: the record's owner and, for an
// ACD, every right for its administrators. *out_acd_id (20 characters) receives the identifier
// under which it names its ACD: "*" for an ACD's own ACL and for an ACD that is not stored.
SEC_RC SecIntBuildInitialACL(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                             const SEC_ACLData* acl, qx7sec::ACLBody** out_body, char16_t* out_acd_id);
SEC_RC SecIntDupACL(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                    const qx7sec::ACLBody* source, qx7sec::ACLBody** out_copy);
SEC_RC SecIntDupACEList(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap,
                        qx7sec::ListHeader<qx7sec::ACENode>* target,
                        const qx7sec::ListHeader<qx7sec::ACENode>* source);
int32_t ACECompare(const void* key, const qx7sec::ACENode* node);
// The mask of a real token on an object: SECERR_NOT_FOUND with 127 when the object has no ACL.
// Public frame without gate.
SEC_RC SecIntGetAM(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                   SEC_AccessMask* out_mask);
// The trace arguments are the block buffer and write position of the computation's trace
// (MaskTrace); each entry that counts is traced through them under bit 4. Null: no trace.
SEC_RC SecIntBuildMask(QX7HostThreadBlock* thread, SECProcessBlock* process,
                       const qx7sec::ListHeader<qx7sec::MatchedRoleNode>* roles,
                       qx7sec::ListHeader<qx7sec::ACENode>* aces, SEC_AccessMask* out_mask,
                       char* trace_buffer = nullptr, char** trace_position = nullptr);

// Tokens and caches (access/secctokn.cpp). Public frame without gate.
SEC_RC SecIntGetLongPrincipalPtr(SEC_Token token, const char16_t** out_name);
SEC_RC SecIntGetShortPrincipalPtr(SEC_Token token, const char16_t** out_name);
SEC_RC SecIntFindACDs(SEC_Token token, const char16_t* acd_name, qx7sec::ACDEntry** out_entry);
SEC_RC SecIntInvalidateCache(SEC_Token token);
int32_t ACDsCompare(const void* key, const qx7sec::ACDEntry* node);
int32_t NamesCompare(const void* key, const qx7sec::NameNode* node);
int32_t MatchedRoleCompare(const void* key, const qx7sec::MatchedRoleNode* node);  // NamesCompare on roles
int32_t PfxCompare(const void* key, const qx7sec::PrefixCacheNode* node);
struct ObjectKey {
  char type;
  const char16_t* name;
};
int32_t AECompare(const void* key /*ObjectKey*/, const qx7sec::ObjectCacheNode* node);

#endif  // QX7SEC_COMPONENT_MODEL_H_
