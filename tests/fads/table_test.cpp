// FADS tables: creating, renaming, deleting and listing the tables of an open FADS, the ACL state
// of a table and the ACL handle on its own ACL, and the access mask and check of a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fads/fads_steps.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;

// Fixture for the table operations of an open FADS. Each wrapper below calls the exported entry
// point fetched from the function vector by its slot, so the tests go through the same path a
// caller does. The compound steps list tables, read a table's ACL state, fill a unique ACL, and
// reach into the handle's in-memory tree for checks that no entry point answers.
class FadsTableTest : public FadsTest {
 protected:
  // ---- Entry points, through the function vector ----
  SEC_RC CreateTable(SEC_Handle fads, const char16_t* table, uint8_t option) {
    // The option byte is the ACL option that SetTableACL also takes: in TheACLOptions, 1 gives no
    // ACL, 2 uses the table default, 3 gives a unique ACL and 4 gives a unique ACL copied from the
    // table default. Options 2 and 4 are refused while there is no table default.
    return Entry<SecCreateFADSTableFn>(SEC_SLOT_SecCreateFADSTable)(fads, table, option);
  }
  // A table keeps its entry, and with it its ACL, under the new name. The new name is refused when
  // any table already holds it, including the table being renamed.
  SEC_RC RenameTable(SEC_Handle fads, const char16_t* from, const char16_t* to) {
    return Entry<SecRenameFADSTableFn>(SEC_SLOT_SecRenameFADSTable)(fads, from, to);
  }
  // Removes only the first table in list order whose name matches exactly. A second table of the
  // same name then becomes the one that lookups find.
  SEC_RC DeleteTable(SEC_Handle fads, const char16_t* table) {
    return Entry<SecDeleteFADSTableFn>(SEC_SLOT_SecDeleteFADSTable)(fads, table);
  }
  // On success, writes the head of a list allocated on a heap that it hands back through `heap`,
  // and writes null when there are no tables. On every failure shown here, both outputs are left
  // as they were.
  SEC_RC IdxTable(SEC_Handle fads, SEC_FADSTableDataList** list, RDB_MEM_HANDLE* heap) {
    return Entry<SecIdxFADSTableFn>(SEC_SLOT_SecIdxFADSTable)(fads, list, heap);
  }
  // Changing the option replaces the table's ACL state. Options 1 and 2 drop a unique body that
  // the table held.
  SEC_RC SetTableACL(SEC_Handle fads, const char16_t* table, uint8_t option) {
    return Entry<SecSetFADSTableACLFn>(SEC_SLOT_SecSetFADSTableACL)(fads, table, option);
  }
  // Refuses a null `kind` rather than writing through it. When a table uses a table default that
  // no longer exists, it answers none.
  SEC_RC QueryTableACL(SEC_Handle fads, const char16_t* table, uint8_t* kind) {
    return Entry<SecQueryFADSTableACLFn>(SEC_SLOT_SecQueryFADSTableACL)(fads, table, kind);
  }
  // The handle works directly on the table's own body rather than on a copy, and it is a child of
  // the FADS handle. It is refused with SECERR_INVALID_STATE unless the table is in the unique
  // state.
  SEC_RC OpenTableACL(SEC_Handle fads, const char16_t* table, SEC_Handle* acl) {
    return Entry<SecOpenFADSTableACLFn>(SEC_SLOT_SecOpenFADSTableACL)(fads, table, acl);
  }
  // The token comes first here, unlike in the other wrappers, because the mask is computed for
  // that token against the table's ACL state.
  SEC_RC TableMask(SEC_Token token, SEC_Handle fads, const char16_t* table, SEC_AccessMask* mask) {
    return Entry<SecGetFADSTableAccessMaskFn>(SEC_SLOT_SecGetFADSTableAccessMask)(token, fads, table, mask);
  }
  // Runs the same computation as TableMask and sets `granted` to 1 or 0. A failing mask query
  // makes the check fail with the same code and set `granted` to 0.
  SEC_RC CheckTable(SEC_Token token, SEC_Handle fads, const char16_t* table, SEC_AccessMask required,
                    uint32_t* granted) {
    return Entry<SecCheckAccessFADSTableFn>(SEC_SLOT_SecCheckAccessFADSTable)(token, fads, table, required,
                                                                              granted);
  }

  // ---- Compound steps ----

  // The tables of the open FADS as the index lists them.
  std::vector<std::u16string> Tables(SEC_Handle fads) {
    // The list starts null, so a call that returns no nodes yields an empty vector.
    SEC_FADSTableDataList* list = nullptr;
    HeapGuard heap;
    // The names are copied into std::u16string values below, so the vector returned by this step
    // does not point into the index heap that `heap` holds.
    EXPECT_EQ(IdxTable(fads, &list, &heap), 0) << "SecIdxFADSTable";
    std::vector<std::u16string> names;
    for (; list != nullptr; list = list->Next) {
      // Every node of the index is expected to report a Length of 72, whatever the length of its
      // name.
      EXPECT_EQ(list->Length, 72u);
      names.emplace_back(list->TableName);
    }
    return names;
  }
  // Returns 0 when the query fails, together with the failed expectation. 0 is not one of the
  // three kinds that the tests compare against.
  uint8_t Kind(SEC_Handle fads, const char16_t* table) {
    uint8_t kind = 0;
    EXPECT_EQ(QueryTableACL(fads, table, &kind), 0) << "SecQueryFADSTableACL";
    return kind;
  }
  // Gives the table a unique ACL (option 3) holding `contents`.
  void PutTableACL(SEC_Handle fads, const char16_t* table, const ACLSpec& contents) {
    // Option 3 first makes sure the table holds a unique body. Without it, OpenTableACL would be
    // refused, as OptionsOneAndTwoDropAUniqueACL shows.
    ASSERT_EQ(SetTableACL(fads, table, 3), 0);
    SEC_Handle acl = 0;
    ASSERT_EQ(OpenTableACL(fads, table, &acl), 0);
    // The entries land in the table's own body, because the handle shares that body. Closing the
    // handle afterwards keeps them in the table.
    PutEntries(acl, contents);
    EXPECT_EQ(CloseHandle(acl), 0);
  }
  // Walks the handle's table list directly, with no entry point involved, so that tests can
  // compare entry pointers and plant states the operations never build. The comparison is exact
  // and case-sensitive, it returns the first of any duplicates, and it returns null when no table
  // matches.
  FADSTableEntry* TableEntry(SEC_Handle fads, std::u16string_view name) {
    for (FADSTableEntry* t = HandleData<FADSHandleData>(fads)->contents->tables.first; t != nullptr;
         t = t->next) {
      if (std::u16string_view(t->name) == name) return t;
    }
    return nullptr;
  }
};

