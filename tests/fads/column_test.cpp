// FADS columns: creating, renaming, deleting and listing the columns of a table of an open FADS,
// the ACL state of a column, the table's column default ACL and the ACL handles on both, and the
// access mask and check of a column.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fads/fads_steps.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;

// Fixture for the column operations of an open FADS. Each wrapper looks up its entry point in the
// component's function vector and passes its arguments on unchanged, so tests meet the component's
// own argument checks. The compound steps call these wrappers. TableEntry and ColumnEntry read the
// handle's tree directly, to check state that the entry points do not report.
class FadsColumnTest : public FadsTest {
 protected:
  // ---- Entry points, through the function vector ----
  SEC_RC CreateTable(SEC_Handle fads, const char16_t* table, uint8_t option) {
    return Entry<SecCreateFADSTableFn>(SEC_SLOT_SecCreateFADSTable)(fads, table, option);
  }
  SEC_RC SetTableACL(SEC_Handle fads, const char16_t* table, uint8_t option) {
    return Entry<SecSetFADSTableACLFn>(SEC_SLOT_SecSetFADSTableACL)(fads, table, option);
  }
  SEC_RC OpenTableACL(SEC_Handle fads, const char16_t* table, SEC_Handle* acl) {
    return Entry<SecOpenFADSTableACLFn>(SEC_SLOT_SecOpenFADSTableACL)(fads, table, acl);
  }
  SEC_RC CreateColumn(SEC_Handle fads, const char16_t* table, const char16_t* column, uint8_t option) {
    return Entry<SecCreateFADSTableColumnFn>(SEC_SLOT_SecCreateFADSTableColumn)(fads, table, column, option);
  }
  SEC_RC RenameColumn(SEC_Handle fads, const char16_t* table, const char16_t* from, const char16_t* to) {
    return Entry<SecRenameFADSTableColumnFn>(SEC_SLOT_SecRenameFADSTableColumn)(fads, table, from, to);
  }
  SEC_RC DeleteColumn(SEC_Handle fads, const char16_t* table, const char16_t* column) {
    return Entry<SecDeleteFADSTableColumnFn>(SEC_SLOT_SecDeleteFADSTableColumn)(fads, table, column);
  }
  SEC_RC IdxColumn(SEC_Handle fads, const char16_t* table, SEC_FADSColumnDataList** list,
                   RDB_MEM_HANDLE* heap) {
    return Entry<SecIdxFADSTableColumnFn>(SEC_SLOT_SecIdxFADSTableColumn)(fads, table, list, heap);
  }
  SEC_RC SetColumnACL(SEC_Handle fads, const char16_t* table, const char16_t* column, uint8_t option) {
    return Entry<SecSetFADSTableColumnACLFn>(SEC_SLOT_SecSetFADSTableColumnACL)(fads, table, column, option);
  }
  SEC_RC QueryColumnACL(SEC_Handle fads, const char16_t* table, const char16_t* column, uint8_t* kind) {
    return Entry<SecQueryFADSTableColumnACLFn>(SEC_SLOT_SecQueryFADSTableColumnACL)(fads, table, column,
                                                                                    kind);
  }
  SEC_RC OpenColumnACL(SEC_Handle fads, const char16_t* table, const char16_t* column, SEC_Handle* acl) {
    return Entry<SecOpenFADSTableColumnACLFn>(SEC_SLOT_SecOpenFADSTableColumnACL)(fads, table, column, acl);
  }
  SEC_RC SetColumnDefault(SEC_Handle fads, const char16_t* table, uint8_t option) {
    return Entry<SecSetFADSTableColumnDefaultACLFn>(SEC_SLOT_SecSetFADSTableColumnDefaultACL)(fads, table,
                                                                                              option);
  }
  SEC_RC QueryColumnDefault(SEC_Handle fads, const char16_t* table, uint8_t* kind) {
    return Entry<SecQueryFADSTableColumnDefaultACLFn>(SEC_SLOT_SecQueryFADSTableColumnDefaultACL)(fads, table,
                                                                                                  kind);
  }
  SEC_RC OpenColumnDefault(SEC_Handle fads, const char16_t* table, SEC_Handle* acl) {
    return Entry<SecOpenFADSTableColumnDefaultACLFn>(SEC_SLOT_SecOpenFADSTableColumnDefaultACL)(fads, table,
                                                                                                acl);
  }
  SEC_RC ColumnMask(SEC_Token token, SEC_Handle fads, const char16_t* table, const char16_t* column,
                    SEC_AccessMask* mask) {
    return Entry<SecGetFADSTableColumnAccessMaskFn>(SEC_SLOT_SecGetFADSTableColumnAccessMask)(
        token, fads, table, column, mask);
  }
  SEC_RC CheckColumn(SEC_Token token, SEC_Handle fads, const char16_t* table, const char16_t* column,
                     SEC_AccessMask required, uint32_t* granted) {
    return Entry<SecCheckAccessFADSTableColumnFn>(SEC_SLOT_SecCheckAccessFADSTableColumn)(
        token, fads, table, column, required, granted);
  }

  // ---- Compound steps ----

