// The fads commands on a payroll FADS: tables and columns, the four kinds of ACL held in a FADS,
// the table and column checks for principals reached through roles and groups, `why` naming the
// ACL that decided, and the errors (usage, exit 2; component, exit 3) that change nothing.
#include <string>
#include <vector>

#include "tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

using qx7cli::Json;

// Payroll: Clerk (alice), Manager (mona), Auditor (the group auditors), Keeper (admin);
// PAY.PAYROLL governed by Payroll, readable by all four roles and kept (changed, deleted) by the Keeper,
// with the tables salaries (amount, name) and staff (email).
constexpr const char* kPayroll = R"(--as admin init
--as admin acd create Payroll
--as admin role add Payroll Clerk
--as admin role add Payroll Manager
--as admin role add Payroll Auditor
--as admin role add Payroll Keeper
--as admin map add Payroll Keeper admin
--as admin map add Payroll Clerk alice
--as admin map add Payroll Manager mona
--as admin map add Payroll Auditor auditors --group
--as admin fads create PAY.PAYROLL --acd Payroll --desc "Payroll file"
--as admin acl set * PAY PAYROLL --grant Clerk=Rd --grant Manager=Rd --grant Auditor=Rd --grant Keeper=Rd,Up,De
--as admin fads table add PAY.PAYROLL salaries
--as admin fads column add PAY.PAYROLL salaries amount
--as admin fads column add PAY.PAYROLL salaries name
--as admin fads table add PAY.PAYROLL staff
--as admin fads column add PAY.PAYROLL staff email
)";

// The column rules a payroll needs: salaries readable by Clerk and Manager, its amount by the
// Manager only, its other columns by the column default (Clerk); staff under the table default
// (Auditor), its email column without an ACL.
constexpr const char* kRules =
    R"(--as admin fads acl set PAY.PAYROLL salaries --grant Clerk=Rd --grant Manager=Rd,Up
--as admin fads acl set PAY.PAYROLL salaries amount --grant Manager=Rd
--as admin fads default set PAY.PAYROLL salaries --grant Clerk=Rd
--as admin fads acl use PAY.PAYROLL salaries name default
--as admin fads default set PAY.PAYROLL --grant Auditor=Rd
--as admin fads acl use PAY.PAYROLL staff default
--as admin state set --access on
)";

class FadsCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    Ok({"run", "-"}, kPayroll);
  }

  Json Show() const { return OkJson({"--as", "admin", "fads", "show", "PAY.PAYROLL"}); }
  // The table (and column) of `Show()` by name; a missing one fails the test and reads as null.
  static const Json& TableOf(const Json& fads, const std::string& table) {
    for (const Json& one : At(fads, "tables").as_array()) {
      if (At(one, "TableName").as_string() == table) return one;
    }
    ADD_FAILURE() << "no table " << table << " in\n" << fads.Dump();
    static const Json kNull;
    return kNull;
  }
  static const Json& ColumnOf(const Json& table, const std::string& column) {
    for (const Json& one : At(table, "columns").as_array()) {
      if (At(one, "ColumnName").as_string() == column) return one;
    }
    ADD_FAILURE() << "no column " << column << " in\n" << table.Dump();
    static const Json kNull;
    return kNull;
  }
  // "Role=mask" for each grant (or deny) entry of an ACL's JSON.
  static std::vector<std::string> Entries(const Json& acl, const char* list = "grants") {
    std::vector<std::string> entries;
    for (const Json& entry : At(acl, list).as_array()) {
      entries.push_back(At(entry, "Role").as_string() + "=" +
                        std::to_string(At(At(entry, "Mask"), "mask").as_number()));
    }
    return entries;
  }
};

TEST_F(FadsCliTest, AFADSHoldsItsTablesAndColumnsInOrder) {
  const Json fads = Show();
  EXPECT_EQ(At(fads, "Prefix").as_string(), "PAY");
  EXPECT_EQ(At(fads, "Name").as_string(), "PAYROLL");
  EXPECT_EQ(At(fads, "Description").as_string(), "Payroll file");
  EXPECT_EQ(At(fads, "ACDName").as_string(), "Payroll");
  EXPECT_TRUE(At(fads, "table_default_acl").is_null());
  const Json::Array& tables = At(fads, "tables").as_array();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(At(tables[0], "TableName").as_string(), "salaries");
  EXPECT_EQ(At(tables[1], "TableName").as_string(), "staff");
  EXPECT_EQ(At(tables[0], "acl_kind").as_string(), "none");
  ASSERT_EQ(At(tables[0], "columns").as_array().size(), 2u);
  EXPECT_EQ(At(At(tables[0], "columns").as_array()[1], "ColumnName").as_string(), "name");
  EXPECT_EQ(At(ColumnOf(tables[1], "email"), "acl_kind").as_string(), "none");

  const Json listed = OkJson({"--as", "admin", "fads", "table", "list", "PAY.PAYROLL"});
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(At(listed.as_array()[0], "column_count").as_number(), 2);
  const Json columns = OkJson({"--as", "admin", "fads", "column", "list", "PAY.PAYROLL", "staff"});
  ASSERT_EQ(columns.as_array().size(), 1u);
  EXPECT_EQ(At(columns.as_array()[0], "ColumnName").as_string(), "email");

  Ok({"--as", "admin", "fads", "create", "HR.STAFF"});
  const Json all = OkJson({"fads", "list"});
  EXPECT_EQ(all.as_array().size(), 2u);
  const Json pay = OkJson({"fads", "list", "PAY"});
  ASSERT_EQ(pay.as_array().size(), 1u);
  EXPECT_EQ(At(pay.as_array()[0], "Name").as_string(), "PAYROLL");
  // A prefix is matched exactly, never as a pattern.
  EXPECT_TRUE(OkJson({"fads", "list", "P%"}).as_array().empty());
}

