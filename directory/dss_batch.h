// Several directory writes that land together or not at all, in one transaction of the
// directory (its slot 94): a new ACD with the ACL that protects it, a new FADS with its ACL.
// Conditions go into the same transaction ("no ACD of this name", "no ACD of this identifier",
// "this record still at the generation read"), so that a racing process can never slip between
// a check and the write it guards.
//
// Used only inside operations that hold the component gate. A batch lives on the stack of one
// operation; the blocks it builds point into its temporary heap until it goes out of scope.
#ifndef QX7SEC_DIRECTORY_DSS_BATCH_H_
#define QX7SEC_DIRECTORY_DSS_BATCH_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "component/frame.h"
#include "component/seccutil.h"
#include "directory/dss_support.h"
#include "qx7sec/directory.h"

namespace qx7sec::dss {

// One record to write: its keys, its tree (root and structure identifier; either null: no
// data), and its descriptive values. For an ACL tree the body's owner goes into the record.
struct RecordWrite {
  char type;
  const char16_t* prefix;
  const char16_t* name;
  const char16_t* acd_id;  // security records only
  const void* root;
  const char* struct_id;
  const char16_t* updated_by;
  const char16_t* description;
};

class Batch {
 public:
  static constexpr std::size_t kCapacity = 6;

  Batch(Frame& frame, const char* requester)
      : frame_(frame), temporary_(frame, requester), requester_(requester) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Each adds one operation, or reports why it cannot (a key that does not fit its field, a tree
  // that cannot be converted). Keys of RequireAbsent follow KeyPattern: an
  // empty key is any, every other key matches only itself.
  Reported RequireAbsent(char type, const char16_t* prefix, const char16_t* name, const char16_t* acd_id);
  Reported CreateSecurity(const RecordWrite& write) { return AddSecurity(DSS_OP_CREATE, write); }
  Reported PutSecurity(const RecordWrite& write) { return AddSecurity(DSS_OP_PUT, write); }
  // Rewrites the record of the write's key only while it is still at `generation` (never 0: the
  // one its writer read); a newer record fails the batch with DSS_STALE, a removed one with
  // DSS_NOT_FOUND.
  Reported UpdateSecurity(const RecordWrite& write, uint64_t generation);
  Reported CreateObject(const RecordWrite& write);

  // Applies every operation in one transaction, with the retry rule. Returns the directory's
  // code (0: all landed) and in *failed the index of the operation that failed; nothing is
  // reported in the frame.
  int32_t Apply(uint32_t* failed);

  const DSSSecurityBlock& security(std::size_t index) const { return security_[index]; }
  const DSSObjectBlock& object(std::size_t index) const { return objects_[index]; }
  uint64_t generation(std::size_t index) const { return operations_[index].generation; }

 private:
  Reported AddSecurity(uint32_t action, const RecordWrite& write, uint64_t generation = 0);
  DSSOperation* Next();

  Frame& frame_;
  TemporaryHeap temporary_;
  const char* requester_;
  std::size_t count_ = 0;
  std::array<DSSOperation, kCapacity> operations_{};
  std::array<DSSSecurityBlock, kCapacity> security_{};
  std::array<DSSObjectBlock, kCapacity> objects_{};
  Pattern patterns_[kCapacity][3] = {};
};

}  // namespace qx7sec::dss

#endif  // QX7SEC_DIRECTORY_DSS_BATCH_H_
