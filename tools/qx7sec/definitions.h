// The pieces that the acd, role, map and priv commands share (definitions.cpp): operands
// into record fields, opening a stored ACD and one of its roles, putting an edited role back, and
// the JSON of the records.
#ifndef QX7SEC_TOOLS_QX7SEC_DEFINITIONS_H_
#define QX7SEC_TOOLS_QX7SEC_DEFINITIONS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qx7sec/command.h"
#include "tools/qx7sec/context.h"

namespace qx7cli::definitions {

// The ACL that protects an ACD: its type and prefix; its name is the ACD's.
inline constexpr char kACDObjectType = '+';
inline constexpr char16_t kACDPrefix[] = u"S_QRX_ACD";

// Operands into record fields. Each throws a UsageError naming the command when the text is not
// valid UTF-8 or does not fit; names must not be empty. An ACD name must not hold '%' or '?'
// (the directory reads them as patterns), nor '*' (the component refuses to delete such an ACD),
// nor be "S_QRX_ACD" (the prefix of the ACLs that protect ACDs).
void PutACDName(const Args& args, const std::string& name, SEC_ACDData& acd);
void PutRoleName(const Args& args, const std::string& name, SEC_RoleData& role);
void PutText(const Args& args, const std::string& text, char16_t* field, std::size_t capacity,
             std::string_view what);

// Refuses (a UsageError naming the command) a name that starts or ends with a blank: nothing is
// trimmed, and "Clerk " would be a role of its own. Names of new records and of entries pass it;
// names that look up stored records do not, so that such a record can still be reached.
void RefuseEdgeBlanks(const Args& args, std::string_view name, std::string_view what);

// ACD and ROLE from the first two operands.
void PutACDAndRoleNames(const Args& args, SEC_ACDData& acd, SEC_RoleData& role);

// A refusal of the tool itself, reported like a component error (exit 3).
ComponentFailure Refusal(const std::string& operation, int16_t code, const std::string& name,
                         const std::string& message);

// Reads the stored ACD acd.Name into `acd` (SecGetACD). Throws ComponentFailure SECERR_NOT_FOUND
// when there is none.
void RequireACD(Context& context, SEC_ACDData& acd);
// RequireACD, then opens the ACD into `handle` (SecOpenACD: needs Rd on the ACD).
void OpenStoredACD(Context& context, SEC_ACDData& acd, HandleGuard& handle);
// Reads the role role.Name of the open ACD `acd` into `role` (SecGetRole). Throws ComponentFailure
// SECERR_NOT_FOUND when the ACD has no such role.
void RequireRole(Context& context, SEC_Handle acd_handle, const SEC_ACDData& acd, SEC_RoleData& role);
// RequireRole, then opens the role into `handle` (SecOpenRole: a copy to edit).
void OpenStoredRole(Context& context, SEC_Handle acd_handle, const SEC_ACDData& acd, SEC_RoleData& role,
                    HandleGuard& handle);
// OpenStoredACD, then OpenStoredRole on it.
void OpenStoredACDAndRole(Context& context, SEC_ACDData& acd, HandleGuard& acd_handle, SEC_RoleData& role,
                          HandleGuard& role_handle);
// Puts an edited role back into its ACD (SecUpdateRole) and stores the ACD (SecUpdateACD: needs Up
// on the ACD), both recorded as updated by the acting principal, now.
void StoreRole(Context& context, SEC_Handle role_handle, SEC_RoleData& role, SEC_Handle acd_handle,
               SEC_ACDData& acd);

// Stores the open ACD (SecUpdateACD: needs Up on the ACD) as updated by the acting principal, now.
void StoreACD(Context& context, SEC_Handle acd_handle, SEC_ACDData& acd);

// The roles of an open ACD in the ACD's order, and the mappings of an open role (groups first).
std::vector<SEC_RoleData> Roles(Context& context, SEC_Handle acd_handle);
std::vector<SEC_PrincipalRoleData> Mappings(Context& context, SEC_Handle role_handle);

// The stored ACLs governed by `acd` (SecIdxACL; for the default ACD, whose name the component
// refuses as a filter, every ACL that names it).
std::vector<SEC_ACLData> GovernedACLs(Context& context, const SEC_ACDData& acd);
// "type=T PAY.salaries", and the key as JSON.
std::string ACLKeyText(const SEC_ACLData& acl);
Json ACLKeyJson(const SEC_ACLData& acl);
// Whether the acting principal holds every right of `mask` on the object (SecCheckAccess).
bool Holds(Context& context, char type, const char16_t* prefix, const char16_t* name, SEC_AccessMask mask);

// Why the acting principal does not hold every right of `mask` on the object ("admin lacks AU",
// naming the rights missing), or why asking failed (a damaged ACL); nothing when it holds them.
std::optional<std::string> Lacking(Context& context, char type, const char16_t* prefix, const char16_t* name,
                                   SEC_AccessMask mask);
// "AR and AU".
std::string RightsText(SEC_AccessMask mask);

// The records as JSON, with the records' field names.
Json ACDJson(const SEC_ACDData& acd);
Json RoleJson(const SEC_RoleData& role);
Json MappingJson(const SEC_PrincipalRoleData& mapping);
// Adds "principals" and "groups" (arrays of names) to `json`.
void AddMemberNames(Json& json, const std::vector<SEC_PrincipalRoleData>& mappings);
// "bob, carol", or "(none)".
std::string NameList(const Json& names);
// The privileges of an open role: {"all": bool, "granted": [..], "denied": [..]}, numbers
// ascending (SecGetPrivilegeList).
Json PrivilegesJson(Context& context, SEC_Handle role_handle);
// "all privileges", "granted 1, 5; denied 7" or "none".
std::string PrivilegesText(const Json& privileges);

}  // namespace qx7cli::definitions

#endif  // QX7SEC_TOOLS_QX7SEC_DEFINITIONS_H_