  // The columns of a table as the index lists them.
  std::vector<std::u16string> Columns(SEC_Handle fads, const char16_t* table) {
    // The list lives on the heap held by the guard, which releases it when Columns returns. The
    // names are copied into strings before that happens.
    SEC_FADSColumnDataList* list = nullptr;
    HeapGuard heap;
    EXPECT_EQ(IdxColumn(fads, table, &list, &heap), 0) << "SecIdxFADSTableColumn";
    std::vector<std::u16string> names;
    for (; list != nullptr; list = list->Next) {
      // Each node reports a Length of 40, whatever the column name's length.
      EXPECT_EQ(list->Length, 40u);
      names.emplace_back(list->ColumnName);
    }
    return names;
  }
  // Asks the component for the kind. This can differ from the column's `acl_kind` field, as the
  // test of a vanished default shows.
  uint8_t Kind(SEC_Handle fads, const char16_t* table, const char16_t* column) {
    uint8_t kind = 0;
    EXPECT_EQ(QueryColumnACL(fads, table, column, &kind), 0) << "SecQueryFADSTableColumnACL";
    return kind;
  }
  uint8_t ColumnDefault(SEC_Handle fads, const char16_t* table) {
    uint8_t kind = 0;
    EXPECT_EQ(QueryColumnDefault(fads, table, &kind), 0) << "SecQueryFADSTableColumnDefaultACL";
    return kind;
  }
  // Walks the open FADS tree held in the handle's data, comparing names exactly. It returns null
  // if no table has that name.
  FADSTableEntry* TableEntry(SEC_Handle fads, std::u16string_view name) {
    for (FADSTableEntry* t = HandleData<FADSHandleData>(fads)->contents->tables.first; t != nullptr;
         t = t->next) {
      if (std::u16string_view(t->name) == name) return t;
    }
    return nullptr;
  }
  // Returns the first column with the name, so with duplicate names the earlier one is found. A
  // missing table gives null.
  FADSColumnEntry* ColumnEntry(SEC_Handle fads, std::u16string_view table, std::u16string_view name) {
    FADSTableEntry* t = TableEntry(fads, table);
    for (FADSColumnEntry* c = t != nullptr ? t->columns.first : nullptr; c != nullptr; c = c->next) {
      if (std::u16string_view(c->name) == name) return c;
    }
    return nullptr;
  }
  // Gives the table a column default ACL holding `contents`.
  void PutColumnDefault(SEC_Handle fads, const char16_t* table, const ACLSpec& contents) {
    // Option 2 creates the table's column default ACL. It is then filled through its own handle,
    // which is closed again.
    ASSERT_EQ(SetColumnDefault(fads, table, 2), 0);
    SEC_Handle acl = 0;
    ASSERT_EQ(OpenColumnDefault(fads, table, &acl), 0);
    PutEntries(acl, contents);
    EXPECT_EQ(CloseHandle(acl), 0);
  }
  // Gives the column a unique ACL (option 3) holding `contents`.
  void PutColumnACL(SEC_Handle fads, const char16_t* table, const char16_t* column, const ACLSpec& contents) {
    ASSERT_EQ(SetColumnACL(fads, table, column, 3), 0);
    SEC_Handle acl = 0;
    ASSERT_EQ(OpenColumnACL(fads, table, column, &acl), 0);
    PutEntries(acl, contents);
    EXPECT_EQ(CloseHandle(acl), 0);
  }
};

// ---- Creating, listing, renaming and deleting ----

TEST_F(FadsColumnTest, CreatedColumnsAreListedInOrderWithTheirACLState) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  ASSERT_EQ(CreateTable(fads, u"DEPT", 1), 0);
  // Without columns: success, no list, and an open heap.
  SEC_FADSColumnDataList* none = reinterpret_cast<SEC_FADSColumnDataList*>(1);
  HeapGuard heap;
  ASSERT_EQ(IdxColumn(fads, u"EMP", &none, &heap), 0);
  EXPECT_EQ(none, nullptr);
  // The heap is opened even though there is nothing to list; the guard releases it.
  EXPECT_NE(heap.get(), nullptr);

  // The column default comes first because options 2 and 4 are refused when the table has no
  // column default.
  PutColumnDefault(fads, u"EMP", {{{u"Clerk", SEC_ACCESS_READ}}, {}, SEC_ACCESS_EXECUTE});
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"NAME", 1), 0);
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"SALARY", 2), 0);
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"BONUS", 3), 0);
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"GRADE", 4), 0);
  ASSERT_EQ(CreateColumn(fads, u"DEPT", u"NAME", 3), 0);
  EXPECT_EQ(Columns(fads, u"EMP"), (std::vector<std::u16string>{u"NAME", u"SALARY", u"BONUS", u"GRADE"}));
  EXPECT_EQ(Columns(fads, u"DEPT"), std::vector<std::u16string>{u"NAME"});
  EXPECT_EQ(Kind(fads, u"EMP", u"NAME"), kACLKindNone);
  EXPECT_EQ(Kind(fads, u"EMP", u"SALARY"), kACLKindDefault);
  EXPECT_EQ(Kind(fads, u"EMP", u"BONUS"), kACLKindUnique);
  EXPECT_EQ(Kind(fads, u"EMP", u"GRADE"), kACLKindUnique);
  EXPECT_EQ(Kind(fads, u"DEPT", u"NAME"), kACLKindUnique);
  // A column of the default kind holds no ACL of its own, while option 3 gives an empty body with
  // no grants.
  EXPECT_EQ(ColumnEntry(fads, u"EMP", u"SALARY")->acl, nullptr);
  EXPECT_EQ(ColumnEntry(fads, u"EMP", u"BONUS")->acl->grants.count, 0u);

  // Option 4 copies the column default: a copy, not the default itself.
  const FADSColumnEntry* grade = ColumnEntry(fads, u"EMP", u"GRADE");
  ASSERT_NE(grade->acl, nullptr);
  // Option 4 stores a separate copy, so later changes to the column default do not reach GRADE.
  EXPECT_NE(grade->acl, TableEntry(fads, u"EMP")->column_default_acl);
  SEC_Handle acl = 0;
  ASSERT_EQ(OpenColumnACL(fads, u"EMP", u"GRADE", &acl), 0);
  // The copy carries both the grant and the default mask of the column default.
  EXPECT_EQ(Entries(acl).first, (std::vector<Ace>{{u"Clerk", SEC_ACCESS_READ}}));
  SEC_AccessMask mask = 0;
  ASSERT_EQ(GetDefaultMask(acl, &mask), 0);
  EXPECT_EQ(mask, SEC_ACCESS_EXECUTE);
  EXPECT_EQ(CloseHandle(fads), 0);
}

// On SQLite and on PostgreSQL alike.
using FadsColumnOnEachStoreTest = ComponentOnEachStore<FadsColumnTest>;
// Instantiates every TEST_P of this fixture once per store.
QX7_ON_EACH_STORE(FadsColumnOnEachStoreTest);

