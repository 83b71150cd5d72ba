// Storing an opened ACD under another name copies the ACL of the ACD opened. The caller may first
// map itself to any role in the handle (the administrator role among them), so that the copy's
// entries give it their rights on the new ACD: without AR on the ACD opened, the copy would let
// it read that ACL. The store needs AR there, under a new name and onto another stored ACD alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/access/acl_steps.h"
#include "tests/stored_rows.h"

namespace qx7sec::testing {
namespace {

constexpr char16_t kClerk[] = u"DOM\\clerk";
constexpr char16_t kAdministratorRole[] = u"Zelto Administrator";
constexpr SEC_AccessMask kAll = SEC_ACCESS_ALL;
constexpr SEC_AccessMask kRd = SEC_ACCESS_READ;
constexpr SEC_AccessMask kAR = SEC_ACCESS_ACL_READ;

struct CopyCase {
  const char* label;
  const char16_t* target;     // the name the clerk stores Payroll under
  SEC_AccessMask on_payroll;  // what the clerk's role holds on Payroll's ACL
  SEC_RC code;                // of the store
  SEC_RC read_after;          // of the clerk's SecOpenACL of the target's ACL afterwards
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }

// Payroll (admin's, roles Clerk, Auditor, Boss) with an ACL that gives its administrators every
// right and Clerk what the case says; Sales, where DOM\clerk holds Up and AU through its role
// Clerk; everyone holds Up on the default ACD. Access security on, privilege security off.
class ACDCopyRightsTest : public ACLTest, public ::testing::WithParamInterface<CopyCase> {
 protected:
  void SetUp() override {
    ACLTest::SetUp();
    if (HasFatalFailure()) return;
    MakePayrollACD();
    const policy::Policy p = policy();
    ASSERT_EQ(p.PutACL(admin_, ACDKey(u"Payroll"), u"Payroll", kAdmin,
                       {{kAdministratorRole, kAll}, {u"Clerk", GetParam().on_payroll}}),
              0);
    ASSERT_EQ(p.PutACD(admin_, u"Sales", {{.name = u"Clerk", .principals = {kClerk}}}), 0);
    ASSERT_EQ(p.PutACL(admin_, ACDKey(u"Sales"), u"Sales", kAdmin,
                       {{kAdministratorRole, kAll}, {u"Clerk", SEC_ACCESS_UPDATE | SEC_ACCESS_ACL_UPDATE}}),
              0);
    ASSERT_EQ(p.PutACL(admin_, ACDKey(u"(Default)"), u"(Default)", kAdmin, {{kAdministratorRole, kAll}},
                       SEC_ACCESS_UPDATE),
              0);
    SetSwitches(/*access=*/true, /*privilege=*/false);
  }

  static policy::ObjectName ACDKey(std::u16string_view name) {
    return {'+', u"S_QRX_ACD", std::u16string(name)};
  }

  // Opens the ACL of the ACD `name` as a fresh token of the clerk; on success its owner and
  // grants land in the outputs.
  SEC_RC OpenACDsACL(std::u16string_view name, std::u16string* owner = nullptr,
                     std::vector<Ace>* grants = nullptr) {
    const SEC_Token clerk = CreateToken(kClerk);
    SEC_ACLData acl = ACLRecord('+', u"S_QRX_ACD", name);
    SEC_Handle handle = 0;
    const SEC_RC rc = OpenACL(clerk, &acl, &handle);
    if (rc == 0) {
      if (owner != nullptr) *owner = acl.Owner;
      if (grants != nullptr) *grants = Entries(handle).first;
      EXPECT_EQ(CloseHandle(handle), 0);
    }
    EXPECT_EQ(policy().DestroyToken(clerk), 0);
    return rc;
  }

  // As the clerk: opens Payroll, maps itself to its administrator role in the handle, and stores
  // the handle under `target`.
  SEC_RC MapSelfAndStoreAs(const char16_t* target) {
    const SEC_Token clerk = CreateToken(kClerk);
    SEC_Handle acd = OpenNamedACD(u"Payroll", clerk);
    const SEC_Handle role = OpenRoleNamed(acd, kAdministratorRole);
    Map(role, kClerk, 1);
    PutRole(role, kAdministratorRole);
    SEC_ACDData record = ACDRecord(target);
    const SEC_RC rc = UpdateACD(acd, &record);
    EXPECT_EQ(CloseHandle(acd), 0);
    EXPECT_EQ(policy().DestroyToken(clerk), 0);
    return rc;
  }
};

const CopyCase kCopyCases[] = {
    {"UnderANewNameWithoutAR", u"Audit", kRd, SECERR_ACCESS_DENIED, SECERR_NOT_FOUND},
    {"OntoAnotherStoredOneWithoutAR", u"Sales", kRd, SECERR_ACCESS_DENIED, SECERR_ACCESS_DENIED},
    {"UnderANewNameWithAR", u"Audit", kRd | kAR, 0, 0},
};

TEST_P(ACDCopyRightsTest, CopyingTheACLOfTheACDOpenedNeedsAROnIt) {
  const CopyCase& c = GetParam();
  const bool allowed = c.code == 0;
  EXPECT_EQ(OpenACDsACL(u"Payroll"), allowed ? 0 : SECERR_ACCESS_DENIED) << "Payroll's own ACL";

  const std::vector<std::string> before = StoredRows(directory_path());
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(MapSelfAndStoreAs(c.target), c.code);
  const std::vector<std::string> changed = ChangedRows(before, StoredRows(directory_path()));

  std::u16string owner;
  std::vector<Ace> grants;
  ASSERT_EQ(OpenACDsACL(c.target, &owner, &grants), c.read_after);
  if (!allowed) {
    EXPECT_EQ(changed, std::vector<std::string>{}) << "a refused store changed the directory";
    return;
  }
  // A reader of Payroll's ACL gets its copy, with Payroll's owner and entries.
  EXPECT_EQ(Narrow(owner), Narrow(kAdmin));
  EXPECT_EQ(grants, (std::vector<Ace>{{kAdministratorRole, kAll}, {u"Clerk", kRd | kAR}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, ACDCopyRightsTest, ::testing::ValuesIn(kCopyCases),
                         [](const ::testing::TestParamInfo<CopyCase>& param) { return param.param.label; });

}  // namespace
}  // namespace qx7sec::testing
