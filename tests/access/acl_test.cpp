// ACLs and ACEs through the function vector: the argument checks of every operation in their
// order, editing entries in an open ACL, storing (create, then update), reading, listing and
// deleting stored ACLs, the failure paths through injected host faults, and the internal copy
// and first-ACL operations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "access/access.h"
#include "component/lists.h"
#include "component/secchtbl.h"
#include "host/arena.h"
#include "host/faults.h"
#include "tests/access/acl_steps.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;

// Each refusal that names a handle expects SECERR_INVALID_HANDLE with "Security Handle validation
// failed" for this value. That lets the tables tell handle validation apart from the record and
// field checks around it.
constexpr SEC_Handle kForgedHandle = 0x001F0103;  // an ACL handle in an entry that is free
// Tokens fail the same way with "Access Token validation failed". "length before token" pairs this
// value with a bad length to show which of the two checks runs first.
constexpr SEC_Token kForgedToken = 0x001F0101;

// ---- Argument checks ----

struct Refusal {
  // Passed to SCOPED_TRACE, so a failing expectation names the case it came from.
  const char* label;
  // Captures the fixture and the test's records by reference. Each call runs only when Check
  // reaches it, after the reports are cleared.
  std::function<SEC_RC()> call;
  // Matched against the operation of the report the call leaves with the host.
  const char* operation;
  // Number the report carries. The tables use 2 for argument refusals, 3 for an entry that is not
  // found and 4 for validation and directory failures.
  uint32_t outcome_class;
  // Both the expected return of the call and the code its report must carry.
  int16_t code;
  // Expected report text. It is empty in the entry cases that expect a plain SECERR_NOT_FOUND.
  const char* message;
};

// Holds one stored ACL (type 'X', prefix PFX, name "stored", default ACD, owner kAdmin, one grant
// of mask 1 to Clerk) and a handle open on it. Every refusal case is measured against this single
// known state.
class ACLRefusalTest : public ACLTest {
 protected:
  void SetUp() override {
    ACLTest::SetUp();
    // A fatal failure in the base setup leaves no initialized component, and CreateACL below would
    // only pile on further failures.
    if (HasFatalFailure()) return;
    // One stored ACL, one open handle on it.
    ASSERT_EQ(CreateACL(admin_, 'X', u"PFX", u"stored", u"(Default)", kAdmin, {{{u"Clerk", 1}}, {}, 0}), 1);
    // Only the key is filled: OpenStoredACL writes the stored owner, ACD name and the rest into
    // this record.
    SEC_ACLData acl = ACLRecord('X', u"PFX", u"stored");
    // The handle stays open for the whole test. The ACE refusals run against it, and
    // EntryOperations reads its entries at the end to show that no refusal changed them.
    handle_ = OpenStoredACL(admin_, &acl);
    // Clears the reports left by creating and opening, so the first refusal's report is the one
    // ExpectReport sees.
    host().ClearReports();
  }

  // Runs the refusals in table order. Each case checks both the return code and the report left
  // behind.
  void Check(const std::vector<Refusal>& refusals) {
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.label);
      // Clearing before each call keeps one case's report from satisfying the next case's
      // ExpectReport.
      host().ClearReports();
      EXPECT_EQ(r.call(), r.code);
      ExpectReport(r.operation, r.outcome_class, r.code, r.message);
    }
  }

  // Stays 0 if SetUp stopped early; the ACE refusals then run against handle 0.
  SEC_Handle handle_ = 0;
};

