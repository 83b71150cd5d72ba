// acd list, show, create, delete and rename. The pieces that the role, map and priv commands
// share with them are in definitions.cpp.
//
// Every change goes through the acting principal's token, so the component's own access checks
// decide. Edits are made in memory on an ACD handle and stored in the component's order: the role
// (SecUpdateRole), then the ACD (SecUpdateACD). SecOpenACD and SecOpenRole start a new ACD or role
// when the name is not stored, so the tool asks SecGetACD and SecGetRole first: a name the user
// mistyped is reported, never created.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/definitions.h"
#include "tools/qx7sec/text.h"
#include "tools/qx7sec/times.h"
#include "tools/qx7sec/unchecked.h"

namespace qx7cli {
namespace {

using namespace definitions;

// True when `name` names an ACD that is stored.
bool ACDExists(Context& context, const SEC_ACDData& name) {
  SEC_ACDData probe = Blank<SEC_ACDData>();
  std::memcpy(probe.Name, name.Name, sizeof probe.Name);
  Session& session = context.session();
  const int16_t code = session.Try(api::SecGetACD, context.token(), &probe);
  if (code == SECERR_NOT_FOUND) return false;
  if (code != 0) throw ComponentFailure(session.ErrorOf(api::SecGetACD.name, code));
  return true;
}

ComponentFailure AlreadyExists(const std::string& operation, const SEC_ACDData& acd) {
  return Refusal(operation, SECERR_ALREADY_EXISTS, "SECERR_ALREADY_EXISTS",
                 "ACD " + Narrow(acd.Name) + " already exists");
}

// ---- acd list ----

int List(Context& context, const Args&) {
  Session& session = context.session();
  ReturnHeapGuard heap(session);
  SEC_ACDList* list = nullptr;
  session.Call(api::SecIdxACD, context.token(), &list, heap.out());
  Json json = Json::MakeArray();
  Table table({"NAME", "DESCRIPTION", "UPDATED", "BY"}, {0, 3});
  for (; list != nullptr; list = list->Next) {
    json.Push(ACDJson(list->Data));
    table.Add({Narrow(list->Data.Name), Narrow(list->Data.Description),
               UpdateTimeText(NarrowAscii(list->Data.UpdateTimestamp)), Narrow(list->Data.UpdatedBy)});
  }
  context.out().Emit(json, [&](std::FILE* file) { table.Print(file); });
  return kExitOk;
}

// ---- acd show ----

int Show(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  PutACDName(args, args.operand(0), acd);
  HandleGuard handle(context.session());
  OpenStoredACD(context, acd, handle);
  Json json = ACDJson(acd);
  Json roles = Json::MakeArray();
  for (SEC_RoleData role : Roles(context, handle.get())) {
    HandleGuard role_handle(context.session());
    context.session().Call(api::SecOpenRole, handle.get(), &role, role_handle.out());
    Json entry = RoleJson(role);
    AddMemberNames(entry, Mappings(context, role_handle.get()));
    roles.Push(std::move(entry));
  }
  json.Set("roles", roles);
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "ACD:          %s\ndescription:  %s\nupdated:      %s by %s\nroles:\n",
          json.Get("Name")->as_string().c_str(), json.Get("Description")->as_string().c_str(),
          UpdateTimeText(json.Get("UpdateTimestamp")->as_string()).c_str(),
          json.Get("UpdatedBy")->as_string().c_str());
    if (roles.as_array().empty()) std::fputs("  (none)\n", file);
    for (const Json& role : roles.as_array()) {
      const std::string& description = role.Get("Description")->as_string();
      Print(file, "  %s%s%s%s\n    principals: %s\n    groups:     %s\n",
            role.Get("Name")->as_string().c_str(), description.empty() ? "" : " (", description.c_str(),
            description.empty() ? "" : ")", NameList(*role.Get("principals")).c_str(),
            NameList(*role.Get("groups")).c_str());
    }
  });
  return kExitOk;
}

// ---- acd create ----

