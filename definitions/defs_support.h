// What the ACD, role, mapping and privilege operations share: the token check, the validation of
// ACD and role handles with their texts, and bounded copies into the records' fixed fields.
//
// Used only inside operations that hold the component gate (or run inside a caller's hold).
#ifndef QX7SEC_DEFINITIONS_DEFS_SUPPORT_H_
#define QX7SEC_DEFINITIONS_DEFS_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "component/binding.h"
#include "component/frame.h"
#include "component/secchtbl.h"
#include "component/wide_text.h"
#include "definitions/definitions.h"
#include "directory/dss_support.h"
#include "qx7sec/codes.h"
#include "qx7sec/function_vector.h"

namespace qx7sec::defs {

// An open ACD handle and its data (ValidateHandle), refused as class 2 SECERR_INVALID_HANDLE
// "missing work area" when it has no data. Returns 0 or the code it reported.
using ACDHandle = ValidHandle<ACDHandleData>;
Reported ValidateACD(Frame& frame, SEC_Handle handle, ACDHandle* out);

// An open role handle, its data and the ACD handle data it was opened from; same failures.
struct RoleHandle : ValidHandle<RoleHandleData> {
  RoleNode* role() const { return data->role; }
  ACDHandleData* acd() const { return data->acd; }
};
Reported ValidateRole(Frame& frame, SEC_Handle handle, RoleHandle* out);

// The role list of an ACD handle's content, or null while the handle has no content.
ListHeader<RoleNode>* RoleList(ACDHandleData* acd);

}  // namespace qx7sec::defs

#endif  // QX7SEC_DEFINITIONS_DEFS_SUPPORT_H_
