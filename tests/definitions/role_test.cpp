// Roles: the checks of every operation, the order of the role list, the defaults of an update,
// repeated updates through one handle, private copies, listing by privilege, and failures while a
// role is opened.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "access/access.h"
#include "testing/fault_simulation.h"
#include "tests/definitions/definition_steps.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;

using Names = std::vector<std::u16string>;

// Fixture with the ACD "Shop"; a new ACD already lists "Zelto Administrator", which every expected
// name list below starts with.
class RoleTest : public DefinitionsTest {
 protected:
  void SetUp() override {
    DefinitionsTest::SetUp();
    if (HasFatalFailure()) return;
    acd_ = CreateACD(u"Shop");
  }

 public:
  // Opens by name and puts the role, so it is linked at the end of the ACD's role list.
  SEC_Handle NewRole(std::u16string_view name, std::u16string_view description = u"") {
    const SEC_Handle handle = OpenRoleNamed(acd_, name);
    PutRole(handle, name, description);
    return handle;
  }
  // Names are copied into strings in list order, so the result does not point into the returned
  // list.
  std::vector<std::u16string> ListedByPrivilege(uint32_t privilege) {
    SEC_RoleList* list = nullptr;
    HeapGuard heap;
    EXPECT_EQ(IdxRoleByPriv(acd_, privilege, &list, &heap), 0);
    std::vector<std::u16string> names;
    for (const Listed& role : RoleChain(list)) names.push_back(role.name);
    return names;
  }
  void SetList(SEC_Handle role, std::vector<SEC_PrivEntry> entries) {
    // An 8-byte header then 8 bytes per entry; for example, two entries take 24 bytes.
    std::vector<uint8_t> memory(8 + 8 * entries.size());
    auto* list = reinterpret_cast<SEC_PrivList*>(memory.data());
    list->Count = static_cast<uint32_t>(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) list->Entries[k] = entries[k];
    ASSERT_EQ(SetPrivileges(role, 0, list), 0);
  }

  SEC_Handle acd_ = 0;
};

// One argument check: the call that must fail, the operation named in its report, the outcome
// class (2 for arguments, 3 for not found, 4 for handles), the code and the text.
struct CheckCase {
  const char* label;
  std::function<SEC_RC(RoleTest&)> call;
  const char* operation;
  uint32_t outcome_class;
  int16_t code;
  const char* message;
};