// The cases sit in the order the operations apply their checks. Pairs such as "length" and "length
// before token" pin down which check wins when two arguments are wrong at once.
TEST_F(ACLRefusalTest, StoredACLOperations) {
  // Builds a complete, valid record for the stored ACL and then applies one change. Each case
  // therefore differs from `good` in exactly the field it tests.
  const auto with = [](std::function<void(SEC_ACLData&)> change) {
    SEC_ACLData acl = ACLRecord('X', u"PFX", u"stored", u"(Default)", kAdmin);
    change(acl);
    return acl;
  };
  // The record is taken by value, so an operation that writes into it alters only this call's
  // copy, never the shared records used by later cases.
  const auto get = [&](SEC_Token token, SEC_ACLData acl) { return GetACL(token, &acl); };
  const auto remove = [&](SEC_Token token, SEC_ACLData acl) { return DeleteACL(token, &acl); };
  const auto update = [&](SEC_Handle handle, SEC_ACLData acl) { return UpdateACL(handle, &acl); };
  // The untouched record. Only the bad token or handle in the cases that use it should cause their
  // refusal.
  const SEC_ACLData good = with([](SEC_ACLData&) {});
  // A length the record checks refuse. "length before token" shows that GetACL checks it before
  // the token is validated.
  const SEC_ACLData short_record = with([](SEC_ACLData& a) { a.Length = 1811; });
  // A name that fits the record but not a directory record's name field (64 characters).
  const SEC_ACLData long_name = with([](SEC_ACLData& a) { PutWide(a.Name, std::u16string(65, u'n')); });

  // GetACL runs its checks in this order: null record, length, token, type, prefix, name, then the
  // directory lookup. The directory failures report the internal routine's name as their message.
  Check({
      {"get: no record", [&] { return GetACL(admin_, nullptr); }, "SecGetACL", 2, SECERR_INVALID_PARM,
       "null SEC_ACLData invalid"},
      {"get: length", [&] { return get(admin_, short_record); }, "SecGetACL", 2, SECERR_INVALID_PARM,
       "Invalid SEC_ACLData structure"},
      {"get: length before token", [&] { return get(kForgedToken, short_record); }, "SecGetACL", 2,
       SECERR_INVALID_PARM, "Invalid SEC_ACLData structure"},
      {"get: token", [&] { return get(kForgedToken, good); }, "SecGetACL", 4, SECERR_INVALID_HANDLE,
       "Access Token validation failed"},
      {"get: type", [&] { return get(admin_, with([](SEC_ACLData& a) { a.ObjectType = 0; })); }, "SecGetACL",
       2, SECERR_INVALID_TYPE, "Missing type"},
      {"get: prefix", [&] { return get(admin_, with([](SEC_ACLData& a) { a.Prefix[0] = 0; })); }, "SecGetACL",
       2, SECERR_INVALID_PREFIX, "Missing prefix"},
      {"get: name", [&] { return get(admin_, with([](SEC_ACLData& a) { a.Name[0] = 0; })); }, "SecGetACL", 2,
       SECERR_INVALID_NAME, "Missing ACL name"},
      {"get: not stored",
       [&] { return get(admin_, with([](SEC_ACLData& a) { PutWide(a.Name, u"nothing"); })); }, "SecGetACL", 4,
       SECERR_NOT_FOUND, "SecIntIdxDSSSec"},
      {"get: a name longer than the directory's", [&] { return get(admin_, long_name); }, "SecGetACL", 4,
       SECERR_INVALID_NAME, "SecIntIdxDSSSec"},

      {"delete: no record", [&] { return DeleteACL(admin_, nullptr); }, "SecDeleteACL", 2,
       SECERR_INVALID_PARM, "null SEC_ACLData invalid"},
      {"delete: length", [&] { return remove(admin_, short_record); }, "SecDeleteACL", 2, SECERR_INVALID_PARM,
       "Invalid SEC_ACLData structure"},
      {"delete: token", [&] { return remove(kForgedToken, good); }, "SecDeleteACL", 4, SECERR_INVALID_HANDLE,
       "Access Token validation failed"},
      {"delete: prefix", [&] { return remove(admin_, with([](SEC_ACLData& a) { a.Prefix[0] = 0; })); },
       "SecDeleteACL", 2, SECERR_INVALID_PREFIX, "Missing prefix"},
      {"delete: name", [&] { return remove(admin_, with([](SEC_ACLData& a) { a.Name[0] = 0; })); },
       "SecDeleteACL", 2, SECERR_INVALID_NAME, "Missing ACL name"},
      {"delete: a name longer than the directory's", [&] { return remove(admin_, long_name); },
       "SecDeleteACL", 4, SECERR_INVALID_NAME, "SecIntDelDSSSec"},

      {"index: no filter", [&] { return IdxACL(admin_, nullptr, nullptr, nullptr); }, "SecIdxACL", 2,
       SECERR_INVALID_PARM, "null SEC_ACLData invalid"},
      {"index: no list",
       [&] {
         // The zeroed filter has a length of 0, which IdxACL does not look at (see
         // IndexFiltersAndSkipsWhatIsNoACL). The null list pointer is therefore what is refused.
         SEC_ACLData filter{};
         RDB_MEM_HANDLE heap = nullptr;
         return IdxACL(admin_, &filter, nullptr, &heap);
       },
       "SecIdxACL", 2, SECERR_INVALID_PARM, "null SEC_ACLDataList invalid"},
      {"index: no heap",
       [&] {
         // List and filter are present here; only the heap out-parameter is missing.
         SEC_ACLData filter{};
         SEC_ACLDataList* list = nullptr;
         return IdxACL(admin_, &filter, &list, nullptr);
       },
       "SecIdxACL", 2, SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid"},
      {"index: token",
       [&] {
         // With the filter, list and heap all present, the forged token is the only thing left to
         // refuse.
         SEC_ACLData filter{};
         SEC_ACLDataList* list = nullptr;
         // Passed where IdxACL takes an RDB_MEM_HANDLE*, so the call gets a valid heap
         // out-parameter.
         HeapGuard heap;
         return IdxACL(kForgedToken, &filter, &list, &heap);
       },
       "SecIdxACL", 4, SECERR_INVALID_HANDLE, "Access Token validation failed"},
      {"index: the default ACD",
       [&] {
         // An index filtered on "(Default)" is refused outright, even though SetUp stored its ACL
         // in that very ACD.
         SEC_ACLData filter{};
         PutWide(filter.ACDName, u"(Default)");
         SEC_ACLDataList* list = nullptr;
         HeapGuard heap;
         return IdxACL(admin_, &filter, &list, &heap);
       },
       "SecIdxACL", 2, SECERR_INVALID_NAME, "(Default) not supported"},
      {"index: a name longer than the directory's",
       [&] {
         // Takes the 65-character name from long_name and clears the ACD name. This keeps the
         // "(Default)" filter refusal from firing first, so the refusal comes from the directory
         // index (class 4).
         SEC_ACLData filter = long_name;
         filter.ACDName[0] = 0;
         SEC_ACLDataList* list = nullptr;
         HeapGuard heap;
         return IdxACL(admin_, &filter, &list, &heap);
       },
       "SecIdxACL", 4, SECERR_INVALID_NAME, "SecIntIdxDSSSec"},

      {"open: no handle out", [&] { return OpenACL(admin_, nullptr, nullptr); }, "SecOpenACL", 2,
       SECERR_INVALID_PARM, "null SEC_Handle invalid"},
      {"open: token",
       [&] {
         // With no record to check, the token is the first argument OpenACL can refuse after the
         // handle out-parameter.
         SEC_Handle h = 0;
         return OpenACL(kForgedToken, nullptr, &h);
       },
       "SecOpenACL", 4, SECERR_INVALID_HANDLE, "Access Token validation failed"},
      {"open: length",
       [&] {
         // admin_ is a valid token, so this shows OpenACL checks the record's length after the
         // token. That is the reverse of GetACL's order.
         SEC_ACLData acl = short_record;
         SEC_Handle h = 0;
         return OpenACL(admin_, &acl, &h);
       },
       "SecOpenACL", 2, SECERR_INVALID_PARM, "Invalid SEC_ACLData structure"},
      {"open: name only missing",
       [&] {
         // OpenACL words this refusal "ACL name not specified", where GetACL and DeleteACL say
         // "Missing ACL name".
         SEC_ACLData acl = with([](SEC_ACLData& a) { a.Name[0] = 0; });
         SEC_Handle h = 0;
         return OpenACL(admin_, &acl, &h);
       },
       "SecOpenACL", 2, SECERR_INVALID_NAME, "ACL name not specified"},
      {"open: prefix only missing",
       [&] {
         // Prefix missing while type and name are present; a record with no prefix and no name
         // opens a new ACL instead (see AnACLWithoutKeyIsNewAndEmpty).
         SEC_ACLData acl = with([](SEC_ACLData& a) { a.Prefix[0] = 0; });
         SEC_Handle h = 0;
         return OpenACL(admin_, &acl, &h);
       },
       "SecOpenACL", 2, SECERR_INVALID_PREFIX, "Prefix not specified"},
      {"open: type",
       [&] {
         // Type missing with prefix and name set is refused, even though an empty key opens a new
         // ACL.
         SEC_ACLData acl = with([](SEC_ACLData& a) { a.ObjectType = 0; });
         SEC_Handle h = 0;
         return OpenACL(admin_, &acl, &h);
       },
       "SecOpenACL", 2, SECERR_INVALID_TYPE, "Type not specified"},
      {"open: not stored",
       [&] {
         // A complete key that names nothing stored fails in the directory read with class 4. It
         // does not open an empty ACL.
         SEC_ACLData acl = with([](SEC_ACLData& a) { PutWide(a.Name, u"nothing"); });
         SEC_Handle h = 0;
         return OpenACL(admin_, &acl, &h);
       },
       "SecOpenACL", 4, SECERR_NOT_FOUND, "SecIntGetDSSSec"},
      {"open: a name longer than the directory's",
       [&] {
         // The 65-character name passes the record checks and is refused by the directory read,
         // which names SecIntGetDSSSec.
         SEC_ACLData acl = long_name;
         SEC_Handle h = 0;
         return OpenACL(admin_, &acl, &h);
       },
       "SecOpenACL", 4, SECERR_INVALID_NAME, "SecIntGetDSSSec"},

      {"update: no record", [&] { return UpdateACL(handle_, nullptr); }, "SecUpdateACL", 2,
       SECERR_INVALID_PARM, "null SEC_ACLData invalid"},
      {"update: length", [&] { return update(handle_, short_record); }, "SecUpdateACL", 2,
       SECERR_INVALID_PARM, "Invalid SEC_ACLData structure"},
      {"update: handle", [&] { return update(kForgedHandle, good); }, "SecUpdateACL", 4,
       SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"update: a token is no ACL handle", [&] { return update(admin_, good); }, "SecUpdateACL", 4,
       SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"update: type", [&] { return update(handle_, with([](SEC_ACLData& a) { a.ObjectType = 0; })); },
       "SecUpdateACL", 2, SECERR_INVALID_TYPE, "Type not specified"},
      {"update: prefix", [&] { return update(handle_, with([](SEC_ACLData& a) { a.Prefix[0] = 0; })); },
       "SecUpdateACL", 2, SECERR_INVALID_PREFIX, "Prefix not specified"},
      {"update: name", [&] { return update(handle_, with([](SEC_ACLData& a) { a.Name[0] = 0; })); },
       "SecUpdateACL", 2, SECERR_INVALID_NAME, "ACL name not specified"},
      {"update: ACD name", [&] { return update(handle_, with([](SEC_ACLData& a) { a.ACDName[0] = 0; })); },
       "SecUpdateACL", 2, SECERR_INVALID_NAME, "ACD name not specified"},
      {"update: owner", [&] { return update(handle_, with([](SEC_ACLData& a) { a.Owner[0] = 0; })); },
       "SecUpdateACL", 2, SECERR_INVALID_OWNER, "ACL owner not specified"},
      {"update: another owner of a (Default) object",
       [&] {
         // The name "(Default)" together with an owner other than the stored kAdmin is refused
         // with SECERR_INVALID_OWNER.
         return update(handle_, with([](SEC_ACLData& a) {
                         PutWide(a.Name, u"(Default)");
                         PutWide(a.Owner, u"DOM\\someone");
                       }));
       },
       "SecUpdateACL", 2, SECERR_INVALID_OWNER, "ACL owner cannot be changed"},
      {"update: an ACD that does not exist",
       [&] { return update(handle_, with([](SEC_ACLData& a) { PutWide(a.ACDName, u"NoSuchACD"); })); },
       "SecUpdateACL", 2, SECERR_ACD_NOT_FOUND, "Specified ACD does not exist"},
      {"update: a name longer than the directory's", [&] { return update(handle_, long_name); },
       "SecUpdateACL", 4, SECERR_INVALID_NAME, "SecIntGetDSSSec"},
  });
}

// admin_ is no privileged token. For it, a delete must name one ACL, so '%' in any key field is
// refused by the check for that field. Every ACL of an ACD under S_QRX_ACD in these cases is
// refused with "(Default) not supported", not only the one named "(Default)".
TEST_F(ACLRefusalTest, DeletingAsARealTokenNamesExactlyOneACL) {
  const struct {
    char type;
    const char16_t* prefix;
    const char16_t* name;
    int16_t code;
    const char* message;
  } cases[] = {
      {'+', u"S_QRX_ACD", u"(Default)", SECERR_INVALID_NAME, "(Default) not supported"},
      {'+', u"S_QRX_ACD", u"Pay_roll", SECERR_INVALID_NAME, "(Default) not supported"},
      {'+', u"S_QRX_ACD", u"Pay%", SECERR_INVALID_NAME, "(Default) not supported"},
      {'+', u"S_QRX_ACD", u"Pay*", SECERR_INVALID_NAME, "(Default) not supported"},
      {'X', u"PFX", u"%", SECERR_INVALID_NAME, "Invalid name for ACL deletion"},
      {'X', u"%", u"stored", SECERR_INVALID_PREFIX, "Invalid prefix for ACL deletion"},
      {'%', u"PFX", u"stored", SECERR_INVALID_TYPE, "Invalid type for ACL deletion"},
      // The default ACD's own record (which holds the security state) is no ACL.
      {'+', u"(Default)", u"*", SECERR_INVALID_PREFIX, "Invalid prefix for ACL deletion"},
  };
  // Each case deletes by key alone, and all of them expect report class 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    // The three-argument ACLRecord fills only type, prefix and name; the delete needs nothing
    // more.
    SEC_ACLData acl = ACLRecord(c.type, c.prefix, c.name);
    // Cleared per case so ExpectReport checks this delete's report alone.
    host().ClearReports();
    EXPECT_EQ(DeleteACL(admin_, &acl), c.code);
    ExpectReport("SecDeleteACL", 2, c.code, c.message);
  }
  // The stored ACL, the default ACD's own record and the default ACD's ACL all survive, so none of
  // the refused deletes reached the directory.
  EXPECT_TRUE(Stored('X', u"PFX", u"stored"));
  EXPECT_TRUE(Stored('+', u"(Default)", u"*"));
  EXPECT_TRUE(Stored('+', u"S_QRX_ACD", u"(Default)"));
}

