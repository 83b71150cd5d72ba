// The FADS steps of the component's tests, as a mixin of the base fixture (tests/fixture.h)
// beside the definition and ACL steps: typed calls of the FADS entry points through the function
// vector, and compound steps that open, store and inspect a FADS. FadsTest is the base fixture
// with security initialized and all three kinds of steps.
#ifndef QX7SEC_TESTS_FADS_FADS_STEPS_H_
#define QX7SEC_TESTS_FADS_FADS_STEPS_H_

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "component/secchtbl.h"
#include "directory/seccdsso.h"
#include "fads/fads.h"
#include "host/faults.h"
#include "qx7sec/directory.h"
#include "qx7sec/function_vector.h"
#include "qx7sec/records.h"
#include "tests/access/acl_steps.h"
#include "tests/definitions/definition_steps.h"
#include "tests/fixture.h"

namespace qx7sec::testing {

using policy::FADSRecord;

constexpr char16_t kPrefix[] = u"PAY";

// The 20-character text of a mask in traces: a letter pair per right at 3-character steps.
inline std::string Letters(uint32_t mask) {
  static const char* const kPairs[] = {"Rd", "Up", "De", "Ex", "AR", "AU", "AD"};
  std::string text(20, ' ');
  for (int bit = 0; bit < 7; ++bit) {
    if ((mask & (1u << bit)) != 0) text.replace(3 * bit, 2, kPairs[bit]);
  }
  return text;
}

// One listed FADS as a test compares it.
struct FADSEntry {
  std::u16string prefix;
  std::u16string name;
  std::u16string description;
  std::u16string updated_by;
  bool operator==(const FADSEntry&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const FADSEntry& e) {
  return os << "{" << Narrow(e.prefix) << "." << Narrow(e.name) << ", " << Narrow(e.description) << ", "
            << Narrow(e.updated_by) << "}";
}

// REQUIRES: Test derives from ComponentTest, DefinitionSteps<Test>, ACLSteps<Test> and this.
template <class Test>
class FADSSteps {
 public:
  // ---- Entry points, through the function vector ----
  SEC_RC GetFADS(SEC_Token token, SEC_FADSData* fads) {
    return Call<SecGetFADSFn>(SEC_SLOT_SecGetFADS)(token, fads);
  }
  SEC_RC DeleteFADS(SEC_Token token, SEC_FADSData* fads) {
    return Call<SecDeleteFADSFn>(SEC_SLOT_SecDeleteFADS)(token, fads);
  }
  SEC_RC IdxFADS(SEC_Token token, const char16_t* prefix, SEC_FADSDataList** list, RDB_MEM_HANDLE* heap) {
    return Call<SecIdxFADSFn>(SEC_SLOT_SecIdxFADS)(token, prefix, list, heap);
  }
  SEC_RC OpenFADS(SEC_Token token, SEC_FADSData* fads, SEC_Handle* handle) {
    return Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS)(token, fads, handle);
  }
  SEC_RC UpdateFADS(SEC_Handle handle, SEC_FADSData* fads) {
    return Call<SecUpdateFADSFn>(SEC_SLOT_SecUpdateFADS)(handle, fads);
  }
  SEC_RC SetTableDefault(SEC_Handle handle, uint8_t option) {
    return Call<SecSetFADSTableDefaultACLFn>(SEC_SLOT_SecSetFADSTableDefaultACL)(handle, option);
  }
  SEC_RC QueryTableDefault(SEC_Handle handle, uint8_t* kind) {
    return Call<SecQueryFADSTableDefaultACLFn>(SEC_SLOT_SecQueryFADSTableDefaultACL)(handle, kind);
  }
  SEC_RC OpenTableDefault(SEC_Handle handle, SEC_Handle* acl) {
    return Call<SecOpenFADSTableDefaultACLFn>(SEC_SLOT_SecOpenFADSTableDefaultACL)(handle, acl);
  }

  // ---- Compound steps ----

