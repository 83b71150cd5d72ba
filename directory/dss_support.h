// What the directory-record operations share: calling a directory service by its slot with the
// retry rule, its result turned into the frame's outcome in one place; bounded copies into fixed
// fields, keys that are refused rather than cut, search and delete patterns, and the owner split
// of ACL records.
//
// Used only inside operations that hold the component gate.
#ifndef QX7SEC_DIRECTORY_DSS_SUPPORT_H_
#define QX7SEC_DIRECTORY_DSS_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "component/frame.h"
#include "component/seccutil.h"
#include "component/wide_text.h"
#include "qx7sec/directory.h"

namespace qx7sec::dss {

// ---- Calling the directory ----

// The function type of each directory service the records are kept through, by slot (declared
// only, for SlotFn), so that a slot is only ever called as what it holds.
DSS_CreObjFn SlotType(std::integral_constant<int, DSS_SLOT_CRE_OBJ>);
DSS_UpdObjFn SlotType(std::integral_constant<int, DSS_SLOT_UPD_OBJ>);
DSS_DelObjFn SlotType(std::integral_constant<int, DSS_SLOT_DEL_OBJ>);
DSS_GetObjFn SlotType(std::integral_constant<int, DSS_SLOT_GET_OBJ>);
DSS_IdxObjFn SlotType(std::integral_constant<int, DSS_SLOT_IDX_OBJ>);
DSS_CreSecFn SlotType(std::integral_constant<int, DSS_SLOT_CRE_SEC>);
DSS_UpdSecFn SlotType(std::integral_constant<int, DSS_SLOT_UPD_SEC>);
DSS_DelSecFn SlotType(std::integral_constant<int, DSS_SLOT_DEL_SEC>);
DSS_GetSecFn SlotType(std::integral_constant<int, DSS_SLOT_GET_SEC>);
DSS_IdxSecFn SlotType(std::integral_constant<int, DSS_SLOT_IDX_SEC>);
DSS_ApplyFn SlotType(std::integral_constant<int, DSS_SLOT_APPLY>);
template <int Slot>
using SlotFn = decltype(SlotType(std::integral_constant<int, Slot>{}));

// What a call answers when the host has no directory, or no service in the slot: none of the
// directory's codes, so that it never reads as success or as a record missing or taken (Outcome
// makes it class 2 with code -1).
inline constexpr int32_t kNoService = -1;

void SleepMicroseconds(uint32_t microseconds);

// Repeats `call` while the directory answers a transient code (another writer holds the store),
// pausing a little longer after each try (capped), never spinning.
template <class Call>
int32_t CallWithRetry(Call&& call) {
  int32_t rc = call();
  for (uint32_t pause_us = 200; rc >= DSS_BUSY_FIRST && rc <= DSS_BUSY_LAST;) {
    SleepMicroseconds(pause_us);
    pause_us = pause_us < 50'000 ? pause_us * 2 : 50'000;
    rc = call();
  }
  return rc;
}

// The frame's outcome for a directory result: 0 stays success; 6001 is class 3 with
// SECERR_NOT_FOUND; 6002 class 3 with SECERR_ALREADY_EXISTS; any other code is class 2 with the
// directory's own code and an empty message, the code and `service` in the error area.
// Returns the code set.
Reported Outcome(Frame& frame, int32_t rc, const char* service);

// Calls the directory service in `Slot` with the retry rule: `call` is given the service and
// returns its code, and it runs again for each try, so that what it asks for on each try (a
// return heap, ReturnHeap::Receive) it gets afresh. Returns the directory's code, or kNoService
// when the host has none in the slot. For the caller that reads some code as no failure (nothing
// to delete, a record still to create); every other one takes Call.
template <int Slot, class Invoke>
int32_t CallCode(Invoke&& call) {
  const auto service = HostService<SlotFn<Slot>>(QX7_VEC_DIRECTORY, Slot);
  if (service == nullptr) return kNoService;
  return CallWithRetry([&] { return call(service); });
}

// The same call, its code made the frame's outcome by Outcome, with `service` the name the error
// area gives it (which need not be the slot's own). Returns 0 or the code set.
template <int Slot, class Invoke>
Reported Call(Frame& frame, const char* service, Invoke&& call) {
  return Outcome(frame, CallCode<Slot>(std::forward<Invoke>(call)), service);
}

// Keys are never cut: a cut key names another object's record (an ACL name of 200 characters
// cut to the 64 of the record's name field is the ACL of every object whose name begins alike).
// A key that does not fit where it goes is refused instead.

// Copies the terminated `key` into its fixed key field (terminator included). False, leaving the
// field untouched, when the key does not fit.
[[nodiscard]] bool CopyKey(std::span<char16_t> field, const char16_t* key);
template <std::size_t N>
[[nodiscard]] bool CopyKey(char16_t (&field)[N], const char16_t* key) {
  return CopyKey(std::span<char16_t>(field, N), key);
}

// Which key was refused: class 2 with SECERR_INVALID_PREFIX "Prefix too long",
// SECERR_INVALID_NAME "Name too long" or SECERR_INVALID_PARM "ACD identifier too long".
// Returns the code set.
enum class Key { kPrefix, kName, kACDIdentifier };
Reported RefuseKey(Frame& frame, Key key, Where where = Where::current());

// The longest key a pattern is made of: the longest key field of a security record (name and
// ACD identifier; the prefix field is shorter).
inline constexpr std::size_t kLongestKey = std::size(DSSSecurityBlock{}.name) - 1;
static_assert(std::size(DSSSecurityBlock{}.acd_id) - 1 <= kLongestKey &&
              std::size(DSSSecurityBlock{}.prefix) - 1 <= kLongestKey);
// Room for the pattern of the longest key with every character escaped, and a terminator.
inline constexpr std::size_t kPatternCapacity = 2 * kLongestKey + 1;
using Pattern = char16_t[kPatternCapacity];

// The one rule by which a key becomes a directory pattern, for searches and deletes alike: an
// empty key or the key "%" is the wildcard "any"; every other key matches only itself, each of
// the directory's pattern characters ('_', '%', '?') escaped. False (the pattern empty) for a
// key longer than kLongestKey.
[[nodiscard]] bool KeyPattern(const char16_t* key, Pattern& pattern);

// Splits an ACL owner at its first '\': domain before, user after; without '\' all is user.
// Returns false, leaving the fields untouched, when a part does not fit its field or when a '\'
// is followed by no user (such an owner would be read back as nobody).
bool SplitOwner(const char16_t* owner, DSSSecurityBlock& block);
// Rebuilds the owner from a record: the user alone when the domain is empty, else
// "domain\user"; empty when the user is empty. False when it does not fit `owner`.
bool JoinOwner(const DSSSecurityBlock& block, std::span<char16_t> owner);

// ---- Request blocks ----

// Put type and keys into a block; a key longer than its field is refused (RefuseKey, reported at
// `where`). The security block's fourth key is "*". Return 0 or the code set.
Reported FillKeys(Frame& frame, DSSSecurityBlock& block, char type, const char16_t* prefix,
                  const char16_t* name, const char16_t* acd_id, Where where = Where::current());
Reported FillKeys(Frame& frame, DSSObjectBlock& block, char type, const char16_t* prefix,
                  const char16_t* name, Where where = Where::current());

// Converts `root` to its portable string on `temporary` (opened here unless it is open already,
// so that the blocks of one batch share it) and makes it the block's
// data: as it is for a security record, widened character by character for an object. For an
// ACL tree the owner of the body is split into the security block. Return 0 or the code set.
Reported PutData(Frame& frame, DSSSecurityBlock& block, TemporaryHeap& temporary, const void* root,
                 const char* struct_id, const char* requester);
Reported PutData(Frame& frame, DSSObjectBlock& block, TemporaryHeap& temporary, const void* root,
                 const char* struct_id, const char* requester);

// True when the structure identifier names an ACL tree ("ACL 1.0 ").
bool IsACLTree(const char* struct_id);
// True when a record read from the directory holds a tree of `struct_id` (its data begins with
// that identifier). A record's kind is told by its data, never by its key alone.
bool HoldsTree(const DSSSecurityBlock& record, const char* struct_id);

// Reads the record of the block's key into the block, its data into `returned`: with
// `out_generation`, through slot 94 with the record's generation (the read that a later write is
// checked against), else through the kind's own get. A failure is the frame's outcome (Outcome).
Reported Get(Frame& frame, DSSObjectBlock& block, ReturnHeap& returned, uint64_t* out_generation);
Reported Get(Frame& frame, DSSSecurityBlock& block, ReturnHeap& returned, uint64_t* out_generation);

// Rewrites the record of the block's key through slot 94, expecting it to hold `generation` (the
// one its writer read); the new generation lands in *out_generation when asked. A failure is the
// frame's outcome (Outcome, under "DSS_UpdObj"), a newer record included (6003).
Reported UpdateAtGeneration(Frame& frame, DSSObjectBlock& block, uint64_t generation,
                            uint64_t* out_generation);
Reported UpdateAtGeneration(Frame& frame, DSSSecurityBlock& block, uint64_t generation,
                            uint64_t* out_generation);

// Calls slot 94 (several operations in one transaction) with the retry rule. The return heap of
// its gets lands in `returned`. Returns the directory's code; *failed the failing operation.
int32_t Apply(DSSOperation* operations, uint32_t count, uint32_t* failed, ReturnHeap& returned);

}  // namespace qx7sec::dss

#endif  // QX7SEC_DIRECTORY_DSS_SUPPORT_H_
