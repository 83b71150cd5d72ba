// ACL entries through an open ACL handle. See acl_entries.h.
#include "tools/qx7sec/acl_entries.h"

#include <set>

#include "tools/qx7sec/context.h"
#include "tools/qx7sec/definitions.h"
#include "tools/qx7sec/masks.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {
namespace {

// One JSON object per entry, with its role and its mask in MaskJson form, kept in the order given.
Json EntriesJson(const std::vector<AclEntry>& entries) {
  Json json = Json::MakeArray();
  for (const AclEntry& entry : entries) {
    Json one = Json::MakeObject();
    one.Set("Role", entry.role);
    one.Set("Mask", MaskJson(entry.mask));
    json.Push(std::move(one));
  }
  return json;
}

// One --grant or --deny: a role with a mask, ready for SecUpdateACE. The role ends at the first
// '=': "==Rd" names no role (rather than one named "="), and a mask never holds '='.
SEC_ACEData ReadEntry(const Args& args, const std::string& option, const std::string& word, uint8_t type) {
  const size_t equals = word.find('=');
  if (equals == std::string::npos) throw args.Error(option + " takes ROLE=MASK, not '" + word + "'");
  const std::string role = word.substr(0, equals);
  if (role.empty()) throw args.Error(option + " '" + word + "' names no role");
  // The role name is checked for leading or trailing blanks before it is copied into the
  // fixed-size field.
  definitions::RefuseEdgeBlanks(args, role, option + " role");
  SEC_ACEData ace = Blank<SEC_ACEData>();
  ace.Type = type;
  CopyField(role, ace.Role, "role '" + role + "'");
  // The text after the first '=' is the mask. For example, "Clerk=Rd" gives role Clerk and mask
  // text "Rd".
  ace.Mask = ParseMask(word.substr(equals + 1), option + " mask of role '" + role + "'");
  return ace;
}

// Removes the role's grant and deny entries from the open ACL; a role with neither is an error.
void Revoke(Session& session, SEC_Handle handle, const std::string& role) {
  SEC_ACEData ace = Blank<SEC_ACEData>();
  CopyField(role, ace.Role, "role");
  bool removed = false;
  // A role may have a grant entry, a deny entry or both, so both types are tried. A missing entry
  // of one type is expected, but any other error stops the revoke at once.
  for (const uint8_t type : {uint8_t{SEC_ACE_GRANT}, uint8_t{SEC_ACE_DENY}}) {
    ace.Type = type;
    const int16_t code = session.Try(api::SecDeleteACE, handle, &ace);
    if (code == 0) {
      removed = true;
    } else if (code != SECERR_NOT_FOUND) {
      throw ComponentFailure(session.ErrorOf(api::SecDeleteACE.name, code));
    }
  }
  // Neither delete found an entry, so the failure is reported as SECERR_NOT_FOUND with a message
  // naming the role.
  if (!removed) {
    ComponentError error = session.ErrorOf(api::SecDeleteACE.name, SECERR_NOT_FOUND);
    error.message = "role '" + role + "' has no grant or deny entry to revoke; nothing was stored";
    throw ComponentFailure(error);
  }
}

}  // namespace

AclEntries ReadAclEntries(Session& session, SEC_Handle acl_handle) {
  AclEntries view;
  SEC_AccessMask mask = 0;
  // The default role mask is read first, and then both entry lists are read through the same open
  // handle.
  session.Call(api::SecGetACLDefRoleAccessMask, acl_handle, &mask);
  view.default_mask = mask;
  SEC_ACEDataList* grants = nullptr;
  SEC_ACEDataList* denials = nullptr;
  ReturnHeapGuard heap(session);
  // SecIdxACE returns the grant and deny entries as two linked lists. Each list is walked through
  // Next and copied in order into narrow role names and masks. The guard is declared before the
  // call, so it outlives both walks.
  session.Call(api::SecIdxACE, acl_handle, &grants, &denials, heap.out());
  for (const SEC_ACEDataList* e = grants; e != nullptr; e = e->Next) {
    view.grants.push_back({Narrow(e->Data.Role), e->Data.Mask});
  }
  for (const SEC_ACEDataList* e = denials; e != nullptr; e = e->Next) {
    view.denials.push_back({Narrow(e->Data.Role), e->Data.Mask});
  }
  return view;
}

void AddAclEntriesJson(Json& json, const AclEntries& entries) {
  json.Set("default_mask", MaskJson(entries.default_mask));
  json.Set("grants", EntriesJson(entries.grants));
  json.Set("denials", EntriesJson(entries.denials));
}

void PrintAclEntries(std::FILE* file, const AclEntries& entries, const std::string& indent) {
  Print(file, "%sdefault mask:  %s\n", indent, MaskLetters(entries.default_mask));
  if (entries.grants.empty() && entries.denials.empty()) {
    Print(file, "%sno grant or deny entries\n", indent);
    return;
  }
  Table table({"ENTRY", "ROLE", "RIGHTS"}, {1});
  table.Indent(indent);
  // All grant rows are added before any deny rows, so the table shows the two lists in the order
  // they are held.
  for (const AclEntry& entry : entries.grants) table.Add({"grant", entry.role, MaskLetters(entry.mask)});
  for (const AclEntry& entry : entries.denials) table.Add({"deny", entry.role, MaskLetters(entry.mask)});
  table.Print(file);
}