int Create(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  PutACDName(args, args.operand(0), acd);
  RefuseEdgeBlanks(args, args.operand(0), "the ACD name");
  if (auto description = args.Value("--desc")) {
    PutText(args, *description, acd.Description, std::size(acd.Description), "description");
  }
  // SecUpdateACD under a stored name would replace that ACD's content.
  if (ACDExists(context, acd)) throw AlreadyExists("acd create", acd);
  HandleGuard handle(context.session());
  // A new ACD: its one role, "Zelto Administrator", holds the acting principal.
  context.session().Call(api::SecOpenACD, context.token(), nullptr, handle.out());
  context.session().Call(api::SecUpdateACD, handle.get(), &acd);
  Json json = ACDJson(acd);
  json.Set("Action", static_cast<int>(acd.Action));
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "created ACD %s; %s holds its role \"Zelto Administrator\"\n", Narrow(acd.Name).c_str(),
          context.identity().principal.c_str());
  });
  return kExitOk;
}

// ---- acd delete ----

int Delete(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  PutACDName(args, args.operand(0), acd);
  RequireACD(context, acd);
  // An ACL whose ACD is gone is evaluated against the roles of the default ACD, where a role of
  // the same name may belong to other principals: refuse while ACLs still name the ACD.
  if (Narrow(acd.Name) != "(Default)" && !args.Has("--force")) {
    const std::vector<SEC_ACLData> governed = GovernedACLs(context, acd);
    if (!governed.empty()) {
      throw Refusal(
          "acd delete", SECERR_INVALID_STATE, "SECERR_INVALID_STATE",
          std::to_string(governed.size()) + " ACL(s) still name ACD " + Narrow(acd.Name) +
              " (first: " + ACLKeyText(governed.front()) +
              "); once it is gone they would use the roles of the default ACD. Point them to another "
              "ACD first, or give --force");
    }
  }
  // No expected values: the ACD is deleted whatever its last update.
  acd.UpdatedBy[0] = 0;
  acd.UpdateTimestamp[0] = 0;
  context.session().Call(api::SecDeleteACD, context.token(), &acd);
  Json json = Json::MakeObject();
  json.Set("Name", Narrow(acd.Name));
  json.Set("deleted", true);
  context.out().Emit(json,
                     [&](std::FILE* file) { Print(file, "deleted ACD %s\n", Narrow(acd.Name).c_str()); });
  return kExitOk;
}

// ---- acd rename ----

// A failure after the copy under the new name: the old ACD stays, and the message says how far
// the rename got.
ComponentFailure AfterCopy(const ComponentError& cause, const SEC_ACDData& from, const SEC_ACDData& to,
                           const std::string& step, size_t repointed, size_t governed) {
  ComponentError error = cause;
  error.cause =
      cause.operation + ": " + cause.message + (cause.cause.empty() ? "" : " (" + cause.cause + ")");
  error.operation = "acd rename";
  error.message = "ACD " + Narrow(from.Name) + " was copied to " + Narrow(to.Name) + ", but " + step +
                  " failed; " + std::to_string(repointed) + " of " + std::to_string(governed) +
                  " ACL(s) now name " + Narrow(to.Name) + " and ACD " + Narrow(from.Name) +
                  " is kept: point the other ACLs to " + Narrow(to.Name) + ", then delete " +
                  Narrow(from.Name);
  return ComponentFailure(error);
}

// Points one stored ACL to another governing ACD: SecOpenACL (AR), SecUpdateACL (AU).
void RepointACL(Context& context, const SEC_ACLData& key, const SEC_ACDData& to) {
  SEC_ACLData acl = Blank<SEC_ACLData>();
  acl.ObjectType = key.ObjectType;
  std::memcpy(acl.Prefix, key.Prefix, sizeof acl.Prefix);
  std::memcpy(acl.Name, key.Name, sizeof acl.Name);
  HandleGuard handle(context.session());
  context.session().Call(api::SecOpenACL, context.token(), &acl, handle.out());
  std::memcpy(acl.ACDName, to.Name, sizeof acl.ACDName);
  acl.UpdatedBy[0] = 0;
  acl.UpdateTimestamp[0] = 0;
  context.session().Call(api::SecUpdateACL, handle.get(), &acl);
}

// Pointing an ACL to another ACD opens it (AR) and stores it (AU).
constexpr SEC_AccessMask kRepointRights = SEC_ACCESS_ACL_READ | SEC_ACCESS_ACL_UPDATE;

