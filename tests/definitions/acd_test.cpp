// ACDs: the checks of every operation in their order, a new ACD with its administrator role,
// storing (create, then update), the name map and what flushes it, renaming, deletion and its
// refusals, the index, the default-ACD check, and failures of heaps and of the directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "component/access_check.h"
#include "host/arena.h"
#include "testing/fault_simulation.h"
#include "tests/definitions/definition_steps.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;

constexpr SEC_Token kStaleToken = 0x00070001;  // a token kind in an entry never handed out

// Adds two helpers to the shared definitions fixture: Identifier reads back what the directory
// stored for an ACD name, and Letters spells an access mask the way the SL05 and EXCP trace lines
// do, so expected trace texts can be built from masks.
class ACDTest : public DefinitionsTest {
 public:
  std::string Identifier(std::u16string_view name) {
    const auto records = StoredACDRecords(name);
    return records.size() == 1 ? Narrow(records[0].name) : std::string("<none>");
  }
  static std::string Letters(SEC_AccessMask mask) {
    // AccessLetters writes a terminated string into this buffer, which is then copied into the
    // returned std::string up to the terminator.
    char text[21];
    AccessLetters(mask, text);
    return text;
  }
};

// One refused call and the report it must leave behind: the operation's name, the outcome class,
// the return code and the message text. The call receives the fixture so each lambda can reach its
// tokens and helpers.
struct CheckCase {
  const char* label;
  std::function<SEC_RC(ACDTest&)> call;
  const char* operation;
  uint32_t outcome_class;
  int16_t code;
  const char* message;
};

