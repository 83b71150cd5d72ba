// The acd, role, map and priv commands: their results in JSON and text, their usage errors, the
// names they refuse to create or find, the component's refusals once access security is on, and
// acd rename keeping the governance of the ACLs an ACD governs.
#include <memory>

#include "host/host.h"
#include "tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

using qx7cli::Json;

// Flattens a JSON array of strings into a vector, keeping its order, so a whole list can be
// checked with one EXPECT_EQ.
std::vector<std::string> Strings(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : array.as_array()) out.push_back(item.as_string());
  return out;
}

// Takes the "Name" field of each object in a JSON array, in array order; the ACD and role lists
// are compared this way so that their order is checked too.
std::vector<std::string> Names(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : array.as_array()) out.push_back(At(item, "Name").as_string());
  return out;
}

// Collects the numbers of a JSON array, such as privilege lists, as int64_t in their listed order.
std::vector<int64_t> Numbers(const Json& array) {
  std::vector<int64_t> out;
  for (const Json& item : array.as_array()) out.push_back(item.as_number());
  return out;
}

// Takes the head by value so it can append the tail and return the result. For example,
// With({"--as", "admin"}, {"acd", "list"}) yields {"--as", "admin", "acd", "list"}.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Adds helpers to CliTest that run each command as principal admin, plus a shared setup of one
// ACD, role and two mappings.
class DefinitionsCliTest : public CliTest {
 protected:
  // Goes through Ok and OkJson, so the command must succeed; AdminJson also parses its output.
  CliResult Admin(const std::vector<std::string>& args) const { return Ok(With({"--as", "admin"}, args)); }
  Json AdminJson(const std::vector<std::string>& args) const { return OkJson(With({"--as", "admin"}, args)); }

  // Security initialized by "admin", who creates ACD Payroll with a role Clerk that holds the
  // principal bob and the group staff.
  void MakePayroll() const {
    // Security must be initialized before any definition exists. The steps run in order ACD, role,
    // mappings, because a map or role command naming a missing ACD or role fails with
    // SECERR_NOT_FOUND.
    InitAsAdmin();
    Admin({"acd", "create", "Payroll", "--desc", "Payroll office"});
    Admin({"role", "add", "Payroll", "Clerk", "--desc", "Pays salaries"});
    Admin({"map", "add", "Payroll", "Clerk", "bob"});
    Admin({"map", "add", "Payroll", "Clerk", "staff", "--group"});
  }
};

TEST_F(DefinitionsCliTest, UsageErrorsExitTwoAndNameTheCommandBeforeTheDirectoryIsOpened) {
  // Builds fifteen copies of the four-byte UTF-8 form of U+1F600. That is 60 bytes but 30 UTF-16
  // units, exactly the limit, so one more character (32 units) must be refused.
  const std::string smileys15 = [] {
    std::string s;
    for (int i = 0; i < 15; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units each
    return s;
  }();
  // command is the prefix that must stand before the message on stderr, as in "acd create: the ACD
  // name is empty".
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::string message;
  };
  // Some cases name ACDs or roles such as "A" and "R" that were never created; they still expect a
  // usage error, because validation happens before any lookup.
  const Case cases[] = {
      {{"acd", "create", ""}, "acd create", "the ACD name is empty"},
      {{"acd", "create", std::string(31, 'A')}, "acd create", "ACD name is longer than 30 characters"},
      {{"acd", "create", smileys15 + "\xF0\x9F\x98\x80"},
       "acd create",
       "ACD name is longer than 30 characters"},
      {{"acd", "create", "\xFF"}, "acd create", "ACD is not valid UTF-8 (byte \\xFF"},
      {{"acd", "show", "Pay%"}, "acd show", "an ACD name cannot contain %, ? or *"},
      {{"acd", "delete", "Pay?roll"}, "acd delete", "an ACD name cannot contain %, ? or *"},
      {{"acd", "create", "S_QRX_ACD"}, "acd create", "S_QRX_ACD is not a name for an ACD"},
      {{"acd", "create", "X", "--desc", std::string(41, 'd')}, "acd create", "description is longer than 40"},
      {{"acd", "show"}, "acd show", "missing operand"},
      {{"acd", "rename", "(Default)", "Other"}, "acd rename", "the default ACD cannot be renamed"},
      {{"role", "add", "A", std::string(31, 'r')}, "role add", "role name is longer than 30 characters"},
      {{"role", "show", "A", ""}, "role show", "the role name is empty"},
      {{"map", "add", "A", "R", ""}, "map add", "the principal name is empty"},
      {{"map", "remove", "A", "R", "", "--group"}, "map remove", "the group name is empty"},
      {{"map", "add", "A", "R", std::string(277, 'p')}, "map add", "principal name is longer than 276"},
      {{"map", "add", "A", "R", "p", "--desc", std::string(256, 'd')},
       "map add",
       "description is longer than 255"},
      {{"priv", "set", "A", "R"}, "priv set", "nothing to set"},
      {{"priv", "set", "A", "R", "--grant", "0"}, "priv set", "--grant takes privilege numbers 1 to 256"},
      {{"priv", "set", "A", "R", "--grant", "257"}, "priv set", "--grant takes privilege numbers 1 to 256"},
      {{"priv", "set", "A", "R", "--deny", "3,,4"}, "priv set", "--deny takes privilege numbers 1 to 256"},
      {{"priv", "set", "A", "R", "--all", "on", "--grant", "3"},
       "priv set",
       "--all on grants every privilege"},
      {{"priv", "set", "A", "R", "--grant", "3,4", "--deny", "4"},
       "priv set",
       "privilege 4 is both granted and denied"},
      {{"priv", "check", "A", "x1"}, "priv check", "a privilege is a number from 1 to 256"},
      {{"priv", "check", "A", "257"}, "priv check", "a privilege is a number from 1 to 256"},
  };
  // Runs every case before any security is initialized, so the check after the loop can show that
  // none of them touched storage.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Uses Run rather than Admin, because Admin requires success and these commands must fail.
    const CliResult result = Run(With({"--as", "admin"}, c.args));
    // Usage errors exit with 2, apart from the 0 and 1 of priv check and the 3 of a missing name.
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.command + ": " + c.message), std::string::npos) << result.err;
  }
  // If any usage error opened the directory, the database file would exist here.
  EXPECT_FALSE(std::filesystem::exists(folder() / "qx7sec.db")) << "a usage error opened the directory";
  // The limits count UTF-16 units: fifteen characters outside the basic plane fill the field.
  InitAsAdmin();
  // With security initialized, the 30-unit name is accepted and comes back unchanged, byte for
  // byte.
  EXPECT_EQ(At(AdminJson({"acd", "create", smileys15}), "Name").as_string(), smileys15);
}