// Works on handle_, whose one entry is the grant of mask 1 to Clerk. Cases that name Clerk
// therefore find an entry, and those that name another role or list do not.
TEST_F(ACLRefusalTest, EntryOperations) {
  // The change is optional: with none, the record is a valid entry for Clerk with mask 1 and the
  // given type.
  const auto ace = [](uint8_t type, std::function<void(SEC_ACEData&)> change = {}) {
    SEC_ACEData record = ACERecord(type, u"Clerk", 1);
    if (change) change(record);
    return record;
  };
  const auto get = [&](SEC_Handle h, SEC_ACEData record) { return GetACE(h, &record); };
  const auto put = [&](SEC_Handle h, SEC_ACEData record) { return UpdateACE(h, &record); };
  const auto remove = [&](SEC_Handle h, SEC_ACEData record) { return DeleteACE(h, &record); };
  // One less than the 72 that GetACE writes back into a record, enough to be refused as "Invalid
  // pACEData".
  const auto short_record = [](SEC_ACEData& a) { a.Length = 71; };
  // Type 3 is refused as "Type has invalid value", as is 0 in "delete: type". Types 1 and 2 get
  // past that check in these cases.
  const auto no_type = [](SEC_ACEData& a) { a.Type = 3; };
  // Names a role with no entry in handle_'s ACL, to reach the not-found path.
  const auto other_role = [](SEC_ACEData& a) { PutWide(a.Role, u"Nobody"); };

  // GetACE checks the null record first, then the handle, then the length, then the type, and only
  // then looks the entry up. The paired cases below trace each of those steps.
  Check({
      {"default mask: no out", [&] { return GetDefaultMask(handle_, nullptr); }, "SecGetACLDefRoleAccessMask",
       2, SECERR_INVALID_PARM, "null SEC_AccessMask invalid"},
      {"default mask: handle",
       [&] {
         // A valid out-parameter, so only the forged handle can be refused.
         SEC_AccessMask mask = 0;
         return GetDefaultMask(kForgedHandle, &mask);
       },
       "SecGetACLDefRoleAccessMask", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"set default mask: handle", [&] { return SetDefaultMask(kForgedHandle, 1); },
       "SecSetACLDefRoleAccessMask", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed"},

      {"get: no record", [&] { return GetACE(handle_, nullptr); }, "SecGetACE", 2, SECERR_INVALID_PARM,
       "null SEC_ACEData invalid"},
      {"get: no record before the handle", [&] { return GetACE(kForgedHandle, nullptr); }, "SecGetACE", 2,
       SECERR_INVALID_PARM, "null SEC_ACEData invalid"},
      {"get: handle before length", [&] { return get(kForgedHandle, ace(1, short_record)); }, "SecGetACE", 4,
       SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"get: length", [&] { return get(handle_, ace(1, short_record)); }, "SecGetACE", 2, SECERR_INVALID_PARM,
       "Invalid pACEData"},
      {"get: type", [&] { return get(handle_, ace(1, no_type)); }, "SecGetACE", 2, SECERR_INVALID_PARM,
       "Type has invalid value"},
      {"get: length before type", [&] { return get(handle_, ace(0, short_record)); }, "SecGetACE", 2,
       SECERR_INVALID_PARM, "Invalid pACEData"},
      {"get: no such entry", [&] { return get(handle_, ace(1, other_role)); }, "SecGetACE", 3,
       SECERR_NOT_FOUND, ""},
      {"get: no deny entry for a granted role", [&] { return get(handle_, ace(2)); }, "SecGetACE", 3,
       SECERR_NOT_FOUND, ""},

      {"update: no record", [&] { return UpdateACE(handle_, nullptr); }, "SecUpdateACE", 2,
       SECERR_INVALID_PARM, "null SEC_ACEData invalid"},
      {"update: handle", [&] { return put(kForgedHandle, ace(1)); }, "SecUpdateACE", 4, SECERR_INVALID_HANDLE,
       "Security Handle validation failed"},
      {"update: length", [&] { return put(handle_, ace(1, short_record)); }, "SecUpdateACE", 2,
       SECERR_INVALID_PARM, "Invalid pACEData"},
      {"update: type", [&] { return put(handle_, ace(1, no_type)); }, "SecUpdateACE", 2, SECERR_INVALID_PARM,
       "Type has invalid value"},

      {"delete: no record", [&] { return DeleteACE(handle_, nullptr); }, "SecDeleteACE", 2,
       SECERR_INVALID_PARM, "null SEC_ACEData invalid"},
      {"delete: handle", [&] { return remove(kForgedHandle, ace(1)); }, "SecDeleteACE", 4,
       SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"delete: type", [&] { return remove(handle_, ace(0)); }, "SecDeleteACE", 2, SECERR_INVALID_PARM,
       "Type has invalid value"},
      {"delete: no such entry", [&] { return remove(handle_, ace(1, other_role)); }, "SecDeleteACE", 3,
       SECERR_NOT_FOUND, ""},

      {"index: no grant list",
       [&] {
         // Denials and heap are present; only the grant out-parameter is null.
         SEC_ACEDataList* denials = nullptr;
         HeapGuard heap;
         return IdxACE(handle_, nullptr, &denials, &heap);
       },
       "SecIdxACE", 2, SECERR_INVALID_PARM, "null SEC_ACEDataList invalid"},
      {"index: no deny list",
       [&] {
         // Grants and heap present; the deny out-parameter is null and refused with the same
         // message as the grant one.
         SEC_ACEDataList* grants = nullptr;
         HeapGuard heap;
         return IdxACE(handle_, &grants, nullptr, &heap);
       },
       "SecIdxACE", 2, SECERR_INVALID_PARM, "null SEC_ACEDataList invalid"},
      {"index: no heap",
       [&] {
         // Both chains present, heap missing.
         SEC_ACEDataList* grants = nullptr;
         SEC_ACEDataList* denials = nullptr;
         return IdxACE(handle_, &grants, &denials, nullptr);
       },
       "SecIdxACE", 2, SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid"},
      {"index: handle",
       [&] {
         // All out-parameters valid, so validation of the forged handle is what fails.
         SEC_ACEDataList* grants = nullptr;
         SEC_ACEDataList* denials = nullptr;
         HeapGuard heap;
         return IdxACE(kForgedHandle, &grants, &denials, &heap);
       },
       "SecIdxACE", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed"},
  });
  // Nothing above changed the entries.
  EXPECT_EQ(Entries(handle_), (std::pair<std::vector<Ace>, std::vector<Ace>>{{{u"Clerk", 1}}, {}}));
}

// A refused open must leave the caller's handle variable as it was and must add nothing to the
// handle table.
TEST_F(ACLRefusalTest, AFailedOpenLeavesNoHandle) {
  const struct {
    const char* label;
    SEC_ACLData acl;
    uint32_t outcome_class;
    int16_t code;
    const char* message;
  } cases[] = {
      {"not stored", ACLRecord('X', u"PFX", u"nothing"), 4, SECERR_NOT_FOUND, "SecIntGetDSSSec"},
      // The default ACD's own record has an ACL's kind of key, but holds an ACD.
      {"an ACD record", ACLRecord('+', u"(Default)", u"*"), 2, SECERR_INVALID_STRUCT_ID,
       "Invalid Structure Identifier"},
  };
  // Number of handles open before the cases; each refused open must leave it the same.
  const int open = OpenHandles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SEC_ACLData acl = c.acl;
    // A value OpenACL would not leave behind on success, so any write by a failing open shows.
    SEC_Handle handle = 0xDEAD;
    // The privileged token keeps access rights out of it; only the stored record decides the
    // outcome.
    EXPECT_EQ(OpenACL(SEC_PRIVILEGED_TOKEN, &acl, &handle), c.code);
    ExpectReport("SecOpenACL", c.outcome_class, c.code, c.message);
    EXPECT_EQ(handle, 0xDEADu);
    // An open that reserved a handle and then failed would raise this count.
    EXPECT_EQ(OpenHandles(), open);
  }
}

// ---- The state test ----

// Before security is initialized, the operations that read stored ACLs refuse; those that work
// on an ACL handle or write through one do not test the state and fail on their own checks.
class UninitializedACLTest : public ComponentTest {
 protected:
  // Only the directory is prepared; unlike ACLTest's kInitialized, security is not initialized.
  UninitializedACLTest() : ComponentTest({.directory = true}) {}
};

// Each operation is given arguments that would pass its own argument checks, so its return code
// shows whether it tests the state first or fails further along.
TEST_F(UninitializedACLTest, OnlyTheReadingOperationsTestTheState) {
  SEC_ACLData acl{};
  // A length equal to the record's size, so the length checks do not refuse before the state test.
  acl.Length = sizeof acl;
  acl.ObjectType = 'X';
  PutWide(acl.Prefix, u"PFX");
  PutWide(acl.Name, u"doc");
  // Same for the entry record: correct length and a grant type, with no role.
  SEC_ACEData ace{};
  ace.Length = sizeof ace;
  ace.Type = SEC_ACE_GRANT;
  SEC_Handle handle = 0;
  SEC_AccessMask mask = 0;
  SEC_ACLDataList* acls = nullptr;
  SEC_ACEDataList* grants = nullptr;
  SEC_ACEDataList* denials = nullptr;
  RDB_MEM_HANDLE heap = nullptr;
  // The privileged token, so token validation does not refuse the calls that take a token.
  constexpr SEC_Token kInternal = SEC_PRIVILEGED_TOKEN;
  const struct {
    const char* operation;
    std::function<SEC_RC()> call;
    int16_t code;
  } cases[] = {
      {"SecGetACL", [&] { return Entry<SecGetACLFn>(SEC_SLOT_SecGetACL)(kInternal, &acl); },
       SECERR_INVALID_STATE},
      {"SecIdxACL", [&] { return Entry<SecIdxACLFn>(SEC_SLOT_SecIdxACL)(kInternal, &acl, &acls, &heap); },
       SECERR_INVALID_STATE},
      {"SecOpenACL", [&] { return Entry<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(kInternal, nullptr, &handle); },
       SECERR_INVALID_STATE},
      {"SecGetACLDefRoleAccessMask",
       [&] { return Entry<SecGetACLDefRoleAccessMaskFn>(SEC_SLOT_SecGetACLDefRoleAccessMask)(0x103, &mask); },
       SECERR_INVALID_STATE},
      // Nothing stored, nothing to delete: the privileged token's delete succeeds.
      {"SecDeleteACL", [&] { return Entry<SecDeleteACLFn>(SEC_SLOT_SecDeleteACL)(kInternal, &acl); }, 0},
      {"SecUpdateACL", [&] { return Entry<SecUpdateACLFn>(SEC_SLOT_SecUpdateACL)(0x103, &acl); },
       SECERR_INVALID_HANDLE},
      {"SecSetACLDefRoleAccessMask",
       [&] { return Entry<SecSetACLDefRoleAccessMaskFn>(SEC_SLOT_SecSetACLDefRoleAccessMask)(0x103, 1); },
       SECERR_INVALID_HANDLE},
      {"SecGetACE", [&] { return Entry<SecGetACEFn>(SEC_SLOT_SecGetACE)(0x103, &ace); },
       SECERR_INVALID_HANDLE},
      {"SecUpdateACE", [&] { return Entry<SecUpdateACEFn>(SEC_SLOT_SecUpdateACE)(0x103, &ace); },
       SECERR_INVALID_HANDLE},
      {"SecDeleteACE", [&] { return Entry<SecDeleteACEFn>(SEC_SLOT_SecDeleteACE)(0x103, &ace); },
       SECERR_INVALID_HANDLE},
      {"SecIdxACE", [&] { return Entry<SecIdxACEFn>(SEC_SLOT_SecIdxACE)(0x103, &grants, &denials, &heap); },
       SECERR_INVALID_HANDLE},
  };
  // Runs every operation once, collecting failures per operation through SCOPED_TRACE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    host().ClearReports();
    EXPECT_EQ(c.call(), c.code);
    // Only the state refusals have their report checked. For the others, the return code alone
    // shows they went past any state test.
    if (c.code == SECERR_INVALID_STATE) {
      // The last report must be this operation's, class 2, with the state message.
      const auto reports = host().Reports();
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().operation, c.operation);
      EXPECT_EQ(reports.back().outcome_class, 2u);
      EXPECT_EQ(reports.back().message, "Security not initialized");
    }
  }
}