TEST_F(ACDTest, ChecksComeInTheirOrderWithTheirTexts) {
  // A record whose Length disagrees with the structure's size, so every structure check that
  // compares Length refuses it.
  SEC_ACDData short_record = ACDRecord(u"Alpha");
  short_record.Length = 683;
  // The cases pin the order of the checks within each operation. For example, a get with both a
  // null record and a stale token reports the null record, while a stale token with an empty name
  // reports the token, so parameter checks precede token validation, which precedes the name
  // check.
  const CheckCase cases[] = {
      {"get: null record before the token", [](ACDTest& t) { return t.GetACD(kStaleToken, nullptr); },
       "SecGetACD", 2, SECERR_INVALID_PARM, "null \"SEC_ACDData\" invalid"},
      {"get: short record", [&](ACDTest& t) { return t.GetACD(t.admin_, &short_record); }, "SecGetACD", 2,
       SECERR_INVALID_PARM, "Invalid \"SEC_ACDData\" structure"},
      {"get: stale token before the name",
       [](ACDTest& t) {
         SEC_ACDData acd = ACDRecord(u"");
         return t.GetACD(kStaleToken, &acd);
       },
       "SecGetACD", 4, SECERR_INVALID_HANDLE, "Access Token validation failed"},
      {"get: empty name",
       [](ACDTest& t) {
         // The same empty name as the previous case, but with a valid token, so the name check is
         // finally reached.
         SEC_ACDData acd = ACDRecord(u"");
         return t.GetACD(t.admin_, &acd);
       },
       "SecGetACD", 2, SECERR_INVALID_NAME, "Missing name for ACD get"},
      {"get: not stored",
       [](ACDTest& t) {
         // A name that was never stored fails in the directory lookup, reported with class 4 under
         // the internal index call's name.
         SEC_ACDData acd = ACDRecord(u"Nowhere");
         return t.GetACD(t.admin_, &acd);
       },
       "SecGetACD", 4, SECERR_NOT_FOUND, "SecIntIdxDSSSec"},
      {"delete: null record", [](ACDTest& t) { return t.DeleteACD(kStaleToken, nullptr); }, "SecDeleteACD", 2,
       SECERR_INVALID_PARM, "null SEC_ACDData invalid"},
      {"delete: short record", [&](ACDTest& t) { return t.DeleteACD(t.admin_, &short_record); },
       "SecDeleteACD", 2, SECERR_INVALID_PARM, "Invalid SEC_ACDData structure"},
      {"delete: stale token",
       [](ACDTest& t) {
         SEC_ACDData acd = ACDRecord(u"");
         return t.DeleteACD(kStaleToken, &acd);
       },
       "SecDeleteACD", 4, SECERR_INVALID_HANDLE, "Access Token validation failed"},
      {"delete: empty name",
       [](ACDTest& t) {
         SEC_ACDData acd = ACDRecord(u"");
         return t.DeleteACD(t.admin_, &acd);
       },
       "SecDeleteACD", 2, SECERR_INVALID_NAME, "Missing name for ACD deletion"},
      {"index: null list",
       [](ACDTest& t) {
         // A real heap slot is supplied so that only the null list pointer is at fault.
         HeapGuard heap;
         return t.IdxACD(kStaleToken, nullptr, &heap);
       },
       "SecIdxACD", 2, SECERR_INVALID_PARM, "null SEC_ACDList invalid"},
      {"index: null heap",
       [](ACDTest& t) {
         SEC_ACDList* list = nullptr;
         return t.IdxACD(kStaleToken, &list, nullptr);
       },
       "SecIdxACD", 2, SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid"},
      {"index: stale token",
       [](ACDTest& t) {
         SEC_ACDList* list = nullptr;
         HeapGuard heap;
         return t.IdxACD(kStaleToken, &list, &heap);
       },
       "SecIdxACD", 4, SECERR_INVALID_HANDLE, "Access Token validation failed"},
      {"open: null handle", [&](ACDTest& t) { return t.OpenACD(kStaleToken, &short_record, nullptr); },
       "SecOpenACD", 2, SECERR_INVALID_PARM, "null SEC_Handle invalid"},
      {"open: stale token",
       [&](ACDTest& t) {
         // With the handle pointer now present, the stale token is reported before the short
         // record, so for open the handle pointer is checked first, then the token, then the
         // record.
         SEC_Handle handle = 0;
         return t.OpenACD(kStaleToken, &short_record, &handle);
       },
       "SecOpenACD", 4, SECERR_INVALID_HANDLE, "Access Token validation failed"},
      {"open: short named record",
       [&](ACDTest& t) {
         SEC_Handle handle = 0;
         return t.OpenACD(t.admin_, &short_record, &handle);
       },
       "SecOpenACD", 2, SECERR_INVALID_PARM, "Invalid SEC_ACDData structure"},
      {"update: null record", [](ACDTest& t) { return t.UpdateACD(0, nullptr); }, "SecUpdateACD", 2,
       SECERR_INVALID_PARM, "null SEC_ACDData invalid"},
      {"update: short record, no quotes", [&](ACDTest& t) { return t.UpdateACD(0, &short_record); },
       "SecUpdateACD", 2, SECERR_INVALID_PARM, "Invalid SEC_ACDData structure"},
      {"update: not an ACD handle",
       [](ACDTest& t) {
         // admin_ is a token, not an ACD handle, so handle validation refuses it before the empty
         // name is examined.
         SEC_ACDData acd = ACDRecord(u"");
         return t.UpdateACD(t.admin_, &acd);
       },
       "SecUpdateACD", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"update: empty name",
       [](ACDTest& t) {
         // A fresh handle from an open with no record, so only the empty name remains to be
         // refused.
         SEC_Handle handle = 0;
         EXPECT_EQ(t.OpenACD(t.admin_, nullptr, &handle), 0);
         SEC_ACDData acd = ACDRecord(u"");
         return t.UpdateACD(handle, &acd);
       },
       "SecUpdateACD", 2, SECERR_INVALID_NAME, "ACD name not specified"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Reports are cleared so that ExpectReport sees only this call's report.
    host().ClearReports();
    const int handles_before = OpenHandles();
    EXPECT_EQ(c.call(*this), c.code);
    ExpectReport(c.operation, c.outcome_class, c.code, c.message);
    // A refused open must leave the handle table exactly as it was.
    if (std::string(c.operation) == "SecOpenACD") {
      EXPECT_EQ(OpenHandles(), handles_before);
    }
  }
}

TEST_F(ACDTest, ANewACDHoldsOnlyTheAdministratorRoleMappedToItsCreator) {
  const SEC_Token creator = CreateToken(u"DOM\\creator");
  SEC_ACDData empty_name = ACDRecord(u"");
  SEC_ACDData not_stored = ACDRecord(u"NotStoredYet");
  struct Opener {
    const char* label;
    SEC_ACDData* record;
  } openers[] = {{"no record", nullptr}, {"empty name", &empty_name}, {"name not stored", &not_stored}};
  // Three ways of starting a new ACD: no record, an empty name, or a name not yet stored. Each
  // must produce the same content.
  for (const Opener& opener : openers) {
    SCOPED_TRACE(opener.label);
    SEC_Handle acd = 0;
    ASSERT_EQ(OpenACD(creator, opener.record, &acd), 0);
    // The third field is empty because the ACD is not stored yet; after a store the same listing
    // shows the ACD's name.
    EXPECT_EQ(Roles(acd), (std::vector<Listed>{{u"Zelto Administrator", u"Security Manager", u""}}));

    const SEC_Handle role = OpenRoleNamed(acd, u"Zelto Administrator");
    EXPECT_EQ(Mappings(role), (std::vector<Mapped>{{u"DOM\\creator", 1}}));
    SEC_PrincipalRoleData mapping = MappingRecord(u"DOM\\creator", 1);
    ASSERT_EQ(GetMapping(role, &mapping), 0);
    EXPECT_EQ(std::u16string(mapping.Description), u"Security Manager");
    EXPECT_EQ(std::u16string(mapping.UpdatedBy), u"DOM\\creator");
    EXPECT_EQ(std::string(mapping.UpdateTimestamp).size(), 19u);
    EXPECT_EQ(CloseHandle(acd), 0);
  }
}

// On SQLite and on PostgreSQL alike.
using ACDOnEachStoreTest = ComponentOnEachStore<ACDTest>;
QX7_ON_EACH_STORE(ACDOnEachStoreTest);

TEST_P(ACDOnEachStoreTest, StoringCreatesThenUpdates) {
  SEC_Handle handle = 0;
  ASSERT_EQ(OpenACD(admin_, nullptr, &handle), 0);
  // A create writes Action 1 back into the record; a later update of the same handle writes 2.
  SEC_ACDData acd = ACDRecord(u"Alpha", u"first text");
  ASSERT_EQ(UpdateACD(handle, &acd), 0);
  EXPECT_EQ(acd.Action, 1);
  EXPECT_EQ(std::u16string(acd.UpdatedBy), kAdmin);  // defaulted and written back
  const std::string created = acd.UpdateTimestamp;
  EXPECT_EQ(created.size(), 19u);

  // The record: prefix the name, name a 19-character identifier, "*" as ACD identifier.
  const auto records = StoredACDRecords(u"Alpha");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::u16string(records[0].name).size(), 19u);
  EXPECT_EQ(std::u16string(records[0].acd_id), u"*");
  EXPECT_EQ(std::u16string(records[0].description), u"first text");
  EXPECT_EQ(std::string(records[0].timestamp), created);

  // The initial ACL that protects it, owned by the creator.
  DSSSecurityBlock acl{};
  ASSERT_TRUE(Stored('+', u"S_QRX_ACD", u"Alpha", &acl));
  EXPECT_EQ(std::u16string(acl.owner_domain), u"DOM");
  EXPECT_EQ(std::u16string(acl.owner_user), u"admin");

  // The same handle again: an update, stamped with the time of the write (the same second, or
  // a later one).
  PutWide(acd.Description, u"second text");
  ASSERT_EQ(UpdateACD(handle, &acd), 0);
  EXPECT_EQ(acd.Action, 2);
  EXPECT_GE(std::string(acd.UpdateTimestamp), created);
  ASSERT_EQ(StoredACDRecords(u"Alpha").size(), 1u);

  SEC_ACDData read = ACDRecord(u"Alpha");
  // An arbitrary Action is passed in to show that GetACD leaves the field untouched.
  read.Action = 9;
  ASSERT_EQ(GetACD(admin_, &read), 0);
  EXPECT_EQ(std::u16string(read.Description), u"second text");
  EXPECT_EQ(std::u16string(read.UpdatedBy), kAdmin);
  EXPECT_EQ(std::string(read.UpdateTimestamp), std::string(acd.UpdateTimestamp));
  EXPECT_EQ(read.Action, 9);  // as the caller passed it

  // Reopened by name, the content comes back with the administrator and the record's fields.
  EXPECT_EQ(CloseHandle(handle), 0);
  SEC_ACDData reopened = ACDRecord(u"Alpha");
  ASSERT_EQ(OpenACD(admin_, &reopened, &handle), 0);
  EXPECT_EQ(std::u16string(reopened.Description), u"second text");
  EXPECT_EQ(Roles(handle), (std::vector<Listed>{{u"Zelto Administrator", u"Security Manager", u"Alpha"}}));
  EXPECT_EQ(Mappings(OpenRoleNamed(handle, u"Zelto Administrator")), (std::vector<Mapped>{{kAdmin, 1}}));
}

// Four ACDs are created back to back, so several fall in the same second. After sorting,
// adjacent_find finds no equal neighbours only if all identifiers differ.
TEST_F(ACDTest, ACDsMadeWithinOneSecondGetDistinctIdentifiers) {
  std::vector<std::string> identifiers;
  for (const char16_t* name : {u"One", u"Two", u"Three", u"Four"}) {
    EXPECT_EQ(CloseHandle(CreateACD(name)), 0);
    identifiers.push_back(Identifier(name));
    EXPECT_EQ(identifiers.back().size(), 19u) << identifiers.back();
  }
  std::sort(identifiers.begin(), identifiers.end());
  EXPECT_EQ(std::adjacent_find(identifiers.begin(), identifiers.end()), identifiers.end());
}

// A '%' in an ACD's name is part of the name: the name map never answers with another ACD that
// the name would match as a pattern.
TEST_F(ACDTest, ANameWithAPercentSignMapsToItsOwnACDOnly) {
  // "A#" sorts before "A%", so a pattern search for "A%" meets it first.
  const SEC_Handle other = CreateACD(u"A#");
  // The other ACD gets a role of its own, so a wrong answer from the name map would show up in the
  // role list of "A%".
  const SEC_Handle role = OpenRoleNamed(other, u"OnlyInTheOther");
  PutRole(role, u"OnlyInTheOther");
  StoreACD(other, u"A#");
  EXPECT_EQ(CloseHandle(other), 0);
  EXPECT_EQ(CloseHandle(CreateACD(u"A%")), 0);
  ASSERT_NE(Identifier(u"A#"), Identifier(u"A%"));

  // Opening by "A%" must return only the fresh ACD's administrator role, never OnlyInTheOther from
  // "A#".
  const SEC_Handle opened = OpenNamedACD(u"A%");
  std::vector<std::u16string> names;
  for (const Listed& listed : Roles(opened)) names.push_back(listed.name);
  EXPECT_EQ(names, std::vector<std::u16string>{u"Zelto Administrator"});
  EXPECT_EQ(CloseHandle(opened), 0);
}

// The trace lines "added to cache" and "found in cache" tell a name-map miss from a hit. The first
// open by name after the store misses and fills the map, the second hits, and StoreACD flushes it,
// so the third misses again.
TEST_F(ACDTest, TheNameMapAnswersFromItsCacheUntilTheNextUpdate) {
  EXPECT_EQ(CloseHandle(CreateACD(u"Alpha")), 0);
  const std::string id = Identifier(u"Alpha");
  const std::string added = "Name Alpha maps to Id " + id + " added to cache";
  const std::string cached = "Name Alpha maps to Id " + id + " found in cache";
  // SL05 lines are only traced at detail level.
  host().SetTraceFlags(SEC_TRACE_DETAIL);

  trace_.Clear();
  EXPECT_EQ(CloseHandle(OpenNamedACD(u"Alpha")), 0);
  EXPECT_TRUE(Traced("SL05", added));
  EXPECT_FALSE(Traced("SL05", cached));

  trace_.Clear();
  const SEC_Handle handle = OpenNamedACD(u"Alpha");
  EXPECT_TRUE(Traced("SL05", cached));
  EXPECT_FALSE(Traced("SL05", added));

  // Any update flushes the map.
  StoreACD(handle, u"Alpha");
  EXPECT_EQ(CloseHandle(handle), 0);
  trace_.Clear();
  EXPECT_EQ(CloseHandle(OpenNamedACD(u"Alpha")), 0);
  EXPECT_TRUE(Traced("SL05", added));
  EXPECT_FALSE(Traced("SL05", cached));
}

// Updating a handle opened as Alpha with a record named Beta creates Beta as a new ACD with Action
// 1, while Alpha stays stored under its own identifier.
TEST_F(ACDTest, RenamingStoresACopyAndKeepsTheOldACD) {
  const SEC_Handle alpha = CreateACD(u"Alpha");
  const SEC_Handle clerk = OpenRoleNamed(alpha, u"Clerk");
  Map(clerk, u"DOM\\clerk", 1);
  PutRole(clerk, u"Clerk");
  StoreACD(alpha, u"Alpha");
  EXPECT_EQ(CloseHandle(alpha), 0);

  const SEC_Handle handle = OpenNamedACD(u"Alpha");
  SEC_ACDData beta = ACDRecord(u"Beta");
  ASSERT_EQ(UpdateACD(handle, &beta), 0);
  EXPECT_EQ(beta.Action, 1);
  EXPECT_EQ(ACDNames(), (std::vector<std::u16string>{u"(Default)", u"Alpha", u"Beta"}));
  EXPECT_NE(Identifier(u"Beta"), Identifier(u"Alpha"));

  // Beta's ACL is Alpha's (same owner), and Beta has Alpha's roles.
  DSSSecurityBlock alpha_acl{}, beta_acl{};
  ASSERT_TRUE(Stored('+', u"S_QRX_ACD", u"Alpha", &alpha_acl));
  ASSERT_TRUE(Stored('+', u"S_QRX_ACD", u"Beta", &beta_acl));
  EXPECT_EQ(std::u16string(beta_acl.owner_user), std::u16string(alpha_acl.owner_user));
  // An equal data length together with the same owner is taken as evidence that the ACL was
  // copied.
  EXPECT_EQ(beta_acl.data_length, alpha_acl.data_length);
  const SEC_Handle reread = OpenNamedACD(u"Beta");
  EXPECT_EQ(RoleNames(reread), (std::vector<std::u16string>{u"Zelto Administrator", u"Clerk"}));

  // A second update of the handle is an update of Beta.
  ASSERT_EQ(UpdateACD(handle, &beta), 0);
  EXPECT_EQ(beta.Action, 2);
}

TEST_F(ACDTest, UpdatingAStoredNameAsksForUpAndForAUWhenRenaming) {
  EXPECT_EQ(CloseHandle(CreateACD(u"Alpha")), 0);
  EXPECT_EQ(CloseHandle(CreateACD(u"Gamma")), 0);
  SetSwitches(/*access=*/true, /*privilege=*/false);
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  struct {
    const char* label;
    SEC_AccessMask mask;
    const char16_t* target;
  } cases[] = {{"same name", SEC_ACCESS_UPDATE, u"Alpha"},
               {"another stored name", SEC_ACCESS_UPDATE | SEC_ACCESS_ACL_UPDATE, u"Gamma"}};
  // For each target the trace must show the mask requested: the same name asks for Up only, and
  // another stored name asks for Up and AU.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const SEC_Handle handle = OpenNamedACD(u"Alpha");
    trace_.Clear();
    SEC_ACDData acd = ACDRecord(c.target);
    ASSERT_EQ(UpdateACD(handle, &acd), 0);
    EXPECT_EQ(acd.Action, 2);
    EXPECT_TRUE(
        Traced("SL05", Letters(c.mask) + " access request for object type=+ S_QRX_ACD." + Narrow(c.target)));
    EXPECT_EQ(CloseHandle(handle), 0);
  }
}

