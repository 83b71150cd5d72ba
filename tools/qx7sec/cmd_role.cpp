// role list, show, add and delete: the roles of one ACD. Roles live in the ACD's content, so a
// change is made on an open ACD and reaches the directory with SecUpdateACD (Up on the ACD).
#include "tools/qx7sec/acl_entries.h"
#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/definitions.h"
#include "tools/qx7sec/text.h"
#include "tools/qx7sec/times.h"

namespace qx7cli {
namespace {

using namespace definitions;

template <class Record>
Record Blank() {
  Record record{};
  record.Length = sizeof record;
  return record;
}

int List(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  PutACDName(args, args.operand(0), acd);
  HandleGuard handle(context.session());
  OpenStoredACD(context, acd, handle);
  Json json = Json::MakeArray();
  Table table({"ROLE", "DESCRIPTION", "UPDATED", "BY"}, {0, 3});
  for (const SEC_RoleData& role : Roles(context, handle.get())) {
    json.Push(RoleJson(role));
    table.Add({Narrow(role.Name), Narrow(role.Description), UpdateTimeText(NarrowAscii(role.UpdateTimestamp)),
               Narrow(role.UpdatedBy)});
  }
  context.out().Emit(
      json, [&](std::FILE* file) { table.Print(file, "ACD " + Narrow(acd.Name) + " has no roles"); });
  return kExitOk;
}

int Show(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  SEC_RoleData role = Blank<SEC_RoleData>();
  PutACDAndRoleNames(args, acd, role);
  HandleGuard handle(context.session());
  HandleGuard role_handle(context.session());
  OpenStoredACDAndRole(context, acd, handle, role, role_handle);
  Json json = RoleJson(role);
  AddMemberNames(json, Mappings(context, role_handle.get()));
  json.Set("privileges", PrivilegesJson(context, role_handle.get()));
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file,
          "role:         %s\nACD:          %s\ndescription:  %s\nupdated:      %s by %s\n"
          "principals:   %s\ngroups:       %s\nprivileges:   %s\n",
          Narrow(role.Name).c_str(), Narrow(acd.Name).c_str(), Narrow(role.Description).c_str(),
          UpdateTimeText(NarrowAscii(role.UpdateTimestamp)).c_str(), Narrow(role.UpdatedBy).c_str(),
          NameList(*json.Get("principals")).c_str(), NameList(*json.Get("groups")).c_str(),
          PrivilegesText(*json.Get("privileges")).c_str());
  });
  return kExitOk;
}

int Add(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  SEC_RoleData role = Blank<SEC_RoleData>();
  PutACDAndRoleNames(args, acd, role);
  RefuseEdgeBlanks(args, args.operand(1), "the role name");
  if (auto description = args.Value("--desc")) {
    PutText(args, *description, role.Description, std::size(role.Description), "description");
  }
  HandleGuard handle(context.session());
  OpenStoredACD(context, acd, handle);
  // Opening a stored role and updating it would replace that role with an empty one.
  Session& session = context.session();
  SEC_RoleData probe = role;
  if (const int16_t code = session.Try(api::SecGetRole, handle.get(), &probe); code == 0) {
    throw Refusal("role add", SECERR_ALREADY_EXISTS, "SECERR_ALREADY_EXISTS",
                  "role " + Narrow(role.Name) + " already exists in ACD " + Narrow(acd.Name));
  } else if (code != SECERR_NOT_FOUND) {
    throw ComponentFailure(session.ErrorOf(api::SecGetRole.name, code));
  }
  HandleGuard role_handle(session);
  SEC_RoleData opened = role;
  session.Call(api::SecOpenRole, handle.get(), &opened, role_handle.out());
  StoreRole(context, role_handle.get(), role, handle.get(), acd);
  context.out().Emit(RoleJson(role), [&](std::FILE* file) {
    Print(file, "added role %s to ACD %s\n", Narrow(role.Name).c_str(), Narrow(acd.Name).c_str());
  });
  return kExitOk;
}

// The ACLs governed by `acd` whose grant or deny entries name `role` (reading each needs AR).
std::vector<SEC_ACLData> ACLsNaming(Context& context, const SEC_ACDData& acd, const std::string& role) {
  Session& session = context.session();
  std::vector<SEC_ACLData> naming;
  for (SEC_ACLData acl : GovernedACLs(context, acd)) {
    HandleGuard handle(session);
    session.Call(api::SecOpenACL, context.token(), &acl, handle.out());
    const AclEntries entries = ReadAclEntries(session, handle.get());
    bool named = false;
    for (const auto* list : {&entries.grants, &entries.denials}) {
      for (const AclEntry& entry : *list) named |= entry.role == role;
    }
    if (named) naming.push_back(acl);
  }
  return naming;
}