TEST_F(DefinitionsCliTest, AcdCreateListShowDelete) {
  InitAsAdmin();
  // Non-ASCII name and description check that UTF-8 survives the round trip through storage.
  const Json created = AdminJson({"acd", "create", "Lönbuchhaltung", "--desc", "Gehälter"});
  EXPECT_EQ(At(created, "Name").as_string(), "Lönbuchhaltung");
  EXPECT_EQ(At(created, "Description").as_string(), "Gehälter");
  EXPECT_EQ(At(created, "UpdatedBy").as_string(), "admin");
  // Only the timestamp's length is fixed, since its value differs on every run.
  EXPECT_EQ(At(created, "UpdateTimestamp").as_string().size(), 19u);
  EXPECT_EQ(At(created, "Action").as_number(), 1);

  const Json listed = AdminJson({"acd", "list"});
  // The default ACD is listed first, ahead of the one just created.
  EXPECT_EQ(Names(listed), (std::vector<std::string>{"(Default)", "Lönbuchhaltung"}));
  EXPECT_EQ(At(listed.as_array().at(1), "Description").as_string(), "Gehälter");

  // The creator holds the new ACD's administrator role.
  const Json shown = AdminJson({"acd", "show", "Lönbuchhaltung"});
  EXPECT_EQ(At(shown, "Description").as_string(), "Gehälter");
  const Json& roles = At(shown, "roles");
  ASSERT_EQ(roles.as_array().size(), 1u);
  const Json& administrator = roles.as_array()[0];
  EXPECT_EQ(At(administrator, "Name").as_string(), "Zelto Administrator");
  EXPECT_EQ(At(administrator, "Description").as_string(), "Security Manager");
  EXPECT_EQ(Strings(At(administrator, "principals")), std::vector<std::string>{"admin"});
  EXPECT_TRUE(At(administrator, "groups").as_array().empty());
  // The text form indents each role by two spaces and its principal list by four, with the
  // description in parentheses.
  EXPECT_NE(Admin({"acd", "show", "Lönbuchhaltung"})
                .out.find("  Zelto Administrator (Security Manager)\n"
                          "    principals: admin\n"),
            std::string::npos);

  EXPECT_EQ(Admin({"acd", "delete", "Lönbuchhaltung"}).out, "deleted ACD Lönbuchhaltung\n");
  EXPECT_EQ(Names(AdminJson({"acd", "list"})), std::vector<std::string>{"(Default)"});
  // After deletion, showing the name fails in the component with SECERR_NOT_FOUND rather than as a
  // usage error.
  EXPECT_EQ(At(ComponentError({"--as", "admin", "acd", "show", "Lönbuchhaltung"}), "name").as_string(),
            "SECERR_NOT_FOUND");
  // The component keeps the default ACD.
  EXPECT_EQ(At(ComponentError({"--as", "admin", "acd", "delete", "(Default)"}), "name").as_string(),
            "SECERR_INVALID_NAME");
}

