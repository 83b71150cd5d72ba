// Principal-to-role mappings: the checks shared by the four operations, the two lists and their
// order, updates and their defaults, lookups of names that are not mapped, and what reaches the
// directory with the ACD.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/definitions/definition_steps.h"

namespace qx7sec::testing {
namespace {

// Each test starts with the ACD "Shop" created and left open, plus a role "Clerk" opened on it and
// stored into its list, so mappings have a role handle to attach to.
class MappingTest : public DefinitionsTest {
 protected:
  void SetUp() override {
    DefinitionsTest::SetUp();
    if (HasFatalFailure()) return;
    acd_ = CreateACD(u"Shop");
    role_ = OpenRoleNamed(acd_, u"Clerk");
    PutRole(role_, u"Clerk");
  }

 public:
  // Both handles stay open for the whole test; acd_ also serves as a handle that is not a role
  // handle.
  SEC_Handle acd_ = 0;
  SEC_Handle role_ = 0;
};

using MappingCall = std::function<SEC_RC(MappingTest&, SEC_Handle, SEC_PrincipalRoleData*)>;

// Runs every fault row against each of the three record operations. Each row passes the checks
// before it, so the row shows which check comes next: the null record is caught before the handle,
// the record length before the handle, and the handle before the empty name.
TEST_F(MappingTest, TheCommonChecksComeInTheirOrder) {
  const struct {
    const char* operation;
    MappingCall call;
  } operations[] = {
      {"SecGetPrincipalToRoleMapping",
       [](MappingTest& t, SEC_Handle h, SEC_PrincipalRoleData* m) { return t.GetMapping(h, m); }},
      {"SecDeletePrincipalToRoleMapping",
       [](MappingTest& t, SEC_Handle h, SEC_PrincipalRoleData* m) { return t.DeleteMapping(h, m); }},
      {"SecUpdatePrincipalToRoleMapping",
       [](MappingTest& t, SEC_Handle h, SEC_PrincipalRoleData* m) { return t.UpdateMapping(h, m); }},
  };
  SEC_PrincipalRoleData short_record = MappingRecord(u"DOM\\p", 1);
  // A Length unequal to the record's size fails with the structure message, ahead of the handle
  // check.
  short_record.Length = 1735;
  SEC_PrincipalRoleData unnamed = MappingRecord(u"", 1);
  const struct {
    const char* label;
    bool role_handle;
    SEC_PrincipalRoleData* record;
    uint32_t outcome_class;
    int16_t code;
    const char* message;
  } faults[] = {
      {"null record, bad handle", false, nullptr, 2, SECERR_INVALID_PARM,
       "null SEC_PrincipalRoleData invalid"},
      {"short record, bad handle", false, &short_record, 2, SECERR_INVALID_PARM,
       "Invalid SEC_PrincipalRoleData structure"},
      {"bad handle before the name", false, &unnamed, 4, SECERR_INVALID_HANDLE,
       "Security Handle validation failed"},
      {"empty name", true, &unnamed, 2, SECERR_INVALID_NAME, "Name not specified"},
  };
  for (const auto& operation : operations) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(std::string(operation.operation) + ": " + fault.label);
      // Clearing before each row keeps an earlier row's report from satisfying this row's
      // ExpectReport.
      host().ClearReports();
      // The ACD handle is not a role handle.
      EXPECT_EQ(operation.call(*this, fault.role_handle ? role_ : acd_, fault.record), fault.code);
      ExpectReport(operation.operation, fault.outcome_class, fault.code, fault.message);
    }
  }