// ---- Editing the entries of an open ACL ----

using ACLEditTest = ACLTest;

TEST_F(ACLEditTest, AnACLWithoutKeyIsNewAndEmpty) {
  // Empty prefix and name, with type 'X'. Opening with this record and opening with no record must
  // both give a new, empty ACL.
  SEC_ACLData no_key = ACLRecord('X', u"", u"");
  SEC_ACLData* records[] = {nullptr, &no_key};
  for (SEC_ACLData* record : records) {
    SCOPED_TRACE(record == nullptr ? "no record" : "no prefix and no name");
    SEC_Handle handle = 0;
    ASSERT_EQ(OpenACL(admin_, record, &handle), 0);
    // The handle from the open is an ACL handle, not another kind from the same table.
    EXPECT_EQ(qx7sec::HandleKind(handle), SEC_HANDLE_ACL);
    // Seeded with a non-zero value, so the 0 checked below must come from GetDefaultMask.
    SEC_AccessMask mask = 99;
    EXPECT_EQ(GetDefaultMask(handle, &mask), 0);
    EXPECT_EQ(mask, 0u);
    // Both chains of a new ACL are empty.
    EXPECT_EQ(Entries(handle), (std::pair<std::vector<Ace>, std::vector<Ace>>{}));
    EXPECT_EQ(CloseHandle(handle), 0);
  }
}