TEST_F(RoleTest, ChecksComeInTheirOrderWithTheirTexts) {
  SEC_RoleData short_record = RoleRecord(u"Clerk");
  // The altered Length makes each operation refuse the record as an invalid structure before the
  // handle is looked at.
  short_record.Length = 743;
  SEC_RoleData unnamed = RoleRecord(u"");
  SEC_RoleData missing = RoleRecord(u"Missing");
  // The cases show the order for each operation: record pointer, record structure, handle, then
  // name; for example, GetRole with a bad handle and an empty name reports the handle.
  const CheckCase cases[] = {
      {"get: null record", [](RoleTest& t) { return t.GetRole(0, nullptr); }, "SecGetRole", 2,
       SECERR_INVALID_PARM, "null SEC_RoleData invalid"},
      {"get: short record", [&](RoleTest& t) { return t.GetRole(0, &short_record); }, "SecGetRole", 2,
       SECERR_INVALID_PARM, "Invalid SEC_RoleData structure"},
      {"get: token for ACD handle", [&](RoleTest& t) { return t.GetRole(t.admin_, &unnamed); }, "SecGetRole",
       4, SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"get: empty name", [&](RoleTest& t) { return t.GetRole(t.acd_, &unnamed); }, "SecGetRole", 2,
       SECERR_INVALID_NAME, "Role name not specified"},
      {"get: not there", [&](RoleTest& t) { return t.GetRole(t.acd_, &missing); }, "SecGetRole", 3,
       SECERR_NOT_FOUND, ""},
      {"delete: null record", [](RoleTest& t) { return t.DeleteRole(0, nullptr); }, "SecDeleteRole", 2,
       SECERR_INVALID_PARM, "null SEC_RoleData invalid"},
      {"delete: short record", [&](RoleTest& t) { return t.DeleteRole(0, &short_record); }, "SecDeleteRole",
       2, SECERR_INVALID_PARM, "Invalid SEC_RoleData structure"},
      {"delete: bad handle", [&](RoleTest& t) { return t.DeleteRole(0, &unnamed); }, "SecDeleteRole", 4,
       SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"delete: empty name", [&](RoleTest& t) { return t.DeleteRole(t.acd_, &unnamed); }, "SecDeleteRole", 2,
       SECERR_INVALID_NAME, "Missing Role name"},
      {"index: null list",
       [](RoleTest& t) {
         HeapGuard heap;
         return t.IdxRole(0, nullptr, &heap);
       },
       "SecIdxRole", 2, SECERR_INVALID_PARM, "null SEC_RoleList invalid"},
      {"index: null heap",
       [](RoleTest& t) {
         SEC_RoleList* list = nullptr;
         return t.IdxRole(0, &list, nullptr);
       },
       "SecIdxRole", 2, SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid"},
      {"index: bad handle",
       [](RoleTest& t) {
         SEC_RoleList* list = nullptr;
         HeapGuard heap;
         // An offset from a real ACD handle gives a handle that fails validation.
         return t.IdxRole(t.acd_ + 0x100, &list, &heap);
       },
       "SecIdxRole", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"by privilege: 0 before the list", [](RoleTest& t) { return t.IdxRoleByPriv(0, 0, nullptr, nullptr); },
       "SecIdxRoleByPriv", 2, SECERR_INVALID_PARM, "privilege invalid"},
      {"by privilege: 257", [](RoleTest& t) { return t.IdxRoleByPriv(0, 257, nullptr, nullptr); },
       "SecIdxRoleByPriv", 2, SECERR_INVALID_PARM, "privilege invalid"},
      {"by privilege: null list", [](RoleTest& t) { return t.IdxRoleByPriv(0, 256, nullptr, nullptr); },
       "SecIdxRoleByPriv", 2, SECERR_INVALID_PARM, "null SEC_RoleList invalid"},
      {"by privilege: null heap",
       [](RoleTest& t) {
         SEC_RoleList* list = nullptr;
         return t.IdxRoleByPriv(0, 1, &list, nullptr);
       },
       "SecIdxRoleByPriv", 2, SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid"},
      {"open: bad handle",
       [](RoleTest& t) {
         SEC_Handle handle = 0;
         // A token passed as the ACD handle is refused even with a null record.
         return t.OpenRole(t.admin_, nullptr, &handle);
       },
       "SecOpenRole", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"open: short named record",
       [&](RoleTest& t) {
         SEC_Handle handle = 0;
         return t.OpenRole(t.acd_, &short_record, &handle);
       },
       "SecOpenRole", 2, SECERR_INVALID_PARM, "Invalid SEC_RoleData structure"},
      {"update: null record", [](RoleTest& t) { return t.UpdateRole(0, nullptr); }, "SecUpdateRole", 2,
       SECERR_INVALID_PARM, "null SEC_RoleData invalid"},
      {"update: short record", [&](RoleTest& t) { return t.UpdateRole(0, &short_record); }, "SecUpdateRole",
       2, SECERR_INVALID_PARM, "Invalid SEC_RoleData structure"},
      {"update: ACD handle for role handle", [&](RoleTest& t) { return t.UpdateRole(t.acd_, &unnamed); },
       "SecUpdateRole", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"update: empty name",
       [&](RoleTest& t) { return t.UpdateRole(t.OpenRoleNamed(t.acd_, u"Clerk"), &unnamed); },
       "SecUpdateRole", 2, SECERR_INVALID_NAME, "Role name not specified"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared so ExpectReport sees only this case's report.
    host().ClearReports();
    const int handles = OpenHandles();
    EXPECT_EQ(c.call(*this), c.code);
    ExpectReport(c.operation, c.outcome_class, c.code, c.message);
    // A failed open must not leave a handle open.
    if (std::string(c.operation) == "SecOpenRole") {
      EXPECT_EQ(OpenHandles(), handles);
    }
  }
  // None of the failed updates reached the list.
  EXPECT_EQ(RoleNames(acd_), (Names{u"Zelto Administrator"}));
}

TEST_F(RoleTest, TheListKeepsTheOrderOfTheLastUpdates) {
  const SEC_Handle a = NewRole(u"A");
  NewRole(u"B");
  // Putting A again moves it to the end: A, B becomes B, A.
  PutRole(a, u"A");
  EXPECT_EQ(RoleNames(acd_), (Names{u"Zelto Administrator", u"B", u"A"}));

  // And it survives the directory.
  StoreACD(acd_, u"Shop");
  EXPECT_EQ(RoleNames(OpenNamedACD(u"Shop")), (Names{u"Zelto Administrator", u"B", u"A"}));
}

TEST_F(RoleTest, AnUpdateDefaultsOnlyWhatIsEmpty) {
  const SEC_Handle given = OpenRoleNamed(acd_, u"Given");
  SEC_RoleData role = RoleRecord(u"Given", u"a role");
  PutWide(role.UpdatedBy, u"someone else");
  std::strcpy(role.UpdateTimestamp, "2001-02-03-04.05.06");
  // The record's updated-by and time stamp are given, so neither is replaced in the caller's
  // record; ACDName is filled in.
  ASSERT_EQ(UpdateRole(given, &role), 0);
  EXPECT_EQ(std::u16string(role.ACDName), u"Shop");
  EXPECT_EQ(std::u16string(role.UpdatedBy), u"someone else");

  SEC_RoleData read = RoleRecord(u"Given");
  ASSERT_EQ(GetRole(acd_, &read), 0);
  EXPECT_EQ(std::u16string(read.Description), u"a role");
  EXPECT_EQ(std::u16string(read.UpdatedBy), u"");    // a given updated-by is not stored
  EXPECT_EQ(std::string(read.UpdateTimestamp), "");  // nor a given time stamp
  EXPECT_EQ(std::u16string(read.ACDName), u"Shop");

  // Empty fields are filled in the record and in the role; an empty description keeps the old.
  SEC_RoleData again = RoleRecord(u"Given");
  // Now both are empty, so the update fills them in the record and in the stored role; the time
  // stamp has 19 characters.
  ASSERT_EQ(UpdateRole(given, &again), 0);
  EXPECT_EQ(std::u16string(again.UpdatedBy), kAdmin);
  EXPECT_EQ(std::string(again.UpdateTimestamp).size(), 19u);
  read = RoleRecord(u"Given");
  ASSERT_EQ(GetRole(acd_, &read), 0);
  EXPECT_EQ(std::u16string(read.Description), u"a role");
  EXPECT_EQ(std::u16string(read.UpdatedBy), kAdmin);
  // The stored time stamp is the one written into the caller's record, not a second reading of the
  // clock.
  EXPECT_EQ(std::string(read.UpdateTimestamp), std::string(again.UpdateTimestamp));
}

// Putting a handle under the name of another role replaces that role's node, so the list shrinks;
// a handle whose node was replaced is appended again when it is put.
TEST_F(RoleTest, RepeatedUpdatesThroughOneHandleLinkItsNodeOnce) {
  const SEC_Handle first = NewRole(u"R1", u"first");
  const SEC_Handle second = NewRole(u"R2", u"second");
  struct Step {
    const char* label;
    SEC_Handle handle;
    const char16_t* name;
    std::vector<Listed> expected;
  } steps[] = {
      {"same name again",
       second,
       u"R2",
       {{u"Zelto Administrator", u"Security Manager", u"Shop"},
        {u"R1", u"first", u"Shop"},
        {u"R2", u"second", u"Shop"}}},
      {"renamed onto an earlier role",
       second,
       u"R1",
       {{u"Zelto Administrator", u"Security Manager", u"Shop"}, {u"R1", u"second", u"Shop"}}},
      {"renamed onto the first role in the list",
       second,
       u"Zelto Administrator",
       {{u"Zelto Administrator", u"second", u"Shop"}}},
      {"a handle whose node was displaced",
       first,
       u"R1",
       {{u"Zelto Administrator", u"second", u"Shop"}, {u"R1", u"first", u"Shop"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    PutRole(step.handle, step.name);
    EXPECT_EQ(Roles(acd_), step.expected);
  }
  StoreACD(acd_, u"Shop");
  // The stored ACD reads back as the last step left it.
  EXPECT_EQ(Roles(OpenNamedACD(u"Shop")), steps[3].expected);
}

TEST_F(RoleTest, DeleteUnlinksByNameAndAnEmptyListIsNull) {
  SEC_RoleData missing = RoleRecord(u"Missing");
  // Deleting a name that is not there still returns 0.
  EXPECT_EQ(DeleteRole(acd_, &missing), 0);
  NewRole(u"Clerk");
  SEC_RoleData clerk = RoleRecord(u"Clerk");
  ASSERT_EQ(DeleteRole(acd_, &clerk), 0);
  EXPECT_EQ(GetRole(acd_, &clerk), SECERR_NOT_FOUND);

  SEC_RoleData admin = RoleRecord(u"Zelto Administrator");
  ASSERT_EQ(DeleteRole(acd_, &admin), 0);
  // Non-null values are placed in list and heap, so the test shows that IdxRole writes null to
  // both when the ACD has no roles left.
  SEC_RoleList* list = reinterpret_cast<SEC_RoleList*>(this);
  RDB_MEM_HANDLE heap = reinterpret_cast<RDB_MEM_HANDLE>(this);
  ASSERT_EQ(IdxRole(acd_, &list, &heap), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(heap, nullptr);
}

TEST_F(RoleTest, AnOpenedRoleIsAPrivateCopyUntilItIsPutBack) {
  const SEC_Handle stored = NewRole(u"Clerk", u"counts");
  Map(stored, u"DOM\\p1", 1);
  Map(stored, u"G1", 0);

  SEC_RoleData record = RoleRecord(u"Clerk");
  SEC_Handle copy = 0;
  // Opening a stored role fills the record's description, ACD name and updated-by from the stored
  // role.
  ASSERT_EQ(OpenRole(acd_, &record, &copy), 0);
  EXPECT_EQ(std::u16string(record.Description), u"counts");
  EXPECT_EQ(std::u16string(record.ACDName), u"Shop");
  EXPECT_EQ(std::u16string(record.UpdatedBy), kAdmin);
  Map(copy, u"DOM\\p2", 1);

  const Mapped p1{u"DOM\\p1", 1}, p2{u"DOM\\p2", 1}, g1{u"G1", 0};
  // The mapping added through the copy is not in the stored role yet; the group G1 is listed
  // before the user DOM\p1.
  EXPECT_EQ(Mappings(OpenRoleNamed(acd_, u"Clerk")), (std::vector<Mapped>{g1, p1}));
  PutRole(copy, u"Clerk");
  // Putting the copy back appends DOM\p2 after the stored mappings.
  EXPECT_EQ(Mappings(OpenRoleNamed(acd_, u"Clerk")), (std::vector<Mapped>{g1, p1, p2}));

  // A name that is not there opens a new, empty role of that name.
  const SEC_Handle fresh = OpenRoleNamed(acd_, u"Fresh");
  EXPECT_TRUE(Mappings(fresh).empty());
  SEC_RoleData fresh_record = RoleRecord(u"Fresh");
  EXPECT_EQ(GetRole(acd_, &fresh_record), SECERR_NOT_FOUND);
  PutRole(fresh, u"Fresh");
  EXPECT_EQ(GetRole(acd_, &fresh_record), 0);
}

TEST_F(RoleTest, FindRoleAnswersFromTheContent) {
  EXPECT_EQ(SecIntFindRole(acd_, u"Zelto Administrator"), 0);
  EXPECT_EQ(SecIntFindRole(acd_, u"Nobody"), SECERR_NOT_FOUND);
  // A token handle is refused as an ACD handle, with a class 4 report.
  EXPECT_EQ(SecIntFindRole(admin_, u"Zelto Administrator"), SECERR_INVALID_HANDLE);
  ExpectReport("SecIntFindRole", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed");
}

TEST_F(RoleTest, ListingByPrivilegeFollowsTheRolePrivilegeTest) {
  const SEC_Handle five = NewRole(u"Five");
  SetList(five, {{5, SEC_PRIV_GRANTED}, {6, SEC_PRIV_DENIED}});
  const SEC_Handle top = NewRole(u"Top");
  SetList(top, {{256, SEC_PRIV_GRANTED}});
  const SEC_Handle all = NewRole(u"All");
  // "All" holds every privilege through the all flag, so it is listed for any privilege while the
  // switch is on.
  ASSERT_EQ(SetPrivileges(all, 1, nullptr), 0);  // the handles' nodes are the stored roles
  const Names everyone{u"Zelto Administrator", u"Five", u"Top", u"All"};
  // While privilege security is off, every role is listed.
  EXPECT_EQ(ListedByPrivilege(6), everyone);

  // Only the privilege switch is on; from here the list depends on each role's grants.
  SetSwitches(/*access=*/false, /*privilege=*/true);
  struct {
    uint32_t privilege;
    Names listed;
  } cases[] = {
      {5, {u"Zelto Administrator", u"Five", u"All"}},
      {6, {u"Zelto Administrator", u"All"}},  // a denial is not a grant
      {256, {u"Zelto Administrator", u"Top", u"All"}},
      {1, {u"Zelto Administrator", u"All"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.privilege);
    EXPECT_EQ(ListedByPrivilege(c.privilege), c.listed);
  }
}

TEST_F(RoleTest, EveryHeapFailureWhileOpeningAStoredRoleLeavesNoHandle) {
  const SEC_Handle clerk = NewRole(u"Clerk");
  for (const char16_t* name : {u"DOM\\a", u"DOM\\b"}) Map(clerk, name, 1);
  Map(clerk, u"G", 0);
  // Putting the role stores its three mappings, so opening it has three to copy.
  PutRole(clerk, u"Clerk");
  const int handles = OpenHandles();
  SEC_RC rc = -1;
  SEC_Handle handle = 0;
  const auto open = [&] {
    host().ClearReports();
    SEC_RoleData record = RoleRecord(u"Clerk");
    // Reset each run, so a failed open is seen to leave the handle at 0.
    handle = 0;
    rc = OpenRole(acd_, &record, &handle);
  };
  // Each run gets the index of the allocation made to fail and whether it failed; a run with no
  // failure must open the role with all three mappings.
  const auto check = [&](const testbed::SimulatedRun& run) {
    SCOPED_TRACE("allocation " + std::to_string(run.nth));
    if (!run.failed) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(OpenHandles(), handles + 1);
      EXPECT_EQ(Mappings(handle).size(), 3u);
      return;
    }
    EXPECT_EQ(rc, SECERR_HEAP_ALLOC_FAILED);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(OpenHandles(), handles);
    const qx7host::Report report = LastReport("SecOpenRole");
    // The first two are the handle's own records; then the copies of the mappings.
    if (run.nth <= 2) {
      EXPECT_EQ(report.outcome_class, 4u);
      EXPECT_EQ(report.message, "SecIntHeapAlloc");
    } else {
      EXPECT_EQ(report.outcome_class, 3u);
      ExpectReport("SecIntDupPTORList", 4, SECERR_HEAP_ALLOC_FAILED, "SecIntHeapAlloc failed");
    }
  };
  const testbed::FaultSimulation simulation =
      testbed::FailEachCallInTurn({QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 12}, open, check);
  EXPECT_TRUE(simulation.completed);
}

TEST_F(RoleTest, ListingReportsHeapFailures) {
  // The same table of listing faults is applied to both listing operations.
  const auto& faults = kListingFaults;
  const struct {
    const char* operation;
    std::function<SEC_RC(RoleTest&, SEC_RoleList**, RDB_MEM_HANDLE*)> call;
  } operations[] = {
      {"SecIdxRole",
       [](RoleTest& t, SEC_RoleList** l, RDB_MEM_HANDLE* h) { return t.IdxRole(t.acd_, l, h); }},
      {"SecIdxRoleByPriv",
       [](RoleTest& t, SEC_RoleList** l, RDB_MEM_HANDLE* h) { return t.IdxRoleByPriv(t.acd_, 9, l, h); }},
  };
  for (const auto& operation : operations) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(std::string(operation.operation) + ": " + fault.label);
      Faults::Arm(fault.fault);
      SEC_RoleList* list = nullptr;
      HeapGuard heap;
      EXPECT_EQ(operation.call(*this, &list, &heap), fault.code);
      Faults::Reset();
      ExpectReport(operation.operation, fault.outcome_class, fault.code, fault.message);
      // After each fault, list and heap stay null, so the caller has nothing to free.
      EXPECT_EQ(list, nullptr);
      EXPECT_EQ(heap.get(), nullptr);
    }
  }
}

}  // namespace
}  // namespace qx7sec::testing
