// FADS objects: reading, listing, deleting, opening and storing them, the table default ACL of an
// open FADS, the access checks on the FADS object, and the trace of an opened FADS.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.h"
#include "tests/fads/fads_steps.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;

// ---- Storing and reading ----

// On SQLite and on PostgreSQL alike.
using FadsOnEachStoreTest = ComponentOnEachStore<FadsTest>;
QX7_ON_EACH_STORE(FadsOnEachStoreTest);

TEST_P(FadsOnEachStoreTest, StoringANewFADSCreatesTheObjectAndItsInitialACL) {
  const SEC_Handle handle = OpenNewFADS(admin_);
  // A freshly opened new FADS reports table default kind 1. This is also the kind that
  // TheTableDefaultOptions sees before any option is accepted.
  EXPECT_EQ(TableDefault(handle), 1);
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1", u"Payroll files");
  // The handle comes from OpenNewFADS and F1 is not yet stored, so this store creates both the
  // object record and its '*' ACL record in one call.
  ASSERT_EQ(UpdateFADS(handle, &fads), 0);
  // An empty updater is the caller's principal, written back into the caller's record.
  EXPECT_EQ(std::u16string(fads.UpdatedBy), kAdmin);
  // The stamp is written back into the caller's record as a 19-character string. The later reads
  // compare against it exactly, so GetFADS and the open must return the stored stamp unchanged.
  EXPECT_EQ(std::strlen(fads.UpdateTimestamp), 19u);
  EXPECT_EQ(CloseHandle(handle), 0);

  DSSObjectBlock object{};
  // StoredObject and Stored read the directory records directly, so these checks see what was
  // written rather than what the API reports.
  ASSERT_TRUE(StoredObject(kPrefix, u"F1", &object));
  EXPECT_EQ(std::u16string(object.description), u"Payroll files");
  EXPECT_EQ(std::u16string(object.updated_by), kAdmin);
  DSSSecurityBlock acl{};
  // '*' is the object type of a FADS's ACL record. The access trace in later tests renders it as
  // "object type=* PAY.<name>".
  ASSERT_TRUE(Stored('*', kPrefix, u"F1", &acl));
  // The ACL owner is the bare user name. UpdatedBy carries the domain-qualified principal, which
  // the trace later prints as DOM\admin.
  EXPECT_EQ(std::u16string(acl.owner_user), u"admin");

  SEC_FADSData read = FADSRecord(kPrefix, u"F1");
  // GetFADS takes a token, not a FADS handle. It fills Description, UpdatedBy and UpdateTimestamp
  // into the record it is given, keyed by Prefix and Name.
  ASSERT_EQ(GetFADS(admin_, &read), 0);
  EXPECT_EQ(std::u16string(read.Description), u"Payroll files");
  EXPECT_EQ(std::u16string(read.UpdatedBy), kAdmin);
  EXPECT_STREQ(read.UpdateTimestamp, fads.UpdateTimestamp);

  // Opened by name, the FADS is governed by the default ACD and described as stored.
  SEC_FADSData opened = FADSRecord(kPrefix, u"F1");
  // Opening by name also fills the caller's record. Description and stamp can therefore be read
  // straight after the open, without a GetFADS.
  const SEC_Handle reopened = OpenStoredFADS(admin_, &opened);
  EXPECT_EQ(std::u16string(opened.Description), u"Payroll files");
  EXPECT_STREQ(opened.UpdateTimestamp, fads.UpdateTimestamp);
  const auto* data = HandleData<FADSHandleData>(reopened);
  ASSERT_NE(data, nullptr);
  // No ACD was made in this test, so the FADS's ACL names the default ACD and the handle carries
  // that name.
  EXPECT_EQ(std::u16string(data->acd_name), kDefaultACDName);
  EXPECT_EQ(std::u16string(data->copy.Name), u"F1");
  ASSERT_NE(data->contents, nullptr);
  // A FADS stored without tables reads back with an empty table list, but contents itself is still
  // non-null.
  EXPECT_EQ(data->contents->tables.count, 0u);
  // Kind 1 was written by the first store and is read back unchanged by the open.
  EXPECT_EQ(TableDefault(reopened), 1);
  EXPECT_EQ(CloseHandle(reopened), 0);
}

TEST_F(FadsTest, TheTableDefaultACLTravelsWithTheFADS) {
  const SEC_Handle handle = OpenNewFADS(admin_);
  // Option 3 is chosen before the first store. After the reopen the kind reads 2, just as
  // TheTableDefaultOptions shows option 3 leaving kind 2.
  ASSERT_EQ(SetTableDefault(handle, 3), 0);
  SEC_Handle acl = 0;
  ASSERT_EQ(OpenTableDefault(handle, &acl), 0);
  // Entries and the default mask go into the child ACL handle only. Nothing reaches the directory
  // until UpdateFADS on the FADS handle serializes them with the FADS.
  PutEntries(acl, {{{u"Clerk", SEC_ACCESS_READ}}, {{u"Boss", SEC_ACCESS_DELETE}}, SEC_ACCESS_EXECUTE});
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  ASSERT_EQ(UpdateFADS(handle, &fads), 0);
  EXPECT_EQ(CloseHandle(handle), 0);

  SEC_FADSData read = FADSRecord(kPrefix, u"F1");
  const SEC_Handle reopened = OpenStoredFADS(admin_, &read);
  EXPECT_EQ(TableDefault(reopened), 2);
  SEC_Handle reread = 0;
  ASSERT_EQ(OpenTableDefault(reopened, &reread), 0);
  // Both entry lists come back in the order they were put, and Entries compares them as an ordered
  // pair of vectors.
  EXPECT_EQ(Entries(reread), (std::pair<std::vector<Ace>, std::vector<Ace>>{{{u"Clerk", SEC_ACCESS_READ}},
                                                                            {{u"Boss", SEC_ACCESS_DELETE}}}));
  SEC_AccessMask mask = 0;
  EXPECT_EQ(GetDefaultMask(reread, &mask), 0);
  EXPECT_EQ(mask, SEC_ACCESS_EXECUTE);
  // Only the FADS handle is closed here. TheTableDefaultACLHandleIsAChildOfTheFADS shows that
  // closing it also closes the ACL handles opened from it.
  EXPECT_EQ(CloseHandle(reopened), 0);
}

// The tables and columns of a FADS (built here by hand) are stored whole and read back whole.
TEST_P(FadsOnEachStoreTest, TablesAndColumnsAreStoredAndReadBack) {
  // The names are local arrays because the entries hold non-const char16_t pointers. They must
  // stay alive until UpdateFADS has read the tree.
  char16_t emp[] = u"EMP";
  char16_t salary[] = u"SALARY";
  ACLBody table_acl{};
  table_acl.version = 1;
  table_acl.default_role_mask = SEC_ACCESS_READ;
  FADSColumnEntry column{};
  column.name = salary;
  column.acl_kind = kACLKindDefault;
  FADSTableEntry table{};
  table.name = emp;
  table.acl = &table_acl;
  table.acl_kind = kACLKindUnique;
  // Lists are given as {first, last, count}. With a single column, first and last both point at it
  // and its prev/next stay null from value-initialization.
  table.columns = {&column, &column, 1};

  const SEC_Handle handle = OpenNewFADS(admin_);
  // The contents of a new handle are edited in place. UpdateFADS stores whatever tree the handle
  // holds at the moment it is called.
  FADSContents* contents = HandleData<FADSHandleData>(handle)->contents;
  contents->tables = {&table, &table, 1};
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  ASSERT_EQ(UpdateFADS(handle, &fads), 0);
  EXPECT_EQ(CloseHandle(handle), 0);

  SEC_FADSData read = FADSRecord(kPrefix, u"F1");
  const SEC_Handle reopened = OpenStoredFADS(admin_, &read);
  const FADSContents* stored = HandleData<FADSHandleData>(reopened)->contents;
  ASSERT_EQ(stored->tables.count, 1u);
  const FADSTableEntry* t = stored->tables.first;
  EXPECT_EQ(std::u16string(t->name), u"EMP");
  // The unique ACL survives the round trip as a separate body; its default role mask is the only
  // field set, and it reads back as SEC_ACCESS_READ.
  EXPECT_EQ(t->acl_kind, kACLKindUnique);
  ASSERT_NE(t->acl, nullptr);
  EXPECT_EQ(t->acl->default_role_mask, SEC_ACCESS_READ);
  // A table stored without a column default ACL reads back with a null pointer, not with an empty
  // ACL.
  EXPECT_EQ(t->column_default_acl, nullptr);
  ASSERT_EQ(t->columns.count, 1u);
  EXPECT_EQ(std::u16string(t->columns.first->name), u"SALARY");
  // A column's default kind round-trips even though the column has no ACL body of its own.
  EXPECT_EQ(t->columns.first->acl_kind, kACLKindDefault);
  EXPECT_EQ(CloseHandle(reopened), 0);
}

