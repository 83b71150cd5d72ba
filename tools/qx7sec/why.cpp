// Reading a traced mask evaluation. See why.h.
#include "tools/qx7sec/why.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "tools/qx7sec/masks.h"

namespace qx7cli {
namespace {

constexpr std::string_view kAllAllowed = " - all permissions allowed";

// The mask texts of pseudo-entries name these sources (without "role ").
MaskLine::Kind PseudoKind(std::string_view source) {
  if (source == "owner") return MaskLine::Kind::kOwner;
  if (source == "default role access mask" || source == "default mask") return MaskLine::Kind::kDefault;
  if (source == "template ACL") return MaskLine::Kind::kTemplate;
  if (source == "composite mask" || source == "cached mask") return MaskLine::Kind::kComposite;
  return MaskLine::Kind::kOther;
}

// The ACL header of the trace reads "... Owner=OWNER STAMP UPDATED_BY DESCRIPTION"; only the
// stamp has a fixed shape, 19 characters "YYYY-MM-DD-HH.MM.SS" between blanks. The owner, a
// principal name, may hold blanks and digits ("CN=Room 101"), so it runs to the blank before the
// first whole stamp column. An ACL that was never stored has an empty stamp: two blanks end it.
constexpr std::string_view kStampShape = "0000-00-00-00.00.00";

bool IsStampColumn(std::string_view text) {
  if (text.size() < kStampShape.size() ||
      (text.size() > kStampShape.size() && text[kStampShape.size()] != ' '))
    return false;
  for (size_t i = 0; i < kStampShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kStampShape[i] == '0' ? !digit : text[i] != kStampShape[i]) return false;
  }
  return true;
}

std::string OwnerOfHeader(std::string_view rest) {
  for (size_t blank = rest.find(' '); blank != std::string_view::npos; blank = rest.find(' ', blank + 1)) {
    if (IsStampColumn(rest.substr(blank + 1))) return std::string(rest.substr(0, blank));
  }
  return std::string(rest.substr(0, rest.find("  ")));
}

// A role line of the token's ACD entry: two blanks, the role padded to the trace's fixed role
// column (30, the longest role name), " via " and the principal or group name to the end of the
// line, which may hold blanks, digits and " via " itself.
constexpr size_t kRoleColumn = 30;
constexpr std::string_view kVia = " via ";

std::optional<std::pair<std::string, std::string>> ReadHeldRole(std::string_view text) {
  if (!text.starts_with("  ") || text.size() < 2 + kRoleColumn + kVia.size() ||
      text.substr(2 + kRoleColumn, kVia.size()) != kVia) {
    return std::nullopt;
  }
  std::string_view role = text.substr(2, kRoleColumn);
  while (role.ends_with(' ')) role.remove_suffix(1);
  return std::make_pair(std::string(role), std::string(text.substr(2 + kRoleColumn + kVia.size())));
}

}  // namespace

std::optional<MaskLine> ParseMaskLine(const std::string& text) {
  MaskLine line;
  std::string_view rest;
  bool allowed = true;
  constexpr std::string_view kNone = "No permissions allowed by ";
  if (std::string_view(text).starts_with(kNone)) {
    rest = std::string_view(text).substr(kNone.size());
    line.mask = 0;
  } else {
    if (text.size() < 20) return std::nullopt;
    const int64_t mask = ParseTraceLetters(std::string_view(text).substr(0, 20));
    if (mask < 0) return std::nullopt;
    line.mask = static_cast<uint32_t>(mask);
    rest = std::string_view(text).substr(20);
    if (rest.starts_with(" allowed by ")) {
      rest.remove_prefix(12);
    } else if (rest.starts_with(" denied  by ")) {
      rest.remove_prefix(12);
      allowed = false;
    } else {
      return std::nullopt;
    }
  }
  if (rest.starts_with("role ")) {
    rest.remove_prefix(5);
    line.kind = line.mask == 0 ? MaskLine::Kind::kNoRights
                               : (allowed ? MaskLine::Kind::kGrant : MaskLine::Kind::kDeny);
  } else {
    line.kind = PseudoKind(rest);
  }
  line.source = std::string(rest);
  return line;
}

