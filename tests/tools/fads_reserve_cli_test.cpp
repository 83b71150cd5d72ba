// How an administrator reserves the name of a FADS through the tool, and what a creation over an
// ACL stored ahead does: with access security on, `fads create` and `import` refuse a principal
// who could not have changed that ACL and say who holds the name; an administrator takes it over,
// and keeps a reservation of its own. Naming an ACD in an ACL (`acl set --acd`, `fads create
// --acd`) needs Rd on that ACD, and the tool says so in plain words.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

constexpr char kPasswordFile[] = "password.txt";

class FadsReserveCliTest : public CliTest {
 protected:
  // Payroll with the role Clerk (alice); an archive of the FADS PAY.SRC; access security on.
  void SetUp() override {
    CliTest::SetUp();
    InitAsAdmin();
    Ok({"--as", "admin", "acd", "create", "Payroll"});
    Ok({"--as", "admin", "role", "add", "Payroll", "Clerk"});
    Ok({"--as", "admin", "map", "add", "Payroll", "Clerk", "alice"});
    std::ofstream(folder() / kPasswordFile) << "s3cret\n";
    Ok({"--as", "admin", "fads", "create", "PAY.SRC"});
    Ok({"--as", "admin", "export", "PAY.SRC", "src.xml", "--password-file", kPasswordFile});
    Ok({"--as", "admin", "state", "set", "--access", "on"});
  }

  // The stored ACL '*' PAY `name` as the administrator reads it: owner, ACD and default mask.
  std::vector<std::string> ACL(const std::string& name) const {
    const CliResult shown = Run({"--as", "admin", "--json", "acl", "show", "*", "PAY", name});
    if (shown.exit_code != 0) return {"<none>"};
    const qx7cli::Json acl = shown.Json();
    return {At(acl, "Owner").as_string(), At(acl, "ACDName").as_string(),
            At(At(acl, "default_mask"), "letters").as_string()};
  }
  bool Listed(const std::string& name) const {
    return Ok({"--as", "admin", "fads", "list", "PAY"}).out.find(name) != std::string::npos;
  }
};

TEST_F(FadsReserveCliTest, AReservedNameIsCreatedOnlyByWhoeverCouldChangeItsACL) {
  const struct {
    const char* label;
    std::vector<std::string> before;  // run first, as given
    std::vector<std::string> create;  // the creation
    bool created;
    std::vector<std::string> acl;  // owner, ACD, default mask of '*' PAY NAME afterwards
    std::string output;            // a line the creation writes (standard error when refused)
  } kCases[] = {
      {"admin reserves, mallory creates",
       {"--as", "admin", "acl", "set", "*", "PAY", "NAME", "--default-mask", "none"},
       {"--as", "mallory", "fads", "create", "PAY.NAME"},
       false,
       {"admin", "(Default)", "none"},
       "qx7sec: ACL * PAY.NAME, owned by admin, already protects the name PAY.NAME; nothing was created\n"
       "  SecUpdateFADS failed: 0x61A9 SECERR_ALREADY_EXISTS: An ACL already protects the name, owned by "
       "admin\n"
       "  hint: an administrator (Up on the default ACD) or the ACL's owner may create the FADS; its owner "
       "may also remove the ACL (qx7sec acl delete '*' PAY NAME)\n"},
      {"admin reserves, mallory imports",
       {"--as", "admin", "acl", "set", "*", "PAY", "NAME", "--default-mask", "none"},
       {"--as", "mallory", "import", "src.xml", "PAY.NAME", "--password-file", kPasswordFile},
       false,
       {"admin", "(Default)", "none"},
       "An ACL already protects the name, owned by admin"},
      {"admin reserves under Payroll, admin creates",
       {"--as", "admin", "acl", "set", "*", "PAY", "NAME", "--acd", "Payroll", "--grant", "Clerk=Rd"},
       {"--as", "admin", "fads", "create", "PAY.NAME"},
       true,
       {"admin", "Payroll", "none"},
       "created FADS PAY.NAME, governed by ACD Payroll\n"},
      {"mallory squats, admin creates",
       {"--as", "mallory", "acl", "set", "*", "PAY", "NAME", "--default-mask", "all"},
       {"--as", "admin", "fads", "create", "PAY.NAME"},
       true,
       {"admin", "(Default)", "none"},
       "created FADS PAY.NAME, governed by ACD (Default)\n"},
      {"mallory squats, admin imports",
       {"--as", "mallory", "acl", "set", "*", "PAY", "NAME", "--default-mask", "all"},
       {"--as", "admin", "import", "src.xml", "PAY.NAME", "--password-file", kPasswordFile},
       true,
       {"admin", "(Default)", "none"},
       "imported src.xml as PAY.NAME"},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each case on a name of its own: "NAME" in the table stands for it.
    const std::string name = "N" + std::to_string(++round);
    auto named = [&](std::string text) {
      for (size_t at = text.find("NAME"); at != std::string::npos; at = text.find("NAME", at)) {
        text.replace(at, 4, name);
      }
      return text;
    };
    auto all_named = [&](std::vector<std::string> args) {
      for (std::string& arg : args) arg = named(arg);
      return args;
    };
    Ok(all_named(c.before));
    const CliResult created = Run(all_named(c.create));
    EXPECT_EQ(created.exit_code, c.created ? 0 : 3) << created.err;
    EXPECT_NE((c.created ? created.out : created.err).find(named(c.output)), std::string::npos)
        << created.out << created.err;
    EXPECT_EQ(Listed(name), c.created);
    EXPECT_EQ(ACL(name), c.acl);
    const CliResult mask = Ok({"--as", "mallory", "--json", "mask", "*", "PAY", name});
    EXPECT_EQ(At(At(mask.Json(), "mask"), "mask").as_number(), 0) << mask.out;
  }
  // An administrator can always have a reserved name: the ACL goes first, or is taken over.
  Ok({"--as", "admin", "acl", "delete", "*", "PAY", "N1"});
  Ok({"--as", "admin", "fads", "create", "PAY.N1"});
  Ok({"--as", "admin", "fads", "create", "PAY.N2"});
  EXPECT_EQ(ACL("N2"), (std::vector<std::string>{"admin", "(Default)", "none"}));
}

