// The ACD, role, mapping and privilege steps of the component's tests, as a mixin of the base
// fixture (tests/fixture.h): typed calls of the entry points through the function vector, compound
// steps that make and store ACDs and roles, and readers of the result chains. DefinitionsTest is
// the base fixture with security initialized and these steps.
#ifndef QX7SEC_TESTS_DEFINITIONS_DEFINITION_STEPS_H_
#define QX7SEC_TESTS_DEFINITIONS_DEFINITION_STEPS_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/faults.h"
#include "qx7sec/function_vector.h"
#include "qx7sec/records.h"
#include "tests/fixture.h"

namespace qx7sec::testing {

using policy::ACDRecord;
using policy::MappingRecord;
using policy::RoleRecord;

// The host failures every listing operation meets: its return heap, then an element on it.
struct ListingFault {
  const char* label;
  qx7host::Fault fault;
  uint32_t outcome_class;
  int16_t code;
  const char* message;
};
inline const ListingFault kListingFaults[] = {
    {"return heap", qx7host::Fault{QX7_VEC_RETURN_HEAP, RDB_SLOT_OPEN, 1, 77}, 2,
     SECERR_RDB_OPENRTNHEAP_FAILED, "RDB_OpenRtnHeap failed"},
    {"element", qx7host::Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 1, 12}, 4, SECERR_HEAP_ALLOC_FAILED,
     "SecIntHeapAlloc failed"},
};