TEST_F(DefinitionsCliTest, AcdCreateRefusesAStoredNameAndKeepsItsContent) {
  MakePayroll();
  // Both a user-created ACD and the default one are refused, and the message names the ACD.
  for (const char* name : {"Payroll", "(Default)"}) {
    SCOPED_TRACE(name);
    const Json error = ComponentError({"--as", "admin", "acd", "create", name, "--desc", "replacement"});
    EXPECT_EQ(At(error, "operation").as_string(), "acd create");
    // The numeric code is checked alongside the error name the test expects for it.
    EXPECT_EQ(At(error, "code").as_number(), 0x61A9);
    EXPECT_EQ(At(error, "name").as_string(), "SECERR_ALREADY_EXISTS");
    EXPECT_EQ(At(error, "message").as_string(), std::string("ACD ") + name + " already exists");
  }
  // The refused create must not have replaced Payroll: its description and both roles, in order,
  // are still there.
  const Json payroll = AdminJson({"acd", "show", "Payroll"});
  EXPECT_EQ(At(payroll, "Description").as_string(), "Payroll office");
  EXPECT_EQ(Names(At(payroll, "roles")), (std::vector<std::string>{"Zelto Administrator", "Clerk"}));
  EXPECT_EQ(Names(At(AdminJson({"acd", "show", "(Default)"}), "roles")),
            std::vector<std::string>{"Zelto Administrator"});
}

