// fads ...: FADS (file access definitions), their tables and columns, the ACLs held in them (the
// table default ACL, a table's own ACL, a table's column default ACL, a column's own ACL), and
// the command table of all fads commands (the checks themselves are in fads_check.cpp).
//
// Every call is made with the acting principal's token: reading a FADS needs Rd on it, storing it
// Up. A command that changes a FADS opens it into one handle, makes every change on the FADS in
// memory and stores it with a single SecUpdateFADS, after all its words were checked: a command
// that fails changes nothing.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/definitions.h"
#include "tools/qx7sec/fads_support.h"
#include "tools/qx7sec/object_key.h"
#include "tools/qx7sec/text.h"
#include "tools/qx7sec/times.h"

namespace qx7cli {
namespace {

using fads::AclKind;
using fads::AclState;
using fads::GoverningACD;
using fads::OpenFads;
using fads::OwnACLKey;
using fads::Target;

// A time stamp the directory never writes.
constexpr char kNeverStored[] = "0001-01-01-00.00.00";

// The ACL options of a table or column, and of a default ACL.
constexpr uint8_t kOptionNone = 1;
// The numbers the component takes for a table's or column's ACL option. ReadOption maps the words
// none, default, own and copy onto 1 to 4 in that order, and NewOption and AclUse pass them on.
constexpr uint8_t kOptionUseDefault = 2;
constexpr uint8_t kOptionOwn = 3;
constexpr uint8_t kOptionCopyDefault = 4;
// The actions of the default-ACL setters: DefaultDelete passes 1 to remove a default ACL, and
// DefaultSet passes 2 to create one that does not exist yet.
constexpr uint8_t kDefaultRemove = 1;
constexpr uint8_t kDefaultCreate = 2;

// PREFIX and NAME joined with a dot, as in the operand that names a FADS; for example, prefix AB
// and name X give AB.X.
std::string QualifiedName(const SEC_FADSData& fads) { return Narrow(fads.Prefix) + "." + Narrow(fads.Name); }

// The entries of the ACLs held in a FADS name roles of the ACD that governs it: a role that ACD
// lacks is a typo until --force says not (see RequireEntryRoles).
void RequireGoverningRoles(Context& context, const Args& args, const OpenFads& open, const AclEdits& edits,
                           const std::string& operation) {
  // With --force, or with edits that hold no entries and so name no role, the governing ACD is not
  // read at all, so no Rd on it is needed.
  if (args.Has("--force") || edits.entries.empty()) return;
  Session& session = context.session();
  // The key of the FADS's own ACL; SecGetACL fills in its ACDName, the ACD whose roles the entries
  // must name.
  SEC_ACLData acl = OwnACLKey(open.record);
  // Try hands back the component's code rather than throwing. A failure here refuses the command
  // with an explanation and a hint pointing to --force, before anything is changed.
  if (const int16_t code = session.Try(api::SecGetACL, context.token(), &acl); code != 0) {
    ComponentError error = session.ErrorOf(api::SecGetACL.name, code);
    error.explanation = "cannot tell which ACD governs FADS " + open.text + " to check the entries' roles";
    error.hint = "--force stores the entries without this check";
    throw ComponentFailure(error);
  }
  RequireEntryRoles(context, operation, Narrow(acl.ACDName), edits);
}

// The word of an --acl option or of `fads acl use`: the ACL option it stands for.
uint8_t ReadOption(const Args& args, const std::string& word) {
  // Words are compared as typed; any other word, including one in a different case, is a usage
  // error that names the four accepted words.
  if (word == "none") return kOptionNone;
  if (word == "default") return kOptionUseDefault;
  if (word == "own") return kOptionOwn;
  if (word == "copy") return kOptionCopyDefault;
  throw args.Error("an ACL state is none, default, own or copy, not '" + word + "'");
}

// ---- FADS ----

int List(Context& context, const Args& args) {
  // Without PREFIX, every FADS the index returns is listed.
  const std::optional<std::string> prefix = args.OptionalOperand(0);
  std::u16string wanted;
  if (prefix) {
    // The probe is only a target for CopyField, which is given PREFIX with its label; nothing
    // reads the probe afterwards.
    SEC_FADSData probe{};
    CopyField(*prefix, probe.Prefix, "PREFIX");
    wanted = Wide(*prefix, "PREFIX");
  }
  Session& session = context.session();
  SEC_FADSDataList* list = nullptr;
  // The guard holds the heap the index returns the list in; the list's entries are read inside
  // this function while it lives.
  ReturnHeapGuard heap(session);
  // The index is asked with the pattern '%' for every FADS, so a '%' or '_' in PREFIX takes no
  // part in the lookup.
  session.Call(api::SecIdxFADS, context.token(), u"%", &list, heap.out());

  // The directory reads a prefix as a pattern; only the FADS of exactly this prefix are listed.
  Json json = Json::MakeArray();
  Table table({"PREFIX", "NAME", "DESCRIPTION", "UPDATED", "BY"}, {0, 1, 4});
  for (const SEC_FADSDataList* e = list; e != nullptr; e = e->Next) {
    const SEC_FADSData& fads = e->Data;
    // The UTF-16 prefix must equal PREFIX exactly, character for character.
    if (prefix && std::u16string(fads.Prefix) != wanted) continue;
    json.Push(fads::FadsJson(fads));
    table.Add({Narrow(fads.Prefix), Narrow(fads.Name), Narrow(fads.Description),
               UpdateTimeText(NarrowAscii(fads.UpdateTimestamp)), Narrow(fads.UpdatedBy)});
  }
  // An empty listing prints "no FADS" in the text form; the JSON form is then an empty array.
  context.out().Emit(json, [&](std::FILE* file) { table.Print(file, "no FADS"); });
  return kExitOk;
}

// A column's name with the ACL state read for it.
struct ColumnView {
  std::u16string name;
  AclState state;
};

// A table's name, its ACL state, its column default ACL's entries when it has one, and its columns
// in the order the FADS lists them.
struct TableView {
  std::u16string name;
  AclState state;
  std::optional<AclEntries> column_default;
  std::vector<ColumnView> columns;
};

// Everything fads show reports about one FADS, read by ReadView before anything is printed: the
// governing ACD name, the table default ACL's entries when there is one, and the tables.
struct FadsView {
  std::string acd;
  std::optional<AclEntries> table_default;
  std::vector<TableView> tables;
};

// Fills a FadsView from the open handle: the governing ACD, then the table default, then each
// table with its state, its column default and each column's state. An absent default stays an
// empty optional.
FadsView ReadView(Context& context, const OpenFads& open) {
  Session& session = context.session();
  const SEC_Handle handle = open.handle.get();
  FadsView view;
  // An empty ACD name is printed by PrintView as "(not readable)".
  view.acd = GoverningACD(session, context.token(), open.record);
  // A null table pointer asks about the table default ACL; a table's name, as below, asks about
  // that table's column default ACL.
  if (fads::HasDefault(session, handle, nullptr))
    view.table_default = fads::DefaultEntries(session, handle, nullptr);
  for (const std::u16string& name : fads::Tables(session, handle)) {
    TableView table;
    table.name = name;
    table.state = fads::ReadState(session, handle, fads::TableTarget(name));
    if (fads::HasDefault(session, handle, &name))
      table.column_default = fads::DefaultEntries(session, handle, &name);
    for (const std::u16string& column : fads::Columns(session, handle, name)) {
      table.columns.push_back({column, fads::ReadState(session, handle, fads::ColumnTarget(name, column))});
    }
    view.tables.push_back(std::move(table));
  }
  return view;
}

// Builds the JSON of fads show from the FADS record and the view, nesting tables and columns in
// the order ReadView read them.
Json ViewJson(const SEC_FADSData& record, const FadsView& view) {
  Json json = fads::FadsJson(record);
  json.Set("ACDName", view.acd);
  json.Set("table_default_acl", fads::DefaultJson(view.table_default));
  Json tables = Json::MakeArray();
  for (const TableView& table : view.tables) {
    Json one = Json::MakeObject();
    one.Set("TableName", Narrow(table.name));
    fads::AddStateJson(one, table.state);
    one.Set("column_default_acl", fads::DefaultJson(table.column_default));
    Json columns = Json::MakeArray();
    for (const ColumnView& column : table.columns) {
      Json c = Json::MakeObject();
      c.Set("ColumnName", Narrow(column.name));
      fads::AddStateJson(c, column.state);
      columns.Push(std::move(c));
    }
    one.Set("columns", columns);
    tables.Push(std::move(one));
  }
  json.Set("tables", tables);
  return json;
}

// Prints a default ACL under its name, or "none" when the optional is empty; the entries are
// indented two spaces deeper than the heading.
void PrintDefault(std::FILE* file, const std::optional<AclEntries>& entries, const std::string& indent,
                  const char* name) {
  if (!entries) {
    Print(file, "%s%s ACL: none\n", indent, name);
    return;
  }
  Print(file, "%s%s ACL:\n", indent, name);
  PrintAclEntries(file, *entries, indent + "  ");
}

// Prints the view as text; the description line is left out when empty, and a FADS without tables
// says so.
void PrintView(std::FILE* file, const SEC_FADSData& record, const FadsView& view) {
  Print(file, "FADS %s\n", QualifiedName(record));
  const std::string description = Narrow(record.Description);
  if (!description.empty()) Print(file, "  description:   %s\n", description);
  Print(file, "  ACD:           %s\n", view.acd.empty() ? "(not readable)" : view.acd);
  Print(file, "  updated:       %s by %s\n", UpdateTimeText(NarrowAscii(record.UpdateTimestamp)).c_str(),
        Narrow(record.UpdatedBy));
  PrintDefault(file, view.table_default, "  ", "table default");
  if (view.tables.empty()) std::fputs("  no tables\n", file);
  for (const TableView& table : view.tables) {
    Print(file, "  table %s\n", Narrow(table.name));
    fads::PrintState(file, table.state, "    ", "table default");
    PrintDefault(file, table.column_default, "    ", "column default");
    for (const ColumnView& column : table.columns) {
      Print(file, "    column %s\n", Narrow(column.name));
      fads::PrintState(file, column.state, "      ", "column default");
    }
  }
}

// Opens the FADS named by the operands into one handle held by open, reads the whole view from it,
// then emits. The handle stays open until open goes out of scope after the output.
int Show(Context& context, const Args& args) {
  OpenFads open(context.session());
  fads::Open(context, args, open);
  const FadsView view = ReadView(context, open);
  context.out().Emit(ViewJson(open.record, view),
                     [&](std::FILE* file) { PrintView(file, open.record, view); });
  return kExitOk;
}

// The owner of the ACL stored under the FADS's own key, when there is one (listing needs no
// right; only an exact match of the key counts).
std::optional<std::string> OwnerInPlace(Session& session, SEC_Token token, const SEC_FADSData& fads) {
  SEC_ACLData filter = OwnACLKey(fads);
  SEC_ACLDataList* list = nullptr;
  ReturnHeapGuard heap(session);
  // A failed listing is treated as no ACL in place, so CreationRefused reports the original error
  // unchanged.
  if (session.Try(api::SecIdxACL, token, &filter, &list, heap.out()) != 0) return std::nullopt;
  for (const SEC_ACLDataList* e = list; e != nullptr; e = e->Next) {
    if (e->Data.ObjectType == filter.ObjectType && Narrow(e->Data.Prefix) == Narrow(fads.Prefix) &&
        Narrow(e->Data.Name) == Narrow(fads.Name)) {
      // The owner field may be empty; CreationRefused prints an empty owner as "nobody".
      return Narrow(e->Data.Owner);
    }
  }
  return std::nullopt;
}

// A creation the component refused because an ACL already holds the name (the creator could not
// have changed it), said with the ACL, its owner and what to do; any other failure as it is.
ComponentFailure CreationRefused(Session& session, SEC_Token token, const SEC_FADSData& record,
                                 int16_t code) {
  // The error always starts from the component's code. Its explanation and hint are replaced only
  // when the code is SECERR_ALREADY_EXISTS and an ACL under the FADS's own key is found. For AB.X
  // with an empty owner, the explanation reads "ACL * AB.X, owned by nobody, already protects the
  // name AB.X; nothing was created".
  ComponentError error = session.ErrorOf(api::SecUpdateFADS.name, code);
  const std::optional<std::string> owner =
      code == SECERR_ALREADY_EXISTS ? OwnerInPlace(session, token, record) : std::nullopt;
  if (!owner) return ComponentFailure(error);
  const std::string prefix = Narrow(record.Prefix);
  const std::string name = Narrow(record.Name);
  error.explanation = "ACL * " + prefix + "." + name + ", owned by " + (owner->empty() ? "nobody" : *owner) +
                      ", already protects the name " + prefix + "." + name + "; nothing was created";
  error.hint =
      "an administrator (Up on the default ACD) or the ACL's owner may create the FADS; its owner "
      "may also remove the ACL (qx7sec acl delete '*' " +
      prefix + " " + name + ")";
  return ComponentFailure(error);
}

// Creates an empty FADS in a fixed order. It reads and checks the name, description and ACD,
// refuses if the FADS exists, and checks that the ACD may be named. It then stores the empty FADS
// and names the ACD on the FADS's own ACL, removing the FADS again if that fails, and reports the
// ACD that governs it now.
int Create(Context& context, const Args& args) {
  SEC_FADSData record = ReadFadsName(args, args.operand(0));
  const std::string name = args.operand(0);
  // The description is copied only when --desc is given; otherwise the field stays as ReadFadsName
  // left it.
  if (auto description = args.Value("--desc")) CopyField(*description, record.Description, "--desc");
  const std::optional<std::string> acd = args.Value("--acd");
  SEC_ACDData acd_record = Blank<SEC_ACDData>();
  if (acd) definitions::PutACDName(args, *acd, acd_record);

  Session& session = context.session();
  const SEC_Token token = context.token();
  // The ACD is looked up before anything is stored, so a missing ACD leaves no FADS behind.
  if (acd) definitions::RequireACD(context, acd_record);
  // Storing a FADS that exists would replace it with an empty one.
  SEC_FADSData probe = record;
  // A copy is probed so the read does not overwrite record, which is what gets stored; a code of 0
  // means a FADS of this name is already there.
  if (session.Try(api::SecGetFADS, token, &probe) == 0) {
    throw definitions::Refusal(api::SecUpdateFADS.name, SECERR_ALREADY_EXISTS, "SECERR_ALREADY_EXISTS",
                               "FADS " + name + " already exists");
  }
  // Naming the ACD needs Rd on it, unless an ACL stored ahead under the name names it already.
  if (acd && GoverningACD(session, token, record) != *acd) RequireACDNamable(context, "fads create", *acd);
  {
    // Stored with an updater and a time stamp that no stored FADS has: should another process
    // store this FADS between the check above and this update, the update expects that time
    // stamp and fails instead of emptying the other FADS.
    session.Call(api::SecGetLongPrincipalName, token, record.UpdatedBy);
    // sizeof includes the terminating zero: 19 characters and the zero make 20 bytes, which the
    // UpdateTimestamp field must hold.
    std::memcpy(record.UpdateTimestamp, kNeverStored, sizeof kNeverStored);
    HandleGuard handle(session);
    // Opened with no record to read, so the update stores an empty FADS under the name in record.
    session.Call(api::SecOpenFADS, token, static_cast<SEC_FADSData*>(nullptr), handle.out());
    // A refusal goes through CreationRefused, which turns an ACL already holding the name into an
    // error that names that ACL and its owner.
    if (const int16_t code = session.Try(api::SecUpdateFADS, handle.get(), &record); code != 0) {
      throw CreationRefused(session, token, record, code);
    }
  }
  if (acd) {
    // A new FADS is stored with an ACL of the default ACD (or with the ACL its creator stored
    // ahead); its creator owns that ACL and names the ACD next. Should that fail, the FADS it just
    // created goes again.
    try {
      // The FADS's own ACL, stored with it, is opened, given the requested ACD name and stored
      // back through the same handle.
      SEC_ACLData acl = OwnACLKey(record);
      HandleGuard handle(session);
      session.Call(api::SecOpenACL, token, &acl, handle.out());
      CopyField(*acd, acl.ACDName, "--acd");
      acl.UpdatedBy[0] = u'\0';
      session.Call(api::SecUpdateACL, handle.get(), &acl);
    } catch (const ComponentFailure&) {
      // The delete is tried on a copy whose updater and time stamp are cleared. Its result is
      // ignored and the original failure is rethrown, so the command still fails with the reason
      // the ACD could not be named.
      SEC_FADSData created = record;
      created.UpdatedBy[0] = u'\0';
      created.UpdateTimestamp[0] = '\0';
      session.Try(api::SecDeleteFADS, token, &created);
      throw;
    }
  }
  // An ACL stored ahead and kept names its own ACD.
  std::string governing = GoverningACD(session, token, record);
  if (governing.empty()) governing = acd.value_or("(Default)");
  Json json = fads::FadsJson(record);
  json.Set("ACDName", governing);
  context.out().Emit(
      json, [&](std::FILE* file) { Print(file, "created FADS %s, governed by ACD %s\n", name, governing); });
  return kExitOk;
}

// Deletes a FADS in two calls. A read reports an unknown name as "no FADS NAME", then
// SecDeleteFADS runs, and its refusal is reported as lacking De on the FADS.
int Delete(Context& context, const Args& args) {
  SEC_FADSData record = ReadFadsName(args, args.operand(0));
  Session& session = context.session();
  const SEC_Token token = context.token();
  SEC_FADSData probe = record;
  // The read is made only to tell a missing FADS apart; its result is not used.
  if (const int16_t code = session.Try(api::SecGetFADS, token, &probe); code != 0) {
    ComponentError error = session.ErrorOf(api::SecGetFADS.name, code);
    if (code == SECERR_NOT_FOUND) error.message = "no FADS " + args.operand(0);
    throw ComponentFailure(error);
  }
  // SecDeleteFADS reads nothing of the FADS's content: a damaged one goes as well.
  if (const int16_t code = session.Try(api::SecDeleteFADS, token, &record); code != 0) {
    ComponentError error =
        context.Needing("De", "FADS " + args.operand(0), true, session.ErrorOf(api::SecDeleteFADS.name, code))
            .error();
    // Only for SECERR_ACCESS_DENIED is the hint added that points at the FADS's own ACL and its
    // owner.
    if (code == SECERR_ACCESS_DENIED) {
      error.hint =
          "De comes from the FADS's own ACL (qx7sec acl show '*' PREFIX NAME), whose owner may grant it";
    }
    throw ComponentFailure(error);
  }
  Json json = fads::FadsJson(record);
  json.Set("deleted", true);
  context.out().Emit(json, [&](std::FILE* file) { Print(file, "deleted FADS %s\n", args.operand(0)); });
  return kExitOk;
}

// ---- Tables and columns ----

// What a table or column change answers: the FADS, the target and its ACL state now.
void EmitChange(Context& context, const OpenFads& open, const Target& target, const std::string& what) {
  Session& session = context.session();
  Json json = Json::MakeObject();
  json.Set("fads", fads::FadsJson(open.record));
  json.Set("TableName", Narrow(target.table));
  if (target.column) json.Set("ColumnName", Narrow(*target.column));
  json.Set("Action", what);
  AclState state;
  // The match is on the exact word: callers pass "added", "deleted" or "renamed ... to", and only
  // "deleted" skips the state, since a deleted target has no state to read.
  const bool exists = what != "deleted";
  if (exists) {
    state = fads::ReadState(session, open.handle.get(), target);
    fads::AddStateJson(json, state);
  }
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "%s %s of FADS %s\n", what, target.text, open.text);
    if (exists) fads::PrintState(file, state, "  ", target.column ? "column default" : "table default");
  });
}

