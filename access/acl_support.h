// What the ACL units share (stored ACLs, in-memory entries, the mask computation): their source
// name, bounded copies into the fixed fields of the records, the token and ACL-handle checks
// that open their operations, the right to name an ACD, and calls of the component's own entry
// points.
//
// Used only inside operations that hold the component gate (or whose caller holds it).
#ifndef QX7SEC_ACCESS_ACL_SUPPORT_H_
#define QX7SEC_ACCESS_ACL_SUPPORT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "access/access.h"
#include "component/access_check.h"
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

// An open ACL handle that holds an ACL (ValidateHandle), refused as class 2
// SECERR_INVALID_HANDLE "missing work area" when it holds none. Returns 0 or the code it
// reported.
inline Reported OpenACL(Frame& f, SEC_Handle handle, ValidHandle<ACLHandleData>* out) {
  if (const Reported rc = ValidateHandle(f, SEC_HANDLE_ACL, handle, out)) return rc;
  if (out->data == nullptr || out->data->body == nullptr) {
    return f.Fail(SECERR_INVALID_HANDLE, "missing work area");
  }
  return f.Done();
}

// The first steps of opening a handle of `kind` whose data names its opener: a handle-table entry
// under the token (the privileged token has no entry: index -1), the handle data on the entry's
// own heap (allocated under `requester`), and the data's token and principal names. Returns 0 or
// the code it reported; `entry` frees everything again when the open fails later.
template <class Data>
Reported OpenHandleData(Frame& f, HeldTableEntry& entry, uint8_t kind, SEC_Token token, const char* requester,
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
  return f.Done();
}

// Naming the ACD `acd_name` in an ACL needs Rd on that ACD (checked as CheckAccess checks, with
// `token`): an ACL that names an ACD takes part in that ACD's administration (its scans, its
// renames), so nobody may tie an ACD to an ACL it cannot even read. "(Default)" needs no right:
// every new FADS's ACL names it, and everyone may protect an object. Returns 0 or the code it
// reported.
inline Reported CheckACDNamed(Frame& f, SEC_Token token, const char16_t* acd_name) {
  if (View(acd_name) == kDefaultACDName) return f.Done();
  return CheckAccess(f, token, kACDType, kACDPrefix, acd_name, SEC_ACCESS_READ);
}

}  // namespace qx7sec::acl

// Compares a role name (the key) with the role of a node of a token's matched-role list, by
// the host's wide compare: 0 when they are equal. The mask builder finds an entry's role with it.
int32_t MaskCompare(const void* key, const qx7sec::MatchedRoleNode* node);

#endif  // QX7SEC_ACCESS_ACL_SUPPORT_H_