TEST_P(FadsColumnOnEachStoreTest, ColumnsAreStoredWithTheFADSAndReadBack) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  PutColumnDefault(fads, u"EMP", {{{u"Boss", SEC_ACCESS_DELETE}}, {}, 0});
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"NAME", 2), 0);
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"PAY", 1), 0);
  PutColumnACL(fads, u"EMP", u"PAY", {{{u"Clerk", SEC_ACCESS_READ}}, {}, 0});
  SEC_FADSData record = FADSRecord(kPrefix, u"F1");
  // The columns are written with the FADS record itself and are read back when it is reopened.
  ASSERT_EQ(UpdateFADS(fads, &record), 0);
  EXPECT_EQ(CloseHandle(fads), 0);

  SEC_FADSData read = FADSRecord(kPrefix, u"F1");
  const SEC_Handle reopened = OpenStoredFADS(admin_, &read);
  EXPECT_EQ(Columns(reopened, u"EMP"), (std::vector<std::u16string>{u"NAME", u"PAY"}));
  EXPECT_EQ(Kind(reopened, u"EMP", u"NAME"), kACLKindDefault);
  // The table still reports kind 2 for its column default after the round trip.
  EXPECT_EQ(ColumnDefault(reopened, u"EMP"), 2);
  SEC_Handle acl = 0;
  ASSERT_EQ(OpenColumnACL(reopened, u"EMP", u"PAY", &acl), 0);
  EXPECT_EQ(Entries(acl).first, (std::vector<Ace>{{u"Clerk", SEC_ACCESS_READ}}));
  // The column's ACL handle is still open when `acl` is reused; both handles are children of
  // `reopened` and close with it.
  ASSERT_EQ(OpenColumnDefault(reopened, u"EMP", &acl), 0);
  EXPECT_EQ(Entries(acl).first, (std::vector<Ace>{{u"Boss", SEC_ACCESS_DELETE}}));
  EXPECT_EQ(CloseHandle(reopened), 0);
}

TEST_F(FadsColumnTest, ARefusedOptionKeepsTheColumnWithoutAnACL) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  const struct {
    const char16_t* column;
    uint8_t option;
    const char* message;
  } cases[] = {
      {u"A", 2, "Table Column default does not exist"},
      {u"B", 4, "Table Column default does not exist"},
      {u"C", 0, "ACL option invalid"},
      {u"D", 5, "ACL option invalid"},
  };
  std::vector<std::u16string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The option is refused, but the column is created anyway, as the next checks show.
    EXPECT_EQ(CreateColumn(fads, u"EMP", c.column, c.option), SECERR_INVALID_OPTION);
    ExpectReport("SecCreateFADSTableColumn", 2, SECERR_INVALID_OPTION, c.message);
    expected.emplace_back(c.column);
    // Each refused create still adds its column, so the expected list grows by one per case.
    EXPECT_EQ(Columns(fads, u"EMP"), expected);  // listed all the same
    EXPECT_EQ(Kind(fads, u"EMP", c.column), kACLKindNone);
  }
  // The same refusals leave a column's state as it was.
  ASSERT_EQ(SetColumnACL(fads, u"EMP", u"A", 3), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(SetColumnACL(fads, u"EMP", u"A", c.option), SECERR_INVALID_OPTION);
    ExpectReport("SecSetFADSTableColumnACL", 2, SECERR_INVALID_OPTION, c.message);
    EXPECT_EQ(Kind(fads, u"EMP", u"A"), kACLKindUnique);
  }
  EXPECT_EQ(CloseHandle(fads), 0);
}

TEST_F(FadsColumnTest, ANameCreatedTwiceIsTwoColumnsAndTheFirstIsFound) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"C", 1), 0);
  // No check for duplicates: a second "C" with option 3 is added after the first.
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"C", 3), 0);
  EXPECT_EQ(Columns(fads, u"EMP"), (std::vector<std::u16string>{u"C", u"C"}));
  // Lookups by name find the first "C", which has no ACL.
  EXPECT_EQ(Kind(fads, u"EMP", u"C"), kACLKindNone);
  ASSERT_EQ(DeleteColumn(fads, u"EMP", u"C"), 0);
  // Delete removes the first "C", so the lookup now finds the second one, with its unique ACL.
  EXPECT_EQ(Kind(fads, u"EMP", u"C"), kACLKindUnique);
  ASSERT_EQ(DeleteColumn(fads, u"EMP", u"C"), 0);
  EXPECT_TRUE(Columns(fads, u"EMP").empty());
  // With both removed, a third delete finds no column and reports it.
  EXPECT_EQ(DeleteColumn(fads, u"EMP", u"C"), SECERR_NOT_FOUND);
  ExpectReport("SecDeleteFADSTableColumn", 2, SECERR_NOT_FOUND, "Column not found");
  EXPECT_EQ(CloseHandle(fads), 0);
}

TEST_F(FadsColumnTest, RenameGivesTheColumnTheNewNameUnlessItIsTakenInItsTable) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  ASSERT_EQ(CreateTable(fads, u"DEPT", 1), 0);
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"A", 3), 0);
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"B", 1), 0);
  ASSERT_EQ(CreateColumn(fads, u"DEPT", u"X", 1), 0);
  // The entry pointer is kept so the test can show that rename changes the name in place rather
  // than making a new column.
  const FADSColumnEntry* a = ColumnEntry(fads, u"EMP", u"A");
  // A name that exists only in another table is free here.
  ASSERT_EQ(RenameColumn(fads, u"EMP", u"A", u"X"), 0);
  EXPECT_EQ(Columns(fads, u"EMP"), (std::vector<std::u16string>{u"X", u"B"}));
  EXPECT_EQ(Columns(fads, u"DEPT"), std::vector<std::u16string>{u"X"});
  EXPECT_EQ(ColumnEntry(fads, u"EMP", u"X"), a);  // the same column, ACL and all
  EXPECT_EQ(Kind(fads, u"EMP", u"X"), kACLKindUnique);

  const struct {
    const char16_t* table;
    const char16_t* from;
    const char16_t* to;
    int16_t code;
    const char* message;
  } cases[] = {
      {u"EMP", u"X", u"X", SECERR_ALREADY_EXISTS, "Column X already exists"},  // its own name is taken too
      {u"EMP", u"X", u"B", SECERR_ALREADY_EXISTS, "Column B already exists"},
      {u"EMP", u"A", u"D", SECERR_NOT_FOUND, "Column not found"},
      {u"NONE", u"X", u"D", SECERR_NOT_FOUND, "Table not found"},
      {u"", u"X", u"D", SECERR_INVALID_NAME, "Table name not specified"},
      {u"EMP", u"", u"D", SECERR_INVALID_NAME, "Old column name not specified"},
      {u"EMP", nullptr, u"D", SECERR_INVALID_NAME, "Old column name not specified"},
      {u"EMP", u"X", u"", SECERR_INVALID_NAME, "New column name not specified"},
      {u"EMP", u"X", nullptr, SECERR_INVALID_NAME, "New column name not specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(RenameColumn(fads, c.table, c.from, c.to), c.code);
    ExpectReport("SecRenameFADSTableColumn", 2, c.code, c.message);
    // No refused rename changed EMP's columns.
    EXPECT_EQ(Columns(fads, u"EMP"), (std::vector<std::u16string>{u"X", u"B"}));
  }
  EXPECT_EQ(CloseHandle(fads), 0);
}