TEST_F(FadsTest, StoringAnOpenedFADSRewritesItAndANewNameStoresACopy) {
  StoreNewFADS(u"F1", u"first");
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  const SEC_Handle handle = OpenStoredFADS(admin_, &fads);
  // The table default set on this opened handle goes into both stores that follow: the rewrite of
  // F1 and the copy as F2.
  ASSERT_EQ(SetTableDefault(handle, 2), 0);
  PutWide(fads.Description, u"second");
  // The name matches the one opened, so this is a rewrite. The record still holds the stamp filled
  // in at open, so the stale check accepts it.
  ASSERT_EQ(UpdateFADS(handle, &fads), 0);
  SEC_FADSData read = FADSRecord(kPrefix, u"F1");
  ASSERT_EQ(GetFADS(admin_, &read), 0);
  EXPECT_EQ(std::u16string(read.Description), u"second");

  // The same handle stored under another name: a copy, with an ACL of its own, governed by the
  // ACD of the FADS it was opened on.
  SEC_FADSData copy = FADSRecord(kPrefix, u"F2", u"copy");
  // F2 does not exist yet, so storing the same handle under it creates a new object and a new
  // initial ACL.
  ASSERT_EQ(UpdateFADS(handle, &copy), 0);
  EXPECT_EQ(CloseHandle(handle), 0);
  DSSSecurityBlock copied_acl{};
  DSSSecurityBlock first_acl{};
  ASSERT_TRUE(Stored('*', kPrefix, u"F2", &copied_acl));
  ASSERT_TRUE(Stored('*', kPrefix, u"F1", &first_acl));
  // The copy's ACL names the same ACD identifier as the FADS the handle was opened on.
  EXPECT_EQ(std::u16string(copied_acl.acd_id), std::u16string(first_acl.acd_id));
  SEC_FADSData f2 = FADSRecord(kPrefix, u"F2");
  const SEC_Handle reopened = OpenStoredFADS(admin_, &f2);
  // The copy carries kind 2, the option set on the handle before either store.
  EXPECT_EQ(TableDefault(reopened), 2);
  EXPECT_EQ(CloseHandle(reopened), 0);
  SEC_FADSData f1 = FADSRecord(kPrefix, u"F1");
  const SEC_Handle first = OpenStoredFADS(admin_, &f1);
  // F1 also reads kind 2, because the rewrite at the top of the test stored it.
  EXPECT_EQ(TableDefault(first), 2);
  EXPECT_EQ(CloseHandle(first), 0);
}

// A FADS stored by someone else since it was read is not overwritten with the old reading.
TEST_F(FadsTest, AStaleReadingIsNotStored) {
  StoreNewFADS(u"F1", u"first");
  SEC_FADSData first = FADSRecord(kPrefix, u"F1");
  // The open records in the handle what it read of F1. Storing through it later is judged against
  // that reading.
  const SEC_Handle stale = OpenStoredFADS(admin_, &first);
  // Someone else stores it meanwhile (as its updater, stamped now).
  const SEC_Token other = CreateToken(u"DOM\\other");
  // A new-FADS handle may store over a name that already exists. The update below succeeds and
  // replaces F1 as its creator.
  const SEC_Handle fresh = OpenNewFADS(other);
  SEC_FADSData second = FADSRecord(kPrefix, u"F1", u"second");
  ASSERT_EQ(UpdateFADS(fresh, &second), 0);
  // An empty updater in the record becomes the storing token's principal, here the other user's.
  EXPECT_EQ(std::u16string(second.UpdatedBy), u"DOM\\other");
  PutWide(first.Description, u"stale");
  // The stale handle's reading no longer matches the stored F1, so the directory update refuses
  // the write. The refusal is reported with class 4 and DSS_STALE, and F1 stays as the other user
  // stored it.
  EXPECT_EQ(UpdateFADS(stale, &first), DSS_STALE);
  ExpectReport("SecUpdateFADS", 4, DSS_STALE, "SecIntUpdDSSObject");
  SEC_FADSData read = FADSRecord(kPrefix, u"F1");
  ASSERT_EQ(GetFADS(admin_, &read), 0);
  EXPECT_EQ(std::u16string(read.Description), u"second");
  EXPECT_EQ(CloseHandle(stale), 0);
  EXPECT_EQ(CloseHandle(fresh), 0);
}

// What a handle read tells it apart from every later FADS of the name, also one deleted and
// made again within the same second; and a caller who changes the updater is not a stale writer.
TEST_F(FadsTest, AHandleStoresOnlyOverWhatItRead) {
  // StoreNewFADS returns the record as stored, stamp included, so it can serve directly as a
  // reading for the open.
  SEC_FADSData reading = StoreNewFADS(u"F1", u"first");
  const SEC_Handle stale = OpenStoredFADS(admin_, &reading);
  // The FADS the handle read is deleted and then made again under the same name. The handle still
  // holds its reading of the deleted one.
  ASSERT_EQ(DeleteFADS(admin_, &reading), 0);
  StoreNewFADS(u"F1", u"made again");
  PutWide(reading.Description, u"stale");
  // The recreated F1 is not what the handle read, so the store is refused even though prefix and
  // name match.
  EXPECT_EQ(UpdateFADS(stale, &reading), DSS_STALE);
  SEC_FADSData read = FADSRecord(kPrefix, u"F1");
  ASSERT_EQ(GetFADS(admin_, &read), 0);
  EXPECT_EQ(std::u16string(read.Description), u"made again");
  EXPECT_EQ(CloseHandle(stale), 0);

  SEC_FADSData current = FADSRecord(kPrefix, u"F1");
  const SEC_Handle handle = OpenStoredFADS(admin_, &current);
  // The caller puts a different updater into the record before storing through a handle that read
  // the current F1.
  PutWide(current.UpdatedBy, u"DOM\\someone else");
  PutWide(current.Description, u"new updater");
  EXPECT_EQ(UpdateFADS(handle, &current), 0);
  PutWide(current.Description, u"and again");
  // The second store through the same handle also succeeds. The handle's own earlier store
  // therefore counts as what it has read.
  EXPECT_EQ(UpdateFADS(handle, &current), 0);
  EXPECT_EQ(CloseHandle(handle), 0);
  ASSERT_EQ(GetFADS(admin_, &read), 0);
  EXPECT_EQ(std::u16string(read.Description), u"and again");
  // A non-empty UpdatedBy is stored as given. In the first test, by contrast, an empty one is
  // replaced by the caller's principal.
  EXPECT_EQ(std::u16string(read.UpdatedBy), u"DOM\\someone else");
}

