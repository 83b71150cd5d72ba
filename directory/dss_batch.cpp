// Directory writes in one transaction. See dss_batch.h; all of this runs under the component gate.
#include "directory/dss_batch.h"

namespace qx7sec::dss {

// Hands out the slot at count_, reset to a default operation, without advancing count_. Callers
// advance count_ only after the operation is filled, so a failed add leaves the slot free for the
// next call. Returns null once all kCapacity (6) slots are used.
DSSOperation* Batch::Next() {
  if (count_ == kCapacity) return nullptr;
  DSSOperation* operation = &operations_[count_];
  *operation = DSSOperation{};
  return operation;
}

Reported Batch::RequireAbsent(char type, const char16_t* prefix, const char16_t* name,
                              const char16_t* acd_id) {
  DSSOperation* operation = Next();
  if (operation == nullptr) return frame_.Fail(SEC_RC_FAILED, "Too many directory operations");
  // The three patterns are built in the row of patterns_ that shares this operation's index, so
  // they live as long as the batch that applies them.
  Pattern(&patterns)[3] = patterns_[count_];
  // A refused key leaves count_ unchanged, so the half-built slot is reset and reused by the next
  // add.
  if (!KeyPattern(prefix, patterns[0])) return RefuseKey(frame_, Key::kPrefix);
  if (!KeyPattern(name, patterns[1])) return RefuseKey(frame_, Key::kName);
  if (!KeyPattern(acd_id, patterns[2])) return RefuseKey(frame_, Key::kACDIdentifier);
  operation->action = DSS_OP_ABSENT;
  operation->kind = DSS_KIND_SECURITY;
  operation->absent = DSSKeySet{patterns[0], patterns[1], patterns[2], type};
  ++count_;
  return frame_.Done();
}

Reported Batch::UpdateSecurity(const RecordWrite& write, uint64_t generation) {
  // Without a generation the directory would rewrite whatever it holds.
  if (generation == 0) return frame_.Fail(SEC_RC_FAILED, "No generation to update at");
  return AddSecurity(DSS_OP_UPDATE, write, generation);
}

Reported Batch::AddSecurity(uint32_t action, const RecordWrite& write, uint64_t generation) {
  DSSOperation* operation = Next();
  if (operation == nullptr) return frame_.Fail(SEC_RC_FAILED, "Too many directory operations");
  // The block shares its operation's index, which is how security(i) and generation(i) pair up
  // after Apply. The reset clears anything left by an earlier failed attempt at this slot.
  DSSSecurityBlock& block = security_[count_];
  block = DSSSecurityBlock{};
  // Data is converted only when both root and structure identifier are given; otherwise the record
  // carries no data.
  if (write.root != nullptr && write.struct_id != nullptr) {
    if (const Reported rc = PutData(frame_, block, temporary_, write.root, write.struct_id, requester_))
      return rc;
  }
  if (const Reported rc = FillKeys(frame_, block, write.type, write.prefix, write.name, write.acd_id))
    return rc;
  // Null descriptive values leave the fields zeroed by the reset above.
  if (write.description != nullptr) CopyWide(block.description, write.description);
  if (write.updated_by != nullptr) CopyWide(block.updated_by, write.updated_by);
  operation->action = action;
  operation->kind = DSS_KIND_SECURITY;
  operation->record = &block;
  // The generation is 0 for create and put, which take AddSecurity's default; for an update it is
  // the generation the writer read.
  operation->generation = generation;
  ++count_;
  return frame_.Done();
}

Reported Batch::CreateObject(const RecordWrite& write) {
  DSSOperation* operation = Next();
  if (operation == nullptr) return frame_.Fail(SEC_RC_FAILED, "Too many directory operations");
  DSSObjectBlock& block = objects_[count_];
  block = DSSObjectBlock{};
  // An object's data is converted whenever a structure identifier is given.
  if (write.struct_id != nullptr) {
    if (const Reported rc = PutData(frame_, block, temporary_, write.root, write.struct_id, requester_))
      return rc;
  }
  // Object records have no ACD identifier key.
  if (const Reported rc = FillKeys(frame_, block, write.type, write.prefix, write.name)) return rc;
  if (write.description != nullptr) CopyWide(block.description, write.description);
  if (write.updated_by != nullptr) CopyWide(block.updated_by, write.updated_by);
  operation->action = DSS_OP_CREATE;
  operation->kind = DSS_KIND_OBJECT;
  operation->object = &block;
  ++count_;
  return frame_.Done();
}

int32_t Batch::Apply(uint32_t* failed) {
  // Holds whatever the directory hands back for this transaction. It is dropped when Apply
  // returns, so nothing returned by gets outlives this call.
  ReturnHeap returned(frame_);
  return dss::Apply(operations_.data(), static_cast<uint32_t>(count_), failed, returned);
}

}  // namespace qx7sec::dss
