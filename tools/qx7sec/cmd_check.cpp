// check, mask and why: what the acting principal may do on one object.
#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/masks.h"
#include "tools/qx7sec/object_key.h"
#include "tools/qx7sec/text.h"
#include "tools/qx7sec/why.h"
#include "tools/qx7sec/why_text.h"

namespace qx7cli {
namespace {

// Reads the full set of rights the token holds on the object named by the key's type, prefix and
// name, as SecGetAccessMask writes it into mask. Check, Mask and Why each take the held mask from
// here.
uint32_t QueryMask(Context& context, SEC_Token token, const ObjectKey& key) {
  SEC_AccessMask mask = 0;
  context.session().Call(api::SecGetAccessMask, token, key.record.ObjectType, key.record.Prefix,
                         key.record.Name, &mask);
  return mask;
}

// Reads the object key, then MASK as the fourth operand. It asks the component with SecCheckAccess
// whether the token holds MASK, and separately reads the held mask so the answer can show what is
// held and what is missing. The outcome is both the emitted answer and the exit code.
int Check(Context& context, const Args& args) {
  const ObjectKey key = ReadObjectKey(args);
  const uint32_t required = ParseMask(args.operand(3), "MASK");
  // A mask that names no right is refused as a usage error before the component is asked anything.
  if (required == 0) throw args.Error("MASK asks for no right; name at least one");
  const SEC_Token token = context.token();
  // SecCheckAccess writes its answer here; any nonzero value counts as granted, zero as denied.
  uint32_t granted = 0;
  context.session().Call(api::SecCheckAccess, token, key.record.ObjectType, key.record.Prefix,
                         key.record.Name, required, &granted);
  // The check answers only yes or no for MASK. The held mask is read apart from it so a denial can
  // list the held rights and, through MissingRights, the rights of MASK that the principal lacks.
  const uint32_t held = QueryMask(context, token, key);
  const std::string& who = context.identity().principal;
  // The reason is looked up only for a granted check and stays empty for a denial. An empty reason
  // adds neither a "reason" key to the JSON nor a second line to the text.
  const std::string reason =
      granted != 0 ? EveryRightGrantedBecause(context.session(), token, key, held) : "";

  Json json = Json::MakeObject();
  json.Set("principal", who);
  json.Set("object", key.ToJson());
  json.Set("required", MaskJson(required));
  json.Set("granted", granted != 0);
  json.Set("mask", MaskJson(held));
  if (!reason.empty()) json.Set("reason", reason);
  // The JSON above and the text written by this callback carry the same answer; Emit is given
  // both.
  context.out().Emit(json, [&](std::FILE* file) {
    if (granted != 0) {
      Print(file, "granted: %s may %s on %s\n", who.c_str(), MaskLetters(required).c_str(), key.text.c_str());
      if (!reason.empty()) Print(file, "  %s\n", reason.c_str());
    } else {
      Print(file, "denied: %s may not %s on %s (holds %s; missing %s)\n", who.c_str(),
            MaskLetters(required).c_str(), key.text.c_str(), MaskLetters(held).c_str(),
            MaskLetters(MissingRights(held, required)).c_str());
    }
  });
  // The summary in CheckCommands promises exit 0 for granted and 1 for denied; kExitDenied is the
  // denied side.
  return granted != 0 ? kExitOk : kExitDenied;
}

// Reads the held mask and the reason it may come with, and reports both. Unlike Check it asks
// about no right, so it always exits with kExitOk, even when the mask is zero.
int Mask(Context& context, const Args& args) {
  const ObjectKey key = ReadObjectKey(args);
  const SEC_Token token = context.token();
  const uint32_t mask = QueryMask(context, token, key);
  // The reason is looked up for any mask; when it comes back empty it is left out of both outputs.
  const std::string reason = EveryRightGrantedBecause(context.session(), token, key, mask);
  Json json = Json::MakeObject();
  json.Set("principal", context.identity().principal);
  json.Set("object", key.ToJson());
  json.Set("mask", MaskJson(mask));
  if (!reason.empty()) json.Set("reason", reason);
  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "%s holds %s on %s\n", context.identity().principal.c_str(), MaskLetters(mask).c_str(),
          key.text.c_str());
    if (!reason.empty()) Print(file, "  %s\n", reason.c_str());
  });
  return kExitOk;
}

