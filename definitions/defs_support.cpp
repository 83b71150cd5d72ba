// Shared checks and copies of the ACD, role, mapping and privilege units. See defs_support.h;
// all of it runs under the component gate.
#include "definitions/defs_support.h"

#include <algorithm>

#include "component/secchtbl.h"

namespace qx7sec::defs {

Reported ValidateACD(Frame& f, SEC_Handle handle, ACDHandle* out) {
  if (const Reported rc = ValidateHandle(f, SEC_HANDLE_ACD, handle, out)) return rc;
  if (out->data == nullptr) return f.Fail(SECERR_INVALID_HANDLE, "missing work area");
  return f.Done();
}

Reported ValidateRole(Frame& f, SEC_Handle handle, RoleHandle* out) {
  if (const Reported rc = ValidateHandle(f, SEC_HANDLE_ROLE, handle, out)) return rc;
  const RoleHandleData* role = out->data;
  if (role == nullptr || role->acd == nullptr || role->role == nullptr) {
    return f.Fail(SECERR_INVALID_HANDLE, "missing work area");
  }
  return f.Done();
}

ListHeader<RoleNode>* RoleList(ACDHandleData* acd) {
  return acd != nullptr && acd->content != nullptr ? &acd->content->roles : nullptr;
}

}  // namespace qx7sec::defs
