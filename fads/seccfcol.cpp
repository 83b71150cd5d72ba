// The columns of a table of an open FADS: creating, renaming, deleting and listing them, the ACL
// state of a column (none, the table's column default ACL, or a unique ACL of its own) and an ACL
// handle on a column's own ACL; the table's column default ACL; and the access mask that a token
// has on a column, with the check built on it.
//
// Like the table operations, every column operation works on the FADS in memory, under the
// component gate; nothing reaches the directory before SecUpdateFADS. Column entries, their names
// and their ACL bodies live on the FADS handle's heap until the handle is closed. Column masks
// are computed afresh for every question; nothing is cached.
#include <cstring>
#include <string_view>

#include "access/acl_support.h"
#include "access/token_cache.h"
#include "component/entry_points.h"
#include "component/lists.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "fads/fads.h"
#include "fads/fads_support.h"
#include "trace/secctrac.h"

namespace {

using qx7sec::ACLBody;
using qx7sec::FADSColumnEntry;
using qx7sec::FADSHandleData;
using qx7sec::FADSTableEntry;
using qx7sec::Frame;
using qx7sec::Gate;
using qx7sec::IsEmpty;
using qx7sec::Reported;
using qx7sec::StateTest;
using qx7sec::View;
using qx7sec::fads::CheckFADSHandle;
using qx7sec::fads::FindTable;
using qx7sec::fads::NewACLBody;
using qx7sec::fads::OpenTable;
using qx7sec::fads::RenameEntry;

constexpr const char* kSource = "SECCFCOL.c";

// Column default options of a table: 1 clears it, 2 and 3 install a new, empty one.
constexpr uint8_t kDefaultOptionNone = 1;
constexpr uint8_t kDefaultOptionNew = 2;
constexpr uint8_t kDefaultOptionNewUnique = 3;
constexpr uint8_t kNoColumnDefault = 1;
constexpr uint8_t kHasColumnDefault = 2;

constexpr uint32_t kColumnNodeLength = 40;

int32_t ColNameCompare(const void* key, const FADSColumnEntry* node) {
  return qx7sec::CompareWide(static_cast<const char16_t*>(key), node->name);
}

FADSColumnEntry* FindColumn(FADSTableEntry& table, const char16_t* name) {
  return SecIntLLFind(&table.columns, name, ColNameCompare);
}

// A name longer than an index node can hold would be listed cut, as a name of another column.
Reported CheckNameLength(Frame& f, const char16_t* name) {
  if (View(name).size() > qx7sec::kMaxColumnNameLength)
    return f.Fail(SECERR_INVALID_NAME, "Column name too long");
  return f.Done();
}

// A column of a table of an open FADS, with the table and the FADS handle it was found through.
struct ColumnHandle : qx7sec::fads::TableHandle {
  FADSColumnEntry* column = nullptr;
};

// The column `column` of the table `table`, with the checks every column operation opens with:
// handle, table name, column name, then the table and the column lookups.
Reported OpenColumn(Frame& f, SEC_Handle handle, const char16_t* table, const char16_t* column,
                    ColumnHandle* out) {
  if (const Reported rc = CheckFADSHandle(f, handle, out)) return rc;
  if (IsEmpty(table)) return f.Fail(SECERR_INVALID_NAME, "Table name not specified");
  if (IsEmpty(column)) return f.Fail(SECERR_INVALID_NAME, "Column name not specified");
  out->table = FindTable(*out->data, table);
  if (out->table == nullptr) return f.Fail(SECERR_NOT_FOUND, "Table not found");
  out->column = FindColumn(*out->table, column);
  if (out->column == nullptr) return f.Fail(SECERR_NOT_FOUND, "Column not found");
  return f.Done();
}

// Applies an ACL option to a column (SecIntSetFADSTableColumnACL).
Reported SetColumnACL(Frame& f, SECHandleEntry* entry, FADSTableEntry& table, FADSColumnEntry& column,
                      uint8_t option) {
  return qx7sec::fads::ApplyACLOption(f, entry->heap, "SecIntSetFADSTableColumnACL", table.column_default_acl,
                                      "Table Column default does not exist", option, column.acl,
                                      column.acl_kind);
}

SEC_RC AskColumnMask(SEC_Token token, SEC_Handle fads, const char16_t* table, const char16_t* column,
                     SEC_AccessMask* mask) {
  return qx7sec::CallOwn<SecGetFADSTableColumnAccessMaskFn>(SEC_SLOT_SecGetFADSTableColumnAccessMask, token,
                                                            fads, table, column, mask);
}

}  // namespace

