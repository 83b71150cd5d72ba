// A token's caches: the ACD entries (the roles and privileges it holds per ACD) and the mask
// cache (prefix nodes, each with its object nodes), kept as the token's lists, plus the index
// over them that lets a lookup answer without walking the lists.
//
// Invariants (all of this is used only under the component gate):
//  1. The lists are the record of what is cached and in which order: prefix nodes and object
//     nodes newest first, ACD entries in the order they were built.
//  2. The index holds exactly the nodes that are linked into the lists, no more and no fewer:
//     every link and unlink below changes both, and a flush empties both.
//  3. The index decides equality by code units. The host's wide compare that the list searches
//     use is ordinal and case-sensitive, so both agree on which node matches a key.
//  4. Index memory lies on the token's heap, like the nodes; nothing is freed before the token's
//     heap closes, so unlinked nodes and dropped index memory stay until then.
//  5. The caches hold only what was read in the process's cache epoch that the token carries.
//     The epoch rises whenever the directory changed (any writer, any process: the change stamp
//     moved); TokenFromHandle empties the caches of a token whose epoch is older before anything
//     reads them, so a right revoked in the directory survives in no cache past the next call.
#ifndef QX7SEC_ACCESS_TOKEN_CACHE_H_
#define QX7SEC_ACCESS_TOKEN_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/access.h"
#include "component/frame.h"

namespace qx7sec {

// Memory on one host heap for the standard containers. Allocation goes through SecIntHeapAlloc
// on the thread of the frame bound with Use (a failure is reported there and surfaces here as
// std::bad_alloc); deallocation does nothing, the heap is freed as a whole.
class HeapResource final : public std::pmr::memory_resource {
 public:
  explicit HeapResource(QX7Heap heap) : heap_(heap) {}

  // Binds `frame` for the allocations of the current operation; unbinds when it ends.
  class Use {
   public:
    Use(HeapResource& resource, Frame& frame) : resource_(resource) { resource_.frame_ = &frame; }
    ~Use() { resource_.frame_ = nullptr; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    HeapResource& resource_;
  };

  // The code of the last failed allocation (0 when none failed).
  SEC_RC last_failure() const { return last_failure_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  QX7Heap heap_;
  Frame* frame_ = nullptr;
  SEC_RC last_failure_ = 0;
};

// The index of cached masks: (prefix, type, name) to the object node and its mask. Open
// addressing with linear probing over 32-byte slots that hold part of the key's hash, the
// prefix's ordinal, the mask and the first kInlineName code units of the name, so that a hit on a
// short name reads one slot and nothing else (not even the node list); a longer name also reads
// the rest of it from the node. Two slots fill a cache line and a probe starts at the first slot
// of a line, so that most lookups in a table too large for the processor's caches miss on one
// line only. A slot's mask is its node's: a cached mask never changes. Grows by doubling at 4/5
// load; a flush clears it for reuse. Its memory lies on the token's heap.
class ObjectTable {
 public:
  static constexpr std::size_t kInlineName = 8;
  // Longer names are not cached (no ACL has one).
  static constexpr std::size_t kMaxName = 0xFFFF;

  explicit ObjectTable(std::pmr::memory_resource* memory) : nodes_(memory) {}

  // The place of the key's node (its mask into *mask), or 0 when the table does not hold the key.
  uint32_t Find(uint32_t prefix, uint32_t type, std::u16string_view name, uint32_t* mask) const;
  // The node at a place that Find answered.
  const ObjectCacheNode* Node(uint32_t place) const { return nodes_[place - 1]; }
  // Adds a node whose key is not in the table. REQUIRES: its name is at most kMaxName long, its
  // type a character, its mask within 127, and `memory` (the heap of the constructor's resource)
  // bound to the frame. Returns 0, or SecIntHeapAlloc's code when the table could not grow (it is
  // then as it was).
  SEC_RC Insert(Frame& frame, QX7Heap heap, HeapResource& memory, uint32_t prefix, ObjectCacheNode* node);
  void Clear();
  std::size_t size() const { return nodes_.size(); }

