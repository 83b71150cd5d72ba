// Shared helpers of the directory-record operations. See dss_support.h.
#include "directory/dss_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "component/trees.h"
#include "directory/seccdsss.h"

namespace qx7sec::dss {

void SleepMicroseconds(uint32_t microseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

// In the default branch rc goes in twice: narrowed to 16 bits as the outcome code, and whole for
// the error area. kNoService (-1) narrows to -1.
Reported Outcome(Frame& frame, int32_t rc, const char* service) {
  switch (rc) {
    case DSS_OK:
      return frame.Done();
    case DSS_NOT_FOUND:
      return frame.Result(SECERR_NOT_FOUND);
    case DSS_EXISTS:
      return frame.Result(SECERR_ALREADY_EXISTS);
    default:
      return frame.HostFailed(static_cast<int16_t>(rc), service, rc, "");
  }
}

// The test is >= because the terminator needs a slot: a 64-element field takes at most 63
// characters. Nothing is written before the check, so a refused key leaves the field as it was.
bool CopyKey(std::span<char16_t> field, const char16_t* key) {
  const std::u16string_view text = View(key);
  if (text.size() >= field.size()) return false;
  std::copy(text.begin(), text.end(), field.begin());
  field[text.size()] = u'\0';
  return true;
}

// The ACD identifier case breaks out to the shared failure after the switch. That failure also
// answers any Key value outside the three.
Reported RefuseKey(Frame& frame, Key key, Where where) {
  switch (key) {
    case Key::kPrefix:
      return frame.Fail(SECERR_INVALID_PREFIX, "Prefix too long", where);
    case Key::kName:
      return frame.Fail(SECERR_INVALID_NAME, "Name too long", where);
    case Key::kACDIdentifier:
      break;
  }
  return frame.Fail(SECERR_INVALID_PARM, "ACD identifier too long", where);
}

// Example: "a_b" becomes "a?_b", and "" or "%" becomes "%". Each character takes at most two
// slots, so kLongestKey characters plus the terminator fit in kPatternCapacity.
bool KeyPattern(const char16_t* key, Pattern& pattern) {
  std::u16string_view text = View(key);
  // Cleared first so that a refused key leaves an empty pattern.
  pattern[0] = u'\0';
  // The length is checked before "%" is collapsed, and against the raw key rather than the escaped
  // result.
  if (text.size() > kLongestKey) return false;
  // A lone "%" is the wildcard, not a literal percent; it would otherwise be escaped to "?%".
  if (text == u"%") text = {};
  std::size_t out = 0;
  if (text.empty()) pattern[out++] = u'%';
  for (char16_t c : text) {
    if (c == u'_' || c == u'%' || c == u'?') pattern[out++] = u'?';
    pattern[out++] = c;
  }
  pattern[out] = u'\0';
  return true;
}

// Only the first backslash splits: "DOM\alice" gives domain "DOM" and user "alice", "A\B\C" gives
// user "B\C", and "alice" gives an empty domain. Every check runs before the first write, so a
// refused owner leaves the block untouched.
bool SplitOwner(const char16_t* owner, DSSSecurityBlock& block) {
  const std::u16string_view text = View(owner);
  const std::size_t slash = text.find(u'\\');
  const std::u16string_view domain =
      slash == std::u16string_view::npos ? std::u16string_view() : text.substr(0, slash);
  const std::u16string_view user = slash == std::u16string_view::npos ? text : text.substr(slash + 1);
  // Each part needs one slot left for its terminator, as in CopyKey.
  if (domain.size() >= std::size(block.owner_domain) || user.size() >= std::size(block.owner_user)) {
    return false;
  }
  // An owner is read back only with its user: "DOM\" would come back empty, an owner nobody is.
  if (slash != std::u16string_view::npos && user.empty()) return false;
  // Zero-filling both fields first means the copies below need no explicit terminator and no
  // earlier owner's characters trail after them.
  std::fill(std::begin(block.owner_domain), std::end(block.owner_domain), u'\0');
  std::fill(std::begin(block.owner_user), std::end(block.owner_user), u'\0');
  std::copy(domain.begin(), domain.end(), block.owner_domain);
  std::copy(user.begin(), user.end(), block.owner_user);
  return true;
}

// Each field is read up to its first NUL, or to its full length if it has none. Example: domain
// "DOM" and user "alice" need 3 + 1 + 5 = 9 characters, so owner must hold at least 10 for the
// terminator.
bool JoinOwner(const DSSSecurityBlock& block, std::span<char16_t> owner) {
  // An empty span has no room even for the terminator.
  if (owner.empty()) return false;
  const std::u16string_view domain(
      block.owner_domain, std::find(std::begin(block.owner_domain), std::end(block.owner_domain), u'\0'));
  const std::u16string_view user(block.owner_user,
                                 std::find(std::begin(block.owner_user), std::end(block.owner_user), u'\0'));
  std::size_t out = 0;
  // With an empty user the result is the empty string, even when a domain is stored.
  if (!user.empty()) {
    const std::size_t needed = user.size() + (domain.empty() ? 0 : domain.size() + 1);
    if (needed >= owner.size()) return false;
    if (!domain.empty()) {
      std::copy(domain.begin(), domain.end(), owner.begin());
      out = domain.size();
      owner[out++] = u'\\';
    }
    std::copy(user.begin(), user.end(), owner.begin() + static_cast<std::ptrdiff_t>(out));
    out += user.size();
  }
  owner[out] = u'\0';
  return true;
}

Reported FillKeys(Frame& frame, DSSSecurityBlock& block, char type, const char16_t* prefix,
                  const char16_t* name, const char16_t* acd_id, Where where) {
  block.type = type;
  if (!CopyKey(block.prefix, prefix)) return RefuseKey(frame, Key::kPrefix, where);
  if (!CopyKey(block.name, name)) return RefuseKey(frame, Key::kName, where);
  if (!CopyKey(block.acd_id, acd_id)) return RefuseKey(frame, Key::kACDIdentifier, where);
  CopyWide(block.key4, u"*");
  return frame.Done();
}

Reported FillKeys(Frame& frame, DSSObjectBlock& block, char type, const char16_t* prefix,
                  const char16_t* name, Where where) {
  block.type = type;
  if (!CopyKey(block.prefix, prefix)) return RefuseKey(frame, Key::kPrefix, where);
  if (!CopyKey(block.name, name)) return RefuseKey(frame, Key::kName, where);
  return frame.Done();
}

// The fixed eight-byte compare needs struct_id to point to at least eight readable bytes.
bool IsACLTree(const char* struct_id) {
  return struct_id != nullptr && std::memcmp(struct_id, kACLStructId, 8) == 0;
}

// The length is checked before the compare so that data shorter than an identifier is never read
// past its end.
bool HoldsTree(const DSSSecurityBlock& record, const char* struct_id) {
  return record.data != nullptr && record.data_length >= QX7_STRUCT_ID_LENGTH &&
         std::memcmp(record.data, struct_id, QX7_STRUCT_ID_LENGTH) == 0;
}

Reported PutData(Frame& f, DSSSecurityBlock& block, TemporaryHeap& temporary, const void* root,
                 const char* struct_id, const char* requester) {
  // One heap serves every block of a batch: opening it again would free the data of the others.
  if (temporary.get() == nullptr && temporary.Open() != 0) {
    return f.CalleeFailed(f.outcome_code(), "SecIntHeapOpen failed");
  }
  char* text = nullptr;
  uint32_t length = 0;
  const SEC_RC rc = SecIntStructToPortString(f.thread(), f.process(), requester, temporary.get(), struct_id,
                                             root, &text, &length);
  if (rc != 0) return f.CalleeFailed(rc, "SecIntStructToPortString failed");
  block.data = text;
  block.data_length = length;
  // The root is read as an ACL body only once the identifier says it is one.
  if (IsACLTree(struct_id) && !SplitOwner(static_cast<const ACLBody*>(root)->owner, block)) {
    return f.Fail(SECERR_INVALID_OWNER, "Invalid owner");
  }
  return f.Done();
}

Reported PutData(Frame& f, DSSObjectBlock& block, TemporaryHeap& temporary, const void* root,
                 const char* struct_id, const char* requester) {
  // One heap serves every block of a batch: opening it again would free the data of the others.
  if (temporary.get() == nullptr && temporary.Open() != 0) {
    return f.CalleeFailed(f.outcome_code(), "SecIntHeapOpen failed");
  }
  char* text = nullptr;
  uint32_t length = 0;
  SEC_RC rc = SecIntStructToPortString(f.thread(), f.process(), requester, temporary.get(), struct_id, root,
                                       &text, &length);
  if (rc != 0) return f.CalleeFailed(rc, "SecIntStructToPortString failed");
  char16_t* wide = nullptr;
  // Only the object record's data is widened; the security record keeps the portable string as
  // converted.
  rc = HeapAllocate(f, temporary.get(), requester, &wide, 2 * length);
  if (rc != 0) return f.CalleeFailed(rc, "SecIntHeapAlloc failed");
  // With no conversion service in the slot, host_rc is -1, which is reported as a failed host
  // call.
  auto widen = HostService<ENVX_CharToWcharFn>(QX7_VEC_ENV, ENV_SLOT_CHAR_TO_WCHAR);
  const int32_t host_rc = widen != nullptr
                              ? widen(f.thread(), QX7_CODE_PAGE_DEFAULT, QX7_CONVERT_OPTION, text,
                                      static_cast<int32_t>(length), wide, 2 * length, nullptr)
                              : -1;
  if (host_rc != 0) {
    f.NoteHostFailure("ENVX_CHAR_TO_WCHAR_DB", host_rc);
    return f.CalleeFailed(static_cast<int16_t>(host_rc), "ENVX_CHAR_TO_WCHAR_DB failed");
  }
  block.data = wide;
  // data_length stays the portable string's length, since the widening is character by character.
  block.data_length = length;
  return f.Done();
}

namespace {

// Single-operation templates for the generation-bearing read. UpdateBlock reuses them, changing
// only the action and the generation.
DSSOperation GetOperation(DSSObjectBlock& block) {
  return {DSS_OP_GET, DSS_KIND_OBJECT, &block, nullptr, {}, 0, nullptr, nullptr};
}
DSSOperation GetOperation(DSSSecurityBlock& block) {
  return {DSS_OP_GET, DSS_KIND_SECURITY, nullptr, &block, {}, 0, nullptr, nullptr};
}
// The kind's own get, which reads no generation.
Reported PlainGet(Frame& f, DSSObjectBlock& block, ReturnHeap& returned) {
  return Call<DSS_SLOT_GET_OBJ>(f, "DSS_GetObj", [&](auto get) { return get(&block, returned.Receive()); });
}
Reported PlainGet(Frame& f, DSSSecurityBlock& block, ReturnHeap& returned) {
  return Call<DSS_SLOT_GET_SEC>(f, "DSS_GetSec", [&](auto get) { return get(&block, returned.Receive()); });
}

template <class Block>
Reported GetBlock(Frame& f, Block& block, ReturnHeap& returned, uint64_t* out_generation) {
  // Without a generation wanted, the kind's own get slot is used. With one, the read goes through
  // Apply as a one-operation transaction, because only the operation carries the generation back.
  if (out_generation == nullptr) return PlainGet(f, block, returned);
  DSSOperation get = GetOperation(block);
  uint32_t failed = 0;
  // Failures here are named "DSS_Apply" in the error area.
  if (const int32_t rc = Apply(&get, 1, &failed, returned); rc != 0) return Outcome(f, rc, "DSS_Apply");
  *out_generation = get.generation;
  return f.Done();
}

template <class Block>
Reported UpdateBlock(Frame& f, Block& block, uint64_t generation, uint64_t* out_generation) {
  DSSOperation update = GetOperation(block);
  update.action = DSS_OP_UPDATE;
  update.generation = generation;
  uint32_t failed = 0;
  ReturnHeap returned(f);
  if (const int32_t rc = Apply(&update, 1, &failed, returned); rc != 0) return Outcome(f, rc, "DSS_UpdObj");
  // After Apply the operation's generation field holds the record's new generation.
  if (out_generation != nullptr) *out_generation = update.generation;
  return f.Done();
}

}  // namespace

Reported UpdateAtGeneration(Frame& frame, DSSObjectBlock& block, uint64_t generation,
                            uint64_t* out_generation) {
  return UpdateBlock(frame, block, generation, out_generation);
}

Reported UpdateAtGeneration(Frame& frame, DSSSecurityBlock& block, uint64_t generation,
                            uint64_t* out_generation) {
  return UpdateBlock(frame, block, generation, out_generation);
}

Reported Get(Frame& frame, DSSObjectBlock& block, ReturnHeap& returned, uint64_t* out_generation) {
  return GetBlock(frame, block, returned, out_generation);
}

Reported Get(Frame& frame, DSSSecurityBlock& block, ReturnHeap& returned, uint64_t* out_generation) {
  return GetBlock(frame, block, returned, out_generation);
}

int32_t Apply(DSSOperation* operations, uint32_t count, uint32_t* failed, ReturnHeap& returned) {
  // The service sets *failed on every return; a host without one blames no operation.
  *failed = 0;
  // Each retry calls Receive again, so a retried transaction gets a fresh return heap.
  return CallCode<DSS_SLOT_APPLY>(
      [&](auto apply) { return apply(operations, count, failed, returned.Receive()); });
}

}  // namespace qx7sec::dss
