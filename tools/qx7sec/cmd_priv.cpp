// priv show, set and check: the numbered privileges (1 to 256) that roles grant and deny, and
// whether the acting principal holds one in an ACD. A principal holds privilege p in an ACD when
// one of its roles there grants p (or all privileges) and none denies p.
#include <algorithm>
#include <charconv>
#include <optional>

#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/definitions.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {
namespace {

using namespace definitions;

constexpr uint32_t kMaxPrivilege = 256;

// "5", one number of 1..256.
std::optional<uint32_t> ParsePrivilege(std::string_view text) {
  uint32_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || number == 0 ||
      number > kMaxPrivilege) {
    return std::nullopt;
  }
  return number;
}

// Every number of every value of a repeatable "N,..." option, in order, each once.
std::vector<uint32_t> PrivilegeOption(const Args& args, std::string_view option) {
  std::vector<uint32_t> numbers;
  for (const std::string& value : args.Values(option)) {
    size_t start = 0;
    while (true) {
      const size_t comma = value.find(',', start);
      const std::string part =
          value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const std::optional<uint32_t> number = ParsePrivilege(part);
      if (!number) {
        throw args.Error(std::string(option) +
                         " takes privilege numbers 1 to 256 separated by commas, not '" + value + "'");
      }
      if (std::find(numbers.begin(), numbers.end(), *number) == numbers.end()) numbers.push_back(*number);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return numbers;
}

// {"acd": .., "role": .., "all": .., "granted": [..], "denied": [..]}
Json RolePrivileges(Context& context, const SEC_ACDData& acd, const SEC_RoleData& role,
                    SEC_Handle role_handle) {
  Json json = Json::MakeObject();
  json.Set("acd", Narrow(acd.Name));
  json.Set("role", Narrow(role.Name));
  const Json privileges = PrivilegesJson(context, role_handle);
  for (const auto& [name, value] : privileges.as_object()) json.Set(name, value);
  return json;
}

void PrintRolePrivileges(std::FILE* file, const Json& json) {
  Print(file, "role %s of ACD %s: %s\n", json.Get("role")->as_string().c_str(),
        json.Get("acd")->as_string().c_str(), PrivilegesText(json).c_str());
}

int Show(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  SEC_RoleData role = Blank<SEC_RoleData>();
  PutACDAndRoleNames(args, acd, role);
  HandleGuard handle(context.session());
  HandleGuard role_handle(context.session());
  OpenStoredACDAndRole(context, acd, handle, role, role_handle);
  const Json json = RolePrivileges(context, acd, role, role_handle.get());
  context.out().Emit(json, [&](std::FILE* file) { PrintRolePrivileges(file, json); });
  return kExitOk;
}

int Set(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  SEC_RoleData role = Blank<SEC_RoleData>();
  PutACDAndRoleNames(args, acd, role);
  const std::optional<bool> all = args.Switch("--all");
  const std::vector<uint32_t> granted = PrivilegeOption(args, "--grant");
  const std::vector<uint32_t> denied = PrivilegeOption(args, "--deny");
  if (!all && granted.empty() && denied.empty())
    throw args.Error("nothing to set: give --all, --grant or --deny");
  // With every privilege granted the component keeps no list: numbers given with it would be lost.
  if (all.value_or(false) && (!granted.empty() || !denied.empty())) {
    throw args.Error("--all on grants every privilege; it takes no --grant or --deny");
  }
  for (uint32_t number : granted) {
    if (std::find(denied.begin(), denied.end(), number) != denied.end()) {
      throw args.Error("privilege " + std::to_string(number) + " is both granted and denied");
    }
  }

  HandleGuard handle(context.session());
  HandleGuard role_handle(context.session());
  OpenStoredACDAndRole(context, acd, handle, role, role_handle);
  // The list: its count word (padded to 8 bytes) and then the entries, as SEC_PrivList lays them out.
  std::vector<SEC_PrivEntry> list(1 + granted.size() + denied.size());
  list[0].PrivilegeId = static_cast<uint32_t>(list.size() - 1);
  size_t next = 1;
  for (uint32_t number : granted) list[next++] = {number, SEC_PRIV_GRANTED};
  for (uint32_t number : denied) list[next++] = {number, SEC_PRIV_DENIED};
  if (all.value_or(false)) {
    context.session().Call(api::SecSetPrivilegeList, role_handle.get(), 1u,
                           static_cast<SEC_PrivList*>(nullptr));
  } else {
    context.session().Call(api::SecSetPrivilegeList, role_handle.get(), 0u,
                           reinterpret_cast<SEC_PrivList*>(list.data()));
  }
  StoreRole(context, role_handle.get(), role, handle.get(), acd);
  const Json json = RolePrivileges(context, acd, role, role_handle.get());
  context.out().Emit(json, [&](std::FILE* file) { PrintRolePrivileges(file, json); });
  return kExitOk;
}

int Check(Context& context, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  PutACDName(args, args.operand(0), acd);
  const std::optional<uint32_t> privilege = ParsePrivilege(args.operand(1));
  if (!privilege) throw args.Error("a privilege is a number from 1 to 256, not '" + args.operand(1) + "'");
  // For an ACD that is not stored the component would evaluate a new, empty one.
  RequireACD(context, acd);
  // A token keeps the privileges it evaluated until it changes something itself; a new token
  // sees what is stored now, also after another principal of a `run` script changed it.
  FreshToken token(context.session(), context.identity());
  uint32_t has = 0;
  context.session().Call(api::SecCheckPrivilege, token.get(), acd.Name, *privilege, &has);
  SEC_StateData state = Blank<SEC_StateData>();
  const bool checked =
      context.session().Try(api::SecGetState, context.token(), &state) != 0 || state.Switch2 != 0;
  Json json = Json::MakeObject();
  json.Set("acd", Narrow(acd.Name));
  json.Set("privilege", *privilege);
  json.Set("granted", has != 0);
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "%s %s privilege %u in ACD %s%s\n", context.identity().principal.c_str(),
          has != 0 ? "holds" : "does not hold", *privilege, Narrow(acd.Name).c_str(),
          checked ? "" : " (privilege security is off: everybody holds every privilege)");
  });
  return has != 0 ? kExitOk : kExitDenied;
}

}  // namespace

std::vector<Command> PrivCommands() {
  return {
      {.path = "priv show",
       .operands = "ACD ROLE",
       .summary = "show the privileges a role grants and denies",
       .run = Show,
       .details = "Needs Rd on the ACD.",
       .read_only = true},
      {.path = "priv set",
       .operands = "ACD ROLE",
       .summary = "replace the privileges of a role",
       .options = {{"--all", "on|off", "on: the role grants every privilege (and keeps no list)", false},
                   {"--grant", "N,...", "privileges (1 to 256) the role grants", true},
                   {"--deny", "N,...", "privileges the role denies", true}},
       .run = Set,
       .details = "The role's privileges become exactly what is given: numbers not given are no longer\n"
                  "granted or denied, and --all off alone leaves the role without privileges. A denial by\n"
                  "any role of a principal beats every grant, \"all\" included. Needs Rd and Up on the ACD."},
      {.path = "priv check",
       .operands = "ACD N",
       .summary = "whether the acting principal holds privilege N in an ACD (exit 0 yes, 1 no)",
       .run = Check,
       .details = "While privilege security is off (state set --privileges) every principal holds every\n"
                  "privilege. A role without a privilege list grants nothing.",
       .read_only = true},
  };
}

}  // namespace qx7cli