// ---- Creating, listing, renaming and deleting ----

TEST_F(FadsTableTest, CreatedTablesAreListedInOrderWithTheirACLState) {
  // A FADS opened new holds no tables until some are created, and it has no table default until
  // one is set.
  const SEC_Handle fads = OpenNewFADS(admin_);
  // Without tables: success, no list, and an open heap.
  SEC_FADSTableDataList* none = reinterpret_cast<SEC_FADSTableDataList*>(1);
  HeapGuard heap;
  // The list pointer starts at 1, so the expectation that follows shows that the index writes null
  // when there are no tables. A heap is still handed back in that case.
  ASSERT_EQ(IdxTable(fads, &none, &heap), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(heap.get(), nullptr);

  // Setting a table default with option 2 must come first. Without it, creating DEPT with option 2
  // would be refused with "Table default does not exist".
  ASSERT_EQ(SetTableDefault(fads, 2), 0);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  ASSERT_EQ(CreateTable(fads, u"DEPT", 2), 0);
  ASSERT_EQ(CreateTable(fads, u"PAY", 3), 0);
  EXPECT_EQ(Tables(fads), (std::vector<std::u16string>{u"EMP", u"DEPT", u"PAY"}));
  EXPECT_EQ(Kind(fads, u"EMP"), kACLKindNone);
  EXPECT_EQ(Kind(fads, u"DEPT"), kACLKindDefault);
  EXPECT_EQ(Kind(fads, u"PAY"), kACLKindUnique);
  // Nothing reached the directory: the tables are in memory until the FADS is stored.
  EXPECT_EQ(HandleData<FADSHandleData>(fads)->contents->tables.count, 3u);
  EXPECT_EQ(CloseHandle(fads), 0);
}

// Stores a FADS with two tables and reopens it by its record. Listing order, the unique state, the
// Clerk grant and the default mask of PAY must all come back the same.
TEST_F(FadsTableTest, TablesAreStoredWithTheFADSAndReadBack) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  ASSERT_EQ(CreateTable(fads, u"PAY", 1), 0);
  PutTableACL(fads, u"PAY", {{{u"Clerk", SEC_ACCESS_READ}}, {}, SEC_ACCESS_EXECUTE});
  SEC_FADSData record = FADSRecord(kPrefix, u"F1");
  // UpdateFADS is what writes the tables out. Closing the handle without it would leave nothing to
  // read back.
  ASSERT_EQ(UpdateFADS(fads, &record), 0);
  EXPECT_EQ(CloseHandle(fads), 0);

  SEC_FADSData read = FADSRecord(kPrefix, u"F1");
  const SEC_Handle reopened = OpenStoredFADS(admin_, &read);
  EXPECT_EQ(Tables(reopened), (std::vector<std::u16string>{u"EMP", u"PAY"}));
  EXPECT_EQ(Kind(reopened, u"PAY"), kACLKindUnique);
  SEC_Handle acl = 0;
  ASSERT_EQ(OpenTableACL(reopened, u"PAY", &acl), 0);
  EXPECT_EQ(Entries(acl).first, (std::vector<Ace>{{u"Clerk", SEC_ACCESS_READ}}));
  SEC_AccessMask mask = 0;
  ASSERT_EQ(GetDefaultMask(acl, &mask), 0);
  EXPECT_EQ(mask, SEC_ACCESS_EXECUTE);
  EXPECT_EQ(CloseHandle(reopened), 0);
}

// Creating a table does not check for duplicate names. Lookups by name stop at the first match, so
// EMP reads as kind none (the first table). Once that table is deleted, the second one, of kind
// unique, answers.
TEST_F(FadsTableTest, ANameCreatedTwiceIsTwoTablesAndTheFirstIsFound) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  ASSERT_EQ(CreateTable(fads, u"EMP", 3), 0);
  EXPECT_EQ(Tables(fads), (std::vector<std::u16string>{u"EMP", u"EMP"}));
  EXPECT_EQ(Kind(fads, u"EMP"), kACLKindNone);
  ASSERT_EQ(DeleteTable(fads, u"EMP"), 0);
  EXPECT_EQ(Tables(fads), (std::vector<std::u16string>{u"EMP"}));
  EXPECT_EQ(Kind(fads, u"EMP"), kACLKindUnique);
  ASSERT_EQ(DeleteTable(fads, u"EMP"), 0);
  EXPECT_TRUE(Tables(fads).empty());
  // With both tables gone, a third delete is refused with SECERR_NOT_FOUND and reported under
  // outcome class 2.
  EXPECT_EQ(DeleteTable(fads, u"EMP"), SECERR_NOT_FOUND);
  ExpectReport("SecDeleteFADSTable", 2, SECERR_NOT_FOUND, "Table not found");
  EXPECT_EQ(CloseHandle(fads), 0);
}

// Each refused rename below must leave the listing at C then B. This shows that a failure changes
// neither name nor order.
TEST_F(FadsTableTest, RenameGivesTheTableTheNewNameUnlessItIsTaken) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"A", 3), 0);
  ASSERT_EQ(CreateTable(fads, u"B", 1), 0);
  // The entry pointer is taken before the rename, so the later comparison shows that the rename
  // changed the name in place instead of building a new entry.
  const FADSTableEntry* a = TableEntry(fads, u"A");
  ASSERT_EQ(RenameTable(fads, u"A", u"C"), 0);
  EXPECT_EQ(Tables(fads), (std::vector<std::u16string>{u"C", u"B"}));
  EXPECT_EQ(TableEntry(fads, u"C"), a);  // the same table, ACL and all
  EXPECT_EQ(Kind(fads, u"C"), kACLKindUnique);

  const struct {
    const char16_t* from;
    const char16_t* to;
    int16_t code;
    const char* message;
  } cases[] = {
      {u"C", u"C", SECERR_ALREADY_EXISTS, "Table C already exists"},  // its own name is taken too
      {u"C", u"B", SECERR_ALREADY_EXISTS, "Table B already exists"},
      {u"A", u"D", SECERR_NOT_FOUND, "Table not found"},
      {u"", u"D", SECERR_INVALID_NAME, "Old table name not specified"},
      {nullptr, u"D", SECERR_INVALID_NAME, "Old table name not specified"},
      {u"C", u"", SECERR_INVALID_NAME, "New table name not specified"},
      {u"C", nullptr, SECERR_INVALID_NAME, "New table name not specified"},
  };
  // A null name and an empty name get the same message. The old name is checked before the new
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(RenameTable(fads, c.from, c.to), c.code);
    ExpectReport("SecRenameFADSTable", 2, c.code, c.message);
    EXPECT_EQ(Tables(fads), (std::vector<std::u16string>{u"C", u"B"}));
  }
  EXPECT_EQ(CloseHandle(fads), 0);
}

