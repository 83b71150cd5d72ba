// Shared checks and copies of the ACD, role, mapping and privilege units. See defs_support.h;
// all of it runs under the component gate.
#include "definitions/defs_support.h"

#include <algorithm>

#include "component/secchtbl.h"

namespace qx7sec::defs {

int16_t CheckToken(Frame& f, SEC_Token token) {
  if (token == SEC_PRIVILEGED_TOKEN) return 0;
  const SEC_RC rc = SecIntValidateHandle(f.thread(), f.process(), SEC_HANDLE_TOKEN, token, nullptr, nullptr);
  if (rc != 0) return f.CalleeFailed(rc, "Access Token validation failed");
  return 0;
}

int16_t ValidateACD(Frame& f, SEC_Handle handle, ACDHandle* out) {
  void* data = nullptr;
  const SEC_RC rc = SecIntValidateHandle(f.thread(), f.process(), SEC_HANDLE_ACD, handle, &out->entry, &data);
  if (rc != 0) return f.CalleeFailed(rc, "Security Handle validation failed");
  if (data == nullptr) return f.Fail(SECERR_INVALID_HANDLE, "missing work area");
  out->data = static_cast<ACDHandleData*>(data);
  return 0;
}

int16_t ValidateRole(Frame& f, SEC_Handle handle, RoleHandle* out) {
  void* data = nullptr;
  const SEC_RC rc =
      SecIntValidateHandle(f.thread(), f.process(), SEC_HANDLE_ROLE, handle, &out->entry, &data);
  if (rc != 0) return f.CalleeFailed(rc, "Security Handle validation failed");
  auto* role = static_cast<RoleHandleData*>(data);
  if (role == nullptr || role->acd == nullptr || role->role == nullptr) {
    return f.Fail(SECERR_INVALID_HANDLE, "missing work area");
  }
  out->data = role;
  return 0;
}

ListHeader<RoleNode>* RoleList(ACDHandleData* acd) {
  return acd != nullptr && acd->content != nullptr ? &acd->content->roles : nullptr;
}

}  // namespace qx7sec::defs
