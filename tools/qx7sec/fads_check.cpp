// fads check, mask and why: what the acting principal may do on a table or a column of a FADS,
// answered by the component's table and column checks, and the evaluation of one such mask as a
// person reads it.
//
// For `why` the component decides: the mask comes from its table or column query with a fresh token, and
// the roles and the entries that counted from its trace of that query. Which ACL the query used
// is read from the ACL states the component reports, in the order its queries take them: a
// column's own ACL or its table's column default; for a table, or a column its table does not
// define, the table's own ACL or the table default; for a table the FADS does not hold, the table
// default.
#include <optional>
#include <string>
#include <vector>

#include "tools/qx7sec/fads_support.h"
#include "tools/qx7sec/masks.h"
#include "tools/qx7sec/text.h"
#include "tools/qx7sec/why.h"
#include "tools/qx7sec/why_text.h"

namespace qx7cli::fads {
namespace {

struct Decider {
  std::string kind;  // "column", "column default", "table", "table default" or "none"
  std::optional<AclEntries> entries;
  std::string note;  // why the column's or table's own state did not apply, when so
};

Decider TableDefault(Session& session, SEC_Handle fads) {
  if (!HasDefault(session, fads, nullptr)) return {"none", std::nullopt, ""};
  return {"table default", DefaultEntries(session, fads, nullptr), ""};
}

Decider TableDecider(Session& session, SEC_Handle fads, const std::u16string& table) {
  const Target target = TableTarget(table);
  switch (KindOf(session, fads, target)) {
    case AclKind::kOwn:
      return {"table", OwnEntries(session, fads, target), ""};
    case AclKind::kDefault:
      return TableDefault(session, fads);
    case AclKind::kNone:
      break;
  }
  return {"none", std::nullopt, ""};
}

Decider DecidingAcl(Session& session, SEC_Handle fads, const Target& target) {
  if (!HasTable(session, fads, target.table)) {
    Decider decider = TableDefault(session, fads);
    decider.note = "the FADS has no table " + Narrow(target.table);
    return decider;
  }
  if (!target.column) return TableDecider(session, fads, target.table);
  if (!HasColumn(session, fads, target.table, *target.column)) {
    Decider decider = TableDecider(session, fads, target.table);
    decider.note = "table " + Narrow(target.table) + " has no column " + Narrow(*target.column) +
                   ", so the table's ACL state answers";
    return decider;
  }
  switch (KindOf(session, fads, target)) {
    case AclKind::kOwn:
      return {"column", OwnEntries(session, fads, target), ""};
    case AclKind::kDefault:
      if (HasDefault(session, fads, &target.table)) {
        return {"column default", DefaultEntries(session, fads, &target.table), ""};
      }
      break;
    case AclKind::kNone:
      break;
  }
  return {"none", std::nullopt, ""};
}

std::string DeciderText(const Decider& decider, const Target& target) {
  const std::string table = Narrow(target.table);
  if (decider.kind == "column") return "the column's own ACL";
  if (decider.kind == "column default") return "the column default ACL of table " + table;
  if (decider.kind == "table") return "the own ACL of table " + table;
  if (decider.kind == "table default") return "the table default ACL";
  return "no ACL";
}

Json SubjectJson(const Context& context, const OpenFads& open, const Target& target) {
  Json json = Json::MakeObject();
  json.Set("principal", context.identity().principal);
  json.Set("fads", FadsJson(open.record));
  json.Set("TableName", Narrow(target.table));
  if (target.column) json.Set("ColumnName", Narrow(*target.column));
  return json;
}

}  // namespace

int Check(Context& context, const Args& args) {
  const size_t count = args.operand_count();
  const Target target = ReadTarget(args, 1, count == 4);
  const uint32_t required = ParseMask(args.operand(count - 1), "MASK");
  if (required == 0) throw args.Error("MASK asks for no right; name at least one");
  OpenFads open(context.session());
  Open(context, args, open);
  Session& session = context.session();
  const SEC_Token token = context.token();
  uint32_t granted = 0;
  if (target.column) {
    session.Call(api::SecCheckAccessFADSTableColumn, token, open.handle.get(), target.table.c_str(),
                 target.column->c_str(), required, &granted);
  } else {
    session.Call(api::SecCheckAccessFADSTable, token, open.handle.get(), target.table.c_str(), required,
                 &granted);
  }
  const uint32_t held = QueryMask(session, token, open.handle.get(), target);
  const std::string& who = context.identity().principal;
  Json json = SubjectJson(context, open, target);
  json.Set("required", MaskJson(required));
  json.Set("granted", granted != 0);
  json.Set("mask", MaskJson(held));
  context.out().Emit(json, [&](std::FILE* file) {
    if (granted != 0) {
      Print(file, "granted: %s may %s on %s of FADS %s\n", who, MaskLetters(required), target.text,
            open.text);
    } else {
      Print(file, "denied: %s may not %s on %s of FADS %s (holds %s; missing %s)\n", who,
            MaskLetters(required), target.text, open.text, MaskLetters(held),
            MaskLetters(MissingRights(held, required)));
    }
  });
  return granted != 0 ? kExitOk : kExitDenied;
}

int Mask(Context& context, const Args& args) {
  const Target target = ReadTarget(args, 1, args.operand_count() == 3);
  OpenFads open(context.session());
  Open(context, args, open);
  const uint32_t mask = QueryMask(context.session(), context.token(), open.handle.get(), target);
  Json json = SubjectJson(context, open, target);
  json.Set("mask", MaskJson(mask));
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "%s holds %s on %s of FADS %s\n", context.identity().principal, MaskLetters(mask),
          target.text, open.text);
  });
  return kExitOk;
}