// An index node holds 209 characters and the terminator: a longer name is refused where it
// would enter the FADS, so that no table is ever listed under a cut name.
TEST_F(FadsTableTest, ANameTheIndexCannotHoldIsRefused) {
  // The longest name that fits is accepted at create. One character more is refused both at create
  // and at rename, and the listing still shows only the first table.
  const SEC_Handle fads = OpenNewFADS(admin_);
  const std::u16string longest(kMaxTableNameLength, u'T');
  const std::u16string too_long(kMaxTableNameLength + 1, u'T');
  ASSERT_EQ(CreateTable(fads, longest.c_str(), 1), 0);
  EXPECT_EQ(Tables(fads), std::vector<std::u16string>{longest});

  EXPECT_EQ(CreateTable(fads, too_long.c_str(), 1), SECERR_INVALID_NAME);
  ExpectReport("SecCreateFADSTable", 2, SECERR_INVALID_NAME, "Table name too long");
  EXPECT_EQ(RenameTable(fads, longest.c_str(), too_long.c_str()), SECERR_INVALID_NAME);
  ExpectReport("SecRenameFADSTable", 2, SECERR_INVALID_NAME, "Table name too long");
  EXPECT_EQ(Tables(fads), std::vector<std::u16string>{longest});

  // A tree read from elsewhere may hold one: the index refuses it, releasing its heap.
  char16_t stored[kMaxTableNameLength + 2] = {};
  // The buffer holds 211 zeroed characters and receives 210, so the planted name stays terminated.
  std::copy(too_long.begin(), too_long.end(), stored);
  // Puts a name longer than the index can hold into the tree directly, the way a tree read from
  // elsewhere could hold one, because the entry points refuse such a name.
  TableEntry(fads, longest)->name = stored;
  SEC_FADSTableDataList* list = reinterpret_cast<SEC_FADSTableDataList*>(1);
  RDB_MEM_HANDLE heap = reinterpret_cast<RDB_MEM_HANDLE>(1);
  // The release count is taken before the call, so the difference counts only the releases made by
  // this failed index, which must be exactly one.
  const uint64_t released = Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE);
  EXPECT_EQ(IdxTable(fads, &list, &heap), SECERR_INVALID_NAME);
  ExpectReport("SecIdxFADSTable", 2, SECERR_INVALID_NAME, "Table name too long");
  EXPECT_EQ(Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE) - released, 1u);
  EXPECT_EQ(list, reinterpret_cast<SEC_FADSTableDataList*>(1));
  EXPECT_EQ(heap, reinterpret_cast<RDB_MEM_HANDLE>(1));
  EXPECT_EQ(CloseHandle(fads), 0);
}

