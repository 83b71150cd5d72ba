// Walks the "Commands" table of docs/rights.md: for every row, a principal without rights is
// refused by the tool and the directory's records stay as they were (a row that says "none"
// lets it through), a principal short of any one listed right is refused the same way, and a
// principal who holds exactly the listed rights succeeds. The records are compared as SQLite
// itself reads them from the directory file, opened read-only.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rights_table.h"
#include "tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

namespace fs = std::filesystem;

// The objects the rows act on, named by their keys as docs/rights.md names them.
const std::string kDefaultACD = "+ S_QRX_ACD (Default)";
const std::string kPayroll = "+ S_QRX_ACD Payroll";
const std::string kScratch = "+ S_QRX_ACD Scratch";
const std::string kLedger = "T APP ledger";
const std::string kFads = "* PAY F1";
// The key whose Up lets a principal create the FADS PAY.NEW; and PAY.AHEAD, whose own ACL is
// stored before the FADS.
const std::string kNewFads = "+ PAY NEW";
const std::string kAheadFads = "+ PAY AHEAD";
const std::string kAheadACL = "* PAY AHEAD";

// What the administrator builds once, before access security goes on (each row turns it on
// after its own setup): ACD Payroll with the roles Clerk (clerk) and Holder (holder), and a role
// Holder (holder) in the default ACD; the ACL of T APP ledger governed by Payroll; the FADS
// PAY.F1 governed by Payroll, with a table, a column and each kind of ACL held in it; and its
// archive, payroll.xml, with the password in pw.txt. Every ACL's default mask is none: only the
// administrator, who owns them and administers every ACD, holds rights until a row gives some.
const std::vector<std::string> kBase = {
    "init",
    "acd create Payroll",
    "role add Payroll Clerk",
    "role add Payroll Holder",
    "map add Payroll Clerk clerk",
    "map add Payroll Holder holder",
    "role add (Default) Holder",
    "map add (Default) Holder holder",
    "acl set T APP ledger --acd Payroll --grant Clerk=Rd",
    "fads create PAY.F1 --acd Payroll",
    "fads table add PAY.F1 salaries",
    "fads column add PAY.F1 salaries amount",
    "fads acl set PAY.F1 salaries --grant Clerk=Rd",
    "fads acl set PAY.F1 salaries amount --grant Clerk=Rd",
    "fads default set PAY.F1 --grant Clerk=Rd",
    "fads default set PAY.F1 salaries --grant Clerk=Rd",
    "export PAY.F1 payroll.xml --password-file pw.txt",
};

// The ACD Scratch, whose own ACL gives holder rights through its role Holder.
const std::vector<std::string> kScratchSetup = {"acd create Scratch", "role add Scratch Holder",
                                                "map add Scratch Holder holder"};

// The rights a row lists on one object.
struct Held {
  std::string object;  // "TYPE PREFIX NAME"
  std::string rights;  // "Rd,Up"
};

struct CommandCase {
  std::string key;                      // the row's key
  std::vector<std::string> command;     // the command line after --as PRINCIPAL
  std::vector<Held> needs;              // empty: a row that says "none"
  std::vector<Held> instead = {};       // rights that serve as well as `needs`, walked the same way
  bool changes = true;                  // whether a run that is let through changes stored records
  std::vector<std::string> setup = {};  // script lines the administrator runs after kBase
  int answer = 0;                       // the exit code of a run that is let through
  // What a refusal names: the access denial, or the command's documented refusal.
  std::vector<std::string> refusals = {"SECERR_ACCESS_DENIED"};
  std::string input = {};        // standard input
  bool fresh_directory = false;  // let through only where no directory is initialized (init)
};