  const struct {
    const char* label;
    bool list;
    bool heap;
    SEC_Handle handle;
    int16_t code;
    const char* message;
  } index_cases[] = {
      {"null list", false, true, role_, SECERR_INVALID_PARM, "null SEC_PrincipalRoleDataList invalid"},
      {"null heap", true, false, role_, SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid"},
      {"bad handle", true, true, acd_, SECERR_INVALID_HANDLE, "Security Handle validation failed"},
  };
  for (const auto& c : index_cases) {
    SCOPED_TRACE(std::string("index: ") + c.label);
    SEC_PrincipalRoleDataList* list = nullptr;
    HeapGuard heap;
    // Only one argument is wrong in each case; the row's list and heap flags turn the other
    // pointers into nulls.
    EXPECT_EQ(IdxMapping(c.handle, c.list ? &list : nullptr, c.heap ? &heap : nullptr), c.code);
    // Handle failures carry outcome class 4; parameter failures carry class 2.
    ExpectReport("SecIdxPrincipalToRoleMapping", c.code == SECERR_INVALID_HANDLE ? 4 : 2, c.code, c.message);
  }
  // No failed update left a mapping behind.
  EXPECT_TRUE(Mappings(role_).empty());
}

// Mappings are inserted as group, principal, group, yet the index lists all groups first and then
// the principals, each group in insertion order.
TEST_F(MappingTest, TheIndexListsGroupsThenPrincipals) {
  Map(role_, u"G1", 0);
  Map(role_, u"DOM\\p1", 1);
  Map(role_, u"G2", 0);

  SEC_PrincipalRoleDataList* list = nullptr;
  HeapGuard heap;
  ASSERT_EQ(IdxMapping(role_, &list, &heap), 0);
  const std::vector<Mapped> expected{{u"G1", 0}, {u"G2", 0}, {u"DOM\\p1", 1}};
  std::vector<Mapped> listed;
  for (const SEC_PrincipalRoleDataList* at = list; at != nullptr; at = at->Next) {
    listed.push_back({at->Data.Name, at->Data.PrincipalFlag});
    EXPECT_EQ(at->Data.Length, sizeof(SEC_PrincipalRoleData));
    EXPECT_EQ(std::u16string(at->Data.RoleName), u"Clerk");
    EXPECT_EQ(std::u16string(at->Data.ACDName), u"Shop");
    EXPECT_EQ(std::u16string(at->Data.UpdatedBy), kAdmin);
  }
  EXPECT_EQ(listed, expected);

  // A role without mappings: no chain, yet a heap.
  const SEC_Handle empty = OpenRoleNamed(acd_, u"Empty");
  // Seeded with a non-null pointer, so the test shows the call writes null rather than leaving the
  // output untouched.
  SEC_PrincipalRoleDataList* none = reinterpret_cast<SEC_PrincipalRoleDataList*>(this);
  HeapGuard empty_heap;
  ASSERT_EQ(IdxMapping(empty, &none, &empty_heap), 0);
  EXPECT_EQ(none, nullptr);
  // A heap is still returned for an empty list, so the guard has something to free.
  EXPECT_NE(empty_heap.get(), nullptr);
}

// The first update fills UpdatedBy with the caller, a 19-character timestamp, and the role and ACD
// names. The second update supplies its own UpdatedBy and timestamp, and the read shows both were
// kept.
TEST_F(MappingTest, AnUpdateFillsDefaultsAndRewritesTheDescription) {
  SEC_PrincipalRoleData mapping = MappingRecord(u"DOM\\p1", 1, u"first");
  ASSERT_EQ(UpdateMapping(role_, &mapping), 0);
  EXPECT_EQ(std::u16string(mapping.UpdatedBy), kAdmin);
  EXPECT_EQ(std::string(mapping.UpdateTimestamp).size(), 19u);
  EXPECT_EQ(std::u16string(mapping.RoleName), u"Clerk");
  EXPECT_EQ(std::u16string(mapping.ACDName), u"Shop");

  SEC_PrincipalRoleData again = MappingRecord(u"DOM\\p1", 1, u"");
  PutWide(again.UpdatedBy, u"DOM\\auditor");
  std::strcpy(again.UpdateTimestamp, "2001-02-03-04.05.06");
  ASSERT_EQ(UpdateMapping(role_, &again), 0);

  SEC_PrincipalRoleData read = MappingRecord(u"DOM\\p1", 1);
  // Pre-filled so the read shows that Get overwrites the description instead of leaving the
  // caller's text.
  PutWide(read.Description, u"left over");
  ASSERT_EQ(GetMapping(role_, &read), 0);
  EXPECT_EQ(std::u16string(read.Description), u"");  // an empty description clears the stored one
  EXPECT_EQ(std::u16string(read.UpdatedBy), u"DOM\\auditor");
  EXPECT_EQ(std::string(read.UpdateTimestamp), "2001-02-03-04.05.06");
  EXPECT_EQ(Mappings(role_), (std::vector<Mapped>{{u"DOM\\p1", 1}}));  // still one node
}

TEST_F(MappingTest, PrincipalsAndGroupsAreSeparateLists) {
  // The same name is mapped once as a principal and once as a group; both are kept, and the group
  // is listed first.
  Map(role_, u"Both", 1);
  Map(role_, u"Both", 0);
  EXPECT_EQ(Mappings(role_), (std::vector<Mapped>{{u"Both", 0}, {u"Both", 1}}));

  SEC_PrincipalRoleData group = MappingRecord(u"Both", 0);
  // Deleting with flag 0 removes only the group entry; the principal of the same name stays.
  ASSERT_EQ(DeleteMapping(role_, &group), 0);
  EXPECT_EQ(Mappings(role_), (std::vector<Mapped>{{u"Both", 1}}));
  EXPECT_EQ(GetMapping(role_, &group), SECERR_NOT_FOUND);

  // Names that are not mapped: a lookup fails without a message but names role and ACD; a
  // delete succeeds.
  SEC_PrincipalRoleData missing = MappingRecord(u"Nobody", 1);
  host().ClearReports();
  EXPECT_EQ(GetMapping(role_, &missing), SECERR_NOT_FOUND);
  // A missing name is reported with outcome class 3 and an empty message.
  ExpectReport("SecGetPrincipalToRoleMapping", 3, SECERR_NOT_FOUND, "");
  EXPECT_EQ(std::u16string(missing.RoleName), u"Clerk");
  EXPECT_EQ(std::u16string(missing.ACDName), u"Shop");
  // Deleting a name that is not mapped succeeds and changes nothing.
  EXPECT_EQ(DeleteMapping(role_, &missing), 0);
  EXPECT_EQ(Mappings(role_), (std::vector<Mapped>{{u"Both", 1}}));
}

TEST_F(MappingTest, MappingsTravelWithTheACD) {
  Map(role_, u"DOM\\p1", 1);
  Map(role_, u"G1", 0);
  SEC_PrincipalRoleData mapping = MappingRecord(u"G2", 0, u"second group");
  ASSERT_EQ(UpdateMapping(role_, &mapping), 0);
  // Stores the ACD with its roles and mappings, so a fresh open below reads them back.
  StoreACD(acd_, u"Shop");

  const SEC_Handle reread = OpenNamedACD(u"Shop");
  const SEC_Handle clerk = OpenRoleNamed(reread, u"Clerk");
  // The reread ACD keeps the groups-then-principals order and each entry's description and
  // timestamp.
  EXPECT_EQ(Mappings(clerk), (std::vector<Mapped>{{u"G1", 0}, {u"G2", 0}, {u"DOM\\p1", 1}}));
  SEC_PrincipalRoleData read = MappingRecord(u"G2", 0);
  ASSERT_EQ(GetMapping(clerk, &read), 0);
  EXPECT_EQ(std::u16string(read.Description), u"second group");
  EXPECT_EQ(std::string(read.UpdateTimestamp), std::string(mapping.UpdateTimestamp));
}

TEST_F(MappingTest, HeapFailuresLeaveTheListsAsTheyWere) {
  using qx7host::Fault;
  using qx7host::Faults;
  Map(role_, u"G1", 0);

  // Fails the heap allocation for the new node, so the update must fail without adding the
  // principal.
  Faults::Arm(Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 1, 12});
  SEC_PrincipalRoleData mapping = MappingRecord(u"DOM\\p1", 1);
  EXPECT_EQ(UpdateMapping(role_, &mapping), SECERR_HEAP_ALLOC_FAILED);
  // Reset before the report and list checks, so those calls run without the armed fault.
  Faults::Reset();
  ExpectReport("SecUpdatePrincipalToRoleMapping", 4, SECERR_HEAP_ALLOC_FAILED, "SecIntHeapAlloc failed");
  EXPECT_EQ(Mappings(role_), (std::vector<Mapped>{{u"G1", 0}}));

  const auto& faults = kListingFaults;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.label);
    Faults::Arm(fault.fault);
    SEC_PrincipalRoleDataList* list = nullptr;
    HeapGuard heap;
    EXPECT_EQ(IdxMapping(role_, &list, &heap), fault.code);
    Faults::Reset();
    ExpectReport("SecIdxPrincipalToRoleMapping", fault.outcome_class, fault.code, fault.message);
    // On either listing fault the call returns no chain and no heap, so the guard has nothing to
    // free.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(heap.get(), nullptr);
  }
}

}  // namespace
}  // namespace qx7sec::testing
