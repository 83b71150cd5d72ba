// The steps of a mask evaluation as text and JSON. See why_text.h.
#include "tools/qx7sec/why_text.h"

#include "tools/qx7sec/context.h"
#include "tools/qx7sec/masks.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {

// Each enumerator has a case. The return after the switch covers a Kind value that no case names.
const char* StepKindName(MaskLine::Kind kind) {
  switch (kind) {
    case MaskLine::Kind::kGrant:
      return "grant";
    case MaskLine::Kind::kDeny:
      return "deny";
    case MaskLine::Kind::kNoRights:
      // ParseMaskLine gives kNoRights to a role line with mask 0, so such a step is neither a
      // grant nor a deny.
      return "entry";
    case MaskLine::Kind::kDefault:
      return "default";
    case MaskLine::Kind::kOwner:
      return "owner";
    case MaskLine::Kind::kTemplate:
      return "template";
    case MaskLine::Kind::kComposite:
      return "result";
    case MaskLine::Kind::kOther:
      return "other";
  }
  return "other";
}

Json StepJson(const MaskLine& line) {
  Json json = Json::MakeObject();
  json.Set("kind", StepKindName(line.kind));
  json.Set("source", line.source);
  json.Set("mask", MaskJson(line.mask));
  return json;
}

// kComposite and kOther reach the default branch, which shows the source label from the trace
// followed by the letters.
std::string DescribeStep(const MaskLine& line) {
  const std::string letters = MaskLetters(line.mask);
  switch (line.kind) {
    case MaskLine::Kind::kGrant:
      return "grant entry for role " + line.source + " gives " + letters;
    case MaskLine::Kind::kDeny:
      return "deny entry for role " + line.source + " takes away " + letters;
    case MaskLine::Kind::kNoRights:
      return "entry for role " + line.source + " names no rights";
    case MaskLine::Kind::kDefault:
      return "no grant entry gave a right, so the default role access mask applies: " + letters;
    case MaskLine::Kind::kOwner:
      // The owner and template sentences are fixed text and ignore line.mask.
      return "the owner of the ACL always holds Rd,AR,AU,AD";
    case MaskLine::Kind::kTemplate:
      return "the template ACL gives everyone AR";
    default:
      return line.source + ": " + letters;
  }
}

// A deny step counts when it shares at least one bit with `missing`. With Up missing, a deny of
// "Rd Up" counts and a deny of "Rd" does not. The pointers point into evaluation.steps, so they
// hold only while that vector is alive and unchanged.
std::vector<const MaskLine*> DeniedBy(const Evaluation& evaluation, uint32_t missing) {
  std::vector<const MaskLine*> denied_by;
  for (const MaskLine& step : evaluation.steps) {
    if (step.kind == MaskLine::Kind::kDeny && (step.mask & missing) != 0) denied_by.push_back(&step);
  }
  return denied_by;
}

void AddRolesAndStepsJson(Json& json, const Evaluation& evaluation) {
  Json roles = Json::MakeArray();
  for (const auto& [role, via] : evaluation.roles) {
    Json held = Json::MakeObject();
    held.Set("Role", role);
    held.Set("via", via);
    roles.Push(held);
  }
  json.Set("roles", roles);
  Json steps = Json::MakeArray();
  for (const MaskLine& step : evaluation.steps) steps.Push(StepJson(step));
  json.Set("steps", steps);
}

void AddRequestedJson(Json& json, uint32_t required, uint32_t missing,
                      const std::vector<const MaskLine*>& denied_by) {
  json.Set("required", MaskJson(required));
  // The caller works out `required` and `missing`; here "granted" is true exactly when nothing is
  // missing.
  json.Set("granted", missing == 0);
  Json by = Json::MakeArray();
  for (const MaskLine* step : denied_by) by.Push(StepJson(*step));
  json.Set("denied_by", by);
}

void PrintRolesAndSteps(std::FILE* file, const std::string& principal, const Evaluation& evaluation) {
  if (evaluation.roles.empty()) {
    Print(file, "%s holds no role in ACD %s\n", principal, evaluation.acd);
  } else {
    Print(file, "%s holds in ACD %s:\n", principal, evaluation.acd);
    Table roles({"ROLE", "THROUGH"}, {0});
    roles.Indent("  ");
    for (const auto& [role, via] : evaluation.roles) roles.Add({role, via});
    roles.Print(file);
  }
  std::fputs("Evaluation:\n", file);
  for (const MaskLine& step : evaluation.steps) Print(file, "  %s\n", DescribeStep(step));
  // An empty list of steps still gets the "Evaluation:" heading, followed by this one line.
  if (evaluation.steps.empty()) std::fputs("  no entry of the ACL names a role held\n", file);
}

void PrintRequested(std::FILE* file, uint32_t required, uint32_t missing,
                    const std::vector<const MaskLine*>& denied_by) {
  if (missing == 0) {
    Print(file, "%s requested: granted\n", MaskLetters(required));
    return;
  }
  // No newline is written here. The deny entries and the closing newline follow on the same line.
  Print(file, "%s requested: denied, %s missing", MaskLetters(required), MaskLetters(missing));
  for (size_t i = 0; i < denied_by.size(); ++i) {
    // The first entry is joined with "; taken away by the" and each later one with " and the". Two
    // entries give "...; taken away by the deny entry for role A (Up) and the deny entry for role
    // B (Up)".
    Print(file, "%s deny entry for role %s (%s)", i == 0 ? "; taken away by the" : " and the",
          denied_by[i]->source, MaskLetters(denied_by[i]->mask));
  }
  // When no deny step overlaps the missing rights, the line ends by saying that no entry gives
  // them.
  if (denied_by.empty()) std::fputs("; no entry gives it", file);
  std::fputc('\n', file);
}

}  // namespace qx7cli