std::vector<CommandCase> Cases() {
  const std::vector<std::string> role_setup = {"role add Payroll Spare"};
  const std::vector<std::string> force_setup = {"role add Payroll Temp",
                                                "acl set T APP ledger --grant Temp=Rd",
                                                "fads acl set PAY.F1 salaries --grant Temp=Rd"};
  std::vector<std::string> rename_setup = kScratchSetup;
  rename_setup.push_back("acl set T APP tmp --acd Scratch");
  // The ACL of an ACD's key ('+') names roles of the ACD its name names: here the FADS's name.
  const std::vector<std::string> new_setup = {"acd create NEW", "role add NEW Holder",
                                              "map add NEW Holder holder"};
  const std::vector<std::string> ahead_setup = {"acd create AHEAD", "role add AHEAD Holder",
                                                "map add AHEAD Holder holder",
                                                "acl set * PAY AHEAD --acd Payroll"};
  auto import = [](const std::vector<std::string>& rest) {
    std::vector<std::string> words = {"import", "payroll.xml"};
    words.insert(words.end(), rest.begin(), rest.end());
    words.insert(words.end(), {"--password-file", "pw.txt"});
    return words;
  };
  return {
      {.key = "init",
       .command = {"init"},
       .needs = {},
       .refusals = {"SECERR_INVALID_STATE"},
       .fresh_directory = true},
      {.key = "state", .command = {"state"}, .needs = {}, .changes = false},
      {.key = "state set", .command = {"state", "set", "--value1", "7"}, .needs = {{kDefaultACD, "Up"}}},
      {.key = "acd list", .command = {"acd", "list"}, .needs = {}, .changes = false},
      {.key = "acd show",
       .command = {"acd", "show", "Payroll"},
       .needs = {{kPayroll, "Rd"}},
       .changes = false},
      {.key = "acd create", .command = {"acd", "create", "Audit"}, .needs = {{kDefaultACD, "Up"}}},
      {.key = "acd create (privilege security on)",
       .command = {"acd", "create", "Audit"},
       .needs = {},
       .setup = {"state set --privileges on"}},
      {.key = "acd delete",
       .command = {"acd", "delete", "Scratch"},
       .needs = {{kScratch, "De"}},
       .setup = kScratchSetup},
      {.key = "acd rename",
       .command = {"acd", "rename", "Scratch", "Wages"},
       .needs = {{kScratch, "Rd,De,AR"}, {"T APP tmp", "AR,AU"}, {kDefaultACD, "Up"}},
       .setup = rename_setup},
      {.key = "acd rename --force",
       .command = {"acd", "rename", "Scratch", "Wages", "--force"},
       .needs = {{kScratch, "Rd,De,AR"}, {kDefaultACD, "Up"}},
       .setup = rename_setup},
      {.key = "role list",
       .command = {"role", "list", "Payroll"},
       .needs = {{kPayroll, "Rd"}},
       .changes = false},
      {.key = "role show",
       .command = {"role", "show", "Payroll", "Clerk"},
       .needs = {{kPayroll, "Rd"}},
       .changes = false},
      {.key = "role add", .command = {"role", "add", "Payroll", "Temp"}, .needs = {{kPayroll, "Rd,Up"}}},
      {.key = "role delete",
       .command = {"role", "delete", "Payroll", "Spare"},
       .needs = {{kPayroll, "Rd,Up"}, {kLedger, "AR"}, {kFads, "Rd,AR"}},
       .setup = role_setup,
       .refusals = {"SECERR_ACCESS_DENIED", "SECERR_INVALID_STATE"}},
      {.key = "role delete --force",
       .command = {"role", "delete", "Payroll", "Temp", "--force"},
       .needs = {{kPayroll, "Rd,Up"}},
       .setup = force_setup},
      {.key = "map list",
       .command = {"map", "list", "Payroll"},
       .needs = {{kPayroll, "Rd"}},
       .changes = false},
      {.key = "map add",
       .command = {"map", "add", "Payroll", "Clerk", "dave"},
       .needs = {{kPayroll, "Rd,Up"}}},
      {.key = "map remove",
       .command = {"map", "remove", "Payroll", "Clerk", "clerk"},
       .needs = {{kPayroll, "Rd,Up"}}},
      {.key = "priv show",
       .command = {"priv", "show", "Payroll", "Clerk"},
       .needs = {{kPayroll, "Rd"}},
       .changes = false},
      {.key = "priv set",
       .command = {"priv", "set", "Payroll", "Clerk", "--grant", "3"},
       .needs = {{kPayroll, "Rd,Up"}}},
      {.key = "priv check", .command = {"priv", "check", "Payroll", "3"}, .needs = {}, .changes = false},
      {.key = "acl list", .command = {"acl", "list"}, .needs = {}, .changes = false},
      {.key = "acl show",
       .command = {"acl", "show", "T", "APP", "ledger"},
       .needs = {{kLedger, "AR"}},
       .changes = false},
      {.key = "acl set (new ACL)",
       .command = {"acl", "set", "T", "APP", "fresh", "--default-mask", "Rd"},
       .needs = {}},
      {.key = "acl set (stored ACL)",
       .command = {"acl", "set", "T", "APP", "ledger", "--default-mask", "Rd"},
       .needs = {{kLedger, "AR,AU"}}},
      {.key = "acl set --grant",
       .command = {"acl", "set", "T", "APP", "ledger", "--grant", "Clerk=Rd,Up"},
       .needs = {{kLedger, "AR,AU"}, {kPayroll, "Rd"}}},
      {.key = "acl set --acd",
       .command = {"acl", "set", "T", "APP", "fresh", "--acd", "Payroll"},
       .needs = {{kPayroll, "Rd"}}},
      {.key = "acl delete", .command = {"acl", "delete", "T", "APP", "ledger"}, .needs = {{kLedger, "AD"}}},
      {.key = "check",
       .command = {"check", "T", "APP", "ledger", "Rd"},
       .needs = {},
       .changes = false,
       .answer = 1},
      {.key = "mask", .command = {"mask", "T", "APP", "ledger"}, .needs = {}, .changes = false},
      {.key = "why", .command = {"why", "T", "APP", "ledger", "Rd"}, .needs = {}, .changes = false},
      {.key = "who", .command = {"who", "T", "APP", "ledger"}, .needs = {{kLedger, "AR"}}, .changes = false},
      {.key = "reach", .command = {"reach", "clerk"}, .needs = {}, .changes = false},
      {.key = "fads list", .command = {"fads", "list"}, .needs = {}, .changes = false},
      {.key = "fads show", .command = {"fads", "show", "PAY.F1"}, .needs = {{kFads, "Rd"}}, .changes = false},
      {.key = "fads create",
       .command = {"fads", "create", "PAY.NEW"},
       .needs = {{kNewFads, "Up"}},
       .setup = new_setup},
      {.key = "fads create --acd",
       .command = {"fads", "create", "PAY.NEW", "--acd", "Payroll"},
       .needs = {{kNewFads, "Up"}, {kPayroll, "Rd"}},
       .setup = new_setup},
      {.key = "fads create (ACL stored ahead)",
       .command = {"fads", "create", "PAY.AHEAD"},
       .needs = {{kAheadFads, "Up"}, {kAheadACL, "AR,AU"}},
       .setup = ahead_setup,
       .refusals = {"SECERR_ACCESS_DENIED", "SECERR_ALREADY_EXISTS"}},
      {.key = "fads delete",
       .command = {"fads", "delete", "PAY.F1"},
       .needs = {{kFads, "De"}},
       .instead = {{kDefaultACD, "Up"}}},
      {.key = "fads table list",
       .command = {"fads", "table", "list", "PAY.F1"},
       .needs = {{kFads, "Rd"}},
       .changes = false},
      {.key = "fads table add",
       .command = {"fads", "table", "add", "PAY.F1", "staff"},
       .needs = {{kFads, "Rd,Up"}}},
      {.key = "fads table rename",
       .command = {"fads", "table", "rename", "PAY.F1", "salaries", "pay"},
       .needs = {{kFads, "Rd,Up"}}},
      {.key = "fads table delete",
       .command = {"fads", "table", "delete", "PAY.F1", "salaries"},
       .needs = {{kFads, "Rd,Up"}}},
      {.key = "fads column list",
       .command = {"fads", "column", "list", "PAY.F1", "salaries"},
       .needs = {{kFads, "Rd"}},
       .changes = false},
      {.key = "fads column add",
       .command = {"fads", "column", "add", "PAY.F1", "salaries", "bonus"},
       .needs = {{kFads, "Rd,Up"}}},
      {.key = "fads column rename",
       .command = {"fads", "column", "rename", "PAY.F1", "salaries", "amount", "sum"},
       .needs = {{kFads, "Rd,Up"}}},
      {.key = "fads column delete",
       .command = {"fads", "column", "delete", "PAY.F1", "salaries", "amount"},
       .needs = {{kFads, "Rd,Up"}}},
      {.key = "fads acl show",
       .command = {"fads", "acl", "show", "PAY.F1", "salaries", "amount"},
       .needs = {{kFads, "Rd"}},
       .changes = false},
      {.key = "fads acl set",
       .command = {"fads", "acl", "set", "PAY.F1", "salaries", "amount", "--grant", "Clerk=Rd,Up"},
       .needs = {{kFads, "Rd,Up"}, {kPayroll, "Rd"}}},
      {.key = "fads acl set --force",
       .command = {"fads", "acl", "set", "PAY.F1", "salaries", "amount", "--grant", "Clerk=Rd,Up", "--force"},
       .needs = {{kFads, "Rd,Up"}}},
      {.key = "fads acl use",
       .command = {"fads", "acl", "use", "PAY.F1", "salaries", "amount", "none"},
       .needs = {{kFads, "Rd,Up"}}},
      {.key = "fads default show",
       .command = {"fads", "default", "show", "PAY.F1"},
       .needs = {{kFads, "Rd"}},
       .changes = false},
      {.key = "fads default set",
       .command = {"fads", "default", "set", "PAY.F1", "--grant", "Clerk=Rd,Up"},
       .needs = {{kFads, "Rd,Up"}, {kPayroll, "Rd"}}},
      {.key = "fads default set --force",
       .command = {"fads", "default", "set", "PAY.F1", "salaries", "--grant", "Clerk=Rd,Up", "--force"},
       .needs = {{kFads, "Rd,Up"}}},
      {.key = "fads default delete",
       .command = {"fads", "default", "delete", "PAY.F1", "salaries"},
       .needs = {{kFads, "Rd,Up"}}},
      // holder holds no role that the column's ACL grants Rd: the check answers "denied".
      {.key = "fads check",
       .command = {"fads", "check", "PAY.F1", "salaries", "amount", "Rd"},
       .needs = {{kFads, "Rd"}},
       .changes = false,
       .answer = 1},
      {.key = "fads mask",
       .command = {"fads", "mask", "PAY.F1", "salaries", "amount"},
       .needs = {{kFads, "Rd"}},
       .changes = false},
      {.key = "fads why",
       .command = {"fads", "why", "PAY.F1", "salaries", "amount", "Rd"},
       .needs = {{kFads, "Rd"}},
       .changes = false},
      {.key = "export",
       .command = {"export", "PAY.F1", "out.xml", "--password-file", "pw.txt"},
       .needs = {{kFads, "Rd"}},
       .changes = false},
      {.key = "import (verify only)", .command = import({}), .needs = {}, .changes = false},
      {.key = "import (new FADS)",
       .command = import({"PAY.NEW"}),
       .needs = {{kNewFads, "Up"}},
       .setup = new_setup},
      {.key = "import (ACL stored ahead)",
       .command = import({"PAY.AHEAD"}),
       .needs = {{kAheadFads, "Up"}, {kAheadACL, "AR,AU"}},
       .setup = ahead_setup,
       .refusals = {"SECERR_ACCESS_DENIED", "SECERR_ALREADY_EXISTS"}},
      {.key = "import --replace", .command = import({"PAY.F1", "--replace"}), .needs = {{kFads, "Up"}}},
      {.key = "import --replace --keep-description",
       .command = import({"PAY.F1", "--replace", "--keep-description"}),
       .needs = {{kFads, "Rd,Up"}}},
      {.key = "info", .command = {"info", "payroll.xml"}, .needs = {}, .changes = false},
      {.key = "run",
       .command = {"run", "-"},
       .needs = {{kLedger, "AR"}},
       .changes = false,
       .input = "acl show T APP ledger\n"},
  };
}

