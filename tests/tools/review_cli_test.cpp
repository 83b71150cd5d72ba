// who and reach on a small payroll policy, each answer checked against `check` of the same
// identity, line by line: Clerk (alice, dave) may read and update the salaries, Auditor (bob and
// erin) may read them, Temp (the group contractors) may never update them, erin also holds Clerk;
// the bonus is readable by anyone (default mask) except contractors; admin owns both ACLs.
#include "tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

using qx7cli::Json;

// Run as a single script; every line names its own identity. V PAYX.bonus and T PA_.odd exist to
// test exact prefix and type filters.
constexpr const char* kPolicy = R"(# the payroll policy
--as admin init
--as admin acd create Payroll
--as admin role add Payroll Clerk
--as admin role add Payroll Auditor
--as admin role add Payroll Temp
--as admin map add Payroll Clerk alice
--as admin map add Payroll Clerk dave
--as admin map add Payroll Clerk erin
--as admin map add Payroll Auditor bob
--as admin map add Payroll Auditor erin
--as admin map add Payroll Temp contractors --group
--as admin acl set T PAY salaries --acd Payroll --grant Clerk=Rd,Up --grant Auditor=Rd --deny Temp=Up
--as admin acl set T PAY bonus --acd Payroll --default-mask Rd --grant Clerk=Rd,Up --deny Temp=Rd
--as admin acl set V PAYX bonus --acd Payroll --grant Auditor=Rd,Ex
--as admin acl set T PA_ odd --acd Payroll --grant Clerk=De
--as admin state set --access on
)";

// Fixture that loads kPolicy into a fresh directory before each test.
class ReviewCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // Ok requires every line of the policy to succeed.
    Ok({"run", "-"}, kPolicy);
  }

  // The mask `check` reports for each identity line (words before "check", e.g. "--as bob
  // --group g"), asked in one `run`, in the order given.
  std::vector<int64_t> CheckedMasks(const std::vector<std::string>& identities,
                                    const std::string& object) const {
    // One line per identity, each asking `check OBJECT Rd`.
    std::string script;
    for (const std::string& identity : identities) script += identity + " check " + object + " Rd\n";
    // --keep-going lets a failing line leave the later masks in place. Status 1 is accepted
    // because some identities are refused Rd.
    const CliResult result = Run({"--json", "run", "--keep-going", "-"}, script);
    EXPECT_LE(result.exit_code, 1) << result.err << result.out;
    std::vector<int64_t> masks;
    size_t start = 0;
    while (start < result.out.size()) {
      const size_t end = result.out.find('\n', start);
      const Json document = *Json::Parse(result.out.substr(start, end - start));
      start = end + 1;
      // Each document except the final one carries "line"; the totals are skipped.
      if (document.Get("line") == nullptr) continue;  // the totals
      masks.push_back(At(At(At(document, "result"), "mask"), "mask").as_number());
    }
    return masks;
  }
};