// Grants A, B and C in that order, then rewrites B and adds a denial for B, to show how entries
// are placed and replaced.
TEST_F(ACLEditTest, EntriesAreKeyedByRoleWithinTheirList) {
  const SEC_Handle handle = OpenEmptyACL(admin_);
  for (const char16_t* role : {u"A", u"B", u"C"}) {
    SEC_ACEData ace = ACERecord(SEC_ACE_GRANT, role, 1);
    ASSERT_EQ(UpdateACE(handle, &ace), 0);
  }
  // A second update of B replaces it where it stands, its mask cut to seven bits.
  SEC_ACEData b = ACERecord(SEC_ACE_GRANT, u"B", 0x1FF);
  // 0x1FF keeps only its low seven bits, 0x7F = 127. B stays between A and C rather than moving to
  // the end.
  ASSERT_EQ(UpdateACE(handle, &b), 0);
  // The same role may be granted and denied at once.
  SEC_ACEData deny_b = ACERecord(SEC_ACE_DENY, u"B", 0x84);
  // 0x84 keeps its low seven bits, 0x04 = 4. The deny list holds B apart from its grant.
  ASSERT_EQ(UpdateACE(handle, &deny_b), 0);
  EXPECT_EQ(Entries(handle), (std::pair<std::vector<Ace>, std::vector<Ace>>{
                                 {{u"A", 1}, {u"B", 127}, {u"C", 1}}, {{u"B", 4}}}));

  // The two-argument record names only type and role; Mask is zeroed so the 4 read back must come
  // from the ACL.
  SEC_ACEData read = ACERecord(SEC_ACE_DENY, u"B");
  read.Mask = 0;
  ASSERT_EQ(GetACE(handle, &read), 0);
  // GetACE fills in the length as well as the mask and type.
  EXPECT_EQ(read.Length, 72u);
  EXPECT_EQ(read.Mask, 4u);
  EXPECT_EQ(read.Type, SEC_ACE_DENY);

  // Deleting names type and role only: a wrong length is not looked at.
  SEC_ACEData remove = ACERecord(SEC_ACE_GRANT, u"B");
  // A length DeleteACE would refuse in the other operations; deletion does not check it.
  remove.Length = 1;
  EXPECT_EQ(DeleteACE(handle, &remove), 0);
  // The grant for B is gone, so deleting it again finds nothing.
  EXPECT_EQ(DeleteACE(handle, &remove), SECERR_NOT_FOUND);
  EXPECT_EQ(Entries(handle),
            (std::pair<std::vector<Ace>, std::vector<Ace>>{{{u"A", 1}, {u"C", 1}}, {{u"B", 4}}}));
  // Role names compare exactly.
  SEC_ACEData lower = ACERecord(SEC_ACE_GRANT, u"a");
  // Entry A exists; its lower-case name finds nothing.
  EXPECT_EQ(GetACE(handle, &lower), SECERR_NOT_FOUND);
  EXPECT_EQ(CloseHandle(handle), 0);
}

// Each set is read straight back. Bit 7 and above are dropped: 0x80 gives 0, 0xFF and 0xFFFFFFFF
// give 127, and 0x15 is kept whole.
TEST_F(ACLEditTest, TheDefaultRoleAccessMaskKeepsSevenBits) {
  const SEC_Handle handle = OpenEmptyACL(admin_);
  const struct {
    SEC_AccessMask set;
    SEC_AccessMask stored;
  } cases[] = {{0x80, 0}, {0xFF, 127}, {0x15, 0x15}, {0xFFFFFFFF, 127}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_EQ(SetDefaultMask(handle, c.set), 0);
    // Seeded with bits above the seventh, so a read that left the variable untouched would fail
    // every case.
    SEC_AccessMask mask = 0xABCD;
    ASSERT_EQ(GetDefaultMask(handle, &mask), 0);
    EXPECT_EQ(mask, c.stored);
  }
  EXPECT_EQ(CloseHandle(handle), 0);
}

TEST_F(ACLEditTest, IndexOfAnEmptyACLIsTwoEmptyChainsOnAHeap) {
  const SEC_Handle handle = OpenEmptyACL(admin_);
  // Seeded with a non-null value, so the nulls checked below must have been written by IdxACE.
  SEC_ACEDataList* grants = reinterpret_cast<SEC_ACEDataList*>(1);
  SEC_ACEDataList* denials = reinterpret_cast<SEC_ACEDataList*>(1);
  HeapGuard heap;
  ASSERT_EQ(IdxACE(handle, &grants, &denials, &heap), 0);
  EXPECT_EQ(grants, nullptr);
  EXPECT_EQ(denials, nullptr);
  // A heap is handed back even when both chains are empty.
  EXPECT_NE(heap.get(), nullptr);
  EXPECT_EQ(CloseHandle(handle), 0);
}

TEST_F(ACLEditTest, AFailedAllocationLeavesTheEntriesAsTheyWere) {
  const SEC_Handle handle = OpenEmptyACL(admin_);
  PutEntries(handle, {{{u"A", 1}}, {}, 0});
  // Arms a fault on the memory vector's heap-allocation slot, so the next allocation fails.
  Faults::Arm(Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 1, 4711});
  SEC_ACEData ace = ACERecord(SEC_ACE_GRANT, u"B", 2);
  // The new grant for B cannot be allocated; the update fails with SECERR_HEAP_ALLOC_FAILED.
  EXPECT_EQ(UpdateACE(handle, &ace), SECERR_HEAP_ALLOC_FAILED);
  ExpectReport("SecUpdateACE", 4, SECERR_HEAP_ALLOC_FAILED, "SecIntHeapAlloc failed");
  // Cleared before reading the entries back, which also needs allocations.
  Faults::Reset();
  // Only A remains: the failed update added no partial entry for B.
  EXPECT_EQ(Entries(handle), (std::pair<std::vector<Ace>, std::vector<Ace>>{{{u"A", 1}}, {}}));

  // Without a result heap the index fails with the host's code in the error area.
  Faults::Arm(Fault{QX7_VEC_RETURN_HEAP, RDB_SLOT_OPEN, 1, 4712});
  SEC_ACEDataList* grants = nullptr;
  SEC_ACEDataList* denials = nullptr;
  HeapGuard heap;
  EXPECT_EQ(IdxACE(handle, &grants, &denials, &heap), SECERR_RDB_OPENRTNHEAP_FAILED);
  ExpectReport("SecIdxACE", 2, SECERR_RDB_OPENRTNHEAP_FAILED, "RDB_OpenRtnHeap failed");
  // No heap was opened, so none is handed back.
  EXPECT_EQ(heap.get(), nullptr);
  Faults::Reset();

  // A chain that cannot be completed gives its heap back.
  Faults::Arm(Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 1, 4713});
  // The release count before the call; the index must add exactly one release.
  const uint64_t released = Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE);
  EXPECT_EQ(IdxACE(handle, &grants, &denials, &heap), SECERR_HEAP_ALLOC_FAILED);
  ExpectReport("SecIdxACE", 4, SECERR_HEAP_ALLOC_FAILED, "SecIntIdxACE");
  // The half-built result heap is released once, not left to the caller.
  EXPECT_EQ(Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE), released + 1);
  // After that release the out-parameter holds no heap.
  EXPECT_EQ(heap.get(), nullptr);
  EXPECT_EQ(CloseHandle(handle), 0);
}

// ---- Storing, reading, listing and deleting ----

class StoredACLTest : public ACLTest {
 protected:
  // Every StoredACLTest starts with the Payroll ACD and its three roles stored.
  void SetUp() override {
    ACLTest::SetUp();
    if (HasFatalFailure()) return;
    MakePayrollACD();
  }
  // The stored name of Payroll's first directory record, which the tests compare with an ACL's
  // acd_id. Empty when nothing is stored for Payroll.
  std::u16string PayrollIdentifier() {
    const auto records = StoredACDRecords(u"Payroll");
    return records.empty() ? u"" : std::u16string(records[0].name);
  }
};

// On SQLite and on PostgreSQL alike.
using StoredACLOnEachStoreTest = ComponentOnEachStore<StoredACLTest>;
// Instantiates the parameterized StoredACLOnEachStoreTest tests once per store.
QX7_ON_EACH_STORE(StoredACLOnEachStoreTest);