TEST_F(FadsTest, GetFindsOnlyTheFADSOfExactlyThatName) {
  StoreNewFADS(u"F_1", u"underscore");
  SEC_FADSData exact = FADSRecord(kPrefix, u"F_1");
  ASSERT_EQ(GetFADS(admin_, &exact), 0);
  EXPECT_EQ(std::u16string(exact.Description), u"underscore");
  // '%' and '_' are patterns to the directory's index, but no other name is this FADS.
  for (const char16_t* name : {u"F%", u"F_", u"%", u"FX1"}) {
    // The name is narrowed for SCOPED_TRACE so that a failing iteration shows which pattern-like
    // name it was.
    SCOPED_TRACE(Narrow(name));
    SEC_FADSData other = FADSRecord(kPrefix, name);
    // Every one of these names is reported not found from the directory index step. None of them
    // resolves to F_1.
    EXPECT_EQ(GetFADS(admin_, &other), SECERR_NOT_FOUND);
    ExpectReport("SecGetFADS", 4, SECERR_NOT_FOUND, "SecIntIdxDSSSec");
    // A lookup that finds nothing leaves the caller's Description as it was, empty.
    EXPECT_EQ(std::u16string(other.Description), u"");
  }
  // So a FADS whose name only matches as a pattern is created, not rewritten.
  const SEC_Handle handle = OpenNewFADS(admin_);
  SEC_FADSData similar = FADSRecord(kPrefix, u"F%1", u"percent");
  // "F%1" would match "F_1" if read as a pattern, yet it is stored as a separate FADS.
  ASSERT_EQ(UpdateFADS(handle, &similar), 0);
  EXPECT_EQ(CloseHandle(handle), 0);
  ASSERT_EQ(GetFADS(admin_, &exact), 0);
  // F_1 is untouched, so the store above created a new FADS rather than rewriting the one that
  // matched as a pattern.
  EXPECT_EQ(std::u16string(exact.Description), u"underscore");
}

// ---- Argument checks ----

struct RefusalCase {
  // label feeds SCOPED_TRACE. When null_record is set, the call gets nullptr and fads goes unused.
  // code and message are the expected return and report text.
  const char* label;
  SEC_FADSData fads;
  bool null_record;
  int16_t code;
  const char* message;
};

// Record sets only Length, Prefix and Name, unlike FADSRecord. Length defaults to the full struct
// size, so only the cases that pass a length change it.
SEC_FADSData Record(std::u16string_view prefix, std::u16string_view name,
                    uint32_t length = sizeof(SEC_FADSData)) {
  SEC_FADSData fads{};
  fads.Length = length;
  PutWide(fads.Prefix, prefix);
  PutWide(fads.Name, name);
  return fads;
}