// SecOpenACD and SecOpenRole start a new ACD or role for a name they do not find; the commands
// report the missing name instead and store nothing.
TEST_F(DefinitionsCliTest, MissingACDOrRoleExitsThreeAndCreatesNothing) {
  MakePayroll();
  // Each case names either a missing ACD, Nope, or a missing role, Nobody, inside the existing
  // Payroll. That covers every command that opens an ACD or a role.
  const std::vector<std::string> cases[] = {
      {"acd", "show", "Nope"},
      {"acd", "delete", "Nope"},
      {"acd", "rename", "Nope", "Other"},
      {"role", "list", "Nope"},
      {"role", "add", "Nope", "Clerk"},
      {"role", "show", "Payroll", "Nobody"},
      {"role", "delete", "Payroll", "Nobody"},
      {"map", "list", "Payroll", "Nobody"},
      {"map", "add", "Nope", "Clerk", "bob"},
      {"map", "add", "Payroll", "Nobody", "bob"},
      {"map", "remove", "Payroll", "Nobody", "bob"},
      {"priv", "show", "Payroll", "Nobody"},
      {"priv", "set", "Payroll", "Nobody", "--all", "on"},
      {"priv", "set", "Nope", "Clerk", "--grant", "1"},
      {"priv", "check", "Nope", "5"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    const Json error = ComponentError(With({"--as", "admin"}, args));
    EXPECT_EQ(At(error, "name").as_string(), "SECERR_NOT_FOUND");
    EXPECT_EQ(At(error, "code").as_number(), 0x61A8);
    const std::string& message = At(error, "message").as_string();
    // Which of the two messages appears depends on whether the ACD or the role is missing.
    EXPECT_TRUE(message == "no ACD named Nope" || message == "no role named Nobody in ACD Payroll")
        << message;
  }
  // Nothing was stored by any refused command: the ACD list and Payroll's roles are unchanged.
  EXPECT_EQ(Names(AdminJson({"acd", "list"})), (std::vector<std::string>{"(Default)", "Payroll"}));
  EXPECT_EQ(Names(AdminJson({"role", "list", "Payroll"})),
            (std::vector<std::string>{"Zelto Administrator", "Clerk"}));
  // Without --json, the error goes to stderr as the failing component call, its hex code, the
  // error name and the message.
  const CliResult text = Run({"--as", "admin", "role", "show", "Payroll", "Nobody"});
  EXPECT_NE(text.err.find("SecGetRole failed: 0x61A8 SECERR_NOT_FOUND: no role named Nobody in ACD Payroll"),
            std::string::npos)
      << text.err;
}

TEST_F(DefinitionsCliTest, RoleAddShowDelete) {
  MakePayroll();
  const Json added = AdminJson({"role", "add", "Payroll", "Auditor", "--desc", "Reads the books"});
  EXPECT_EQ(At(added, "Name").as_string(), "Auditor");
  EXPECT_EQ(At(added, "ACDName").as_string(), "Payroll");
  EXPECT_EQ(At(added, "Description").as_string(), "Reads the books");
  EXPECT_EQ(At(added, "UpdatedBy").as_string(), "admin");
  const Json roles = AdminJson({"role", "list", "Payroll"});
  // Roles are listed with the administrator role first, then in the order they were added.
  EXPECT_EQ(Names(roles), (std::vector<std::string>{"Zelto Administrator", "Clerk", "Auditor"}));
  EXPECT_EQ(At(roles.as_array().at(2), "ACDName").as_string(), "Payroll");

  // A stored role is not replaced by an empty one of the same name.
  const Json again = ComponentError({"--as", "admin", "role", "add", "Payroll", "Clerk", "--desc", "other"});
  EXPECT_EQ(At(again, "operation").as_string(), "role add");
  EXPECT_EQ(At(again, "name").as_string(), "SECERR_ALREADY_EXISTS");
  EXPECT_EQ(At(again, "message").as_string(), "role Clerk already exists in ACD Payroll");

  const Json clerk = AdminJson({"role", "show", "Payroll", "Clerk"});
  EXPECT_EQ(At(clerk, "Description").as_string(), "Pays salaries");
  EXPECT_EQ(Strings(At(clerk, "principals")), std::vector<std::string>{"bob"});
  EXPECT_EQ(Strings(At(clerk, "groups")), std::vector<std::string>{"staff"});
  const Json& privileges = At(clerk, "privileges");
  // A role with no privileges set reports all=false and two empty lists.
  EXPECT_FALSE(At(privileges, "all").as_bool());
  EXPECT_TRUE(At(privileges, "granted").as_array().empty());
  EXPECT_TRUE(At(privileges, "denied").as_array().empty());
  const std::string text = Admin({"role", "show", "Payroll", "Clerk"}).out;
  // The text form aligns its labels and prints "none" when the role has no privileges.
  EXPECT_NE(text.find("principals:   bob\ngroups:       staff\nprivileges:   none\n"), std::string::npos)
      << text;

  // Deleting Clerk leaves the remaining roles in their previous order.
  EXPECT_EQ(Admin({"role", "delete", "Payroll", "Clerk"}).out, "deleted role Clerk from ACD Payroll\n");
  EXPECT_EQ(Names(AdminJson({"role", "list", "Payroll"})),
            (std::vector<std::string>{"Zelto Administrator", "Auditor"}));
}

TEST_F(DefinitionsCliTest, MapAddListRemove) {
  MakePayroll();
  const Json mapped = AdminJson({"map", "add", "Payroll", "Clerk", "carol", "--desc", "part time"});
  EXPECT_EQ(At(mapped, "Name").as_string(), "carol");
  // PrincipalFlag is the word "principal" or "group", not a boolean.
  EXPECT_EQ(At(mapped, "PrincipalFlag").as_string(), "principal");
  EXPECT_EQ(At(mapped, "RoleName").as_string(), "Clerk");
  EXPECT_EQ(At(mapped, "ACDName").as_string(), "Payroll");
  EXPECT_EQ(At(mapped, "Description").as_string(), "part time");
  EXPECT_EQ(At(mapped, "UpdatedBy").as_string(), "admin");
  // A name may be mapped once as a principal and once as a group.
  Admin({"map", "add", "Payroll", "Clerk", "carol", "--group"});

  // The defaulted operator== lets whole vectors of rows be compared in one assertion.
  struct Row {
    std::string role, kind, name;
    bool operator==(const Row&) const = default;
  };
  // Reduces each mapping of a listing to its role, kind and name, in listed order.
  auto rows = [&](const std::vector<std::string>& args) {
    std::vector<Row> out;
    const Json listed = AdminJson(args);
    for (const Json& m : listed.as_array()) {
      out.push_back(
          {At(m, "RoleName").as_string(), At(m, "PrincipalFlag").as_string(), At(m, "Name").as_string()});
    }
    return out;
  };
  // Each role lists its groups first, then its principals.
  const std::vector<Row> clerk = {{"Clerk", "group", "staff"},
                                  {"Clerk", "group", "carol"},
                                  {"Clerk", "principal", "bob"},
                                  {"Clerk", "principal", "carol"}};
  EXPECT_EQ(rows({"map", "list", "Payroll", "Clerk"}), clerk);
  // Listing a whole ACD gives the administrator role's mapping of admin first, then Clerk's
  // mappings in the same order as above.
  std::vector<Row> all = {{"Zelto Administrator", "principal", "admin"}};
  all.insert(all.end(), clerk.begin(), clerk.end());
  EXPECT_EQ(rows({"map", "list", "Payroll"}), all);

  const Json twice =
      ComponentError({"--as", "admin", "map", "add", "Payroll", "Clerk", "bob", "--desc", "x"});
  EXPECT_EQ(At(twice, "name").as_string(), "SECERR_ALREADY_EXISTS");
  EXPECT_EQ(At(twice, "message").as_string(), "principal bob to role Clerk of ACD Payroll: already mapped");
  // staff is a group: removing a principal of that name finds nothing and changes nothing.
  const Json wrong_kind = ComponentError({"--as", "admin", "map", "remove", "Payroll", "Clerk", "staff"});
  EXPECT_EQ(At(wrong_kind, "operation").as_string(), "map remove");
  EXPECT_EQ(At(wrong_kind, "name").as_string(), "SECERR_NOT_FOUND");
  EXPECT_EQ(rows({"map", "list", "Payroll", "Clerk"}), clerk);

  // With --group, the same name staff is found and removed, and the text reply says "group".
  EXPECT_EQ(Admin({"map", "remove", "Payroll", "Clerk", "staff", "--group"}).out,
            "unmapped group staff to role Clerk of ACD Payroll\n");
  Admin({"map", "remove", "Payroll", "Clerk", "carol"});
  // Removing carol without --group takes only the principal mapping; her group mapping stays.
  EXPECT_EQ(rows({"map", "list", "Payroll", "Clerk"}),
            (std::vector<Row>{{"Clerk", "group", "carol"}, {"Clerk", "principal", "bob"}}));
}

TEST_F(DefinitionsCliTest, PrivSetReplacesTheRolesPrivileges) {
  MakePayroll();
  struct Step {
    std::vector<std::string> options;
    bool all;
    std::vector<int64_t> granted, denied;
  };
  // In the first step, repeated --grant options are merged and sorted, and the duplicate 5 counts
  // once: {9,5} and {3,5} give {3,5,9}, and --deny 7,2 gives {2,7}. Each later step replaces the
  // whole set, so nothing carries over from the step before.
  const Step steps[] = {
      {{"--grant", "9,5", "--grant", "3,5", "--deny", "7,2"}, false, {3, 5, 9}, {2, 7}},
      {{"--grant", "1"}, false, {1}, {}},  // replaced, not merged
      {{"--deny", "256"}, false, {}, {256}},
      {{"--all", "on"}, true, {}, {}},
      {{"--all", "off"}, false, {}, {}},
  };
  for (const Step& step : steps) {
    // The last option is enough to tell the steps apart in a failure trace.
    SCOPED_TRACE(step.options.back());
    const Json set = AdminJson(With({"priv", "set", "Payroll", "Clerk"}, step.options));
    // Both the reply of priv set and a fresh priv show must agree, so the reply reflects what was
    // stored.
    for (const Json& json : {set, AdminJson({"priv", "show", "Payroll", "Clerk"})}) {
      EXPECT_EQ(At(json, "acd").as_string(), "Payroll");
      EXPECT_EQ(At(json, "role").as_string(), "Clerk");
      EXPECT_EQ(At(json, "all").as_bool(), step.all);
      EXPECT_EQ(Numbers(At(json, "granted")), step.granted);
      EXPECT_EQ(Numbers(At(json, "denied")), step.denied);
    }
  }
  Admin({"priv", "set", "Payroll", "Clerk", "--grant", "4,1", "--deny", "8"});
  // The text form lists privileges in ascending order, whatever order they were given in.
  EXPECT_EQ(Admin({"priv", "show", "Payroll", "Clerk"}).out,
            "role Clerk of ACD Payroll: granted 1, 4; denied 8\n");
  // The other roles keep their privileges.
  EXPECT_TRUE(
      At(AdminJson({"priv", "show", "Payroll", "Zelto Administrator"}), "granted").as_array().empty());
}

TEST_F(DefinitionsCliTest, PrivCheckAnswersWithItsExitCode) {
  MakePayroll();
  // bob now holds two roles, Clerk and Auditor, so the cases below can test a grant and a deny
  // meeting.
  Admin({"role", "add", "Payroll", "Auditor"});
  Admin({"map", "add", "Payroll", "Auditor", "bob"});
  Admin({"priv", "set", "Payroll", "Clerk", "--grant", "3,4"});
  Admin({"priv", "set", "Payroll", "Auditor", "--deny", "4"});

  // While privilege security is off everybody holds every privilege.
  const CliResult off = Run({"--as", "mallory", "priv", "check", "Payroll", "3"});
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(off.out,
            "mallory holds privilege 3 in ACD Payroll (privilege security is off: everybody holds every "
            "privilege)\n");

  Admin({"state", "set", "--privileges", "on"});
  struct Case {
    std::vector<std::string> identity;
    std::string privilege;
    bool granted;
  };
  // A deny in any role the principal holds outweighs a grant in another: bob loses 4 through
  // Auditor. dave reaches Clerk only through group staff, so he keeps 4.
  const Case cases[] = {
      {{"--as", "bob"}, "3", true},                       // Clerk grants 3
      {{"--as", "bob"}, "4", false},                      // Clerk grants 4, Auditor denies it
      {{"--as", "bob"}, "5", false},                      // nobody grants 5
      {{"--as", "dave", "--group", "staff"}, "4", true},  // Clerk through the group, without Auditor
      {{"--as", "mallory"}, "3", false},                  // no role in Payroll
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity[1] + " " + c.privilege);
    // --json is placed before the identity options, and the privilege number comes after the
    // command.
    const CliResult result =
        Run(With(With({"--json"}, c.identity), {"priv", "check", "Payroll", c.privilege}));
    // Exit code 0 answers yes and 1 answers no, so scripts can test the result without parsing the
    // output.
    EXPECT_EQ(result.exit_code, c.granted ? 0 : 1) << result.err;
    const Json json = result.Json();
    EXPECT_EQ(At(json, "acd").as_string(), "Payroll");
    // The JSON reply carries the privilege as a number, not as the string given on the command
    // line.
    EXPECT_EQ(At(json, "privilege").as_number(), std::stoi(c.privilege));
    EXPECT_EQ(At(json, "granted").as_bool(), c.granted);
  }
  const CliResult denied = Run({"--as", "bob", "priv", "check", "Payroll", "4"});
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.out, "bob does not hold privilege 4 in ACD Payroll\n");
}