// An index node holds 129 characters and the terminator: a longer name is refused where it would
// enter the FADS, so that no column is ever listed under a cut name.
TEST_F(FadsColumnTest, ANameTheIndexCannotHoldIsRefused) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  // kMaxColumnNameLength is the longest name accepted; one more character is refused.
  const std::u16string longest(kMaxColumnNameLength, u'C');
  const std::u16string too_long(kMaxColumnNameLength + 1, u'C');
  ASSERT_EQ(CreateColumn(fads, u"EMP", longest.c_str(), 1), 0);
  EXPECT_EQ(Columns(fads, u"EMP"), std::vector<std::u16string>{longest});

  EXPECT_EQ(CreateColumn(fads, u"EMP", too_long.c_str(), 1), SECERR_INVALID_NAME);
  ExpectReport("SecCreateFADSTableColumn", 2, SECERR_INVALID_NAME, "Column name too long");
  // Rename applies the same limit to the new name, and the longest column keeps its name.
  EXPECT_EQ(RenameColumn(fads, u"EMP", longest.c_str(), too_long.c_str()), SECERR_INVALID_NAME);
  ExpectReport("SecRenameFADSTableColumn", 2, SECERR_INVALID_NAME, "Column name too long");
  EXPECT_EQ(Columns(fads, u"EMP"), std::vector<std::u16string>{longest});

  // A tree read from elsewhere may hold one: the index refuses it, releasing its heap.
  std::u16string stored = too_long;
  // The test's own string is planted as the name in the tree, as a tree read from elsewhere might
  // carry. `stored` outlives every use below.
  ColumnEntry(fads, u"EMP", longest)->name = stored.data();
  // Release calls on the return-heap vector are counted from here, to see whether the index gives
  // back the heap it opened.
  const uint64_t released = Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE);
  SEC_FADSColumnDataList* list = reinterpret_cast<SEC_FADSColumnDataList*>(1);
  RDB_MEM_HANDLE heap = reinterpret_cast<RDB_MEM_HANDLE>(1);
  EXPECT_EQ(IdxColumn(fads, u"EMP", &list, &heap), SECERR_INVALID_NAME);
  ExpectReport("SecIdxFADSTableColumn", 2, SECERR_INVALID_NAME, "Column name too long");
  // Both outputs keep their markers: a refused index returns neither a list nor a heap.
  EXPECT_EQ(list, reinterpret_cast<SEC_FADSColumnDataList*>(1));
  EXPECT_EQ(heap, reinterpret_cast<RDB_MEM_HANDLE>(1));
  EXPECT_EQ(Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE) - released, 1u);
  EXPECT_EQ(CloseHandle(fads), 0);
}