// A role's identity in a result chain.
struct Listed {
  std::u16string name;
  std::u16string description;
  std::u16string acd_name;
  bool operator==(const Listed&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << "{" << Narrow(l.name) << ", " << Narrow(l.description) << ", " << Narrow(l.acd_name) << "}";
}

struct Mapped {
  std::u16string name;
  uint32_t principal_flag;
  bool operator==(const Mapped&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Mapped& m) {
  return os << "{" << Narrow(m.name) << ", " << m.principal_flag << "}";
}

// REQUIRES: Test derives from ComponentTest and from this.
template <class Test>
class DefinitionSteps {
 public:
  // ---- Entry points, through the function vector ----
  SEC_RC GetACD(SEC_Token token, SEC_ACDData* acd) {
    return Call<SecGetACDFn>(SEC_SLOT_SecGetACD)(token, acd);
  }
  SEC_RC DeleteACD(SEC_Token token, SEC_ACDData* acd) {
    return Call<SecDeleteACDFn>(SEC_SLOT_SecDeleteACD)(token, acd);
  }
  SEC_RC IdxACD(SEC_Token token, SEC_ACDList** list, RDB_MEM_HANDLE* heap) {
    return Call<SecIdxACDFn>(SEC_SLOT_SecIdxACD)(token, list, heap);
  }
  SEC_RC OpenACD(SEC_Token token, SEC_ACDData* acd, SEC_Handle* handle) {
    return Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD)(token, acd, handle);
  }
  SEC_RC UpdateACD(SEC_Handle handle, SEC_ACDData* acd) {
    return Call<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD)(handle, acd);
  }
  SEC_RC CloseHandle(SEC_Handle handle) { return Call<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle)(handle); }
  SEC_RC GetRole(SEC_Handle acd, SEC_RoleData* role) {
    return Call<SecGetRoleFn>(SEC_SLOT_SecGetRole)(acd, role);
  }
  SEC_RC DeleteRole(SEC_Handle acd, SEC_RoleData* role) {
    return Call<SecDeleteRoleFn>(SEC_SLOT_SecDeleteRole)(acd, role);
  }
  SEC_RC IdxRole(SEC_Handle acd, SEC_RoleList** list, RDB_MEM_HANDLE* heap) {
    return Call<SecIdxRoleFn>(SEC_SLOT_SecIdxRole)(acd, list, heap);
  }
  SEC_RC IdxRoleByPriv(SEC_Handle acd, uint32_t privilege, SEC_RoleList** list, RDB_MEM_HANDLE* heap) {
    return Call<SecIdxRoleByPrivFn>(SEC_SLOT_SecIdxRoleByPriv)(acd, privilege, list, heap);
  }
  SEC_RC OpenRole(SEC_Handle acd, SEC_RoleData* role, SEC_Handle* handle) {
    return Call<SecOpenRoleFn>(SEC_SLOT_SecOpenRole)(acd, role, handle);
  }
  SEC_RC UpdateRole(SEC_Handle role_handle, SEC_RoleData* role) {
    return Call<SecUpdateRoleFn>(SEC_SLOT_SecUpdateRole)(role_handle, role);
  }
  SEC_RC GetMapping(SEC_Handle role_handle, SEC_PrincipalRoleData* mapping) {
    return Call<SecGetPrincipalToRoleMappingFn>(SEC_SLOT_SecGetPrincipalToRoleMapping)(role_handle, mapping);
  }
  SEC_RC DeleteMapping(SEC_Handle role_handle, SEC_PrincipalRoleData* mapping) {
    return Call<SecDeletePrincipalToRoleMappingFn>(SEC_SLOT_SecDeletePrincipalToRoleMapping)(role_handle,
                                                                                             mapping);
  }
  SEC_RC IdxMapping(SEC_Handle role_handle, SEC_PrincipalRoleDataList** list, RDB_MEM_HANDLE* heap) {
    return Call<SecIdxPrincipalToRoleMappingFn>(SEC_SLOT_SecIdxPrincipalToRoleMapping)(role_handle, list,
                                                                                       heap);
  }
  SEC_RC UpdateMapping(SEC_Handle role_handle, SEC_PrincipalRoleData* mapping) {
    return Call<SecUpdatePrincipalToRoleMappingFn>(SEC_SLOT_SecUpdatePrincipalToRoleMapping)(role_handle,
                                                                                             mapping);
  }
  SEC_RC GetPrivileges(SEC_Handle role_handle, uint32_t* all, SEC_PrivList** list, RDB_MEM_HANDLE* heap) {
    return Call<SecGetPrivilegeListFn>(SEC_SLOT_SecGetPrivilegeList)(role_handle, all, list, heap);
  }
  SEC_RC SetPrivileges(SEC_Handle role_handle, uint32_t all, SEC_PrivList* list) {
    return Call<SecSetPrivilegeListFn>(SEC_SLOT_SecSetPrivilegeList)(role_handle, all, list);
  }
  SEC_RC CheckPrivilege(SEC_Token token, const char16_t* acd, uint32_t privilege, uint32_t* has) {
    return Call<SecCheckPrivilegeFn>(SEC_SLOT_SecCheckPrivilege)(token, acd, privilege, has);
  }

  // ---- Compound steps ----

  // Starts a new ACD as `token` (the administrator when 0) and stores it under `name`; the handle
  // stays open.
  SEC_Handle CreateACD(std::u16string_view name, SEC_Token token = 0) {
    SEC_Handle handle = 0;
    EXPECT_EQ(OpenACD(token != 0 ? token : Admin(), nullptr, &handle), 0) << "SecOpenACD";
    SEC_ACDData acd = ACDRecord(name, u"made by a test");
    EXPECT_EQ(UpdateACD(handle, &acd), 0) << "SecUpdateACD";
    EXPECT_EQ(acd.Action, 1);
    return handle;
  }
  SEC_Handle OpenNamedACD(std::u16string_view name, SEC_Token token = 0) {
    SEC_Handle handle = 0;
    SEC_ACDData acd = ACDRecord(name);
    EXPECT_EQ(OpenACD(token != 0 ? token : Admin(), &acd, &handle), 0) << "SecOpenACD";
    return handle;
  }
  // Opens the role `name` on the ACD handle (a new one when the ACD has none of that name).
  SEC_Handle OpenRoleNamed(SEC_Handle acd, std::u16string_view name) {
    SEC_RoleData role = RoleRecord(name);
    SEC_Handle handle = 0;
    EXPECT_EQ(OpenRole(acd, &role, &handle), 0) << "SecOpenRole";
    return handle;
  }
  // Puts the role handle's role into the ACD's list under `name`.
  void PutRole(SEC_Handle role_handle, std::u16string_view name, std::u16string_view description = u"") {
    SEC_RoleData role = RoleRecord(name, description);
    EXPECT_EQ(UpdateRole(role_handle, &role), 0) << "SecUpdateRole";
  }
  void Map(SEC_Handle role_handle, std::u16string_view name, uint32_t principal_flag) {
    SEC_PrincipalRoleData mapping = MappingRecord(name, principal_flag);
    EXPECT_EQ(UpdateMapping(role_handle, &mapping), 0) << "SecUpdatePrincipalToRoleMapping";
  }
  void StoreACD(SEC_Handle acd_handle, std::u16string_view name) {
    SEC_ACDData acd = ACDRecord(name);
    EXPECT_EQ(UpdateACD(acd_handle, &acd), 0) << "SecUpdateACD";
  }
  // Maps `principal` to the default ACD's "Zelto Administrator": it then holds Up on the default
  // ACD, and so administers the component, without owning anything.
  void MakeDefaultACDAdministrator(std::u16string_view principal) {
    const SEC_Handle acd = OpenNamedACD(u"(Default)");
    const SEC_Handle role = OpenRoleNamed(acd, u"Zelto Administrator");
    Map(role, principal, 1);
    PutRole(role, u"Zelto Administrator");
    StoreACD(acd, u"(Default)");
    EXPECT_EQ(CloseHandle(acd), 0);
  }

  // ---- Result chains ----

  std::vector<Listed> Roles(SEC_Handle acd) {
    SEC_RoleList* list = nullptr;
    HeapGuard heap;
    EXPECT_EQ(IdxRole(acd, &list, &heap), 0) << "SecIdxRole";
    return RoleChain(list);
  }
  static std::vector<Listed> RoleChain(const SEC_RoleList* list) {
    std::vector<Listed> roles;
    for (; list != nullptr; list = list->Next) {
      roles.push_back({list->Data.Name, list->Data.Description, list->Data.ACDName});
    }
    return roles;
  }
  std::vector<std::u16string> RoleNames(SEC_Handle acd) {
    std::vector<std::u16string> names;
    for (const Listed& role : Roles(acd)) names.push_back(role.name);
    return names;
  }
  std::vector<Mapped> Mappings(SEC_Handle role_handle) {
    SEC_PrincipalRoleDataList* list = nullptr;
    HeapGuard heap;
    EXPECT_EQ(IdxMapping(role_handle, &list, &heap), 0) << "SecIdxPrincipalToRoleMapping";
    std::vector<Mapped> mapped;
    for (; list != nullptr; list = list->Next) mapped.push_back({list->Data.Name, list->Data.PrincipalFlag});
    return mapped;
  }
  std::vector<std::u16string> ACDNames(SEC_Token token = 0) {
    SEC_ACDList* list = nullptr;
    HeapGuard heap;
    EXPECT_EQ(IdxACD(token != 0 ? token : Admin(), &list, &heap), 0) << "SecIdxACD";
    std::vector<std::u16string> names;
    for (; list != nullptr; list = list->Next) names.push_back(list->Data.Name);
    return names;
  }

 private:
  template <class Fn>
  Fn Call(int slot) {
    return static_cast<Test&>(*this).template Entry<Fn>(slot);
  }
  SEC_Token Admin() { return static_cast<Test&>(*this).admin_; }
};

class DefinitionsTest : public ComponentTest, public DefinitionSteps<DefinitionsTest> {
 protected:
  DefinitionsTest() : ComponentTest(kInitialized) {}
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_DEFINITIONS_DEFINITION_STEPS_H_