// Real tokens may not delete the default ACD or any name containing '%' or '*'. Each refusal is
// reported with class 2 and leaves the directory untouched.
TEST_F(ACDTest, DeleteRefusesWildcardsAndTheDefaultForARealToken) {
  const char16_t* refused[] = {u"(Default)", u"%", u"A%B", u"Star*", u"*"};
  for (const char16_t* name : refused) {
    SCOPED_TRACE(Narrow(name));
    SEC_ACDData acd = ACDRecord(name);
    EXPECT_EQ(DeleteACD(admin_, &acd), SECERR_INVALID_NAME);
    ExpectReport("SecDeleteACD", 2, SECERR_INVALID_NAME, "Invalid name for ACD deletion");
  }
  EXPECT_TRUE(Stored('+', u"(Default)", u"*"));
  EXPECT_EQ(ACDNames(), (std::vector<std::u16string>{u"(Default)"}));

  // The privileged token goes straight to the directory.
  SEC_ACDData nothing = ACDRecord(u"Nothing*");
  // The privileged token skips the name check: a wildcard name that matches nothing still returns
  // 0, and deleting (Default) removes both its entry and the ACL that protects it.
  EXPECT_EQ(DeleteACD(SEC_PRIVILEGED_TOKEN, &nothing), 0);
  SEC_ACDData default_acd = ACDRecord(u"(Default)");
  EXPECT_EQ(DeleteACD(SEC_PRIVILEGED_TOKEN, &default_acd), 0);
  EXPECT_FALSE(Stored('+', u"(Default)", u"*"));
  EXPECT_FALSE(Stored('+', u"S_QRX_ACD", u"(Default)"));
}

