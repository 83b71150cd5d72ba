// What the fads commands share (fads_support.cpp): the names of tables and columns as the
// component takes them, opening a stored FADS into a handle and storing it back in one update,
// and the ACL states of its tables and columns with the entries of each ACL held in it.
//
// A FADS handle holds the whole FADS in memory: tables, columns and ACLs change there, and only
// StoreFads writes anything. Single-threaded, like the whole tool.
#ifndef QX7SEC_TOOLS_QX7SEC_FADS_SUPPORT_H_
#define QX7SEC_TOOLS_QX7SEC_FADS_SUPPORT_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/qx7sec/acl_entries.h"
#include "tools/qx7sec/command.h"
#include "tools/qx7sec/context.h"

namespace qx7cli::fads {

// The object type of a FADS and of its own ACL.
inline constexpr char kFADSType = '*';

// The longest table and column names the component keeps, in characters (UTF-16 code units).
inline constexpr size_t kMaxTableName = 209;
inline constexpr size_t kMaxColumnName = 129;

// The ACL state of a table or column, as SecQueryFADSTable[Column]ACL answers it.
enum class AclKind : uint8_t { kNone = 1, kDefault = 2, kOwn = 3 };
// "none", "default", "own".
const char* AclKindWord(AclKind kind);

// A table, or a column of one, named by operands.
struct Target {
  std::u16string table;
  std::optional<std::u16string> column;
  std::string text;  // "table salaries" or "column salaries.amount"
};

// A stored table, or a column of one, as a target named "table salaries" or "column
// salaries.amount".
Target TableTarget(const std::u16string& table);
Target ColumnTarget(const std::u16string& table, const std::u16string& column);

// A table or column name: not empty and at most `limit` characters, else the command's
// UsageError naming `what` and the limit.
std::u16string ReadName(const Args& args, const std::string& word, size_t limit, const std::string& what);
// The operand at `first` as a table, and the one after it as its column when `with_column`.
Target ReadTarget(const Args& args, size_t first, bool with_column);

// A FADS opened with the acting principal's token (SecOpenFADS: needs Rd on the FADS).
struct OpenFads {
  SEC_FADSData record{};  // as read: description, updated by, timestamp
  std::string text;       // "PAY.NAME"
  HandleGuard handle;
  explicit OpenFads(Session& session) : handle(session) {}
};
// Opens the FADS the operand at 0 names into `fads`. Throws ComponentFailure SECERR_NOT_FOUND
// ("no FADS PAY.NAME") when none is stored.
void Open(Context& context, const Args& args, OpenFads& fads);
// Opens the FADS that fads.record names (fads.text names it in messages); false, with nothing
// open, when none is stored. A denial says that the acting principal lacks Rd on it.
bool OpenIfStored(Context& context, OpenFads& fads);
// Stores the open FADS (SecUpdateFADS: needs Up), as updated by the acting principal now.
void Store(Context& context, OpenFads& fads);

// The tables of the open FADS in order, and the columns of one of its tables.
std::vector<std::u16string> Tables(Session& session, SEC_Handle fads);
std::vector<std::u16string> Columns(Session& session, SEC_Handle fads, const std::u16string& table);
bool HasTable(Session& session, SEC_Handle fads, const std::u16string& table);
bool HasColumn(Session& session, SEC_Handle fads, const std::u16string& table, const std::u16string& column);
// Throws ComponentFailure SECERR_NOT_FOUND naming what is missing, as the component would.
void RequireTarget(Session& session, const OpenFads& fads, const Target& target);

// The ACL state of a table or column, and whether a default ACL exists (the table default
// without `table`, else the table's column default).
AclKind KindOf(Session& session, SEC_Handle fads, const Target& target);
bool HasDefault(Session& session, SEC_Handle fads, const std::u16string* table);
// The entries of the target's own ACL, or of a default ACL (see HasDefault).
// REQUIRES: the target's kind is kOwn, or the default exists.
AclEntries OwnEntries(Session& session, SEC_Handle fads, const Target& target);
AclEntries DefaultEntries(Session& session, SEC_Handle fads, const std::u16string* table);
// Opens the target's own ACL, or a default ACL, for editing (a child handle of the FADS).
void OpenOwn(Session& session, SEC_Handle fads, const Target& target, HandleGuard& acl);
void OpenDefault(Session& session, SEC_Handle fads, const std::u16string* table, HandleGuard& acl);
// Sets the target's ACL option (1 none, 2 use the default, 3 a new empty ACL, 4 a copy of the
// default).
void SetOption(Session& session, SEC_Handle fads, const Target& target, uint8_t option);

// One ACL held in a FADS: the table default ACL, a table's column default ACL, or the own ACL of
// a table or of a column.
struct HeldAcl {
  std::optional<std::u16string> table;  // none: the table default ACL
  std::optional<std::u16string> column;
  bool is_default = false;
  // "table default ACL", "column default ACL of table salaries", "table salaries" or
  // "column salaries.amount", as `fads show` and the fads commands name them.
  std::string text;
};
// Every ACL the open FADS holds, in the order `fads show` prints them.
std::vector<HeldAcl> HeldAcls(Session& session, SEC_Handle fads);
// Opens one of them for editing (a child handle of the FADS).
void OpenHeld(Session& session, SEC_Handle fads, const HeldAcl& held, HandleGuard& acl);

// The key of the FADS's own ACL in the directory.
SEC_ACLData OwnACLKey(const SEC_FADSData& fads);
// The ACD of the FADS's own ACL, whose roles its tables and columns name; empty when it cannot be
// read.
std::string GoverningACD(Session& session, SEC_Token token, const SEC_FADSData& fads);

// A grant or deny entry of an ACL held in a FADS whose role the governing ACD lacks: it matches
// nobody, so it grants nothing, or denies nothing.
struct RolelessEntry {
  std::string acl;  // as HeldAcl::text
  std::string role;
  bool deny = false;
};
// The entries of the ACLs held in the open FADS whose roles are not among `roles`, in the order
// `fads show` prints them.
std::vector<RolelessEntry> RolelessEntries(Session& session, SEC_Handle fads,
                                           const std::set<std::string>& roles);

// A table's or column's ACL state, with the entries of its own ACL when it has one.
struct AclState {
  AclKind kind = AclKind::kNone;
  std::optional<AclEntries> own;
};
AclState ReadState(Session& session, SEC_Handle fads, const Target& target);
// {"acl_kind": "own", "acl": {"default_mask": .., "grants": [..], "denials": [..]}}; "acl" only for
// an own ACL.
void AddStateJson(Json& json, const AclState& state);
// The JSON of a default ACL: its entries, or null when there is none.
Json DefaultJson(const std::optional<AclEntries>& entries);
// "<indent>own ACL" with its entries, "uses the ... default ACL" or "no ACL: every right to everyone".
void PrintState(std::FILE* file, const AclState& state, const std::string& indent, const char* default_name);

// The record's fields by their names: Prefix, Name, Description, UpdatedBy, UpdateTimestamp.
Json FadsJson(const SEC_FADSData& fads);

// The mask `token` holds on the target, by the component's table or column query.
uint32_t QueryMask(Session& session, SEC_Token token, SEC_Handle fads, const Target& target);

// The `fads check`, `fads mask` and `fads why` commands (fads_check.cpp).
int Check(Context& context, const Args& args);
int Mask(Context& context, const Args& args);
int Why(Context& context, const Args& args);

}  // namespace qx7cli::fads

#endif  // QX7SEC_TOOLS_QX7SEC_FADS_SUPPORT_H_