TEST_F(FadsColumnTest, TheOperationsRefuseBadArgumentsInOrder) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"C", 1), 0);
  // An ACL handle stands in wherever the test needs a handle that is not a FADS.
  const SEC_Handle not_fads = OpenEmptyACL(admin_);
  uint8_t kind = 0;
  SEC_Handle handle = 0;
  SEC_FADSColumnDataList* list = nullptr;
  RDB_MEM_HANDLE heap = nullptr;
  const struct {
    const char* label;
    std::function<SEC_RC()> call;
    const char* operation;
    uint32_t outcome_class;
    int16_t code;
    const char* message;
  } cases[] = {
      // The handle first, then the table name, the column name, the table, the column.
      {"create: not a FADS", [&] { return CreateColumn(not_fads, nullptr, nullptr, 1); },
       "SecCreateFADSTableColumn", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"create: no table name", [&] { return CreateColumn(fads, u"", nullptr, 1); },
       "SecCreateFADSTableColumn", 2, SECERR_INVALID_NAME, "Table name not specified"},
      {"create: no column name", [&] { return CreateColumn(fads, u"NONE", u"", 1); },
       "SecCreateFADSTableColumn", 2, SECERR_INVALID_NAME, "Column name not specified"},
      {"create: no table", [&] { return CreateColumn(fads, u"NONE", u"C", 1); }, "SecCreateFADSTableColumn",
       2, SECERR_NOT_FOUND, "Table not found"},
      {"delete: no column name", [&] { return DeleteColumn(fads, u"NONE", nullptr); },
       "SecDeleteFADSTableColumn", 2, SECERR_INVALID_NAME, "Column name not specified"},
      {"delete: no table", [&] { return DeleteColumn(fads, u"NONE", u"C"); }, "SecDeleteFADSTableColumn", 2,
       SECERR_NOT_FOUND, "Table not found"},
      {"set: not a FADS", [&] { return SetColumnACL(not_fads, u"EMP", u"C", 1); }, "SecSetFADSTableColumnACL",
       4, SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"set: no column", [&] { return SetColumnACL(fads, u"EMP", u"D", 1); }, "SecSetFADSTableColumnACL", 2,
       SECERR_NOT_FOUND, "Column not found"},
      {"query: null out", [&] { return QueryColumnACL(fads, u"EMP", u"C", nullptr); },
       "SecQueryFADSTableColumnACL", 2, SECERR_INVALID_PARM, "null ACLKind invalid"},
      {"query: no table name", [&] { return QueryColumnACL(fads, nullptr, u"C", &kind); },
       "SecQueryFADSTableColumnACL", 2, SECERR_INVALID_NAME, "Table name not specified"},
      {"query: no column", [&] { return QueryColumnACL(fads, u"EMP", u"D", &kind); },
       "SecQueryFADSTableColumnACL", 2, SECERR_NOT_FOUND, "Column not found"},
      {"open: null out", [&] { return OpenColumnACL(fads, u"EMP", u"C", nullptr); },
       "SecOpenFADSTableColumnACL", 2, SECERR_INVALID_PARM, "null SEC_Handle invalid"},
      {"open: no column", [&] { return OpenColumnACL(fads, u"EMP", u"D", &handle); },
       "SecOpenFADSTableColumnACL", 2, SECERR_NOT_FOUND, "Column not found"},
      {"open: no ACL of its own", [&] { return OpenColumnACL(fads, u"EMP", u"C", &handle); },
       "SecOpenFADSTableColumnACL", 2, SECERR_INVALID_STATE, "Not permitted by current ACL state"},
      {"index: null list", [&] { return IdxColumn(fads, u"EMP", nullptr, &heap); }, "SecIdxFADSTableColumn",
       2, SECERR_INVALID_PARM, "null SEC_FADSColumnDataList invalid"},
      {"index: null heap", [&] { return IdxColumn(not_fads, u"EMP", &list, nullptr); },
       "SecIdxFADSTableColumn", 2, SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid"},
      {"index: no table name", [&] { return IdxColumn(fads, u"", &list, &heap); }, "SecIdxFADSTableColumn", 2,
       SECERR_INVALID_NAME, "Table name not specified"},
      {"index: no table", [&] { return IdxColumn(fads, u"NONE", &list, &heap); }, "SecIdxFADSTableColumn", 2,
       SECERR_NOT_FOUND, "Table not found"},
      {"default: bad option", [&] { return SetColumnDefault(fads, u"EMP", 4); },
       "SecSetFADSTableColumnDefaultACL", 2, SECERR_INVALID_OPTION, "ACL option invalid"},
      {"default: no table", [&] { return SetColumnDefault(fads, u"NONE", 2); },
       "SecSetFADSTableColumnDefaultACL", 2, SECERR_NOT_FOUND, "Table not found"},
      {"default query: no table name", [&] { return QueryColumnDefault(fads, u"", &kind); },
       "SecQueryFADSTableColumnDefaultACL", 2, SECERR_INVALID_NAME, "Table name not specified"},
      {"default open: null out", [&] { return OpenColumnDefault(fads, u"EMP", nullptr); },
       "SecOpenFADSTableColumnDefaultACL", 2, SECERR_INVALID_PARM, "null SEC_Handle invalid"},
      {"default open: none", [&] { return OpenColumnDefault(fads, u"EMP", &handle); },
       "SecOpenFADSTableColumnDefaultACL", 2, SECERR_INVALID_STATE, "No Column Default ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The number of open handles must not change, so a refused call leaks no handle.
    const int open = OpenHandles();
    EXPECT_EQ(c.call(), c.code);
    ExpectReport(c.operation, c.outcome_class, c.code, c.message);
    EXPECT_EQ(OpenHandles(), open);
    EXPECT_EQ(Columns(fads, u"EMP"), std::vector<std::u16string>{u"C"});
    EXPECT_EQ(Kind(fads, u"EMP", u"C"), kACLKindNone);
  }
  // A missing table is found only after the index opened its heap: the heap is released again
  // and the outputs are left alone.
  const uint64_t released = Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE);
  list = reinterpret_cast<SEC_FADSColumnDataList*>(1);
  heap = reinterpret_cast<RDB_MEM_HANDLE>(1);
  EXPECT_EQ(IdxColumn(fads, u"NONE", &list, &heap), SECERR_NOT_FOUND);
  EXPECT_EQ(Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE) - released, 1u);
  EXPECT_EQ(list, reinterpret_cast<SEC_FADSColumnDataList*>(1));
  EXPECT_EQ(heap, reinterpret_cast<RDB_MEM_HANDLE>(1));
  // EMP never had a column default, so the query reports kind 1.
  EXPECT_EQ(ColumnDefault(fads, u"EMP"), 1);
  EXPECT_EQ(CloseHandle(not_fads), 0);
  EXPECT_EQ(CloseHandle(fads), 0);
}

// ---- ACL state and ACL handles ----

TEST_F(FadsColumnTest, AColumnLeftUsingAVanishedDefaultHasNoACL) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"T", 1), 0);
  // Option 3 for the column default is accepted, and the query then reports kind 2.
  ASSERT_EQ(SetColumnDefault(fads, u"T", 3), 0);
  EXPECT_EQ(ColumnDefault(fads, u"T"), 2);
  ASSERT_EQ(CreateColumn(fads, u"T", u"C", 2), 0);
  // Option 1 removes the column default while C still uses it.
  ASSERT_EQ(SetColumnDefault(fads, u"T", 1), 0);
  EXPECT_EQ(ColumnDefault(fads, u"T"), 1);
  EXPECT_EQ(ColumnEntry(fads, u"T", u"C")->acl_kind, kACLKindDefault);  // untouched until asked
  // The query reports no ACL for a column whose default is gone.
  EXPECT_EQ(Kind(fads, u"T", u"C"), kACLKindNone);
  ASSERT_EQ(SetColumnDefault(fads, u"T", 2), 0);
  // Once that query has been made, creating a column default again does not bring C back under it.
  EXPECT_EQ(Kind(fads, u"T", u"C"), kACLKindNone);
  EXPECT_EQ(CloseHandle(fads), 0);
}

