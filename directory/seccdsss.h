// Directory security records: ACDs, the ACLs that protect objects, and the security state kept
// in the default ACD's record. Each operation builds a security request block, converts the
// record tree to or from its portable string, calls the directory and copies results back.
//
// All run the internal frame and are called only by operations that hold the component gate.
// Out fields are spans over the caller's fixed fields (an empty span: not asked for); texts are
// cut to the field. Keys never are: a prefix, name or ACD identifier longer than the record's
// field (36, 64, 64 characters), or for a delete or an index longer than 64 characters (the
// longest key whose pattern is built), is refused with class 2 and SECERR_INVALID_PREFIX,
// SECERR_INVALID_NAME or SECERR_INVALID_PARM; nothing reaches the directory.
#ifndef QX7SEC_DIRECTORY_SECCDSSS_H_
#define QX7SEC_DIRECTORY_SECCDSSS_H_

#include <cstdint>
#include <span>

#include "qx7sec/codes.h"
#include "qx7sec/directory.h"
#include "qx7sec/host_blocks.h"

namespace qx7sec {

// What an update takes from the handle it stores: the content tree, and what the handle read,
// expected to be still current: the record's generation, which tells every version apart
// exactly, or else (0) the updated-by and timestamp of the handle's copy of the caller's record.
struct DSSUpdateSource {
  const void* root;
  const char16_t* expected_updated_by;
  const char* expected_timestamp;  // empty: no expected values
  uint64_t generation = 0;
};

// What a writer read earlier and expects to find still stored: the record's generation, which
// tells every version apart exactly; or, when it read no generation, the timestamp (to the
// second) and, when known, the updated-by it read. Nothing set: no check.
struct DSSExpected {
  uint64_t generation = 0;
  const char* timestamp = nullptr;
  const char16_t* updated_by = nullptr;
};

inline constexpr char kACDStructId[] = "ACD 1.0 ";
inline constexpr char kACLStructId[] = "ACL 1.0 ";
inline constexpr char kFADSStructId[] = "FADS1.0 ";

}  // namespace qx7sec

// Creates a record. `root` and `struct_id` together give its data (either null: none); for an
// ACL tree the owner of the body is split into the record. `updated_by` (in/out) and `timestamp`
// (out) receive what the directory stored. An existing record: class 3, SECERR_ALREADY_EXISTS.
SEC_RC SecIntCreateDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                          const char16_t* prefix, const char16_t* name, const char16_t* acd_id,
                          const void* root, std::span<char16_t> updated_by, std::span<char> timestamp,
                          const char16_t* description, const char* struct_id);

// Reads the record of (type, prefix, name), whatever its ACD identifier. With `out_struct_id`
// (9 bytes) the tree is rebuilt on `heap` into *out_root, and for an ACL the owner is put back
// into the body; the caller checks that the identifier is the kind it expects. With
// `out_generation` the record's generation comes too (the read a later update is checked
// against). A missing record: class 3, SECERR_NOT_FOUND.
SEC_RC SecIntGetDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap, char type,
                       const char16_t* prefix, const char16_t* name, std::span<char16_t> out_acd_id,
                       void** out_root, std::span<char16_t> out_updated_by, std::span<char> out_timestamp,
                       std::span<char16_t> out_description, char* out_struct_id,
                       uint64_t* out_generation = nullptr);

// Rewrites the record. With `struct_id`, the data comes from `source` and its expected values
// guard against a newer record (the directory refuses a stale write: class 2, code 6003); the
// new generation lands in *out_generation when the source had one. With trace bit 29 an
// update of the default ACD's record whose identifier text begins with '-' or '*' is refused:
// class 2, code -1, "Security Disabled".
SEC_RC SecIntUpdDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                       const char16_t* prefix, const char16_t* name, const char16_t* acd_id,
                       const qx7sec::DSSUpdateSource* source, std::span<char16_t> updated_by,
                       std::span<char> timestamp, const char16_t* description, const char* struct_id,
                       uint64_t* out_generation = nullptr);

// Deletes the records of (type, prefix, name, ACD identifier); for an ACD (type '+') also the ACL
// that protects it. A key "%" or empty is the component's "any"; every other key matches only
// itself. Nothing to delete is success.
SEC_RC SecIntDelDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                       const char16_t* prefix, const char16_t* name, const char16_t* acd_id,
                       const char16_t* updated_by, const char* timestamp);

// Lists the records whose keys match (dss::KeyPattern: an empty key or "%" is any; every other
// key matches only itself). The chain and its texts lie in *out_heap, which the caller releases.
SEC_RC SecIntIdxDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                       const char16_t* prefix, const char16_t* name, const char16_t* acd_id,
                       DSSSecurityElement** out_chain, RDB_MEM_HANDLE* out_heap);

// Writes the cached security state and default ACD owner into the default ACD's record.
SEC_RC SecIntModDSSACD(QX7HostThreadBlock* thread, SECProcessBlock* process);

// Makes the cached default ACD owner the owner (and updated-by) of the stored ACL.
SEC_RC SecIntModDSSACL(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                       const char16_t* prefix, const char16_t* name);

// Stores the source record under the target keys: created when new, updated when it exists.
SEC_RC SecIntCopyDSSSec(QX7HostThreadBlock* thread, SECProcessBlock* process, char source_type,
                        const char16_t* source_prefix, const char16_t* source_name, char target_type,
                        const char16_t* target_prefix, const char16_t* target_name,
                        const char16_t* updated_by);

#endif  // QX7SEC_DIRECTORY_SECCDSSS_H_
