// check, mask, why and run on a small payroll policy: Clerk (alice, dave) may read and update
// the salaries, Auditor (bob) may read them, Temp (the group contractors) may never update them;
// admin owns the ACL.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "testing/postgres_scratch.h"
#include "tests/store_param.h"
#include "tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

using qx7cli::Json;
using namespace std::chrono_literals;

constexpr const char* kPolicy = R"(# the payroll policy
--as admin init
--as admin acd create Payroll --desc "Payroll department"
--as admin role add Payroll Clerk
--as admin role add Payroll Auditor
--as admin role add Payroll Temp
--as admin map add Payroll Clerk alice
--as admin map add Payroll Clerk dave
--as admin map add Payroll Auditor bob
--as admin map add Payroll Temp contractors --group
--as admin acl set T PAY salaries --acd Payroll --grant Clerk=Rd,Up --grant Auditor=Rd --deny Temp=Up
--as admin state set --access on
)";

class CheckCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    Ok({"run", "-"}, kPolicy);
  }
};

TEST_F(CheckCliTest, CheckExitsZeroWhenGrantedAndOneWhenDenied) {
  struct Case {
    std::vector<std::string> identity;
    const char* mask;
    int exit_code;
    int64_t held;
  };
  const Case cases[] = {
      {{"--as", "alice"}, "Rd,Up", 0, 0x03},
      {{"--as", "bob"}, "Rd", 0, 0x01},
      {{"--as", "bob"}, "Up", 1, 0x01},
      {{"--as", "dave", "--group", "contractors"}, "Up", 1, 0x01},  // the deny wins
      {{"--as", "carol"}, "Rd", 1, 0x00},
      {{"--as", "carol", "--privileged-token"}, "Rd,AR", 0, 0x11},
      {{"--as", "admin"}, "AR,AU,AD", 0, 0x71},  // the owner
      {{"--as", "carol"}, "0x40", 1, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity[1] + " " + c.mask);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.identity.begin(), c.identity.end());
    args.insert(args.end(), {"check", "T", "PAY", "salaries", c.mask});
    const CliResult result = Run(args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    const Json document = result.Json();
    EXPECT_EQ(At(document, "granted").as_bool(), c.exit_code == 0);
    EXPECT_EQ(At(At(document, "mask"), "mask").as_number(), c.held);
  }
  const CliResult text = Run({"--as", "bob", "check", "T", "PAY", "salaries", "Rd,Up"});
  EXPECT_EQ(text.out, "denied: bob may not Rd,Up on T PAY.salaries (holds Rd; missing Up)\n");
}

TEST_F(CheckCliTest, MaskShowsTheHeldRightsAndObjectsWithoutACLAreOpen) {
  const Json clerk = OkJson({"--as", "alice", "mask", "T", "PAY", "salaries"});
  EXPECT_EQ(At(At(clerk, "mask"), "letters").as_string(), "Rd,Up");
  const Json open = OkJson({"--as", "carol", "mask", "T", "PAY", "unprotected"});
  EXPECT_EQ(At(At(open, "mask"), "mask").as_number(), 0x7F);
}

TEST_F(CheckCliTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"check", "T", "PAY", "salaries", "none"}, "MASK asks for no right"},
      {{"check", "T", "PAY", "salaries", "Rx"}, "unknown right 'Rx'"},
      {{"check", "TT", "PAY", "salaries", "Rd"}, "TYPE is one printable character"},
      {{"check", "%", "PAY", "salaries", "Rd"}, "TYPE '%'"},
      {{"check", "T", "PAYROLL-TABLES", "salaries", "Rd"}, "PREFIX has 14 characters; at most 12 characters"},
      {{"check", "T", "PAY", "salaries"}, "missing operands"},
      {{"why", "T", "PAY", "salaries", "Rd", "extra"}, "unexpected operand 'extra'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CliResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST_F(CheckCliTest, WhyNamesTheRolesAndTheDenyThatTookTheRightAway) {
  const Json why = OkJson({"--as", "dave", "--group", "contractors", "why", "T", "PAY", "salaries", "Rd,Up"});
  EXPECT_EQ(At(At(why, "result"), "letters").as_string(), "Rd");
  EXPECT_FALSE(At(why, "granted").as_bool());
  const Json& acl = At(why, "acl");
  EXPECT_EQ(At(acl, "ACDName").as_string(), "Payroll");
  EXPECT_EQ(At(acl, "Owner").as_string(), "admin");
  // dave lacks AR: he learns the entries that decided his own mask, not the ACL's other entries.
  EXPECT_EQ(acl.Get("entries"), nullptr);
  EXPECT_NE(acl.Get("entries_hidden"), nullptr);
  EXPECT_EQ(
      At(At(OkJson({"--as", "admin", "why", "T", "PAY", "salaries"}), "acl"), "entries").as_array().size(),
      3u);

  std::vector<std::string> roles;
  for (const Json& role : At(why, "roles").as_array()) {
    roles.push_back(At(role, "Role").as_string() + " via " + At(role, "via").as_string());
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"Clerk via dave", "Temp via contractors"}));

  std::vector<std::string> steps;
  for (const Json& step : At(why, "steps").as_array()) {
    steps.push_back(At(step, "kind").as_string() + " " + At(step, "source").as_string() + " " +
                    At(At(step, "mask"), "letters").as_string());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"deny Temp Up", "grant Clerk Rd,Up"}));
  ASSERT_EQ(At(why, "denied_by").as_array().size(), 1u);
  EXPECT_EQ(At(At(why, "denied_by").as_array()[0], "source").as_string(), "Temp");

  const CliResult text =
      Ok({"--as", "dave", "--group", "contractors", "why", "T", "PAY", "salaries", "Rd,Up"});
  EXPECT_NE(text.out.find("taken away by the deny entry for role Temp (Up)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Temp   contractors"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("Auditor"), std::string::npos) << "an entry of a role dave does not hold\n"
                                                         << text.out;
  EXPECT_NE(text.out.find("shown to holders of AR"), std::string::npos) << text.out;
}