// Each operation is given three handles that are not a FADS: 0, an ACL handle and the
// administrator's token. Each is also given a null and an empty table name, and, except for
// create, a name that does not exist. Handle failures are reported under outcome class 4 and
// argument failures under class 2.
TEST_F(FadsTableTest, EveryOperationRefusesBadArguments) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  uint8_t kind = 0;
  SEC_Handle acl = 0;
  SEC_FADSTableDataList* list = nullptr;
  RDB_MEM_HANDLE heap = nullptr;
  const SEC_Handle acl_handle = OpenEmptyACL(admin_);  // a handle of another kind

  struct Case {
    const char* operation;
    std::function<SEC_RC(SEC_Handle, const char16_t*)> call;
  };
  const Case calls[] = {
      {"SecCreateFADSTable", [&](SEC_Handle h, const char16_t* t) { return CreateTable(h, t, 1); }},
      {"SecDeleteFADSTable", [&](SEC_Handle h, const char16_t* t) { return DeleteTable(h, t); }},
      {"SecSetFADSTableACL", [&](SEC_Handle h, const char16_t* t) { return SetTableACL(h, t, 1); }},
      {"SecQueryFADSTableACL", [&](SEC_Handle h, const char16_t* t) { return QueryTableACL(h, t, &kind); }},
      {"SecOpenFADSTableACL", [&](SEC_Handle h, const char16_t* t) { return OpenTableACL(h, t, &acl); }},
  };
  for (const Case& c : calls) {
    SCOPED_TRACE(c.operation);
    // admin_ is a token rather than a FADS handle. It must fail handle validation just like 0 and
    // an ACL handle do.
    for (const SEC_Handle other : {SEC_Handle{0}, acl_handle, admin_}) {
      EXPECT_EQ(c.call(other, u"EMP"), SECERR_INVALID_HANDLE);
      ExpectReport(c.operation, 4, SECERR_INVALID_HANDLE, "Security Handle validation failed");
    }
    for (const char16_t* empty : {static_cast<const char16_t*>(nullptr), u""}) {
      EXPECT_EQ(c.call(fads, empty), SECERR_INVALID_NAME);
      ExpectReport(c.operation, 2, SECERR_INVALID_NAME, "Table name not specified");
    }
    // Create is left out here because a name that does not exist is exactly what it accepts.
    if (std::string(c.operation) != "SecCreateFADSTable") {
      EXPECT_EQ(c.call(fads, u"NONE"), SECERR_NOT_FOUND);
      ExpectReport(c.operation, 2, SECERR_NOT_FOUND, "Table not found");
    }
  }
  EXPECT_EQ(RenameTable(acl_handle, u"EMP", u"X"), SECERR_INVALID_HANDLE);
  ExpectReport("SecRenameFADSTable", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed");
  EXPECT_EQ(IdxTable(acl_handle, &list, &heap), SECERR_INVALID_HANDLE);
  ExpectReport("SecIdxFADSTable", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed");

  // The index checks each output pointer separately and names the missing one in its message.
  EXPECT_EQ(IdxTable(fads, nullptr, &heap), SECERR_INVALID_PARM);
  ExpectReport("SecIdxFADSTable", 2, SECERR_INVALID_PARM, "null SEC_FADSTableDataList invalid");
  EXPECT_EQ(IdxTable(fads, &list, nullptr), SECERR_INVALID_PARM);
  ExpectReport("SecIdxFADSTable", 2, SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid");
  EXPECT_EQ(OpenTableACL(fads, u"EMP", nullptr), SECERR_INVALID_PARM);
  ExpectReport("SecOpenFADSTableACL", 2, SECERR_INVALID_PARM, "null SEC_Handle invalid");
  // A null out byte would be written through: it is refused.
  EXPECT_EQ(QueryTableACL(fads, u"EMP", nullptr), SECERR_INVALID_PARM);
  ExpectReport("SecQueryFADSTableACL", 2, SECERR_INVALID_PARM, "null ACLKind invalid");

  // None of the refused calls changed anything: EMP is still the only table, and it still has no
  // ACL.
  EXPECT_EQ(Tables(fads), std::vector<std::u16string>{u"EMP"});
  EXPECT_EQ(Kind(fads, u"EMP"), kACLKindNone);
  EXPECT_EQ(CloseHandle(acl_handle), 0);
  EXPECT_EQ(CloseHandle(fads), 0);
}

// ---- The ACL state of a table ----

TEST_F(FadsTableTest, TheACLOptions) {
  // Every row starts from a table of kind none in a fresh FADS, with or without a table default.
  // The row gives the code, the message on refusal and the kind that follows. Options 0 and 5 fall
  // outside 1 to 4 and are refused even when a default exists.
  const struct {
    uint8_t option;
    bool has_default;
    int16_t code;
    const char* message;
    uint8_t kind_after;  // from kind 1
  } cases[] = {
      {1, false, 0, "", kACLKindNone},
      {1, true, 0, "", kACLKindNone},
      {2, true, 0, "", kACLKindDefault},
      {2, false, SECERR_INVALID_OPTION, "Table default does not exist", kACLKindNone},
      {3, false, 0, "", kACLKindUnique},
      {3, true, 0, "", kACLKindUnique},
      {4, true, 0, "", kACLKindUnique},
      {4, false, SECERR_INVALID_OPTION, "Table default does not exist", kACLKindNone},
      {0, true, SECERR_INVALID_OPTION, "ACL option invalid", kACLKindNone},
      {5, true, SECERR_INVALID_OPTION, "ACL option invalid", kACLKindNone},
  };
  // A fresh FADS for each row keeps one row's default and tables out of the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "option " << int{c.option} << (c.has_default ? " with" : " without") << " default");
    const SEC_Handle fads = OpenNewFADS(admin_);
    if (c.has_default) {
      ASSERT_EQ(SetTableDefault(fads, 2), 0);
    }

    // Through SecSetFADSTableACL on a table without ACL...
    ASSERT_EQ(CreateTable(fads, u"T", 1), 0);
    EXPECT_EQ(SetTableACL(fads, u"T", c.option), c.code);
    if (c.code != 0) ExpectReport("SecSetFADSTableACL", 2, c.code, c.message);
    EXPECT_EQ(Kind(fads, u"T"), c.kind_after);
    const FADSTableEntry* t = TableEntry(fads, u"T");
    ASSERT_NE(t, nullptr);
    // Only the unique state holds a body. The default state points at nothing of its own.
    EXPECT_EQ(t->acl != nullptr, c.kind_after == kACLKindUnique);

    // ...and through SecCreateFADSTable, which keeps the table when its option is refused.
    EXPECT_EQ(CreateTable(fads, u"U", c.option), c.code);
    if (c.code != 0) ExpectReport("SecCreateFADSTable", 2, c.code, c.message);
    EXPECT_EQ(Tables(fads), (std::vector<std::u16string>{u"T", u"U"}));
    EXPECT_EQ(Kind(fads, u"U"), c.kind_after);
    EXPECT_EQ(CloseHandle(fads), 0);
  }
}

// Each pass first gives T a unique body and then sets option 1 or 2. The body must be gone
// afterwards, and opening the table's ACL must be refused without writing the out handle.
TEST_F(FadsTableTest, OptionsOneAndTwoDropAUniqueACL) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(SetTableDefault(fads, 2), 0);
  ASSERT_EQ(CreateTable(fads, u"T", 3), 0);
  for (const uint8_t option : std::initializer_list<uint8_t>{1, 2}) {
    SCOPED_TRACE(int{option});
    ASSERT_EQ(SetTableACL(fads, u"T", 3), 0);
    ASSERT_NE(TableEntry(fads, u"T")->acl, nullptr);
    ASSERT_EQ(SetTableACL(fads, u"T", option), 0);
    EXPECT_EQ(TableEntry(fads, u"T")->acl, nullptr);
    SEC_Handle acl = 0;
    EXPECT_EQ(OpenTableACL(fads, u"T", &acl), SECERR_INVALID_STATE);
    ExpectReport("SecOpenFADSTableACL", 2, SECERR_INVALID_STATE, "Not permitted by current ACL state");
    EXPECT_EQ(acl, 0u);
  }
  EXPECT_EQ(CloseHandle(fads), 0);
}

// Option 4 copies the default's grants, denials and default mask into a body of the table's own.
// Afterwards, changes to either one must not reach the other.
TEST_F(FadsTableTest, OptionFourCopiesTheTableDefault) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(SetTableDefault(fads, 2), 0);
  SEC_Handle default_acl = 0;
  ASSERT_EQ(OpenTableDefault(fads, &default_acl), 0);
  PutEntries(default_acl,
             {{{u"Clerk", SEC_ACCESS_READ}}, {{u"Boss", SEC_ACCESS_DELETE}}, SEC_ACCESS_EXECUTE});
  ASSERT_EQ(CreateTable(fads, u"T", 4), 0);

  SEC_Handle acl = 0;
  ASSERT_EQ(OpenTableACL(fads, u"T", &acl), 0);
  EXPECT_EQ(Entries(acl), Entries(default_acl));
  EXPECT_EQ(Entries(acl).second, (std::vector<Ace>{{u"Boss", SEC_ACCESS_DELETE}}));
  SEC_AccessMask mask = 0;
  ASSERT_EQ(GetDefaultMask(acl, &mask), 0);
  EXPECT_EQ(mask, SEC_ACCESS_EXECUTE);
  // A copy: changing the table's ACL leaves the default as it was.
  PutEntries(acl, {{{u"Auditor", SEC_ACCESS_UPDATE}}, {}, 0});
  EXPECT_EQ(Entries(default_acl).first, (std::vector<Ace>{{u"Clerk", SEC_ACCESS_READ}}));
  // The table's body is a different object from the FADS's table default body.
  EXPECT_NE(TableEntry(fads, u"T")->acl, HandleData<FADSHandleData>(fads)->contents->table_default_acl);
  EXPECT_EQ(CloseHandle(fads), 0);
}

