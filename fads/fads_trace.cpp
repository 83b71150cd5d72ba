// The trace of an open FADS: its header, its tables and columns with their ACL states, and each
// ACL it holds as an ACL trace of its own, written with the block writer of trace/trace_block.h
// under the trace's own source name.
//
// Runs inside the caller's hold of the component gate and changes nothing.
#include <string_view>

#include "component/frame.h"
#include "fads/fads.h"
#include "trace/trace_block.h"

namespace {

using qx7sec::Frame;
using qx7sec::Reported;
using qx7sec::trace::BlockWriter;
using qx7sec::trace::HeldBlockBuffer;
using qx7sec::trace::kSource;
using qx7sec::trace::OrEmpty;
using qx7sec::trace::Terminated;

// The words of the FADS trace for an ACL state of a table or column.
const char* ACLKindWords(uint8_t kind) {
  // Any kind other than unique or default, including a value outside the known kinds, is traced as
  // "has no".
  if (kind == qx7sec::kACLKindUnique) return "has a unique";
  if (kind == qx7sec::kACLKindDefault) return "uses the default";
  return "has no";
}

// Packs the ACL's kind, its two name parts and its body into one FADSACLTrace and hands it to the
// ACL trace with the frame's thread and process, so each ACL gets a trace of its own.
void TraceFADSACL(Frame& f, uint8_t sub_kind, const char16_t* first, const char16_t* second,
                  const qx7sec::ACLBody* body) {
  const qx7sec::FADSACLTrace acl{sub_kind, first, second, body};
  SecIntTraceACL(f.thread(), f.process(), &acl);
}

}  // namespace

SEC_RC SecIntTraceFADS(QX7HostThreadBlock* thread, SECProcessBlock* process,
                       const qx7sec::FADSHandleData* fads) {
  return qx7sec::RunInternal("SecIntTraceFADS", kSource, thread, process, [&](Frame& f) -> Reported {
    // A null handle data traces nothing and still succeeds.
    if (fads == nullptr) return f.Done();
    // Contents may be null here. The trace then shows only the header and the missing table
    // default ACL.
    const qx7sec::FADSTableEntry* first_table =
        fads->contents != nullptr ? fads->contents->tables.first : nullptr;
    {
      // This scope ends the block writer and its held buffer before the separate ACL traces begin.
      HeldBlockBuffer buffer;
      BlockWriter block(f, buffer.get(), qx7sec::kTraceBlockSize, nullptr);
      const auto prefix = Terminated(fads->copy.Prefix);
      const auto name = Terminated(fads->copy.Name);
      const auto timestamp = Terminated(fads->copy.UpdateTimestamp);
      const auto updated_by = Terminated(fads->copy.UpdatedBy);
      const auto description = Terminated(fads->copy.Description);
      // The header comes from the handle's copy of the caller's record, not from the contents
      // tree.
      block.Header("FADS - %S.%S %s %S %S", prefix.data(), name.data(), timestamp.data(), updated_by.data(),
                   description.data());
      for (const qx7sec::FADSTableEntry* table = first_table; table != nullptr; table = table->next) {
        // OrEmpty keeps a table without a name from passing null to the %S format.
        block.Line("Table %S %s ACL", OrEmpty(table->name), ACLKindWords(table->acl_kind));
        for (const qx7sec::FADSColumnEntry* column = table->columns.first; column != nullptr;
             column = column->next) {
          block.Line("  Column %S %s ACL", OrEmpty(column->name), ACLKindWords(column->acl_kind));
        }
      }
    }
    const qx7sec::ACLBody* table_default =
        fads->contents != nullptr ? fads->contents->table_default_acl : nullptr;
    if (table_default != nullptr) {
      // The table default ACL is named "default" with an empty second part, which sets it apart
      // from a table's own ACL.
      TraceFADSACL(f, qx7sec::kACLOfTable, u"default", u"", table_default);
    } else if (f.Traces(SEC_TRACE_DETAIL)) {
      constexpr std::string_view kText = "No table default ACL";
      f.TracePoint("SL05", kText.data(), kText.size());
    }
    // Only the first table's column default ACL is traced. Later tables' column defaults are not.
    if (first_table != nullptr) {
      if (first_table->column_default_acl != nullptr) {
        TraceFADSACL(f, qx7sec::kACLOfColumn, u"default", u"", first_table->column_default_acl);
      } else if (f.Traces(SEC_TRACE_DETAIL)) {
        f.TraceFormat("SL05", qx7sec::Where::current(), "No column default ACL for table %S",
                      OrEmpty(first_table->name));
      }
    }
    for (const qx7sec::FADSTableEntry* table = first_table; table != nullptr; table = table->next) {
      // Tables in the "uses the default" state hold no body of their own, so only unique ACLs are
      // traced here.
      if (table->acl_kind == qx7sec::kACLKindUnique && table->acl != nullptr) {
        TraceFADSACL(f, qx7sec::kACLOfTable, table->name, u"", table->acl);
      }
      for (const qx7sec::FADSColumnEntry* column = table->columns.first; column != nullptr;
           column = column->next) {
        if (column->acl_kind == qx7sec::kACLKindUnique && column->acl != nullptr) {
          // A column's own ACL is named by its table and its column together.
          TraceFADSACL(f, qx7sec::kACLOfColumn, table->name, column->name, column->acl);
        }
      }
    }
    return f.Done();
  });
}