// ---- What the directory holds ----

// One value of a row, told apart by its kind (so that 1, '1', x'31' and NULL differ), with every
// byte that is not printable ASCII escaped, so that a difference can be read.
std::string ValueText(sqlite3_stmt* row, int column) {
  const int kind = sqlite3_column_type(row, column);
  if (kind == SQLITE_NULL) return "NULL";
  if (kind == SQLITE_INTEGER) return std::to_string(sqlite3_column_int64(row, column));
  if (kind == SQLITE_FLOAT) return std::to_string(sqlite3_column_double(row, column));
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(row, column));
  std::string text = kind == SQLITE_TEXT ? "'" : "x'";
  for (int i = 0; i < sqlite3_column_bytes(row, column); ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '\\' && bytes[i] != '\'') {
      text += static_cast<char>(bytes[i]);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", bytes[i]);
      text += escaped;
    }
  }
  return text + "'";
}

// "TABLE: v1 | v2 | ..." for each row of TABLE.
std::vector<std::string> Rows(sqlite3* db, const std::string& table) {
  std::vector<std::string> rows;
  const std::string sql = "SELECT * FROM \"" + table + "\"";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return rows;
  }
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    std::string row = table + ":";
    for (int column = 0; column < sqlite3_column_count(statement); ++column)
      row += (column == 0 ? " " : " | ") + ValueText(statement, column);
    rows.push_back(std::move(row));
  }
  EXPECT_EQ(step, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  return rows;
}