// Removing the table default leaves the stored kind at default, but the query then answers none.
// It keeps answering none after a default exists again.
TEST_F(FadsTableTest, ATableLeftUsingAVanishedDefaultHasNoACLFromThenOn) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(SetTableDefault(fads, 2), 0);
  ASSERT_EQ(CreateTable(fads, u"T", 2), 0);
  ASSERT_EQ(SetTableDefault(fads, 1), 0);
  EXPECT_EQ(TableEntry(fads, u"T")->acl_kind, kACLKindDefault);  // untouched until asked
  EXPECT_EQ(Kind(fads, u"T"), kACLKindNone);
  ASSERT_EQ(SetTableDefault(fads, 2), 0);
  EXPECT_EQ(Kind(fads, u"T"), kACLKindNone);
  EXPECT_EQ(CloseHandle(fads), 0);
}

// The handle records its sub-kind, structure id, token and principal, and it points at the table's
// own body. That is why an entry added through it raises the table's grant count.
TEST_F(FadsTableTest, TheTableACLHandleWorksOnTheTablesOwnACL) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"T", 3), 0);
  SEC_Handle acl = 0;
  ASSERT_EQ(OpenTableACL(fads, u"T", &acl), 0);
  const auto* data = HandleData<ACLHandleData>(acl);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->sub_kind, kACLOfTable);
  EXPECT_EQ(std::string(data->struct_id), "ACL 1.0 ");
  EXPECT_EQ(data->token, admin_);
  EXPECT_EQ(std::u16string(data->long_principal), kAdmin);
  EXPECT_EQ(data->body, TableEntry(fads, u"T")->acl);
  PutEntries(acl, {{{u"Clerk", SEC_ACCESS_READ}}, {}, 0});
  EXPECT_EQ(TableEntry(fads, u"T")->acl->grants.count, 1u);

  // A table of kind 3 without a body gets an empty one, shared by the handle and the table.
  TableEntry(fads, u"T")->acl = nullptr;
  SEC_Handle fresh = 0;
  ASSERT_EQ(OpenTableACL(fads, u"T", &fresh), 0);
  ASSERT_NE(TableEntry(fads, u"T")->acl, nullptr);
  EXPECT_EQ(HandleData<ACLHandleData>(fresh)->body, TableEntry(fads, u"T")->acl);
  EXPECT_EQ(TableEntry(fads, u"T")->acl->version, 1);

  // Children of the FADS handle: closed with it.
  const int open = OpenHandles();
  EXPECT_EQ(CloseHandle(fads), 0);
  EXPECT_EQ(OpenHandles(), open - 3);
}

// ---- Host failures ----

TEST_F(FadsTableTest, AFailedAllocationLeavesTheFADSAsItWas) {
  // Each row makes one host allocation of the call fail and expects SECERR_HEAP_ALLOC_FAILED under
  // class 4. The report names the failing service, and EMP must still be the only table, with no
  // ACL.
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  const struct {
    const char* label;
    uint64_t nth;  // the failing allocation of the operation
    std::function<SEC_RC()> call;
    const char* operation;
    const char* message;
  } cases[] = {
      {"table entry", 1, [&] { return CreateTable(fads, u"NEW", 1); }, "SecCreateFADSTable",
       "SecIntHeapAlloc"},
      {"table name", 2, [&] { return CreateTable(fads, u"NEW", 1); }, "SecCreateFADSTable",
       "SecIntDupStringOnHeap"},
      {"new name", 1, [&] { return RenameTable(fads, u"EMP", u"NEW"); }, "SecRenameFADSTable",
       "SecIntDupStringOnHeap"},
      {"unique ACL", 1, [&] { return SetTableACL(fads, u"EMP", 3); }, "SecSetFADSTableACL",
       "SecIntHeapAlloc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // `nth` chooses which allocation of the call fails, counting from 1. Creating a table
    // allocates the entry first and the name second.
    Faults::Arm(Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, c.nth, 12});
    EXPECT_EQ(c.call(), SECERR_HEAP_ALLOC_FAILED);
    // Faults are reset right after the call, so the report check and the listing that follow are
    // not themselves made to fail.
    Faults::Reset();
    ExpectReport(c.operation, 4, SECERR_HEAP_ALLOC_FAILED, c.message);
    EXPECT_EQ(Tables(fads), std::vector<std::u16string>{u"EMP"});
    EXPECT_EQ(Kind(fads, u"EMP"), kACLKindNone);
  }
  EXPECT_EQ(CloseHandle(fads), 0);
}

// Each row makes one host service of the index fail and expects that neither output is written.
// `heaps_released` is the number of heap releases that the failed call must make.
TEST_F(FadsTableTest, AFailedIndexWritesNoOutputs) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  ASSERT_EQ(CreateTable(fads, u"DEPT", 1), 0);
  const struct {
    ListingFault fault;
    uint64_t heaps_released;
  } cases[] = {
      {kListingFaults[0], 0},
      {kListingFaults[1], 1},
      {{"second element", Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 2, 12}, 4, SECERR_HEAP_ALLOC_FAILED,
        "SecIntHeapAlloc failed"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.label);
    const uint64_t released = Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE);
    Faults::Arm(c.fault.fault);
    SEC_FADSTableDataList* list = reinterpret_cast<SEC_FADSTableDataList*>(1);
    RDB_MEM_HANDLE heap = reinterpret_cast<RDB_MEM_HANDLE>(1);
    EXPECT_EQ(IdxTable(fads, &list, &heap), c.fault.code);
    ExpectReport("SecIdxFADSTable", c.fault.outcome_class, c.fault.code, c.fault.message);
    EXPECT_EQ(list, reinterpret_cast<SEC_FADSTableDataList*>(1));
    EXPECT_EQ(heap, reinterpret_cast<RDB_MEM_HANDLE>(1));
    EXPECT_EQ(Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE) - released, c.heaps_released);
    Faults::Reset();
  }
  EXPECT_EQ(CloseHandle(fads), 0);
}