// "Alphabet" shares Alpha's prefix, so deletion must not match by prefix or pattern. Opening Alpha
// by name first puts it in the name map, so the delete also has to drop that entry.
TEST_P(ACDOnEachStoreTest, DeleteRemovesTheACDItsACLAndItsNameMapEntry) {
  EXPECT_EQ(CloseHandle(CreateACD(u"Alpha")), 0);
  EXPECT_EQ(CloseHandle(CreateACD(u"Alphabet")), 0);
  EXPECT_EQ(CloseHandle(OpenNamedACD(u"Alpha")), 0);  // now in the name map

  SEC_ACDData acd = ACDRecord(u"Alpha");
  ASSERT_EQ(DeleteACD(admin_, &acd), 0);
  EXPECT_TRUE(StoredACDRecords(u"Alpha").empty());
  EXPECT_FALSE(Stored('+', u"S_QRX_ACD", u"Alpha"));
  EXPECT_EQ(ACDNames(), (std::vector<std::u16string>{u"(Default)", u"Alphabet"}));

  // No stale answer from the map: the name opens as a new ACD again.
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  const SEC_Handle handle = OpenNamedACD(u"Alpha");
  // No SL05 line may report a cache hit, since the deleted entry must be gone from the map.
  for (const std::string& text : Texts("SL05"))
    EXPECT_EQ(text.find("found in cache"), std::string::npos) << text;
  SEC_ACDData again = ACDRecord(u"Alpha");
  ASSERT_EQ(UpdateACD(handle, &again), 0);
  // Action 1 shows that the store created a new ACD rather than updating the deleted one.
  EXPECT_EQ(again.Action, 1);
}

