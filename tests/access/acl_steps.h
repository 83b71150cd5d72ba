// The ACL, ACE and access-mask steps of the component's tests, as a mixin of the base fixture
// (tests/fixture.h) beside the definition steps: typed calls of the ACL entry points through the
// function vector, and compound steps that store a whole ACL in one step and read entry chains
// back. ACLTest is the base fixture with security initialized and both kinds of steps.
#ifndef QX7SEC_TESTS_ACCESS_ACL_STEPS_H_
#define QX7SEC_TESTS_ACCESS_ACL_STEPS_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx7sec/function_vector.h"
#include "qx7sec/records.h"
#include "tests/definitions/definition_steps.h"
#include "tests/fixture.h"

namespace qx7sec::testing {

using policy::ACERecord;
using policy::ACLRecord;

// One entry as a test writes or expects it.
struct Ace {
  std::u16string role;
  uint32_t mask;
  bool operator==(const Ace&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Ace& ace) {
  return os << "{" << Narrow(ace.role) << ", " << ace.mask << "}";
}

// Everything one stored ACL holds.
struct ACLSpec {
  std::vector<Ace> grants;
  std::vector<Ace> denials;
  uint32_t default_mask = 0;
};

// REQUIRES: Test derives from ComponentTest, DefinitionSteps<Test> and this.
template <class Test>
class ACLSteps {
 public:
  // ---- Entry points, through the function vector ----
  SEC_RC GetACL(SEC_Token token, SEC_ACLData* acl) {
    return Call<SecGetACLFn>(SEC_SLOT_SecGetACL)(token, acl);
  }
  SEC_RC DeleteACL(SEC_Token token, SEC_ACLData* acl) {
    return Call<SecDeleteACLFn>(SEC_SLOT_SecDeleteACL)(token, acl);
  }
  SEC_RC IdxACL(SEC_Token token, SEC_ACLData* filter, SEC_ACLDataList** list, RDB_MEM_HANDLE* heap) {
    return Call<SecIdxACLFn>(SEC_SLOT_SecIdxACL)(token, filter, list, heap);
  }
  SEC_RC OpenACL(SEC_Token token, SEC_ACLData* acl, SEC_Handle* handle) {
    return Call<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(token, acl, handle);
  }
  SEC_RC UpdateACL(SEC_Handle handle, SEC_ACLData* acl) {
    return Call<SecUpdateACLFn>(SEC_SLOT_SecUpdateACL)(handle, acl);
  }
  SEC_RC GetDefaultMask(SEC_Handle handle, SEC_AccessMask* mask) {
    return Call<SecGetACLDefRoleAccessMaskFn>(SEC_SLOT_SecGetACLDefRoleAccessMask)(handle, mask);
  }
  SEC_RC SetDefaultMask(SEC_Handle handle, SEC_AccessMask mask) {
    return Call<SecSetACLDefRoleAccessMaskFn>(SEC_SLOT_SecSetACLDefRoleAccessMask)(handle, mask);
  }
  SEC_RC GetACE(SEC_Handle handle, SEC_ACEData* ace) {
    return Call<SecGetACEFn>(SEC_SLOT_SecGetACE)(handle, ace);
  }
  SEC_RC UpdateACE(SEC_Handle handle, SEC_ACEData* ace) {
    return Call<SecUpdateACEFn>(SEC_SLOT_SecUpdateACE)(handle, ace);
  }
  SEC_RC DeleteACE(SEC_Handle handle, SEC_ACEData* ace) {
    return Call<SecDeleteACEFn>(SEC_SLOT_SecDeleteACE)(handle, ace);
  }
  SEC_RC IdxACE(SEC_Handle handle, SEC_ACEDataList** grants, SEC_ACEDataList** denials,
                RDB_MEM_HANDLE* heap) {
    return Call<SecIdxACEFn>(SEC_SLOT_SecIdxACE)(handle, grants, denials, heap);
  }
  SEC_RC GetAccessMask(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                       SEC_AccessMask* mask) {
    return Call<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask)(token, type, prefix, name, mask);
  }

  // ---- Compound steps ----