TEST_F(CheckCliTest, WhyShowsOwnerPrivilegedDefaultAndOpenAnswers) {
  const Json owner = OkJson({"--as", "admin", "why", "T", "PAY", "salaries"});
  bool owner_step = false;
  for (const Json& step : At(owner, "steps").as_array())
    owner_step |= At(step, "kind").as_string() == "owner";
  EXPECT_TRUE(owner_step);
  EXPECT_EQ(At(At(owner, "result"), "mask").as_number(), 0x71);
  ASSERT_EQ(At(owner, "roles").as_array().size(), 1u) << "admin created Payroll";
  EXPECT_EQ(At(At(owner, "roles").as_array()[0], "Role").as_string(), "Zelto Administrator");

  const Json privileged = OkJson({"--as", "carol", "--privileged-token", "why", "T", "PAY", "salaries"});
  EXPECT_TRUE(At(privileged, "privileged").as_bool());
  EXPECT_EQ(At(At(privileged, "result"), "mask").as_number(), 0x11);

  Ok({"--as", "admin", "acl", "set", "T", "PAY", "salaries", "--default-mask", "Ex"});
  const Json fallback = OkJson({"--as", "carol", "why", "T", "PAY", "salaries"});
  ASSERT_EQ(At(fallback, "steps").as_array().size(), 1u);
  EXPECT_EQ(At(At(fallback, "steps").as_array()[0], "kind").as_string(), "default");
  EXPECT_EQ(At(At(fallback, "result"), "letters").as_string(), "Ex");

  EXPECT_EQ(At(OkJson({"--as", "carol", "why", "T", "PAY", "unprotected"}), "all_allowed").as_string(),
            "No ACL");
  Ok({"--as", "admin", "state", "set", "--access", "off"});
  EXPECT_EQ(At(OkJson({"--as", "carol", "why", "T", "PAY", "salaries"}), "all_allowed").as_string(),
            "Access Security disabled");
}