  SEC_Handle OpenNewFADS(SEC_Token token) {
    SEC_Handle handle = 0;
    EXPECT_EQ(OpenFADS(token, nullptr, &handle), 0) << "SecOpenFADS";
    return handle;
  }
  // Stores a new, empty FADS as `token` (the administrator when 0); the handle is closed.
  SEC_FADSData StoreNewFADS(std::u16string_view name, std::u16string_view description = u"",
                            SEC_Token token = 0) {
    const SEC_Handle handle = OpenNewFADS(token != 0 ? token : self().admin_);
    SEC_FADSData fads = FADSRecord(kPrefix, name, description);
    EXPECT_EQ(UpdateFADS(handle, &fads), 0) << "SecUpdateFADS";
    EXPECT_EQ(self().CloseHandle(handle), 0);
    return fads;
  }
  SEC_Handle OpenStoredFADS(SEC_Token token, SEC_FADSData* fads) {
    SEC_Handle handle = 0;
    EXPECT_EQ(OpenFADS(token, fads, &handle), 0) << "SecOpenFADS";
    return handle;
  }
  uint8_t TableDefault(SEC_Handle handle) {
    uint8_t kind = 0;
    EXPECT_EQ(QueryTableDefault(handle, &kind), 0) << "SecQueryFADSTableDefaultACL";
    return kind;
  }
  // The handle data behind an open handle (the test shares the component's process block).
  template <class Data>
  Data* HandleData(SEC_Handle handle) {
    return static_cast<Data*>(self().process_block()->handles[HandleIndex(handle)].data);
  }

  bool StoredObject(std::u16string_view prefix, std::u16string_view name, DSSObjectBlock* out = nullptr) {
    DSSObjectBlock block{};
    block.type = '*';
    PutWide(block.prefix, prefix);
    PutWide(block.name, name);
    HeapGuard heap;
    const int32_t rc = self().template Directory<DSS_GetObjFn>(DSS_SLOT_GET_OBJ)(&block, &heap);
    block.data = nullptr;
    if (out != nullptr) *out = block;
    return rc == 0;
  }

  std::vector<FADSEntry> Listed(const SEC_FADSDataList* list) {
    std::vector<FADSEntry> listed;
    for (; list != nullptr; list = list->Next) {
      EXPECT_EQ(list->Data.Length, sizeof(SEC_FADSData));
      listed.push_back({list->Data.Prefix, list->Data.Name, list->Data.Description, list->Data.UpdatedBy});
    }
    return listed;
  }

  // The ACL of the stored FADS `name` replaced by one of the ACD "Payroll" that gives the role
  // Clerk `mask`; the administrator stays its owner.
  void GiveClerk(std::u16string_view name, SEC_AccessMask mask) {
    ASSERT_EQ(self().policy().PutACL(self().admin_, {'*', kPrefix, std::u16string(name)}, u"Payroll", kAdmin,
                                     {{u"Clerk", mask, SEC_ACE_GRANT}}),
              0);
  }

  // The ACD "Payroll" and the stored FADS F1 that it governs (Clerk may read it), opened by the
  // administrator into `*handle`.
  void OpenPayrollFADS(SEC_Handle* handle) {
    self().MakePayrollACD();
    StoreNewFADS(u"F1");
    GiveClerk(u"F1", SEC_ACCESS_READ);
    SEC_FADSData record = FADSRecord(kPrefix, u"F1");
    *handle = OpenStoredFADS(self().admin_, &record);
  }

 private:
  Test& self() { return static_cast<Test&>(*this); }
  template <class Fn>
  Fn Call(int slot) {
    return self().template Entry<Fn>(slot);
  }
};

class FadsTest : public ComponentTest,
                 public DefinitionSteps<FadsTest>,
                 public ACLSteps<FadsTest>,
                 public FADSSteps<FadsTest> {
 protected:
  FadsTest() : ComponentTest(kInitialized) {}
};

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_FADS_FADS_STEPS_H_