TEST_F(FadsTest, GetAndDeleteRefuseBadArguments) {
  // Each case breaks one argument; the remaining fields are well formed, so exactly one check is
  // expected to fire.
  const RefusalCase cases[] = {
      {"null record", {}, true, SECERR_INVALID_PARM, "null SEC_FADSData invalid"},
      {"short length", Record(kPrefix, u"F1", 663), false, SECERR_INVALID_PARM,
       "Invalid SEC_FADSData structure"},
      {"no prefix", Record(u"", u"F1"), false, SECERR_INVALID_PREFIX, "Missing prefix"},
      {"no name", Record(kPrefix, u""), false, SECERR_INVALID_NAME, "Missing FADS name"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    SEC_FADSData fads = c.fads;
    // Get and Delete make the same argument checks, with the same codes and messages. Each refusal
    // is reported with class 2.
    EXPECT_EQ(GetFADS(admin_, c.null_record ? nullptr : &fads), c.code);
    ExpectReport("SecGetFADS", 2, c.code, c.message);
    EXPECT_EQ(DeleteFADS(admin_, c.null_record ? nullptr : &fads), c.code);
    ExpectReport("SecDeleteFADS", 2, c.code, c.message);
  }
  SEC_FADSData fads = Record(kPrefix, u"F1");
  // A well-formed record for a FADS that was never stored passes the argument checks. Get and
  // Delete both return not found, and Delete's report names the directory delete with class 4.
  EXPECT_EQ(GetFADS(admin_, &fads), SECERR_NOT_FOUND);
  EXPECT_EQ(DeleteFADS(admin_, &fads), SECERR_NOT_FOUND);
  ExpectReport("SecDeleteFADS", 4, SECERR_NOT_FOUND, "SecIntDelDSSObject");
  // A token handle that is not one.
  EXPECT_EQ(GetFADS(0x00050101u, &fads), SECERR_INVALID_HANDLE);
  ExpectReport("SecGetFADS", 4, SECERR_INVALID_HANDLE, "Access Token validation failed");
}

TEST_F(FadsTest, OpenRefusesBadArgumentsAndLeavesNoHandle) {
  // The count of open handles is taken first, so each refused open can be checked for leaving no
  // handle-table entry behind.
  const int open_before = OpenHandles();
  const RefusalCase cases[] = {
      {"short length", Record(kPrefix, u"F1", 665), false, SECERR_INVALID_PARM,
       "Invalid SEC_FADSData structure"},
      {"prefix only", Record(kPrefix, u""), false, SECERR_INVALID_NAME, "FADS name not specified"},
      {"name only", Record(u"", u"F1"), false, SECERR_INVALID_PREFIX, "Prefix not specified"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    SEC_FADSData fads = c.fads;
    SEC_Handle handle = 0;
    // handle starts at 0 and must still be 0 after a refusal, so the call writes no partial
    // handle.
    EXPECT_EQ(OpenFADS(admin_, &fads, &handle), c.code);
    ExpectReport("SecOpenFADS", 2, c.code, c.message);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(OpenHandles(), open_before);
  }
  // A null record by itself is allowed, since it opens a new FADS (see the next test). With both
  // pointers null, only the missing output handle is refused.
  EXPECT_EQ(OpenFADS(admin_, nullptr, nullptr), SECERR_INVALID_PARM);
  ExpectReport("SecOpenFADS", 2, SECERR_INVALID_PARM, "null SEC_Handle invalid");
  // A FADS without an ACL cannot be opened.
  SEC_FADSData missing = Record(kPrefix, u"F9");
  SEC_Handle handle = 0;
  // For a name with no stored FADS, the not-found comes from the ACL lookup, reported with class
  // 4. No handle is left open.
  EXPECT_EQ(OpenFADS(admin_, &missing, &handle), SECERR_NOT_FOUND);
  ExpectReport("SecOpenFADS", 4, SECERR_NOT_FOUND, "SecGetACL");
  EXPECT_EQ(OpenHandles(), open_before);
}

TEST_F(FadsTest, ANewFADSIsOpenedWithoutAnyCheck) {
  // Access checking is switched on, yet the clerk's open of a new FADS still succeeds with no
  // request traced.
  SetSwitches(/*access=*/true, /*privilege=*/false);
  const SEC_Token clerk = CreateToken(u"DOM\\clerk");
  // Both prefix and name are empty, which counts as a new FADS. With only one of the two empty,
  // the open is refused, as OpenRefusesBadArguments shows.
  SEC_FADSData empty = Record(u"", u"");
  for (SEC_FADSData* fads : {static_cast<SEC_FADSData*>(nullptr), &empty}) {
    SCOPED_TRACE(fads == nullptr ? "null record" : "empty prefix and name");
    trace_.Clear();
    // Detail tracing is on only for the open, so any access-request line it emitted would appear
    // among the SL05 texts.
    host().SetTraceFlags(SEC_TRACE_DETAIL);
    SEC_Handle handle = 0;
    ASSERT_EQ(OpenFADS(clerk, fads, &handle), 0);
    host().SetTraceFlags(0);
    EXPECT_EQ(HandleKind(handle), SEC_HANDLE_FADS);
    EXPECT_TRUE(Texts("EXCP").empty());
    for (const std::string& text : Texts("SL05"))
      EXPECT_EQ(text.find("access request"), std::string::npos) << text;
    const auto* data = HandleData<FADSHandleData>(handle);
    EXPECT_EQ(data->token, clerk);
    EXPECT_EQ(std::u16string(data->long_principal), u"DOM\\clerk");
    // The structure identifier is eight characters, with a trailing space.
    EXPECT_EQ(std::string(data->struct_id), "FADS1.0 ");
    EXPECT_EQ(data->contents->version, 1);
    // A new FADS starts at contents version 1, with no table default ACL and no tables.
    EXPECT_EQ(data->contents->table_default_acl, nullptr);
    EXPECT_EQ(data->contents->tables.count, 0u);
    // Opened under the token: destroying the token closes it.
    EXPECT_EQ(process_block()->handles[HandleIndex(handle)].parent, HandleIndex(clerk));
    EXPECT_EQ(CloseHandle(handle), 0);
  }
}

TEST_F(FadsTest, UpdateRefusesBadArguments) {
  const SEC_Handle handle = OpenNewFADS(admin_);
  const RefusalCase cases[] = {
      {"null record", {}, true, SECERR_INVALID_PARM, "null SEC_FADSData invalid"},
      {"zero length", Record(kPrefix, u"F1", 0), false, SECERR_INVALID_PARM,
       "Invalid SEC_FADSData structure"},
      {"no prefix", Record(u"", u"F1"), false, SECERR_INVALID_PREFIX, "Prefix not specified"},
      {"no name", Record(kPrefix, u""), false, SECERR_INVALID_NAME, "FADS name not specified"},
      {"name '%'", Record(kPrefix, u"%"), false, SECERR_INVALID_NAME, "Invalid FADS name"},
      {"prefix '%'", Record(u"%", u"F1"), false, SECERR_INVALID_PREFIX, "Invalid FADS prefix"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    SEC_FADSData fads = c.fads;
    // A null record, which OpenFADS accepts, is refused here. UpdateFADS needs a name to store
    // under.
    EXPECT_EQ(UpdateFADS(handle, c.null_record ? nullptr : &fads), c.code);
    ExpectReport("SecUpdateFADS", 2, c.code, c.message);
  }
  // The '%' cases wrote neither an object record nor an ACL record.
  EXPECT_FALSE(Stored('*', kPrefix, u"%"));
  EXPECT_FALSE(StoredObject(kPrefix, u"%"));
  // A key filled to the end of its field is refused, not cut to another FADS's name.
  SEC_FADSData full = Record(kPrefix, u"");
  // Name is filled to its last element with no terminator, so any code that reads it as a
  // terminated string runs to the field's end.
  std::fill(std::begin(full.Name), std::end(full.Name), u'N');
  EXPECT_EQ(UpdateFADS(handle, &full), SECERR_INVALID_NAME);
  // The store is refused before the directory is touched: neither a shortened object key nor a
  // shortened ACL key exists afterwards.
  EXPECT_FALSE(StoredObject(kPrefix, u"NNNNNNNNNNNN"));
  EXPECT_FALSE(Stored('*', kPrefix, u"NNNNNNNNNNNNN"));

  SEC_FADSData fads = Record(kPrefix, u"F1");
  // A token handle is passed where a FADS handle is needed; this fails handle validation with
  // class 4.
  EXPECT_EQ(UpdateFADS(admin_, &fads), SECERR_INVALID_HANDLE);
  ExpectReport("SecUpdateFADS", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed");
  EXPECT_EQ(CloseHandle(handle), 0);
  // Once closed, the handle fails the same validation, and F1 was never stored.
  EXPECT_EQ(UpdateFADS(handle, &fads), SECERR_INVALID_HANDLE);
  EXPECT_FALSE(StoredObject(kPrefix, u"F1"));
}

// ---- Listing and deleting ----

TEST_F(FadsTest, IndexListsEveryFADSOfThePrefix) {
  StoreNewFADS(u"F1", u"one");
  StoreNewFADS(u"F2", u"two");
  {
    const SEC_Handle handle = OpenNewFADS(admin_);
    // A FADS under another prefix, which the index of kPrefix must not include.
    SEC_FADSData other = FADSRecord(u"OTHER", u"F3");
    ASSERT_EQ(UpdateFADS(handle, &other), 0);
    EXPECT_EQ(CloseHandle(handle), 0);
  }
  SEC_FADSDataList* list = nullptr;
  HeapGuard heap;
  // The list is allocated on a return heap handed back through the last argument, and heap holds
  // it here.
  ASSERT_EQ(IdxFADS(admin_, kPrefix, &list, &heap), 0);
  EXPECT_NE(heap.get(), nullptr);
  // Exactly F1 and F2 are listed, in that order, each with its description and updater. OTHER's F3
  // is absent.
  EXPECT_EQ(Listed(list),
            (std::vector<FADSEntry>{{kPrefix, u"F1", u"one", kAdmin}, {kPrefix, u"F2", u"two", kAdmin}}));
  // list->Data is the first listed element. Its stamp has the same 19-character form that the
  // store wrote back.
  EXPECT_EQ(std::strlen(list->Data.UpdateTimestamp), 19u);

  // A prefix is a key, not a pattern: "F_X" lists neither "F1X" nor anything else.
  for (const char16_t* prefix : {u"HR_1", u"HRX1"}) {
    const SEC_Handle handle = OpenNewFADS(admin_);
    SEC_FADSData other = FADSRecord(prefix, u"F2", prefix);
    ASSERT_EQ(UpdateFADS(handle, &other), 0);
    EXPECT_EQ(CloseHandle(handle), 0);
  }
  for (const char16_t* prefix : {u"HR_1", u"HRX1"}) {
    SEC_FADSDataList* one = nullptr;
    HeapGuard one_heap;
    ASSERT_EQ(IdxFADS(admin_, prefix, &one, &one_heap), 0);
    EXPECT_EQ(Listed(one), (std::vector<FADSEntry>{{prefix, u"F2", prefix, kAdmin}}));
  }

  // A prefix without FADS: success, and neither list nor heap.
  SEC_FADSDataList* none = reinterpret_cast<SEC_FADSDataList*>(1);
  RDB_MEM_HANDLE no_heap = reinterpret_cast<RDB_MEM_HANDLE>(1);
  ASSERT_EQ(IdxFADS(admin_, u"EMPTY", &none, &no_heap), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(no_heap, nullptr);
}

TEST_F(FadsTest, IndexRefusesBadArguments) {
  SEC_FADSDataList* list = nullptr;
  HeapGuard heap;
  const struct {
    const char* label;
    const char16_t* prefix;
    bool null_list;
    bool null_heap;
    int16_t code;
    const char* message;
  } cases[] = {
      {"null list", kPrefix, true, false, SECERR_INVALID_PARM, "null SEC_FADSDataList invalid"},
      {"null heap", kPrefix, false, true, SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid"},
      {"null prefix", nullptr, false, false, SECERR_INVALID_PREFIX, "Missing prefix"},
      {"empty prefix", u"", false, false, SECERR_INVALID_PREFIX, "Missing prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IdxFADS(admin_, c.prefix, c.null_list ? nullptr : &list, c.null_heap ? nullptr : &heap),
              c.code);
    ExpectReport("SecIdxFADS", 2, c.code, c.message);
  }
}

// The return heap and the elements on it fail like every listing's; a directory that cannot be
// read fails too, instead of passing for a prefix without FADS. Every heap the call received or
// opened goes back: the index's and, once opened, the list's.
TEST_F(FadsTest, AFailedIndexWritesNoOutputs) {
  StoreNewFADS(u"F1");
  const struct {
    ListingFault fault;
    // How many return-heap releases the case expects, counted as the change across the call.
    uint64_t heaps_released;
  } cases[] = {
      {kListingFaults[0], 1},
      {kListingFaults[1], 2},
      {{"directory index", Fault{QX7_VEC_DIRECTORY, DSS_SLOT_IDX_OBJ, 1, 6100}, 4, 6100,
        "SecIntIdxDSSObject"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.label);
    // Calls is cumulative across cases, so a baseline is taken before the call.
    const uint64_t released = Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE);
    Faults::Arm(c.fault.fault);
    SEC_FADSDataList* list = reinterpret_cast<SEC_FADSDataList*>(1);
    RDB_MEM_HANDLE heap = reinterpret_cast<RDB_MEM_HANDLE>(1);
    EXPECT_EQ(IdxFADS(admin_, kPrefix, &list, &heap), c.fault.code);
    ExpectReport("SecIdxFADS", c.fault.outcome_class, c.fault.code, c.fault.message);
    // Both sentinels are unchanged, so a failed index writes neither a list pointer nor a heap
    // handle.
    EXPECT_EQ(list, reinterpret_cast<SEC_FADSDataList*>(1));
    EXPECT_EQ(heap, reinterpret_cast<RDB_MEM_HANDLE>(1));
    EXPECT_EQ(Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE) - released, c.heaps_released);
    // The fault is disarmed so that the next case starts with a working directory.
    Faults::Reset();
  }
}

TEST_P(FadsOnEachStoreTest, DeleteRemovesTheObjectAndItsACL) {
  SEC_FADSData fads = StoreNewFADS(u"F1");
  StoreNewFADS(u"F2");
  ASSERT_EQ(DeleteFADS(admin_, &fads), 0);
  EXPECT_FALSE(StoredObject(kPrefix, u"F1"));
  // The object record and the '*' ACL record of F1 are both gone, and Get reports not found.
  EXPECT_FALSE(Stored('*', kPrefix, u"F1"));
  SEC_FADSData read = FADSRecord(kPrefix, u"F1");
  EXPECT_EQ(GetFADS(admin_, &read), SECERR_NOT_FOUND);
  // The other FADS of the prefix stays whole.
  EXPECT_TRUE(StoredObject(kPrefix, u"F2"));
  EXPECT_TRUE(Stored('*', kPrefix, u"F2"));

  // "%" is "any" to the directory's security records: deleting it would take every FADS ACL.
  SEC_FADSData any = FADSRecord(kPrefix, u"%");
  // Deleting the name "%" is refused as an argument error (class 2) before any directory delete.
  EXPECT_EQ(DeleteFADS(admin_, &any), SECERR_INVALID_NAME);
  ExpectReport("SecDeleteFADS", 2, SECERR_INVALID_NAME, "Invalid FADS name");
  SEC_FADSData any_prefix = FADSRecord(u"%", u"F2");
  EXPECT_EQ(DeleteFADS(admin_, &any_prefix), SECERR_INVALID_PREFIX);
  // F2's ACL record survives both refused deletes.
  EXPECT_TRUE(Stored('*', kPrefix, u"F2"));
}

// The object and its ACL go together: when the directory fails, both stay.
TEST_F(FadsTest, AFailedDeleteLeavesTheFADSWhole) {
  SEC_FADSData fads = StoreNewFADS(u"F1");
  // The first apply call to the directory fails with code 6100. That code is returned unchanged
  // and reported from the object delete.
  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_APPLY, 1, 6100});
  EXPECT_EQ(DeleteFADS(admin_, &fads), 6100);
  ExpectReport("SecDeleteFADS", 4, 6100, "SecIntDelDSSObject");
  EXPECT_TRUE(StoredObject(kPrefix, u"F1"));
  // Neither the object record nor the ACL record was removed by the failed apply.
  EXPECT_TRUE(Stored('*', kPrefix, u"F1"));
}

// ---- Failures while storing and opening ----

TEST_F(FadsTest, AFailedCreationStoresNothing) {
  // The object and its initial ACL are one write: whichever part the directory refuses, neither
  // lands. A creator whose name cannot be an ACL's owner gets no FADS either.
  const std::u16string long_domain = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ123456\\alice";
  const struct {
    const char* label;
    Fault fault;
    // The creator field is null for the two fault cases.
    const char16_t* creator;  // null: the administrator
    int16_t code;
    const char* message;
  } cases[] = {
      {"reading the ACL in place", Fault{QX7_VEC_DIRECTORY, DSS_SLOT_APPLY, 1, 6100}, nullptr, 6100,
       "SecIntGetDSSSec"},
      {"directory", Fault{QX7_VEC_DIRECTORY, DSS_SLOT_APPLY, 2, 6100}, nullptr, 6100,
       "SecIntCreateDSSObject"},
      {"owner", Fault{}, long_domain.c_str(), SECERR_INVALID_OWNER, "SecIntCreateInitialACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own handle; the owner case opens it under the long-named creator's token.
    const SEC_Handle handle = OpenNewFADS(c.creator != nullptr ? CreateToken(c.creator) : admin_);
    // Fault{} has vector 0, so the owner case arms no fault.
    if (c.fault.vector != 0) Faults::Arm(c.fault);
    SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
    // Failing the first apply call surfaces at the in-place ACL read, and failing the second at
    // the object creation, going by the expected messages.
    EXPECT_EQ(UpdateFADS(handle, &fads), c.code);
    ExpectReport("SecUpdateFADS", 4, c.code, c.message);
    // Reset comes before the record checks, so that those reads go to a working directory.
    Faults::Reset();
    EXPECT_FALSE(StoredObject(kPrefix, u"F1"));
    EXPECT_FALSE(Stored('*', kPrefix, u"F1"));
    EXPECT_EQ(CloseHandle(handle), 0);
  }
  // A handle whose store failed stores once the directory works again.
  const SEC_Handle handle = OpenNewFADS(admin_);
  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_APPLY, 1, 6100});
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  // The first store fails with the injected code and leaves nothing stored.
  EXPECT_EQ(UpdateFADS(handle, &fads), 6100);
  Faults::Reset();
  // The same handle and record store cleanly once the fault is cleared, so a failed store leaves
  // the handle usable.
  ASSERT_EQ(UpdateFADS(handle, &fads), 0);
  EXPECT_TRUE(StoredObject(kPrefix, u"F1"));
  EXPECT_TRUE(Stored('*', kPrefix, u"F1"));
  EXPECT_EQ(CloseHandle(handle), 0);
}

// The new FADS's ACL names its ACD by identifier. A lookup of that ACD that the directory fails
// is no answer, not the default ACD's identifier (which would hand the ACL to the default ACD's
// roles whatever ACD it names): no FADS is stored.
TEST_F(FadsTest, ACreationWhoseACDCannotBeLookedUpStoresNothing) {
  const SEC_Handle handle = OpenNewFADS(admin_);
  // The name map forgets every ACD, so that the lookup reads the directory.
  ASSERT_EQ(SecIntInvalidateCache(SEC_PRIVILEGED_TOKEN), 0);
  // The first security-index read fails, which is the ACD lookup that the initial ACL needs.
  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_IDX_SEC, 1, 6100});
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  EXPECT_EQ(UpdateFADS(handle, &fads), 6100);
  // The failure is reported from the initial-ACL step with the directory's code, and neither
  // record lands.
  ExpectReport("SecUpdateFADS", 4, 6100, "SecIntCreateInitialACL");
  Faults::Reset();
  EXPECT_FALSE(StoredObject(kPrefix, u"F1"));
  EXPECT_FALSE(Stored('*', kPrefix, u"F1"));
  EXPECT_EQ(CloseHandle(handle), 0);
}