TEST_F(CheckCliTest, WhyShowsOwnersAndNamesWithBlanksAndDigitsWhole) {
  Ok({"--as", "admin", "map", "add", "Payroll", "Clerk", "Room 7 desk"});
  Ok({"--as", "admin", "map", "add", "Payroll", "Temp", "night via 2", "--group"});
  Ok({"--as", "admin", "acl", "set", "T", "PAY", "salaries", "--owner", "CN=Room 101"});

  const std::vector<std::string> why = {"--as", "Room 7 desk", "--group", "night via 2",
                                        "why",  "T",           "PAY",     "salaries"};
  const Json document = OkJson(why);
  EXPECT_EQ(At(At(document, "acl"), "Owner").as_string(), "CN=Room 101");
  std::vector<std::string> roles;
  for (const Json& role : At(document, "roles").as_array()) {
    roles.push_back(At(role, "Role").as_string() + "|" + At(role, "via").as_string());
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"Clerk|Room 7 desk", "Temp|night via 2"}));

  const CliResult text = Ok(why);
  EXPECT_NE(text.out.find(", owner CN=Room 101\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Room 7 desk\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("night via 2\n"), std::string::npos) << text.out;
}

TEST_F(CheckCliTest, RunSharesOneProcessAndStopsAtTheFirstFailure) {
  const std::string script =
      "# checks\n"
      "--as alice check T PAY salaries Up\n"
      "--as bob check T PAY salaries Up   # denied: an answer, not a failure\n"
      "acd show NoSuchACD\n"
      "--as alice check T PAY salaries Rd\n";
  const CliResult stopped = Run({"--json", "run", "-"}, script);
  EXPECT_EQ(stopped.exit_code, 3);
  std::vector<Json> lines = stopped.JsonLines();
  ASSERT_EQ(lines.size(), 4u) << "three lines ran, then the totals";
  const Json summary = At(lines.back(), "totals");
  lines.pop_back();
  EXPECT_EQ(At(summary, "ran").as_number(), 3);
  EXPECT_EQ(At(summary, "denied").as_number(), 1);
  EXPECT_EQ(At(summary, "stopped_at").as_number(), 4);
  EXPECT_EQ(At(lines[1], "line").as_number(), 3);
  EXPECT_EQ(At(lines[1], "exit").as_number(), 1);
  EXPECT_EQ(At(At(At(lines[2], "result"), "error"), "name").as_string(), "SECERR_NOT_FOUND");

  const CliResult kept = Run({"run", "--keep-going", "-"}, script);
  EXPECT_EQ(kept.exit_code, 3);
  EXPECT_NE(kept.out.find("granted: alice may Rd"), std::string::npos) << kept.out;
  EXPECT_NE(kept.err.find("line 4 failed (exit 3)"), std::string::npos) << kept.err;

  const CliResult denied_only = Run({"run", "-"}, "--as bob check T PAY salaries Up\n");
  EXPECT_EQ(denied_only.exit_code, 1);

  for (const char* bad : {"run other.txt\n", "check 'T PAY\n", "--dir x state\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Run({"run", "-"}, bad).exit_code, 2);
  }
  EXPECT_EQ(Run({"run", "missing.txt"}).exit_code, 2);
}

TEST_F(CheckCliTest, RunSeesChangesMadeEarlierInTheScript) {
  // bob's token has cached his mask when admin grants Auditor the update right; the next check
  // must see the new ACL.
  const CliResult result = Run({"run", "-"},
                               "--as bob check T PAY salaries Up\n"
                               "--as admin acl set T PAY salaries --grant Auditor=Rd,Up\n"
                               "--as bob check T PAY salaries Up\n");
  EXPECT_EQ(result.exit_code, 1) << "the first check was denied";
  EXPECT_NE(result.out.find("granted: bob may Up"), std::string::npos) << result.out;
}

// An access review asks as many identities as it likes in one script: the tool keeps a bounded
// pool of tokens (the component's handle table holds 32 handles), and an identity whose token
// left the pool gets a new one with the same answers.
TEST_F(CheckCliTest, AReviewOfManyIdentitiesRunsInOneScript) {
  std::string script;
  std::vector<std::pair<std::string, int>> expected;  // who, and the line's exit code
  for (int k = 0; k < 120; ++k) {
    const std::string who = k % 10 == 0 ? "alice" : "user" + std::to_string(k);
    script += "--as " + who + " check T PAY salaries Rd\n";
    expected.emplace_back(who, who == "alice" ? 0 : 1);
  }
  const CliResult result = Run({"--json", "run", "--keep-going", "-"}, script);
  EXPECT_EQ(result.exit_code, 1) << "denied checks, and no failed line\n" << result.err;
  std::vector<Json> lines = result.JsonLines();
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(At(At(lines.back(), "totals"), "ran").as_number(), 120);
  lines.pop_back();
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(At(lines[k], "exit").as_number(), expected[k].second)
        << expected[k].first << " on line " << k + 1;
  }
}

// Without --as the operating-system user acts, on the command line and on every script line that
// names no one; --as, before or after the command or at the start of a line, wins.
TEST_F(CheckCliTest, WithoutAsTheOperatingSystemUserActs) {
  const passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  const std::string user = entry->pw_name;
  const std::string denied = "denied: " + user + " may not Rd on T PAY.salaries (holds none; missing Rd)\n";
  const struct {
    std::vector<std::string> args;
    std::string script;
    std::string out;
  } kCases[] = {
      {{"check", "T", "PAY", "salaries", "Rd"}, "", denied},
      {{"check", "T", "PAY", "salaries", "Rd", "--as", "bob"}, "", "granted: bob may Rd on T PAY.salaries\n"},
      {{"run", "-"},
       "check T PAY salaries Rd\n--as bob check T PAY salaries Rd\ncheck T PAY salaries Rd\n",
       "line 1: " + denied + "line 2: granted: bob may Rd on T PAY.salaries\nline 3: " + denied},
      {{"--as", "alice", "run", "-"},
       "check T PAY salaries Rd\n",
       "line 1: granted: alice may Rd on T PAY.salaries\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script.empty() ? c.args.back() : c.script);
    EXPECT_EQ(Run(c.args, c.script).out, c.out);
  }
}

// A check that no ACL decides keeps the component's answer and exit code, and says why: a
// mistyped name or a type in the wrong case must not read as a right that someone gave.
TEST_F(CheckCliTest, AGrantWithoutAnACLSaysWhy) {
  const CliResult typo = Ok({"--as", "bob", "check", "T", "PAY", "salary", "Up"});
  EXPECT_NE(
      typo.out.find("granted: bob may Up on T PAY.salary\n  no ACL protects T PAY.salary: every right is "
                    "granted"),
      std::string::npos)
      << typo.out;
  const Json lower = OkJson({"--as", "bob", "check", "t", "PAY", "salaries", "Up"});
  EXPECT_EQ(At(lower, "reason").as_string(), "no ACL protects t PAY.salaries: every right is granted");
  const Json decided = OkJson({"--as", "alice", "check", "T", "PAY", "salaries", "Up"});
  for (const auto& [name, value] : decided.as_object()) EXPECT_NE(name, "reason") << "an ACL decided";
  // mask says the same: every right held, and why.
  EXPECT_NE(Ok({"--as", "bob", "mask", "T", "PAY", "salary"})
                .out.find("\n  no ACL protects T PAY.salary: every right is granted\n"),
            std::string::npos);
  const Json held = OkJson({"--as", "alice", "mask", "T", "PAY", "salaries"});
  for (const auto& [name, value] : held.as_object()) EXPECT_NE(name, "reason") << "an ACL decided";

  Ok({"--as", "admin", "state", "set", "--access", "off"});
  const Json off = OkJson({"--as", "bob", "check", "T", "PAY", "salaries", "Up"});
  EXPECT_EQ(At(off, "reason").as_string(), "access security is off: every right is granted");
  EXPECT_EQ(At(OkJson({"--as", "bob", "mask", "T", "PAY", "salaries"}), "reason").as_string(),
            "access security is off: every right is granted");
}

// A run works the reason out once per token and object, and again after a write: here its own
// write turns access security off between two checks of the same object by the same principal.
TEST_F(CheckCliTest, ARunSaysWhyAsItIsNow) {
  const CliResult result = Run({"--json", "run", "-"},
                               "--as bob check T PAY salary Up\n"
                               "--as bob check T PAY salary Up\n"
                               "--as admin state set --access off\n"
                               "--as bob check T PAY salary Up\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<Json> lines = result.JsonLines();
  ASSERT_EQ(lines.size(), 5u) << "four lines ran, then the totals";
  std::vector<std::string> reasons;
  for (const size_t k : {0, 1, 3}) reasons.push_back(At(At(lines[k], "result"), "reason").as_string());
  const std::vector<std::string> expected = {"no ACL protects T PAY.salary: every right is granted",
                                             "no ACL protects T PAY.salary: every right is granted",
                                             "access security is off: every right is granted"};
  EXPECT_EQ(reasons, expected);
}

// A run that lasts learns of the writes of other processes: a right taken away by another qx7sec
// is denied on the run's next line, since the run makes its tokens anew when the directory changed.
// On the directory file, and on a PostgreSQL directory named by QX7SEC_DIR.
class RunSeesOtherWritersTest : public CheckCliTest, public ::testing::WithParamInterface<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::kPostgres) {
      scratch_.emplace();
      if (!scratch_->ready()) GTEST_SKIP() << scratch_->why_not();
      setenv("QX7SEC_DIR", scratch_->uri().c_str(), 1);
    }
    CheckCliTest::SetUp();
  }
  void TearDown() override {
    unsetenv("QX7SEC_DIR");
    CheckCliTest::TearDown();
  }

 private:
  std::optional<testbed::PostgresScratch> scratch_;
};
QX7_ON_EACH_STORE(RunSeesOtherWritersTest);

TEST_P(RunSeesOtherWritersTest, ARightTakenAwayIsDeniedOnTheNextLine) {
  Conversation tool({"--json", "--as", "bob", "run", "-"}, folder());
  tool.Send("check T PAY salaries Rd\n");
  ASSERT_TRUE(tool.Await("\"granted\":true", 20s)) << tool.output();
  Ok({"--as", "admin", "map", "remove", "Payroll", "Auditor", "bob"});
  // The other process's commit is in; its signal may take a moment to arrive (a notification
  // from the server), so the check is asked again a few times.
  bool denied = false;
  for (int attempt = 0; attempt < 20 && !denied; ++attempt) {
    tool.Send("check T PAY salaries Rd\n");
    denied = tool.Await("\"granted\":false", 1s);
  }
  EXPECT_TRUE(denied) << tool.output();
  EXPECT_EQ(tool.Finish(20s), 1) << "a run with a denied check exits 1";
}

}  // namespace
}  // namespace qx7sec::testing