TEST_F(FadsReserveCliTest, TypePlusIsNoWayToReserveAFADSName) {
  const CliResult refused =
      Run({"--as", "admin", "acl", "set", "+", "PAY", "NAME", "--default-mask", "none"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(
      refused.err.find("qx7sec: acl set: an ACL of type '+' protects an ACD: its PREFIX is S_QRX_ACD; to "
                       "reserve the name of a FADS, store the FADS's own ACL, of type '*': acl set '*' "
                       "PAY NAME --default-mask none\n"),
      std::string::npos)
      << refused.err;
  EXPECT_EQ(Run({"--as", "admin", "acl", "show", "+", "PAY", "NAME"}).exit_code, 3) << "nothing was stored";
}

TEST_F(FadsReserveCliTest, NamingAnACDNeedsRdOnIt) {
  const std::string lacks =
      "qx7sec: mallory lacks Rd on ACD Payroll; nothing was changed\n"
      "  %s failed: 0x61AB SECERR_ACCESS_DENIED: an ACL that names ACD Payroll needs Rd on that ACD\n"
      "  hint: an administrator of Payroll can grant Rd to a role mallory holds (qx7sec acl set + S_QRX_ACD "
      "Payroll --grant ROLE=Rd)\n";
  const struct {
    const char* label;
    std::vector<std::string> args;
    const char* operation;
  } kCases[] = {
      {"acl set --acd",
       {"acl", "set", "T", "MAL", "trap", "--acd", "Payroll", "--default-mask", "none"},
       "acl set"},
      {"acl set --acd --force",
       {"acl", "set", "T", "MAL", "trap", "--acd", "Payroll", "--grant", "Clerk=all", "--force"},
       "acl set"},
      {"fads create --acd", {"fads", "create", "PAY.MINE", "--acd", "Payroll"}, "fads create"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"--as", "mallory"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult refused = Run(args);
    EXPECT_EQ(refused.exit_code, 3);
    std::string expected = lacks;
    expected.replace(expected.find("%s"), 2, c.operation);
    EXPECT_EQ(refused.err, expected);
  }
  EXPECT_EQ(Run({"--as", "admin", "acl", "show", "T", "MAL", "trap"}).exit_code, 3);
  EXPECT_FALSE(Listed("MINE"));
  EXPECT_EQ(ACL("MINE"), std::vector<std::string>{"<none>"});
  // An ACL in (Default) needs no right; Rd on Payroll, given to the clerk's role, is enough.
  Ok({"--as", "mallory", "acl", "set", "T", "MAL", "free", "--default-mask", "none"});
  Ok({"--as", "admin", "acl", "set", "+", "S_QRX_ACD", "Payroll", "--grant", "Clerk=Rd"});
  Ok({"--as", "alice", "acl", "set", "T", "ALI", "ok", "--acd", "Payroll"});
  EXPECT_NE(Ok({"--as", "alice", "fads", "create", "PAY.ALICE", "--acd", "Payroll"})
                .out.find("created FADS PAY.ALICE, governed by ACD Payroll"),
            std::string::npos);
}

}  // namespace
}  // namespace qx7sec::testing