// ---- The access mask of a table ----

// A stored FADS governed by the ACD "Payroll" (Clerk: DOM\clerk, Auditor: GRP\audit, Boss:
// DOM\boss), opened by the administrator, with one table of each ACL state.
class FadsTableMaskTest : public FadsTableTest {
 protected:
  void SetUp() override {
    FadsTableTest::SetUp();
    if (HasFatalFailure()) return;
    OpenPayrollFADS(&fads_);
    ASSERT_EQ(std::u16string(HandleData<FADSHandleData>(fads_)->acd_name), u"Payroll");

    ASSERT_EQ(SetTableDefault(fads_, 2), 0);
    SEC_Handle default_acl = 0;
    ASSERT_EQ(OpenTableDefault(fads_, &default_acl), 0);
    PutEntries(default_acl, {{{u"Boss", SEC_ACCESS_DELETE}}, {}, 0});
    EXPECT_EQ(CloseHandle(default_acl), 0);

    ASSERT_EQ(CreateTable(fads_, u"NOACL", 1), 0);
    ASSERT_EQ(CreateTable(fads_, u"DEFAULT", 2), 0);
    ASSERT_EQ(CreateTable(fads_, u"GRANT", 1), 0);
    PutTableACL(fads_, u"GRANT", {{{u"Clerk", SEC_ACCESS_READ | SEC_ACCESS_UPDATE}}, {}, SEC_ACCESS_EXECUTE});
    ASSERT_EQ(CreateTable(fads_, u"DENY", 1), 0);
    PutTableACL(fads_, u"DENY",
                {{{u"Clerk", SEC_ACCESS_READ | SEC_ACCESS_UPDATE}, {u"Auditor", SEC_ACCESS_ACL_READ}},
                 {{u"Auditor", SEC_ACCESS_UPDATE}, {u"Boss", SEC_ACCESS_READ}},
                 SEC_ACCESS_READ | SEC_ACCESS_EXECUTE});
    ASSERT_EQ(CreateTable(fads_, u"EMPTY", 3), 0);

    clerk_ = CreateToken(u"DOM\\clerk");
    auditing_clerk_ = CreateToken(u"DOM\\clerk", {u"GRP\\audit"});
    boss_ = CreateToken(u"DOM\\boss");
    nobody_ = CreateToken(u"DOM\\nobody");
    SEC_Token privileged = 0;
    // The final argument 1 asks for a token with the privileged flag. Unlike SEC_PRIVILEGED_TOKEN,
    // that flag adds no rights on a table.
    ASSERT_EQ(Entry<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(u"DOM\\service", nullptr, &privileged, 1), 0);
    privileged_ = privileged;
    // Access security is switched on here, so masks are computed from the ACLs. Each test that
    // needs it off switches it off again.
    SetSwitches(/*access=*/true, /*privilege=*/false);
    host().ClearReports();
    trace_.Clear();
  }
  void TearDown() override {
    CloseHandle(fads_);
    FadsTableTest::TearDown();
  }

  // A line of a trace point or of a trace block.
  bool InTrace(const std::string& text) {
    for (const auto& line : trace_.Lines()) {
      if (line.text == text) return true;
    }
    return false;
  }
  SEC_AccessMask MaskOf(SEC_Token token, const char16_t* table) {
    // The mask starts at 0xDEAD, so a call that succeeds without writing the mask shows up as a
    // wrong value.
    SEC_AccessMask mask = 0xDEAD;
    EXPECT_EQ(TableMask(token, fads_, table, &mask), 0) << "SecGetFADSTableAccessMask";
    return mask;
  }

  SEC_Handle fads_ = 0;
  SEC_Token clerk_ = 0, auditing_clerk_ = 0, boss_ = 0, nobody_ = 0, privileged_ = 0;
};

TEST_F(FadsTableMaskTest, TheMaskFollowsTheTablesACLState) {
  // For DENY, the auditing clerk holds Clerk and Auditor. The grants give RD|UP and AR, the
  // Auditor denial removes UP, and RD|AR is left. The Boss holds no grant, so the default mask
  // RD|EX applies, and its denial of RD leaves EX.
  constexpr SEC_AccessMask kRd = SEC_ACCESS_READ, kUp = SEC_ACCESS_UPDATE, kDe = SEC_ACCESS_DELETE,
                           kEx = SEC_ACCESS_EXECUTE, kAR = SEC_ACCESS_ACL_READ;
  const struct {
    const char* who_label;
    SEC_Token who;
    const char16_t* table;
    SEC_AccessMask expected;
  } cases[] = {
      // No ACL: every right.
      {"clerk", clerk_, u"NOACL", 127},
      {"nobody", nobody_, u"NOACL", 127},
      // The table default: the Boss's grant, and nothing (its default mask 0) for the others.
      {"boss", boss_, u"DEFAULT", kDe},
      {"clerk", clerk_, u"DEFAULT", 0},
      // A table that is not there answers by the table default too.
      {"boss", boss_, u"MISSING", kDe},
      // Grants of a held role; the default mask for whoever holds none.
      {"clerk", clerk_, u"GRANT", kRd | kUp},
      {"nobody", nobody_, u"GRANT", kEx},
      {"boss", boss_, u"GRANT", kEx},
      // Denials remove what grants give, and also what the default mask gives.
      {"auditing clerk", auditing_clerk_, u"DENY", kRd | kAR},
      {"clerk", clerk_, u"DENY", kRd | kUp},
      {"boss", boss_, u"DENY", kEx},
      {"nobody", nobody_, u"DENY", kRd | kEx},
      // A unique ACL with nothing in it grants nothing.
      {"clerk", clerk_, u"EMPTY", 0},
      // Neither ownership of the FADS nor the privileged flag adds rights on a table.
      {"administrator (owner)", admin_, u"GRANT", kEx},
      {"privileged flag", privileged_, u"DENY", kRd | kEx},
      // The privileged token itself holds every right.
      {"privileged token", SEC_PRIVILEGED_TOKEN, u"EMPTY", 127},
  };
  // For every row, the check for READ must agree with the mask: 1 when READ is in the expected
  // mask and 0 when it is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.who_label << " on " << Narrow(c.table));
    EXPECT_EQ(MaskOf(c.who, c.table), c.expected);
    uint32_t granted = 7;
    ASSERT_EQ(CheckTable(c.who, fads_, c.table, kRd, &granted), 0);
    EXPECT_EQ(granted, (c.expected & kRd) != 0 ? 1u : 0u);
  }
  // With the trace flags at 0, none of these successful queries leaves a report.
  EXPECT_TRUE(host().Reports().empty());
}