TEST_F(FadsColumnTest, TheACLHandlesWorkOnTheACLsInTheFADS) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"T", 3), 0);
  ASSERT_EQ(SetColumnDefault(fads, u"T", 2), 0);
  ASSERT_EQ(CreateColumn(fads, u"T", u"C", 3), 0);
  const struct {
    const char* label;
    std::function<SEC_RC(SEC_Handle*)> open;
    std::function<ACLBody*()> body;
    uint8_t sub_kind;
  } cases[] = {
      {"column", [&](SEC_Handle* h) { return OpenColumnACL(fads, u"T", u"C", h); },
       [&] { return ColumnEntry(fads, u"T", u"C")->acl; }, kACLOfColumn},
      {"column default", [&](SEC_Handle* h) { return OpenColumnDefault(fads, u"T", h); },
       [&] { return TableEntry(fads, u"T")->column_default_acl; }, kACLOfTable},
      {"table", [&](SEC_Handle* h) { return OpenTableACL(fads, u"T", h); },
       [&] { return TableEntry(fads, u"T")->acl; }, kACLOfTable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SEC_Handle acl = 0;
    ASSERT_EQ(c.open(&acl), 0);
    const auto* data = HandleData<ACLHandleData>(acl);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->sub_kind, c.sub_kind);
    EXPECT_EQ(std::string(data->struct_id, 8), "ACL 1.0 ");
    // A handle keeps the token of the FADS that opened it, along with that token's long principal
    // name.
    EXPECT_EQ(data->token, admin_);
    EXPECT_EQ(std::u16string(data->long_principal), kAdmin);
    ASSERT_NE(c.body(), nullptr);
    // The handle's body is the ACL inside the FADS tree, not a copy, so the entries written
    // through the handle show up directly in the tree.
    EXPECT_EQ(data->body, c.body());
    PutEntries(acl, {{{u"Clerk", SEC_ACCESS_READ}}, {}, 0});
    EXPECT_EQ(c.body()->grants.count, 1u);
    EXPECT_EQ(CloseHandle(acl), 0);
  }

  // A column of kind 3 without a body gets an empty one, shared by the handle and the column.
  ColumnEntry(fads, u"T", u"C")->acl = nullptr;
  // The column is kind 3 but has lost its body. Opening it creates an empty version-1 body, which
  // both the column and the new handle point to.
  SEC_Handle fresh = 0;
  ASSERT_EQ(OpenColumnACL(fads, u"T", u"C", &fresh), 0);
  ASSERT_NE(ColumnEntry(fads, u"T", u"C")->acl, nullptr);
  EXPECT_EQ(HandleData<ACLHandleData>(fresh)->body, ColumnEntry(fads, u"T", u"C")->acl);
  EXPECT_EQ(ColumnEntry(fads, u"T", u"C")->acl->version, 1);

  // Children of the FADS handle: closed with it.
  const int open = OpenHandles();
  EXPECT_EQ(CloseHandle(fads), 0);
  // Closing the FADS handle also closes `fresh`, which is still open, so the count drops by two.
  EXPECT_EQ(OpenHandles(), open - 2);
}

// ---- Host failures ----

TEST_F(FadsColumnTest, AFailedAllocationLeavesTheTableAsItWas) {
  const SEC_Handle fads = OpenNewFADS(admin_);
  ASSERT_EQ(CreateTable(fads, u"EMP", 1), 0);
  ASSERT_EQ(CreateColumn(fads, u"EMP", u"C", 1), 0);
  const struct {
    const char* label;
    // `nth` counts allocations from the start of the call. Creating a column allocates the entry
    // first and its name second.
    uint64_t nth;  // the failing allocation of the operation
    std::function<SEC_RC()> call;
    const char* operation;
    const char* message;
  } cases[] = {
      {"column entry", 1, [&] { return CreateColumn(fads, u"EMP", u"NEW", 1); }, "SecCreateFADSTableColumn",
       "SecIntHeapAlloc"},
      {"column name", 2, [&] { return CreateColumn(fads, u"EMP", u"NEW", 1); }, "SecCreateFADSTableColumn",
       "SecIntDupStringOnHeap"},
      {"new name", 1, [&] { return RenameColumn(fads, u"EMP", u"C", u"NEW"); }, "SecRenameFADSTableColumn",
       "SecIntDupStringOnHeap"},
      {"unique ACL", 1, [&] { return SetColumnACL(fads, u"EMP", u"C", 3); }, "SecSetFADSTableColumnACL",
       "SecIntHeapAlloc"},
      {"column default", 1, [&] { return SetColumnDefault(fads, u"EMP", 2); },
       "SecSetFADSTableColumnDefaultACL", "SecIntHeapAlloc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The armed allocation returns 12, and the component reports SECERR_HEAP_ALLOC_FAILED, naming
    // the helper that failed.
    Faults::Arm(Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, c.nth, 12});
    EXPECT_EQ(c.call(), SECERR_HEAP_ALLOC_FAILED);
    // The fault is reset before the checks below, because the report and the listing allocate too.
    Faults::Reset();
    ExpectReport(c.operation, 4, SECERR_HEAP_ALLOC_FAILED, c.message);
    // After each failure the column list, the column's kind and the column default are all as they
    // were.
    EXPECT_EQ(Columns(fads, u"EMP"), std::vector<std::u16string>{u"C"});
    EXPECT_EQ(Kind(fads, u"EMP", u"C"), kACLKindNone);
    EXPECT_EQ(ColumnDefault(fads, u"EMP"), 1);
  }
  EXPECT_EQ(CloseHandle(fads), 0);
}

// ---- The access mask of a column ----