  // The ACD "Payroll", made by the administrator (who holds its "Zelto Administrator" role),
  // with the roles "Clerk" (principal DOM\clerk), "Auditor" (group GRP\audit) and "Boss"
  // (principal DOM\boss).
  void MakePayrollACD() {
    Test& test = static_cast<Test&>(*this);
    const SEC_Handle acd = test.CreateACD(u"Payroll");
    const struct {
      const char16_t* role;
      const char16_t* member;
      uint32_t principal_flag;
    } kRoles[] = {{u"Clerk", u"DOM\\clerk", 1}, {u"Auditor", u"GRP\\audit", 0}, {u"Boss", u"DOM\\boss", 1}};
    for (const auto& r : kRoles) {
      const SEC_Handle role = test.OpenRoleNamed(acd, r.role);
      test.Map(role, r.member, r.principal_flag);
      test.PutRole(role, r.role);
    }
    test.StoreACD(acd, u"Payroll");
    test.CloseHandle(acd);
  }

  // A handle on a new, empty ACL (nothing read, nothing checked).
  SEC_Handle OpenEmptyACL(SEC_Token token) {
    SEC_Handle handle = 0;
    EXPECT_EQ(OpenACL(token, nullptr, &handle), 0) << "SecOpenACL";
    return handle;
  }
  void PutEntries(SEC_Handle handle, const ACLSpec& contents) {
    for (const Ace& ace : contents.grants) {
      SEC_ACEData record = ACERecord(SEC_ACE_GRANT, ace.role, ace.mask);
      EXPECT_EQ(UpdateACE(handle, &record), 0) << "SecUpdateACE";
    }
    for (const Ace& ace : contents.denials) {
      SEC_ACEData record = ACERecord(SEC_ACE_DENY, ace.role, ace.mask);
      EXPECT_EQ(UpdateACE(handle, &record), 0) << "SecUpdateACE";
    }
    EXPECT_EQ(SetDefaultMask(handle, contents.default_mask), 0) << "SecSetACLDefRoleAccessMask";
  }
  // Creates the ACL of (type, prefix, name) as `token` from a new ACL; returns the update's
  // Action (0 when it failed).
  uint8_t CreateACL(SEC_Token token, char type, std::u16string_view prefix, std::u16string_view name,
                    std::u16string_view acd_name, std::u16string_view owner, const ACLSpec& contents) {
    const SEC_Handle handle = OpenEmptyACL(token);
    PutEntries(handle, contents);
    SEC_ACLData acl = ACLRecord(type, prefix, name, acd_name, owner);
    const SEC_RC rc = UpdateACL(handle, &acl);
    EXPECT_EQ(rc, 0) << "SecUpdateACL";
    static_cast<Test&>(*this).CloseHandle(handle);
    return rc == 0 ? acl.Action : 0;
  }
  // Opens the stored ACL of (type, prefix, name) as `token`; the record receives what was read.
  SEC_Handle OpenStoredACL(SEC_Token token, SEC_ACLData* acl) {
    SEC_Handle handle = 0;
    EXPECT_EQ(OpenACL(token, acl, &handle), 0) << "SecOpenACL";
    return handle;
  }

  static std::vector<Ace> AceChain(const SEC_ACEDataList* list) {
    std::vector<Ace> aces;
    for (; list != nullptr; list = list->Next) aces.push_back({list->Data.Role, list->Data.Mask});
    return aces;
  }
  // Both lists of an open ACL, through SecIdxACE.
  std::pair<std::vector<Ace>, std::vector<Ace>> Entries(SEC_Handle handle) {
    SEC_ACEDataList* grants = nullptr;
    SEC_ACEDataList* denials = nullptr;
    HeapGuard heap;
    EXPECT_EQ(IdxACE(handle, &grants, &denials, &heap), 0) << "SecIdxACE";
    return {AceChain(grants), AceChain(denials)};
  }

 private:
  template <class Fn>
  Fn Call(int slot) {
    return static_cast<Test&>(*this).template Entry<Fn>(slot);
  }
};

class ACLTest : public ComponentTest, public DefinitionSteps<ACLTest>, public ACLSteps<ACLTest> {
 protected:
  ACLTest() : ComponentTest(kInitialized) {}
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_ACCESS_ACL_STEPS_H_