// The names of the directory file's tables.
std::vector<std::string> TableNames(sqlite3* db) {
  std::vector<std::string> names;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table'", -1, &statement,
                         nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    return names;
  }
  while (sqlite3_step(statement) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  return names;
}

// Every record of every table of the directory file, every column of it (keys, data, the
// descriptive values, generations and the file's own counters), sorted.
std::vector<std::string> StoredRecords(const fs::path& file) {
  std::vector<std::string> records;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file << " read-only: " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return records;
  }
  const std::vector<std::string> tables = TableNames(db);
  EXPECT_FALSE(tables.empty()) << file << " holds no table";
  for (const std::string& table : tables) {
    for (std::string& row : Rows(db, table)) records.push_back(std::move(row));
  }
  sqlite3_close(db);
  std::sort(records.begin(), records.end());
  return records;
}

// The records that only `before` holds ("- ...") and those that only `after` holds ("+ ...").
std::string Changes(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> gone, came;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(came));
  std::string text;
  for (const std::string& record : gone) text += "  - " + record + "\n";
  for (const std::string& record : came) text += "  + " + record + "\n";
  return text;
}

// ---- Giving holder rights ----

// One right on one object.
struct Atom {
  std::string object;
  std::string right;
};

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

std::vector<Atom> Atoms(const std::vector<Held>& needs) {
  std::vector<Atom> atoms;
  for (const Held& held : needs) {
    for (const std::string& right : Split(held.rights, ',')) atoms.push_back({held.object, right});
  }
  return atoms;
}

