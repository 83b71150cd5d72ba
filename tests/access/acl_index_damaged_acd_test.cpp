// SecIdxACL past a damaged ACD record. The list names each ACL's ACD by reading the ACD's record;
// one ACD record that is damaged (of another kind) must not hide every other ACL, which the scans
// of an administrator (reach, a role or ACD change on the default ACD) walk. The ACLs it governs
// are listed with an empty ACD name; a directory that cannot be read still fails the list. An ACD
// named in the filter is looked up first: one that does not exist lists nothing, and one that
// cannot be looked up (a directory that cannot be read, a damaged record) fails the list.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "access/access.h"
#include "host/faults.h"
#include "tests/access/acl_steps.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;

constexpr char16_t kPrefix[] = u"PAY";

// Payroll and Ghost, each governing one ACL of T PAY, and an ACL under the default ACD; then
// Ghost's own record is replaced by one of another kind (an ACL tree), as a damaged store would.
class ACLIndexDamagedACDTest : public ACLTest {
 protected:
  void SetUp() override {
    ACLTest::SetUp();
    if (HasFatalFailure()) return;
    MakePayrollACD();
    EXPECT_EQ(CloseHandle(CreateACD(u"Ghost")), 0);
    ASSERT_EQ(CreateACL(admin_, 'T', kPrefix, u"salaries", u"Payroll", kAdmin, {}), 1);
    ASSERT_EQ(CreateACL(admin_, 'T', kPrefix, u"haunted", u"Ghost", kAdmin, {}), 1);
    ASSERT_EQ(CreateACL(admin_, 'T', kPrefix, u"plain", u"(Default)", kAdmin, {}), 1);

    const std::vector<DSSSecurityBlock> records = StoredACDRecords(u"Ghost");
    ASSERT_EQ(records.size(), 1u);
    DSSSecurityBlock ghost = records[0];
    std::string text = "ACL 1.0 QXP1;1;R1:1,admin,7f,0,0,0,0,0,0;";
    ghost.data = text.data();
    ghost.data_length = static_cast<uint32_t>(text.size());
    ASSERT_EQ(Directory<DSS_UpdSecFn>(DSS_SLOT_UPD_SEC)(&ghost, nullptr, nullptr), 0);
  }

  // The ACLs of T PAY that SecIdxACL lists without a filter, each with the ACD name it gives.
  std::map<std::u16string, std::u16string> ListedUnderPAY(SEC_RC* rc) {
    SEC_ACLData filter = ACLRecord(0, u"", u"");
    SEC_ACLDataList* list = nullptr;
    HeapGuard heap;
    *rc = IdxACL(admin_, &filter, &list, &heap);
    std::map<std::u16string, std::u16string> listed;
    for (; list != nullptr; list = list->Next) {
      if (list->Data.ObjectType == 'T' && std::u16string_view(list->Data.Prefix) == kPrefix) {
        listed[list->Data.Name] = list->Data.ACDName;
      }
    }
    return listed;
  }
};

TEST_F(ACLIndexDamagedACDTest, ListsEveryACLAndLeavesTheACDNameThatCannotBeToldEmpty) {
  SEC_RC rc = -1;
  const std::map<std::u16string, std::u16string> listed = ListedUnderPAY(&rc);
  EXPECT_EQ(rc, 0);
  const std::map<std::u16string, std::u16string> expected = {
      {u"haunted", u""}, {u"plain", u"(Default)"}, {u"salaries", u"Payroll"}};
  EXPECT_EQ(listed, expected);
  // The ACL of that ACD itself names it by its key, and is listed too.
  SEC_ACLData filter = ACLRecord('+', u"S_QRX_ACD", u"Ghost");
  SEC_ACLDataList* list = nullptr;
  HeapGuard heap;
  ASSERT_EQ(IdxACL(admin_, &filter, &list, &heap), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Narrow(list->Data.ACDName), "Ghost");
}

TEST_F(ACLIndexDamagedACDTest, ADirectoryThatCannotBeReadStillFailsTheList) {
  // The first index is the list itself; every read after it, the ACD names among them, fails.
  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_IDX_SEC, 2, 4711, Fault::Action::kReturnCode, 100});
  SEC_RC rc = -1;
  ListedUnderPAY(&rc);
  EXPECT_EQ(rc, 4711);
  ExpectReport("SecIdxACL", 4, 4711, "SecIntGetACDMapName");
}

TEST_F(ACLIndexDamagedACDTest, AnACDInTheFilterThatCannotBeLookedUpFailsTheList) {
  struct Case {
    const char* what;
    const char16_t* acd;
    bool directory_fails;  // the lookup's read of the directory fails with 4711
    SEC_RC rc;
    std::vector<std::u16string> listed;  // the names of the ACLs of T PAY
  };
  const Case cases[] = {
      {"an ACD", u"Payroll", false, 0, {u"salaries"}},
      {"no such ACD", u"Nobody", false, 0, {}},
      {"a directory that cannot be read", u"Payroll", true, 4711, {}},
      {"a damaged ACD record", u"Ghost", false, SECERR_DSS_DAMAGED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name map forgets every ACD, so that the lookup reads the directory.
    ASSERT_EQ(SecIntInvalidateCache(SEC_PRIVILEGED_TOKEN), 0);
    if (c.directory_fails) {
      Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_IDX_SEC, 1, 4711, Fault::Action::kReturnCode, 1});
    }
    SEC_ACLData filter = ACLRecord('T', kPrefix, u"", c.acd);
    SEC_ACLDataList* list = nullptr;
    HeapGuard heap;
    const SEC_RC rc = IdxACL(admin_, &filter, &list, &heap);
    Faults::Reset();
    EXPECT_EQ(rc, c.rc);
    if (c.rc != 0) ExpectReport("SecIdxACL", 4, c.rc, "SecIntGetACDMapId");
    std::vector<std::u16string> listed;
    for (; list != nullptr; list = list->Next) listed.emplace_back(list->Data.Name);
    EXPECT_EQ(listed, c.listed);
  }
}

}  // namespace
}  // namespace qx7sec::testing
