// role list, show, add and delete: the roles of one ACD. Roles live in the ACD's content, so a
// change is made on an open ACD and reaches the directory with SecUpdateACD (Up on the ACD).
#include <optional>
#include <string>
#include <vector>

#include "tools/qx7sec/acl_entries.h"
#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/definitions.h"
#include "tools/qx7sec/fads_support.h"
#include "tools/qx7sec/text.h"
#include "tools/qx7sec/times.h"
#include "tools/qx7sec/unchecked.h"

namespace qx7cli {
namespace {

using namespace definitions;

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

bool Names(const AclEntries& entries, const std::string& role) {
  for (const auto* list : {&entries.grants, &entries.denials}) {
    for (const AclEntry& entry : *list) {
      if (entry.role == role) return true;
    }
  }
  return false;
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

// A FADS is governed by the ACD of its own ACL, and the ACLs it holds name that ACD's roles.
struct FadsNaming {
  SEC_FADSData record{};
  std::string text;                 // "PAY.PAYROLL"
  std::vector<fads::HeldAcl> held;  // those whose entries name the role
  std::string KeyText(const fads::HeldAcl& acl) const { return "FADS " + text + " " + acl.text; }
};

// Puts the key of the FADS whose own ACL is `acl` into `open`; false when that key cannot name one.
bool PutFadsKey(const SEC_ACLData& acl, fads::OpenFads& open) {
  const std::u16string prefix = acl.Prefix;
  const std::u16string name = acl.Name;
  if (acl.ObjectType != '*' || prefix.size() >= std::size(open.record.Prefix) ||
      name.size() >= std::size(open.record.Name)) {
    return false;
  }
  open.record = Blank<SEC_FADSData>();
  std::copy(prefix.begin(), prefix.end(), open.record.Prefix);
  std::copy(name.begin(), name.end(), open.record.Name);
  open.text = Narrow(acl.Prefix) + "." + Narrow(acl.Name);
  return true;
}

// The ACLs held in `open` whose entries name `role`.
std::vector<fads::HeldAcl> HeldNaming(Session& session, const fads::OpenFads& open, const std::string& role) {
  std::vector<fads::HeldAcl> naming;
  for (fads::HeldAcl& held : fads::HeldAcls(session, open.handle.get())) {
    HandleGuard acl(session);
    fads::OpenHeld(session, open.handle.get(), held, acl);
    if (Names(ReadAclEntries(session, acl.get()), role)) naming.push_back(std::move(held));
  }
  return naming;
}

// Removes the role's entries from every ACL held in the FADS that names it, and stores the FADS
// once (Rd to open it, Up to store it). Answers the ACLs changed: those that name the role now.
std::vector<fads::HeldAcl> RemoveEntries(Context& context, const FadsNaming& naming,
                                         const std::string& role) {
  Session& session = context.session();
  fads::OpenFads open(session);
  open.record = naming.record;
  open.text = naming.text;
  if (!fads::OpenIfStored(context, open)) return {};
  AclEdits edits;
  edits.revokes.push_back(role);
  const std::vector<fads::HeldAcl> held = HeldNaming(session, open, role);
  for (const fads::HeldAcl& one : held) {
    HandleGuard acl(session);
    fads::OpenHeld(session, open.handle.get(), one, acl);
    ApplyAclEdits(session, acl.get(), edits);
  }
  if (!held.empty()) fads::Store(context, open);
  return held;
}

Json HeldKeyJson(const FadsNaming& naming, const fads::HeldAcl& held) {
  Json json = Json::MakeObject();
  json.Set("Prefix", Narrow(naming.record.Prefix));
  json.Set("Name", Narrow(naming.record.Name));
  json.Set("acl", held.text);
  if (held.table) json.Set("TableName", Narrow(*held.table));
  if (held.column) json.Set("ColumnName", Narrow(*held.column));
  return json;
}

// What names a role: grant and deny entries of the ACLs its ACD governs, and of the ACLs held in
// the FADS that ACD governs; and the records among those that could not be read, which may name
// it too.
struct RoleUse {
  std::vector<SEC_ACLData> acls;
  std::vector<FadsNaming> fads;
  UncheckedRecords unchecked;

  size_t count() const {
    size_t count = acls.size();
    for (const FadsNaming& one : fads) count += one.held.size();
    return count;
  }
  // "type=T PAY.salaries, FADS PAY.PAYROLL table salaries".
  std::string Keys() const {
    std::string keys;
    for (const SEC_ACLData& acl : acls) keys += (keys.empty() ? "" : ", ") + ACLKeyText(acl);
    for (const FadsNaming& one : fads) {
      for (const fads::HeldAcl& held : one.held) keys += (keys.empty() ? "" : ", ") + one.KeyText(held);
    }
    return keys;
  }
};

// The ACLs of `governed` whose grant or deny entries name `role` (reading each needs AR); one that
// cannot be read is passed over as unchecked.
void FindInACLs(Context& context, const std::vector<SEC_ACLData>& governed, const std::string& role,
                RoleUse& use) {
  Session& session = context.session();
  for (const SEC_ACLData& key : governed) {
    SEC_ACLData acl = key;
    try {
      HandleGuard handle(session);
      session.Call(api::SecOpenACL, context.token(), &acl, handle.out());
      if (Names(ReadAclEntries(session, handle.get()), role)) use.acls.push_back(acl);
    } catch (const ComponentFailure& failure) {
      use.unchecked.AddACL(key, ReasonOf(context, failure.error(), "AR"));
    }
  }
}

// The stored FADS among `governed` (their own ACLs) that hold ACLs naming `role` (reading each
// needs Rd on the FADS); one that cannot be opened or walked is passed over as unchecked. An ACL
// of type '*' without its FADS holds nothing.
void FindInFads(Context& context, const std::vector<SEC_ACLData>& governed, const std::string& role,
                RoleUse& use) {
  Session& session = context.session();
  for (const SEC_ACLData& acl : governed) {
    fads::OpenFads open(session);
    if (!PutFadsKey(acl, open)) continue;
    const SEC_FADSData key = open.record;
    try {
      if (!fads::OpenIfStored(context, open)) continue;
      std::vector<fads::HeldAcl> held = HeldNaming(session, open, role);
      if (!held.empty()) use.fads.push_back({open.record, open.text, std::move(held)});
    } catch (const ComponentFailure& failure) {
      use.unchecked.AddFads(key, ReasonOf(context, failure.error(), "Rd"));
    }
  }
}

RoleUse FindRoleUse(Context& context, const SEC_ACDData& acd, const std::string& role) {
  const std::vector<SEC_ACLData> governed = GovernedACLs(context, acd);
  RoleUse use;
  FindInACLs(context, governed, role, use);
  FindInFads(context, governed, role, use);
  return use;
}

// Without --force: refused while entries name the role, or while records that may name it
// could not be checked.
ComponentFailure InUse(const RoleUse& use, const std::string& role, const SEC_ACDData& acd) {
  const std::string of = "role " + role + " of ACD " + Narrow(acd.Name);
  std::string message;
  if (use.count() != 0) {
    message = std::to_string(use.count()) + " ACL(s) name " + of + ": " + use.Keys() +
              "; a role of that name added later would take over their entries";
  }
  if (!use.unchecked.empty()) {
    message += (message.empty() ? "" : "; ") + std::to_string(use.unchecked.size()) +
               " record(s) governed by ACD " + Narrow(acd.Name) + " could not be checked and may name " +
               (message.empty() ? of : "it") + " too: " + use.unchecked.Text();
  }
  ComponentError error =
      Refusal("role delete", SECERR_INVALID_STATE, "SECERR_INVALID_STATE", message).error();
  std::string revoke;
  if (!use.acls.empty()) revoke = "qx7sec acl set TYPE PREFIX NAME --revoke ROLE";
  if (!use.fads.empty()) {
    revoke += std::string(revoke.empty() ? "" : "; ") +
              "qx7sec fads acl set PREFIX.NAME TABLE [COLUMN] --revoke ROLE, or fads default set "
              "PREFIX.NAME [TABLE] --revoke ROLE";
  }
  if (!revoke.empty()) error.hint = "revoke the entries first (" + revoke + "), or give --force";
  if (!use.unchecked.empty()) {
    error.hint += std::string(error.hint.empty() ? "" : "; ") +
                  "--privileged-token reads every record that can be read; --force deletes the role "
                  "and the entries it can reach, and lists the rest";
    error.details = Json::MakeObject();
    error.details.Set("unchecked", use.unchecked.ToJson());
  }
  return ComponentFailure(error);
}

// What --force changed, and the records that name the role but could not be changed.
struct Removal {
  Json acls = Json::MakeArray();
  Json fads_acls = Json::MakeArray();
  std::vector<std::string> keys;  // as RoleUse::Keys names them
  UncheckedRecords not_changed;
};

// Removes the role's entries from every record of `use` that the acting principal may change:
// AU on a stored ACL (read, so AR is held), Up on a FADS (read, so Rd is held). The others, and
// those whose change fails, are named in not_changed.
Removal RemoveReachable(Context& context, const RoleUse& use, const std::string& role) {
  Removal removal;
  for (const SEC_ACLData& acl : use.acls) {
    std::optional<std::string> lacking =
        Lacking(context, acl.ObjectType, acl.Prefix, acl.Name, SEC_ACCESS_ACL_UPDATE);
    try {
      if (!lacking) {
        RemoveEntries(context, acl, role);
        removal.acls.Push(ACLKeyJson(acl));
        removal.keys.push_back(ACLKeyText(acl));
      }
    } catch (const ComponentFailure& failure) {
      lacking = ReasonOf(context, failure.error(), "AR and AU");
    }
    if (lacking) removal.not_changed.AddACL(acl, *lacking);
  }
  for (const FadsNaming& one : use.fads) {
    std::optional<std::string> lacking =
        Lacking(context, fads::kFADSType, one.record.Prefix, one.record.Name, SEC_ACCESS_UPDATE);
    try {
      if (!lacking) {
        for (const fads::HeldAcl& held : RemoveEntries(context, one, role)) {
          removal.fads_acls.Push(HeldKeyJson(one, held));
          removal.keys.push_back(one.KeyText(held));
        }
      }
    } catch (const ComponentFailure& failure) {
      lacking = ReasonOf(context, failure.error(), "Rd and Up");
    }
    if (lacking) removal.not_changed.AddFads(one.record, *lacking);
  }
  return removal;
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
  const RoleUse use = FindRoleUse(context, acd, name);
  if ((use.count() != 0 || !use.unchecked.empty()) && !args.Has("--force")) throw InUse(use, name, acd);
  // The role's deletion needs Up on the ACD: without it no entry is removed either.
  if (use.count() != 0 && !Holds(context, kACDObjectType, kACDPrefix, acd.Name, SEC_ACCESS_UPDATE)) {
    throw Refusal(
        "role delete", SECERR_ACCESS_DENIED, "SECERR_ACCESS_DENIED",
        context.identity().principal + " lacks Up on ACD " + Narrow(acd.Name) + "; nothing was changed");
  }
  // The entries go first: should the role's deletion then fail, no ACL names a deleted role.
  const Removal removal = RemoveReachable(context, use, name);
  context.session().Call(api::SecDeleteRole, handle.get(), &role);
  StoreACD(context, handle.get(), acd);
  Json json = Json::MakeObject();
  json.Set("Name", Narrow(role.Name));
  json.Set("ACDName", Narrow(acd.Name));
  json.Set("deleted", true);
  json.Set("acls_changed", removal.acls);
  json.Set("fads_acls_changed", removal.fads_acls);
  json.Set("not_changed", removal.not_changed.ToJson());
  json.Set("unchecked", use.unchecked.ToJson());
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "deleted role %s from ACD %s\n", Narrow(role.Name).c_str(), Narrow(acd.Name).c_str());
    if (!removal.keys.empty()) {
      std::string keys;
      for (const std::string& key : removal.keys) keys += (keys.empty() ? "" : ", ") + key;
      Print(file, "  removed its entries from %zu ACL(s): %s\n", removal.keys.size(), keys.c_str());
    }
    removal.not_changed.Print(file, "warning: these still name role " + name +
                                        ", and a role of that name added later would take over "
                                        "their entries:");
    use.unchecked.Print(file, "warning: these could not be checked, and may still name role " + name + ":");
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
       .options = {{"--force", "", "remove the entries that name the role too, past records it cannot read"}},
       .run = Delete,
       .details = "Needs Rd and Up on the ACD. Refused while ACLs governed by the ACD have entries that\n"
                  "name the role (a role of that name added later would take them over): stored ACLs,\n"
                  "and the table, column and default ACLs held in each FADS whose own ACL the ACD\n"
                  "governs. The error names them (\"FADS PAY.PAYROLL column salaries.amount\"). Looking\n"
                  "needs AR on each governed ACL and Rd on each governed FADS; a record that cannot be\n"
                  "read (no right, damaged) is named with why, and refuses the delete too: the role may\n"
                  "be in use there. --force removes the entries it can (AU on each ACL, Up on each\n"
                  "FADS), then the role, and lists the records it could not change or check (exit 0).\n"
                  "--privileged-token reads every record that can be read."},
  };
}

}  // namespace qx7cli