// The ACL option a new table or column starts with: --acl, else the default ACL when there is
// one, else none.
uint8_t NewOption(const Args& args, Session& session, SEC_Handle handle, const std::u16string* table) {
  // A given --acl word wins; otherwise the target starts on the default ACL when one exists, and
  // on none when not. A null table means a new table and the table default; a table name means a
  // new column of it and that table's column default.
  if (auto word = args.Value("--acl")) return ReadOption(args, *word);
  return fads::HasDefault(session, handle, table) ? kOptionUseDefault : kOptionNone;
}

// Adds a table or a column: checks the words, opens the FADS and refuses a name already there. It
// then creates the target with its starting ACL option, stores the FADS once and reports the
// target's new state.
int AddTarget(Context& context, const Args& args, bool column) {
  const Target target = fads::ReadTarget(args, 1, column);
  // The --acl word is checked here, before the FADS is opened, so a bad word fails before any
  // component call; NewOption reads it again when the target is created.
  if (auto word = args.Value("--acl")) ReadOption(args, *word);
  OpenFads open(context.session());
  fads::Open(context, args, open);
  Session& session = context.session();
  const SEC_Handle handle = open.handle.get();
  // The component would take a second table or column of the same name; only the first is found.
  if (column) {
    // A column can only be added to a table that exists; the target built here names just the
    // table.
    fads::RequireTarget(session, open, Target{target.table, std::nullopt, ""});
    if (fads::HasColumn(session, handle, target.table, *target.column)) {
      throw definitions::Refusal(api::SecCreateFADSTableColumn.name, SECERR_ALREADY_EXISTS,
                                 "SECERR_ALREADY_EXISTS", target.text + " already exists");
    }
    // NewOption is given the table so that, without --acl, the column starts on that table's
    // column default ACL when it has one.
    session.Call(api::SecCreateFADSTableColumn, handle, target.table.c_str(), target.column->c_str(),
                 NewOption(args, session, handle, &target.table));
  } else {
    if (fads::HasTable(session, handle, target.table)) {
      throw definitions::Refusal(api::SecCreateFADSTable.name, SECERR_ALREADY_EXISTS, "SECERR_ALREADY_EXISTS",
                                 target.text + " already exists");
    }
    session.Call(api::SecCreateFADSTable, handle, target.table.c_str(),
                 NewOption(args, session, handle, nullptr));
  }
  // Stored only after the creation succeeded on the FADS in memory; an earlier refusal leaves the
  // stored FADS unchanged.
  fads::Store(context, open);
  EmitChange(context, open, target, "added");
  return kExitOk;
}