Evaluation ReadEvaluation(const std::vector<qx7host::TraceLine>& lines) {
  Evaluation evaluation;
  enum class Section { kNone, kAcl, kEvaluation, kToken, kTokenRoles } section = Section::kNone;
  for (const qx7host::TraceLine& line : lines) {
    if (line.tag != "SL05" && line.tag != "NSEC_TRACELVL") continue;
    const std::string& text = line.text;
    if (text.ends_with(kAllAllowed)) {
      // The component's own internal calls (the privileged internal token) say so too; only a
      // reason of the caller's query counts.
      std::string reason = text.substr(0, text.size() - kAllAllowed.size());
      if (reason != "SEC_PRIVILEGED_TOKEN" && evaluation.all_allowed_reason.empty()) {
        evaluation.all_allowed_reason = std::move(reason);
      }
      continue;
    }
    if (text.starts_with("ACL for type=")) {
      section = Section::kAcl;
      evaluation.acl_found = true;
      evaluation.acl_entries.clear();
      evaluation.default_mask.reset();
      const size_t owner = text.find(" Owner=");
      evaluation.acl_header = text.substr(8, owner == std::string::npos ? std::string::npos : owner - 8);
      if (owner != std::string::npos)
        evaluation.owner = OwnerOfHeader(std::string_view(text).substr(owner + 7));
      continue;
    }
    if (text.starts_with("Using ACL of ")) {
      section = Section::kEvaluation;
      evaluation.acl_header = text.substr(13);
      evaluation.steps.clear();
      continue;
    }
    if (text == "User list" || text == "Empty User list") {
      section = Section::kToken;
      continue;
    }
    if (text.starts_with("Role list for ACD ")) {
      section = Section::kTokenRoles;
      evaluation.acd = text.substr(18);
      evaluation.roles.clear();
      continue;
    }
    if (section == Section::kTokenRoles) {
      if (auto held = ReadHeldRole(text)) evaluation.roles.push_back(std::move(*held));
      continue;
    }
    std::optional<MaskLine> mask = ParseMaskLine(text);
    if (!mask) continue;
    if (section == Section::kAcl) {
      if (mask->kind == MaskLine::Kind::kDefault) {
        evaluation.default_mask = mask->mask;
      } else {
        evaluation.acl_entries.push_back(*mask);
      }
    } else if (section == Section::kEvaluation) {
      if (mask->kind == MaskLine::Kind::kComposite) {
        evaluation.composite = mask->mask;
      } else {
        evaluation.steps.push_back(*mask);
      }
    }
  }
  // An evaluation that produced a mask was the answer, whatever else was said on the way.
  if (evaluation.composite) evaluation.all_allowed_reason.clear();
  return evaluation;
}

bool AccessSecurityOff(Session& session, SEC_Token token) {
  SEC_StateData state = Blank<SEC_StateData>();
  return session.Try(api::SecGetState, token, &state) == 0 && state.Switch1 == 0;
}

std::string EveryRightGrantedBecause(Session& session, SEC_Token token, const ObjectKey& key) {
  if (AccessSecurityOff(session, token)) return "access security is off: every right is granted";
  SEC_ACLData acl = key.record;
  if (session.Try(api::SecGetACL, token, &acl) == SECERR_NOT_FOUND) {
    return "no ACL protects " + key.text + ": every right is granted";
  }
  return "";
}

std::string EveryRightGrantedBecause(Session& session, SEC_Token token, const ObjectKey& key, uint32_t held) {
  if ((held & kAllRights) != kAllRights) return "";
  // The object as one key: its type, its prefix and, after a separator no prefix holds, its name.
  const auto field = [](const auto& chars) {
    return std::u16string_view(chars,
                               std::find(std::begin(chars), std::end(chars), u'\0') - std::begin(chars));
  };
  std::u16string object(1, static_cast<char16_t>(key.record.ObjectType));
  object.append(field(key.record.Prefix)).push_back(u'\0');
  object.append(field(key.record.Name));
  return session.RememberedOfToken(token, object,
                                   [&] { return EveryRightGrantedBecause(session, token, key); });
}

}  // namespace qx7cli
