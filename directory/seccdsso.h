// Directory objects: a record tree (a FADS) stored under (type, prefix, name) as wide portable
// text, with description, updated-by and timestamp. Each operation builds an object request
// block, converts the tree where asked, calls the directory and copies results back.
//
// All run the internal frame and are called only by operations that hold the component gate.
// Out fields are spans over the caller's fixed fields (an empty span: not asked for). A prefix or
// name longer than the object block's field (8, 12 characters) is refused, never cut: class 2
// with SECERR_INVALID_PREFIX or SECERR_INVALID_NAME (a delete passes its keys as they are, and
// the directory refuses one that long).
#ifndef QX7SEC_DIRECTORY_SECCDSSO_H_
#define QX7SEC_DIRECTORY_SECCDSSO_H_

#include <cstdint>
#include <span>

#include "directory/seccdsss.h"
#include "qx7sec/codes.h"
#include "qx7sec/directory.h"
#include "qx7sec/host_blocks.h"

// Creates an object; with `struct_id` its data is the portable string of `root`. An existing
// object: class 3, SECERR_ALREADY_EXISTS, and nothing changes.
SEC_RC SecIntCreateDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                             const char16_t* prefix, const char16_t* name, const void* root,
                             std::span<char16_t> updated_by, std::span<char> timestamp,
                             const char16_t* description, const char* struct_id);

// Reads an object: the descriptive fields where asked and, with `out_struct_id` (9 bytes), the
// tree rebuilt on `heap`. With `out_generation` the object's generation comes too (the read a
// later update is checked against). A missing object: class 3, SECERR_NOT_FOUND, nothing copied
// back.
SEC_RC SecIntGetDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, QX7Heap heap, char type,
                          const char16_t* prefix, const char16_t* name, void** out_root,
                          std::span<char16_t> updated_by, std::span<char> timestamp,
                          std::span<char16_t> description, char* out_struct_id,
                          uint64_t* out_generation = nullptr);

// Rewrites an object; with `struct_id` also its data. `expected` holds what the writer read: a
// newer object is not overwritten (class 2, code 6003). The new generation lands in
// *out_generation.
SEC_RC SecIntUpdDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                          const char16_t* prefix, const char16_t* name, const void* root,
                          std::span<char16_t> updated_by, std::span<char> timestamp,
                          const char16_t* description, const char* struct_id,
                          const qx7sec::DSSExpected& expected, uint64_t* out_generation = nullptr);

// Deletes an object; a non-empty `timestamp` guards against a newer record.
SEC_RC SecIntDelDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                          const char16_t* prefix, const char16_t* name, const char16_t* updated_by,
                          const char* timestamp);

// Lists the objects whose keys match (dss::KeyPattern: an empty key or "%" is any; every other
// key matches only itself); the chain lies in *out_heap, which the caller releases.
SEC_RC SecIntIdxDSSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, char type,
                          const char16_t* prefix, const char16_t* name, DSSObjectElement** out_chain,
                          RDB_MEM_HANDLE* out_heap);

// The stored wide text of a FADS object as it is, in *out_heap (the caller releases it).
SEC_RC SecIntGetFADSString(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* prefix,
                           const char16_t* name, std::span<char16_t> description, char16_t** out_data,
                           uint32_t* out_length, RDB_MEM_HANDLE* out_heap);

// Creates a FADS object from wide text as it is.
SEC_RC SecIntCreateFADSObject(QX7HostThreadBlock* thread, SECProcessBlock* process, const char16_t* prefix,
                              const char16_t* name, const char16_t* data, uint32_t length,
                              const char16_t* updated_by, const char16_t* description);

#endif  // QX7SEC_DIRECTORY_SECCDSSO_H_