// An ACL found in place for a FADS that does not exist (left by a crash, or stored ahead by
// someone who wants the FADS made later) is replaced when its creator may take it over (here
// the administrator: the owner of the default ACD): only what its creator gives counts.
TEST_F(FadsTest, AnACLFoundInPlaceIsReplacedByTheCreatorsOwn) {
  MakePayrollACD();
  SetSwitches(/*access=*/true, /*privilege=*/false);
  const SEC_Token mallory = CreateToken(u"DOM\\mallory");
  {
    const policy::Policy policy(host());
    // Before F1 exists, mallory stores an ACL for it under the default ACD, with herself as owner.
    ASSERT_EQ(policy.PutACL(mallory, {'*', kPrefix, u"F1"}, kDefaultACDName, u"DOM\\mallory", {}, 127), 0);
  }
  // The administrator then creates F1 over that ACL found in place.
  StoreNewFADS(u"F1");
  SEC_AccessMask mask = 0xFFFF;
  // SecGetAccessMask is called through the entry table with a new mallory token. mask is preset to
  // 0xFFFF, so reading 0 shows the call wrote it.
  ASSERT_EQ(Entry<SecGetAccessMaskFn>(SEC_SLOT_SecGetAccessMask)(CreateToken(u"DOM\\mallory"), '*', kPrefix,
                                                                 u"F1", &mask),
            0);
  // Mallory is left with no rights; nothing from her ACL carried over.
  EXPECT_EQ(mask, 0u);
  DSSSecurityBlock acl{};
  ASSERT_TRUE(Stored('*', kPrefix, u"F1", &acl));
  // The replacing ACL is owned by the creator, not by the one who stored it ahead.
  EXPECT_EQ(std::u16string(acl.owner_user), u"admin");
  SEC_FADSData opened = FADSRecord(kPrefix, u"F1");
  const SEC_Handle handle = OpenStoredFADS(admin_, &opened);
  EXPECT_EQ(std::u16string(HandleData<FADSHandleData>(handle)->acd_name), u"(Default)");
  EXPECT_EQ(CloseHandle(handle), 0);
}