// Explains a mask by evaluating it anew: a fresh token, with the session's lines captured during
// the query, yields both the result and an Evaluation parsed from those lines. That evaluation
// then decides what the JSON and text show about the ACL, roles and entries and, with MASK, the
// missing rights and the entries that denied them.
int Why(Context& context, const Args& args) {
  const ObjectKey key = ReadObjectKey(args);
  std::optional<uint32_t> required;
  // MASK is optional here; without it required stays empty, missing is zero and no requested part
  // is added to either output.
  if (auto text = args.OptionalOperand(3)) required = ParseMask(*text, "MASK");
  const Identity& identity = context.identity();
  Session& session = context.session();

  // Declared outside the block so both outlive the fresh token and the capture, which end at its
  // closing brace.
  uint32_t result = 0;
  Evaluation evaluation;
  {
    FreshToken token(session, identity);
    // The capture is constructed after the token and before the query, so it collects the lines
    // produced during QueryMask; they are read while it is still alive.
    Session::Capture capture(session);
    result = QueryMask(context, token.get(), key);
    evaluation = ReadEvaluation(capture.Lines());
  }
  // Only a privileged identity whose evaluation found an ACL header and no all-allowed reason
  // counts here. It sets the "privileged" flag in the JSON and adds the line about the privileged
  // token's Rd,AR to the text.
  const bool privileged =
      identity.privileged && !evaluation.acl_header.empty() && evaluation.all_allowed_reason.empty();
  // The ACL's entries are what `acl show` guards with AR: a principal without it learns the
  // entries that decided its own mask (the steps), not those of roles it does not hold.
  const bool shows_entries = (result & SEC_ACCESS_ACL_READ) != 0;
  constexpr const char* kEntriesNeedAR = "the ACL's entries are shown to holders of AR on the object";
  // With no MASK, missing is zero and DeniedBy is asked about no right.
  const uint32_t missing = required ? MissingRights(result, *required) : 0;
  // The evaluation lines that DeniedBy picks for the missing rights; they are passed to the
  // requested part of both outputs.
  const std::vector<const MaskLine*> denied_by = DeniedBy(evaluation, missing);

  Json json = Json::MakeObject();
  json.Set("principal", identity.principal);
  json.Set("object", key.ToJson());
  // Two cases give every right: the evaluation names a reason, or no ACL was found, which is
  // reported as access security being off. Only the other case describes an ACL.
  if (!evaluation.all_allowed_reason.empty() || !evaluation.acl_found) {
    json.Set("all_allowed",
             evaluation.all_allowed_reason.empty() ? "Access security off" : evaluation.all_allowed_reason);
  } else {
    Json acl = Json::MakeObject();
    acl.Set("Owner", evaluation.owner);
    acl.Set("ACDName", evaluation.acd);
    // Without AR on the object, the entries and default mask are withheld and replaced by a note,
    // while the roles and steps below are still added.
    if (shows_entries) {
      if (evaluation.default_mask) acl.Set("default_mask", MaskJson(*evaluation.default_mask));
      Json entries = Json::MakeArray();
      for (const MaskLine& entry : evaluation.acl_entries) entries.Push(StepJson(entry));
      acl.Set("entries", entries);
    } else {
      acl.Set("entries_hidden", kEntriesNeedAR);
    }
    json.Set("acl", acl);
    AddRolesAndStepsJson(json, evaluation);
    json.Set("privileged", privileged);
  }
  // The result is reported in every case, after the ACL part.
  json.Set("result", MaskJson(result));
  if (required) AddRequestedJson(json, *required, missing, denied_by);

  context.out().Emit(json, [&](std::FILE* file) {
    Print(file, "Why %s holds %s on %s\n", identity.principal.c_str(), MaskLetters(result).c_str(),
          key.text.c_str());
    // The text follows the same two cases as the JSON, in its own wording.
    if (!evaluation.all_allowed_reason.empty() || !evaluation.acl_found) {
      const std::string reason =
          evaluation.all_allowed_reason.empty() ? "access security is off" : evaluation.all_allowed_reason;
      Print(file, "  every right is granted: %s\n", reason.c_str());
    } else {
      Print(file, "ACL %s, governed by ACD %s, owner %s\n", evaluation.acl_header.c_str(),
            evaluation.acd.empty() ? "?" : evaluation.acd.c_str(), evaluation.owner.c_str());
      if (shows_entries) {
        Table entries({"ENTRY", "ROLE", "RIGHTS"}, {1});
        entries.Indent("  ");
        // The default mask row comes first, as a placeholder row for any role, and only when the
        // evaluation has one.
        if (evaluation.default_mask)
          entries.AddPlaceholder({"default", "(any role)", MaskLetters(*evaluation.default_mask)});
        for (const MaskLine& entry : evaluation.acl_entries) {
          entries.Add({StepKindName(entry.kind), entry.source, MaskLetters(entry.mask)});
        }
        entries.Print(file);
      } else {
        Print(file, "  (%s)\n", kEntriesNeedAR);
      }
      // Printed in both branches of shows_entries, so a principal without AR still sees its own
      // roles and steps.
      PrintRolesAndSteps(file, identity.principal, evaluation);
      if (privileged) std::fputs("  the privileged token always holds Rd,AR\n", file);
    }
    Print(file, "Result: %s\n", MaskLetters(result).c_str());
    if (required) PrintRequested(file, *required, missing, denied_by);
  });
  return kExitOk;
}

}  // namespace

// Registers check, mask and why, all read-only. TYPE, PREFIX and NAME form the object key, and
// MASK is the fourth operand, which Check requires and Why takes when given.
std::vector<Command> CheckCommands() {
  return {
      {.path = "check",
       .operands = "TYPE PREFIX NAME MASK",
       .summary = "check whether the acting principal holds MASK on an object (exit 0 granted, 1 denied)",
       .run = Check,
       .details = "The object is named by its type (one character), prefix and name. The answer comes\n"
                  "from the component's access check and its mask cache.",
       .read_only = true},
      {.path = "mask",
       .operands = "TYPE PREFIX NAME",
       .summary = "show the access mask the acting principal holds on an object",
       .run = Mask,
       .read_only = true},
      {.path = "why",
       .operands = "TYPE PREFIX NAME [MASK]",
       .summary = "explain the acting principal's mask on an object: ACL, roles, entries, result",
       .run = Why,
       .details = "Evaluates the mask afresh (no cache) and shows the ACL used, the roles held in its ACD\n"
                  "and through which name, each grant and deny entry that counted, the default mask,\n"
                  "the owner and privileged additions, and the result. With MASK, also whether it is\n"
                  "granted and which deny entry took a missing right away.",
       .read_only = true},
  };
}

}  // namespace qx7cli
