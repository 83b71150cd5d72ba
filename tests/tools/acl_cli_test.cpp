// The acl commands: creating, changing, showing, listing and deleting ACLs through the tool, and
// the errors a user meets (bad words before the directory is touched, missing ACLs, refusals).
#include <algorithm>

#include "tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

using qx7cli::Json;

// One grant or deny entry as the JSON output shows it.
struct Entry {
  // An entry compares by role name and numeric mask only; the letters form that the output also
  // carries is not read.
  std::string role;
  int64_t mask;
  // The defaulted comparison lets EXPECT_EQ compare whole vectors of entries, order included.
  bool operator==(const Entry&) const = default;
};

// Prints "role=mask", so a failed vector comparison shows readable entries.
std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << entry.role << "=" << entry.mask;
}

// A missing or non-text member adds a non-fatal failure with the whole JSON and returns "", so the
// test goes on and the caller's own expectation fails as well.
std::string Field(const Json& acl, const char* name) {
  const Json* value = acl.Get(name);
  if (value == nullptr || !value->is_string()) {
    ADD_FAILURE() << "no text " << name << " in\n" << acl.Dump();
    return "";
  }
  return value->as_string();
}

// -1 marks a missing number; no count, code or mask that the tests expect is negative, so it never
// matches by accident.
int64_t Number(const Json& json, const char* name) {
  const Json* value = json.Get(name);
  if (value == nullptr || !value->is_number()) {
    ADD_FAILURE() << "no number " << name << " in\n" << json.Dump();
    return -1;
  }
  return value->as_number();
}

// The bits of a mask member ({"mask": 1, "letters": "Rd"}).
int64_t MaskOf(const Json& json, const char* name) {
  // The mask member is an object of its own; its numeric "mask" is what the tests compare, so
  // {"mask": 1, "letters": "Rd"} gives 1.
  const Json* mask = json.Get(name);
  if (mask == nullptr) {
    ADD_FAILURE() << "no mask " << name << " in\n" << json.Dump();
    return -1;
  }
  return Number(*mask, "mask");
}

std::vector<Entry> Entries(const Json& acl, const char* list) {
  std::vector<Entry> entries;
  const Json* array = acl.Get(list);
  if (array == nullptr || !array->is_array()) {
    ADD_FAILURE() << "no array " << list << " in\n" << acl.Dump();
    return entries;
  }
  // Entries keep the order in which the output lists them, which lets the tests see that an
  // updated grant stays in its place.
  for (const Json& entry : array->as_array()) {
    entries.push_back({Field(entry, "Role"), MaskOf(entry, "Mask")});
  }
  return entries;
}

// The names of the listed ACLs, "T APP.Payroll", in the order listed.
std::vector<std::string> Keys(const Json& list) {
  // The default ACD's own entry comes out the same way, as "+ S_QRX_ACD.(Default)".
  std::vector<std::string> keys;
  for (const Json& acl : list.as_array()) {
    keys.push_back(Field(acl, "ObjectType") + " " + Field(acl, "Prefix") + "." + Field(acl, "Name"));
  }
  return keys;
}

class AclCliTest : public CliTest {
 protected:
  // "admin" administers the default ACD and creates T APP.Payroll with two grants, two denials
  // and a default mask of Rd.
  void CreatePayroll() const {
    InitAsAdmin();
    // The masks this ACL stores and the later tests compare: all is 127 (seven bits), Rd,Up is 3,
    // De is 4, 0x2 is 2 and the default mask Rd is 1.
    const Json created = OkJson({"--as",
                                 "admin",
                                 "acl",
                                 "set",
                                 "T",
                                 "APP",
                                 "Payroll",
                                 "--desc",
                                 "Payroll files",
                                 "--default-mask",
                                 "Rd",
                                 "--grant",
                                 "Zelto Administrator=all",
                                 "--grant",
                                 "Clerk=Rd,Up",
                                 "--deny",
                                 "Clerk=De",
                                 "--deny",
                                 "Temp=0x2",
                                 "--force"});
    // The tests expect Action 1 for an ACL the call created and 2 for one it updated.
    EXPECT_EQ(Number(created, "Action"), 1);
  }
};

