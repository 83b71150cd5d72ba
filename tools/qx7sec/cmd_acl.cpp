// acl list, show, set and delete: the ACLs that protect the host's objects.
//
// Every call is made with the acting principal's token, so the component's own access checks
// decide (AR to read an ACL, AU to store a changed one, AD to delete it). `acl set` edits the ACL
// in memory through one ACL handle and stores it with a single SecUpdateACL: a refused or failed
// command leaves the stored ACL as it was.
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/qx7sec/acl_entries.h"
#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/masks.h"
#include "tools/qx7sec/object_key.h"
#include "tools/qx7sec/text.h"
#include "tools/qx7sec/times.h"

namespace qx7cli {
namespace {

constexpr char16_t kDefaultACD[] = u"(Default)";
constexpr char kACDType = '+';
constexpr char kACDPrefix[] = "S_QRX_ACD";
// The directory's searches read '%' as "any type".
constexpr char kAnyType = '%';

// The keys that `acl set` and `acl delete` accept beyond ReadObjectKey. Deleting a type '+' record
// also deletes the ACL of the ACD named by its prefix, and a prefix or name of exactly "%"
// selects every record; neither may reach the directory from a key whose own ACL is checked.
// `storing`: for `acl set`, whose refusal of type '+' also says how a FADS name is reserved (a
// FADS is created over an ACL of type '*' only by whoever could change that ACL).
void CheckStoredKey(const Args& args, const ObjectKey& key, bool storing) {
  if (key.record.ObjectType == kACDType && args.operand(1) != kACDPrefix) {
    const std::string refusal =
        "an ACL of type '+' protects an ACD: its PREFIX is " + std::string(kACDPrefix);
    if (!storing) throw args.Error(refusal);
    throw args.Error(refusal +
                     "; to reserve the name of a FADS, store the FADS's own ACL, of type '*': acl set '*' " +
                     args.operand(1) + " " + args.operand(2) + " --default-mask none");
  }
  if (args.operand(1) == "%" || args.operand(2) == "%") {
    throw args.Error("a PREFIX or NAME of '%' would select every ACL; name one object");
  }
}

std::string TypeText(char type) {
  std::string text;
  if (type != 0) AppendUtf8(text, static_cast<unsigned char>(type));
  return text;
}

std::string KeyText(const SEC_ACLData& acl) {
  return TypeText(acl.ObjectType) + " " + Narrow(acl.Prefix) + "." + Narrow(acl.Name);
}

Json RecordJson(const SEC_ACLData& acl) {
  Json json = Json::MakeObject();
  json.Set("ObjectType", TypeText(acl.ObjectType));
  json.Set("Prefix", Narrow(acl.Prefix));
  json.Set("Name", Narrow(acl.Name));
  json.Set("ACDName", Narrow(acl.ACDName));
  json.Set("Description", Narrow(acl.Description));
  json.Set("UpdatedBy", Narrow(acl.UpdatedBy));
  json.Set("UpdateTimestamp", NarrowAscii(acl.UpdateTimestamp));
  AddUpdateTimeJson(json, NarrowAscii(acl.UpdateTimestamp));
  json.Set("Owner", Narrow(acl.Owner));
  return json;
}

// An ACL as an open handle holds it.
struct AclView {
  SEC_ACLData record{};
  AclEntries entries;
};

AclView ReadHandle(Session& session, SEC_Handle handle, const SEC_ACLData& record) {
  return {record, ReadAclEntries(session, handle)};
}

Json ViewJson(const AclView& view) {
  Json json = RecordJson(view.record);
  AddAclEntriesJson(json, view.entries);
  return json;
}

void PrintView(std::FILE* file, const AclView& view) {
  const SEC_ACLData& acl = view.record;
  Print(file, "ACL %s\n", KeyText(acl).c_str());
  Print(file, "  ACD:           %s\n", Narrow(acl.ACDName).c_str());
  Print(file, "  owner:         %s\n", Narrow(acl.Owner).c_str());
  const std::string description = Narrow(acl.Description);
  if (!description.empty()) Print(file, "  description:   %s\n", description.c_str());
  Print(file, "  updated:       %s by %s\n", UpdateTimeText(NarrowAscii(acl.UpdateTimestamp)).c_str(),
        Narrow(acl.UpdatedBy).c_str());
  PrintAclEntries(file, view.entries);
}

int List(Context& context, const Args& args) {
  SEC_ACLData filter = Blank<SEC_ACLData>();
  if (const std::optional<std::string> type = args.Value("--type")) {
    if (type->size() != 1 || static_cast<unsigned char>((*type)[0]) < 0x21 ||
        static_cast<unsigned char>((*type)[0]) > 0x7E) {
      throw args.Error("--type is one printable character, not '" + *type + "'");
    }
    filter.ObjectType = (*type)[0];
  }
  // Empty texts mean "any", as they do to the component.
  if (auto prefix = args.Value("--prefix")) CopyField(*prefix, filter.Prefix, "--prefix");
  if (auto name = args.Value("--name")) CopyField(*name, filter.Name, "--name");
  if (auto acd = args.Value("--acd")) CopyField(*acd, filter.ACDName, "--acd");

  Session& session = context.session();
  SEC_ACLDataList* list = nullptr;
  ReturnHeapGuard heap(session);
  session.Call(api::SecIdxACL, context.token(), &filter, &list, heap.out());

  Json json = Json::MakeArray();
  Table table({"TYPE", "PREFIX", "NAME", "ACD", "OWNER", "UPDATED", "BY"}, {1, 2, 3, 4, 6});
  for (const SEC_ACLDataList* e = list; e != nullptr; e = e->Next) {
    const SEC_ACLData& acl = e->Data;
    json.Push(RecordJson(acl));
    table.Add({TypeText(acl.ObjectType), Narrow(acl.Prefix), Narrow(acl.Name), Narrow(acl.ACDName),
               Narrow(acl.Owner), UpdateTimeText(NarrowAscii(acl.UpdateTimestamp)), Narrow(acl.UpdatedBy)});
  }
  context.out().Emit(json, [&](std::FILE* file) { table.Print(file, "no ACL matches"); });
  return kExitOk;
}

int Show(Context& context, const Args& args) {
  const ObjectKey key = ReadObjectKey(args);
  Session& session = context.session();
  SEC_ACLData acl = key.record;
  HandleGuard handle(session);
  if (const int16_t code = session.Try(api::SecOpenACL, context.token(), &acl, handle.out()); code != 0) {
    ComponentError error = session.ErrorOf(api::SecOpenACL.name, code);
    if (code == SECERR_NOT_FOUND) {
      // The component names only the directory read that found nothing.
      if (error.cause.empty()) error.cause = error.operation + ": " + error.message;
      error.message = "no ACL for " + key.text;
    }
    throw context.Needing("AR", "ACL " + key.text, false, error);
  }
  const AclView view = ReadHandle(session, handle.get(), acl);
  context.out().Emit(ViewJson(view), [&](std::FILE* file) { PrintView(file, view); });
  return kExitOk;
}

// What `acl set` was asked, read and checked as a whole before the component is called.
struct SetRequest {
  ObjectKey key;
  std::optional<std::string> acd;
  std::optional<std::string> owner;
  std::optional<std::string> description;
  AclEdits edits;
};

SetRequest ReadSetRequest(const Args& args) {
  SetRequest request;
  request.key = ReadObjectKey(args);
  CheckStoredKey(args, request.key, /*storing=*/true);
  request.acd = args.Value("--acd");
  if (request.acd) {
    if (request.acd->empty()) throw args.Error("--acd needs an ACD name");
    if (request.key.record.ObjectType == kACDType) {
      throw args.Error("--acd does not apply to type '+': the ACL of an ACD is governed by that ACD");
    }
  }
  request.owner = args.Value("--owner");
  if (request.owner && request.owner->empty()) throw args.Error("--owner needs a principal name");
  request.description = args.Value("--desc");
  SEC_ACLData probe{};  // only to check that the texts fit
  if (request.acd) CopyField(*request.acd, probe.ACDName, "--acd");
  if (request.owner) CopyField(*request.owner, probe.Owner, "--owner");
  if (request.description) CopyField(*request.description, probe.Description, "--desc");
  request.edits = ReadAclEdits(args);
  return request;
}

int Set(Context& context, const Args& args) {
  const SetRequest request = ReadSetRequest(args);

  Session& session = context.session();
  const SEC_Token token = context.token();
  SEC_ACLData acl = request.key.record;
  HandleGuard handle(session);
  // The stored ACL (opening it needs AR), or a new, empty one when the object has none.
  const int16_t opened = session.Try(api::SecOpenACL, token, &acl, handle.out());
  const bool stored = opened == 0;
  if (opened == SECERR_NOT_FOUND) {
    acl = request.key.record;
    session.Call(api::SecOpenACL, token, static_cast<SEC_ACLData*>(nullptr), handle.out());
  } else if (opened != 0) {
    throw context.Needing("AR", "ACL " + request.key.text, true,
                          session.ErrorOf(api::SecOpenACL.name, opened));
  }

  // Naming another ACD than the one stored needs Rd on it; said before the entries' roles are
  // read, which needs that right too and which --force would skip.
  if (request.acd && acl.ObjectType != kACDType && (!stored || Narrow(acl.ACDName) != *request.acd)) {
    RequireACDNamable(context, "acl set", *request.acd);
  }
  // The record SecUpdateACL stores: ACD, owner and description as given, else as stored, else
  // the defaults of a new ACL. An empty updated-by is filled with the acting principal.
  if (request.acd) {
    CopyField(*request.acd, acl.ACDName, "--acd");
  } else if (!stored) {
    const std::string name = Narrow(acl.Name);
    if (acl.ObjectType == kACDType && name.size() < std::size(acl.ACDName)) {
      CopyField(name, acl.ACDName, "ACD name");  // what reading an ACD's ACL answers
    } else {
      std::memcpy(acl.ACDName, kDefaultACD, sizeof kDefaultACD);
    }
  }
  // The entries name roles of the ACL's ACD: a role it lacks is a typo until --force says not.
  if (!args.Has("--force")) RequireEntryRoles(context, "acl set", Narrow(acl.ACDName), request.edits);
  ApplyAclEdits(session, handle.get(), request.edits);
  if (request.owner) {
    CopyField(*request.owner, acl.Owner, "--owner");
  } else if (!stored) {
    session.Call(api::SecGetLongPrincipalName, token, acl.Owner);
  }
  // An empty description is none: the component keeps the stored one.
  if (request.description && !request.description->empty()) {
    CopyField(*request.description, acl.Description, "--desc");
  }
  acl.UpdatedBy[0] = u'\0';
  acl.Action = 0;
  context.CallNeeding("AU", "ACL " + request.key.text, true, api::SecUpdateACL, handle.get(), &acl);

  const AclView view = ReadHandle(session, handle.get(), acl);
  const bool created = acl.Action == 1;
  // A new ACL without --acd takes the default ACD's roles, which the user may not have meant.
  const std::string note = created && !request.acd && acl.ObjectType != kACDType
                               ? "no --acd given: the ACL is governed by the default ACD \"(Default)\""
                               : "";
  Json json = ViewJson(view);
  json.Set("Action", static_cast<int>(acl.Action));
  if (!note.empty()) json.Set("note", note);
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "%s ACL %s\n", created ? "created" : "updated", KeyText(acl).c_str());
    if (!note.empty()) Print(file, "  %s\n", note.c_str());
    PrintView(file, view);
  });
  return kExitOk;
}