// One handle stores a new ACL, then stores it again after an added grant. A fresh open then reads
// back the descriptive fields, both lists and the default mask.
TEST_P(StoredACLOnEachStoreTest, UpdateCreatesThenRewritesAndOpenReadsItBack) {
  const SEC_Handle handle = OpenEmptyACL(admin_);
  // Two grants, one denial and a default mask of 0x11, all within seven bits, so they are stored
  // unchanged.
  PutEntries(handle, {{{u"Clerk", 0x3}, {u"Boss", 0x7F}}, {{u"Auditor", 0x2}}, 0x11});
  // The full record: key, ACD Payroll, owner "DOM\owner" and description "first". UpdatedBy is
  // left empty and filled in from the token.
  SEC_ACLData acl = ACLRecord('X', u"PFX", u"doc", u"Payroll", u"DOM\\owner", u"first");
  ASSERT_EQ(UpdateACL(handle, &acl), 0);
  // Action 1 means the update created the ACL.
  EXPECT_EQ(acl.Action, 1);
  EXPECT_EQ(std::u16string(acl.UpdatedBy), kAdmin);  // defaulted from the token and written back
  // Kept so the rewrite's timestamp can be compared with it.
  const std::string created = acl.UpdateTimestamp;
  EXPECT_EQ(created.size(), 19u);

  DSSSecurityBlock record{};
  // Reads the directory record itself, not through the component's ACL interface.
  ASSERT_TRUE(Stored('X', u"PFX", u"doc", &record));
  // The record refers to the ACD by its stored identifier (19 characters here), not by the name
  // Payroll.
  EXPECT_EQ(std::u16string(record.acd_id), PayrollIdentifier());
  EXPECT_EQ(std::u16string(record.acd_id).size(), 19u);
  // The owner "DOM\owner" is stored split at the backslash into domain and user.
  EXPECT_EQ(std::u16string(record.owner_domain), u"DOM");
  EXPECT_EQ(std::u16string(record.owner_user), u"owner");
  EXPECT_EQ(std::u16string(record.description), u"first");

  // The same handle again rewrites the stored ACL.
  SEC_ACEData more = ACERecord(SEC_ACE_GRANT, u"Auditor", 0x8);
  // Auditor, already denied mask 2, is now granted 0x8 as well.
  ASSERT_EQ(UpdateACE(handle, &more), 0);
  PutWide(acl.Description, u"second");
  // Cleared so the rewrite must default UpdatedBy from the token again.
  acl.UpdatedBy[0] = 0;
  ASSERT_EQ(UpdateACL(handle, &acl), 0);
  // Action 2 means the update rewrote an ACL that was already stored.
  EXPECT_EQ(acl.Action, 2);
  // Plain string comparison of the timestamps, so the rewrite's is the same or later.
  EXPECT_GE(std::string(acl.UpdateTimestamp), created);
  EXPECT_EQ(CloseHandle(handle), 0);

  SEC_ACLData read = ACLRecord('X', u"PFX", u"doc");
  // A new handle on the stored ACL, which fills `read` with its descriptive fields.
  const SEC_Handle reread = OpenStoredACL(admin_, &read);
  // Domain and user are joined back into one owner string.
  EXPECT_EQ(std::u16string(read.Owner), u"DOM\\owner");
  EXPECT_EQ(std::u16string(read.ACDName), u"Payroll");
  EXPECT_EQ(std::u16string(read.Description), u"second");
  EXPECT_EQ(std::u16string(read.UpdatedBy), kAdmin);
  EXPECT_EQ(std::string(read.UpdateTimestamp), std::string(acl.UpdateTimestamp));
  // The grant added on the rewrite comes after the stored grants, and the denial is unchanged.
  EXPECT_EQ(Entries(reread), (std::pair<std::vector<Ace>, std::vector<Ace>>{
                                 {{u"Clerk", 3}, {u"Boss", 127}, {u"Auditor", 8}}, {{u"Auditor", 2}}}));
  SEC_AccessMask mask = 0;
  ASSERT_EQ(GetDefaultMask(reread, &mask), 0);
  EXPECT_EQ(mask, 0x11u);
  EXPECT_EQ(CloseHandle(reread), 0);
}

TEST_F(StoredACLTest, AnACDsOwnACLIsGovernedByThatACD) {
  // The ACD name of an ACD's ACL is not looked up; its identifier is "*".
  SEC_ACLData acl = ACLRecord('+', u"S_QRX_ACD", u"Payroll");
  const SEC_Handle handle = OpenStoredACL(admin_, &acl);
  EXPECT_EQ(std::u16string(acl.ACDName), u"Payroll");
  // A name that "update: an ACD that does not exist" refuses for an ordinary ACL. For an ACD's own
  // ACL the name is not looked up, so the update succeeds.
  PutWide(acl.ACDName, u"NoSuchACD");
  ASSERT_EQ(UpdateACL(handle, &acl), 0);
  EXPECT_EQ(acl.Action, 2);
  DSSSecurityBlock record{};
  ASSERT_TRUE(Stored('+', u"S_QRX_ACD", u"Payroll", &record));
  // The stored identifier is "*" whatever ACD name the record gave.
  EXPECT_EQ(std::u16string(record.acd_id), u"*");
  // Its first ACL gave the ACD's administrators every right.
  EXPECT_EQ(Entries(handle).first, (std::vector<Ace>{{u"Zelto Administrator", 127}}));
  EXPECT_EQ(CloseHandle(handle), 0);
}

TEST_F(StoredACLTest, CreatingNeedsNoRightAndRewritingNeedsAU) {
  // Access checking on and privilege off, so the clerk's rights are decided by ACLs.
  SetSwitches(/*access=*/true, /*privilege=*/false);
  // A token for a principal mapped to Payroll's Clerk role by MakePayrollACD.
  const SEC_Token clerk = CreateToken(u"DOM\\clerk");
  // The clerk may create an ACL that it does not own (in "(Default)": naming Payroll would need Rd
  // on that ACD) ...
  EXPECT_EQ(
      CreateACL(clerk, 'X', u"PFX", u"memo", kDefaultACDName, kAdmin, {{{u"Clerk", SEC_ACCESS_READ}}, {}, 0}),
      1);
  // ... but not rewrite it, nor read it into a handle, nor delete it.
  const SEC_Handle handle = OpenEmptyACL(clerk);
  SEC_ACLData acl = ACLRecord('X', u"PFX", u"memo", u"Payroll", kAdmin);
  // The memo is already stored, so this is a rewrite; the report names the object and the
  // principal.
  EXPECT_EQ(UpdateACL(handle, &acl), SECERR_ACCESS_DENIED);
  ExpectReport("SecUpdateACL", 2, SECERR_ACCESS_DENIED, "Obj=memo; Principal=DOM\\clerk");
  // Action reads 2 even though the rewrite was refused: the update had already found the ACL
  // stored.
  EXPECT_EQ(acl.Action, 2);
  SEC_ACLData read = ACLRecord('X', u"PFX", u"memo");
  SEC_Handle refused = 0;
  EXPECT_EQ(OpenACL(clerk, &read, &refused), SECERR_ACCESS_DENIED);
  EXPECT_EQ(DeleteACL(clerk, &read), SECERR_ACCESS_DENIED);
  // The refused delete left the memo in place.
  EXPECT_TRUE(Stored('X', u"PFX", u"memo"));
  // The owner may do all three.
  const SEC_Handle owned = OpenEmptyACL(admin_);
  SEC_ACLData again = ACLRecord('X', u"PFX", u"memo", u"Payroll", kAdmin);
  EXPECT_EQ(UpdateACL(owned, &again), 0);
  EXPECT_EQ(again.Action, 2);
  // The handle from the owner's open is closed straight away; only the open's success matters
  // here.
  EXPECT_EQ(CloseHandle(OpenStoredACL(admin_, &read)), 0);
  EXPECT_EQ(DeleteACL(admin_, &read), 0);
  EXPECT_FALSE(Stored('X', u"PFX", u"memo"));
}

TEST_F(StoredACLTest, GetReadsTheDescriptiveFieldsOnly) {
  // Created with no entries, in Payroll, owned by "DOM\owner".
  ASSERT_EQ(CreateACL(admin_, 'X', u"PFX", u"doc", u"Payroll", u"DOM\\owner", {}), 1);
  SEC_ACLData acl = ACLRecord('X', u"PFX", u"doc");
  // Seeded so the test can show that GetACL writes neither Owner nor Action.
  PutWide(acl.Owner, u"untouched");
  acl.Action = 7;
  ASSERT_EQ(GetACL(admin_, &acl), 0);
  EXPECT_EQ(std::u16string(acl.ACDName), u"Payroll");
  EXPECT_EQ(std::u16string(acl.UpdatedBy), kAdmin);
  EXPECT_EQ(std::string(acl.UpdateTimestamp).size(), 19u);
  EXPECT_EQ(std::u16string(acl.Owner), u"untouched");
  // GetACL fills ACD name, UpdatedBy and timestamp, but leaves Action as the caller set it.
  EXPECT_EQ(acl.Action, 7);

  // GetACL also reads an ACD's own ACL, which reports the ACD's name as its ACD name.
  SEC_ACLData of_acd = ACLRecord('+', u"S_QRX_ACD", u"Payroll");
  ASSERT_EQ(GetACL(admin_, &of_acd), 0);
  EXPECT_EQ(std::u16string(of_acd.ACDName), u"Payroll");
}