TEST_F(AclCliTest, SetCreatesAndShowReadsItBack) {
  CreatePayroll();
  const Json shown = OkJson({"--as", "admin", "acl", "show", "T", "APP", "Payroll"});
  EXPECT_EQ(Field(shown, "ObjectType"), "T");
  EXPECT_EQ(Field(shown, "Prefix"), "APP");
  EXPECT_EQ(Field(shown, "Name"), "Payroll");
  EXPECT_EQ(Field(shown, "ACDName"), "(Default)");
  EXPECT_EQ(Field(shown, "Owner"), "admin") << "a new ACL belongs to whoever creates it";
  EXPECT_EQ(Field(shown, "UpdatedBy"), "admin");
  EXPECT_EQ(Field(shown, "Description"), "Payroll files");
  // Only the timestamp's length is checked, because its value depends on when the test runs.
  EXPECT_EQ(Field(shown, "UpdateTimestamp").size(), 19u) << Field(shown, "UpdateTimestamp");
  EXPECT_EQ(MaskOf(shown, "default_mask"), 1);
  ASSERT_NE(shown.Get("default_mask"), nullptr);
  EXPECT_EQ(Field(*shown.Get("default_mask"), "letters"), "Rd");
  // Grants and denials come back in the order they were given at creation.
  EXPECT_EQ(Entries(shown, "grants"), (std::vector<Entry>{{"Zelto Administrator", 127}, {"Clerk", 3}}));
  EXPECT_EQ(Entries(shown, "denials"), (std::vector<Entry>{{"Clerk", 4}, {"Temp", 2}}));
  EXPECT_EQ(shown.Get("Action"), nullptr) << "show reports no action";

  // The text form carries the same ACL.
  const std::string text = Ok({"--as", "admin", "acl", "show", "T", "APP", "Payroll"}).out;
  // The text form must carry the name, owner and default mask in its labeled lines.
  for (const char* line : {"ACL T APP.Payroll\n", "  owner:         admin\n", "  default mask:  Rd\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  EXPECT_NE(text.find("  deny   Temp"), std::string::npos) << text;
}

TEST_F(AclCliTest, SetUpdatesInPlaceAndKeepsWhatIsNotGiven) {
  CreatePayroll();
  // bob acts (security is off): the grant of Clerk is replaced where it stands, Temp's deny goes,
  // the owner changes; ACD, description and default mask stay.
  const Json updated = OkJson({"--as", "bob", "acl", "set", "T", "APP", "Payroll", "--grant", "Clerk=Rd",
                               "--revoke", "Temp", "--owner", "carol", "--grant", "Auditor=AR", "--force"});
  EXPECT_EQ(Number(updated, "Action"), 2);
  EXPECT_EQ(Field(updated, "Owner"), "carol");
  EXPECT_EQ(Field(updated, "UpdatedBy"), "bob");
  EXPECT_EQ(Field(updated, "ACDName"), "(Default)");
  EXPECT_EQ(Field(updated, "Description"), "Payroll files");
  EXPECT_EQ(MaskOf(updated, "default_mask"), 1);
  // Clerk's grant keeps its second place with the new mask 1, and the new Auditor grant (AR, 16)
  // is appended after it.
  const std::vector<Entry> grants{{"Zelto Administrator", 127}, {"Clerk", 1}, {"Auditor", 16}};
  const std::vector<Entry> denials{{"Clerk", 4}};
  EXPECT_EQ(Entries(updated, "grants"), grants);
  EXPECT_EQ(Entries(updated, "denials"), denials);

  // What set printed is what is stored.
  const Json shown = OkJson({"acl", "show", "T", "APP", "Payroll"});
  EXPECT_EQ(Entries(shown, "grants"), grants);
  EXPECT_EQ(Entries(shown, "denials"), denials);
  EXPECT_EQ(Field(shown, "Owner"), "carol");

  // A revoke removes a role's grant and its deny; an empty --desc is no description: the stored
  // one stays.
  const Json revoked = OkJson(
      {"acl", "set", "T", "APP", "Payroll", "--revoke", "Clerk", "--desc", "", "--default-mask", "none"});
  // Revoking Clerk drops both its grant and its deny, which leaves no denials, and "none" sets the
  // default mask to 0.
  EXPECT_EQ(Entries(revoked, "grants"), (std::vector<Entry>{{"Zelto Administrator", 127}, {"Auditor", 16}}));
  EXPECT_TRUE(Entries(revoked, "denials").empty());
  EXPECT_EQ(Field(revoked, "Description"), "Payroll files");
  EXPECT_EQ(MaskOf(revoked, "default_mask"), 0);
  // A fresh show confirms that storage kept the description, not only the output of set.
  EXPECT_EQ(Field(OkJson({"acl", "show", "T", "APP", "Payroll"}), "Description"), "Payroll files");
}

TEST_F(AclCliTest, RevokingARoleWithoutEntriesStoresNothing) {
  CreatePayroll();
  // The revoke of a role with no entry fails the whole call: neither the new grant nor the owner
  // change is stored, as the show below checks.
  const Json error = ComponentError({"acl", "set", "T", "APP", "Payroll", "--grant", "Newcomer=Rd", "--owner",
                                     "bob", "--revoke", "Nobody", "--force"});
  EXPECT_EQ(Field(error, "name"), "SECERR_NOT_FOUND");
  // The message names the missing role in quotes.
  EXPECT_NE(Field(error, "message").find("'Nobody'"), std::string::npos) << error.Dump();

  const Json shown = OkJson({"acl", "show", "T", "APP", "Payroll"});
  EXPECT_EQ(Entries(shown, "grants"), (std::vector<Entry>{{"Zelto Administrator", 127}, {"Clerk", 3}}));
  EXPECT_EQ(Field(shown, "Owner"), "admin");
}

TEST_F(AclCliTest, ListFiltersByTypePrefixNameAndACD) {
  CreatePayroll();
  // A second T ACL under APP and a U ACL with an explicit owner give the filters below something
  // to tell apart.
  Ok({"--as", "admin", "acl", "set", "T", "APP", "Ledger"});
  Ok({"--as", "admin", "acl", "set", "U", "WEB", "Home_page", "--owner", "dave"});

  const Json all = OkJson({"acl", "list"});
  for (const char* key : {"T APP.Payroll", "T APP.Ledger", "U WEB.Home_page", "+ S_QRX_ACD.(Default)"}) {
    const std::vector<std::string> keys = Keys(all);
    // Each created ACL, and the default ACD's entry, must appear somewhere in the unfiltered list.
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  for (const Json& acl : all.as_array()) {
    // Only the U ACL is checked: its owner is the one --owner named, UpdatedBy records the acting
    // principal, and no --desc leaves the description empty.
    if (Field(acl, "Name") != "Home_page") continue;
    EXPECT_EQ(Field(acl, "Owner"), "dave");
    EXPECT_EQ(Field(acl, "ACDName"), "(Default)");
    EXPECT_EQ(Field(acl, "UpdatedBy"), "admin");
    EXPECT_EQ(Field(acl, "Description"), "");
  }

  struct Case {
    std::vector<std::string> filter;
    std::vector<std::string> expected;  // sorted
  };
  const Case cases[] = {
      {{"--type", "U"}, {"U WEB.Home_page"}},
      {{"--prefix", "APP"}, {"T APP.Ledger", "T APP.Payroll"}},
      // A name is a name, not a pattern: '%' and '_' stand for themselves; '%' alone is any.
      {{"--name", "Pay%"}, {}},
      {{"--name", "Home_page"}, {"U WEB.Home_page"}},
      {{"--name", "Home%page"}, {}},
      {{"--name", "HomeXpage"}, {}},
      {{"--type", "U", "--name", "%"}, {"U WEB.Home_page"}},
      {{"--type", "T", "--name", "Ledger"}, {"T APP.Ledger"}},
      {{"--prefix", "APP", "--acd", "%"}, {"T APP.Ledger", "T APP.Payroll"}},
      {{"--acd", "NoSuchACD"}, {}},
  };
  for (const Case& c : cases) {
    // The trace names a case by its first and last filter word, for example "--type Ledger".
    SCOPED_TRACE(c.filter.front() + " " + c.filter.back());
    std::vector<std::string> args{"acl", "list"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    std::vector<std::string> keys = Keys(OkJson(args));
    // The order of the list is not part of these checks, so the keys are sorted before comparing.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.expected);
  }

  // The component keeps the default ACD out of its filters.
  EXPECT_EQ(Field(ComponentError({"acl", "list", "--acd", "(Default)"}), "name"), "SECERR_INVALID_NAME");

  const std::string text = Ok({"acl", "list", "--prefix", "WEB"}).out;
  // The first line must match the text header exactly, column spacing included.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "TYPE  PREFIX  NAME       ACD        OWNER  UPDATED                    BY");
  EXPECT_EQ(text.find("Payroll"), std::string::npos) << text;
  // An empty result prints a single line instead of an empty table.
  EXPECT_EQ(Ok({"acl", "list", "--prefix", "NONE"}).out, "no ACL matches\n");
}

TEST_F(AclCliTest, DeleteRemovesTheACLAndAMissingOneIsAnError) {
  CreatePayroll();
  const Json deleted = OkJson({"--as", "admin", "acl", "delete", "T", "APP", "Payroll"});
  // Delete answers with a boolean "deleted" member and the name of the deleted ACL.
  ASSERT_NE(deleted.Get("deleted"), nullptr) << deleted.Dump();
  EXPECT_TRUE(deleted.Get("deleted")->is_bool() && deleted.Get("deleted")->as_bool()) << deleted.Dump();
  EXPECT_EQ(Field(deleted, "Name"), "Payroll");
  EXPECT_EQ(Keys(OkJson({"acl", "list", "--prefix", "APP"})), std::vector<std::string>{});

  struct Case {
    std::vector<std::string> args;
    std::string operation;
  };
  // After the delete, showing or deleting it again fails like deleting an ACL that never existed,
  // and each case names the operation that failed: SecOpenACL for show, SecDeleteACL for delete.
  const Case cases[] = {
      {{"acl", "show", "T", "APP", "Payroll"}, "SecOpenACL"},
      {{"acl", "delete", "T", "APP", "Payroll"}, "SecDeleteACL"},
      {{"acl", "delete", "T", "APP", "Never"}, "SecDeleteACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[4]);
    const Json error = ComponentError(c.args);
    EXPECT_EQ(Field(error, "name"), "SECERR_NOT_FOUND");
    // The numeric code is checked as well as the name.
    EXPECT_EQ(Number(error, "code"), 0x61A8);
    EXPECT_EQ(Field(error, "operation"), c.operation);
  }
}

TEST_F(AclCliTest, UsageErrorsComeBeforeTheDirectory) {
  // 272 characters are past both the 64 allowed for the name of an object with an ACL and the 271
  // allowed for a list --name; 31 is one past the 30 allowed for a role.
  const std::string long_name(272, 'n');
  const std::string long_role(31, 'r');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 0x80 is the eighth bit, past the 127 that all seven rights fill; '%' is refused as a type and
  // as a delete name, where it would select every ACL.
  const Case cases[] = {
      {{"acl", "set", "T", "APP", "X", "--grant", "Clerk=Rx"}, "unknown right 'Rx'"},
      {{"acl", "set", "T", "APP", "X", "--deny", "Clerk=0x80"}, "bits past the seven rights"},
      {{"acl", "set", "T", "APP", "X", "--default-mask", "Read"}, "--default-mask 'Read'"},
      {{"acl", "set", "T", "APP", "X", "--grant", "Clerk"}, "--grant takes ROLE=MASK, not 'Clerk'"},
      {{"acl", "set", "T", "APP", "X", "--deny", "=Rd"}, "names no role"},
      {{"acl", "set", "T", "APP", long_name},
       "NAME has 272 characters; at most 64 characters for an object with an ACL"},
      {{"acl", "show", "T", "APPLICATIONS1", "X"}, "PREFIX has 13 characters; at most 12 characters"},
      {{"acl", "set", "T", "APP", "X", "--grant", long_role + "=Rd"},
       "has 31 characters; at most 30 characters"},
      {{"acl", "set", "T", "APP", "X", "--revoke", long_role}, "has 31 characters; at most 30 characters"},
      {{"acl", "set", "T", "APP", "X", "--acd", std::string(31, 'a')}, "--acd has 31 characters; at most 30"},
      {{"acl", "set", "T", "APP", "X", "--desc", std::string(41, 'd')},
       "--desc has 41 characters; at most 40"},
      {{"acl", "set", "T", "APP", "X", "--grant", "Clerk=Rd", "--revoke", "Clerk"},
       "both granted and revoked"},
      {{"acl", "set", "T", "APP", "X", "--deny", "Clerk=Rd", "--revoke", "Clerk"}, "both denied and revoked"},
      {{"acl", "set", "T", "APP", "X", "--grant", "Clerk=Rd", "--grant", "Clerk=Up"},
       "given to --grant twice"},
      {{"acl", "set", "T", "APP", "X", "--owner", ""}, "--owner needs a principal name"},
      {{"acl", "set", "TT", "APP", "X"}, "TYPE is one printable character"},
      {{"acl", "set", "%", "APP", "X"}, "TYPE '%'"},
      {{"acl", "show", "T", "", "X"}, "PREFIX is empty"},
      {{"acl", "set", "+", "APP", "X"}, "its PREFIX is S_QRX_ACD"},
      {{"acl", "set", "+", "S_QRX_ACD", "Payroll", "--acd", "Other"}, "--acd does not apply"},
      {{"acl", "delete", "T", "APP", "%"}, "would select every ACL"},
      {{"acl", "delete", "+", "Payroll", "X"}, "its PREFIX is S_QRX_ACD"},
      {{"acl", "list", "--type", "TT"}, "--type is one printable character"},
      {{"acl", "list", "--name", long_name}, "--name has 272 characters; at most 271"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CliResult result = Run(c.args);
    // A usage error exits with 2 and prints a usage line naming the command and its subcommand,
    // such as "usage: qx7sec acl set".
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("usage: qx7sec " + c.args[0] + " " + c.args[1]), std::string::npos)
        << result.err;
  }
  // No InitAsAdmin ran here, so a directory file could only come from one of these calls.
  EXPECT_FALSE(std::filesystem::exists(folder() / "qx7sec.db")) << "a usage error opened the directory";
}

TEST_F(AclCliTest, WithAccessSecurityOnTheACLsRightsDecide) {
  CreatePayroll();
  // Everyone may read the ACL (the default mask gives AR), nobody but its owner may change it.
  Ok({"--as", "admin", "acl", "set", "T", "APP", "Payroll", "--default-mask", "Rd,AR"});
  // The rights are checked only from here on; before this any principal acted, as the update test
  // shows.
  Ok({"--as", "admin", "state", "set", "--access", "on"});

  struct Refusal {
    std::vector<std::string> args;
    std::string operation;
  };
  // A grant, an owner change and a delete are each refused to a principal that the ACL neither
  // lists nor names as owner.
  const Refusal refusals[] = {
      {{"--as", "mallory", "acl", "set", "T", "APP", "Payroll", "--grant", "Mallory=all", "--force"},
       "SecUpdateACL"},
      {{"--as", "mallory", "acl", "set", "T", "APP", "Payroll", "--owner", "mallory"}, "SecUpdateACL"},
      {{"--as", "mallory", "acl", "delete", "T", "APP", "Payroll"}, "SecDeleteACL"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args[3] + " " + r.args.back());
    const Json error = ComponentError(r.args);
    EXPECT_EQ(Field(error, "name"), "SECERR_ACCESS_DENIED");
    EXPECT_EQ(Field(error, "operation"), r.operation);
  }
  // The same principal may still read through the AR in the default mask, and sees the ACL
  // unchanged.
  const Json unchanged = OkJson({"--as", "mallory", "acl", "show", "T", "APP", "Payroll"});
  EXPECT_EQ(Field(unchanged, "Owner"), "admin");
  EXPECT_EQ(Entries(unchanged, "grants"), (std::vector<Entry>{{"Zelto Administrator", 127}, {"Clerk", 3}}));

  // Without AR, not even reading.
  Ok({"--as", "admin", "acl", "set", "T", "APP", "Payroll", "--default-mask", "Rd"});
  // Once the default mask is back to Rd alone, reading is refused as well.
  EXPECT_EQ(Field(ComponentError({"--as", "mallory", "acl", "show", "T", "APP", "Payroll"}), "name"),
            "SECERR_ACCESS_DENIED");

  // The owner holds AR, AU and AD whatever the entries say; so does whoever the default mask gives them.
  Ok({"--as", "admin", "acl", "set", "T", "APP", "Payroll", "--owner", "bob"});
  // The new owner changes the default mask with no entry granting AU, and the call reports Action
  // 2 for an update.
  EXPECT_EQ(Number(OkJson({"--as", "bob", "acl", "set", "T", "APP", "Payroll", "--default-mask", "AR,AU"}),
                   "Action"),
            2);
  // With AU now in the default mask any principal may update: Clerk's deny becomes 127 in its
  // place, and Temp's stays at 2.
  EXPECT_EQ(Entries(OkJson({"--as", "mallory", "acl", "set", "T", "APP", "Payroll", "--deny", "Clerk=all",
                            "--force"}),
                    "denials"),
            (std::vector<Entry>{{"Clerk", 127}, {"Temp", 2}}));
  // The owner's AD lets the delete through.
  Ok({"--as", "bob", "acl", "delete", "T", "APP", "Payroll"});

  // Creating an ACL needs no right, and its creator owns it.
  const Json created = OkJson({"--as", "mallory", "acl", "set", "T", "APP", "Fresh"});
  EXPECT_EQ(Number(created, "Action"), 1);
  EXPECT_EQ(Field(created, "Owner"), "mallory");
}

// Entries name roles of the ACL's own ACD: mallory's role Clerk of ACD Payroll counts on an ACL
// governed by Payroll, not on one governed by the default ACD.
TEST_F(AclCliTest, TheGoverningACDDecidesWhichRolesCount) {
  InitAsAdmin();
  Ok({"--as", "admin", "acd", "create", "Payroll"});
  Ok({"--as", "admin", "role", "add", "Payroll", "Clerk"});
  Ok({"--as", "admin", "map", "add", "Payroll", "Clerk", "mallory"});
  // Salaries is governed by the Payroll ACD, whose Clerk role maps to the acting principal below;
  // Rd,AR,AU is 1 + 16 + 32 = 0x31.
  const Json salaries = OkJson({"--as", "admin", "acl", "set", "T", "APP", "Salaries", "--acd", "Payroll",
                                "--grant", "Clerk=Rd,AR,AU"});
  EXPECT_EQ(Field(salaries, "ACDName"), "Payroll");
  // Other also grants a role named Clerk, but under the default ACD, where the Payroll mapping
  // does not count.
  Ok({"--as", "admin", "acl", "set", "T", "APP", "Other", "--grant", "Clerk=Rd,AR,AU", "--force"});
  // The --acd filter finds only Salaries, although Other holds a grant for a role of the same
  // name.
  EXPECT_EQ(Keys(OkJson({"acl", "list", "--acd", "Payroll"})), std::vector<std::string>{"T APP.Salaries"});
  Ok({"--as", "admin", "state", "set", "--access", "on"});

  const Json updated =
      OkJson({"--as", "mallory", "acl", "set", "T", "APP", "Salaries", "--grant", "Temp=Rd", "--force"});
  // The Clerk mapping gives AU on Salaries, so the update passes and the governing ACD stays
  // Payroll.
  EXPECT_EQ(Number(updated, "Action"), 2);
  EXPECT_EQ(Field(updated, "ACDName"), "Payroll");
  EXPECT_EQ(Field(updated, "UpdatedBy"), "mallory");

  struct Refusal {
    std::vector<std::string> args;
    std::string operation;
    std::string name;
  };
  // Deleting Salaries needs a right that Clerk's grant lacks; on Other no entry applies at all, so
  // even opening fails; naming a missing ACD fails in SecUpdateACL with an error of its own.
  const Refusal refusals[] = {
      {{"acl", "delete", "T", "APP", "Salaries"}, "SecDeleteACL", "SECERR_ACCESS_DENIED"},  // Clerk has no AD
      {{"acl", "set", "T", "APP", "Other", "--grant", "Temp=Rd"}, "SecOpenACL", "SECERR_ACCESS_DENIED"},
      {{"acl", "set", "T", "APP", "Salaries", "--acd", "NoSuchACD", "--grant", "Late=Rd"},
       "SecUpdateACL",
       "SECERR_ACD_NOT_FOUND"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args[1] + " " + r.args[4]);
    // Each refusal runs as the principal mapped to Clerk.
    std::vector<std::string> args{"--as", "mallory"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const Json error = ComponentError(args);
    EXPECT_EQ(Field(error, "name"), r.name);
    EXPECT_EQ(Field(error, "operation"), r.operation);
  }
  const Json shown = OkJson({"--as", "admin", "acl", "show", "T", "APP", "Salaries"});
  EXPECT_EQ(Field(shown, "ACDName"), "Payroll");
  // After the refusals Salaries keeps its ACD and holds only the original Clerk grant and the Temp
  // grant added above.
  EXPECT_EQ(Entries(shown, "grants"), (std::vector<Entry>{{"Clerk", 0x31}, {"Temp", 1}}));
}

}  // namespace
}  // namespace qx7sec::testing