// A token keeps the privileges it evaluated until it changes something itself: within one
// script, a check after another principal's change must not answer from that old evaluation.
TEST_F(DefinitionsCliTest, PrivCheckInAScriptSeesAnotherPrincipalsChange) {
  MakePayroll();
  Admin({"priv", "set", "Payroll", "Clerk", "--grant", "3"});
  Admin({"state", "set", "--privileges", "on"});
  const CliResult script = Run({"run", "-"},
                               "--as bob priv check Payroll 3\n"
                               "--as admin priv set Payroll Clerk --deny 3\n"
                               "--as bob priv check Payroll 3\n");
  EXPECT_EQ(script.out,
            "line 1: bob holds privilege 3 in ACD Payroll\n"
            "line 2: role Clerk of ACD Payroll: denied 3\n"
            "line 3: bob does not hold privilege 3 in ACD Payroll\n")
      << script.err;
}

TEST_F(DefinitionsCliTest, RefusedWithoutRightsOnceAccessSecurityIsOn) {
  MakePayroll();
  // From here on, bob's commands are checked against the ACD's access rights.
  Admin({"state", "set", "--access", "on"});
  struct Case {
    std::vector<std::string> args;
    std::string operation;
  };
  // operation names the component call that refused, or the command itself. For rename, the
  // refusal must come before anything is copied.
  const Case cases[] = {
      {{"acd", "create", "Mine"}, "SecOpenACD"},  // Up on the default ACD
      {{"acd", "show", "Payroll"}, "SecOpenACD"},
      {{"acd", "delete", "Payroll"}, "SecDeleteACD"},
      {{"acd", "rename", "Payroll", "Mine"}, "acd rename"},  // checked before the copy
      {{"role", "add", "Payroll", "Spy"}, "SecOpenACD"},
      {{"map", "add", "Payroll", "Clerk", "mallory"}, "SecOpenACD"},
      {{"priv", "set", "Payroll", "Clerk", "--all", "on"}, "SecOpenACD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // bob holds Clerk in Payroll, but the ACD's ACL gives Clerk no rights.
    const Json error = ComponentError(With({"--as", "bob"}, c.args));
    EXPECT_EQ(At(error, "name").as_string(), "SECERR_ACCESS_DENIED");
    EXPECT_EQ(At(error, "operation").as_string(), c.operation);
  }
  // The refused commands left no trace: no ACD Mine, no new mapping, and Clerk's privileges are
  // not all on.
  EXPECT_EQ(Names(AdminJson({"acd", "list"})), (std::vector<std::string>{"(Default)", "Payroll"}));
  const Json clerk = AdminJson({"role", "show", "Payroll", "Clerk"});
  EXPECT_EQ(Strings(At(clerk, "principals")), std::vector<std::string>{"bob"});
  EXPECT_FALSE(At(At(clerk, "privileges"), "all").as_bool());
  // The administrator role holds every right on the ACD.
  Admin({"role", "add", "Payroll", "Auditor"});
  Admin({"acd", "create", "Mine"});
}

// ---- acd rename and the ACLs an ACD governs ----

SEC_ACLData ACLKey(std::u16string_view name) {
  SEC_ACLData acl{};
  // Length is set to the struct size before the struct is passed to the component.
  acl.Length = sizeof acl;
  acl.ObjectType = 'T';
  PutWide(acl.Prefix, u"APP");
  PutWide(acl.Name, name);
  return acl;
}

// Adds helpers that open the component in-process on the same database file, to store and inspect
// ACLs that no CLI command shown here writes.
class DefinitionsCliRenameTest : public DefinitionsCliTest {
 protected:
  // Security initialized by admin, with ACD Payroll whose role Clerk holds bob, and a role Clerk
  // in the default ACD that holds mallory.
  void SetUp() override {
    // Calls CliTest::SetUp directly; DefinitionsCliTest defines no SetUp of its own. The default
    // ACD's Clerk role holds mallory, so a fall back to the default ACD would let her read.
    CliTest::SetUp();
    InitAsAdmin();
    Admin({"acd", "create", "Payroll"});
    Admin({"role", "add", "Payroll", "Clerk"});
    Admin({"map", "add", "Payroll", "Clerk", "bob"});
    Admin({"role", "add", "(Default)", "Clerk"});
    Admin({"map", "add", "(Default)", "Clerk", "mallory"});
  }

  // Stores the ACL of object T APP.`name`, governed by `acd`, owned by admin, granting Clerk Rd.
  void StoreACL(std::u16string_view name, std::u16string_view acd) {
    // Each helper opens its own component instance on the database file the CLI uses, and it goes
    // away when the helper returns.
    InProcess component(folder() / "qx7sec.db");
    ASSERT_TRUE(component.started());
    SEC_ACLData acl = ACLKey(name);
    PutWide(acl.ACDName, acd);
    PutWide(acl.Owner, u"admin");
    // Clerk of the governing ACD gets read access on the object.
    component.StoreACL(acl, u"Clerk", SEC_ACCESS_READ);
  }

  // The ACD that governs the ACL of T APP.`name`.
  std::string GoverningACD(std::u16string_view name) {
    InProcess component(folder() / "qx7sec.db");
    // An empty result never matches an expected ACD name, so a failed start shows up as a failed
    // comparison.
    if (!component.started()) return "";
    SEC_ACLData acl = ACLKey(name);
    EXPECT_EQ(component.Call<SecGetACLFn>(SEC_SLOT_SecGetACL, component.Token(u"admin"), &acl), 0);
    std::string out;
    // Copies each UTF-16 unit to one char up to the terminating zero; the ACD names compared here
    // are ASCII.
    for (const char16_t* c = acl.ACDName; *c != 0; ++c) out += static_cast<char>(*c);
    return out;
  }

  // Whether `principal` may read T APP.`name` (access security on).
  bool MayRead(std::u16string_view name, const std::u16string& principal) {
    InProcess component(folder() / "qx7sec.db");
    // Returning false when the component does not start fails the ASSERT_TRUE and EXPECT_TRUE
    // checks that use this helper.
    if (!component.started()) return false;
    SEC_ACLData acl = ACLKey(name);
    uint32_t granted = 0;
    EXPECT_EQ(
        component.Call<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess, component.Token(principal), acl.ObjectType,
                                         acl.Prefix, acl.Name, SEC_ACCESS_READ, &granted),
        0);
    // Any nonzero granted mask counts as read being allowed.
    return granted != 0;
  }
};