 private:
  struct alignas(32) Slot {
    uint32_t tag;     // the key's hash, whose low bits place the slot
    uint32_t prefix;  // the prefix's ordinal
    uint32_t node;    // 1 + the node's place in nodes_; 0: free
    uint8_t mask;
    uint8_t type;
    uint16_t length;  // of the whole name
    char16_t name[kInlineName];
  };
  static_assert(sizeof(Slot) == 32);
  static constexpr std::size_t kLine = 64;
  static constexpr uint32_t kSlotsPerLine = kLine / sizeof(Slot);

  uint32_t Hash(uint32_t prefix, uint32_t type, std::u16string_view name) const;
  bool Matches(const Slot& slot, uint32_t hash, uint32_t prefix, uint32_t type,
               std::u16string_view name) const;
  // Puts the slot at the first free place from `position` on.
  void Place(const Slot& slot, uint32_t position);

  Slot* slots_ = nullptr;
  uint32_t capacity_ = 0;  // a power of two, or 0
  std::pmr::vector<const ObjectCacheNode*> nodes_;
};

// A prefix node of the mask cache and the ordinal that stands for it in the object table.
struct CachedPrefix {
  PrefixCacheNode* node = nullptr;
  uint32_t ordinal = 0;
};

// Constructed in place on the token's heap by CreateTokenIndexes and never destroyed: the heap
// goes with the token. Keys are views of the node strings, which live as long as the heap.
struct TokenIndexes {
  explicit TokenIndexes(QX7Heap heap);

  HeapResource memory;
  QX7Heap heap;
  std::pmr::unordered_map<std::u16string_view, CachedPrefix> prefixes;
  uint32_t next_ordinal = 1;
  ObjectTable objects;
  std::pmr::unordered_map<std::u16string_view, ACDEntry*> acds;
  uint64_t epoch = 0;  // the process's cache epoch the caches belong to
};

// The kept form of an object type character in an ObjectCacheNode.
inline uint32_t StoredType(char type) { return static_cast<unsigned char>(type); }

// Validates `token` as a token handle and hands out its entry and data, its caches emptied when
// they belong to an older cache epoch of the process. Failure: class 4 with the validation code,
// "Access Token validation failed".
Reported TokenFromHandle(Frame& frame, SEC_Token token, SECHandleEntry** out_entry, TokenData** out_data);

// The same test without a frame (HandleEntry, the test SecIntValidateHandle makes): the token's
// data (caches emptied as above) and its entry when `token` is a valid token handle of `process`
// whose entry has its data, else null; reports nothing.
TokenData* ValidTokenData(SECProcessBlock* process, SEC_Token token, SECHandleEntry** out_entry);

// Makes the token's (empty) indexes on `heap`, of the process's current cache epoch. Returns
// SecIntHeapAlloc's code.
SEC_RC CreateTokenIndexes(Frame& frame, QX7Heap heap, TokenData& token);

// Lookups: the linked node for the key, or null (for a prefix: false).
bool FindCachedPrefix(const TokenData& token, std::u16string_view prefix, CachedPrefix* out);
// Whether the token caches a mask for the object: the mask (from the index, without reading the
// node) into *mask, and the node into *node when `node` is not null.
bool FindCachedObject(const TokenData& token, const CachedPrefix& prefix, uint32_t type,
                      std::u16string_view name, SEC_AccessMask* mask, const ObjectCacheNode** node = nullptr);
ACDEntry* FindACDEntry(const TokenData& token, std::u16string_view acd_name);

// Links a new node at the head of the prefix list, at the head of the prefix's object list, or
// at the end of the ACD entry list, and indexes it. The node's strings must already be on the
// token's heap. Returns 0, or the code of the failed index allocation (already reported by
// SecIntHeapAlloc); the node then stays unlinked and the caches are as they were.
SEC_RC LinkPrefix(Frame& frame, TokenData& token, PrefixCacheNode* node, CachedPrefix* out);
SEC_RC LinkObject(Frame& frame, TokenData& token, const CachedPrefix& prefix, ObjectCacheNode* node);
SEC_RC LinkACDEntry(Frame& frame, TokenData& token, ACDEntry* entry);

// Unlinks an ACD entry from the list and the index (it stays on the heap).
void UnlinkACDEntry(TokenData& token, ACDEntry* entry);

// Empties the ACD entry list, the prefix cache list and the index together.
void FlushTokenCaches(TokenData& token);

}  // namespace qx7sec

#endif  // QX7SEC_ACCESS_TOKEN_CACHE_H_
