// who and reach: access reviews. `who` lists what everyone named in an object's ACD may do on
// it; `reach` lists what one principal may do on every object with an ACL.
//
// Every mask shown is the component's own answer (SecGetAccessMask through the function vector)
// to a token made for that question and destroyed after it, so nothing comes from a cache and the
// tool never evaluates an ACL itself. What the tool reads from the directory only chooses whom and
// what to ask: the mappings of the ACD, and the index of the ACLs.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/definitions.h"
#include "tools/qx7sec/masks.h"
#include "tools/qx7sec/object_key.h"
#include "tools/qx7sec/text.h"
#include "tools/qx7sec/unchecked.h"
#include "tools/qx7sec/why.h"

namespace qx7cli {
namespace {

// The component's answer for one identity, or what it said instead.
struct Answer {
  std::optional<uint32_t> mask;
  std::string error;  // "SECERR_PRINCIPAL_TOO_LONG: ..." when the question could not be asked

  Json ToJson() const {
    if (mask) return MaskJson(*mask);
    Json json = Json::MakeObject();
    json.Set("error", error);
    return json;
  }
  std::string Text() const { return mask ? MaskLetters(*mask) : "(cannot ask: " + error + ")"; }
};

// Asks the component for the mask of `token` on one object.
Answer AskMask(Session& session, SEC_Token token, const SEC_ACLData& object) {
  SEC_AccessMask mask = 0;
  const int16_t code =
      session.Try(api::SecGetAccessMask, token, object.ObjectType, object.Prefix, object.Name, &mask);
  if (code != 0) {
    const ComponentError error = session.ErrorOf(api::SecGetAccessMask.name, code);
    return {std::nullopt, (error.name.empty() ? HexCode(code) : error.name) + ": " + error.message};
  }
  return {mask, ""};
}

// Asks with a token made for `identity` alone. A name the component refuses for a token (too
// long, say) is answered as an error of this one row, not of the whole review.
Answer AskFresh(Session& session, const Identity& identity, const SEC_ACLData& object) {
  try {
    FreshToken token(session, identity);
    return AskMask(session, token.get(), object);
  } catch (const ComponentFailure& failure) {
    const ComponentError& error = failure.error();
    return {std::nullopt, (error.name.empty() ? HexCode(error.code) : error.name) + ": " + error.message};
  }
}

// ---- who ----

// The object's ACL cannot be read: no one's rights on it can be listed. A denial says that the
// acting principal lacks AR; anything else (a damaged record) names the object too.
ComponentFailure UnreadableACL(const Context& context, const ObjectKey& key, ComponentError error) {
  if (error.code == SECERR_ACCESS_DENIED) return context.Needing("AR", "ACL " + key.text, false, error);
  error.explanation = "the ACL of " + key.text + " cannot be read (" + ReasonOf(context, error, "AR") +
                      "); who may do what on it cannot be listed";
  return ComponentFailure(std::move(error));
}

// The names mapped to the roles of one ACD, each with its roles in the ACD's order.
struct Members {
  std::map<std::string, std::vector<std::string>> principals;
  std::map<std::string, std::vector<std::string>> groups;