TEST_F(DefinitionsCliRenameTest, RenameCarriesContentAndRightsAndRefusesAStoredName) {
  Admin({"priv", "set", "Payroll", "Clerk", "--grant", "5"});
  Admin({"state", "set", "--access", "on"});
  Admin({"acd", "create", "Wages"});
  // Renaming onto an ACD that already exists is refused before anything is copied.
  const Json taken = ComponentError({"--as", "admin", "acd", "rename", "Payroll", "Wages"});
  EXPECT_EQ(At(taken, "operation").as_string(), "acd rename");
  EXPECT_EQ(At(taken, "name").as_string(), "SECERR_ALREADY_EXISTS");
  // Wages is deleted so that the next rename has a free target.
  Admin({"acd", "delete", "Wages"});

  const Json renamed = AdminJson({"acd", "rename", "Payroll", "Wages"});
  EXPECT_EQ(At(renamed, "from").as_string(), "Payroll");
  EXPECT_EQ(At(renamed, "to").as_string(), "Wages");
  // No ACL names Payroll in this test, so no ACLs are rewritten.
  EXPECT_TRUE(At(renamed, "acls").as_array().empty());
  EXPECT_EQ(Names(AdminJson({"acd", "list"})), (std::vector<std::string>{"(Default)", "Wages"}));
  // The copy carries the roles, mappings and privileges, and the ACL that lets admin read it.
  const Json clerk = AdminJson({"role", "show", "Wages", "Clerk"});
  EXPECT_EQ(Strings(At(clerk, "principals")), std::vector<std::string>{"bob"});
  // The privilege grant of 5 was carried to the renamed ACD.
  EXPECT_EQ(Numbers(At(At(clerk, "privileges"), "granted")), std::vector<int64_t>{5});
  // bob holds Clerk in Wages, but the copied ACD's own ACL gives Clerk no rights, so he still
  // cannot show it.
  EXPECT_EQ(At(ComponentError({"--as", "bob", "acd", "show", "Wages"}), "name").as_string(),
            "SECERR_ACCESS_DENIED");
}