TEST_F(FadsTest, AFailedOpenFreesItsHandleAndHeap) {
  StoreNewFADS(u"F1");
  const struct {
    const char* label;
    Fault fault;
    int16_t code;
    const char* message;
  } cases[] = {
      {"object", Fault{QX7_VEC_DIRECTORY, DSS_SLOT_APPLY, 1, 6100}, 6100, "SecIntGetDSSObject"},
      {"contents", Fault{QX7_VEC_MEMORY, MEM_SLOT_PORT_TO_STRUCT, 1, 9}, SECERR_POR_TO_STR_FAILED,
       "SecIntGetDSSObject"},
      {"ACL", Fault{QX7_VEC_DIRECTORY, DSS_SLOT_GET_SEC, 1, 6100}, 6100, "SecGetACL"},
  };
  const int open_before = OpenHandles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Baselines for heap opens and closes, since Calls is cumulative across cases.
    const uint64_t opened = Faults::Calls(QX7_VEC_MEMORY, MEM_SLOT_HEAP_OPEN);
    const uint64_t closed = Faults::Calls(QX7_VEC_MEMORY, MEM_SLOT_HEAP_CLOSE);
    Faults::Arm(c.fault);
    SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
    SEC_Handle handle = 0;
    EXPECT_EQ(OpenFADS(admin_, &fads, &handle), c.code);
    ExpectReport("SecOpenFADS", 4, c.code, c.message);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(OpenHandles(), open_before);
    // Every heap opened during the failed open was closed again, whichever step failed.
    EXPECT_EQ(Faults::Calls(QX7_VEC_MEMORY, MEM_SLOT_HEAP_CLOSE) - closed,
              Faults::Calls(QX7_VEC_MEMORY, MEM_SLOT_HEAP_OPEN) - opened);
    Faults::Reset();
  }
}

// Only a FADS tree is read as one: an object of the FADS type holding another structure is refused.
TEST_F(FadsTest, AnObjectThatHoldsNoFADSIsNotOpened) {
  SEC_FADSData fads = StoreNewFADS(u"F1");
  // Rewrite the stored object with the text of an empty ACL.
  SEC_RC rc = 0;
  {
    ACLBody body{};
    body.version = 1;
    // The FADS object's body is overwritten with an empty ACL body, using the struct id "ACL 1.0
    // ".
    rc = SecIntUpdDSSObject(thread_block(), process_block(), '*', kPrefix, u"F1", &body, {}, {}, nullptr,
                            "ACL 1.0 ", {});
  }
  ASSERT_EQ(rc, 0);
  SEC_Handle handle = 0;
  const int open_before = OpenHandles();
  // The open is refused as an argument-class (2) error with the struct-id message, and no handle
  // is left.
  EXPECT_EQ(OpenFADS(admin_, &fads, &handle), SECERR_INVALID_STRUCT_ID);
  ExpectReport("SecOpenFADS", 2, SECERR_INVALID_STRUCT_ID, "Invalid Structure Identifier");
  EXPECT_EQ(OpenHandles(), open_before);
}

// ---- The table default ACL ----