AclEdits ReadAclEdits(const Args& args) {
  AclEdits edits;
  if (auto mask = args.Value("--default-mask")) edits.default_mask = ParseMask(*mask, "--default-mask");
  // A role may hold one grant and one deny entry; anything else given twice for one role in one
  // command contradicts itself.
  std::set<std::string> granted, denied;
  auto read_entries = [&](const std::string& option, uint8_t type, std::set<std::string>& seen) {
    for (const std::string& word : args.Values(option)) {
      const SEC_ACEData ace = ReadEntry(args, option, word, type);
      const std::string role = Narrow(ace.Role);
      if (!seen.insert(role).second) throw args.Error("role '" + role + "' is given to " + option + " twice");
      edits.entries.push_back(ace);
    }
  };
  read_entries("--grant", SEC_ACE_GRANT, granted);
  read_entries("--deny", SEC_ACE_DENY, denied);
  std::set<std::string> revoked;
  for (const std::string& role : args.Values("--revoke")) {
    if (role.empty()) throw args.Error("--revoke needs a role name");
    SEC_ACEData entry{};
    CopyField(role, entry.Role, "role '" + role + "'");
    // A role may be revoked only once. It may not also be granted or denied in the same command:
    // for example, "--grant Clerk=Rd --revoke Clerk" is refused.
    if (!revoked.insert(role).second) throw args.Error("role '" + role + "' is revoked twice");
    if (granted.contains(role)) throw args.Error("role '" + role + "' is both granted and revoked");
    if (denied.contains(role)) throw args.Error("role '" + role + "' is both denied and revoked");
    edits.revokes.push_back(role);
  }
  return edits;
}

std::set<std::string> RoleNames(Context& context, const std::string& acd_name) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  CopyField(acd_name, acd.Name, "ACD name");
  HandleGuard handle(context.session());
  // Opens the stored ACD by name and collects its role names into a sorted set.
  definitions::OpenStoredACD(context, acd, handle);
  std::set<std::string> roles;
  for (const SEC_RoleData& role : definitions::Roles(context, handle.get())) roles.insert(Narrow(role.Name));
  return roles;
}

void RequireEntryRoles(Context& context, const std::string& operation, const std::string& acd_name,
                       const AclEdits& edits) {
  if (edits.entries.empty()) return;
  SEC_ACDData probe = Blank<SEC_ACDData>();
  CopyField(acd_name, probe.Name, "ACD name");
  // An ACD that is not stored is the component's to refuse when the ACL is stored.
  if (context.session().Try(api::SecGetACD, context.token(), &probe) == SECERR_NOT_FOUND) return;
  std::set<std::string> roles;
  try {
    roles = RoleNames(context, acd_name);
  } catch (const ComponentFailure& failure) {
    ComponentError error = failure.error();
    error.explanation = "cannot read the roles of ACD " + acd_name + " to check the entries' roles";
    error.hint = "--force stores the entries without this check";
    // A failure to read the roles is rethrown with its explanation replaced and a hint to use
    // --force added.
    throw ComponentFailure(error);
  }
  for (const SEC_ACEData& entry : edits.entries) {
    const std::string role = Narrow(entry.Role);
    if (roles.contains(role)) continue;
    std::string known;
    // The first entry whose role the ACD lacks stops the check. The error message lists the known
    // roles in sorted order, separated by commas, or "none" when the ACD has no roles.
    for (const std::string& name : roles) known += (known.empty() ? "" : ", ") + name;
    ComponentError error;
    error.operation = operation;
    error.code = SECERR_NOT_FOUND;
    error.name = "SECERR_NOT_FOUND";
    error.message = "ACD " + acd_name + " has no role '" + role +
                    "' (its roles: " + (known.empty() ? "none" : known) + "); nothing was stored";
    error.hint = "add the role first (qx7sec role add), or give --force to store the entry anyway";
    throw ComponentFailure(error);
  }
}

void RequireACDNamable(Context& context, const std::string& operation, const std::string& acd_name) {
  // "(Default)" needs no check. Any other ACD name requires the principal to hold Rd on that ACD's
  // '+' S_QRX_ACD ACL.
  if (acd_name == "(Default)") return;
  const std::u16string name = Wide(acd_name, "ACD name");
  if (definitions::Holds(context, '+', u"S_QRX_ACD", name.c_str(), SEC_ACCESS_READ)) return;
  ComponentError error;
  error.operation = operation;
  error.code = SECERR_ACCESS_DENIED;
  error.name = "SECERR_ACCESS_DENIED";
  error.message = "an ACL that names ACD " + acd_name + " needs Rd on that ACD";
  error.hint = "an administrator of " + acd_name + " can grant Rd to a role " + context.identity().principal +
               " holds (qx7sec acl set + S_QRX_ACD " + acd_name + " --grant ROLE=Rd)";
  throw context.Needing("Rd", "ACD " + acd_name, true, error);
}

void ApplyAclEdits(Session& session, SEC_Handle acl_handle, const AclEdits& edits) {
  // Revokes come first, then the default mask, then each grant or deny entry. Each call throws on
  // failure, so an edit that fails leaves the earlier edits already applied through the handle.
  for (const std::string& role : edits.revokes) Revoke(session, acl_handle, role);
  if (edits.default_mask) session.Call(api::SecSetACLDefRoleAccessMask, acl_handle, *edits.default_mask);
  for (const SEC_ACEData& entry : edits.entries) {
    SEC_ACEData ace = entry;
    session.Call(api::SecUpdateACE, acl_handle, &ace);
  }
}

std::vector<Option> AclEditOptions() {
  return {{"--default-mask", "MASK", "the rights of a principal whom no grant entry gives any"},
          {"--grant", "ROLE=MASK", "add the role's grant entry, or replace it", true},
          {"--deny", "ROLE=MASK", "add the role's deny entry, or replace it", true},
          {"--revoke", "ROLE", "remove the role's grant and deny entries", true}};
}

}  // namespace qx7cli
