// The handle table: 32 entries in the process block through which callers hold tokens and open
// ACDs, ACLs, FADS and roles; the one test of a handle (HandleEntry) and its validation inside
// an operation (ValidHandle, ValidateHandle, ValidateToken, CheckToken); the handle trace; and
// the holders that close a handle or free an entry when the operation that took it fails.
//
// Invariants of the table (all of it is changed only under the component gate):
//  1. An entry is in use exactly while its kind is non-zero. Its handle value is
//     kind | sequence << 8 | index << 16, and `index` is the entry's own position.
//  2. The sequence rises by one (modulo 256) on every allocation and stays when the entry is
//     freed, so a value handed out before the entry was freed no longer validates.
//  3. The parent of an entry in use is -1 or another entry in use. Parents are allocated before
//     their children and freed after them, so the parent links form a forest.
//  4. An entry whose parent is -1 or a token owns its heap and closes it when freed; any other
//     entry shares its parent's heap and never closes it.
//  5. A freed entry has parent -1, no data and no heap.
#ifndef QX7SEC_COMPONENT_SECCHTBL_H_
#define QX7SEC_COMPONENT_SECCHTBL_H_

#include <cstdint>

#include "component/frame.h"
#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"

namespace qx7sec {

inline constexpr int16_t kNoParent = -1;

// The value of an entry's handle, and the parts of a handle value.
inline constexpr SEC_Handle HandleValue(const SECHandleEntry& entry) {
  return uint32_t{entry.kind} | uint32_t{entry.sequence} << 8 | uint32_t{entry.index} << 16;
}
inline constexpr uint8_t HandleKind(SEC_Handle handle) { return static_cast<uint8_t>(handle & 0xFFu); }
// Bits 16..31 read as a signed 16-bit number: a forged handle may name a negative index.
inline constexpr int16_t HandleIndex(SEC_Handle handle) { return static_cast<int16_t>(handle >> 16); }

// The one test of a handle: the entry in use of `kind` that `handle` names with its current
// sequence, or null. SecIntValidateHandle reports around it; a path that must answer without a
// frame of its own (a cached check's token) calls it bare, so both accept the same handles.
inline SECHandleEntry* HandleEntry(SECProcessBlock& process, uint8_t kind, SEC_Handle handle) {
  const int16_t index = HandleIndex(handle);
  if (index < 0 || index >= SEC_HANDLE_TABLE_SIZE) return nullptr;
  SECHandleEntry& entry = process.handles[index];
  // A free entry never validates, whatever kind is asked for.
  if (entry.kind == 0 || entry.kind != kind || HandleValue(entry) != handle) return nullptr;
  return &entry;
}

}  // namespace qx7sec

// Takes the first free entry for a handle of `kind` opened under the entry `parent` (-1: none),
// gives it its heap (a new one, or the parent's when the parent is not a token), raises its
// sequence and hands it out in *out_entry; the caller stores its data pointer in it. Failures:
// class 2, SECERR_NO_HANDLE_AVAIL, "No table handle available in Security Component"; class 4
// "SecIntHeapOpen failed" (the entry stays free); class 2 SECERR_INVALID_PARM for kind 0 and
// SECERR_INVALID_HANDLE for a parent that is not an entry in use.
SEC_RC SecIntAllocHandleTableEntry(QX7HostThreadBlock* thread, SECProcessBlock* process, uint8_t kind,
                                   int16_t parent, SECHandleEntry** out_entry);

// Succeeds (class 1) when `handle` names an entry in use of `kind` with the current sequence, and
// hands out the entry and its data pointer where asked. Otherwise class 3, SECERR_INVALID_HANDLE,
// empty message; the caller reports it again with its own text.
SEC_RC SecIntValidateHandle(QX7HostThreadBlock* thread, SECProcessBlock* process, uint8_t kind,
                            SEC_Handle handle, SECHandleEntry** out_entry, void** out_data);

// Frees `entry` (null: nothing) and, first, every entry opened under it, depth first; closes the
// heap it owns. The sequence and index stay. Passes on only what the heap close returns.
SEC_RC SecIntDeallocHandleTableEntry(QX7HostThreadBlock* thread, SECProcessBlock* process,
                                     SECHandleEntry* entry);

