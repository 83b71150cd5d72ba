// The pieces that the acd, role, map and priv commands share (definitions.h): operands into
// record fields, opening a stored ACD and one of its roles, putting an edited role back, and the
// JSON of the records. Every call goes through the acting principal's token.
#include "tools/qx7sec/definitions.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tools/qx7sec/masks.h"
#include "tools/qx7sec/text.h"
#include "tools/qx7sec/times.h"
#include "tools/qx7sec/unchecked.h"

namespace qx7cli::definitions {
namespace {

// Compared with the whole operand, so only this exact spelling is refused.
constexpr std::string_view kReservedACDName = "S_QRX_ACD";

Json NumberArray(const std::vector<uint32_t>& numbers) {
  Json::Array array(numbers.begin(), numbers.end());
  return Json(std::move(array));
}

// [1, 5, 9] gives "1, 5, 9"; an empty array gives an empty string.
std::string JoinNumbers(const Json& numbers) {
  std::string text;
  for (const Json& n : numbers.as_array()) text += (text.empty() ? "" : ", ") + std::to_string(n.as_number());
  return text;
}

}  // namespace

// CopyField's UsageError is thrown again through args.Error, so that the report names the command.
void PutText(const Args& args, const std::string& text, char16_t* field, std::size_t capacity,
             std::string_view what) {
  try {
    CopyField(text, field, capacity, what);
  } catch (const UsageError& error) {
    throw args.Error(error.what());
  }
}

// The checks run in order: empty, pattern characters, the reserved name, and then the encoding and
// length checks of PutText.
void PutACDName(const Args& args, const std::string& name, SEC_ACDData& acd) {
  if (name.empty()) throw args.Error("the ACD name is empty");
  if (name.find_first_of("%?*") != std::string::npos) {
    throw args.Error("an ACD name cannot contain %, ? or * ('" + name + "')");
  }
  if (name == kReservedACDName) throw args.Error("S_QRX_ACD is not a name for an ACD");
  PutText(args, name, acd.Name, std::size(acd.Name), "ACD name");
}

void PutRoleName(const Args& args, const std::string& name, SEC_RoleData& role) {
  if (name.empty()) throw args.Error("the role name is empty");
  PutText(args, name, role.Name, std::size(role.Name), "role name");
}

void RefuseEdgeBlanks(const Args& args, std::string_view name, std::string_view what) {
  // An empty name passes. When a name has blanks at both ends, the message says "starts".
  if (name.empty() || (name.front() != ' ' && name.back() != ' ')) return;
  throw args.Error(std::string(what) + " '" + std::string(name) + "' " +
                   (name.front() == ' ' ? "starts" : "ends") +
                   " with a blank; names are taken as typed, nothing is trimmed");
}

ComponentFailure Refusal(const std::string& operation, int16_t code, const std::string& name,
                         const std::string& message) {
  ComponentError error;
  error.operation = operation;
  error.code = code;
  error.name = name;
  error.message = message;
  return ComponentFailure(error);
}

// SecGetACD looks the record up by acd.Name and fills the rest. Try returns the code instead of
// throwing, so a missing ACD can be given a readable message first.
void RequireACD(Context& context, SEC_ACDData& acd) {
  Session& session = context.session();
  const SEC_Token token = context.token();
  const int16_t code = session.Try(api::SecGetACD, token, &acd);
  if (code == 0) return;
  ComponentError error = session.ErrorOf(api::SecGetACD.name, code);
  if (code == SECERR_NOT_FOUND) error.message = "no ACD named " + Narrow(acd.Name);
  // Through Needing, so an access denial is explained as missing Rd. Other codes, including not
  // found, are thrown with their message as set.
  throw context.Needing("Rd", "ACD " + Narrow(acd.Name), false, error);
}

void OpenStoredACD(Context& context, SEC_ACDData& acd, HandleGuard& handle) {
  // The existence check comes before the open, so a missing ACD is reported as not found rather
  // than as whatever SecOpenACD would answer.
  RequireACD(context, acd);
  context.CallNeeding("Rd", "ACD " + Narrow(acd.Name), false, api::SecOpenACD, context.token(), &acd,
                      handle.out());
}

void RequireRole(Context& context, SEC_Handle acd_handle, const SEC_ACDData& acd, SEC_RoleData& role) {
  Session& session = context.session();
  // The role is looked up through the open ACD's handle, not through the token.
  const int16_t code = session.Try(api::SecGetRole, acd_handle, &role);
  if (code == 0) return;
  ComponentError error = session.ErrorOf(api::SecGetRole.name, code);
  if (code == SECERR_NOT_FOUND)
    error.message = "no role named " + Narrow(role.Name) + " in ACD " + Narrow(acd.Name);
  // Thrown as it is, without Needing, so no rights explanation is added for a role.
  throw ComponentFailure(error);
}

void OpenStoredRole(Context& context, SEC_Handle acd_handle, const SEC_ACDData& acd, SEC_RoleData& role,
                    HandleGuard& handle) {
  RequireRole(context, acd_handle, acd, role);
  context.session().Call(api::SecOpenRole, acd_handle, &role, handle.out());
}

void PutACDAndRoleNames(const Args& args, SEC_ACDData& acd, SEC_RoleData& role) {
  PutACDName(args, args.operand(0), acd);
  PutRoleName(args, args.operand(1), role);
}

void OpenStoredACDAndRole(Context& context, SEC_ACDData& acd, HandleGuard& acd_handle, SEC_RoleData& role,
                          HandleGuard& role_handle) {
  OpenStoredACD(context, acd, acd_handle);
  OpenStoredRole(context, acd_handle.get(), acd, role, role_handle);
}

// The role update goes through the role's handle. StoreACD then writes the ACD through its own
// handle, and only that step carries the Up check and its explanation.
void StoreRole(Context& context, SEC_Handle role_handle, SEC_RoleData& role, SEC_Handle acd_handle,
               SEC_ACDData& acd) {
  // Empty updated-by and timestamp are filled by the component: the acting principal, now.
  role.UpdatedBy[0] = 0;
  role.UpdateTimestamp[0] = 0;
  context.session().Call(api::SecUpdateRole, role_handle, &role);
  StoreACD(context, acd_handle, acd);
}

void StoreACD(Context& context, SEC_Handle acd_handle, SEC_ACDData& acd) {
  // Emptying the first character makes both fields empty strings, which the component fills with
  // the acting principal and the time.
  acd.UpdatedBy[0] = 0;
  acd.UpdateTimestamp[0] = 0;
  context.CallNeeding("Up", "ACD " + Narrow(acd.Name), true, api::SecUpdateACD, acd_handle, &acd);
}

std::vector<SEC_RoleData> Roles(Context& context, SEC_Handle acd_handle) {
  Session& session = context.session();
  // The guard receives the heap through heap.out(), and the list lives in that heap. Each record
  // is copied into the vector before the guard ends at return.
  ReturnHeapGuard heap(session);
  SEC_RoleList* list = nullptr;
  session.Call(api::SecIdxRole, acd_handle, &list, heap.out());
  std::vector<SEC_RoleData> roles;
  // The list is walked along Next until null; an empty index leaves `list` null and gives an empty
  // vector.
  for (; list != nullptr; list = list->Next) roles.push_back(list->Data);
  return roles;
}

std::vector<SEC_PrincipalRoleData> Mappings(Context& context, SEC_Handle role_handle) {
  Session& session = context.session();
  ReturnHeapGuard heap(session);
  SEC_PrincipalRoleDataList* list = nullptr;
  session.Call(api::SecIdxPrincipalToRoleMapping, role_handle, &list, heap.out());
  std::vector<SEC_PrincipalRoleData> mappings;
  for (; list != nullptr; list = list->Next) mappings.push_back(list->Data);
  return mappings;
}

std::vector<SEC_ACLData> GovernedACLs(Context& context, const SEC_ACDData& acd) {
  // The default ACD needs its own path because the component refuses its name as a filter.
  const bool default_acd = Narrow(acd.Name) == "(Default)";
  SEC_ACLData filter = Blank<SEC_ACLData>();
  // For any other ACD the whole name field, terminator included, becomes the filter. For the
  // default ACD the filter stays blank, which asks for every ACL, and the loop below keeps only
  // those that name it.
  if (!default_acd) std::copy(std::begin(acd.Name), std::end(acd.Name), filter.ACDName);
  Session& session = context.session();
  ReturnHeapGuard heap(session);
  SEC_ACLDataList* list = nullptr;
  session.Call(api::SecIdxACL, context.token(), &filter, &list, heap.out());
  std::vector<SEC_ACLData> acls;
  for (; list != nullptr; list = list->Next) {
    // For an ordinary ACD every returned ACL is kept; for the default ACD only those whose ACDName
    // is "(Default)".
    if (!default_acd || Narrow(list->Data.ACDName) == "(Default)") acls.push_back(list->Data);
  }
  return acls;
}

std::string ACLKeyText(const SEC_ACLData& acl) {
  return std::string("type=") + acl.ObjectType + " " + Narrow(acl.Prefix) + "." + Narrow(acl.Name);
}

Json ACLKeyJson(const SEC_ACLData& acl) {
  Json json = Json::MakeObject();
  // ObjectType is a single char, so it becomes a one-character string.
  json.Set("ObjectType", std::string(1, acl.ObjectType));
  json.Set("Prefix", Narrow(acl.Prefix));
  json.Set("Name", Narrow(acl.Name));
  return json;
}

bool Holds(Context& context, char type, const char16_t* prefix, const char16_t* name, SEC_AccessMask mask) {
  uint32_t granted = 0;
  context.session().Call(api::SecCheckAccess, context.token(), type, prefix, name, mask, &granted);
  // Any nonzero granted value counts as held.
  return granted != 0;
}

std::optional<std::string> Lacking(Context& context, char type, const char16_t* prefix, const char16_t* name,
                                   SEC_AccessMask mask) {
  try {
    // Right by right, so that the answer names the ones missing.
    uint32_t missing = 0;
    // One check per set bit, lowest first. With mask 0b101, rights 1 and 4 are checked; if only 4
    // is missing, the answer is the principal, " lacks ", and RightsText(4).
    for (uint32_t right = 1; right <= mask; right <<= 1) {
      if ((mask & right) != 0 && !Holds(context, type, prefix, name, right)) missing |= right;
    }
    if (missing == 0) return std::nullopt;
    return context.identity().principal + " lacks " + RightsText(missing);
  } catch (const ComponentFailure& failure) {
    // If any single check fails, the reason covers every right of `mask`, not just the rights
    // checked so far.
    return ReasonOf(context, failure.error(), RightsText(mask));
  }
}

std::string RightsText(SEC_AccessMask mask) {
  std::string text;
  // Bit i selects kRightLetters[i], and the names are joined by " and ". Bits past the end of the
  // table are ignored, and a mask of 0 gives an empty string.
  for (size_t bit = 0; bit < std::size(kRightLetters); ++bit) {
    if ((mask & (1u << bit)) != 0) text += (text.empty() ? "" : " and ") + std::string(kRightLetters[bit]);
  }
  return text;
}

Json ACDJson(const SEC_ACDData& acd) {
  Json json = Json::MakeObject();
  json.Set("Name", Narrow(acd.Name));
  json.Set("Description", Narrow(acd.Description));
  json.Set("UpdatedBy", Narrow(acd.UpdatedBy));
  json.Set("UpdateTimestamp", NarrowAscii(acd.UpdateTimestamp));
  // The raw timestamp is kept as it is, and AddUpdateTimeJson adds its further fields from the
  // same text.
  AddUpdateTimeJson(json, NarrowAscii(acd.UpdateTimestamp));
  return json;
}

Json RoleJson(const SEC_RoleData& role) {
  Json json = Json::MakeObject();
  json.Set("Name", Narrow(role.Name));
  json.Set("ACDName", Narrow(role.ACDName));
  json.Set("Description", Narrow(role.Description));
  json.Set("UpdatedBy", Narrow(role.UpdatedBy));
  json.Set("UpdateTimestamp", NarrowAscii(role.UpdateTimestamp));
  AddUpdateTimeJson(json, NarrowAscii(role.UpdateTimestamp));
  return json;
}

Json MappingJson(const SEC_PrincipalRoleData& mapping) {
  Json json = Json::MakeObject();
  json.Set("Name", Narrow(mapping.Name));
  // A nonzero flag means a single principal; zero means a group.
  json.Set("PrincipalFlag", mapping.PrincipalFlag != 0 ? "principal" : "group");
  json.Set("RoleName", Narrow(mapping.RoleName));
  json.Set("ACDName", Narrow(mapping.ACDName));
  json.Set("Description", Narrow(mapping.Description));
  json.Set("UpdatedBy", Narrow(mapping.UpdatedBy));
  json.Set("UpdateTimestamp", NarrowAscii(mapping.UpdateTimestamp));
  AddUpdateTimeJson(json, NarrowAscii(mapping.UpdateTimestamp));
  return json;
}

void AddMemberNames(Json& json, const std::vector<SEC_PrincipalRoleData>& mappings) {
  // Each mapping lands in exactly one of the two arrays, and the mappings' order is kept.
  Json principals = Json::MakeArray();
  Json groups = Json::MakeArray();
  for (const SEC_PrincipalRoleData& mapping : mappings) {
    (mapping.PrincipalFlag != 0 ? principals : groups).Push(Narrow(mapping.Name));
  }
  json.Set("principals", std::move(principals));
  json.Set("groups", std::move(groups));
}

std::string NameList(const Json& names) {
  std::string text;
  for (const Json& name : names.as_array()) text += (text.empty() ? "" : ", ") + name.as_string();
  return text.empty() ? "(none)" : text;
}

Json PrivilegesJson(Context& context, SEC_Handle role_handle) {
  Session& session = context.session();
  ReturnHeapGuard heap(session);
  uint32_t all = 0;
  SEC_PrivList* list = nullptr;
  session.Call(api::SecGetPrivilegeList, role_handle, &all, &list, heap.out());
  std::vector<uint32_t> granted, denied;
  // When `all` is set the entry list is not read, so granted and denied stay empty. A null list
  // also leaves them empty.
  if (all == 0 && list != nullptr) {
    const SEC_PrivEntry* entries = list->Entries;
    for (uint32_t i = 0; i < list->Count; ++i) {
      (entries[i].PrivilegeKind == SEC_PRIV_GRANTED ? granted : denied).push_back(entries[i].PrivilegeId);
    }
  }
  // Sorted ascending, so the output does not depend on the order the component returns.
  std::sort(granted.begin(), granted.end());
  std::sort(denied.begin(), denied.end());
  Json json = Json::MakeObject();
  json.Set("all", all != 0);
  json.Set("granted", NumberArray(granted));
  json.Set("denied", NumberArray(denied));
  return json;
}

std::string PrivilegesText(const Json& privileges) {
  // Expects the shape that PrivilegesJson builds; "all" wins over any numbers.
  if (privileges.Get("all")->as_bool()) return "all privileges";
  const Json& granted = *privileges.Get("granted");
  const Json& denied = *privileges.Get("denied");
  std::string text;
  if (!granted.as_array().empty()) text = "granted " + JoinNumbers(granted);
  // With both lists the text reads "granted 1, 5; denied 7"; with neither, "none".
  if (!denied.as_array().empty())
    text += (text.empty() ? "" : "; ") + std::string("denied ") + JoinNumbers(denied);
  return text.empty() ? "none" : text;
}

}  // namespace qx7cli::definitions