// An ACL that names a deleted ACD is evaluated against the default ACD's roles, where mallory
// holds a Clerk role of her own: rename must point the ACL to the new name before the old goes.
TEST_F(DefinitionsCliRenameTest, RenamePointsGovernedACLsToTheNewName) {
  StoreACL(u"ledger", u"Payroll");
  Admin({"state", "set", "--access", "on"});
  // These preconditions fix the baseline: bob reads through Payroll's Clerk, and mallory's Clerk
  // in the default ACD does not count while Payroll exists.
  ASSERT_TRUE(MayRead(u"ledger", u"bob"));
  ASSERT_FALSE(MayRead(u"ledger", u"mallory"));

  // A plain delete is refused while an ACL still names the ACD, and the message counts the ACLs
  // and names the first of them.
  const Json in_use = ComponentError({"--as", "admin", "acd", "delete", "Payroll"});
  EXPECT_EQ(At(in_use, "operation").as_string(), "acd delete");
  EXPECT_NE(
      At(in_use, "message").as_string().find("1 ACL(s) still name ACD Payroll (first: type=T APP.ledger)"),
      std::string::npos);

  const Json renamed = AdminJson({"acd", "rename", "Payroll", "Wages"});
  // The rename reply lists each ACL it pointed to the new name, by type, prefix and name.
  ASSERT_EQ(At(renamed, "acls").as_array().size(), 1u);
  const Json& acl = At(renamed, "acls").as_array()[0];
  EXPECT_EQ(At(acl, "ObjectType").as_string(), "T");
  EXPECT_EQ(At(acl, "Prefix").as_string(), "APP");
  EXPECT_EQ(At(acl, "Name").as_string(), "ledger");

  // After the rename, the ACL names Wages and the rights are unchanged: bob still reads and
  // mallory still does not.
  EXPECT_EQ(GoverningACD(u"ledger"), "Wages");
  EXPECT_EQ(Names(AdminJson({"acd", "list"})), (std::vector<std::string>{"(Default)", "Wages"}));
  EXPECT_TRUE(MayRead(u"ledger", u"bob"));
  EXPECT_FALSE(MayRead(u"ledger", u"mallory"));

  // --force deletes an ACD that still governs ACLs.
  Admin({"acd", "delete", "Wages", "--force"});
  EXPECT_EQ(Names(AdminJson({"acd", "list"})), std::vector<std::string>{"(Default)"});
}