std::string Join(const std::vector<std::string>& words, const std::string& separator) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

uint32_t MaskOf(const std::vector<std::string>& rights) {
  static const std::map<std::string, uint32_t> kBits = {{"Rd", 1},  {"Up", 2},  {"De", 4}, {"Ex", 8},
                                                        {"AR", 16}, {"AU", 32}, {"AD", 64}};
  uint32_t mask = 0;
  for (const std::string& right : rights) mask |= kBits.at(right);
  return mask;
}

// A key of type '+' outside S_QRX_ACD guards the creation of a FADS; neither the tool nor a
// principal's token stores an ACL there, a host program does with the privileged token.
bool HostOnlyKey(const std::vector<std::string>& key) { return key[0] == "+" && key[1] != "S_QRX_ACD"; }

class RightsCliTest : public CliTest {
 protected:
  CliResult RunIn(const fs::path& folder, const std::vector<std::string>& args,
                  const std::string& input = "") const {
    return RunProgram(QX7SEC_TOOL_PATH, args, folder, input);
  }

  // Runs `lines` as one script of the administrator, who administers every ACD of the fixture and
  // owns the ACLs it stores.
  void Administer(const fs::path& folder, const std::vector<std::string>& lines) const {
    if (lines.empty()) return;
    const CliResult result = RunIn(folder, {"--as", "admin", "run", "-"}, Join(lines, "\n") + "\n");
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  }