TEST_F(ReviewCliTest, WhoListsEveryoneAndAgreesWithCheck) {
  struct Case {
    const char* type;
    const char* name;
  };
  // Each of the two ACLs is checked row by row against `check`.
  for (const Case c : {Case{"T", "salaries"}, Case{"T", "bonus"}}) {
    SCOPED_TRACE(c.name);
    const Json who = OkJson({"--as", "admin", "who", c.type, "PAY", c.name});
    EXPECT_EQ(At(At(who, "acl"), "Owner").as_string(), "admin");
    EXPECT_EQ(At(At(who, "acl"), "ACDName").as_string(), "Payroll");
    std::vector<std::string> identities;
    std::vector<int64_t> shown;
    std::vector<std::string> kinds;
    for (const Json& row : At(who, "access").as_array()) {
      const std::string kind = At(row, "kind").as_string();
      const std::string name = At(row, "name").as_string();
      kinds.push_back(kind + " " + name);
      shown.push_back(At(At(row, "mask"), "mask").as_number());
      // A group's member and anyone else: a principal that no mapping names.
      if (kind == "group") {
        identities.push_back("--as nobody --group " + name);
      } else if (kind == "others") {
        identities.push_back("--as nobody");
      } else {
        identities.push_back("--as " + name);
      }
    }
    // The owner comes first and admin appears again as a principal. Each mapped principal and the
    // group get a row, and "others" covers anyone no mapping names.
    const std::vector<std::string> expected_rows = {
        "owner admin",    "principal admin", "principal alice",   "principal bob",
        "principal dave", "principal erin",  "group contractors", "others (anyone else)"};
    EXPECT_EQ(kinds, expected_rows);
    // Row by row, the mask `who` shows must equal what `check` reports for that identity.
    EXPECT_EQ(shown, CheckedMasks(identities, std::string(c.type) + " PAY " + c.name));
  }
  // The masks themselves, so that an agreement of two wrong answers shows too.
  const Json salaries = OkJson({"--as", "admin", "who", "T", "PAY", "salaries"});
  const Json::Array& rows = At(salaries, "access").as_array();
  // In row order: alice, dave and erin share one mask, since erin also holds Clerk. bob's differs.
  // contractors and others get 0x00 on salaries.
  const int64_t expected[] = {0x71, 0x71, 0x03, 0x01, 0x03, 0x03, 0x00, 0x00};
  ASSERT_EQ(rows.size(), std::size(expected));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(At(At(rows[i], "mask"), "mask").as_number(), expected[i]) << At(rows[i], "name").as_string();
  }
  // erin's row, the sixth, lists both her roles.
  EXPECT_EQ(At(rows[5], "roles").as_array().size(), 2u) << "erin holds Clerk and Auditor";

  const CliResult text = Ok({"--as", "admin", "who", "T", "PAY", "bonus"});
  EXPECT_NE(text.out.find("Who may do what on T PAY.bonus: ACD Payroll, owner admin, default mask Rd\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("others     (anyone else)  -"), std::string::npos) << text.out;
}

// For each identity, every object `reach` lists must carry the mask `check` gives for it.
TEST_F(ReviewCliTest, ReachListsEveryObjectWithAnACLAndAgreesWithCheck) {
  struct Case {
    std::vector<std::string> identity;  // as reach takes it
    std::string check_identity;         // as a script line gives it
  };
  const Case cases[] = {
      {{"bob"}, "--as bob"},
      {{"erin"}, "--as erin"},
      {{"dave", "--group", "contractors"}, "--as dave --group contractors"},
      {{"nobody"}, "--as nobody"},
      {{"admin"}, "--as admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check_identity);
    std::vector<std::string> args = {"--as", "admin", "reach"};
    args.insert(args.end(), c.identity.begin(), c.identity.end());
    const Json reach = OkJson(args);
    const Json::Array& objects = At(reach, "objects").as_array();
    // The four ACLs of the policy plus one entry for each of the ACDs (Default) and Payroll under
    // S_QRX_ACD.
    ASSERT_EQ(objects.size(), 6u) << "four objects and the two ACDs";
    std::vector<std::string> checks;
    std::vector<int64_t> shown;
    for (const Json& object : objects) {
      checks.push_back(At(object, "ObjectType").as_string() + " " + At(object, "Prefix").as_string() + " " +
                       At(object, "Name").as_string());
      shown.push_back(At(At(object, "mask"), "mask").as_number());
    }
    std::vector<int64_t> checked;
    for (const std::string& object : checks) {
      // Each object is checked in its own `run`; .at(0) takes its single mask.
      checked.push_back(CheckedMasks({c.check_identity}, object).at(0));
    }
    EXPECT_EQ(shown, checked);
  }
}

TEST_F(ReviewCliTest, ReachFiltersByExactPrefixAndType) {
  struct Case {
    std::vector<std::string> filter;
    std::vector<std::string> names;  // "TYPE PREFIX.NAME" in the directory's order
  };
  // Prefixes match exactly: '_' and '%' are literal characters. The type and prefix filters
  // combine, so T with PAYX finds nothing.
  const Case cases[] = {
      {{"--prefix", "PAY"}, {"T PAY.bonus", "T PAY.salaries"}},
      {{"--prefix", "PA_"}, {"T PA_.odd"}},  // '_' is an underscore, not any character
      {{"--prefix", "PA%"}, {}},             // nor '%' any text
      {{"--prefix", "PAYX"}, {"V PAYX.bonus"}},
      {{"--type", "V"}, {"V PAYX.bonus"}},
      {{"--type", "T", "--prefix", "PAYX"}, {}},
      {{"--prefix", "S_QRX_ACD"}, {"+ S_QRX_ACD.(Default)", "+ S_QRX_ACD.Payroll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.back());
    // Every filter is applied to reach for bob, as admin.
    std::vector<std::string> args = {"--as", "admin", "reach", "bob"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    const Json reach = OkJson(args);
    std::vector<std::string> names;
    for (const Json& object : At(reach, "objects").as_array()) {
      names.push_back(At(object, "ObjectType").as_string() + " " + At(object, "Prefix").as_string() + "." +
                      At(object, "Name").as_string());
    }
    EXPECT_EQ(names, c.names);
  }
  const CliResult text = Ok({"--as", "admin", "reach", "erin", "--prefix", "PAY"});
  EXPECT_NE(text.out.find("What erin may do on 2 objects with an ACL\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("T     PAY     salaries  Payroll  Rd,Up\n"), std::string::npos) << text.out;
}

// With no ACL, or with access security off, every row carries 0x7F, the mask this test pairs with
// "every right is granted".
TEST_F(ReviewCliTest, WithoutAnACLOrWithAccessSecurityOffEveryoneHoldsEverything) {
  // "salary" names no ACL, so `who` gives a reason, no "acl" member and a single row.
  const Json none = OkJson({"--as", "admin", "who", "T", "PAY", "salary"});
  EXPECT_EQ(At(none, "reason").as_string(), "no ACL protects T PAY.salary: every right is granted");
  EXPECT_EQ(none.Get("acl"), nullptr);
  const Json::Array& rows = At(none, "access").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(At(At(rows[0], "mask"), "mask").as_number(), 0x7F);

  Ok({"--as", "admin", "state", "set", "--access", "off"});
  const Json off = OkJson({"--as", "admin", "who", "T", "PAY", "salaries"});
  EXPECT_EQ(At(off, "reason").as_string(), "access security is off: every right is granted");
  for (const Json& row : At(off, "access").as_array()) {
    EXPECT_EQ(At(At(row, "mask"), "mask").as_number(), 0x7F) << At(row, "name").as_string();
  }
  // bob, who is refused `who` while access security is on, may read `reach` once it is off.
  const Json reach = OkJson({"--as", "bob", "reach", "nobody", "--prefix", "PAY"});
  EXPECT_EQ(At(reach, "reason").as_string(), "access security is off: every right is granted");
  for (const Json& object : At(reach, "objects").as_array()) {
    EXPECT_EQ(At(At(object, "mask"), "mask").as_number(), 0x7F) << At(object, "Name").as_string();
  }
}

// Each case needs a fixed status and message. Standard output must stay empty, so no partial
// answer is printed.
TEST_F(ReviewCliTest, RefusesBadWordsAndReadersWithoutTheRight) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  const Case cases[] = {
      {{"--as", "bob", "who", "T", "PAY", "salaries"}, 3, "SECERR_ACCESS_DENIED"},  // bob lacks AR
      {{"--as", "admin", "who", "%", "PAY", "salaries"}, 2, "TYPE '%' stands for any type"},
      {{"--as", "admin", "who", "T", "PAY"}, 2, "who"},
      {{"--as", "admin", "reach", ""}, 2, "PRINCIPAL is empty"},
      {{"--as", "admin", "reach", "bob", "--type", "%"}, 2, "--type '%' stands for any type"},
      {{"--as", "admin", "reach", "bob", "--type", "TT"}, 2, "--type is one printable character"},
      {{"--as", "admin", "reach", "bob", "--prefix", ""}, 2, "--prefix is empty"},
      {{"--as", "admin", "reach", "bob", "--prefix", "THIRTEEN_CHAR"}, 2, "--prefix"},
      {{"--as", "admin", "reach", "bob", "--group", ""}, 2, "--group needs a non-empty name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CliResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << "nothing half-written";
  }
}

}  // namespace
}  // namespace qx7sec::testing