int Delete(Context& context, const Args& args) {
  ObjectKey key = ReadObjectKey(args);
  CheckStoredKey(args, key, /*storing=*/false);

  Session& session = context.session();
  const SEC_Token token = context.token();
  // The component answers success for an ACL that is not there; the user should hear of it.
  // The index searches the directory as the delete does (and refuses a name longer than the
  // directory's name field as the delete would), and only an exact match of the key counts.
  bool found = false;
  {
    SEC_ACLData filter = key.record;
    SEC_ACLDataList* list = nullptr;
    ReturnHeapGuard heap(session);
    session.Call(api::SecIdxACL, token, &filter, &list, heap.out());
    for (const SEC_ACLDataList* e = list; e != nullptr && !found; e = e->Next) {
      found = e->Data.ObjectType == key.record.ObjectType &&
              Narrow(e->Data.Prefix) == Narrow(key.record.Prefix) &&
              Narrow(e->Data.Name) == Narrow(key.record.Name);
    }
  }
  if (!found) {
    ComponentError error = session.ErrorOf(api::SecDeleteACL.name, SECERR_NOT_FOUND);
    error.message = "no ACL for " + key.text;
    throw ComponentFailure(error);
  }
  context.CallNeeding("AD", "ACL " + key.text, true, api::SecDeleteACL, token, &key.record);

  Json json = Json::MakeObject();
  json.Set("ObjectType", TypeText(key.record.ObjectType));
  json.Set("Prefix", Narrow(key.record.Prefix));
  json.Set("Name", Narrow(key.record.Name));
  json.Set("deleted", true);
  context.out().Emit(json, [&](std::FILE* file) { Print(file, "deleted ACL %s\n", key.text.c_str()); });
  return kExitOk;
}