// Removes the role's entries from one stored ACL (AR to open it, AU to store it).
void RemoveEntries(Context& context, SEC_ACLData acl, const std::string& role) {
  Session& session = context.session();
  HandleGuard handle(session);
  session.Call(api::SecOpenACL, context.token(), &acl, handle.out());
  AclEdits edits;
  edits.revokes.push_back(role);
  ApplyAclEdits(session, handle.get(), edits);
  acl.UpdatedBy[0] = 0;
  acl.UpdateTimestamp[0] = 0;
  acl.Action = 0;
  session.Call(api::SecUpdateACL, handle.get(), &acl);
}

int Delete(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  SEC_RoleData role = Blank<SEC_RoleData>();
  PutACDAndRoleNames(args, acd, role);
  HandleGuard handle(context.session());
  OpenStoredACD(context, acd, handle);
  // SecDeleteRole succeeds for a name it does not find; a mistyped name is reported instead.
  RequireRole(context, handle.get(), acd, role);
  // Entries that outlive their role would come back to life with a new role of that name.
  const std::string name = Narrow(role.Name);
  const std::vector<SEC_ACLData> naming = ACLsNaming(context, acd, name);
  std::string keys;
  for (const SEC_ACLData& acl : naming) keys += (keys.empty() ? "" : ", ") + ACLKeyText(acl);
  if (!naming.empty() && !args.Has("--force")) {
    ComponentFailure refusal =
        Refusal("role delete", SECERR_INVALID_STATE, "SECERR_INVALID_STATE",
                std::to_string(naming.size()) + " ACL(s) name role " + name + " of ACD " + Narrow(acd.Name) +
                    ": " + keys + "; a role of that name added later would take over their entries");
    ComponentError error = refusal.error();
    error.hint = "revoke the entries first (qx7sec acl set TYPE PREFIX NAME --revoke ROLE), or give --force";
    throw ComponentFailure(error);
  }
  // Every right --force needs is checked before anything is written: AR and AU on each ACL.
  for (const SEC_ACLData& acl : naming) {
    if (!Holds(context, acl.ObjectType, acl.Prefix, acl.Name, SEC_ACCESS_ACL_READ | SEC_ACCESS_ACL_UPDATE)) {
      throw Refusal("role delete", SECERR_ACCESS_DENIED, "SECERR_ACCESS_DENIED",
                    context.identity().principal + " lacks AR and AU on the ACL " + ACLKeyText(acl) +
                        "; nothing was changed");
    }
  }
  // The entries go first: should the role's deletion then fail, no ACL names a deleted role.
  Json changed = Json::MakeArray();
  for (const SEC_ACLData& acl : naming) {
    RemoveEntries(context, acl, name);
    changed.Push(ACLKeyJson(acl));
  }
  context.session().Call(api::SecDeleteRole, handle.get(), &role);
  StoreACD(context, handle.get(), acd);
  Json json = Json::MakeObject();
  json.Set("Name", Narrow(role.Name));
  json.Set("ACDName", Narrow(acd.Name));
  json.Set("deleted", true);
  json.Set("acls_changed", changed);
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "deleted role %s from ACD %s\n", Narrow(role.Name).c_str(), Narrow(acd.Name).c_str());
    if (!naming.empty())
      Print(file, "  removed its entries from %zu ACL(s): %s\n", naming.size(), keys.c_str());
  });
  return kExitOk;
}

}  // namespace

std::vector<Command> RoleCommands() {
  return {
      {.path = "role list",
       .operands = "ACD",
       .summary = "list the roles of an ACD",
       .run = List,
       .details = "Needs Rd on the ACD.",
       .read_only = true},
      {.path = "role show",
       .operands = "ACD ROLE",
       .summary = "show a role with its principals, groups and privileges",
       .run = Show,
       .details = "Needs Rd on the ACD.",
       .read_only = true},
      {.path = "role add",
       .operands = "ACD ROLE",
       .summary = "add a role (without members or privileges) to an ACD",
       .options = {{"--desc", "TEXT", "its description (at most 40 characters)"}},
       .run = Add,
       .details = "Refused when the ACD already has a role of that name. Needs Rd and Up on the ACD.\n"
                  "Role names are at most 30 characters."},
      {.path = "role delete",
       .operands = "ACD ROLE",
       .summary = "delete a role and its mappings from an ACD",
       .options = {{"--force", "", "also remove the grant and deny entries that name the role"}},
       .run = Delete,
       .details = "Needs Rd and Up on the ACD. Refused while ACLs governed by the ACD have entries that\n"
                  "name the role (a role of that name added later would take them over); the error\n"
                  "names those ACLs. --force removes the entries too (AR and AU on each ACL, checked\n"
                  "before anything is written), then the role."},
  };
}

}  // namespace qx7cli