int RenameTarget(Context& context, const Args& args, bool column) {
  const Target old_target = fads::ReadTarget(args, 1, column);
  // NEW follows TABLE for a table and COLUMN for a column: for `fads column rename P.N T C D` the
  // operands are P.N, T, C and D, so NEW is operand 3.
  const std::string& new_word = args.operand(column ? 3 : 2);
  Target target = old_target;
  if (column) {
    // The new name is held to the column name limit; only the column's name changes, and the table
    // stays.
    target.column = fads::ReadName(args, new_word, fads::kMaxColumnName, "NEW");
    target.text = "column " + Narrow(target.table) + "." + new_word;
  } else {
    target.table = fads::ReadName(args, new_word, fads::kMaxTableName, "NEW");
    target.text = "table " + new_word;
  }
  OpenFads open(context.session());
  fads::Open(context, args, open);
  Session& session = context.session();
  const SEC_Handle handle = open.handle.get();
  // Only the old target has to exist; the rename itself is left to the component.
  fads::RequireTarget(session, open, old_target);
  if (column) {
    session.Call(api::SecRenameFADSTableColumn, handle, target.table.c_str(), old_target.column->c_str(),
                 target.column->c_str());
  } else {
    session.Call(api::SecRenameFADSTable, handle, old_target.table.c_str(), target.table.c_str());
  }
  fads::Store(context, open);
  // The action reads as "renamed column T.C to", and EmitChange follows it with the new target's
  // text.
  EmitChange(context, open, target, "renamed " + old_target.text + " to");
  return kExitOk;
}