  // The directory every row starts from.
  void BuildBase() {
    base_ = folder() / "base";
    fs::create_directories(base_);
    std::ofstream(base_ / "pw.txt") << "payroll secret\n";
    Administer(base_, kBase);
  }

  // Gives holder exactly `held` among the objects the case names, through the role Holder of
  // the ACD that governs each object's ACL: a grant entry of exactly those rights, none where
  // `held` has none. The administrator's script runs `first` before the grants and `last` after.
  void GiveHolder(const fs::path& folder, const CommandCase& c, const std::vector<Atom>& held,
                  std::vector<std::string> first = {}, const std::vector<std::string>& last = {}) const {
    std::vector<std::pair<std::vector<std::string>, uint32_t>> host_only;
    for (const Held& object : c.needs) {
      std::vector<std::string> rights;
      for (const Atom& atom : held) {
        if (atom.object == object.object) rights.push_back(atom.right);
      }
      const std::vector<std::string> key = Split(object.object, ' ');
      if (HostOnlyKey(key)) {
        host_only.emplace_back(key, MaskOf(rights));
      } else {
        first.push_back("acl set " + object.object +
                        " --grant Holder=" + (rights.empty() ? "none" : Join(rights, ",")) + " --force");
      }
    }
    first.insert(first.end(), last.begin(), last.end());
    Administer(folder, first);
    for (const auto& [key, mask] : host_only) {
      InProcess component(folder / "qx7sec.db");
      ASSERT_TRUE(component.started());
      const policy::ObjectName object = {key[0][0], std::u16string(key[1].begin(), key[1].end()),
                                         std::u16string(key[2].begin(), key[2].end())};
      ASSERT_EQ(component.policy().PutACL(SEC_PRIVILEGED_TOKEN, object, u"(Default)", u"admin",
                                          {{u"Holder", mask}}),
                0)
          << Join(key, " ");
    }
  }

  CliResult RunAs(const fs::path& folder, const std::string& principal, const CommandCase& c) const {
    std::vector<std::string> args = {"--as", principal};
    args.insert(args.end(), c.command.begin(), c.command.end());
    return RunIn(folder, args, c.input);
  }

  // Refused: exit 3 with the case's refusal, and the directory's records as they were.
  void ExpectRefused(const fs::path& folder, const std::string& principal, const CommandCase& c) const {
    const fs::path file = folder / "qx7sec.db";
    const std::vector<std::string> before = StoredRecords(file);
    const CliResult result = RunAs(folder, principal, c);
    EXPECT_EQ(result.exit_code, 3) << principal << " was not refused:\n" << result.out << result.err;
    const std::string said = result.out + result.err;
    EXPECT_TRUE(std::any_of(c.refusals.begin(), c.refusals.end(),
                            [&](const std::string& name) { return said.find(name) != std::string::npos; }))
        << "the refusal names none of " << Join(c.refusals, ", ") << ":\n"
        << said;
    const std::string changes = Changes(before, StoredRecords(file));
    EXPECT_EQ(changes, "") << principal << " was refused, yet records changed";
  }