// One element of an ACL index, as the tests compare it.
struct Row {
  // Type, prefix, name and ACD name are the fields the tests compare for each listed ACL.
  char type;
  std::u16string prefix;
  std::u16string name;
  std::u16string acd_name;
  bool operator==(const Row&) const = default;
};
// Lets gtest print rows readably when a comparison of row vectors fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.type << " " << Narrow(r.prefix) << "." << Narrow(r.name) << " (" << Narrow(r.acd_name)
            << ")";
}

// Four ACLs are stored beside those of the fixture. Each filter is then run, and the listed rows
// are compared in order.
TEST_P(StoredACLOnEachStoreTest, IndexFiltersAndSkipsWhatIsNoACL) {
  ASSERT_EQ(CreateACL(admin_, 'X', u"PFX", u"one", u"Payroll", u"DOM\\owner", {}), 1);
  ASSERT_EQ(CreateACL(admin_, 'X', u"PFX", u"two", u"Payroll", u"plainowner", {}), 1);
  ASSERT_EQ(CreateACL(admin_, 'Y', u"PFX", u"three", u"(Default)", kAdmin, {}), 1);
  // The default-ACD ACL under type '=', which the unfiltered index lists beside the ACD ACLs.
  ASSERT_EQ(CreateACL(admin_, '=', u"S_QRX_DFLT", u"(Default)", u"(Default)", kAdmin, {}), 1);

  // The expected rows run by prefix, then name, with type not the first key: Y "three" sits
  // between X "one" and X "two" because "one" < "three" < "two".
  const struct {
    const char* label;
    char type;
    const char16_t* prefix;
    const char16_t* name;
    const char16_t* acd_name;
    std::vector<Row> rows;
  } cases[] = {
      // The ACD records ('+' under the ACD's own name) are not ACLs and never listed.
      {"everything",
       0,
       u"",
       u"",
       u"",
       {{'X', u"PFX", u"one", u"Payroll"},
        {'Y', u"PFX", u"three", u"(Default)"},
        {'X', u"PFX", u"two", u"Payroll"},
        {'+', u"S_QRX_ACD", u"(Default)", u"(Default)"},
        {'+', u"S_QRX_ACD", u"Payroll", u"Payroll"},
        {'=', u"S_QRX_DFLT", u"(Default)", u"(Default)"}}},
      {"a type", 'X', u"", u"", u"", {{'X', u"PFX", u"one", u"Payroll"}, {'X', u"PFX", u"two", u"Payroll"}}},
      // A name is a key, not a pattern: "t%" is only the object named "t%"; "%" is any.
      {"a name with '%'", 0, u"PFX", u"t%", u"%", {}},
      {"any name",
       'X',
       u"PFX",
       u"%",
       u"%",
       {{'X', u"PFX", u"one", u"Payroll"}, {'X', u"PFX", u"two", u"Payroll"}}},
      {"an ACD",
       0,
       u"",
       u"",
       u"Payroll",
       {{'X', u"PFX", u"one", u"Payroll"}, {'X', u"PFX", u"two", u"Payroll"}}},
      {"an ACD that does not exist", 0, u"", u"", u"Nowhere", {}},
      {"nothing matches", 'X', u"NOPE", u"", u"", {}},
  };
  // Runs each filter on its own heap and collects the chain into rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SEC_ACLData filter = ACLRecord(c.type, c.prefix, c.name, c.acd_name);
    // Set to 0 to show that IdxACL takes the filter whatever its length.
    filter.Length = 0;  // the filter's length is not looked at
    // Seeded non-null, so an empty result must be written as null by IdxACL.
    SEC_ACLDataList* list = reinterpret_cast<SEC_ACLDataList*>(1);
    HeapGuard heap;
    ASSERT_EQ(IdxACL(admin_, &filter, &list, &heap), 0);
    EXPECT_NE(heap.get(), nullptr);
    std::vector<Row> rows;
    for (const SEC_ACLDataList* e = list; e != nullptr; e = e->Next) {
      // Each listed record comes back with its length set to the full record size.
      EXPECT_EQ(e->Data.Length, sizeof(SEC_ACLData));
      rows.push_back({e->Data.ObjectType, e->Data.Prefix, e->Data.Name, e->Data.ACDName});
    }
    EXPECT_EQ(rows, c.rows);
  }

  // Owners come back whole: domain and user joined, or the user alone.
  SEC_ACLData filter = ACLRecord('X', u"PFX", u"");
  SEC_ACLDataList* list = nullptr;
  HeapGuard heap;
  ASSERT_EQ(IdxACL(admin_, &filter, &list, &heap), 0);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->Next, nullptr);
  // "DOM\owner" was stored as domain and user and is joined again; "plainowner" had no domain and
  // comes back alone.
  EXPECT_EQ(std::u16string(list->Data.Owner), u"DOM\\owner");
  EXPECT_EQ(std::u16string(list->Next->Data.Owner), u"plainowner");
  EXPECT_EQ(std::u16string(list->Data.UpdatedBy), kAdmin);
  EXPECT_EQ(std::string(list->Data.UpdateTimestamp).size(), 19u);
}

TEST_F(StoredACLTest, DeleteRemovesOnlyTheNamedACL) {
  // Three names that differ only where a one-character wildcard would match: "axb" would match
  // "a_b" read as a pattern.
  for (const char16_t* name : {u"a_b", u"axb", u"ab"}) {
    ASSERT_EQ(CreateACL(admin_, 'X', u"PFX", name, u"Payroll", kAdmin, {}), 1);
  }
  SEC_ACLData acl = ACLRecord('X', u"PFX", u"a_b");
  // admin_ deletes "a_b" by its exact name.
  ASSERT_EQ(DeleteACL(admin_, &acl), 0);
  EXPECT_FALSE(Stored('X', u"PFX", u"a_b"));
  EXPECT_TRUE(Stored('X', u"PFX", u"axb"));
  EXPECT_TRUE(Stored('X', u"PFX", u"ab"));
  // Deleting what is not there is no failure.
  EXPECT_EQ(DeleteACL(admin_, &acl), 0);
  // The privileged token may use patterns.
  SEC_ACLData every = ACLRecord('X', u"PFX", u"%");
  // With the privileged token, '%' in the name removes every 'X' ACL under PFX.
  EXPECT_EQ(DeleteACL(SEC_PRIVILEGED_TOKEN, &every), 0);
  EXPECT_FALSE(Stored('X', u"PFX", u"axb"));
  EXPECT_FALSE(Stored('X', u"PFX", u"ab"));
  // The pattern was bounded by type and prefix; the ACD's own ACL under '+' S_QRX_ACD survives.
  EXPECT_TRUE(Stored('+', u"S_QRX_ACD", u"Payroll"));
}

