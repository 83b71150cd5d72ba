// What the ACL units share (stored ACLs, in-memory entries, the mask computation): their source
// name, bounded copies into the fixed fields of the records, the token and ACL-handle checks
// that open their operations, and calls of the component's own entry points.
//
// Used only inside operations that hold the component gate (or whose caller holds it).
#ifndef QX7SEC_ACCESS_SECCACL_INTERNAL_H_
#define QX7SEC_ACCESS_SECCACL_INTERNAL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "access/access.h"
#include "component/binding.h"
#include "component/frame.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "component/wide_text.h"
#include "qx7sec/codes.h"

namespace qx7sec::acl {

inline constexpr const char* kSource = "SECCACL.c";

// The mask bits that an ACL can give; every stored mask keeps only these.
inline constexpr SEC_AccessMask kAllRights = 127;

inline constexpr char16_t kEmptyText[] = u"";

// The token check of a public operation: the privileged token passes, any other must be a token
// handle. Returns 0 or the code it reported (class 4, "Access Token validation failed").
inline int16_t CheckToken(Frame& f, SEC_Token token, TokenData** out_data = nullptr) {
  if (token == SEC_PRIVILEGED_TOKEN) return 0;
  void* data = nullptr;
  if (const SEC_RC rc =
          SecIntValidateHandle(f.thread(), f.process(), SEC_HANDLE_TOKEN, token, nullptr, &data);
      rc != 0) {
    return f.CalleeFailed(rc, "Access Token validation failed");
  }
  if (out_data != nullptr) *out_data = static_cast<TokenData*>(data);
  return 0;
}

// Validates an ACL handle and hands out its entry and data. Returns 0 or the code it reported
// (class 4, "Security Handle validation failed"). The data may still be null.
inline int16_t CheckACLHandle(Frame& f, SEC_Handle handle, SECHandleEntry** out_entry,
                              ACLHandleData** out_data) {
  void* data = nullptr;
  if (const SEC_RC rc =
          SecIntValidateHandle(f.thread(), f.process(), SEC_HANDLE_ACL, handle, out_entry, &data);
      rc != 0) {
    return f.CalleeFailed(rc, "Security Handle validation failed");
  }
  *out_data = static_cast<ACLHandleData*>(data);
  return 0;
}

// The first steps of opening a handle of `kind` whose data names its opener: a handle-table entry
// under the token (the privileged token has no entry: index -1), the handle data on the entry's
// own heap (allocated under `requester`), and the data's token and principal names. Returns 0 or
// the code it reported; `entry` frees everything again when the open fails later.
template <class Data>
int16_t OpenHandleData(Frame& f, HeldTableEntry& entry, uint8_t kind, SEC_Token token, const char* requester,
                       Data** out_data) {
  if (const SEC_RC rc = entry.Allocate(kind, HandleIndex(token)); rc != 0) {
    return f.CalleeFailed(rc, "SecIntAllocHandleTableEntry");
  }
  Data* data = nullptr;
  if (const SEC_RC rc = HeapAllocate(f, entry.get()->heap, requester, &data); rc != 0) {
    return f.CalleeFailed(rc, "SecIntHeapAlloc");
  }
  entry.get()->data = data;
  data->token = token;
  data->long_principal = kEmptyText;
  data->short_principal = kEmptyText;
  if (const SEC_RC rc = SecIntGetLongPrincipalPtr(token, &data->long_principal); rc != 0) {
    return f.CalleeFailed(rc, "SecIntGetLongPrincipalPtr");
  }
  if (const SEC_RC rc = SecIntGetShortPrincipalPtr(token, &data->short_principal); rc != 0) {
    return f.CalleeFailed(rc, "SecIntGetShortPrincipalPtr");
  }
  *out_data = data;
  return 0;
}

}  // namespace qx7sec::acl

// Compares a role name (the key) with the role of a node of a token's matched-role list, by
// the host's wide compare: 0 when they are equal. The mask builder finds an entry's role with it.
int32_t MaskCompare(const void* key, const qx7sec::MatchedRoleNode* node);

#endif  // QX7SEC_ACCESS_SECCACL_INTERNAL_H_