  // Let through: the case's answer, and the records changed exactly when the command changes
  // something.
  void ExpectAllowed(const fs::path& folder, const std::string& principal, const CommandCase& c) const {
    const fs::path file = folder / "qx7sec.db";
    const std::vector<std::string> before = StoredRecords(file);
    const CliResult result = RunAs(folder, principal, c);
    EXPECT_EQ(result.exit_code, c.answer) << principal << " was not let through:\n"
                                          << result.out << result.err;
    const std::string changes = Changes(before, StoredRecords(file));
    if (c.changes) {
      EXPECT_NE(changes, "") << "the command changed no record";
    } else {
      EXPECT_EQ(changes, "") << "a command that only reads changed records";
    }
  }

  // The row's directory as it was set up, before any run.
  static void Restore(const fs::path& folder) {
    fs::copy_file(folder / "set-up.db", folder / "qx7sec.db", fs::copy_options::overwrite_existing);
    for (const char* side : {"qx7sec.db-wal", "qx7sec.db-shm"}) fs::remove(folder / side);
  }

  void Walk(const CommandCase& c, const fs::path& folder) {
    fs::copy(base_, folder, fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(GiveHolder(folder, c, {}, c.setup, {"state set --access on"}));
    // Each run starts from the row's directory as set up, whatever a run before it did.
    fs::copy_file(folder / "qx7sec.db", folder / "set-up.db");
    if (c.fresh_directory) {
      // Refused on the initialized directory, let through where none is.
      ExpectRefused(folder, "nobody", c);
      std::vector<std::string> args = {"--as", "nobody", "--dir", "fresh.db"};
      args.insert(args.end(), c.command.begin(), c.command.end());
      const CliResult fresh = RunIn(folder, args);
      EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
      return;
    }
    if (c.needs.empty()) {
      ExpectAllowed(folder, "nobody", c);
      return;
    }
    ExpectRefused(folder, "nobody", c);
    const std::vector<Atom> all = Atoms(c.needs);
    // Every listed right counts: without any one of them, holder is refused.
    for (size_t left_out = 0; all.size() > 1 && left_out < all.size(); ++left_out) {
      SCOPED_TRACE("holder without " + all[left_out].right + " on " + all[left_out].object);
      std::vector<Atom> held = all;
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(left_out));
      Restore(folder);
      ASSERT_NO_FATAL_FAILURE(GiveHolder(folder, c, held));
      ExpectRefused(folder, "holder", c);
    }
    SCOPED_TRACE("holder with every listed right");
    Restore(folder);
    ASSERT_NO_FATAL_FAILURE(GiveHolder(folder, c, all));
    ExpectAllowed(folder, "holder", c);
    if (!c.instead.empty()) {
      SCOPED_TRACE("the rights that serve instead");
      CommandCase other = c;
      other.needs = c.instead;
      other.instead.clear();
      Walk(other, folder.string() + "-instead");
    }
  }

 private:
  fs::path base_;
};

TEST_F(RightsCliTest, EveryCommandNeedsExactlyTheRightsItsRowLists) {
  const std::vector<CommandCase> cases = Cases();
  std::set<std::string> keys;
  for (const CommandCase& c : cases) EXPECT_TRUE(keys.insert(c.key).second) << "two cases share " << c.key;
  const std::vector<std::string> problems = KeysWithoutPartner(ReadRightsTable("Commands"), keys);
  EXPECT_TRUE(problems.empty()) << "docs/rights.md and the cases differ:\n  " << Join(problems, "\n  ");

  ASSERT_NO_FATAL_FAILURE(BuildBase());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].key);
    Walk(cases[i], folder() / ("row" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace qx7sec::testing