// Deletes a table or column that must exist, stores the FADS once and reports the deletion without
// reading a state.
int DeleteTarget(Context& context, const Args& args, bool column) {
  const Target target = fads::ReadTarget(args, 1, column);
  OpenFads open(context.session());
  fads::Open(context, args, open);
  Session& session = context.session();
  fads::RequireTarget(session, open, target);
  if (column) {
    session.Call(api::SecDeleteFADSTableColumn, open.handle.get(), target.table.c_str(),
                 target.column->c_str());
  } else {
    session.Call(api::SecDeleteFADSTable, open.handle.get(), target.table.c_str());
  }
  fads::Store(context, open);
  EmitChange(context, open, target, "deleted");
  return kExitOk;
}

// The table and column commands share one implementation each, chosen by the column flag.
int TableAdd(Context& context, const Args& args) { return AddTarget(context, args, false); }
int ColumnAdd(Context& context, const Args& args) { return AddTarget(context, args, true); }
int TableRename(Context& context, const Args& args) { return RenameTarget(context, args, false); }
int ColumnRename(Context& context, const Args& args) { return RenameTarget(context, args, true); }
int TableDelete(Context& context, const Args& args) { return DeleteTarget(context, args, false); }
int ColumnDelete(Context& context, const Args& args) { return DeleteTarget(context, args, true); }

