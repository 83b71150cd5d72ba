// The entries of an ACL as the tool reads and edits them through an open ACL handle: the default
// role access mask, the grant and deny entries, and the --grant, --deny, --revoke and
// --default-mask words that change them. Shared by `acl` (stored ACLs) and `fads` (the ACLs held
// in a FADS), so that both take the same words and show the same entries.
#ifndef QX7SEC_TOOLS_QX7SEC_ACL_ENTRIES_H_
#define QX7SEC_TOOLS_QX7SEC_ACL_ENTRIES_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/qx7sec/command.h"
#include "tools/qx7sec/context.h"
#include "tools/qx7sec/json.h"
#include "tools/qx7sec/session.h"

namespace qx7cli {

struct AclEntry {
  std::string role;
  uint32_t mask = 0;
};

// What an open ACL handle holds besides its record.
struct AclEntries {
  uint32_t default_mask = 0;
  std::vector<AclEntry> grants;
  std::vector<AclEntry> denials;
};

// Reads the default role access mask and the entries of an open ACL (SecGetACLDefRoleAccessMask,
// SecIdxACE). Throws ComponentFailure.
AclEntries ReadAclEntries(Session& session, SEC_Handle acl_handle);

// Adds "default_mask", "grants" and "denials" to the object `json`.
void AddAclEntriesJson(Json& json, const AclEntries& entries);

// "<indent>default mask:  Rd" and a table of the entries (or a line saying there are none).
void PrintAclEntries(std::FILE* file, const AclEntries& entries, const std::string& indent = "  ");

// The changes --revoke, --default-mask, --grant and --deny ask for, read and checked as a whole
// before the component is called.
struct AclEdits {
  std::optional<uint32_t> default_mask;
  std::vector<SEC_ACEData> entries;  // grants, then denials, in the order given
  std::vector<std::string> revokes;
  bool empty() const { return !default_mask && entries.empty() && revokes.empty(); }
};

// Throws the command's UsageError for a malformed entry, a role name that does not fit, or one
// role given twice to the same word or both changed and revoked.
AclEdits ReadAclEdits(const Args& args);

// The names of the roles of the stored ACD `acd_name` (reading them needs Rd on it). Throws
// ComponentFailure.
std::set<std::string> RoleNames(Context& context, const std::string& acd_name);

// Refuses (ComponentFailure SECERR_NOT_FOUND of `operation`, with the ACD's roles) a --grant or
// --deny entry whose role the ACD `acd_name` does not have; names are compared as they are, so no
// character of a role name is a pattern. Reading the roles needs Rd on the ACD: when they cannot
// be read, the failure says so and that --force skips the check. An ACD that is not stored
// passes: storing a stand-alone ACL refuses it.
void RequireEntryRoles(Context& context, const std::string& operation, const std::string& acd_name,
                       const AclEdits& edits);

// Refuses, before anything is stored, an ACL that would name the ACD `acd_name` when the acting
// principal lacks Rd on that ACD (the component refuses it too): ComponentFailure
// SECERR_ACCESS_DENIED of `operation`, explained as "X lacks Rd on ACD Y; nothing was changed"
// with what would give the right. "(Default)" needs no right.
void RequireACDNamable(Context& context, const std::string& operation, const std::string& acd_name);

// Makes the changes on the open ACL: the revokes, the default mask, then the entries. A role
// revoked without any entry is an error (ComponentFailure SECERR_NOT_FOUND).
void ApplyAclEdits(Session& session, SEC_Handle acl_handle, const AclEdits& edits);

// The options that take these words, for a command's table.
std::vector<Option> AclEditOptions();

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_ACL_ENTRIES_H_