// The ACLs among `acls` that the acting principal cannot point to another ACD (AR to open one,
// AU to store it), each with why.
UncheckedRecords NotRepointable(Context& context, const std::vector<SEC_ACLData>& acls) {
  UncheckedRecords blocked;
  for (const SEC_ACLData& acl : acls) {
    const std::optional<std::string> lacking =
        Lacking(context, acl.ObjectType, acl.Prefix, acl.Name, kRepointRights);
    if (lacking) blocked.AddACL(acl, *lacking);
  }
  return blocked;
}

// Without --force: refused, with nothing changed, while some governed ACL cannot be pointed to
// the new name (its ACD would go from under it).
ComponentFailure CannotRepoint(Context& context, const UncheckedRecords& blocked, const SEC_ACDData& from,
                               const SEC_ACDData& to) {
  // Lacking says "<principal> lacks ..." for a right missing; anything else is a damaged ACL.
  const std::string lacks = context.identity().principal + " lacks ";
  const bool denied = std::ranges::all_of(
      blocked.records(), [&](const UncheckedRecord& record) { return record.reason.starts_with(lacks); });
  ComponentError error = Refusal("acd rename", denied ? SECERR_ACCESS_DENIED : SECERR_INVALID_STATE,
                                 denied ? "SECERR_ACCESS_DENIED" : "SECERR_INVALID_STATE",
                                 std::to_string(blocked.size()) + " ACL(s) governed by ACD " +
                                     Narrow(from.Name) + " cannot be pointed to " + Narrow(to.Name) + ": " +
                                     blocked.Text() + "; nothing was changed")
                             .error();
  error.hint = "give --force to rename anyway: the other ACLs then name " + Narrow(to.Name) + " and ACD " +
               Narrow(from.Name) + " is kept for these";
  error.details = Json::MakeObject();
  error.details.Set("not_repointed", blocked.ToJson());
  return ComponentFailure(error);
}

int Rename(Context& context, const Args& args) {
  SEC_ACDData from = Blank<SEC_ACDData>();
  SEC_ACDData to = Blank<SEC_ACDData>();
  PutACDName(args, args.operand(0), from);
  PutACDName(args, args.operand(1), to);
  RefuseEdgeBlanks(args, args.operand(1), "the new ACD name");
  if (args.operand(0) == "(Default)") throw args.Error("the default ACD cannot be renamed");
  const bool force = args.Has("--force");
  RequireACD(context, from);
  if (ACDExists(context, to)) throw AlreadyExists("acd rename", to);

  // Every right the rename needs is checked before anything is written: De on the old ACD (its
  // deletion at the end), AR and AU on every ACL it governs (their re-pointing). The ACLs store
  // the ACD's identifier and the copy gets a new one, so each must be rewritten; an ACL left
  // behind would name a deleted ACD and be evaluated against the default ACD's roles.
  const std::vector<SEC_ACLData> governed = GovernedACLs(context, from);
  if (!Holds(context, kACDObjectType, kACDPrefix, from.Name, SEC_ACCESS_DELETE)) {
    throw Refusal(
        "acd rename", SECERR_ACCESS_DENIED, "SECERR_ACCESS_DENIED",
        context.identity().principal + " lacks De on ACD " + Narrow(from.Name) + "; nothing was changed");
  }
  if (const UncheckedRecords blocked = NotRepointable(context, governed); !blocked.empty() && !force) {
    throw CannotRepoint(context, blocked, from, to);
  }

  // The copy: the old ACD's content and its ACL stored under the new name (Up on the default ACD
  // while privilege security is off). The open leaves the old record's updated-by and timestamp
  // in `from`; its deletion expects them, so an ACD changed meanwhile is not deleted.
  HandleGuard handle(context.session());
  context.session().Call(api::SecOpenACD, context.token(), &from, handle.out());
  SEC_ACDData copy = from;
  std::memcpy(copy.Name, to.Name, sizeof copy.Name);
  copy.UpdatedBy[0] = 0;
  copy.UpdateTimestamp[0] = 0;
  context.session().Call(api::SecUpdateACD, handle.get(), &copy);

  // The ACLs are listed again: the list read before the copy only served the checks. With
  // --force an ACL that cannot be re-pointed keeps the old ACD, which then stays for it.
  std::vector<SEC_ACLData> repointed;
  UncheckedRecords kept;
  size_t total = governed.size();
  std::string step = "listing the ACLs of " + Narrow(from.Name);
  try {
    const std::vector<SEC_ACLData> now = GovernedACLs(context, from);
    total = now.size();
    for (const SEC_ACLData& acl : now) {
      step = "pointing the ACL " + ACLKeyText(acl) + " to " + Narrow(to.Name);
      std::optional<std::string> lacking;
      if (force) {
        lacking = Lacking(context, acl.ObjectType, acl.Prefix, acl.Name, kRepointRights);
      }
      if (!lacking) {
        try {
          RepointACL(context, acl, to);
          repointed.push_back(acl);
        } catch (const ComponentFailure& failure) {
          if (!force) throw;
          lacking = ReasonOf(context, failure.error(), RightsText(kRepointRights));
        }
      }
      if (lacking) kept.AddACL(acl, *lacking);
    }
    step = "deleting ACD " + Narrow(from.Name);
    if (kept.empty()) context.session().Call(api::SecDeleteACD, context.token(), &from);
  } catch (const ComponentFailure& failure) {
    throw AfterCopy(failure.error(), from, to, step, repointed.size(), total);
  }

  Json acls = Json::MakeArray();
  for (const SEC_ACLData& acl : repointed) acls.Push(ACLKeyJson(acl));
  Json json = Json::MakeObject();
  json.Set("from", Narrow(from.Name));
  json.Set("to", Narrow(to.Name));
  json.Set("acls", acls);
  json.Set("from_deleted", kept.empty());
  json.Set("not_repointed", kept.ToJson());
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "%s ACD %s to %s; %zu ACL(s) now name %s\n", kept.empty() ? "renamed" : "copied",
          Narrow(from.Name).c_str(), Narrow(to.Name).c_str(), repointed.size(), Narrow(to.Name).c_str());
    kept.Print(file, "warning: ACD " + Narrow(from.Name) + " is kept: these ACLs could not be pointed to " +
                         Narrow(to.Name) + " and still name it:");
  });
  return kExitOk;
}

}  // namespace