// Lists each table with its ACL kind and the number of its columns, both read from the open
// handle.
int TableList(Context& context, const Args& args) {
  OpenFads open(context.session());
  fads::Open(context, args, open);
  Session& session = context.session();
  Json json = Json::MakeArray();
  Table table({"TABLE", "ACL", "COLUMNS"}, {0});
  for (const std::u16string& name : fads::Tables(session, open.handle.get())) {
    const AclKind kind = fads::KindOf(session, open.handle.get(), fads::TableTarget(name));
    const size_t columns = fads::Columns(session, open.handle.get(), name).size();
    Json one = Json::MakeObject();
    one.Set("TableName", Narrow(name));
    one.Set("acl_kind", fads::AclKindWord(kind));
    one.Set("column_count", static_cast<int>(columns));
    json.Push(std::move(one));
    table.Add({Narrow(name), fads::AclKindWord(kind), std::to_string(columns)});
  }
  context.out().Emit(json,
                     [&](std::FILE* file) { table.Print(file, "FADS " + open.text + " has no tables"); });
  return kExitOk;
}

// TABLE is operand 1; the table must exist before its columns are listed.
int ColumnList(Context& context, const Args& args) {
  const Target target = fads::ReadTarget(args, 1, false);
  OpenFads open(context.session());
  fads::Open(context, args, open);
  Session& session = context.session();
  fads::RequireTarget(session, open, target);
  Json json = Json::MakeArray();
  Table table({"COLUMN", "ACL"}, {0});
  for (const std::u16string& name : fads::Columns(session, open.handle.get(), target.table)) {
    const AclKind kind = fads::KindOf(session, open.handle.get(), fads::ColumnTarget(target.table, name));
    Json one = Json::MakeObject();
    one.Set("ColumnName", Narrow(name));
    one.Set("acl_kind", fads::AclKindWord(kind));
    json.Push(std::move(one));
    table.Add({Narrow(name), fads::AclKindWord(kind)});
  }
  context.out().Emit(json, [&](std::FILE* file) { table.Print(file, target.text + " has no columns"); });
  return kExitOk;
}

// ---- ACLs ----

// TABLE [COLUMN] from the operands after PREFIX.NAME, when `count` of them name the target.
Target ReadAclTarget(const Args& args, size_t count) { return fads::ReadTarget(args, 1, count == 2); }

// Reports a target's ACL state. When the target uses its default ACL and that default exists, it
// reports the default's entries as well. An empty action gives a plain show.
void EmitAcl(Context& context, const OpenFads& open, const Target& target, const std::string& action) {
  Session& session = context.session();
  const SEC_Handle handle = open.handle.get();
  const AclState state = fads::ReadState(session, handle, target);
  // A target that uses the default shows the default's entries too.
  const std::u16string* default_of = target.column ? &target.table : nullptr;
  std::optional<AclEntries> default_entries;
  // When the target uses a default that does not exist, default_entries stays empty and the JSON
  // reports the default ACL as absent.
  if (state.kind == AclKind::kDefault && fads::HasDefault(session, handle, default_of)) {
    default_entries = fads::DefaultEntries(session, handle, default_of);
  }
  const char* default_name = target.column ? "column default" : "table default";
  Json json = Json::MakeObject();
  json.Set("fads", fads::FadsJson(open.record));
  json.Set("TableName", Narrow(target.table));
  if (target.column) json.Set("ColumnName", Narrow(*target.column));
  fads::AddStateJson(json, state);
  if (state.kind == AclKind::kDefault) json.Set("default_acl", fads::DefaultJson(default_entries));
  if (!action.empty()) json.Set("Action", action);
  context.out().Emit(json, [&](std::FILE* file) {
    if (!action.empty()) Print(file, "%s ", action);
    Print(file, "ACL of %s of FADS %s\n", target.text, open.text);
    fads::PrintState(file, state, "  ", default_name);
    if (default_entries) PrintAclEntries(file, *default_entries, "    ");
  });
}

