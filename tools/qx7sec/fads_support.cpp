// The pieces the fads commands share. See fads_support.h.
#include "tools/qx7sec/fads_support.h"

#include "tools/qx7sec/object_key.h"
#include "tools/qx7sec/text.h"
#include "tools/qx7sec/times.h"

namespace qx7cli::fads {
namespace {

// Builds the same kind of failure the component raises for a missing object, labelled with
// `operation`, so a missing FADS, table or column reads like an answer from that call.
ComponentFailure NotFound(const std::string& operation, const std::string& message) {
  ComponentError error;
  error.operation = operation;
  error.code = SECERR_NOT_FOUND;
  error.name = "SECERR_NOT_FOUND";
  error.message = message;
  return ComponentFailure(error);
}

}  // namespace

// The fallback return answers "none" for a value outside the three enumerators; KindOf throws
// before producing one.
const char* AclKindWord(AclKind kind) {
  switch (kind) {
    case AclKind::kNone:
      return "none";
    case AclKind::kDefault:
      return "default";
    case AclKind::kOwn:
      return "own";
  }
  return "none";
}

// The text comes from the stored name narrowed back, whereas ReadTarget keeps the operand exactly
// as typed.
Target TableTarget(const std::u16string& table) { return {table, std::nullopt, "table " + Narrow(table)}; }

Target ColumnTarget(const std::u16string& table, const std::u16string& column) {
  return {table, column, "column " + Narrow(table) + "." + Narrow(column)};
}

// The emptiness check comes before conversion, and the limit counts UTF-16 code units after Wide:
// a TABLE of 105 characters that each need a surrogate pair is 210 units and is rejected against
// 209.
std::u16string ReadName(const Args& args, const std::string& word, size_t limit, const std::string& what) {
  if (word.empty()) throw args.Error(what + " is empty");
  std::u16string name = Wide(word, what);
  if (name.size() > limit) throw args.Error(LengthError(what, word, limit));
  return name;
}

// Callers choose `with_column` from the operand count; `fads check` passes true only with four
// operands (FADS, TABLE, COLUMN, MASK).
Target ReadTarget(const Args& args, size_t first, bool with_column) {
  Target target;
  const std::string& table = args.operand(first);
  target.table = ReadName(args, table, kMaxTableName, "TABLE");
  target.text = "table " + table;
  if (with_column) {
    const std::string& column = args.operand(first + 1);
    target.column = ReadName(args, column, kMaxColumnName, "COLUMN");
    target.text = "column " + table + "." + column;
  }
  return target;
}

// Operand 0 names the FADS; `text` keeps the word as typed for messages, and a FADS that is not
// stored fails under SecGetFADS's name.
void Open(Context& context, const Args& args, OpenFads& fads) {
  fads.record = ReadFadsName(args, args.operand(0));
  fads.text = args.operand(0);
  if (!OpenIfStored(context, fads)) throw NotFound(api::SecGetFADS.name, "no FADS " + fads.text);
}

// The probe works on a copy of the record, so the record handed to SecOpenFADS is still the one
// Open read from the operand.
bool OpenIfStored(Context& context, OpenFads& fads) {
  Session& session = context.session();
  const SEC_Token token = context.token();
  // Told apart first: opening a FADS that is not there fails on its ACL, which says less.
  SEC_FADSData probe = fads.record;
  // Only SECERR_NOT_FOUND means absent and returns false with no handle opened; every other
  // nonzero code is thrown as that call's error.
  if (const int16_t code = session.Try(api::SecGetFADS, token, &probe); code == SECERR_NOT_FOUND) {
    return false;
  } else if (code != 0) {
    throw ComponentFailure(session.ErrorOf(api::SecGetFADS.name, code));
  }
  // Opened through CallNeeding with "Rd", so a denial here is reported as the acting principal
  // lacking Rd on this FADS.
  context.CallNeeding("Rd", "FADS " + fads.text, false, api::SecOpenFADS, token, &fads.record,
                      fads.handle.out());
  return true;
}

// Starts from a blank record and fills only the object type, prefix and name, copying each whole
// array; every other field stays as Blank leaves it.
SEC_ACLData OwnACLKey(const SEC_FADSData& fads) {
  SEC_ACLData acl = Blank<SEC_ACLData>();
  acl.ObjectType = kFADSType;
  std::copy(std::begin(fads.Prefix), std::end(fads.Prefix), acl.Prefix);
  std::copy(std::begin(fads.Name), std::end(fads.Name), acl.Name);
  return acl;
}

// Any nonzero result from SecGetACL, not only a missing ACL, yields the empty string rather than
// an error.
std::string GoverningACD(Session& session, SEC_Token token, const SEC_FADSData& fads) {
  SEC_ACLData acl = OwnACLKey(fads);
  return session.Try(api::SecGetACL, token, &acl) == 0 ? Narrow(acl.ACDName) : std::string();
}

// Opens every held ACL in HeldAcls order, checking its grants before its denials; the guard in
// each pass releases that ACL's handle before the next one is opened.
std::vector<RolelessEntry> RolelessEntries(Session& session, SEC_Handle fads,
                                           const std::set<std::string>& roles) {
  std::vector<RolelessEntry> found;
  for (const HeldAcl& held : HeldAcls(session, fads)) {
    HandleGuard acl(session);
    OpenHeld(session, fads, held, acl);
    const AclEntries entries = ReadAclEntries(session, acl.get());
    // Pairs each entry list with the deny flag stored in the result, so grants are reported with
    // deny false and denials with deny true.
    for (const auto& [list, deny] : {std::pair{&entries.grants, false}, std::pair{&entries.denials, true}}) {
      for (const AclEntry& entry : *list) {
        if (!roles.contains(entry.role)) found.push_back({held.text, entry.role, deny});
      }
    }
  }
  return found;
}

// An empty UpdatedBy leaves the updater for the component to fill; the record's other fields are
// written as they stand.
void Store(Context& context, OpenFads& fads) {
  // Without an updater the acting principal stores it; the handle knows which version it read.
  fads.record.UpdatedBy[0] = u'\0';
  context.session().Call(api::SecUpdateFADS, fads.handle.get(), &fads.record);
}

// The component returns a linked list on its own heap; names are copied into the vector before the
// guard frees that heap on return, and their order is the list's.
std::vector<std::u16string> Tables(Session& session, SEC_Handle fads) {
  SEC_FADSTableDataList* list = nullptr;
  ReturnHeapGuard heap(session);
  session.Call(api::SecIdxFADSTable, fads, &list, heap.out());
  std::vector<std::u16string> tables;
  for (const SEC_FADSTableDataList* e = list; e != nullptr; e = e->Next) tables.emplace_back(e->TableName);
  return tables;
}

std::vector<std::u16string> Columns(Session& session, SEC_Handle fads, const std::u16string& table) {
  SEC_FADSColumnDataList* list = nullptr;
  ReturnHeapGuard heap(session);
  session.Call(api::SecIdxFADSTableColumn, fads, table.c_str(), &list, heap.out());
  std::vector<std::u16string> columns;
  for (const SEC_FADSColumnDataList* e = list; e != nullptr; e = e->Next) columns.emplace_back(e->ColumnName);
  return columns;
}

// Fetches the whole table list on each call and compares names exactly, so case differences do not
// match.
bool HasTable(Session& session, SEC_Handle fads, const std::u16string& table) {
  for (const std::u16string& name : Tables(session, fads)) {
    if (name == table) return true;
  }
  return false;
}

bool HasColumn(Session& session, SEC_Handle fads, const std::u16string& table, const std::u16string& column) {
  for (const std::u16string& name : Columns(session, fads, table)) {
    if (name == column) return true;
  }
  return false;
}

// The table is checked first, so a missing table is reported as such rather than as a missing
// column of it.
void RequireTarget(Session& session, const OpenFads& fads, const Target& target) {
  if (!HasTable(session, fads.handle.get(), target.table)) {
    throw NotFound(api::SecIdxFADSTable.name, "FADS " + fads.text + " has no table " + Narrow(target.table));
  }
  if (target.column && !HasColumn(session, fads.handle.get(), target.table, *target.column)) {
    throw NotFound(api::SecIdxFADSTableColumn.name, "table " + Narrow(target.table) + " of FADS " +
                                                        fads.text + " has no column " +
                                                        Narrow(*target.column));
  }
}

// The component answers a raw byte; only 1 to 3 are accepted, matching the enum values one to one.
AclKind KindOf(Session& session, SEC_Handle fads, const Target& target) {
  uint8_t kind = 0;
  if (target.column) {
    session.Call(api::SecQueryFADSTableColumnACL, fads, target.table.c_str(), target.column->c_str(), &kind);
  } else {
    session.Call(api::SecQueryFADSTableACL, fads, target.table.c_str(), &kind);
  }
  // Fail closed on an answer the tool does not know: it is shown as none of the three. Only a
  // damaged record holds such a state.
  if (kind < 1 || kind > 3) {
    // Reported like a component failure of the query actually made, with SECERR_DSS_DAMAGED and
    // the unknown value in the message.
    ComponentError error;
    error.operation = target.column ? api::SecQueryFADSTableColumnACL.name : api::SecQueryFADSTableACL.name;
    error.code = SECERR_DSS_DAMAGED;
    error.name = "SECERR_DSS_DAMAGED";
    error.message = "unknown ACL state " + std::to_string(kind) + " of " + target.text;
    throw ComponentFailure(error);
  }
  // The cast is sound only because the range check above admits just 1, 2 and 3.
  return static_cast<AclKind>(kind);
}

// A null `table` asks about the table default, otherwise that table's column default; only answer
// 2 counts as existing, and no range check is made here.
bool HasDefault(Session& session, SEC_Handle fads, const std::u16string* table) {
  uint8_t kind = 0;
  if (table != nullptr) {
    session.Call(api::SecQueryFADSTableColumnDefaultACL, fads, table->c_str(), &kind);
  } else {
    session.Call(api::SecQueryFADSTableDefaultACL, fads, &kind);
  }
  return kind == 2;
}

// The query mirrors KindOf: with a column the column's own ACL is opened, otherwise the table's
// own.
void OpenOwn(Session& session, SEC_Handle fads, const Target& target, HandleGuard& acl) {
  if (target.column) {
    session.Call(api::SecOpenFADSTableColumnACL, fads, target.table.c_str(), target.column->c_str(),
                 acl.out());
  } else {
    session.Call(api::SecOpenFADSTableACL, fads, target.table.c_str(), acl.out());
  }
}

void OpenDefault(Session& session, SEC_Handle fads, const std::u16string* table, HandleGuard& acl) {
  if (table != nullptr) {
    session.Call(api::SecOpenFADSTableColumnDefaultACL, fads, table->c_str(), acl.out());
  } else {
    session.Call(api::SecOpenFADSTableDefaultACL, fads, acl.out());
  }
}

// Order: the table default, then for each table its own ACL, its column default and each column's
// own ACL. For table salaries with its own ACL and column amount holding one: "table salaries",
// then "column salaries.amount".
std::vector<HeldAcl> HeldAcls(Session& session, SEC_Handle fads) {
  std::vector<HeldAcl> held;
  if (HasDefault(session, fads, nullptr))
    held.push_back({std::nullopt, std::nullopt, true, "table default ACL"});
  for (const std::u16string& table : Tables(session, fads)) {
    const Target own = TableTarget(table);
    if (KindOf(session, fads, own) == AclKind::kOwn) held.push_back({table, std::nullopt, false, own.text});
    if (HasDefault(session, fads, &table))
      held.push_back({table, std::nullopt, true, "column default ACL of table " + Narrow(table)});
    for (const std::u16string& column : Columns(session, fads, table)) {
      const Target target = ColumnTarget(table, column);
      if (KindOf(session, fads, target) == AclKind::kOwn) held.push_back({table, column, false, target.text});
    }
  }
  return held;
}

// HeldAcls sets `table` on every non-default entry, which the dereference here depends on.
void OpenHeld(Session& session, SEC_Handle fads, const HeldAcl& held, HandleGuard& acl) {
  if (held.is_default) {
    OpenDefault(session, fads, held.table ? &*held.table : nullptr, acl);
  } else {
    OpenOwn(session, fads, Target{*held.table, held.column, held.text}, acl);
  }
}

// The ACL handle lives only while its entries are read and is released when the guard leaves
// scope.
AclEntries OwnEntries(Session& session, SEC_Handle fads, const Target& target) {
  HandleGuard acl(session);
  OpenOwn(session, fads, target, acl);
  return ReadAclEntries(session, acl.get());
}

AclEntries DefaultEntries(Session& session, SEC_Handle fads, const std::u16string* table) {
  HandleGuard acl(session);
  OpenDefault(session, fads, table, acl);
  return ReadAclEntries(session, acl.get());
}

// The option byte is passed through unchecked.
void SetOption(Session& session, SEC_Handle fads, const Target& target, uint8_t option) {
  if (target.column) {
    session.Call(api::SecSetFADSTableColumnACL, fads, target.table.c_str(), target.column->c_str(), option);
  } else {
    session.Call(api::SecSetFADSTableACL, fads, target.table.c_str(), option);
  }
}

// Entries are read only for an own ACL; for default or none, `own` stays empty.
AclState ReadState(Session& session, SEC_Handle fads, const Target& target) {
  AclState state;
  state.kind = KindOf(session, fads, target);
  if (state.kind == AclKind::kOwn) state.own = OwnEntries(session, fads, target);
  return state;
}

void AddStateJson(Json& json, const AclState& state) {
  json.Set("acl_kind", AclKindWord(state.kind));
  if (state.own) {
    Json acl = Json::MakeObject();
    AddAclEntriesJson(acl, *state.own);
    json.Set("acl", acl);
  }
}

// Without entries the result is a default Json, which dumps as null.
Json DefaultJson(const std::optional<AclEntries>& entries) {
  if (!entries) return Json();
  Json json = Json::MakeObject();
  AddAclEntriesJson(json, *entries);
  return json;
}

// The kOwn branch dereferences `own`, so the state must come from ReadState.
void PrintState(std::FILE* file, const AclState& state, const std::string& indent, const char* default_name) {
  switch (state.kind) {
    case AclKind::kOwn:
      Print(file, "%sits own ACL:\n", indent);
      PrintAclEntries(file, *state.own, indent + "  ");
      break;
    case AclKind::kDefault:
      Print(file, "%suses the %s ACL\n", indent, default_name);
      break;
    case AclKind::kNone:
      Print(file, "%sno ACL: every right to everyone\n", indent);
      break;
  }
}

// The timestamp is narrowed as ASCII and the same text is passed on to AddUpdateTimeJson.
Json FadsJson(const SEC_FADSData& fads) {
  Json json = Json::MakeObject();
  json.Set("Prefix", Narrow(fads.Prefix));
  json.Set("Name", Narrow(fads.Name));
  json.Set("Description", Narrow(fads.Description));
  json.Set("UpdatedBy", Narrow(fads.UpdatedBy));
  json.Set("UpdateTimestamp", NarrowAscii(fads.UpdateTimestamp));
  AddUpdateTimeJson(json, NarrowAscii(fads.UpdateTimestamp));
  return json;
}

// The mask starts at 0; the column query is used exactly when the target names a column.
uint32_t QueryMask(Session& session, SEC_Token token, SEC_Handle fads, const Target& target) {
  SEC_AccessMask mask = 0;
  if (target.column) {
    session.Call(api::SecGetFADSTableColumnAccessMask, token, fads, target.table.c_str(),
                 target.column->c_str(), &mask);
  } else {
    session.Call(api::SecGetFADSTableAccessMask, token, fads, target.table.c_str(), &mask);
  }
  return mask;
}

}  // namespace qx7cli::fads