// A stored FADS governed by the ACD "Payroll" (Clerk: DOM\clerk, Boss: DOM\boss), opened by the
// administrator. Its table default gives the Boss De. Table UNIQUE has an ACL of its own (Clerk
// Rd Up, default Ex), a column default (Boss Up) and one column of each ACL state; table DEFAULT
// uses the table default and table NOACL has none.
class FadsColumnMaskTest : public FadsColumnTest {
 protected:
  // The table default is set first, because the DEFAULT table is created with option 2 and needs
  // it. UNIQUE's column default is added before the DEFAULT column that uses it. Reports and trace
  // are cleared last, so each test sees only its own.
  void SetUp() override {
    FadsColumnTest::SetUp();
    if (HasFatalFailure()) return;
    OpenPayrollFADS(&fads_);

    ASSERT_EQ(SetTableDefault(fads_, 2), 0);
    SEC_Handle acl = 0;
    ASSERT_EQ(OpenTableDefault(fads_, &acl), 0);
    PutEntries(acl, {{{u"Boss", SEC_ACCESS_DELETE}}, {}, 0});
    EXPECT_EQ(CloseHandle(acl), 0);

    ASSERT_EQ(CreateTable(fads_, u"UNIQUE", 3), 0);
    ASSERT_EQ(OpenTableACL(fads_, u"UNIQUE", &acl), 0);
    PutEntries(acl, {{{u"Clerk", SEC_ACCESS_READ | SEC_ACCESS_UPDATE}}, {}, SEC_ACCESS_EXECUTE});
    EXPECT_EQ(CloseHandle(acl), 0);
    PutColumnDefault(fads_, u"UNIQUE", {{{u"Boss", SEC_ACCESS_UPDATE}}, {}, 0});
    ASSERT_EQ(CreateColumn(fads_, u"UNIQUE", u"NOACL", 1), 0);
    ASSERT_EQ(CreateColumn(fads_, u"UNIQUE", u"DEFAULT", 2), 0);
    ASSERT_EQ(CreateColumn(fads_, u"UNIQUE", u"OWN", 1), 0);
    PutColumnACL(fads_, u"UNIQUE", u"OWN",
                 {{{u"Clerk", SEC_ACCESS_READ | SEC_ACCESS_ACL_READ}},
                  {{u"Boss", SEC_ACCESS_READ}},
                  SEC_ACCESS_READ | SEC_ACCESS_EXECUTE});
    ASSERT_EQ(CreateTable(fads_, u"DEFAULT", 2), 0);
    ASSERT_EQ(CreateColumn(fads_, u"DEFAULT", u"NOACL", 1), 0);
    ASSERT_EQ(CreateTable(fads_, u"NOACL", 1), 0);

    clerk_ = CreateToken(u"DOM\\clerk");
    boss_ = CreateToken(u"DOM\\boss");
    nobody_ = CreateToken(u"DOM\\nobody");
    // Access checking is switched on and privilege off, so masks come from the ACLs.
    SetSwitches(/*access=*/true, /*privilege=*/false);
    host().ClearReports();
    trace_.Clear();
  }
  void TearDown() override {
    CloseHandle(fads_);
    FadsColumnTest::TearDown();
  }

  bool InTrace(const std::string& text) {
    for (const auto& line : trace_.Lines()) {
      if (line.text == text) return true;
    }
    return false;
  }
  SEC_AccessMask MaskOf(SEC_Token token, const char16_t* table, const char16_t* column) {
    // The mask starts at a value no case expects, so an answer that leaves it unwritten fails the
    // comparison.
    SEC_AccessMask mask = 0xDEAD;
    EXPECT_EQ(ColumnMask(token, fads_, table, column, &mask), 0) << "SecGetFADSTableColumnAccessMask";
    return mask;
  }

  SEC_Handle fads_ = 0;
  SEC_Token clerk_ = 0, boss_ = 0, nobody_ = 0;
};

TEST_F(FadsColumnMaskTest, TheMaskFollowsTheColumnsACLState) {
  constexpr SEC_AccessMask kRd = SEC_ACCESS_READ, kUp = SEC_ACCESS_UPDATE, kDe = SEC_ACCESS_DELETE,
                           kEx = SEC_ACCESS_EXECUTE, kAR = SEC_ACCESS_ACL_READ;
  const struct {
    const char* who_label;
    SEC_Token who;
    const char16_t* table;
    const char16_t* column;
    SEC_AccessMask expected;
  } cases[] = {
      // No ACL: every right.
      {"clerk", clerk_, u"UNIQUE", u"NOACL", 127},
      // The table's column default, not the table's ACL.
      {"boss", boss_, u"UNIQUE", u"DEFAULT", kUp},
      {"clerk", clerk_, u"UNIQUE", u"DEFAULT", 0},
      // The column's own ACL: grants, the default mask, denials.
      {"clerk", clerk_, u"UNIQUE", u"OWN", kRd | kAR},
      {"nobody", nobody_, u"UNIQUE", u"OWN", kRd | kEx},
      {"boss", boss_, u"UNIQUE", u"OWN", kEx},
      // A column that is not there falls under its table: the table's unique ACL ...
      {"clerk", clerk_, u"UNIQUE", u"MISSING", kRd | kUp},
      {"boss", boss_, u"UNIQUE", u"MISSING", kEx},
      // ... the table default for a table that uses it ...
      {"boss", boss_, u"DEFAULT", u"MISSING", kDe},
      {"clerk", clerk_, u"DEFAULT", u"MISSING", 0},
      // ... and no ACL for a table without one.
      {"clerk", clerk_, u"NOACL", u"MISSING", 127},
      // A column of a table that is not there: the table default.
      {"boss", boss_, u"MISSING", u"C", kDe},
      {"clerk", clerk_, u"MISSING", u"C", 0},
      // A defined column of a table that uses the default has the column's own state.
      {"clerk", clerk_, u"DEFAULT", u"NOACL", 127},
      // The privileged token holds every right.
      {"privileged token", SEC_PRIVILEGED_TOKEN, u"UNIQUE", u"DEFAULT", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.who_label << " on " << Narrow(c.table) << "." << Narrow(c.column));
    EXPECT_EQ(MaskOf(c.who, c.table, c.column), c.expected);
    uint32_t granted = 7;
    // The check asks only for Rd, and `granted` starts at 7 so that it must be overwritten with 1
    // or 0.
    ASSERT_EQ(CheckColumn(c.who, fads_, c.table, c.column, kRd, &granted), 0);
    EXPECT_EQ(granted, (c.expected & kRd) != 0 ? 1u : 0u);
  }
  // No successful query or check files a report.
  EXPECT_TRUE(host().Reports().empty());
}