std::vector<Option> SetOptions() {
  std::vector<Option> options = {
      {"--acd", "ACD", "the ACD whose roles the entries name (a new ACL: \"(Default)\")"},
      {"--owner", "PRINCIPAL", "the owner (a new ACL: the acting principal)"},
      {"--desc", "TEXT", "description, up to 40 characters (an empty one keeps the stored one)"}};
  for (Option& option : AclEditOptions()) options.push_back(option);
  options.push_back({"--force", "", "store entries whose roles the ACL's ACD does not have"});
  return options;
}

}  // namespace

std::vector<Command> AclCommands() {
  return {
      {.path = "acl list",
       .summary = "list the stored ACLs, all or those matching a filter",
       .options = {{"--type", "C", "only ACLs of this object type ('%' for any)"},
                   {"--prefix", "P", "only ACLs whose prefix is P ('%' alone: any)"},
                   {"--name", "N", "only ACLs whose name is N ('%' alone: any)"},
                   {"--acd", "ACD", "only ACLs governed by this ACD ('%' for any)"}},
       .run = List,
       .details = "Needs no right. An option left out, or given empty, matches everything. In --prefix\n"
                  "and --name, '%' matches any run of characters; '_' is an ordinary character.\n"
                  "The component refuses --acd \"(Default)\" (SECERR_INVALID_NAME: list without --acd\n"
                  "instead); an ACD that does not exist matches no ACL.",
       .read_only = true},
      {.path = "acl show",
       .operands = "TYPE PREFIX NAME",
       .summary = "show an object's ACL: its record, default role access mask, grant and deny entries",
       .run = Show,
       .details = "The object is named by its type (one character), prefix (up to 12 characters) and\n"
                  "name (up to 271; an ACL is stored only for names up to 64). With access security\n"
                  "on, the acting principal needs AR on the object. A principal's rights on the object\n"
                  "are the masks of the grant entries of the roles it holds in the ACL's ACD (the\n"
                  "default role access mask when those give no right), less the masks of the deny\n"
                  "entries of its roles; the owner always holds Rd,AR,AU,AD and a privileged token\n"
                  "Rd,AR. An object without an ACL gives every right to everyone.",
       .read_only = true},
      {.path = "acl set",
       .operands = "TYPE PREFIX NAME",
       .summary = "create an object's ACL or change it: ACD, owner, default mask, grant and deny entries",
       .options = SetOptions(),
       .run = Set,
       .details = "Creates the ACL when the object has none: it starts with no entries and default\n"
                  "mask none, and creating it needs no right. Otherwise the stored ACL is read (AR)\n"
                  "and stored again (AU); its ACD, owner and description stay unless given. A role\n"
                  "may hold a grant and a deny entry at once. A --grant or --deny role that the ACL's\n"
                  "ACD does not have is refused unless --force (reading the roles needs Rd on the ACD);\n"
                  "role names are taken as typed, and one that starts or ends with a blank is a usage\n"
                  "error. A new ACL without --acd is governed by \"(Default)\", and the output says so.\n"
                  "Revoking a role that has no entry is an error. Every word is\n"
                  "checked first, the changes are made on the ACL in memory and stored in one update:\n"
                  "a command that fails changes nothing. The owner of an object named \"(Default)\"\n"
                  "must be the default ACD owner. Prints the ACL as stored, and whether it was created\n"
                  "or updated. Masks are letters (Rd,Up,De,Ex,AR,AU,AD), all, none, or a number.\n"
                  "Naming an ACD other than \"(Default)\" with --acd needs Rd on it, --force or not. An\n"
                  "ACL of type '*' stored before its FADS reserves the FADS's name (acl set '*' PREFIX\n"
                  "NAME --default-mask none): only whoever could change that ACL creates the FADS."},
      {.path = "acl delete",
       .operands = "TYPE PREFIX NAME",
       .summary = "delete an object's ACL (the object then has none: everyone holds every right)",
       .run = Delete,
       .details = "With access security on, the acting principal needs AD on the object. An ACL that\n"
                  "is not stored is an error (SECERR_NOT_FOUND). The component refuses to delete the\n"
                  "ACL of the default ACD and of ACD names holding '_', '%' or '*'."},
  };
}

}  // namespace qx7cli