// The operands after PREFIX.NAME are TABLE or TABLE COLUMN. With `P.N T C` there are 3 operands, 2
// of them after the name, so the target is a column.
int AclShow(Context& context, const Args& args) {
  const Target target = ReadAclTarget(args, args.operand_count() - 1);
  OpenFads open(context.session());
  fads::Open(context, args, open);
  fads::RequireTarget(context.session(), open, target);
  EmitAcl(context, open, target, "");
  return kExitOk;
}

// Changes a target's own ACL. It checks the words and roles, and gives the target an own ACL when
// it has none: an empty one, or a copy of the default with --copy-default. It then applies the
// edits and stores the FADS once.
int AclSet(Context& context, const Args& args) {
  const Target target = ReadAclTarget(args, args.operand_count() - 1);
  const AclEdits edits = ReadAclEdits(args);
  const bool copy = args.Has("--copy-default");
  OpenFads open(context.session());
  fads::Open(context, args, open);
  Session& session = context.session();
  const SEC_Handle handle = open.handle.get();
  fads::RequireTarget(session, open, target);
  // A target without its own ACL gets one first: empty, or a copy of the default it would use.
  const bool own = fads::KindOf(session, handle, target) == AclKind::kOwn;
  // Only a target that already has its own ACL needs an edit; giving a target its own ACL, or
  // --copy-default, is a change by itself.
  if (own && edits.empty() && !copy)
    throw args.Error("nothing to change: give --grant, --deny, --revoke or --default-mask");
  RequireGoverningRoles(context, args, open, edits, "fads acl set");
  // --copy-default sets the copy option even on a target that has its own ACL, so its entries are
  // replaced by the default's before the edits apply, and the result is reported as created.
  if (copy) {
    fads::SetOption(session, handle, target, kOptionCopyDefault);
  } else if (!own) {
    fads::SetOption(session, handle, target, kOptionOwn);
  }
  {
    // The ACL handle is closed at the end of this block, after the edits and before the FADS is
    // stored.
    HandleGuard acl(session);
    fads::OpenOwn(session, handle, target, acl);
    ApplyAclEdits(session, acl.get(), edits);
  }
  fads::Store(context, open);
  // "updated" only when the target kept its own ACL; every other case made a new one.
  EmitAcl(context, open, target, own && !copy ? "updated" : "created");
  return kExitOk;
}

// Switches a target's ACL option: the last operand is the state word, and those before it, after
// PREFIX.NAME, name the target. `P.N T own` has 3 operands, which leaves 1 for the target, a
// table.
int AclUse(Context& context, const Args& args) {
  const size_t count = args.operand_count();
  const Target target = ReadAclTarget(args, count - 2);
  // The state word is checked before the FADS is opened.
  const uint8_t option = ReadOption(args, args.operand(count - 1));
  OpenFads open(context.session());
  fads::Open(context, args, open);
  Session& session = context.session();
  const SEC_Handle handle = open.handle.get();
  fads::RequireTarget(session, open, target);
  // An own ACL is kept as it is when asked for again; option 3 would empty it.
  const bool keep = option == kOptionOwn && fads::KindOf(session, handle, target) == AclKind::kOwn;
  // When the own ACL is kept, nothing is set and the FADS is not stored.
  if (!keep) {
    fads::SetOption(session, handle, target, option);
    fads::Store(context, open);
  }
  EmitAcl(context, open, target, keep ? "kept" : "switched");
  return kExitOk;
}

// ---- Default ACLs ----

// The default the operands name: the table default ACL without TABLE, else that table's column
// default ACL.
struct DefaultTarget {
  // Empty for the table default ACL; a table name for that table's column default ACL.
  std::optional<std::u16string> table;
  std::string text;
  // The pointer form the fads default helpers take: null for the table default, the table's name
  // otherwise.
  const std::u16string* table_pointer() const { return table ? &*table : nullptr; }
};

// TABLE, when given, is operand 1 and is held to the table name limit; the text names the default
// for the output.
DefaultTarget ReadDefaultTarget(const Args& args) {
  DefaultTarget target;
  if (auto word = args.OptionalOperand(1)) {
    target.table = fads::ReadName(args, *word, fads::kMaxTableName, "TABLE");
    target.text = "column default ACL of table " + *word;
  } else {
    target.text = "table default ACL";
  }
  return target;
}

// Reports a default ACL's entries as read back from the handle, or none when it does not exist.
void EmitDefault(Context& context, const OpenFads& open, const DefaultTarget& target,
                 const std::string& action) {
  Session& session = context.session();
  std::optional<AclEntries> entries;
  if (fads::HasDefault(session, open.handle.get(), target.table_pointer())) {
    entries = fads::DefaultEntries(session, open.handle.get(), target.table_pointer());
  }
  Json json = Json::MakeObject();
  json.Set("fads", fads::FadsJson(open.record));
  if (target.table) json.Set("TableName", Narrow(*target.table));
  json.Set("acl", fads::DefaultJson(entries));
  if (!action.empty()) json.Set("Action", action);
  context.out().Emit(json, [&](std::FILE* file) {
    if (!action.empty()) Print(file, "%s ", action);
    Print(file, "%s of FADS %s", target.text, open.text);
    if (!entries) {
      std::fputs(": none\n", file);
      return;
    }
    std::fputs("\n", file);
    PrintAclEntries(file, *entries);
  });
}