// Column masks are computed for every question: changes to the column's state count at once.
TEST_F(FadsColumnMaskTest, NothingIsCached) {
  EXPECT_EQ(MaskOf(boss_, u"UNIQUE", u"DEFAULT"), SEC_ACCESS_UPDATE);
  // A column left using a column default that has gone has no ACL.
  ASSERT_EQ(SetColumnDefault(fads_, u"UNIQUE", 1), 0);
  // With the column default gone, DEFAULT has no ACL and every right is allowed, not the Boss's
  // former grant.
  EXPECT_EQ(MaskOf(clerk_, u"UNIQUE", u"DEFAULT"), 127u);
  ASSERT_EQ(SetColumnACL(fads_, u"UNIQUE", u"OWN", 1), 0);
  EXPECT_EQ(MaskOf(boss_, u"UNIQUE", u"OWN"), 127u);
  ASSERT_EQ(DeleteColumn(fads_, u"UNIQUE", u"OWN"), 0);
  // With OWN deleted, the name falls to UNIQUE's table ACL, where the Boss gets the default Ex.
  EXPECT_EQ(MaskOf(boss_, u"UNIQUE", u"OWN"), SEC_ACCESS_EXECUTE);
  // The Boss token's prefix list is still empty after these queries, so no answer was stored on
  // the token.
  EXPECT_EQ(static_cast<TokenData*>(process_block()->handles[HandleIndex(boss_)].data)->prefixes.first,
            nullptr);
}

TEST_F(FadsColumnMaskTest, TheQueriesRefuseBadArguments) {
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
      {"null table", [&] { return ColumnMask(clerk_, fads_, nullptr, u"OWN", &mask); },
       "SecGetFADSTableColumnAccessMask", 2, SECERR_INVALID_PARM, "null TableName invalid"},
      {"null column", [&] { return ColumnMask(clerk_, fads_, u"UNIQUE", nullptr, &mask); },
       "SecGetFADSTableColumnAccessMask", 2, SECERR_INVALID_PARM, "null ColumnName invalid"},
      {"null mask", [&] { return ColumnMask(clerk_, fads_, u"UNIQUE", u"OWN", nullptr); },
       "SecGetFADSTableColumnAccessMask", 2, SECERR_INVALID_PARM, "null Mask invalid"},
      {"not a FADS", [&] { return ColumnMask(clerk_, acl, u"UNIQUE", u"OWN", &mask); },
       "SecGetFADSTableColumnAccessMask", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed"},
      {"not a token", [&] { return ColumnMask(acl, fads_, u"UNIQUE", u"OWN", &mask); },
       "SecGetFADSTableColumnAccessMask", 4, SECERR_INVALID_HANDLE, "Access Token validation failed"},
      {"required 0", [&] { return CheckColumn(clerk_, fads_, u"UNIQUE", u"OWN", 0, &granted); },
       "SecCheckAccessFADSTableColumn", 2, SECERR_INVALID_PARM, "null Mask invalid"},
      {"null granted", [&] { return CheckColumn(clerk_, fads_, u"UNIQUE", u"OWN", 1, nullptr); },
       "SecCheckAccessFADSTableColumn", 2, SECERR_INVALID_PARM, "null HasAccess invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(), c.code);
    ExpectReport(c.operation, c.outcome_class, c.code, c.message);
  }
  // A query that fails refuses the check, with the query's code.
  granted = 7;
  // A failing mask query makes the check fail with the query's code and sets `granted` to 0.
  EXPECT_EQ(CheckColumn(clerk_, fads_, nullptr, u"OWN", 1, &granted), SECERR_INVALID_PARM);
  EXPECT_EQ(granted, 0u);
  EXPECT_EQ(CloseHandle(acl), 0);
}

TEST_F(FadsColumnMaskTest, WithFileAccessSecurityOffEveryAnswerIsEverything) {
  // With file access security off, every mask is 127 whatever the ACLs say, and the detail trace
  // records why.
  SetSwitches(/*access=*/false, /*privilege=*/false, /*third=*/true);
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  EXPECT_EQ(MaskOf(boss_, u"UNIQUE", u"OWN"), 127u);
  EXPECT_TRUE(Traced("SL05", "Security disabled - all permissions allowed"));
  host().SetTraceFlags(SEC_TRACE_SECURITY_OFF);
  SEC_AccessMask mask = 0;
  // Under the security-off trace flag the query returns SEC_RC_FAILED and files a "Security
  // Disabled" report, but the mask is still set to 127.
  EXPECT_EQ(ColumnMask(boss_, fads_, u"UNIQUE", u"OWN", &mask), SEC_RC_FAILED);
  EXPECT_EQ(mask, 127u);
  ExpectReport("SecGetFADSTableColumnAccessMask", 2, SEC_RC_FAILED, "Security Disabled");
  // The trace flags are cleared again so the fixture's teardown runs untraced.
  host().SetTraceFlags(0);
}

// ---- Traces ----

TEST_F(FadsColumnMaskTest, TheMaskComputationIsTraced) {
  const struct {
    const char16_t* table;
    const char16_t* column;
    SEC_Token who;
    std::vector<std::string> lines;
  } cases[] = {
      {u"UNIQUE",
       u"OWN",
       boss_,
       {"Column UNIQUE.OWN", "Using ACL of column UNIQUE.OWN",
        Letters(SEC_ACCESS_READ) + " denied  by role Boss",
        Letters(SEC_ACCESS_READ | SEC_ACCESS_EXECUTE) + " allowed by default role access mask",
        Letters(SEC_ACCESS_EXECUTE) + " allowed by composite mask"}},
      {u"UNIQUE",
       u"DEFAULT",
       boss_,
       {"Column UNIQUE.DEFAULT", "Using ACL of column default.",
        Letters(SEC_ACCESS_UPDATE) + " allowed by role Boss"}},
      {u"UNIQUE", u"MISSING", clerk_, {"Column UNIQUE.MISSING", "Using ACL of column default."}},
      {u"UNIQUE", u"NOACL", clerk_, {"Column UNIQUE.NOACL", "No ACL - all permissions allowed"}},
  };
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.column));
    trace_.Clear();
    // Only whether each expected line appears is checked; other lines and their order are not.
    MaskOf(c.who, c.table, c.column);
    for (const std::string& line : c.lines) EXPECT_TRUE(InTrace(line)) << line;
  }
  host().SetTraceFlags(0);
  trace_.Clear();
  // With no trace flags the answer is the same, and nothing is traced.
  EXPECT_EQ(MaskOf(boss_, u"UNIQUE", u"OWN"), SEC_ACCESS_EXECUTE);
  EXPECT_FALSE(Traced("SL05", "Column UNIQUE.OWN"));
}

}  // namespace
}  // namespace qx7sec::testing