SEC_RC SecCreateFADSTableColumn(SEC_Handle fads_handle, const char16_t* table, const char16_t* column,
                                uint8_t option) {
  return qx7sec::RunPublic(
      {"SecCreateFADSTableColumn", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        SECHandleEntry* entry = opened.entry;
        FADSHandleData* fads = opened.data;
        if (IsEmpty(table)) return f.Fail(SECERR_INVALID_NAME, "Table name not specified");
        if (IsEmpty(column)) return f.Fail(SECERR_INVALID_NAME, "Column name not specified");
        if (const Reported rc = CheckNameLength(f, column)) return rc;
        FADSTableEntry* found = FindTable(*fads, table);
        if (found == nullptr) return f.Fail(SECERR_NOT_FOUND, "Table not found");

        FADSColumnEntry* node = nullptr;
        if (const SEC_RC rc = qx7sec::HeapAllocate(f, entry->heap, "SecCreateFADSTableColumn", &node);
            rc != 0) {
          return f.CalleeFailed(rc, "SecIntHeapAlloc");
        }
        if (const SEC_RC rc = SecIntDupStringOnHeap(f.thread(), f.process(), entry->heap,
                                                    "SecCreateFADSTableColumn", column, &node->name);
            rc != 0) {
          return f.CalleeFailed(rc, "SecIntDupStringOnHeap");
        }
        node->acl_kind = qx7sec::kACLKindNone;
        SecIntLLInsertBefore(&found->columns, node, static_cast<FADSColumnEntry*>(nullptr));
        // The column stays, without an ACL, when its option is refused.
        return SetColumnACL(f, entry, *found, *node, option);
      });
}

SEC_RC SecRenameFADSTableColumn(SEC_Handle fads_handle, const char16_t* table, const char16_t* old_name,
                                const char16_t* new_name) {
  return qx7sec::RunPublic(
      {"SecRenameFADSTableColumn", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        SECHandleEntry* entry = opened.entry;
        FADSHandleData* fads = opened.data;
        if (IsEmpty(table)) return f.Fail(SECERR_INVALID_NAME, "Table name not specified");
        if (IsEmpty(old_name)) return f.Fail(SECERR_INVALID_NAME, "Old column name not specified");
        if (IsEmpty(new_name)) return f.Fail(SECERR_INVALID_NAME, "New column name not specified");
        if (const Reported rc = CheckNameLength(f, new_name)) return rc;
        FADSTableEntry* found = FindTable(*fads, table);
        if (found == nullptr) return f.Fail(SECERR_NOT_FOUND, "Table not found");
        const auto name_of = [&](const char16_t* name) -> char16_t** {
          FADSColumnEntry* column = FindColumn(*found, name);
          return column != nullptr ? &column->name : nullptr;
        };
        return RenameEntry(f, entry->heap, "SecRenameFADSTableColumn",
                           {"Column %S already exists", "Column not found"}, name_of, old_name, new_name);
      });
}

SEC_RC SecDeleteFADSTableColumn(SEC_Handle fads_handle, const char16_t* table, const char16_t* column) {
  return qx7sec::RunPublic({"SecDeleteFADSTableColumn", kSource, Gate::kTake, StateTest::kSkip},
                           [&](Frame& f) -> Reported {
                             ColumnHandle opened;
                             if (const Reported rc = OpenColumn(f, fads_handle, table, column, &opened))
                               return rc;
                             // Its name and ACL stay on the handle's heap; an ACL handle opened on it stays
                             // usable.
                             SecIntLLRemove(&opened.table->columns, opened.column);
                             return f.Done();
                           });
}