// A column default belongs to a table, so that table must exist; the table default needs no table.
void RequireDefaultTable(Session& session, const OpenFads& open, const DefaultTarget& target) {
  if (target.table) fads::RequireTarget(session, open, Target{*target.table, std::nullopt, ""});
}

int DefaultShow(Context& context, const Args& args) {
  const DefaultTarget target = ReadDefaultTarget(args);
  OpenFads open(context.session());
  fads::Open(context, args, open);
  RequireDefaultTable(context.session(), open, target);
  EmitDefault(context, open, target, "");
  return kExitOk;
}

// Creates the default ACL when it is missing, then applies the edits to it and stores the FADS
// once; an existing default with no edits is refused.
int DefaultSet(Context& context, const Args& args) {
  const DefaultTarget target = ReadDefaultTarget(args);
  const AclEdits edits = ReadAclEdits(args);
  OpenFads open(context.session());
  fads::Open(context, args, open);
  Session& session = context.session();
  const SEC_Handle handle = open.handle.get();
  RequireDefaultTable(session, open, target);
  const bool exists = fads::HasDefault(session, handle, target.table_pointer());
  if (exists && edits.empty())
    throw args.Error("nothing to change: give --grant, --deny, --revoke or --default-mask");
  RequireGoverningRoles(context, args, open, edits, "fads default set");
  // A new default ACL is created empty and then gets the edits; it is reported as created even
  // when no edit was given.
  if (!exists) {
    if (target.table) {
      session.Call(api::SecSetFADSTableColumnDefaultACL, handle, target.table->c_str(), kDefaultCreate);
    } else {
      session.Call(api::SecSetFADSTableDefaultACL, handle, kDefaultCreate);
    }
  }
  {
    HandleGuard acl(session);
    // The ACL handle is closed at the end of this block, before the FADS is stored.
    fads::OpenDefault(session, handle, target.table_pointer(), acl);
    ApplyAclEdits(session, acl.get(), edits);
  }
  fads::Store(context, open);
  EmitDefault(context, open, target, exists ? "updated" : "created");
  return kExitOk;
}

// Removes a default ACL and refuses with SECERR_NOT_FOUND when there is none, so a removal that
// would change nothing is reported as an error.
int DefaultDelete(Context& context, const Args& args) {
  const DefaultTarget target = ReadDefaultTarget(args);
  OpenFads open(context.session());
  fads::Open(context, args, open);
  Session& session = context.session();
  const SEC_Handle handle = open.handle.get();
  RequireDefaultTable(session, open, target);
  if (!fads::HasDefault(session, handle, target.table_pointer())) {
    throw definitions::Refusal(
        target.table ? api::SecSetFADSTableColumnDefaultACL.name : api::SecSetFADSTableDefaultACL.name,
        SECERR_NOT_FOUND, "SECERR_NOT_FOUND", "FADS " + open.text + " has no " + target.text);
  }
  if (target.table) {
    session.Call(api::SecSetFADSTableColumnDefaultACL, handle, target.table->c_str(), kDefaultRemove);
  } else {
    session.Call(api::SecSetFADSTableDefaultACL, handle, kDefaultRemove);
  }
  fads::Store(context, open);
  EmitDefault(context, open, target, "deleted");
  return kExitOk;
}

// The --acl option of table add and column add; its words are those ReadOption accepts.
const Option kAclOption{"--acl", "STATE",
                        "none, default, own (a new, empty ACL) or copy (of the default); "
                        "default: the default ACL when there is one, else none"};

// Takes the command's own options by value and appends the shared edit options and --force, which
// RequireGoverningRoles reads.
std::vector<Option> EditOptions(std::vector<Option> options) {
  for (Option& option : AclEditOptions()) options.push_back(option);
  options.push_back({"--force", "", "store entries whose roles the ACD that governs the FADS does not have"});
  return options;
}

// The details text of fads acl show.
constexpr std::string_view kStates =
    "A table's ACL is its own, the FADS's table default ACL, or none; a column's is its own, its\n"
    "table's column default ACL, or none. No ACL gives every right to everyone. The entries name\n"
    "roles of the ACD that governs the FADS (fads create --acd; acl set '*' PREFIX NAME --acd).";

}  // namespace