  bool Mentions(const std::string& name) const { return principals.contains(name) || groups.contains(name); }
};

Members ReadMembers(Context& context, const std::string& acd_name, const Args& args) {
  SEC_ACDData acd = Blank<SEC_ACDData>();
  definitions::PutText(args, acd_name, acd.Name, std::size(acd.Name), "ACD name");
  Session& session = context.session();
  HandleGuard handle(session);
  definitions::OpenStoredACD(context, acd, handle);
  Members members;
  for (SEC_RoleData& role : definitions::Roles(context, handle.get())) {
    HandleGuard role_handle(session);
    session.Call(api::SecOpenRole, handle.get(), &role, role_handle.out());
    for (const SEC_PrincipalRoleData& mapping : definitions::Mappings(context, role_handle.get())) {
      auto& names = mapping.PrincipalFlag != 0 ? members.principals : members.groups;
      std::vector<std::string>& roles = names[Narrow(mapping.Name)];
      const std::string role_name = Narrow(mapping.RoleName);
      if (roles.empty() || roles.back() != role_name) roles.push_back(role_name);
    }
  }
  return members;
}

// A principal name that no mapping of the ACD names and that does not own the object: a token
// of it holds no role but what its groups bring.
std::string StandIn(const Members& members, const std::string& owner) {
  std::string name = "(anyone else)";
  for (int k = 2; members.Mentions(name) || name == owner; ++k)
    name = "(anyone else " + std::to_string(k) + ")";
  return name;
}

struct WhoRow {
  std::string kind;  // "owner", "principal", "group", "others"
  std::string name;
  std::vector<std::string> roles;
  Answer answer;
};

std::string JoinRoles(const std::vector<std::string>& roles) {
  std::string text;
  for (const std::string& role : roles) text += (text.empty() ? "" : ",") + role;
  return text.empty() ? "-" : text;
}

int Who(Context& context, const Args& args) {
  const ObjectKey key = ReadObjectKey(args);
  Session& session = context.session();
  const SEC_Token actor = context.token();

  // The ACL as the acting principal may read it (AR): its ACD, owner and default mask.
  SEC_ACLData acl = key.record;
  uint32_t default_mask = 0;
  bool protected_by_acl = true;
  {
    HandleGuard handle(session);
    const int16_t code = session.Try(api::SecOpenACL, actor, &acl, handle.out());
    if (code == SECERR_NOT_FOUND) {
      protected_by_acl = false;
    } else if (code != 0) {
      throw UnreadableACL(context, key, session.ErrorOf(api::SecOpenACL.name, code));
    } else {
      session.Call(api::SecGetACLDefRoleAccessMask, handle.get(), &default_mask);
    }
  }
  const std::string reason = EveryRightGrantedBecause(session, actor, key);

  std::vector<WhoRow> rows;
  Members members;
  UncheckedRecords unchecked;
  const std::string owner = protected_by_acl ? Narrow(acl.Owner) : "";
  if (protected_by_acl) {
    // Without the ACD's mappings the owner and anyone else are still answered.
    try {
      members = ReadMembers(context, Narrow(acl.ACDName), args);
    } catch (const ComponentFailure& failure) {
      unchecked.AddACD(Narrow(acl.ACDName), ReasonOf(context, failure.error(), "Rd"));
    }
    rows.push_back({"owner", owner, {}, AskFresh(session, {owner, {}, false}, key.record)});
    for (const auto& [name, roles] : members.principals) {
      rows.push_back({"principal", name, roles, AskFresh(session, {name, {}, false}, key.record)});
    }
  }
  const std::string stand_in = StandIn(members, owner);
  for (const auto& [name, roles] : members.groups) {
    rows.push_back({"group", name, roles, AskFresh(session, {stand_in, {name}, false}, key.record)});
  }
  rows.push_back({"others", "(anyone else)", {}, AskFresh(session, {stand_in, {}, false}, key.record)});

  Json json = Json::MakeObject();
  json.Set("object", key.ToJson());
  if (protected_by_acl) {
    Json acl_json = Json::MakeObject();
    acl_json.Set("ACDName", Narrow(acl.ACDName));
    acl_json.Set("Owner", owner);
    acl_json.Set("default_mask", MaskJson(default_mask));
    json.Set("acl", acl_json);
  }
  if (!reason.empty()) json.Set("reason", reason);
  Json access = Json::MakeArray();
  Table table({"KIND", "NAME", "ROLES", "MASK"}, {1});
  for (const WhoRow& row : rows) {
    Json entry = Json::MakeObject();
    entry.Set("kind", row.kind);
    entry.Set("name", row.name);
    Json roles = Json::MakeArray();
    for (const std::string& role : row.roles) roles.Push(role);
    entry.Set("roles", roles);
    entry.Set("mask", row.answer.ToJson());
    access.Push(entry);
    // The row of anyone else names a stand-in, in the tool's words.
    std::vector<std::string> cells = {row.kind, row.name, JoinRoles(row.roles), row.answer.Text()};
    if (row.kind == "others") {
      table.AddPlaceholder(std::move(cells));
    } else {
      table.Add(std::move(cells));
    }
  }
  json.Set("access", access);
  json.Set("unchecked", unchecked.ToJson());

  context.out().Emit(json, [&](std::FILE* file) {
    if (protected_by_acl) {
      Print(file, "Who may do what on %s: ACD %s, owner %s, default mask %s\n", key.text.c_str(),
            Narrow(acl.ACDName).c_str(), owner.c_str(), MaskLetters(default_mask).c_str());
    } else {
      Print(file, "Who may do what on %s\n", key.text.c_str());
    }
    if (!reason.empty()) Print(file, "  %s\n", reason.c_str());
    table.Print(file);
    unchecked.Print(file, "warning: the principals and groups of this ACD are not listed:");
  });
  return kExitOk;
}

// ---- reach ----

// The prefix as a search pattern that matches at least the prefix itself: '?' (the directory's
// escape) becomes '_' (any one character); '%' and '_' match themselves among others. The
// answers are then kept only where the prefix is exactly the one asked.
std::string WidePattern(std::string prefix) {
  for (char& c : prefix) {
    if (c == '?') c = '_';
  }
  return prefix;
}

int Reach(Context& context, const Args& args) {
  Identity who;
  who.principal = args.operand(0);
  if (who.principal.empty()) throw args.Error("PRINCIPAL is empty");
  who.groups = args.Values("--group");
  for (const std::string& group : who.groups) {
    if (group.empty()) throw args.Error("--group needs a non-empty name");
  }

  SEC_ACLData filter = Blank<SEC_ACLData>();
  std::optional<std::string> prefix = args.Value("--prefix");
  if (auto type = args.Value("--type")) filter.ObjectType = ReadObjectType(args, *type, "--type");
  if (prefix) {
    if (prefix->empty()) throw args.Error("--prefix is empty");
    CopyField(WidePattern(*prefix), filter.Prefix, "--prefix");
  }

  Session& session = context.session();
  const SEC_Token actor = context.token();
  SEC_ACLDataList* list = nullptr;
  ReturnHeapGuard heap(session);
  session.Call(api::SecIdxACL, actor, &filter, &list, heap.out());
  const std::string reason =
      AccessSecurityOff(session, actor) ? "access security is off: every right is granted" : "";

  // One token for every question: its mask cache never holds an object twice, and its roles in
  // each ACD are found once.
  FreshToken token(session, who);
  Json objects = Json::MakeArray();
  Table table({"TYPE", "PREFIX", "NAME", "ACD", "MASK"}, {1, 2, 3});
  // An object whose mask the component cannot answer (a damaged ACL) is listed apart: its
  // principal holds neither nothing nor everything there, as far as anyone can tell.
  UncheckedRecords unchecked;
  for (const SEC_ACLDataList* e = list; e != nullptr; e = e->Next) {
    const SEC_ACLData& acl = e->Data;
    if (prefix && Narrow(acl.Prefix) != *prefix) continue;
    const Answer answer = AskMask(session, token.get(), acl);
    if (!answer.mask) {
      unchecked.AddACL(acl, answer.error);
      continue;
    }
    const std::string type(1, acl.ObjectType);
    Json object = Json::MakeObject();
    object.Set("ObjectType", type);
    object.Set("Prefix", Narrow(acl.Prefix));
    object.Set("Name", Narrow(acl.Name));
    object.Set("ACDName", Narrow(acl.ACDName));
    object.Set("mask", answer.ToJson());
    objects.Push(object);
    table.Add({type, Narrow(acl.Prefix), Narrow(acl.Name), Narrow(acl.ACDName), answer.Text()});
  }

  Json json = Json::MakeObject();
  json.Set("principal", who.principal);
  Json groups = Json::MakeArray();
  for (const std::string& group : who.groups) groups.Push(group);
  json.Set("groups", groups);
  if (!reason.empty()) json.Set("reason", reason);
  json.Set("objects", objects);
  json.Set("unchecked", unchecked.ToJson());
  context.out().Emit(json, [&](std::FILE* file) {
    std::string groups_text;
    for (const std::string& group : who.groups) groups_text += (groups_text.empty() ? "" : ", ") + group;
    Print(file, "What %s%s%s%s may do on %zu object%s with an ACL\n", who.principal.c_str(),
          who.groups.empty() ? "" : " (groups ", groups_text.c_str(), who.groups.empty() ? "" : ")",
          table.size(), table.size() == 1 ? "" : "s");
    if (!reason.empty()) Print(file, "  %s\n", reason.c_str());
    if (table.size() != 0) table.Print(file);
    unchecked.Print(file, "warning: what " + who.principal + " may do on these is not known:");
  });
  return kExitOk;
}

}  // namespace

std::vector<Command> ReviewCommands() {
  return {
      {.path = "who",
       .operands = "TYPE PREFIX NAME",
       .summary = "list who may do what on an object: its owner, everyone mapped in its ACD, anyone else",
       .run = Who,
       .details =
           "Reads the object's ACL (needs AR on it) and the mappings of its ACD (needs Rd on the\n"
           "ACD; without it only the owner and anyone else are answered, and the ACD is named as\n"
           "not read), then asks the component for the mask of each: the owner, every principal\n"
           "and every group mapped to a role of the ACD, and anyone else (a principal that no mapping\n"
           "names, who gets the default mask). Each mask comes from a token made for that one\n"
           "question. A principal's row counts the roles mapped to that name only; a member of a\n"
           "group also holds the group's roles (ask 'reach PRINCIPAL --group G').",
       .read_only = true},
      {.path = "reach",
       .operands = "PRINCIPAL",
       .summary = "list the objects with an ACL and the mask PRINCIPAL holds on each",
       .options = {{"--group", "NAME", "a group of PRINCIPAL", true},
                   {"--type", "TYPE", "only objects of this type (one character)"},
                   {"--prefix", "PREFIX", "only objects with exactly this prefix (no patterns)"}},
       .run = Reach,
       .details = "Every mask comes from the component, asked with one token made for PRINCIPAL and its\n"
                  "groups. Objects without an ACL are not listed: everyone may do everything on them. An\n"
                  "object whose mask the component cannot answer (a damaged ACL) is listed apart, with why.",
       .read_only = true},
  };
}

}  // namespace qx7cli