// Under trace bit 5 only: "<kind name> handle <handle as %#.8x> allocated" (`allocated` non-zero)
// or "... deallocated" (0), sent as an "SL06" trace point. Always succeeds. Internal frame, under
// the trace's source name, as the other traces.
SEC_RC SecIntTraceHandle(QX7HostThreadBlock* thread, SECProcessBlock* process, uint32_t handle,
                         uint32_t allocated);

namespace qx7sec {

// A handle that validated: its entry in the table and the data its opener stored there (which
// an opener that failed half-way may have left null).
template <class Data>
struct ValidHandle {
  SECHandleEntry* entry = nullptr;
  Data* data = nullptr;
};

// The validation of a handle inside an operation: SecIntValidateHandle for `kind`, its failure
// reported as class 4 with its code and `failure`. Returns 0 or the code it reported; `out` is
// written only on success. Use the three below.
template <class Data>
Reported ValidateAs(Frame& f, uint8_t kind, SEC_Handle handle, const char* failure, ValidHandle<Data>* out) {
  void* data = nullptr;
  if (const SEC_RC rc = SecIntValidateHandle(f.thread(), f.process(), kind, handle, &out->entry, &data);
      rc != 0) {
    return f.CalleeFailed(rc, failure);
  }
  out->data = static_cast<Data*>(data);
  return f.Done();
}

// An open handle of `kind`; a failure reads "Security Handle validation failed".
template <class Data>
Reported ValidateHandle(Frame& f, uint8_t kind, SEC_Handle handle, ValidHandle<Data>* out) {
  return ValidateAs(f, kind, handle, "Security Handle validation failed", out);
}

// A token handle; a failure reads "Access Token validation failed". The privileged token is no
// handle and fails here.
template <class Data = void>
Reported ValidateToken(Frame& f, SEC_Token token, ValidHandle<Data>* out) {
  return ValidateAs(f, SEC_HANDLE_TOKEN, token, "Access Token validation failed", out);
}

// The token check that opens a public operation: the privileged token passes, handing out
// nothing; any other token must validate (ValidateToken).
template <class Data = void>
Reported CheckToken(Frame& f, SEC_Token token, ValidHandle<Data>* out) {
  if (token == SEC_PRIVILEGED_TOKEN) return f.Done();
  return ValidateToken(f, token, out);
}
inline Reported CheckToken(Frame& f, SEC_Token token) {
  ValidHandle<void> ignored;
  return CheckToken(f, token, &ignored);
}

// The name the handle trace prints for a handle kind: "TOKEN", "FADS", "ACL", "ACD", "ROLE", and
// "Unknown" for any other kind.
const char* HandleKindName(uint32_t kind);

// A handle that an operation opened (through the function vector) and closes through
// SecCloseHandle, also through the vector, when the holder goes out of scope, unless it was
// released to the caller first.
class HeldHandle {
 public:
  explicit HeldHandle(Frame& frame) : frame_(frame) {}
  HeldHandle(const HeldHandle&) = delete;
  HeldHandle& operator=(const HeldHandle&) = delete;
  ~HeldHandle() { Close(); }

  // The variable for the open operation's out handle; a handle held before is closed first.
  SEC_Handle* Receive();
  SEC_Handle get() const { return handle_; }
  // Hands the handle over: it is no longer closed here.
  SEC_Handle Release();

 private:
  void Close();

  Frame& frame_;
  SEC_Handle handle_ = 0;
};

// A table entry that an opener allocated and frees again (with its subtree and heap) when the
// holder goes out of scope, unless it was handed out first.
class HeldTableEntry {
 public:
  explicit HeldTableEntry(Frame& frame) : frame_(frame) {}
  HeldTableEntry(const HeldTableEntry&) = delete;
  HeldTableEntry& operator=(const HeldTableEntry&) = delete;
  ~HeldTableEntry() { Free(); }

  // SecIntAllocHandleTableEntry's code; the caller reports a failure as its step says.
  SEC_RC Allocate(uint8_t kind, int16_t parent);
  SECHandleEntry* get() const { return entry_; }
  // Hands the entry over and returns its handle value; it is no longer freed here.
  SEC_Handle Release();

 private:
  void Free();

  Frame& frame_;
  SECHandleEntry* entry_ = nullptr;
};

}  // namespace qx7sec

#endif  // QX7SEC_COMPONENT_SECCHTBL_H_
