// map list, add and remove: the principals and groups mapped to the roles of an ACD. A mapping
// is changed on an open role, which is put back into its ACD (SecUpdateRole) before the ACD is
// stored (SecUpdateACD, Up on the ACD).
#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/definitions.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {
namespace {

using namespace definitions;

// Any nonzero PrincipalFlag reads as a principal and only zero as a group, so the word shown
// always matches the flag that MappingOperand sets.
const char* KindOf(const SEC_PrincipalRoleData& mapping) {
  return mapping.PrincipalFlag != 0 ? "principal" : "group";
}

// The NAME operand and --group of map add and map remove.
SEC_PrincipalRoleData MappingOperand(const Args& args) {
  // Starting from a blank record leaves Description as Blank makes it unless Add fills it from
  // --desc; Remove never fills it, so the record it sends carries only the name and the kind.
  SEC_PrincipalRoleData mapping = Blank<SEC_PrincipalRoleData>();
  const bool group = args.Has("--group");
  // Operand 2 is NAME; operands 0 and 1 are the ACD and the ROLE, which PutACDAndRoleNames reads.
  const std::string& name = args.operand(2);
  if (name.empty()) throw args.Error(group ? "the group name is empty" : "the principal name is empty");
  PutText(args, name, mapping.Name, std::size(mapping.Name), group ? "group name" : "principal name");
  // The flag is 1 for a principal and 0 for a group.
  mapping.PrincipalFlag = group ? 0 : 1;
  return mapping;
}

std::string Describe(const SEC_PrincipalRoleData& mapping, const SEC_RoleData& role, const SEC_ACDData& acd) {
  return std::string(KindOf(mapping)) + " " + Narrow(mapping.Name) + " to role " + Narrow(role.Name) +
         " of ACD " + Narrow(acd.Name);
}

// Whether the open role holds the mapping (same name and kind).
bool IsMapped(Context& context, SEC_Handle role_handle, const SEC_PrincipalRoleData& mapping) {
  // The lookup writes into a copy, so the mapping that Add or Remove later send to the component
  // is not changed by it.
  SEC_PrincipalRoleData probe = mapping;
  Session& session = context.session();
  // Try hands back the component's code instead of throwing. SECERR_NOT_FOUND is the only code
  // that means absent; any other nonzero code becomes a ComponentFailure.
  const int16_t code = session.Try(api::SecGetPrincipalToRoleMapping, role_handle, &probe);
  if (code == SECERR_NOT_FOUND) return false;
  if (code != 0) throw ComponentFailure(session.ErrorOf(api::SecGetPrincipalToRoleMapping.name, code));
  return true;
}

int List(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  PutACDName(args, args.operand(0), acd);
  // only is set just when a ROLE operand is given; then that one role is listed instead of every
  // role of the ACD.
  std::optional<SEC_RoleData> only;
  if (auto role_name = args.OptionalOperand(1)) {
    only = Blank<SEC_RoleData>();
    PutRoleName(args, *role_name, *only);
  }
  HandleGuard handle(context.session());
  OpenStoredACD(context, acd, handle);
  std::vector<SEC_RoleData> roles;
  if (only) {
    RequireRole(context, handle.get(), acd, *only);
    roles.push_back(*only);
  } else {
    roles = Roles(context, handle.get());
  }
  Json json = Json::MakeArray();
  Table table({"ROLE", "KIND", "NAME", "DESCRIPTION"}, {0, 2});
  for (SEC_RoleData& role : roles) {
    // Each role gets its own handle inside the loop body, opened from the ACD handle.
    HandleGuard role_handle(context.session());
    context.session().Call(api::SecOpenRole, handle.get(), &role, role_handle.out());
    for (const SEC_PrincipalRoleData& mapping : Mappings(context, role_handle.get())) {
      // The JSON array and the table are filled in the same pass; Emit chooses which of the two is
      // written.
      json.Push(MappingJson(mapping));
      table.Add(
          {Narrow(mapping.RoleName), KindOf(mapping), Narrow(mapping.Name), Narrow(mapping.Description)});
    }
  }
  context.out().Emit(json, [&](std::FILE* file) { table.Print(file, "no mappings"); });
  // An ACD or role with no mappings still succeeds.
  return kExitOk;
}

int Add(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  SEC_RoleData role = Blank<SEC_RoleData>();
  PutACDAndRoleNames(args, acd, role);
  SEC_PrincipalRoleData mapping = MappingOperand(args);
  if (auto description = args.Value("--desc")) {
    PutText(args, *description, mapping.Description, std::size(mapping.Description), "description");
  }
  HandleGuard handle(context.session());
  HandleGuard role_handle(context.session());
  // Both handles are needed: role_handle for the mapping calls, and handle to put the changed role
  // back into the ACD.
  OpenStoredACDAndRole(context, acd, handle, role, role_handle);
  // Updating an existing mapping would only overwrite its description.
  if (IsMapped(context, role_handle.get(), mapping)) {
    throw Refusal("map add", SECERR_ALREADY_EXISTS, "SECERR_ALREADY_EXISTS",
                  Describe(mapping, role, acd) + ": already mapped");
  }
  // The new mapping exists only in the open role until StoreRole writes the role into the ACD and
  // stores the ACD, so the call must come after this update.
  context.session().Call(api::SecUpdatePrincipalToRoleMapping, role_handle.get(), &mapping);
  StoreRole(context, role_handle.get(), role, handle.get(), acd);
  // The output echoes the mapping as it was sent, including any --desc text.
  context.out().Emit(MappingJson(mapping), [&](std::FILE* file) {
    Print(file, "mapped %s\n", Describe(mapping, role, acd).c_str());
  });
  return kExitOk;
}

int Remove(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  SEC_RoleData role = Blank<SEC_RoleData>();
  PutACDAndRoleNames(args, acd, role);
  SEC_PrincipalRoleData mapping = MappingOperand(args);
  HandleGuard handle(context.session());
  HandleGuard role_handle(context.session());
  OpenStoredACDAndRole(context, acd, handle, role, role_handle);
  // SecDeletePrincipalToRoleMapping succeeds for a name it does not find (for example a group
  // removed without --group); a mapping that is not there is reported instead.
  if (!IsMapped(context, role_handle.get(), mapping)) {
    throw Refusal("map remove", SECERR_NOT_FOUND, "SECERR_NOT_FOUND",
                  Describe(mapping, role, acd) + ": not mapped");
  }
  context.session().Call(api::SecDeletePrincipalToRoleMapping, role_handle.get(), &mapping);
  // As in Add, the deletion is only kept once the role goes back into the ACD and the ACD is
  // stored.
  StoreRole(context, role_handle.get(), role, handle.get(), acd);
  Json json = Json::MakeObject();
  json.Set("Name", Narrow(mapping.Name));
  // The JSON holds the word "principal" or "group" here, not the numeric flag.
  json.Set("PrincipalFlag", KindOf(mapping));
  json.Set("RoleName", Narrow(role.Name));
  json.Set("ACDName", Narrow(acd.Name));
  json.Set("removed", true);
  context.out().Emit(
      json, [&](std::FILE* file) { Print(file, "unmapped %s\n", Describe(mapping, role, acd).c_str()); });
  return kExitOk;
}

}  // namespace

// Only map list is marked read_only; map add and map remove change the stored ACD.
std::vector<Command> MapCommands() {
  return {
      {.path = "map list",
       .operands = "ACD [ROLE]",
       .summary = "list the principals and groups mapped to the roles of an ACD (or of one role)",
       .run = List,
       .details = "Needs Rd on the ACD. Each role lists its groups, then its principals.",
       .read_only = true},
      {.path = "map add",
       .operands = "ACD ROLE NAME",
       .summary = "map a principal (or with --group a group) to a role",
       .options = {{"--group", "", "NAME is a group, not a principal"},
                   {"--desc", "TEXT", "a description of the mapping (at most 255 characters)"}},
       .run = Add,
       .details = "Refused when NAME is already mapped to the role (as the same kind). Needs Rd and Up on\n"
                  "the ACD. A principal is the long principal name that tokens carry."},
      {.path = "map remove",
       .operands = "ACD ROLE NAME",
       .summary = "remove a principal (or with --group a group) from a role",
       .options = {{"--group", "", "NAME is a group, not a principal"}},
       .run = Remove,
       .details = "Refused when NAME is not mapped to the role (as the given kind). Needs Rd and Up on\n"
                  "the ACD."},
  };
}

}  // namespace qx7cli