// Once the table default is removed, both the table that uses it and a missing table answer 127,
// like a table with no ACL. GRANT keeps its own body and its own answer.
TEST_F(FadsTableMaskTest, WithoutAnyACLEveryTableGrantsEverything) {
  ASSERT_EQ(SetTableDefault(fads_, 1), 0);
  EXPECT_EQ(MaskOf(boss_, u"MISSING"), 127u);
  EXPECT_EQ(MaskOf(boss_, u"DEFAULT"), 127u);
  EXPECT_EQ(MaskOf(clerk_, u"GRANT"), SEC_ACCESS_READ | SEC_ACCESS_UPDATE);
}

// Table masks are computed for every question: a change through the table's ACL handle counts
// at once, for every token.
TEST_F(FadsTableMaskTest, NothingIsCached) {
  // Each step changes the ACL state and then asks again. The answer follows the change at once: a
  // Clerk denial cuts UP, option 2 switches GRANT to the default, and option 1 gives 127.
  EXPECT_EQ(MaskOf(clerk_, u"GRANT"), SEC_ACCESS_READ | SEC_ACCESS_UPDATE);
  SEC_Handle acl = 0;
  ASSERT_EQ(OpenTableACL(fads_, u"GRANT", &acl), 0);
  SEC_ACEData deny = ACERecord(SEC_ACE_DENY, u"Clerk", SEC_ACCESS_UPDATE);
  ASSERT_EQ(UpdateACE(acl, &deny), 0);
  EXPECT_EQ(MaskOf(clerk_, u"GRANT"), SEC_ACCESS_READ);
  ASSERT_EQ(SetTableACL(fads_, u"GRANT", 2), 0);
  EXPECT_EQ(MaskOf(clerk_, u"GRANT"), 0u);
  EXPECT_EQ(MaskOf(boss_, u"GRANT"), SEC_ACCESS_DELETE);
  // Renamed, the table keeps its ACL state under its new name; the old name is a missing table.
  ASSERT_EQ(SetTableACL(fads_, u"GRANT", 1), 0);
  ASSERT_EQ(RenameTable(fads_, u"GRANT", u"RENAMED"), 0);
  EXPECT_EQ(MaskOf(clerk_, u"RENAMED"), 127u);
  // The old name no longer finds a table, so it falls back to the table default and the Boss gets
  // DELETE.
  EXPECT_EQ(MaskOf(boss_, u"GRANT"), SEC_ACCESS_DELETE);
  // Nothing was put into the token's mask cache.
  EXPECT_EQ(static_cast<TokenData*>(process_block()->handles[HandleIndex(clerk_)].data)->prefixes.first,
            nullptr);
}

TEST_F(FadsTableMaskTest, WithFileAccessSecurityOffEveryAnswerIsEverything) {
  // Access security off: every mask is 127 and the detail trace says so.
  SetSwitches(/*access=*/false, /*privilege=*/false, /*third=*/true);
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  EXPECT_EQ(MaskOf(clerk_, u"EMPTY"), 127u);
  EXPECT_TRUE(Traced("SL05", "File Access Security disabled - all permissions allowed"));
  // Bit 29 of the trace flags: the answer stays, the outcome is "Security Disabled".
  host().SetTraceFlags(SEC_TRACE_SECURITY_OFF);
  SEC_AccessMask mask = 0;
  EXPECT_EQ(TableMask(clerk_, fads_, u"EMPTY", &mask), SEC_RC_FAILED);
  EXPECT_EQ(mask, 127u);
  ExpectReport("SecGetFADSTableAccessMask", 2, SEC_RC_FAILED, "Security Disabled");
  host().SetTraceFlags(0);
}

// A null pointer is refused before the token is looked at, even for SEC_PRIVILEGED_TOKEN. A
// required mask of 0 is refused with the same message as a null mask.
TEST_F(FadsTableMaskTest, TheQueriesRefuseBadArguments) {
  SEC_AccessMask mask = 0;
  uint32_t granted = 0;
  const SEC_Handle acl = OpenEmptyACL(admin_);
  const struct {
    const char* label;
    std::function<SEC_RC()> call;
    const char* operation;
    uint32_t outcome_class;
    int16_t code;
    const char* message;
  } cases[] = {
      {"null table", [&] { return TableMask(clerk_, fads_, nullptr, &mask); }, "SecGetFADSTableAccessMask", 2,
       SECERR_INVALID_PARM, "null TableName invalid"},
      {"null mask", [&] { return TableMask(clerk_, fads_, u"GRANT", nullptr); }, "SecGetFADSTableAccessMask",
       2, SECERR_INVALID_PARM, "null Mask invalid"},
      {"null mask, privileged token",
       [&] { return TableMask(SEC_PRIVILEGED_TOKEN, fads_, u"GRANT", nullptr); }, "SecGetFADSTableAccessMask",
       2, SECERR_INVALID_PARM, "null Mask invalid"},
      {"not a FADS", [&] { return TableMask(clerk_, acl, u"GRANT", &mask); }, "SecGetFADSTableAccessMask", 4,
       SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"not a token", [&] { return TableMask(acl, fads_, u"GRANT", &mask); }, "SecGetFADSTableAccessMask", 4,
       SECERR_INVALID_HANDLE, "Access Token validation failed"},
      {"required 0", [&] { return CheckTable(clerk_, fads_, u"GRANT", 0, &granted); },
       "SecCheckAccessFADSTable", 2, SECERR_INVALID_PARM, "null Mask invalid"},
      {"null granted", [&] { return CheckTable(clerk_, fads_, u"GRANT", 1, nullptr); },
       "SecCheckAccessFADSTable", 2, SECERR_INVALID_PARM, "null HasAccess invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(), c.code);
    ExpectReport(c.operation, c.outcome_class, c.code, c.message);
  }
  // A query that fails refuses the check, with the query's code.
  granted = 7;
  // Passing an ACL handle as the FADS makes the inner mask query fail. The check returns that
  // query's code and sets `granted` to 0.
  EXPECT_EQ(CheckTable(clerk_, acl, u"GRANT", 1, &granted), SECERR_INVALID_HANDLE);
  EXPECT_EQ(granted, 0u);
  // The privileged token holds 127, so 128 is not granted.
  EXPECT_EQ(CheckTable(SEC_PRIVILEGED_TOKEN, fads_, u"EMPTY", 127, &granted), 0);
  EXPECT_EQ(granted, 1u);
  EXPECT_EQ(CheckTable(SEC_PRIVILEGED_TOKEN, fads_, u"EMPTY", 128, &granted), 0);
  EXPECT_EQ(granted, 0u);
  EXPECT_EQ(CloseHandle(acl), 0);
}

// A FADS that was never stored has no ACD, so no token holds a role there: its tables are
// refused, not granted.
TEST_F(FadsTableMaskTest, ATableOfAnUnstoredFADSIsRefused) {
  // A table of a FADS that was never stored cannot be answered: both calls fail with
  // SECERR_ACD_NOT_FOUND under class 4, and the check sets `granted` to 0.
  const SEC_Handle fresh = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fresh, u"T", 1), 0);
  SEC_AccessMask mask = 0;
  EXPECT_EQ(TableMask(clerk_, fresh, u"T", &mask), SECERR_ACD_NOT_FOUND);
  ExpectReport("SecGetFADSTableAccessMask", 4, SECERR_ACD_NOT_FOUND, "SecIntFindACDs");
  uint32_t granted = 7;
  EXPECT_EQ(CheckTable(clerk_, fresh, u"T", 1, &granted), SECERR_ACD_NOT_FOUND);
  EXPECT_EQ(granted, 0u);
  EXPECT_EQ(CloseHandle(fresh), 0);
}