std::vector<Command> AcdCommands() {
  return {
      {.path = "acd list", .summary = "list the ACDs", .run = List, .read_only = true},
      {.path = "acd show",
       .operands = "ACD",
       .summary = "show an ACD with its roles and their principals and groups",
       .run = Show,
       .details = "Needs Rd on the ACD.",
       .read_only = true},
      {.path = "acd create",
       .operands = "ACD",
       .summary = "create an ACD; the acting principal holds its role \"Zelto Administrator\"",
       .options = {{"--desc", "TEXT", "its description (at most 40 characters)"}},
       .run = Create,
       .details = "Refused when an ACD of that name exists. While privilege security is off, creating an\n"
                  "ACD needs Up on the default ACD. The new ACD's ACL grants its administrator role every\n"
                  "right; names are at most 30 characters and cannot contain %, ? or *."},
      {.path = "acd delete",
       .operands = "ACD",
       .summary = "delete an ACD and the ACL that protects it",
       .options = {{"--force", "", "delete even though ACLs still name the ACD"}},
       .run = Delete,
       .details = "Needs De on the ACD; the default ACD cannot be deleted. Refused while ACLs still name\n"
                  "the ACD (without it they would be evaluated against the default ACD's roles) unless\n"
                  "--force is given."},
      {.path = "acd rename",
       .operands = "ACD NEW",
       .summary = "rename an ACD and point the ACLs it governs to the new name",
       .options = {{"--force", "", "point what it can to NEW; ACD stays for the other ACLs"}},
       .run = Rename,
       .details = "Stores a copy of the ACD (roles, mappings, privileges and its ACL) under NEW, points\n"
                  "every ACL governed by ACD to NEW, then deletes ACD. Needs Rd and De on ACD, AR and AU\n"
                  "on every ACL it governs (checked before anything is written), and Up on the default\n"
                  "ACD while privilege security is off. Refused when NEW exists, and while some governed\n"
                  "ACL cannot be pointed to NEW (no right, damaged): the error names each with why.\n"
                  "With --force the others are pointed to NEW and ACD stays, for the ACLs that still\n"
                  "name it (exit 0, with a warning). When a step after the copy fails, ACD is kept\n"
                  "and the error says how many ACLs already name NEW."},
  };
}

}  // namespace qx7cli