// The command table of fads. The commands that only read are marked read_only, and check, mask and
// why run the functions of the fads namespace.
std::vector<Command> FadsCommands() {
  return {
      {.path = "fads list",
       .operands = "[PREFIX]",
       .summary = "list the stored FADS, all or those of one prefix",
       .run = List,
       .details = "Needs no right. PREFIX is matched exactly: '%' and '_' are ordinary characters here.",
       .read_only = true},
      {.path = "fads show",
       .operands = "PREFIX.NAME",
       .summary = "show a FADS: its ACD, default ACLs, tables and columns with their ACLs",
       .run = Show,
       .details = "Needs Rd on the FADS. Every table and column is shown with its ACL state and, for an\n"
                  "own ACL, its default mask and entries.",
       .read_only = true},
      {.path = "fads create",
       .operands = "PREFIX.NAME",
       .summary = "create an empty FADS, governed by an ACD",
       .options = {{"--desc", kFreeText, "description, up to 40 characters"},
                   {"--acd", "ACD",
                    "the ACD of the FADS's own ACL, whose roles its table and column ACLs name "
                    "(default \"(Default)\")"}},
       .run = Create,
       .details = "PREFIX is up to 8 characters, NAME up to 12. Needs Up on type '+' for the name. The\n"
                  "FADS is stored with its own ACL, owned by the acting principal; --acd then names the\n"
                  "ACD of that ACL, which needs Rd on that ACD (the FADS is removed again when that\n"
                  "fails). A FADS that exists is an error (SECERR_ALREADY_EXISTS). So is an ACL stored\n"
                  "ahead under '*' PREFIX NAME (a reserved name) that the acting principal could not\n"
                  "change (AR and AU on it): only its owner, someone it gives AR and AU, or an\n"
                  "administrator (Up on the default ACD) creates the FADS. Its owner keeps it as the\n"
                  "FADS's ACL, with its ACD; anyone else's ACL is replaced by a new one."},
      {.path = "fads delete",
       .operands = "PREFIX.NAME",
       .summary = "delete a FADS with its tables, columns and ACLs",
       .run = Delete,
       .details = "Needs De on the FADS."},
      {.path = "fads table list",
       .operands = "PREFIX.NAME",
       .summary = "list a FADS's tables with their ACL states",
       .run = TableList,
       .details = "Needs Rd on the FADS.",
       .read_only = true},
      {.path = "fads table add",
       .operands = "PREFIX.NAME TABLE",
       .summary = "add a table to a FADS",
       .options = {kAclOption},
       .run = TableAdd,
       .details = "TABLE is up to 209 characters, any text; a FADS holds each name once. Needs Rd and\n"
                  "Up on the FADS."},
      {.path = "fads table rename",
       .operands = "PREFIX.NAME TABLE NEW",
       .summary = "rename a table; its ACLs and columns stay",
       .run = TableRename},
      {.path = "fads table delete",
       .operands = "PREFIX.NAME TABLE",
       .summary = "delete a table with its columns and ACLs",
       .run = TableDelete},
      {.path = "fads column list",
       .operands = "PREFIX.NAME TABLE",
       .summary = "list a table's columns with their ACL states",
       .run = ColumnList,
       .read_only = true},
      {.path = "fads column add",
       .operands = "PREFIX.NAME TABLE COLUMN",
       .summary = "add a column to a table",
       .options = {kAclOption},
       .run = ColumnAdd,
       .details = "COLUMN is up to 129 characters, any text; a table holds each name once."},
      {.path = "fads column rename",
       .operands = "PREFIX.NAME TABLE COLUMN NEW",
       .summary = "rename a column; its ACL stays",
       .run = ColumnRename},
      {.path = "fads column delete",
       .operands = "PREFIX.NAME TABLE COLUMN",
       .summary = "delete a column with its ACL",
       .run = ColumnDelete},
      {.path = "fads acl show",
       .operands = "PREFIX.NAME TABLE [COLUMN]",
       .summary = "show the ACL state of a table or column, with the entries of the ACL it uses",
       .run = AclShow,
       .details = kStates,
       .read_only = true},
      {.path = "fads acl set",
       .operands = "PREFIX.NAME TABLE [COLUMN]",
       .summary = "change a table's or column's own ACL (given one first when it has none)",
       .options = EditOptions({{"--copy-default", "", "start from a copy of the default ACL it would use"}}),
       .run = AclSet,
       .details = "A table or column that does not have its own ACL gets a new, empty one (with\n"
                  "--copy-default, a copy of its default ACL) and then the changes. A --grant or --deny\n"
                  "role that the ACD governing the FADS does not have is refused unless --force\n"
                  "(reading the roles needs Rd on that ACD; without it the command is refused, and\n"
                  "--force stores the entries without the check); role names are compared as typed,\n"
                  "no character is a pattern. Every word is checked first and the FADS is stored in\n"
                  "one update: a command that fails changes nothing. Needs Rd and Up on the FADS."},
      {.path = "fads acl use",
       .operands = "PREFIX.NAME TABLE [COLUMN] STATE",
       .summary = "switch a table or column to its own ACL, the default ACL, or none",
       .run = AclUse,
       .details = "STATE is own (kept when it has one, else a new, empty ACL), copy (a new own ACL\n"
                  "copied from the default), default (the default ACL, which must exist) or none.\n"
                  "Switching away from an own ACL discards its entries."},
      {.path = "fads default show",
       .operands = "PREFIX.NAME [TABLE]",
       .summary = "show the table default ACL, or a table's column default ACL",
       .run = DefaultShow,
       .read_only = true},
      {.path = "fads default set",
       .operands = "PREFIX.NAME [TABLE]",
       .summary = "create or change the table default ACL, or a table's column default ACL",
       .options = EditOptions({}),
       .run = DefaultSet,
       .details = "Without TABLE, the ACL of every table that uses the default (and of tables not in\n"
                  "the FADS); with TABLE, the ACL of its columns that use the default. The roles of\n"
                  "--grant and --deny are checked as fads acl set checks them (--force skips that)."},
      {.path = "fads default delete",
       .operands = "PREFIX.NAME [TABLE]",
       .summary = "remove a default ACL: what used it then has no ACL",
       .run = DefaultDelete},
      {.path = "fads check",
       .operands = "PREFIX.NAME TABLE [COLUMN] MASK",
       .summary = "check the acting principal's MASK on a table or column (exit 0 granted, 1 denied)",
       .run = fads::Check,
       .details = "Answered by the component's table and column checks, on the FADS opened with the\n"
                  "acting principal's token (Rd on the FADS). A column the table does not define is\n"
                  "answered by the table's ACL.",
       .read_only = true},
      {.path = "fads mask",
       .operands = "PREFIX.NAME TABLE [COLUMN]",
       .summary = "show the mask the acting principal holds on a table or column",
       .run = fads::Mask,
       .read_only = true},
      {.path = "fads why",
       .operands = "PREFIX.NAME TABLE [COLUMN] MASK",
       .summary = "explain a table or column mask: the ACL that decided, roles, entries, result",
       .run = fads::Why,
       .details = "Evaluates afresh and names the ACL that decided (the column's own, the column\n"
                  "default, the table's, the table default, or none), the roles held in the governing\n"
                  "ACD, each entry that counted, and whether MASK is granted.",
       .read_only = true},
  };
}

}  // namespace qx7cli