// A fresh directory lists only the default ACD. The ACL records under S_QRX_ACD are not ACDs and
// are left out of the list.
TEST_F(ACDTest, TheIndexListsACDsButNotTheirACLs) {
  SEC_ACDList* list = nullptr;
  HeapGuard heap;
  ASSERT_EQ(IdxACD(admin_, &list, &heap), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_NE(heap.get(), nullptr);
  EXPECT_EQ(list->Next, nullptr);
  // Each list element carries Length set to the size of SEC_ACDData.
  EXPECT_EQ(list->Data.Length, sizeof(SEC_ACDData));
  EXPECT_EQ(std::u16string(list->Data.Name), u"(Default)");
  EXPECT_EQ(std::u16string(list->Data.Description), u"Zelto system-created Default");
  EXPECT_EQ(std::string(list->Data.UpdateTimestamp).size(), 19u);

  EXPECT_EQ(CloseHandle(CreateACD(u"Alpha")), 0);
  // The privileged token gets the same listing as admin_.
  EXPECT_EQ(ACDNames(SEC_PRIVILEGED_TOKEN), (std::vector<std::u16string>{u"(Default)", u"Alpha"}));
}

// With privilege security off, opening a new ACD requires Up on the default ACD, which DOM\other
// lacks. The refusal leaves the handle at 0, adds no handle entry and traces the EXCP request
// line.
TEST_F(ACDTest, StartingAnACDNeedsUpOnTheDefaultACDUnlessPrivilegeSecurityIsOn) {
  const SEC_Token other = CreateToken(u"DOM\\other");
  SetSwitches(/*access=*/true, /*privilege=*/false);
  const int handles = OpenHandles();
  SEC_Handle handle = 0;
  EXPECT_EQ(OpenACD(other, nullptr, &handle), SECERR_ACCESS_DENIED);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(OpenHandles(), handles);
  ExpectReport("SecOpenACD", 2, SECERR_ACCESS_DENIED, "Obj=Default ACD; Principal=DOM\\other");
  EXPECT_TRUE(Traced("EXCP", Letters(SEC_ACCESS_UPDATE) + " access request for default ACD"));

  // With privilege security on, the same principal opens and stores an ACD, and no SL05 line
  // mentions the default-ACD request.
  SetSwitches(/*access=*/true, /*privilege=*/true);
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  ASSERT_EQ(OpenACD(other, nullptr, &handle), 0);
  SEC_ACDData acd = ACDRecord(u"OthersACD");
  ASSERT_EQ(UpdateACD(handle, &acd), 0);
  EXPECT_EQ(acd.Action, 1);
  for (const std::string& text : Texts("SL05")) {
    EXPECT_EQ(text.find("access request for default ACD"), std::string::npos) << text;
  }
}

// FailEachCallInTurn reruns the open, failing one heap allocation at a time. A run that fails must
// return nonzero, leave the handle at 0 and report class 4 naming one of the listed callees. Every
// run, failed or not, must return the handle and live-heap counts to their starting values.
TEST_F(ACDTest, EveryHeapFailureWhileStartingAnACDLeavesNoHandle) {
  const int handles = OpenHandles();
  const long heaps = qx7host::LiveHeapCount();
  SEC_RC rc = -1;
  SEC_Handle handle = 0;
  const auto open = [&] {
    host().ClearReports();
    handle = 0;
    rc = OpenACD(admin_, nullptr, &handle);
  };
  const auto check = [&](const testbed::SimulatedRun& run) {
    SCOPED_TRACE("allocation " + std::to_string(run.nth));
    if (!run.failed) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(CloseHandle(handle), 0);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(handle, 0u);
      const qx7host::Report report = LastReport("SecOpenACD");
      EXPECT_EQ(report.outcome_class, 4u);
      const std::vector<std::string> callees = {"SecIntHeapAlloc",
                                                "SEC_OpenRole",
                                                "SEC_UpdatePrincipalToRoleMapping",
                                                "SEC_UpdateRole",
                                                "SecIntAllocHandleTableEntry",
                                                "SecIntGetLongPrincipalPtr"};
      EXPECT_NE(std::find(callees.begin(), callees.end(), report.message), callees.end()) << report.message;
    }
    EXPECT_EQ(OpenHandles(), handles);
    EXPECT_EQ(qx7host::LiveHeapCount(), heaps);
  };
  const testbed::FaultSimulation simulation =
      testbed::FailEachCallInTurn({QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 12}, open, check);
  EXPECT_TRUE(simulation.completed);
}