int Why(Context& context, const Args& args) {
  const size_t count = args.operand_count();
  const Target target = ReadTarget(args, 1, count == 4);
  const uint32_t required = ParseMask(args.operand(count - 1), "MASK");
  if (required == 0) throw args.Error("MASK asks for no right; name at least one");
  OpenFads open(context.session());
  Open(context, args, open);
  Session& session = context.session();
  const SEC_Handle handle = open.handle.get();
  const Identity& identity = context.identity();

  uint32_t result = 0;
  Evaluation evaluation;
  {
    FreshToken token(session, identity);
    Session::Capture capture(session);
    result = QueryMask(session, token.get(), handle, target);
    evaluation = ReadEvaluation(capture.Lines());
  }
  const Decider decider = DecidingAcl(session, handle, target);
  // "No ACL" is the deciding state itself; any other reason (file access security off, the
  // privileged token) answered before an ACL was looked at.
  const std::string bypass = evaluation.all_allowed_reason == "No ACL" ? "" : evaluation.all_allowed_reason;
  const uint32_t missing = MissingRights(result, required);
  const std::vector<const MaskLine*> denied_by = DeniedBy(evaluation, missing);

  Json json = SubjectJson(context, open, target);
  if (!bypass.empty()) {
    json.Set("all_allowed", bypass);
  } else {
    json.Set("decided_by", decider.kind);
    if (!decider.note.empty()) json.Set("note", decider.note);
    json.Set("acl", DefaultJson(decider.entries));
    json.Set("ACDName", evaluation.acd);
    AddRolesAndStepsJson(json, evaluation);
  }
  json.Set("result", MaskJson(result));
  AddRequestedJson(json, required, missing, denied_by);

  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "Why %s holds %s on %s of FADS %s\n", identity.principal, MaskLetters(result), target.text,
          open.text);
    if (!bypass.empty()) {
      Print(file, "  every right is granted: %s\n", bypass);
    } else {
      if (!decider.note.empty()) Print(file, "  %s\n", decider.note);
      Print(file, "Decided by %s", DeciderText(decider, target));
      if (!decider.entries) {
        std::fputs(": every right to everyone\n", file);
      } else {
        Print(file, ", governed by ACD %s\n", evaluation.acd.empty() ? "?" : evaluation.acd);
        PrintAclEntries(file, *decider.entries);
        PrintRolesAndSteps(file, identity.principal, evaluation);
      }
    }
    Print(file, "Result: %s\n", MaskLetters(result));
    PrintRequested(file, required, missing, denied_by);
  });
  return kExitOk;
}

}  // namespace qx7cli::fads
