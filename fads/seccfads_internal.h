// What the FADS units share: the check that opens every operation on an open FADS, the table
// name comparison, and the mask of a table that the FADS table access checks ask for.
//
// Used only inside operations that hold the component gate (or whose caller holds it).
#ifndef QX7SEC_FADS_SECCFADS_INTERNAL_H_
#define QX7SEC_FADS_SECCFADS_INTERNAL_H_

#include <cstdint>

#include "component/frame.h"
#include "component/lists.h"
#include "component/model.h"
#include "component/secchtbl.h"
#include "qx7sec/codes.h"

namespace qx7sec::fads {

// Validates a FADS handle and hands out its entry and data. Returns 0 or the code it reported
// (class 4, "Security Handle validation failed"; "missing work area" for a handle without its
// contents).
inline int16_t CheckFADSHandle(Frame& f, SEC_Handle handle, SECHandleEntry** out_entry, FADSHandleData** out_data) {
  void* data = nullptr;
  if (const SEC_RC rc = SecIntValidateHandle(f.thread(), f.process(), SEC_HANDLE_FADS, handle, out_entry, &data);
      rc != 0) {
    return f.CalleeFailed(rc, "Security Handle validation failed");
  }
  auto* fads = static_cast<FADSHandleData*>(data);
  if (fads == nullptr || fads->contents == nullptr) return f.Fail(SECERR_INVALID_HANDLE, "missing work area");
  *out_data = fads;
  return 0;
}

}  // namespace qx7sec::fads

// Compares a table name (the key, a wide string) with the name of a table entry by the host's wide
// compare: 0 when they are equal.
int32_t TableNameCompare(const void* key, const qx7sec::FADSTableEntry* node);

// The mask that the holder of `roles` (its matched roles in the ACD that governs the FADS) has on
// the table `table` of the open FADS `fads_handle`: the table's own ACL, or the FADS's table
// default ACL for a table that uses it or is not there; 127 when there is no ACL. Public frame
// without gate: the caller holds it.
SEC_RC SecIntGetFADSTableAM(SEC_Handle fads_handle, const char16_t* table,
                            const qx7sec::ListHeader<qx7sec::MatchedRoleNode>* roles, SEC_AccessMask* out_mask);

#endif  // QX7SEC_FADS_SECCFADS_INTERNAL_H_