// A directory record's name field holds 64 characters, an ACL's name up to 271. Names that fill
// the field are ACLs of their own; a longer name is refused, never cut to the name of another
// object's ACL, and its mask is not computed from that ACL.
TEST_F(StoredACLTest, ANameIsNeverCutToAnotherObjectsName) {
  // Exactly 64 characters, the field width given above.
  const std::u16string full(64, u'n');
  // Same first 63 characters as `full`, with a different last one, so the two differ only inside
  // the field.
  const std::u16string sibling = full.substr(0, 63) + u"x";
  // 64 + 136 = 200 characters whose first 64 are `full`. Cut to the field width, this name would
  // become that of `full`'s ACL.
  const std::u16string longer = full + std::u16string(136, u'n');
  const struct {
    const std::u16string& name;
    const char16_t* role;
  } acls[] = {{full, u"Clerk"}, {sibling, u"Boss"}};
  // Stores the two 64-character ACLs, granting READ to Clerk and Boss respectively, so each can be
  // told apart by its grant.
  for (const auto& a : acls) {
    ASSERT_EQ(
        CreateACL(admin_, 'X', u"PFX", a.name, u"Payroll", kAdmin, {{{a.role, SEC_ACCESS_READ}}, {}, 0}), 1);
  }
  // Each ACL reopens with its own grant and is rewritten as itself (Action 2).
  for (const auto& a : acls) {
    SCOPED_TRACE(Narrow(a.role));
    SEC_ACLData acl = ACLRecord('X', u"PFX", a.name);
    const SEC_Handle handle = OpenStoredACL(admin_, &acl);
    EXPECT_EQ(Entries(handle).first, (std::vector<Ace>{{a.role, SEC_ACCESS_READ}}));
    ASSERT_EQ(UpdateACL(handle, &acl), 0);
    EXPECT_EQ(acl.Action, 2);
    EXPECT_EQ(CloseHandle(handle), 0);
  }

  // All rights to Clerk and a full default mask, so storing this under the cut name would visibly
  // widen `full`'s ACL.
  const SEC_Handle handle = OpenEmptyACL(admin_);
  PutEntries(handle, {{{u"Clerk", 127}}, {}, 127});
  SEC_ACLData acl = ACLRecord('X', u"PFX", longer, u"Payroll", kAdmin);
  // The 200-character name is refused instead of being stored over `full`.
  EXPECT_EQ(UpdateACL(handle, &acl), SECERR_INVALID_NAME);
  EXPECT_EQ(CloseHandle(handle), 0);

  // Access checking on and privilege off, so masks come from the stored ACLs.
  SetSwitches(/*access=*/true, /*privilege=*/false);
  const SEC_Token clerk = CreateToken(u"DOM\\clerk");
  SEC_AccessMask mask = 0;
  // The clerk holds READ on `full` through its own grant.
  ASSERT_EQ(GetAccessMask(clerk, 'X', u"PFX", full.c_str(), &mask), 0);
  EXPECT_EQ(mask, SEC_ACCESS_READ);
  // For the 200-character name the mask call is refused, not answered with `full`'s READ.
  EXPECT_EQ(GetAccessMask(clerk, 'X', u"PFX", longer.c_str(), &mask), SECERR_INVALID_NAME);

  // Deleting `full` by exact name removes only it; `sibling`, equal in 63 characters, stays.
  SEC_ACLData doomed = ACLRecord('X', u"PFX", full);
  ASSERT_EQ(DeleteACL(admin_, &doomed), 0);
  EXPECT_FALSE(Stored('X', u"PFX", full));
  EXPECT_TRUE(Stored('X', u"PFX", sibling));
}

// ---- Internal operations ----

TEST_F(StoredACLTest, TheFirstACLOfAnObject) {
  // Each case gives the key, the ACD name, the identifier the stored record must carry and the
  // grants the new ACL must hold.
  struct {
    const char* label;
    char type;
    const char16_t* prefix;
    const char16_t* name;
    const char16_t* acd_name;
    // "*" both for an ACD's own ACL and for an object whose ACD name matches no stored ACD;
    // otherwise the ACD's stored identifier.
    std::u16string identifier;
    std::vector<Ace> grants;
  } cases[] = {
      {"an ACD's ACL", '+', u"S_QRX_ACD", u"Fresh", u"Fresh", u"*", {{u"Zelto Administrator", 127}}},
      {"an object of a known ACD", '*', u"FADS", u"F1", u"Payroll", PayrollIdentifier(), {}},
      {"an object of an unknown ACD", '*', u"FADS", u"F2", u"Nowhere", u"*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Owner "DOM\maker" and description "made", both checked in the stored record below.
    SEC_ACLData acl = ACLRecord(c.type, c.prefix, c.name, c.acd_name, u"DOM\\maker", u"made");
    // Set by hand, since the internal call is given no token to take it from.
    PutWide(acl.UpdatedBy, u"DOM\\maker");
    // Called directly with the fixture's thread and process blocks, outside the function vector.
    ASSERT_EQ(SecIntCreateInitialACL(thread_block(), process_block(), &acl), 0);
    DSSSecurityBlock record{};
    ASSERT_TRUE(Stored(c.type, c.prefix, c.name, &record));
    EXPECT_EQ(std::u16string(record.acd_id), c.identifier);
    EXPECT_EQ(std::u16string(record.owner_user), u"maker");
    EXPECT_EQ(std::u16string(record.description), u"made");

    SEC_ACLData read = ACLRecord(c.type, c.prefix, c.name);
    // The privileged token reads each new ACL regardless of its entries.
    const SEC_Handle handle = OpenStoredACL(SEC_PRIVILEGED_TOKEN, &read);
    // Only an ACD's own ACL is created with a grant (all rights to the ACD's administrator role);
    // object ACLs start empty.
    EXPECT_EQ(Entries(handle), (std::pair<std::vector<Ace>, std::vector<Ace>>{c.grants, {}}));
    SEC_AccessMask mask = 99;
    ASSERT_EQ(GetDefaultMask(handle, &mask), 0);
    // Every first ACL here has a default mask of 0.
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(CloseHandle(handle), 0);
  }
  // Security was initialized through the same path: the default ACD's owner is the state's.
  EXPECT_EQ(std::u16string(process_block()->owner), kAdmin);
}

// Builds a body by hand on one heap, copies it onto another heap, then deletes the source heap to
// show the copy stands alone.
TEST_F(ACLEditTest, DuplicatingABodyCopiesMaskAndBothListsInOrder) {
  // Two heaps, so the source can be deleted while the copy is still in use.
  QX7Heap source_heap = qx7host::NewHeap();
  QX7Heap target_heap = qx7host::NewHeap();
  // Allocates one entry node on the source heap, zeroed, then filled with role, mask and type.
  auto node = [&](std::u16string_view role, uint32_t mask, uint8_t type) {
    auto* n = static_cast<ACENode*>(source_heap->Allocate(sizeof(ACENode)));
    *n = ACENode{};
    // The same length GetACE reports for an entry record.
    n->entry.length = 72;
    n->entry.mask = mask;
    n->entry.type = type;
    PutWide(n->entry.role, role);
    return n;
  };
  // A zeroed body on the source heap, with default mask 0x15 and empty lists.
  auto* source = static_cast<ACLBody*>(source_heap->Allocate(sizeof(ACLBody)));
  *source = ACLBody{};
  source->default_role_mask = 0x15;
  // Inserting before a null node appends, so the grants stand G1, then G2.
  for (auto* n : {node(u"G1", 1, 1), node(u"G2", 2, 1)})
    SecIntLLInsertBefore(&source->grants, n, static_cast<ACENode*>(nullptr));
  // One denial, D1 with mask 4.
  SecIntLLInsertBefore(&source->denials, node(u"D1", 4, 2), static_cast<ACENode*>(nullptr));

  ACLBody* copy = nullptr;
  // Copies the source body onto the target heap; the copy comes back through `copy`.
  ASSERT_EQ(SecIntDupACL(thread_block(), process_block(), target_heap, source, &copy), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->default_role_mask, 0x15u);
  // Walks a list from its first node, collecting role and mask in list order.
  const auto roles = [](const ListHeader<ACENode>& list) {
    std::vector<Ace> aces;
    for (const ACENode* n = list.first; n != nullptr; n = n->next)
      aces.push_back({n->entry.role, n->entry.mask});
    return aces;
  };
  EXPECT_EQ(roles(copy->grants), (std::vector<Ace>{{u"G1", 1}, {u"G2", 2}}));
  EXPECT_EQ(roles(copy->denials), (std::vector<Ace>{{u"D1", 4}}));
  // The list header's count matches the two grants copied.
  EXPECT_EQ(copy->grants.count, 2u);
  // The copy shares nothing with the source.
  EXPECT_NE(copy->grants.first, source->grants.first);
  // Deleting the source heap frees every source node.
  qx7host::DeleteHeap(source_heap);
  // The copy still reads G1 and G2, so its nodes live on the target heap.
  EXPECT_EQ(roles(copy->grants), (std::vector<Ace>{{u"G1", 1}, {u"G2", 2}}));
  // Deleting the target heap frees the copy once it is no longer read.
  qx7host::DeleteHeap(target_heap);
}

}  // namespace
}  // namespace qx7sec::testing