TEST_F(FadsTest, TheTableDefaultOptions) {
  const SEC_Handle handle = OpenNewFADS(admin_);
  const struct {
    uint8_t option;
    int16_t code;
    uint8_t kind_after;
  } cases[] = {{0, SECERR_INVALID_OPTION, 1},
               {2, 0, 2},
               {1, 0, 1},
               {3, 0, 2},
               {4, SECERR_INVALID_OPTION, 2},
               {1, 0, 1},
               {255, SECERR_INVALID_OPTION, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(SetTableDefault(handle, c.option), c.code);
    // Only refused options are reported, all with the same message.
    if (c.code != 0) ExpectReport("SecSetFADSTableDefaultACL", 2, c.code, "ACL option invalid");
    EXPECT_EQ(TableDefault(handle), c.kind_after);
  }
  EXPECT_EQ(CloseHandle(handle), 0);
}

TEST_F(FadsTest, ANewTableDefaultReplacesTheOldOneWithAnEmptyACL) {
  const SEC_Handle handle = OpenNewFADS(admin_);
  ASSERT_EQ(SetTableDefault(handle, 2), 0);
  SEC_Handle acl = 0;
  ASSERT_EQ(OpenTableDefault(handle, &acl), 0);
  // The first table default gets a Clerk entry and an UPDATE default mask.
  PutEntries(acl, {{{u"Clerk", SEC_ACCESS_READ}}, {}, SEC_ACCESS_UPDATE});
  // Option 3 replaces the existing table default with an empty ACL, while the kind stays 2.
  ASSERT_EQ(SetTableDefault(handle, 3), 0);
  SEC_Handle fresh = 0;
  ASSERT_EQ(OpenTableDefault(handle, &fresh), 0);
  // The freshly opened ACL holds no entries in either list.
  EXPECT_EQ(Entries(fresh), (std::pair<std::vector<Ace>, std::vector<Ace>>{}));
  // mask is preset to 99, so reading 0 shows that the replacement's default mask was written as
  // zero.
  SEC_AccessMask mask = 99;
  EXPECT_EQ(GetDefaultMask(fresh, &mask), 0);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(CloseHandle(handle), 0);
}

TEST_F(FadsTest, TheTableDefaultACLHandleIsAChildOfTheFADS) {
  const SEC_Handle handle = OpenNewFADS(admin_);
  const int open_before = OpenHandles();
  SEC_Handle acl = 0;
  // Before any option is set, there is no table default to open. The call is refused as an invalid
  // state and leaves acl at 0.
  EXPECT_EQ(OpenTableDefault(handle, &acl), SECERR_INVALID_STATE);
  ExpectReport("SecOpenFADSTableDefaultACL", 2, SECERR_INVALID_STATE, "No Table Default ACL");
  EXPECT_EQ(acl, 0u);
  EXPECT_EQ(OpenHandles(), open_before);
  EXPECT_EQ(OpenTableDefault(handle, nullptr), SECERR_INVALID_PARM);
  ExpectReport("SecOpenFADSTableDefaultACL", 2, SECERR_INVALID_PARM, "null SEC_Handle invalid");

  // Option 2 gives the FADS a table default ACL, which the open then succeeds on.
  ASSERT_EQ(SetTableDefault(handle, 2), 0);
  ASSERT_EQ(OpenTableDefault(handle, &acl), 0);
  EXPECT_EQ(HandleKind(acl), SEC_HANDLE_ACL);
  const auto* data = HandleData<ACLHandleData>(acl);
  EXPECT_EQ(data->sub_kind, kACLOfTable);
  EXPECT_EQ(std::string(data->struct_id), "ACL 1.0 ");
  EXPECT_EQ(data->token, admin_);
  // The ACL handle points at the very body inside the FADS's contents, so edits through it change
  // the FADS's tree in place.
  EXPECT_EQ(data->body, HandleData<FADSHandleData>(handle)->contents->table_default_acl);
  const SECHandleEntry& entry = process_block()->handles[HandleIndex(acl)];
  EXPECT_EQ(entry.parent, HandleIndex(handle));
  // The child shares the FADS handle's heap and names it as parent.
  EXPECT_EQ(entry.heap, process_block()->handles[HandleIndex(handle)].heap);
  // Storing it stores nothing: the ACL travels with its FADS.
  SEC_ACLData record = ACLRecord('*', kPrefix, u"F1", u"(Default)", kAdmin);
  // UpdateACL reports success but writes no '*' ACL record for F1.
  EXPECT_EQ(UpdateACL(acl, &record), 0);
  EXPECT_FALSE(Stored('*', kPrefix, u"F1"));

  // Closing the FADS closes the ACL handle with it.
  EXPECT_EQ(CloseHandle(handle), 0);
  SEC_AccessMask mask = 0;
  EXPECT_EQ(GetDefaultMask(acl, &mask), SECERR_INVALID_HANDLE);
  // open_before counted the FADS handle. Opening the ACL made it one more, and closing the FADS
  // removed both, leaving open_before - 1.
  EXPECT_EQ(OpenHandles(), open_before - 1);
}

TEST_F(FadsTest, TheTableDefaultOperationsRefuseOtherHandles) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(SetTableDefault(fads, 2), 0);
  SEC_Handle acl = 0;
  ASSERT_EQ(OpenTableDefault(fads, &acl), 0);
  uint8_t kind = 0;
  // A token handle, the table-default ACL handle and 0 are each refused by all three table-default
  // calls, each with class 4.
  for (const SEC_Handle other : {static_cast<SEC_Handle>(admin_), acl, 0u}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(SetTableDefault(other, 2), SECERR_INVALID_HANDLE);
    ExpectReport("SecSetFADSTableDefaultACL", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed");
    EXPECT_EQ(QueryTableDefault(other, &kind), SECERR_INVALID_HANDLE);
    ExpectReport("SecQueryFADSTableDefaultACL", 4, SECERR_INVALID_HANDLE,
                 "Security Handle validation failed");
    SEC_Handle opened = 0;
    EXPECT_EQ(OpenTableDefault(other, &opened), SECERR_INVALID_HANDLE);
    ExpectReport("SecOpenFADSTableDefaultACL", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed");
  }
  // A null output for the kind is refused with class 2, even on a valid FADS handle.
  EXPECT_EQ(QueryTableDefault(fads, nullptr), SECERR_INVALID_PARM);
  ExpectReport("SecQueryFADSTableDefaultACL", 2, SECERR_INVALID_PARM, "null ACLKind invalid");
  EXPECT_EQ(CloseHandle(fads), 0);
}

// ---- Access checks on the FADS object ----

TEST_F(FadsTest, OpenUpdateAndDeleteNeedTheirRights) {
  MakePayrollACD();
  const struct {
    const char16_t* name;
    SEC_AccessMask granted;
    bool opens, updates, deletes;
  } cases[] = {
      {u"F1", 0, false, false, false},
      {u"F2", SEC_ACCESS_READ, true, false, false},
      {u"F3", SEC_ACCESS_READ | SEC_ACCESS_UPDATE, true, true, false},
      {u"F4", SEC_ACCESS_DELETE, false, false, true},
  };
  for (const auto& c : cases) {
    StoreNewFADS(c.name);
    // GiveClerk gives the clerk the listed rights on that FADS; F1 gets none.
    GiveClerk(c.name, c.granted);
  }
  SetSwitches(/*access=*/true, /*privilege=*/false);
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    const SEC_Token clerk = CreateToken(u"DOM\\clerk");
    // Denials are reported as "Obj=<name>; Principal=DOM\clerk". The trace names the request by
    // object type, prefix and name.
    const std::string denied = "Obj=" + Narrow(c.name) + "; Principal=DOM\\clerk";
    const std::string object = "object type=* PAY." + Narrow(c.name);

    trace_.Clear();
    SEC_FADSData fads = FADSRecord(kPrefix, c.name);
    SEC_Handle opened = 0;
    EXPECT_EQ(OpenFADS(clerk, &fads, &opened), c.opens ? 0 : SECERR_ACCESS_DENIED);
    if (!c.opens) {
      ExpectReport("SecOpenFADS", 2, SECERR_ACCESS_DENIED, denied);
      // A refused open traces an EXCP line for a READ request on the FADS object type.
      EXPECT_TRUE(Traced("EXCP", Letters(SEC_ACCESS_READ) + " access request for " + object));
    }
    // After a refused open, opened is still 0, and CloseHandle(0) returns 0 as well.
    EXPECT_EQ(CloseHandle(opened), 0);

    // Opening a new FADS needs no right; the store over the existing name below is what gets
    // checked.
    const SEC_Handle handle = OpenNewFADS(clerk);
    SEC_FADSData store = FADSRecord(kPrefix, c.name, u"changed");
    // Storing over an existing FADS needs UPDATE. Only F3, with READ and UPDATE, passes.
    EXPECT_EQ(UpdateFADS(handle, &store), c.updates ? 0 : SECERR_ACCESS_DENIED);
    if (!c.updates) {
      ExpectReport("SecUpdateFADS", 2, SECERR_ACCESS_DENIED, denied);
      EXPECT_TRUE(Traced("EXCP", Letters(SEC_ACCESS_UPDATE) + " access request for " + object));
    }
    SEC_FADSData read = FADSRecord(kPrefix, c.name);
    // GetFADS succeeds in every case, including F1 with no rights at all.
    ASSERT_EQ(GetFADS(clerk, &read), 0);
    // The description is "changed" only where the store went through; otherwise it stays as
    // StoreNewFADS left it, empty.
    EXPECT_EQ(std::u16string(read.Description), c.updates ? u"changed" : u"");
    EXPECT_EQ(CloseHandle(handle), 0);

    SEC_FADSData doomed = FADSRecord(kPrefix, c.name);
    // Delete needs DELETE alone. F4 is deleted even though it could not be opened.
    EXPECT_EQ(DeleteFADS(clerk, &doomed), c.deletes ? 0 : SECERR_ACCESS_DENIED);
    if (!c.deletes) ExpectReport("SecDeleteFADS", 2, SECERR_ACCESS_DENIED, denied);
    EXPECT_EQ(StoredObject(kPrefix, c.name), !c.deletes);
  }
}

// A new FADS is created under the right Up on the ACD object type with its prefix and name;
// the FADS object type is not asked.
TEST_F(FadsTest, CreatingAFADSChecksUpOnTheACDObjectType) {
  MakePayrollACD();
  const policy::Policy policy(host());
  // "Payroll" names both the FADS and the ACD that governs the object (+, PAY, Payroll). Records
  // of type '+' outside "S_QRX_ACD" stand beside ACDs: only the privileged token stores one.
  ASSERT_EQ(policy.PutACL(SEC_PRIVILEGED_TOKEN, {'+', kPrefix, u"Payroll"}, u"Payroll", kAdmin,
                          {{u"Clerk", SEC_ACCESS_READ, SEC_ACE_GRANT}}),
            0);
  // "Open" has no ACL of either type (one of the FADS type stored ahead would reserve the name:
  // fads_create_takeover_test.cpp).
  SetSwitches(/*access=*/true, /*privilege=*/false);
  const SEC_Token clerk = CreateToken(u"DOM\\clerk");

  const SEC_Handle handle = OpenNewFADS(clerk);
  SEC_FADSData refused = FADSRecord(kPrefix, u"Payroll");
  EXPECT_EQ(UpdateFADS(handle, &refused), SECERR_ACCESS_DENIED);
  ExpectReport("SecUpdateFADS", 2, SECERR_ACCESS_DENIED, "Obj=Payroll; Principal=DOM\\clerk");
  // The traced request names object type '+', not '*'.
  EXPECT_TRUE(Traced("EXCP", Letters(SEC_ACCESS_UPDATE) + " access request for object type=+ PAY.Payroll"));
  EXPECT_FALSE(StoredObject(kPrefix, u"Payroll"));
  EXPECT_FALSE(Stored('*', kPrefix, u"Payroll"));

  SEC_FADSData allowed = FADSRecord(kPrefix, u"Open");
  // The same handle stores successfully after the refusal, under a name with no ACL of either
  // type.
  EXPECT_EQ(UpdateFADS(handle, &allowed), 0);
  EXPECT_TRUE(StoredObject(kPrefix, u"Open"));
  EXPECT_EQ(CloseHandle(handle), 0);
}

TEST_F(FadsTest, WithoutInternalChecksNothingIsAsked) {
  MakePayrollACD();
  StoreNewFADS(u"F1");
  // The clerk has no rights on F1, yet with checks off every call below succeeds.
  GiveClerk(u"F1", 0);
  SetSwitches(/*access=*/false, /*privilege=*/false);
  const SEC_Token clerk = CreateToken(u"DOM\\clerk");
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  SEC_Handle handle = 0;
  ASSERT_EQ(OpenFADS(clerk, &fads, &handle), 0);
  // The open traces that internal checks are disabled, under SL05, when detail tracing is on.
  EXPECT_TRUE(Traced("SL05", "Internal checks disabled"));
  EXPECT_EQ(UpdateFADS(handle, &fads), 0);
  EXPECT_EQ(CloseHandle(handle), 0);
  EXPECT_EQ(DeleteFADS(clerk, &fads), 0);
  EXPECT_FALSE(StoredObject(kPrefix, u"F1"));
}

// ---- The trace of an opened FADS ----

TEST_F(FadsTest, OpeningTracesTheFADS) {
  MakePayrollACD();
  char16_t emp[] = u"EMP";
  char16_t dept[] = u"DEPT";
  char16_t salary[] = u"SALARY";
  char16_t name[] = u"NAME";
  char16_t bonus[] = u"BONUS";
  ACLBody table_acl{};
  table_acl.version = 1;
  table_acl.default_role_mask = SEC_ACCESS_READ;
  ACLBody column_default{};
  column_default.version = 1;
  ACLBody bonus_acl{};
  bonus_acl.version = 1;
  bonus_acl.default_role_mask = SEC_ACCESS_UPDATE;
  FADSColumnEntry columns[3] = {};
  columns[0].name = salary;
  columns[0].acl_kind = kACLKindDefault;
  columns[1].name = name;
  columns[1].acl_kind = kACLKindNone;
  columns[2].name = bonus;
  columns[2].acl = &bonus_acl;
  columns[2].acl_kind = kACLKindUnique;
  // The column list is linked by hand. Each entry's prev and next point at its neighbours, and the
  // ends stay null.
  for (int k = 0; k < 3; ++k) {
    columns[k].prev = k > 0 ? &columns[k - 1] : nullptr;
    columns[k].next = k < 2 ? &columns[k + 1] : nullptr;
  }
  FADSTableEntry tables[2] = {};
  tables[0].name = emp;
  tables[0].acl = &table_acl;
  tables[0].column_default_acl = &column_default;
  tables[0].acl_kind = kACLKindUnique;
  // EMP's three columns run from SALARY to BONUS; EMP has both its own ACL and a column default.
  tables[0].columns = {&columns[0], &columns[2], 3};
  tables[0].next = &tables[1];
  tables[1].prev = &tables[0];
  tables[1].name = dept;
  // DEPT uses the default kind and has no ACL body and no columns.
  tables[1].acl_kind = kACLKindDefault;

  const SEC_Handle handle = OpenNewFADS(admin_);
  ASSERT_EQ(SetTableDefault(handle, 2), 0);
  SEC_Handle acl = 0;
  ASSERT_EQ(OpenTableDefault(handle, &acl), 0);
  // The table default lets Clerk read and has a default mask of 0. The zero mask yields the "No
  // permissions allowed by default mask" line.
  PutEntries(acl, {{{u"Clerk", SEC_ACCESS_READ}}, {}, 0});
  HandleData<FADSHandleData>(handle)->contents->tables = {&tables[0], &tables[1], 2};
  SEC_FADSData stored = FADSRecord(kPrefix, u"F1", u"Payroll files");
  ASSERT_EQ(UpdateFADS(handle, &stored), 0);
  EXPECT_EQ(CloseHandle(handle), 0);

  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  const SEC_Handle opened = OpenStoredFADS(admin_, &fads);
  host().SetTraceFlags(0);
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& line : trace_.Lines()) {
    // Only lines from the FADS and ACL trace steps are kept, with their tag and text.
    if (line.operation == "SecIntTraceFADS" || line.operation == "SecIntTraceACL") {
      lines.emplace_back(line.tag, line.text);
    }
  }
  const std::string first = "SL05";
  const std::string next = "NSEC_TRACELVL";
  const std::string nothing = "No permissions allowed by default mask";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {first, "FADS - PAY.F1 " + std::string(stored.UpdateTimestamp) + " DOM\\admin Payroll files"},
      {next, "Table EMP has a unique ACL"},
      {next, "  Column SALARY uses the default ACL"},
      {next, "  Column NAME has no ACL"},
      {next, "  Column BONUS has a unique ACL"},
      {next, "Table DEPT uses the default ACL"},
      {first, "ACL for table default."},
      {next, nothing},
      {next, Letters(SEC_ACCESS_READ) + " allowed by role Clerk"},
      {first, "ACL for column default."},
      {next, nothing},
      {first, "ACL for table EMP."},
      {next, Letters(SEC_ACCESS_READ) + " allowed by default mask"},
      {first, "ACL for column EMP.BONUS"},
      {next, Letters(SEC_ACCESS_UPDATE) + " allowed by default mask"},
  };
  EXPECT_EQ(lines, expected);

  // Without a table default, and with a first table without a column default, single points.
  HandleData<FADSHandleData>(opened)->contents->table_default_acl = nullptr;
  HandleData<FADSHandleData>(opened)->contents->tables.first->column_default_acl = nullptr;
  SEC_FADSData again = fads;
  ASSERT_EQ(UpdateFADS(opened, &again), 0);
  EXPECT_EQ(CloseHandle(opened), 0);
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  SEC_FADSData reread = FADSRecord(kPrefix, u"F1");
  EXPECT_EQ(CloseHandle(OpenStoredFADS(admin_, &reread)), 0);
  // A missing table default or column default is traced as a single SL05 line instead of an ACL
  // block.
  EXPECT_TRUE(Traced("SL05", "No table default ACL"));
  EXPECT_TRUE(Traced("SL05", "No column default ACL for table EMP"));

  // Without the detail bit nothing of it is sent.
  host().SetTraceFlags(0);
  trace_.Clear();
  EXPECT_EQ(CloseHandle(OpenStoredFADS(admin_, &reread)), 0);
  // With trace flags at 0, no line from the FADS trace step is emitted during the open.
  for (const auto& line : trace_.Lines()) EXPECT_NE(line.operation, "SecIntTraceFADS") << line.text;
}

}  // namespace
}  // namespace qx7sec::testing
