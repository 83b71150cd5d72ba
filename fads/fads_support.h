// What the FADS units share: the check that opens every operation on an open FADS, the table
// lookup and name comparison, new ACL bodies and ACL handles on the ACLs held in a FADS, the mask
// that one such ACL gives, and the masks of a table and a column that the FADS access checks ask
// for.
//
// Used only inside operations that hold the component gate (or whose caller holds it).
#ifndef QX7SEC_FADS_FADS_SUPPORT_H_
#define QX7SEC_FADS_FADS_SUPPORT_H_

#include <cstdint>
#include <functional>

#include "component/frame.h"
#include "component/lists.h"
#include "component/secchtbl.h"
#include "fads/fads.h"
#include "qx7sec/codes.h"
#include "trace/secctrac.h"

namespace qx7sec::fads {

// An open FADS handle: its entry and its data.
using FADSHandle = ValidHandle<FADSHandleData>;

// Validates a FADS handle (ValidateHandle), refused as class 2 SECERR_INVALID_HANDLE "missing
// work area" when it has no contents. Returns 0 or the code it reported; `out` holds the handle
// only on success.
inline Reported CheckFADSHandle(Frame& f, SEC_Handle handle, FADSHandle* out) {
  if (const Reported rc = ValidateHandle(f, SEC_HANDLE_FADS, handle, out)) return rc;
  if (out->data == nullptr || out->data->contents == nullptr) {
    return f.Fail(SECERR_INVALID_HANDLE, "missing work area");
  }
  return f.Done();
}

// The first table named `name` in the open FADS, or null.
FADSTableEntry* FindTable(FADSHandleData& fads, const char16_t* name);

// A table of an open FADS, with the FADS handle it was found through.
struct TableHandle : FADSHandle {
  FADSTableEntry* table = nullptr;
};

// The table `name` of the open FADS, with the handle and name checks every table and column
// operation opens with ("Table name not specified", "Table not found"). Returns 0 or the code it
// reported.
Reported OpenTable(Frame& f, SEC_Handle handle, const char16_t* name, TableHandle* out);

// The refusals of a rename in the words of the kind of entry renamed (a table, a column).
struct RenameTexts {
  const char* taken;      // "Table %S already exists", formatted with the new name
  const char* not_found;  // "Table not found"
};

// Renames the entry `old_name` of an open FADS (a table, or a column of a table) to `new_name`,
// once the operation has checked both names: `name_of` answers the name field of the entry that a
// name finds among those of its kind, or null when there is none. A new name that is taken is
// refused first (class 2 SECERR_ALREADY_EXISTS), so that renaming an entry to its own name is
// refused too; a missing entry is refused with SECERR_NOT_FOUND. The new name is copied onto
// `heap` under `requester`. Returns 0 or the code it reported; on failure the entry keeps its name.
Reported RenameEntry(Frame& f, QX7Heap heap, const char* requester, const RenameTexts& texts,
                     const std::function<char16_t**(const char16_t*)>& name_of, const char16_t* old_name,
                     const char16_t* new_name);

// A new, empty ACL body (version 1) on `heap`, allocated under `requester`.
Reported NewACLBody(Frame& f, QX7Heap heap, const char* requester, ACLBody** out_body);

// Applies an ACL option (1 no ACL, 2 use the default, 3 a new empty ACL, 4 a copy of the
// default) to the ACL state of a table or column: `acl` and `acl_kind` are its fields, `fallback`
// the default ACL that options 2 and 4 need (refused with `no_default` when there is none), and
// new bodies go on `heap` under `requester`. A refused option leaves the state as it was; a
// replaced body stays on the heap.
Reported ApplyACLOption(Frame& f, QX7Heap heap, const char* requester, const ACLBody* fallback,
                        const char* no_default, uint8_t option, ACLBody*& acl, uint8_t& acl_kind);

// Traces "<why> - all permissions allowed" under the detail trace.
void TraceAllAllowed(Frame& f, const char* why);

// A new ACL handle, child of the FADS handle `fads_handle`, on the ACL body held in `*body_slot`
// of the open FADS `fads`: an empty body is made (under `requester`) and put there when the slot
// has none. Entries changed through the handle change the open FADS. Returns 0 or the code it
// reported; no handle is left behind on failure.
Reported OpenHeldACL(Frame& f, SEC_Handle fads_handle, SECHandleEntry* fads_entry, const FADSHandleData& fads,
                     ACLBody** body_slot, uint8_t sub_kind, const char* requester, SEC_Handle* out_handle);

// The mask that the holder of `roles` has by the ACL `acl` held in a FADS: 127 without an ACL;
// else what the ACL gives by the rule of every ACL (ACLMask, access/access.h). Traced under the
// detail trace with the names in `names`.
Reported MaskOfHeldACL(Frame& f, const ListHeader<MatchedRoleNode>* roles, ACLBody* acl,
                       const FADSACLTrace& names, SEC_AccessMask* out_mask);

// What the table and column mask queries share, as the body of the named public operation:
// the answers that need no evaluation (127 for the privileged token, and while file access
// security is off, traced with `disabled`), the handle and token checks, the token's roles in the
// ACD that governs the FADS, and the mask written only once it is known. `check_names` refuses
// missing names before the handle checks, `trace_subject` traces what is asked after them, and
// `evaluate` computes the mask from the roles (reported under `evaluator` when it fails).
using MatchedRoles = ListHeader<MatchedRoleNode>;
struct MaskQuery {
  const char* name;
  const char* disabled;
  std::function<Reported(Frame&)> check_names;
  std::function<void(Frame&)> trace_subject;
  const char* evaluator;
  std::function<SEC_RC(const MatchedRoles*, SEC_AccessMask*)> evaluate;
};
SEC_RC RunMaskQuery(const MaskQuery& query, SEC_Token token, SEC_Handle fads_handle,
                    SEC_AccessMask* out_mask);

// What the table and column access checks share, as the body of the named public operation:
// `ask` queries the mask through the function vector; a query that fails before it writes a mask
// refuses, and the first denial on a thread is asked again under the detail trace.
SEC_RC RunAccessCheck(const char* name, SEC_Token token, SEC_AccessMask required, uint32_t* out_granted,
                      const std::function<SEC_RC(SEC_AccessMask*)>& ask);

}  // namespace qx7sec::fads

// Compares a table name (the key, a wide string) with the name of a table entry by the host's wide
// compare: 0 when they are equal.
int32_t TableNameCompare(const void* key, const qx7sec::FADSTableEntry* node);

// The mask that the holder of `roles` (its matched roles in the ACD that governs the FADS) has on
// the table `table` of the open FADS `fads_handle`: the table's own ACL, or the FADS's table
// default ACL for a table that uses it or is not there; 127 when there is no ACL. Public frame
// without gate: the caller holds it.
SEC_RC SecIntGetFADSTableAM(SEC_Handle fads_handle, const char16_t* table,
                            const qx7sec::ListHeader<qx7sec::MatchedRoleNode>* roles,
                            SEC_AccessMask* out_mask);

// The mask that the holder of `roles` has on the column `column` of the table `table` of the open
// FADS `fads_handle`. Public frame without gate: the caller holds it.
SEC_RC SecIntGetFADSTableColumnAM(SEC_Handle fads_handle, const char16_t* table, const char16_t* column,
                                  const qx7sec::ListHeader<qx7sec::MatchedRoleNode>* roles,
                                  SEC_AccessMask* out_mask);

#endif  // QX7SEC_FADS_FADS_SUPPORT_H_
