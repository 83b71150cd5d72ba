// A fixture for the ACL, ACE and access-mask tests: security initialized by an administrator
// (the definitions fixture), typed calls of the ACL entry points through the function vector,
// and helpers that store a whole ACL in one step and read entry chains back.
#ifndef QX7SEC_TESTS_ACCESS_ACL_FIXTURE_H_
#define QX7SEC_TESTS_ACCESS_ACL_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qx7sec/function_vector.h"
#include "qx7sec/records.h"
#include "tests/definitions/fixture.h"

namespace qx7sec::testing {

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

class ACLTest : public DefinitionsTest {
 protected:
  static SEC_ACLData ACLRecord(char type, std::u16string_view prefix, std::u16string_view name,
                               std::u16string_view acd_name = u"", std::u16string_view owner = u"",
                               std::u16string_view description = u"") {
    SEC_ACLData acl{};
    acl.Length = sizeof acl;
    acl.ObjectType = type;
    Put(acl.Prefix, prefix);
    Put(acl.Name, name);
    Put(acl.ACDName, acd_name);
    Put(acl.Owner, owner);
    Put(acl.Description, description);
    return acl;
  }
  static SEC_ACEData ACERecord(uint8_t type, std::u16string_view role, uint32_t mask = 0) {
    SEC_ACEData ace{};
    ace.Length = sizeof ace;
    ace.Type = type;
    ace.Mask = mask;
    Put(ace.Role, role);
    return ace;
  }

  // ---- Entry points, through the function vector ----
  SEC_RC GetACL(SEC_Token token, SEC_ACLData* acl) {
    return Entry<SecGetACLFn>(SEC_SLOT_SecGetACL)(token, acl);
  }
  SEC_RC DeleteACL(SEC_Token token, SEC_ACLData* acl) {
    return Entry<SecDeleteACLFn>(SEC_SLOT_SecDeleteACL)(token, acl);
  }
  SEC_RC IdxACL(SEC_Token token, SEC_ACLData* filter, SEC_ACLDataList** list, RDB_MEM_HANDLE* heap) {
    return Entry<SecIdxACLFn>(SEC_SLOT_SecIdxACL)(token, filter, list, heap);
  }
  SEC_RC OpenACL(SEC_Token token, SEC_ACLData* acl, SEC_Handle* handle) {
    return Entry<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(token, acl, handle);
  }
  SEC_RC UpdateACL(SEC_Handle handle, SEC_ACLData* acl) {
    return Entry<SecUpdateACLFn>(SEC_SLOT_SecUpdateACL)(handle, acl);
  }
  SEC_RC GetDefaultMask(SEC_Handle handle, SEC_AccessMask* mask) {
    return Entry<SecGetACLDefRoleAccessMaskFn>(SEC_SLOT_SecGetACLDefRoleAccessMask)(handle, mask);
  }
  SEC_RC SetDefaultMask(SEC_Handle handle, SEC_AccessMask mask) {
    return Entry<SecSetACLDefRoleAccessMaskFn>(SEC_SLOT_SecSetACLDefRoleAccessMask)(handle, mask);
  }
  SEC_RC GetACE(SEC_Handle handle, SEC_ACEData* ace) {
    return Entry<SecGetACEFn>(SEC_SLOT_SecGetACE)(handle, ace);
  }
  SEC_RC UpdateACE(SEC_Handle handle, SEC_ACEData* ace) {
    return Entry<SecUpdateACEFn>(SEC_SLOT_SecUpdateACE)(handle, ace);
  }
  SEC_RC DeleteACE(SEC_Handle handle, SEC_ACEData* ace) {
    return Entry<SecDeleteACEFn>(SEC_SLOT_SecDeleteACE)(handle, ace);
  }
  SEC_RC IdxACE(SEC_Handle handle, SEC_ACEDataList** grants, SEC_ACEDataList** denials,
                RDB_MEM_HANDLE* heap) {
    return Entry<SecIdxACEFn>(SEC_SLOT_SecIdxACE)(handle, grants, denials, heap);
  }
  SEC_RC GetAccessMask(SEC_Token token, char type, const char16_t* prefix, const char16_t* name,
                       SEC_AccessMask* mask) {
    return Entry<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask)(token, type, prefix, name, mask);
  }

  // ---- Compound steps ----

  // The ACD "Payroll", made by the administrator (who holds its "Zelto Administrator" role),
  // with the roles "Clerk" (principal DOM\clerk), "Auditor" (group GRP\audit) and "Boss"
  // (principal DOM\boss).
  void MakePayrollACD() {
    const SEC_Handle acd = CreateACD(u"Payroll");
    const struct {
      const char16_t* role;
      const char16_t* member;
      uint32_t principal_flag;
    } kRoles[] = {{u"Clerk", u"DOM\\clerk", 1}, {u"Auditor", u"GRP\\audit", 0}, {u"Boss", u"DOM\\boss", 1}};
    for (const auto& r : kRoles) {
      const SEC_Handle role = OpenRoleNamed(acd, r.role);
      Map(role, r.member, r.principal_flag);
      PutRole(role, r.role);
    }
    StoreACD(acd, u"Payroll");
    CloseHandle(acd);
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
    CloseHandle(handle);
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
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_ACCESS_ACL_FIXTURE_H_
