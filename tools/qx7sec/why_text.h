// The steps of a traced mask evaluation (why.h) as the `why` commands show them: the kind's word,
// the JSON of a step, and the sentence a person reads. Shared by `why` and `fads why`.
#ifndef QX7SEC_TOOLS_QX7SEC_WHY_TEXT_H_
#define QX7SEC_TOOLS_QX7SEC_WHY_TEXT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/qx7sec/json.h"
#include "tools/qx7sec/why.h"

namespace qx7cli {

// "grant", "deny", "entry", "default", "owner", "template", "result" or "other".
const char* StepKindName(MaskLine::Kind kind);
// {"kind": ..., "source": ..., "mask": {...}}
Json StepJson(const MaskLine& line);
// "grant entry for role Clerk gives Rd" ...
std::string DescribeStep(const MaskLine& line);

// The deny entries among the steps that took a right of `missing` away.
std::vector<const MaskLine*> DeniedBy(const Evaluation& evaluation, uint32_t missing);

// Adds "roles" ([{"Role", "via"}]) and "steps" to `json`.
void AddRolesAndStepsJson(Json& json, const Evaluation& evaluation);
// Adds "required", "granted" and "denied_by" to `json`.
void AddRequestedJson(Json& json, uint32_t required, uint32_t missing,
                      const std::vector<const MaskLine*>& denied_by);

// The roles `principal` holds in the evaluation's ACD and through which name, then "Evaluation:"
// with a sentence per step.
void PrintRolesAndSteps(std::FILE* file, const std::string& principal, const Evaluation& evaluation);
// "Rd requested: granted", or denied with what is missing and the deny entries that took it.
void PrintRequested(std::FILE* file, uint32_t required, uint32_t missing,
                    const std::vector<const MaskLine*>& denied_by);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_WHY_TEXT_H_
