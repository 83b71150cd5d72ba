// What an administrator sees of the component's promise that no principal without rights takes
// anything: with access security on, a creator whose name cannot own an ACL gets no ACD, an ACL
// stored ahead of `acd create` gives its author nothing, and names that the directory would read
// as patterns each answer from their own ACL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

class TakeoverCliTest : public CliTest {
 protected:
  // Payroll with the role Clerk (alice), access security on, privileges on (anyone may create an
  // ACD).
  void SetUpPayroll() const {
    InitAsAdmin();
    Ok({"--as", "admin", "acd", "create", "Payroll"});
    Ok({"--as", "admin", "role", "add", "Payroll", "Clerk"});
    Ok({"--as", "admin", "map", "add", "Payroll", "Clerk", "alice"});
    Ok({"--as", "admin", "state", "set", "--access", "on", "--privileges", "on"});
  }
  std::vector<std::string> ACDs() const {
    std::vector<std::string> names;
    const qx7cli::Json listed = OkJson({"--as", "admin", "acd", "list"});
    if (!listed.is_array()) return names;
    for (const qx7cli::Json& acd : listed.as_array()) names.push_back(At(acd, "Name").as_string());
    return names;
  }
};

TEST_F(TakeoverCliTest, ACreatorWhoseNameCannotOwnAnACLGetsNoACD) {
  SetUpPayroll();
  const qx7cli::Json error =
      ComponentError({"--as", "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456\\alice", "acd", "create", "Secret"});
  EXPECT_EQ(At(error, "name").as_string(), "SECERR_INVALID_OWNER");
  EXPECT_EQ(ACDs(), (std::vector<std::string>{"(Default)", "Payroll"}));
  EXPECT_EQ(Run({"--as", "mallory", "acd", "delete", "Secret"}).exit_code, 3);
}

TEST_F(TakeoverCliTest, AnACLStoredAheadOfAnACDGivesItsAuthorNothing) {
  SetUpPayroll();
  Ok({"--as", "mallory", "acl", "set", "+", "S_QRX_ACD", "Future", "--owner", "mallory", "--default-mask",
      "all"});
  Ok({"--as", "admin", "acd", "create", "Future"});
  const CliResult mask = Ok({"--as", "mallory", "--json", "mask", "+", "S_QRX_ACD", "Future"});
  EXPECT_EQ(At(At(mask.Json(), "mask"), "mask").as_number(), 0) << mask.out;
  EXPECT_EQ(Run({"--as", "mallory", "acd", "delete", "Future"}).exit_code, 3);
  EXPECT_EQ(ACDs(), (std::vector<std::string>{"(Default)", "Future", "Payroll"}));
}

TEST_F(TakeoverCliTest, NamesThatLookLikePatternsAnswerFromTheirOwnACL) {
  SetUpPayroll();
  Ok({"--as", "admin", "acl", "set", "T", "PAY", "AB", "--acd", "Payroll", "--grant", "Clerk=Rd"});
  Ok({"--as", "admin", "acl", "set", "T", "PAY", "A?B", "--acd", "Payroll", "--default-mask", "none"});
  EXPECT_EQ(Run({"--as", "alice", "check", "T", "PAY", "AB", "Rd"}).exit_code, 0);
  EXPECT_EQ(Run({"--as", "alice", "check", "T", "PAY", "A?B", "Rd"}).exit_code, 1);
  EXPECT_EQ(Run({"--as", "alice", "check", "T", "PAY", "A%", "Rd"}).exit_code, 0) << "no ACL: every right";
}

}  // namespace
}  // namespace qx7sec::testing