SEC_RC SecIdxFADSTableColumn(SEC_Handle fads_handle, const char16_t* table, SEC_FADSColumnDataList** out_list,
                             RDB_MEM_HANDLE* out_heap) {
  return qx7sec::RunPublic(
      {"SecIdxFADSTableColumn", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (out_list == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_FADSColumnDataList invalid");
        if (out_heap == nullptr) return f.Fail(SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid");
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        FADSHandleData* fads = opened.data;
        if (IsEmpty(table)) return f.Fail(SECERR_INVALID_NAME, "Table name not specified");

        // The heap is released again on every failure below, the missing table included.
        qx7sec::ReturnHeap result(f);
        if (const Reported rc = result.Open()) return rc;
        FADSTableEntry* found = FindTable(*fads, table);
        if (found == nullptr) return f.Fail(SECERR_NOT_FOUND, "Table not found");
        SEC_FADSColumnDataList* first = nullptr;
        SEC_FADSColumnDataList* last = nullptr;
        for (const FADSColumnEntry* column = found->columns.first; column != nullptr; column = column->next) {
          // A stored tree may come from elsewhere: a name that does not fit is refused, not cut.
          const std::u16string_view name = View(column->name);
          if (name.size() >= std::size(SEC_FADSColumnDataList{}.ColumnName)) {
            return f.Fail(SECERR_INVALID_NAME, "Column name too long");
          }
          SEC_FADSColumnDataList* node = nullptr;
          if (const SEC_RC rc = qx7sec::HeapAllocate(f, result.get(), "SecIdxFADSTableColumn", &node);
              rc != 0) {
            return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
          }
          node->Length = kColumnNodeLength;
          std::memcpy(node->ColumnName, name.data(), name.size() * sizeof(char16_t));
          (last != nullptr ? last->Next : first) = node;
          last = node;
        }
        *out_list = first;
        result.HandTo(out_heap);
        return f.Done();
      });
}

SEC_RC SecSetFADSTableColumnACL(SEC_Handle fads_handle, const char16_t* table, const char16_t* column,
                                uint8_t option) {
  return qx7sec::RunPublic({"SecSetFADSTableColumnACL", kSource, Gate::kTake, StateTest::kSkip},
                           [&](Frame& f) -> Reported {
                             ColumnHandle opened;
                             if (const Reported rc = OpenColumn(f, fads_handle, table, column, &opened))
                               return rc;
                             return SetColumnACL(f, opened.entry, *opened.table, *opened.column, option);
                           });
}

SEC_RC SecQueryFADSTableColumnACL(SEC_Handle fads_handle, const char16_t* table, const char16_t* column,
                                  uint8_t* out_kind) {
  return qx7sec::RunPublic(
      {"SecQueryFADSTableColumnACL", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (out_kind == nullptr) return f.Fail(SECERR_INVALID_PARM, "null ACLKind invalid");
        ColumnHandle opened;
        if (const Reported rc = OpenColumn(f, fads_handle, table, column, &opened)) return rc;
        FADSTableEntry* found_table = opened.table;
        FADSColumnEntry* found = opened.column;
        // A column left using a column default that has gone has no ACL from now on.
        if (found->acl_kind == qx7sec::kACLKindDefault && found_table->column_default_acl == nullptr) {
          found->acl_kind = qx7sec::kACLKindNone;
        }
        *out_kind = found->acl_kind;
        return f.Done();
      });
}

SEC_RC SecOpenFADSTableColumnACL(SEC_Handle fads_handle, const char16_t* table, const char16_t* column,
                                 SEC_Handle* out_handle) {
  return qx7sec::RunPublic(
      {"SecOpenFADSTableColumnACL", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (out_handle == nullptr) return f.Fail(SECERR_INVALID_PARM, "null SEC_Handle invalid");
        ColumnHandle opened;
        if (const Reported rc = OpenColumn(f, fads_handle, table, column, &opened)) {
          return rc;
        }
        SECHandleEntry* fads_entry = opened.entry;
        FADSHandleData* fads = opened.data;
        FADSColumnEntry* found = opened.column;
        if (found->acl_kind != qx7sec::kACLKindUnique) {
          return f.Fail(SECERR_INVALID_STATE, "Not permitted by current ACL state");
        }
        if (const Reported rc =
                qx7sec::fads::OpenHeldACL(f, fads_handle, fads_entry, *fads, &found->acl,
                                          qx7sec::kACLOfColumn, "SecOpenFADSTableColumnACL", out_handle)) {
          return rc;
        }
        return f.Done();
      });
}

SEC_RC SecSetFADSTableColumnDefaultACL(SEC_Handle fads_handle, const char16_t* table, uint8_t option) {
  return qx7sec::RunPublic(
      {"SecSetFADSTableColumnDefaultACL", kSource, Gate::kTake, StateTest::kSkip}, [&](Frame& f) -> Reported {
        qx7sec::fads::TableHandle opened;
        if (const Reported rc = OpenTable(f, fads_handle, table, &opened)) return rc;
        SECHandleEntry* entry = opened.entry;
        FADSTableEntry* found = opened.table;
        switch (option) {
          case kDefaultOptionNone:
            // Columns that use the default keep saying so; their query finds none.
            found->column_default_acl = nullptr;
            return f.Done();
          case kDefaultOptionNew:
          case kDefaultOptionNewUnique: {
            ACLBody* body = nullptr;
            if (const Reported rc = NewACLBody(f, entry->heap, "SecSetFADSTableColumnDefaultACL", &body))
              return rc;
            found->column_default_acl = body;
            return f.Done();
          }
          default:
            return f.Fail(SECERR_INVALID_OPTION, "ACL option invalid");
        }
      });
}

SEC_RC SecQueryFADSTableColumnDefaultACL(SEC_Handle fads_handle, const char16_t* table, uint8_t* out_kind) {
  return qx7sec::RunPublic({"SecQueryFADSTableColumnDefaultACL", kSource, Gate::kTake, StateTest::kSkip},
                           [&](Frame& f) -> Reported {
                             if (out_kind == nullptr)
                               return f.Fail(SECERR_INVALID_PARM, "null ACLKind invalid");
                             qx7sec::fads::TableHandle opened;
                             if (const Reported rc = OpenTable(f, fads_handle, table, &opened)) return rc;
                             FADSTableEntry* found = opened.table;
                             *out_kind =
                                 found->column_default_acl != nullptr ? kHasColumnDefault : kNoColumnDefault;
                             return f.Done();
                           });
}

SEC_RC SecOpenFADSTableColumnDefaultACL(SEC_Handle fads_handle, const char16_t* table,
                                        SEC_Handle* out_handle) {
  return qx7sec::RunPublic({"SecOpenFADSTableColumnDefaultACL", kSource, Gate::kTake, StateTest::kSkip},
                           [&](Frame& f) -> Reported {
                             if (out_handle == nullptr)
                               return f.Fail(SECERR_INVALID_PARM, "null SEC_Handle invalid");
                             qx7sec::fads::TableHandle opened;
                             if (const Reported rc = OpenTable(f, fads_handle, table, &opened)) return rc;
                             SECHandleEntry* fads_entry = opened.entry;
                             FADSHandleData* fads = opened.data;
                             FADSTableEntry* found = opened.table;
                             // Refused before any handle is allocated.
                             if (found->column_default_acl == nullptr)
                               return f.Fail(SECERR_INVALID_STATE, "No Column Default ACL");
                             if (const Reported rc = qx7sec::fads::OpenHeldACL(
                                     f, fads_handle, fads_entry, *fads, &found->column_default_acl,
                                     qx7sec::kACLOfTable, "SecOpenFADSTableColumnDefaultACL", out_handle)) {
                               return rc;
                             }
                             return f.Done();
                           });
}

SEC_RC SecIntGetFADSTableColumnAM(SEC_Handle fads_handle, const char16_t* table, const char16_t* column,
                                  const qx7sec::ListHeader<qx7sec::MatchedRoleNode>* roles,
                                  SEC_AccessMask* out_mask) {
  return qx7sec::RunPublic(
      {"SecIntGetFADSTableColumnAM", kSource, Gate::kSkip, StateTest::kSkip}, [&](Frame& f) -> Reported {
        if (out_mask == nullptr) return f.Fail(SECERR_INVALID_PARM, "null Mask invalid");
        qx7sec::fads::FADSHandle opened;
        if (const Reported rc = CheckFADSHandle(f, fads_handle, &opened)) return rc;
        FADSHandleData* fads = opened.data;

        FADSTableEntry* found_table = IsEmpty(table) ? nullptr : FindTable(*fads, table);
        const FADSColumnEntry* found =
            found_table == nullptr || IsEmpty(column) ? nullptr : FindColumn(*found_table, column);
        ACLBody* acl = nullptr;
        qx7sec::FADSACLTrace names{qx7sec::kACLOfColumn, u"default", u"", nullptr};
        if (found_table == nullptr) {
          // A column of a table that is not there answers as that table does.
          acl = fads->contents->table_default_acl;
        } else if (found == nullptr) {
          // A column that is not there falls under its table, as the table's own mask does: the
          // table's unique ACL, the FADS's table default for a table that uses it, none otherwise.
          // (Answering 127 for a table that uses the default would open its columns to everyone.)
          if (found_table->acl_kind == qx7sec::kACLKindUnique) {
            acl = found_table->acl;
          } else if (found_table->acl_kind == qx7sec::kACLKindDefault) {
            acl = fads->contents->table_default_acl;
          }
        } else if (found->acl_kind == qx7sec::kACLKindDefault) {
          acl = found_table->column_default_acl;
        } else {
          acl = found->acl_kind == qx7sec::kACLKindUnique ? found->acl : nullptr;
          names.first_name = found_table->name;
          names.second_name = found->name;
        }
        names.body = acl;
        if (const Reported rc = qx7sec::fads::MaskOfHeldACL(f, roles, acl, names, out_mask)) return rc;
        return f.Done();
      });
}

SEC_RC SecGetFADSTableColumnAccessMask(SEC_Token token, SEC_Handle fads_handle, const char16_t* table,
                                       const char16_t* column, SEC_AccessMask* out_mask) {
  const qx7sec::fads::MaskQuery query{
      .name = "SecGetFADSTableColumnAccessMask",
      .disabled = "Security disabled",
      .check_names = [&](Frame& f) -> Reported {
        if (table == nullptr) return f.Fail(SECERR_INVALID_PARM, "null TableName invalid");
        if (column == nullptr) return f.Fail(SECERR_INVALID_PARM, "null ColumnName invalid");
        return f.Done();
      },
      .trace_subject =
          [&](Frame& f) { f.TraceFormat("SL05", qx7sec::Where::current(), "Column %S.%S", table, column); },
      .evaluator = "SecIntGetFADSTableColumnAM",
      .evaluate =
          [&](const qx7sec::fads::MatchedRoles* roles, SEC_AccessMask* mask) {
            return SecIntGetFADSTableColumnAM(fads_handle, table, column, roles, mask);
          },
  };
  return qx7sec::fads::RunMaskQuery(query, token, fads_handle, out_mask);
}

SEC_RC SecCheckAccessFADSTableColumn(SEC_Token token, SEC_Handle fads_handle, const char16_t* table,
                                     const char16_t* column, SEC_AccessMask required, uint32_t* out_granted) {
  return qx7sec::fads::RunAccessCheck(
      "SecCheckAccessFADSTableColumn", token, required, out_granted,
      [&](SEC_AccessMask* mask) { return AskColumnMask(token, fads_handle, table, column, mask); });
}