// Once stored, a new FADS's tables are governed by the default ACD, the ACD of its new ACL,
// without opening the FADS again.
TEST_F(FadsTableMaskTest, ATableOfAFADSJustStoredIsChecked) {
  // After UpdateFADS, the same handle reports the ACD "(Default)" and answers the query. The empty
  // unique ACL grants the clerk 0.
  const SEC_Handle fresh = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fresh, u"T", 3), 0);  // a unique, empty ACL: nobody holds a right
  SEC_FADSData record = FADSRecord(kPrefix, u"FRESH");
  ASSERT_EQ(UpdateFADS(fresh, &record), 0);
  EXPECT_EQ(std::u16string(HandleData<FADSHandleData>(fresh)->acd_name), u"(Default)");
  SEC_AccessMask mask = 99;
  EXPECT_EQ(TableMask(clerk_, fresh, u"T", &mask), 0);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(CloseHandle(fresh), 0);
}

// The first denial on a thread is evaluated a second time under the detail trace, so that the
// trace shows why; a later one on the same thread is not.
TEST_F(FadsTableMaskTest, TheFirstDenialOnAThreadIsTracedAgain) {
  // The thread attaches to the host with trace flags 0. Its first denial sets
  // SEC_TRACE_DENIAL_SEEN and traces the Boss's computation for DENY. Because that flag stays set,
  // the second denial, on EMPTY, is not traced.
  std::thread thread([&] {
    auto scope = host().AttachThread();
    ASSERT_EQ(host().TraceFlags(), 0u);
    trace_.Clear();
    uint32_t granted = 7;
    EXPECT_EQ(CheckTable(boss_, fads_, u"DENY", SEC_ACCESS_READ, &granted), 0);
    EXPECT_EQ(granted, 0u);
    EXPECT_EQ(host().TraceFlags(), SEC_TRACE_DENIAL_SEEN);
    EXPECT_TRUE(Traced("SL05", "Table DENY"));
    EXPECT_TRUE(InTrace(Letters(SEC_ACCESS_READ) + " denied  by role Boss"));
    EXPECT_TRUE(InTrace(Letters(SEC_ACCESS_EXECUTE) + " allowed by composite mask"));

    trace_.Clear();
    EXPECT_EQ(CheckTable(boss_, fads_, u"EMPTY", SEC_ACCESS_READ, &granted), 0);
    EXPECT_EQ(granted, 0u);
    EXPECT_FALSE(Traced("SL05", "Table EMPTY"));
  });
  thread.join();
}

// ---- Traces ----

TEST_F(FadsTableMaskTest, TheMaskComputationIsTraced) {
  // For each table, every expected line must appear in the detail trace, though other lines may
  // appear too. A missing table traces its use of the table default, and the privileged token
  // traces a single line. With the flags back at 0, nothing is traced.
  const struct {
    const char16_t* table;
    SEC_Token who;
    std::vector<std::string> lines;
  } cases[] = {
      {u"DENY",
       auditing_clerk_,
       {"Table DENY", "Using ACL of table DENY.", Letters(SEC_ACCESS_UPDATE) + " denied  by role Auditor",
        Letters(SEC_ACCESS_READ | SEC_ACCESS_UPDATE) + " allowed by role Clerk",
        Letters(SEC_ACCESS_ACL_READ) + " allowed by role Auditor",
        Letters(SEC_ACCESS_READ | SEC_ACCESS_ACL_READ) + " allowed by composite mask"}},
      {u"DEFAULT",
       clerk_,
       {"Table DEFAULT", "Using ACL of table default.", "No permissions allowed by default role access mask",
        "No permissions allowed by composite mask"}},
      {u"MISSING", nobody_, {"Table MISSING", "Using ACL of table default."}},
      {u"NOACL", clerk_, {"Table NOACL", "No ACL - all permissions allowed"}},
      {u"GRANT", SEC_PRIVILEGED_TOKEN, {"SEC_PRIVILEGED_TOKEN - all permissions allowed"}},
  };
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.table));
    trace_.Clear();
    // The mask value is ignored here: only the trace lines that the query leaves are checked.
    MaskOf(c.who, c.table);
    for (const std::string& line : c.lines) EXPECT_TRUE(InTrace(line)) << line;
  }
  host().SetTraceFlags(0);
  trace_.Clear();
  EXPECT_EQ(MaskOf(clerk_, u"DENY"), SEC_ACCESS_READ | SEC_ACCESS_UPDATE);
  EXPECT_FALSE(Traced("SL05", "Using ACL of table DENY."));
}

}  // namespace
}  // namespace qx7sec::testing