// A step after the copy fails: the ACL of a "(Default)" object keeps the default ACD owner, so
// after the owner changed it cannot be rewritten. The old ACD stays and still governs the ACL.
TEST_F(DefinitionsCliRenameTest, RenameThatFailsAfterTheCopyKeepsTheOldACD) {
  // The ACL is keyed by the object name "(Default)" and is governed by Payroll.
  StoreACL(u"(Default)", u"Payroll");
  // Changing the owner before the rename is what makes the ACL rewrite fail.
  Admin({"state", "set", "--owner", "root"});
  const Json error = ComponentError({"--as", "admin", "acd", "rename", "Payroll", "Wages"});
  EXPECT_EQ(At(error, "operation").as_string(), "acd rename");
  EXPECT_EQ(At(error, "name").as_string(), "SECERR_INVALID_OWNER");
  const std::string& message = At(error, "message").as_string();
  // The message reports how far the rename got: the copy exists, no ACL was moved, and the old ACD
  // was kept.
  EXPECT_NE(
      message.find("ACD Payroll was copied to Wages, but pointing the ACL type=T APP.(Default) to Wages "
                   "failed; 0 of 1 ACL(s) now name Wages and ACD Payroll is kept"),
      std::string::npos)
      << message;
  // cause carries the component's reason for the failed step, separate from the summary message.
  EXPECT_NE(At(error, "cause").as_string().find("ACL owner cannot be changed"), std::string::npos);
  // Both ACDs remain after the failure: Wages from the copy and the kept Payroll.
  EXPECT_EQ(Names(AdminJson({"acd", "list"})), (std::vector<std::string>{"(Default)", "Payroll", "Wages"}));
  // The ACL still names Payroll, so its rights are evaluated as before the rename.
  EXPECT_EQ(GoverningACD(u"(Default)"), "Payroll");
}

}  // namespace
}  // namespace qx7sec::testing
