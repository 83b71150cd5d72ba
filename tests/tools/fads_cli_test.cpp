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
    for (const Json& one : At(fads, "Tables").as_array()) {
      if (At(one, "TableName").as_string() == table) return one;
    }
    ADD_FAILURE() << "no table " << table << " in\n" << fads.Dump();
    static const Json kNull;
    return kNull;
  }
  static const Json& ColumnOf(const Json& table, const std::string& column) {
    for (const Json& one : At(table, "Columns").as_array()) {
      if (At(one, "ColumnName").as_string() == column) return one;
    }
    ADD_FAILURE() << "no column " << column << " in\n" << table.Dump();
    static const Json kNull;
    return kNull;
  }
  // "Role=mask" for each grant (or deny) entry of an ACL's JSON.
  static std::vector<std::string> Entries(const Json& acl, const char* list = "Grants") {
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
  EXPECT_TRUE(At(fads, "TableDefaultACL").is_null());
  const Json::Array& tables = At(fads, "Tables").as_array();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(At(tables[0], "TableName").as_string(), "salaries");
  EXPECT_EQ(At(tables[1], "TableName").as_string(), "staff");
  EXPECT_EQ(At(tables[0], "ACLKind").as_string(), "none");
  ASSERT_EQ(At(tables[0], "Columns").as_array().size(), 2u);
  EXPECT_EQ(At(At(tables[0], "Columns").as_array()[1], "ColumnName").as_string(), "name");
  EXPECT_EQ(At(ColumnOf(tables[1], "email"), "ACLKind").as_string(), "none");

  const Json listed = OkJson({"--as", "admin", "fads", "table", "list", "PAY.PAYROLL"});
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(At(listed.as_array()[0], "ColumnCount").as_number(), 2);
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
       [](const Json& fads) -> const Json& { return At(fads, "TableDefaultACL"); }},
      {"column default",
       {"fads", "default", "set", "PAY.PAYROLL", "salaries", "--grant", "Clerk=Rd"},
       {"fads", "default", "delete", "PAY.PAYROLL", "salaries"},
       [](const Json& fads) -> const Json& { return At(TableOf(fads, "salaries"), "ColumnDefaultACL"); }},
      {"table",
       {"fads", "acl", "set", "PAY.PAYROLL", "salaries", "--grant", "Clerk=Rd"},
       {"fads", "acl", "use", "PAY.PAYROLL", "salaries", "none"},
       [](const Json& fads) -> const Json& {
         const Json* acl = TableOf(fads, "salaries").Get("ACL");
         static const Json kNull;
         return acl != nullptr ? *acl : kNull;
       }},
      {"column",
       {"fads", "acl", "set", "PAY.PAYROLL", "salaries", "amount", "--grant", "Clerk=Rd"},
       {"fads", "acl", "use", "PAY.PAYROLL", "salaries", "amount", "none"},
       [](const Json& fads) -> const Json& {
         const Json* acl = ColumnOf(TableOf(fads, "salaries"), "amount").Get("ACL");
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
    EXPECT_EQ(Entries(acl, "Denials"), std::vector<std::string>{"Clerk=2"});
    EXPECT_EQ(At(At(acl, "DefaultMask"), "mask").as_number(), 8);
    change.push_back("--revoke");
    change.push_back("Clerk");
    Ok(with(change));
    EXPECT_EQ(Entries(c.acl(Show())), std::vector<std::string>{"Manager=3"});
    EXPECT_TRUE(Entries(c.acl(Show()), "Denials").empty());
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
    EXPECT_EQ(At(state, "ACLKind").as_string(), c.kind);
    if (std::string(c.kind) == "own") {
      EXPECT_EQ(Entries(At(state, "ACL")), c.grants);
    }
  }
  // A copy is the table's own: asking for its own ACL keeps it, and a change of the default
  // leaves it as it was.
  const CliResult kept = Ok({"--as", "admin", "fads", "acl", "use", "PAY.PAYROLL", "t_copy", "own"});
  EXPECT_EQ(kept.out.rfind("kept ACL of table t_copy", 0), 0u) << kept.out;
  Ok({"--as", "admin", "fads", "default", "set", "PAY.PAYROLL", "--revoke", "Auditor"});
  const Json fads = Show();
  EXPECT_EQ(Entries(At(TableOf(fads, "t_copy"), "ACL")), std::vector<std::string>{"Auditor=1"});
  EXPECT_TRUE(Entries(At(fads, "TableDefaultACL")).empty());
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
    EXPECT_EQ(At(why, "decidedBy").as_string(), c.decided_by);
    EXPECT_EQ(At(why, "granted").as_bool(), c.granted);
  }
  // The Clerk holds no grant on amount: the default mask (none) counts, and the roles show.
  const Json amount = OkJson({"--as", "alice", "fads", "why", "PAY.PAYROLL", "salaries", "amount", "Rd"});
  EXPECT_EQ(At(amount, "ACDName").as_string(), "Payroll");
  EXPECT_EQ(Entries(At(amount, "ACL")), std::vector<std::string>{"Manager=1"});
  ASSERT_EQ(At(amount, "roles").as_array().size(), 1u);
  EXPECT_EQ(At(At(amount, "roles").as_array()[0], "Role").as_string(), "Clerk");
  const CliResult text = Ok({"--as", "mona", "fads", "why", "PAY.PAYROLL", "salaries", "amount", "Rd"});
  EXPECT_NE(text.out.find("Decided by the column's own ACL"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("grant entry for role Manager gives Rd"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Rd requested: granted"), std::string::npos) << text.out;

  // With access security off no ACL decides: every right is granted, and why says so.
  Ok({"--as", "admin", "state", "set", "--access", "off"});
  const Json off = OkJson({"--as", "alice", "fads", "why", "PAY.PAYROLL", "salaries", "amount", "Rd"});
  EXPECT_FALSE(At(off, "allAllowed").as_string().empty());
  EXPECT_EQ(off.Get("decidedBy"), nullptr);
  EXPECT_EQ(At(At(off, "result"), "mask").as_number(), 127);
}

TEST_F(FadsCliTest, ARenameKeepsTheACLsAndADeleteTakesThemAway) {
  Ok({"run", "-"}, kRules);
  Ok({"--as", "admin", "fads", "table", "rename", "PAY.PAYROLL", "salaries", "pay"});
  Ok({"--as", "admin", "fads", "column", "rename", "PAY.PAYROLL", "pay", "amount", "gross"});
  const Json fads = Show();
  const Json& pay = TableOf(fads, "pay");
  EXPECT_EQ(Entries(At(pay, "ACL")), (std::vector<std::string>{"Clerk=1", "Manager=3"}));
  EXPECT_EQ(Entries(At(pay, "ColumnDefaultACL")), std::vector<std::string>{"Clerk=1"});
  EXPECT_EQ(Entries(At(ColumnOf(pay, "gross"), "ACL")), std::vector<std::string>{"Manager=1"});
  EXPECT_EQ(Run({"--as", "mona", "fads", "check", "PAY.PAYROLL", "pay", "gross", "Rd"}).exit_code, 0);
  EXPECT_EQ(Run({"--as", "alice", "fads", "check", "PAY.PAYROLL", "pay", "gross", "Rd"}).exit_code, 1);
  EXPECT_EQ(At(ComponentError({"--as", "admin", "fads", "acl", "show", "PAY.PAYROLL", "salaries"}), "name")
                .as_string(),
            "SECERR_NOT_FOUND");

  Ok({"--as", "admin", "fads", "column", "delete", "PAY.PAYROLL", "pay", "gross"});
  Ok({"--as", "admin", "fads", "table", "delete", "PAY.PAYROLL", "staff"});
  const Json after = Show();
  ASSERT_EQ(At(after, "Tables").as_array().size(), 1u);
  ASSERT_EQ(At(TableOf(after, "pay"), "Columns").as_array().size(), 1u);
  // A column added again under the deleted name starts from the column default, not the old ACL.
  Ok({"--as", "admin", "fads", "column", "add", "PAY.PAYROLL", "pay", "gross"});
  EXPECT_EQ(At(ColumnOf(TableOf(Show(), "pay"), "gross"), "ACLKind").as_string(), "default");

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
  EXPECT_EQ(Entries(At(ColumnOf(added, column), "ACL")), std::vector<std::string>{"Manager=1"});
  // The neighbour named like a pattern keeps its own state.
  EXPECT_EQ(At(TableOf(fads, "salaries"), "ACLKind").as_string(), "none");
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
      {{"fads", "create", "PAYROLLXX.F"}, "longer than 8 characters"},
      {{"fads", "create", "PAY.PAYROLL_20266"}, "longer than 12 characters"},
      {{"fads", "table", "add", "PAY.PAYROLL", std::string(210, 't')}, "longer than 209 characters"},
      {{"fads", "column", "add", "PAY.PAYROLL", "salaries", std::string(130, 'c')},
       "longer than 129 characters"},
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
  EXPECT_EQ(At(fads, "Tables").as_array().size(), 2u);
  EXPECT_EQ(At(TableOf(fads, "salaries"), "ACLKind").as_string(), "none");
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
  EXPECT_EQ(At(fads, "Tables").as_array().size(), 2u);
  EXPECT_EQ(At(TableOf(fads, "salaries"), "ACLKind").as_string(), "none");
  EXPECT_EQ(At(TableOf(fads, "salaries"), "Columns").as_array().size(), 2u);
  EXPECT_EQ(OkJson({"fads", "list"}).as_array().size(), 1u) << "a refused create left a FADS behind";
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
  EXPECT_EQ(At(At(lines[5], "result"), "decidedBy").as_string(), "table");
}

}  // namespace
}  // namespace qx7sec::testing
