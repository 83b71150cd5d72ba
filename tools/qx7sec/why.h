// The evaluation of one access mask as a person reads it, recovered from the component's own
// trace of that evaluation: the ACL used with its entries, the roles the token holds in the ACL's
// ACD and through which name, the entries and additions that counted, and the result.
//
// The tool asks the component for the mask with a fresh token (so that nothing comes from a
// cache) while it collects the trace lines, then reads them with ReadEvaluation. The component
// decides; this only explains.
#ifndef QX7SEC_TOOLS_QX7SEC_WHY_H_
#define QX7SEC_TOOLS_QX7SEC_WHY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/trace_sink.h"
#include "tools/qx7sec/object_key.h"
#include "tools/qx7sec/session.h"

namespace qx7cli {

struct MaskLine {
  enum class Kind { kGrant, kDeny, kNoRights, kDefault, kOwner, kTemplate, kComposite, kOther };
  Kind kind = Kind::kOther;
  uint32_t mask = 0;
  std::string source;  // the role, or the label of a pseudo-entry
};

struct Evaluation {
  // The ACL as the component read it (from its ACL trace), when it has one.
  bool acl_found = false;
  std::string acl_header;  // "type=T PAY.salaries"
  std::string owner;
  std::optional<uint32_t> default_mask;
  std::vector<MaskLine> acl_entries;  // every grant and deny entry of the ACL
  // The entries and pseudo-entries that counted, in the order of the evaluation.
  std::vector<MaskLine> steps;
  std::optional<uint32_t> composite;
  // The roles of the token in the ACL's ACD: role and the principal or group it came through.
  std::string acd;
  std::vector<std::pair<std::string, std::string>> roles;
  // Why every right was granted without an evaluation, when that was so ("No ACL", ...).
  std::string all_allowed_reason;
};

// Reads the detail lines ("SL05" and "NSEC_TRACELVL") of one fresh mask query.
Evaluation ReadEvaluation(const std::vector<qx7host::TraceLine>& lines);

// A mask text of the component's traces ("Rd Up ... allowed by role Clerk"); nullopt for any
// other line.
std::optional<MaskLine> ParseMaskLine(const std::string& text);

// Whether access security is off, as `token` reads the state: every mask is then all rights.
bool AccessSecurityOff(Session& session, SEC_Token token);

// Why every right is granted on `key` without an ACL deciding, or empty when an ACL decides:
// access security is off, or no ACL protects the object (a name mistyped, a type in the wrong
// case).
std::string EveryRightGrantedBecause(Session& session, SEC_Token token, const ObjectKey& key);
// The same for a token known to hold `held` on `key`: short of every right an ACL decides, and
// nothing is read from the directory to find that out. A token that the session keeps works the
// reason out once per object, so that the checks of a `run` script read the object's ACL once.
std::string EveryRightGrantedBecause(Session& session, SEC_Token token, const ObjectKey& key, uint32_t held);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_WHY_H_