TEST_F(ACDTest, DirectoryFailuresAreReportedUnderTheRecordOperation) {
  EXPECT_EQ(CloseHandle(CreateACD(u"Alpha")), 0);
  // The injected code comes back unchanged, both as the return value and in the report, which
  // names the internal index call.
  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_IDX_SEC, 1, 4711});
  SEC_ACDList* list = nullptr;
  HeapGuard heap;
  EXPECT_EQ(IdxACD(admin_, &list, &heap), 4711);
  ExpectReport("SecIdxACD", 4, 4711, "SecIntIdxDSSSec");
  // A failed index leaves no heap in the guard.
  EXPECT_EQ(heap.get(), nullptr);

  // A failure to open the return heap is reported with the component's own error code, not with
  // the injected one.
  Faults::Arm(Fault{QX7_VEC_RETURN_HEAP, RDB_SLOT_OPEN, 1, 99});
  EXPECT_EQ(IdxACD(admin_, &list, &heap), SECERR_RDB_OPENRTNHEAP_FAILED);
  ExpectReport("SecIdxACD", 2, SECERR_RDB_OPENRTNHEAP_FAILED, "RDB_OpenRtnHeap failed");

  // The ACD and its ACL are written together: a failed write leaves neither.
  SEC_Handle handle = 0;
  ASSERT_EQ(OpenACD(admin_, nullptr, &handle), 0);
  // Failing the directory apply must leave neither the ACL under S_QRX_ACD nor the ACD record for
  // Beta.
  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_APPLY, 1, 4712});
  SEC_ACDData acd = ACDRecord(u"Beta");
  EXPECT_EQ(UpdateACD(handle, &acd), 4712);
  ExpectReport("SecUpdateACD", 4, 4712, "SecIntCreateDSSSec");
  EXPECT_FALSE(Stored('+', u"S_QRX_ACD", u"Beta"));
  EXPECT_TRUE(StoredACDRecords(u"Beta").empty());

  // A failed directory delete passes its code through and is reported under the internal delete
  // call's name.
  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_DEL_SEC, 1, 4713});
  SEC_ACDData alpha = ACDRecord(u"Alpha");
  EXPECT_EQ(DeleteACD(admin_, &alpha), 4713);
  ExpectReport("SecDeleteACD", 4, 4713, "SecIntDelDSSSec");
}

}  // namespace
}  // namespace qx7sec::testing