TEST_F(FadsCliTest, EachKindOfACLIsSetShownAndTakenAway) {
  struct Case {
    const char* label;
    std::vector<std::string> set;
    std::vector<std::string> remove;
    // The ACL's JSON in `fads show`, null when there is none.
    const Json& (*acl)(const Json& fads);
  };
  const Case cases[] = {
      {"table default",
       {"fads", "default", "set", "PAY.PAYROLL", "--grant", "Clerk=Rd"},
       {"fads", "default", "delete", "PAY.PAYROLL"},
       [](const Json& fads) -> const Json& { return At(fads, "table_default_acl"); }},
      {"column default",
       {"fads", "default", "set", "PAY.PAYROLL", "salaries", "--grant", "Clerk=Rd"},
       {"fads", "default", "delete", "PAY.PAYROLL", "salaries"},
       [](const Json& fads) -> const Json& { return At(TableOf(fads, "salaries"), "column_default_acl"); }},
      {"table",
       {"fads", "acl", "set", "PAY.PAYROLL", "salaries", "--grant", "Clerk=Rd"},
       {"fads", "acl", "use", "PAY.PAYROLL", "salaries", "none"},
       [](const Json& fads) -> const Json& {
         const Json* acl = TableOf(fads, "salaries").Get("acl");
         static const Json kNull;
         return acl != nullptr ? *acl : kNull;
       }},
      {"column",
       {"fads", "acl", "set", "PAY.PAYROLL", "salaries", "amount", "--grant", "Clerk=Rd"},
       {"fads", "acl", "use", "PAY.PAYROLL", "salaries", "amount", "none"},
       [](const Json& fads) -> const Json& {
         const Json* acl = ColumnOf(TableOf(fads, "salaries"), "amount").Get("acl");
         static const Json kNull;
         return acl != nullptr ? *acl : kNull;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> as_admin = {"--as", "admin"};
    auto with = [&](std::vector<std::string> words) {
      words.insert(words.begin(), as_admin.begin(), as_admin.end());
      return words;
    };
    EXPECT_TRUE(c.acl(Show()).is_null());
    Ok(with(c.set));
    EXPECT_EQ(Entries(c.acl(Show())), std::vector<std::string>{"Clerk=1"});
    // The same words change it: a second entry, a deny, a default mask; then a revoke.
    std::vector<std::string> change = c.set;
    change.resize(change.size() - 2);
    std::vector<std::string> more = change;
    for (const char* word : {"--grant", "Manager=Rd,Up", "--deny", "Clerk=Up", "--default-mask", "Ex"}) {
      more.push_back(word);
    }
    Ok(with(more));
    Json acl = c.acl(Show());
    EXPECT_EQ(Entries(acl), (std::vector<std::string>{"Clerk=1", "Manager=3"}));
    EXPECT_EQ(Entries(acl, "denials"), std::vector<std::string>{"Clerk=2"});
    EXPECT_EQ(At(At(acl, "default_mask"), "mask").as_number(), 8);
    change.push_back("--revoke");
    change.push_back("Clerk");
    Ok(with(change));
    EXPECT_EQ(Entries(c.acl(Show())), std::vector<std::string>{"Manager=3"});
    EXPECT_TRUE(Entries(c.acl(Show()), "denials").empty());
    Ok(with(c.remove));
    EXPECT_TRUE(c.acl(Show()).is_null());
  }
}

TEST_F(FadsCliTest, NewTablesAndColumnsTakeTheACLStateAsked) {
  Ok({"--as", "admin", "fads", "default", "set", "PAY.PAYROLL", "--grant", "Auditor=Rd"});
  Ok({"--as", "admin", "fads", "default", "set", "PAY.PAYROLL", "salaries", "--grant", "Clerk=Rd"});
  struct Case {
    std::vector<std::string> add;  // after "fads"
    const char* table;
    const char* column;  // nullptr: the table itself
    const char* kind;
    std::vector<std::string> grants;  // of its own ACL
  };
  const Case cases[] = {
      {{"table", "add", "PAY.PAYROLL", "t_none", "--acl", "none"}, "t_none", nullptr, "none", {}},
      {{"table", "add", "PAY.PAYROLL", "t_default"}, "t_default", nullptr, "default", {}},
      {{"table", "add", "PAY.PAYROLL", "t_own", "--acl", "own"}, "t_own", nullptr, "own", {}},
      {{"table", "add", "PAY.PAYROLL", "t_copy", "--acl", "copy"}, "t_copy", nullptr, "own", {"Auditor=1"}},
      {{"column", "add", "PAY.PAYROLL", "salaries", "c_plain"}, "salaries", "c_plain", "default", {}},
      {{"column", "add", "PAY.PAYROLL", "salaries", "c_copy", "--acl", "copy"},
       "salaries",
       "c_copy",
       "own",
       {"Clerk=1"}},
      // staff has no column default: a new column of it has no ACL.
      {{"column", "add", "PAY.PAYROLL", "staff", "c_none"}, "staff", "c_none", "none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.add[3] + (c.column != nullptr ? std::string(".") + c.column : ""));
    std::vector<std::string> args = {"--as", "admin", "fads"};
    args.insert(args.end(), c.add.begin(), c.add.end());
    Ok(args);
    const Json fads = Show();
    const Json& state =
        c.column != nullptr ? ColumnOf(TableOf(fads, c.table), c.column) : TableOf(fads, c.table);
    EXPECT_EQ(At(state, "acl_kind").as_string(), c.kind);
    if (std::string(c.kind) == "own") {
      EXPECT_EQ(Entries(At(state, "acl")), c.grants);
    }
  }
  // A copy is the table's own: asking for its own ACL keeps it, and a change of the default
  // leaves it as it was.
  const CliResult kept = Ok({"--as", "admin", "fads", "acl", "use", "PAY.PAYROLL", "t_copy", "own"});
  EXPECT_EQ(kept.out.rfind("kept ACL of table t_copy", 0), 0u) << kept.out;
  Ok({"--as", "admin", "fads", "default", "set", "PAY.PAYROLL", "--revoke", "Auditor"});
  const Json fads = Show();
  EXPECT_EQ(Entries(At(TableOf(fads, "t_copy"), "acl")), std::vector<std::string>{"Auditor=1"});
  EXPECT_TRUE(Entries(At(fads, "table_default_acl")).empty());
}

TEST_F(FadsCliTest, TableAndColumnChecksFollowRolesAndGroups) {
  Ok({"run", "-"}, kRules);
  struct Case {
    std::vector<std::string> who;
    std::vector<std::string> target;
    const char* mask;
    int exit_code;
  };
  const std::vector<std::string> alice = {"--as", "alice"}, mona = {"--as", "mona"},
                                 auditor = {"--as", "bob", "--group", "auditors"};
  const Case cases[] = {
      // The table's own ACL.
      {alice, {"salaries"}, "Rd", 0},
      {alice, {"salaries"}, "Up", 1},
      {mona, {"salaries"}, "Rd,Up", 0},
      {auditor, {"salaries"}, "Rd", 1},
      // The column's own ACL: hidden from the Clerk, readable by the Manager.
      {alice, {"salaries", "amount"}, "Rd", 1},
      {mona, {"salaries", "amount"}, "Rd", 0},
      {mona, {"salaries", "amount"}, "Up", 1},
      // The column default of the table.
      {alice, {"salaries", "name"}, "Rd", 0},
      {mona, {"salaries", "name"}, "Rd", 1},
      // A table that uses the table default, reached through a group; a column it does not define
      // falls under it too, while its column without an ACL is open.
      {auditor, {"staff"}, "Rd", 0},
      {alice, {"staff"}, "Rd", 1},
      {auditor, {"staff", "phone"}, "Rd", 0},
      {alice, {"staff", "phone"}, "Rd", 1},
      {alice, {"staff", "email"}, "Rd,Up,De", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.who;
    args.insert(args.end(), {"fads", "check", "PAY.PAYROLL"});
    args.insert(args.end(), c.target.begin(), c.target.end());
    args.push_back(c.mask);
    std::string label;
    for (const std::string& word : args) label += word + " ";
    SCOPED_TRACE(label);
    const CliResult result = Run(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    args.insert(args.begin(), "--json");
    const CliResult json = Run(args);
    EXPECT_EQ(At(json.Json(), "granted").as_bool(), c.exit_code == 0);
  }
  const Json mask = OkJson({"--as", "mona", "fads", "mask", "PAY.PAYROLL", "salaries", "amount"});
  EXPECT_EQ(At(At(mask, "mask"), "mask").as_number(), 1);
  EXPECT_EQ(At(mask, "ColumnName").as_string(), "amount");
}

TEST_F(FadsCliTest, WhyNamesTheACLThatDecided) {
  Ok({"run", "-"}, kRules);
  Ok({"--as", "admin", "fads", "acl", "use", "PAY.PAYROLL", "staff", "email", "none"});
  struct Case {
    std::vector<std::string> target;
    const char* decided_by;
    bool granted;
  };
  const Case cases[] = {
      {{"salaries", "amount"}, "column", false},
      {{"salaries", "name"}, "column default", true},
      {{"salaries"}, "table", true},
      {{"salaries", "phone"}, "table", true},
      {{"staff"}, "table default", false},
      {{"staff", "phone"}, "table default", false},
      {{"staff", "email"}, "none", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--as", "alice", "fads", "why", "PAY.PAYROLL"};
    args.insert(args.end(), c.target.begin(), c.target.end());
    args.push_back("Rd");
    SCOPED_TRACE(c.target.back());
    const Json why = OkJson(args);
    EXPECT_EQ(At(why, "decided_by").as_string(), c.decided_by);
    EXPECT_EQ(At(why, "granted").as_bool(), c.granted);
  }
  // The Clerk holds no grant on amount: the default mask (none) counts, and the roles show.
  const Json amount = OkJson({"--as", "alice", "fads", "why", "PAY.PAYROLL", "salaries", "amount", "Rd"});
  EXPECT_EQ(At(amount, "ACDName").as_string(), "Payroll");
  EXPECT_EQ(Entries(At(amount, "acl")), std::vector<std::string>{"Manager=1"});
  ASSERT_EQ(At(amount, "roles").as_array().size(), 1u);
  EXPECT_EQ(At(At(amount, "roles").as_array()[0], "Role").as_string(), "Clerk");
  const CliResult text = Ok({"--as", "mona", "fads", "why", "PAY.PAYROLL", "salaries", "amount", "Rd"});
  EXPECT_NE(text.out.find("Decided by the column's own ACL"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("grant entry for role Manager gives Rd"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Rd requested: granted"), std::string::npos) << text.out;

  // With access security off no ACL decides: every right is granted, and why says so.
  Ok({"--as", "admin", "state", "set", "--access", "off"});
  const Json off = OkJson({"--as", "alice", "fads", "why", "PAY.PAYROLL", "salaries", "amount", "Rd"});
  EXPECT_FALSE(At(off, "all_allowed").as_string().empty());
  EXPECT_EQ(off.Get("decided_by"), nullptr);
  EXPECT_EQ(At(At(off, "result"), "mask").as_number(), 127);
}

TEST_F(FadsCliTest, ARenameKeepsTheACLsAndADeleteTakesThemAway) {
  Ok({"run", "-"}, kRules);
  Ok({"--as", "admin", "fads", "table", "rename", "PAY.PAYROLL", "salaries", "pay"});
  Ok({"--as", "admin", "fads", "column", "rename", "PAY.PAYROLL", "pay", "amount", "gross"});
  const Json fads = Show();
  const Json& pay = TableOf(fads, "pay");
  EXPECT_EQ(Entries(At(pay, "acl")), (std::vector<std::string>{"Clerk=1", "Manager=3"}));
  EXPECT_EQ(Entries(At(pay, "column_default_acl")), std::vector<std::string>{"Clerk=1"});
  EXPECT_EQ(Entries(At(ColumnOf(pay, "gross"), "acl")), std::vector<std::string>{"Manager=1"});
  EXPECT_EQ(Run({"--as", "mona", "fads", "check", "PAY.PAYROLL", "pay", "gross", "Rd"}).exit_code, 0);
  EXPECT_EQ(Run({"--as", "alice", "fads", "check", "PAY.PAYROLL", "pay", "gross", "Rd"}).exit_code, 1);
  EXPECT_EQ(At(ComponentError({"--as", "admin", "fads", "acl", "show", "PAY.PAYROLL", "salaries"}), "name")
                .as_string(),
            "SECERR_NOT_FOUND");

  Ok({"--as", "admin", "fads", "column", "delete", "PAY.PAYROLL", "pay", "gross"});
  Ok({"--as", "admin", "fads", "table", "delete", "PAY.PAYROLL", "staff"});
  const Json after = Show();
  ASSERT_EQ(At(after, "tables").as_array().size(), 1u);
  ASSERT_EQ(At(TableOf(after, "pay"), "columns").as_array().size(), 1u);
  // A column added again under the deleted name starts from the column default, not the old ACL.
  Ok({"--as", "admin", "fads", "column", "add", "PAY.PAYROLL", "pay", "gross"});
  EXPECT_EQ(At(ColumnOf(TableOf(Show(), "pay"), "gross"), "acl_kind").as_string(), "default");

  Ok({"--as", "admin", "fads", "delete", "PAY.PAYROLL"});
  EXPECT_TRUE(OkJson({"fads", "list"}).as_array().empty());
  EXPECT_EQ(At(ComponentError({"--as", "admin", "fads", "show", "PAY.PAYROLL"}), "name").as_string(),
            "SECERR_NOT_FOUND");
}

TEST_F(FadsCliTest, NamesAreTakenAsTheyAreWithPatternCharactersAndBlanks) {
  const std::string table = "50% of_pay ?";
  const std::string column = "net  amount%";
  Ok({"--as", "admin", "fads", "table", "add", "PAY.PAYROLL", table});
  Ok({"--as", "admin", "fads", "column", "add", "PAY.PAYROLL", table, column});
  Ok({"--as", "admin", "fads", "acl", "set", "PAY.PAYROLL", table, column, "--grant", "Manager=Rd"});
  const Json fads = Show();
  const Json& added = TableOf(fads, table);
  EXPECT_EQ(Entries(At(ColumnOf(added, column), "acl")), std::vector<std::string>{"Manager=1"});
  // The neighbour named like a pattern keeps its own state.
  EXPECT_EQ(At(TableOf(fads, "salaries"), "acl_kind").as_string(), "none");
  // The longest names fit; one character more is refused with the limit, nothing cut.
  const std::string longest_table(209, 't');
  const std::string longest_column(129, 'c');
  Ok({"--as", "admin", "fads", "table", "add", "PAY.PAYROLL", longest_table});
  Ok({"--as", "admin", "fads", "column", "add", "PAY.PAYROLL", longest_table, longest_column});
  EXPECT_EQ(At(ColumnOf(TableOf(Show(), longest_table), longest_column), "ColumnName").as_string(),
            longest_column);
}

TEST_F(FadsCliTest, WrongWordsExitTwoAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"fads", "show", "PAYROLL"}, "PREFIX.NAME"},
      {{"fads", "show", ".PAYROLL"}, "PREFIX.NAME"},
      {{"fads", "create", "PAYROLLXX.F"}, "has 9 characters; at most 8 characters"},
      {{"fads", "create", "PAY.PAYROLL_20266"}, "has 13 characters; at most 12 characters"},
      {{"fads", "table", "add", "PAY.PAYROLL", std::string(210, 't')},
       "has 210 characters; at most 209 characters"},
      {{"fads", "column", "add", "PAY.PAYROLL", "salaries", std::string(130, 'c')},
       "has 130 characters; at most 129 characters"},
      {{"fads", "table", "add", "PAY.PAYROLL", "bonus", "--acl", "mine"}, "none, default, own or copy"},
      {{"fads", "check", "PAY.PAYROLL", "salaries"}, "missing operands"},
      {{"fads", "check", "PAY.PAYROLL", "salaries", "Zz"}, "unknown right"},
      {{"fads", "check", "PAY.PAYROLL", "salaries", "none"}, "asks for no right"},
      {{"fads", "acl", "set", "PAY.PAYROLL", "salaries", "--grant", "Clerk"}, "ROLE=MASK"},
      {{"fads", "acl", "set", "PAY.PAYROLL", "salaries", "--grant", "Clerk=Rd", "--revoke", "Clerk"},
       "both granted and revoked"},
      {{"fads", "acl", "use", "PAY.PAYROLL", "salaries", "amount", "sometimes"},
       "none, default, own or copy"},
      {{"fads", "acl", "show", "PAY.PAYROLL", "salaries", "amount", "extra"}, "unexpected operand"},
      {{"fads", "table", "frobnicate"}, "unknown fads command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    std::vector<std::string> args = {"--as", "admin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult result = Run(args);
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  const Json fads = Show();
  EXPECT_EQ(At(fads, "tables").as_array().size(), 2u);
  EXPECT_EQ(At(TableOf(fads, "salaries"), "acl_kind").as_string(), "none");
  EXPECT_EQ(OkJson({"fads", "list"}).as_array().size(), 1u);
}

TEST_F(FadsCliTest, RefusalsOfTheComponentExitThreeAndChangeNothing) {
  Ok({"--as", "admin", "state", "set", "--access", "on"});
  struct Case {
    std::vector<std::string> args;
    const char* name;
  };
  const Case cases[] = {
      {{"--as", "admin", "fads", "show", "PAY.NONE"}, "SECERR_NOT_FOUND"},
      {{"--as", "admin", "fads", "create", "PAY.PAYROLL"}, "SECERR_ALREADY_EXISTS"},
      {{"--as", "admin", "fads", "create", "PAY.OTHER", "--acd", "NoSuchACD"}, "SECERR_NOT_FOUND"},
      {{"--as", "admin", "fads", "table", "add", "PAY.PAYROLL", "salaries"}, "SECERR_ALREADY_EXISTS"},
      {{"--as", "admin", "fads", "column", "add", "PAY.PAYROLL", "salaries", "name"},
       "SECERR_ALREADY_EXISTS"},
      {{"--as", "admin", "fads", "column", "add", "PAY.PAYROLL", "bonus", "amount"}, "SECERR_NOT_FOUND"},
      {{"--as", "admin", "fads", "table", "rename", "PAY.PAYROLL", "salaries", "staff"},
       "SECERR_ALREADY_EXISTS"},
      // A default that does not exist can neither be used nor copied.
      {{"--as", "admin", "fads", "acl", "use", "PAY.PAYROLL", "salaries", "default"},
       "SECERR_INVALID_OPTION"},
      {{"--as", "admin", "fads", "acl", "set", "PAY.PAYROLL", "salaries", "--copy-default"},
       "SECERR_INVALID_OPTION"},
      // A revoke of a role without an entry undoes the grant given with it.
      {{"--as", "admin", "fads", "acl", "set", "PAY.PAYROLL", "salaries", "--grant", "Clerk=Rd", "--revoke",
        "Auditor"},
       "SECERR_NOT_FOUND"},
      {{"--as", "admin", "fads", "default", "delete", "PAY.PAYROLL"}, "SECERR_NOT_FOUND"},
      // The Clerk may read the FADS but not change it; carol may not even read it.
      {{"--as", "alice", "fads", "table", "add", "PAY.PAYROLL", "bonus"}, "SECERR_ACCESS_DENIED"},
      {{"--as", "carol", "fads", "show", "PAY.PAYROLL"}, "SECERR_ACCESS_DENIED"},
      {{"--as", "carol", "fads", "check", "PAY.PAYROLL", "salaries", "Rd"}, "SECERR_ACCESS_DENIED"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& word : c.args) label += word + " ";
    SCOPED_TRACE(label);
    EXPECT_EQ(At(ComponentError(c.args), "name").as_string(), c.name);
  }
  const Json fads = Show();
  EXPECT_EQ(At(fads, "tables").as_array().size(), 2u);
  EXPECT_EQ(At(TableOf(fads, "salaries"), "acl_kind").as_string(), "none");
  EXPECT_EQ(At(TableOf(fads, "salaries"), "columns").as_array().size(), 2u);
  EXPECT_EQ(OkJson({"fads", "list"}).as_array().size(), 1u) << "a refused create left a FADS behind";
}

// The entries of the ACLs held in a FADS name roles of the ACD that governs it: a role that ACD
// lacks is refused unless --force, and every character of a role name is taken as it is.
TEST_F(FadsCliTest, EntriesNameRolesOfTheGoverningACDUnlessForced) {
  Ok({"--as", "admin", "role", "add", "Payroll", "R1"});
  const Json before = Show();
  const std::vector<std::string> kCommands[] = {
      {"fads", "acl", "set", "PAY.PAYROLL", "salaries", "--grant", "Clerck=Rd"},
      {"fads", "acl", "set", "PAY.PAYROLL", "salaries", "amount", "--deny", "Clerck=Up"},
      {"fads", "default", "set", "PAY.PAYROLL", "staff", "--grant", "Clerck=Rd"},
  };
  for (const std::vector<std::string>& command : kCommands) {
    const std::string operation = command[0] + " " + command[1] + " " + command[2];
    SCOPED_TRACE(operation);
    std::vector<std::string> args = {"--as", "admin"};
    args.insert(args.end(), command.begin(), command.end());
    const Json error = ComponentError(args);
    EXPECT_EQ(At(error, "operation").as_string(), operation);
    EXPECT_EQ(At(error, "name").as_string(), "SECERR_NOT_FOUND");
    EXPECT_EQ(At(error, "message").as_string(),
              "ACD Payroll has no role 'Clerck' (its roles: Auditor, Clerk, Keeper, Manager, R1, Zelto "
              "Administrator); nothing was stored");
    EXPECT_NE(At(error, "hint").as_string().find("--force"), std::string::npos);
  }
  EXPECT_EQ(Show().Dump(), before.Dump()) << "a refused entry was stored";

  // A name like a pattern matches only itself: "R%" is not R1. Forced, it is stored as typed;
  // once the ACD has the role, the entry needs no force.
  for (const std::string role : {"R%", "R_", "R*", "R?", "R\\"}) {
    SCOPED_TRACE(role);
    std::vector<std::string> args = {"--as",        "admin",    "fads",   "acl",     "set",
                                     "PAY.PAYROLL", "salaries", "amount", "--grant", role + "=Rd"};
    const Json error = ComponentError(args);
    EXPECT_NE(At(error, "message").as_string().find("has no role '" + role + "'"), std::string::npos)
        << At(error, "message").as_string();
    args.push_back("--force");
    Ok(args);
    args.back() = "--deny";
    args.push_back(role + "=Up");
    Ok({"--as", "admin", "role", "add", "Payroll", role});
    Ok(args);
  }
  const Json shown = Show();
  const Json& amount = At(ColumnOf(TableOf(shown, "salaries"), "amount"), "acl");
  EXPECT_EQ(Entries(amount), (std::vector<std::string>{"R%=1", "R_=1", "R*=1", "R?=1", "R\\=1"}));
  EXPECT_EQ(Entries(amount, "denials"), (std::vector<std::string>{"R%=2", "R_=2", "R*=2", "R?=2", "R\\=2"}));
  // Nor do those entries name R1 when it goes: nothing holds back its deletion.
  EXPECT_TRUE(At(OkJson({"--as", "admin", "role", "delete", "Payroll", "R1"}), "fads_acls_changed")
                  .as_array()
                  .empty());

  // Reading the roles needs Rd on the ACD: the Keeper may change the FADS but not read Payroll,
  // so only --force stores the entry.
  Ok({"run", "-"}, "--as admin map add Payroll Keeper kim\n--as admin state set --access on\n");
  const std::vector<std::string> kim = {"--as",        "kim",      "fads",    "acl",       "set",
                                        "PAY.PAYROLL", "salaries", "--grant", "Manager=Rd"};
  const Json denied = ComponentError(kim);
  EXPECT_EQ(At(denied, "name").as_string(), "SECERR_ACCESS_DENIED");
  EXPECT_EQ(At(denied, "explanation").as_string(),
            "cannot read the roles of ACD Payroll to check the entries' roles");
  EXPECT_NE(At(denied, "hint").as_string().find("--force"), std::string::npos);
  EXPECT_EQ(At(TableOf(Show(), "salaries"), "acl_kind").as_string(), "none");
  std::vector<std::string> forced = kim;
  forced.push_back("--force");
  Ok(forced);
  EXPECT_EQ(Entries(At(TableOf(Show(), "salaries"), "acl")), std::vector<std::string>{"Manager=1"});
}

// Clerk of Payroll is named by a table ACL, a column default ACL and a column ACL of PAY.PAYROLL,
// and by the stored ACLs of PAY.PAYROLL and T PAY.bonus. Wages, another ACD, has a Clerk and a
// Temp of its own, named in its FADS HR.WAGES; Payroll has a Temp that nothing names. mona and
// rita administer Payroll (its Zelto Administrator), kim only reads it; mona (Manager) only reads
// PAY.PAYROLL, rita cannot, kim (Keeper) may change it; all three may change the bonus ACL.
constexpr const char* kRoleUse =
    R"(--as admin fads acl set PAY.PAYROLL salaries --grant Clerk=Rd --grant Manager=Rd,Up
--as admin fads default set PAY.PAYROLL salaries --grant Clerk=Rd
--as admin fads acl set PAY.PAYROLL staff email --deny Clerk=Rd
--as admin acl set T PAY bonus --acd Payroll --grant Clerk=Rd --grant "Zelto Administrator=AR,AU" --grant Keeper=AR,AU
--as admin acl set * PAY PAYROLL --grant "Zelto Administrator=AR,AU" --grant Keeper=Rd,Up,De,AR,AU
--as admin acl set + S_QRX_ACD Payroll --grant Keeper=Rd,AR
--as admin role add Payroll Temp
--as admin acd create Wages
--as admin role add Wages Clerk
--as admin role add Wages Temp
--as admin fads create HR.WAGES --acd Wages
--as admin fads table add HR.WAGES wages
--as admin fads acl set HR.WAGES wages --grant Clerk=Rd --grant Temp=Rd
--as admin map add Payroll "Zelto Administrator" mona
--as admin map add Payroll "Zelto Administrator" rita
--as admin map add Payroll Keeper kim
--as admin state set --access on
)";

TEST_F(FadsCliTest, ARoleDeleteTakesTheACLsHeldInItsFadsIntoAccount) {
  Ok({"run", "-"}, kRoleUse);
  const Json payroll = Show();
  const Json wages = OkJson({"--as", "admin", "fads", "show", "HR.WAGES"});
  auto bonus = [&] { return Entries(OkJson({"--as", "admin", "acl", "show", "T", "PAY", "bonus"})); };
  const std::vector<std::string> bonus_before = bonus();

  const Json in_use = ComponentError({"--as", "admin", "role", "delete", "Payroll", "Clerk"});
  EXPECT_EQ(At(in_use, "name").as_string(), "SECERR_INVALID_STATE");
  const std::string message = At(in_use, "message").as_string();
  for (const char* key :
       {"5 ACL(s) name role Clerk of ACD Payroll: ", "type=T PAY.bonus", "type=* PAY.PAYROLL",
        "FADS PAY.PAYROLL table salaries, FADS PAY.PAYROLL column default ACL of table "
        "salaries, FADS PAY.PAYROLL column staff.email; a role of that name"}) {
    EXPECT_NE(message.find(key), std::string::npos) << key << " is not in: " << message;
  }
  EXPECT_EQ(message.find("HR.WAGES"), std::string::npos) << message;
  EXPECT_NE(At(in_use, "hint").as_string().find("fads acl set"), std::string::npos);

  // --force needs Up on the ACD before it writes anything; without it nothing changes. (What
  // --force does past records it cannot change or read: scans_cli_test.cpp.)
  const Json lacking = ComponentError({"--as", "kim", "role", "delete", "Payroll", "Clerk", "--force"});
  EXPECT_EQ(At(lacking, "name").as_string(), "SECERR_ACCESS_DENIED");
  EXPECT_EQ(At(lacking, "message").as_string(), "kim lacks Up on ACD Payroll; nothing was changed");
  // A FADS its reader cannot open may name the role too: without --force that refuses as well.
  const Json unread = ComponentError({"--as", "rita", "role", "delete", "Payroll", "Clerk"});
  EXPECT_EQ(At(unread, "name").as_string(), "SECERR_INVALID_STATE");
  EXPECT_NE(At(unread, "message")
                .as_string()
                .find("could not be checked and may name it too: FADS PAY.PAYROLL "
                      "(rita lacks Rd)"),
            std::string::npos)
      << At(unread, "message").as_string();
  EXPECT_EQ(Show().Dump(), payroll.Dump()) << "a refused delete changed the FADS";
  EXPECT_EQ(bonus(), bonus_before);
  Ok({"--as", "admin", "role", "show", "Payroll", "Clerk"});

  const Json deleted = OkJson({"--as", "admin", "role", "delete", "Payroll", "Clerk", "--force"});
  EXPECT_EQ(At(deleted, "acls_changed").as_array().size(), 2u);
  std::vector<std::string> changed;
  for (const Json& acl : At(deleted, "fads_acls_changed").as_array()) {
    changed.push_back(At(acl, "Prefix").as_string() + "." + At(acl, "Name").as_string() + " " +
                      At(acl, "acl").as_string());
  }
  EXPECT_EQ(changed, (std::vector<std::string>{"PAY.PAYROLL table salaries",
                                               "PAY.PAYROLL column default ACL of table salaries",
                                               "PAY.PAYROLL column staff.email"}));
  const Json fads = Show();
  EXPECT_EQ(Entries(At(TableOf(fads, "salaries"), "acl")), std::vector<std::string>{"Manager=3"});
  EXPECT_TRUE(Entries(At(TableOf(fads, "salaries"), "column_default_acl")).empty());
  EXPECT_TRUE(Entries(At(ColumnOf(TableOf(fads, "staff"), "email"), "acl"), "denials").empty());
  EXPECT_EQ(bonus(), (std::vector<std::string>{"Zelto Administrator=48", "Keeper=48"}));
  // Another ACD's roles are its own: the Clerk and Temp of Wages keep their entries, and the Temp
  // of Payroll, which nothing of Payroll names, goes without --force.
  const Json temp = OkJson({"--as", "admin", "role", "delete", "Payroll", "Temp"});
  EXPECT_TRUE(At(temp, "fads_acls_changed").as_array().empty());
  EXPECT_EQ(OkJson({"--as", "admin", "fads", "show", "HR.WAGES"}).Dump(), wages.Dump());
}

TEST_F(FadsCliTest, ARunScriptTakesTheFadsCommands) {
  const CliResult result = Run({"--json", "run", "-"},
                               "--as admin fads table add PAY.PAYROLL bonus\n"
                               "--as admin fads acl set PAY.PAYROLL bonus --grant Manager=Rd\n"
                               "--as admin state set --access on\n"
                               "--as mona fads check PAY.PAYROLL bonus Rd\n"
                               "--as alice fads check PAY.PAYROLL bonus Rd\n"
                               "--as alice fads why PAY.PAYROLL bonus Rd\n");
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  std::vector<Json> lines = result.JsonLines();
  ASSERT_EQ(lines.size(), 7u) << "six lines, then the totals";
  const Json summary = At(lines.back(), "totals");
  EXPECT_EQ(At(summary, "ran").as_number(), 6);
  EXPECT_EQ(At(summary, "denied").as_number(), 1);
  EXPECT_EQ(At(At(lines[5], "result"), "decided_by").as_string(), "table");
}

}  // namespace
}  // namespace qx7sec::testing
