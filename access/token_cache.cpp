// A token's caches and their index. See token_cache.h for the invariants. Runs under the
// component gate, inside the hold of the operation that uses the token.
#include "access/token_cache.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "component/lists.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"
#include "component/wide_text.h"

namespace qx7sec {

void* HeapResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  // The host aligns to 16; a stricter request gets room to align within.
  constexpr std::size_t kHostAlignment = 16;
  const std::size_t extra = alignment > kHostAlignment ? alignment : 0;
  if (frame_ == nullptr || bytes > UINT32_MAX - extra) throw std::bad_alloc();
  void* memory = nullptr;
  const SEC_RC rc = SecIntHeapAlloc(frame_->thread(), frame_->process(), heap_, "TokenIndexes",
                                    static_cast<uint32_t>(bytes + extra), &memory);
  if (rc != 0) {
    last_failure_ = rc;
    throw std::bad_alloc();
  }
  if (extra == 0) return memory;
  std::size_t space = bytes + extra;
  return std::align(alignment, bytes, memory, space);
}

// A 32-bit hash of the key, seeded with the table's own address so that which names collide
// differs from one token (and process) to the next.
uint32_t ObjectTable::Hash(uint32_t prefix, uint32_t type, std::u16string_view name) const {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t h =
      reinterpret_cast<uintptr_t>(this) ^ (uint64_t{prefix} << 32 | uint64_t{type} << 16 | name.size());
  h *= kMultiplier;
  std::size_t k = 0;
  for (; k + 4 <= name.size(); k += 4) {
    uint64_t chunk;
    std::memcpy(&chunk, name.data() + k, sizeof chunk);
    h = (h ^ chunk) * kMultiplier;
    h ^= h >> 31;
  }
  for (; k < name.size(); ++k) h = (h ^ name[k]) * kMultiplier;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

bool ObjectTable::Matches(const Slot& slot, uint32_t hash, uint32_t prefix, uint32_t type,
                          std::u16string_view name) const {
  if (slot.tag != hash || slot.prefix != prefix || slot.type != type || slot.length != name.size()) {
    return false;
  }
  const std::size_t inline_part = std::min(name.size(), kInlineName);
  if (std::memcmp(slot.name, name.data(), inline_part * sizeof(char16_t)) != 0) return false;
  return name.size() <= kInlineName ||
         View(nodes_[slot.node - 1]->name).substr(kInlineName) == name.substr(kInlineName);
}

uint32_t ObjectTable::Find(uint32_t prefix, uint32_t type, std::u16string_view name, uint32_t* mask) const {
  if (nodes_.empty() || name.size() > kMaxName) return 0;
  const uint32_t hash = Hash(prefix, type, name);
  const uint32_t wrap = capacity_ - 1;
  for (uint32_t i = hash & wrap & ~(kSlotsPerLine - 1);; i = (i + 1) & wrap) {
    const Slot& slot = slots_[i];
    if (slot.node == 0) return 0;
    if (Matches(slot, hash, prefix, type, name)) {
      *mask = slot.mask;
      return slot.node;
    }
  }
}

void ObjectTable::Place(const Slot& slot, uint32_t position) {
  const uint32_t wrap = capacity_ - 1;
  uint32_t i = position & wrap & ~(kSlotsPerLine - 1);
  while (slots_[i].node != 0) i = (i + 1) & wrap;
  slots_[i] = slot;
}

SEC_RC ObjectTable::Insert(Frame& f, QX7Heap heap, HeapResource& memory, uint32_t prefix,
                           ObjectCacheNode* node) {
  const std::u16string_view name = View(node->name);
  if (name.size() > kMaxName || node->type > 0xFF || node->mask > 0xFF) return SECERR_INVALID_PARM;
  // Room in the node list first, so that a failure leaves the table as it was.
  {
    HeapResource::Use use(memory, f);
    try {
      if (nodes_.size() == nodes_.capacity()) {
        nodes_.reserve(std::max<std::size_t>(16, 2 * nodes_.capacity()));
      }
    } catch (const std::bad_alloc&) {
      return memory.last_failure() != 0 ? memory.last_failure()
                                        : static_cast<SEC_RC>(SECERR_HEAP_ALLOC_FAILED);
    }
  }
  const std::size_t count = nodes_.size() + 1;
  if (count * 5 > std::size_t{capacity_} * 4) {
    // At most 4/5 full keeps the probe runs short; the old array stays on the heap.
    const uint32_t capacity = capacity_ == 0 ? 16 : 2 * capacity_;
    if (capacity > (UINT32_MAX - kLine) / sizeof(Slot)) return SECERR_HEAP_ALLOC_FAILED;
    void* raw = nullptr;
    if (const SEC_RC rc = SecIntHeapAlloc(f.thread(), f.process(), heap, "SecGetAccessMask",
                                          capacity * uint32_t{sizeof(Slot)} + uint32_t{kLine}, &raw);
        rc != 0) {
      return rc;
    }
    std::size_t space = std::size_t{capacity} * sizeof(Slot) + kLine;
    Slot* grown = static_cast<Slot*>(std::align(kLine, std::size_t{capacity} * sizeof(Slot), raw, space));
    Slot* old = slots_;
    const uint32_t old_capacity = capacity_;
    slots_ = grown;
    capacity_ = capacity;
    for (uint32_t k = 0; k < old_capacity; ++k) {
      // A slot keeps the whole hash that places it: growing reads no node.
      if (old[k].node != 0) Place(old[k], old[k].tag);
    }
  }
  nodes_.push_back(node);  // the room was reserved above
  const uint32_t hash = Hash(prefix, node->type, name);
  Slot slot{};
  slot.tag = hash;
  slot.prefix = prefix;
  slot.node = static_cast<uint32_t>(nodes_.size());
  slot.mask = static_cast<uint8_t>(node->mask);
  slot.type = static_cast<uint8_t>(node->type);
  slot.length = static_cast<uint16_t>(name.size());
  std::memcpy(slot.name, name.data(), std::min(name.size(), kInlineName) * sizeof(char16_t));
  Place(slot, hash);
  return 0;
}

void ObjectTable::Clear() {
  if (!nodes_.empty()) std::memset(static_cast<void*>(slots_), 0, std::size_t{capacity_} * sizeof(Slot));
  nodes_.clear();
}

TokenIndexes::TokenIndexes(QX7Heap token_heap)
    : memory(token_heap), heap(token_heap), prefixes(&memory), objects(&memory), acds(&memory) {}

namespace {

// The one cost a current cache pays for following the directory: a load and a compare.
TokenData* CurrentCaches(const SECProcessBlock* process, TokenData* token) {
  if (token->indexes != nullptr && token->indexes->epoch != process->cache_epoch) [[unlikely]] {
    FlushTokenCaches(*token);
    token->indexes->epoch = process->cache_epoch;
  }
  return token;
}

}  // namespace

TokenData* ValidTokenData(SECProcessBlock* process, SEC_Token token, SECHandleEntry** out_entry) {
  SECHandleEntry* entry = HandleEntry(*process, SEC_HANDLE_TOKEN, token);
  // A token entry without data is refused by TokenFromHandle, in a frame.
  if (entry == nullptr || entry->data == nullptr) return nullptr;
  *out_entry = entry;
  return CurrentCaches(process, static_cast<TokenData*>(entry->data));
}

Reported TokenFromHandle(Frame& f, SEC_Token token, SECHandleEntry** out_entry, TokenData** out_data) {
  // Every cached check validates its token, so a valid one is recognized here by the very test
  // SecIntValidateHandle makes (HandleEntry), without the cost of its frame. Its frame shows only
  // in a report of its success (trace bit 1), so it runs then, and whenever the handle does not
  // validate, for its trace and report of the failure.
  if (!f.Traces(SEC_TRACE_EXIT)) {
    if (TokenData* data = ValidTokenData(f.process(), token, out_entry)) {
      *out_data = data;
      return f.Done();
    }
  }
  ValidHandle<TokenData> valid;
  if (const Reported rc = ValidateToken(f, token, &valid)) return rc;
  // A token entry gets its data before its handle is handed out; one without is not a token.
  if (valid.data == nullptr) return f.Fail(SECERR_INVALID_HANDLE, "missing work area");
  *out_entry = valid.entry;
  *out_data = CurrentCaches(f.process(), valid.data);
  return f.Done();
}

SEC_RC CreateTokenIndexes(Frame& f, QX7Heap heap, TokenData& token) {
  TokenIndexes* memory = nullptr;
  if (const SEC_RC rc = HeapAllocate(f, heap, "SecCreateToken", &memory); rc != 0) return rc;
  token.indexes = new (memory) TokenIndexes(heap);
  token.indexes->epoch = f.process()->cache_epoch;
  return 0;
}

bool FindCachedPrefix(const TokenData& token, std::u16string_view prefix, CachedPrefix* out) {
  const auto& index = token.indexes->prefixes;
  const auto found = index.find(prefix);
  if (found == index.end()) return false;
  *out = found->second;
  return true;
}

bool FindCachedObject(const TokenData& token, const CachedPrefix& prefix, uint32_t type,
                      std::u16string_view name, SEC_AccessMask* mask, const ObjectCacheNode** node) {
  const ObjectTable& objects = token.indexes->objects;
  const uint32_t place = objects.Find(prefix.ordinal, type, name, mask);
  if (place == 0) return false;
  if (node != nullptr) *node = objects.Node(place);
  return true;
}

ACDEntry* FindACDEntry(const TokenData& token, std::u16string_view acd_name) {
  const auto& index = token.indexes->acds;
  const auto found = index.find(acd_name);
  return found != index.end() ? found->second : nullptr;
}

namespace {

// Adds to an index; the list is linked only after this succeeded, so a failure leaves both as
// they were.
template <class Map, class Key, class Value>
SEC_RC Index(Frame& f, TokenIndexes& indexes, Map& map, const Key& key, const Value& value) {
  HeapResource::Use use(indexes.memory, f);
  try {
    map.insert_or_assign(key, value);
  } catch (const std::bad_alloc&) {
    const SEC_RC rc = indexes.memory.last_failure();
    return rc != 0 ? rc : static_cast<SEC_RC>(SECERR_HEAP_ALLOC_FAILED);
  }
  return 0;
}

}  // namespace

SEC_RC LinkPrefix(Frame& f, TokenData& token, PrefixCacheNode* node, CachedPrefix* out) {
  TokenIndexes& indexes = *token.indexes;
  const CachedPrefix cached{node, indexes.next_ordinal};
  if (const SEC_RC rc = Index(f, indexes, indexes.prefixes, View(node->prefix), cached); rc != 0) {
    return rc;
  }
  ++indexes.next_ordinal;
  SecIntLLInsertAfter<PrefixCacheNode>(&token.prefixes, node, nullptr);
  *out = cached;
  return 0;
}

SEC_RC LinkObject(Frame& f, TokenData& token, const CachedPrefix& prefix, ObjectCacheNode* node) {
  TokenIndexes& indexes = *token.indexes;
  if (const SEC_RC rc = indexes.objects.Insert(f, indexes.heap, indexes.memory, prefix.ordinal, node);
      rc != 0) {
    return rc;
  }
  SecIntLLInsertAfter<ObjectCacheNode>(&prefix.node->objects, node, nullptr);
  return 0;
}

SEC_RC LinkACDEntry(Frame& f, TokenData& token, ACDEntry* entry) {
  TokenIndexes& indexes = *token.indexes;
  if (const SEC_RC rc = Index(f, indexes, indexes.acds, View(entry->acd_name), entry); rc != 0) return rc;
  SecIntLLInsertBefore<ACDEntry>(&token.acds, entry, nullptr);
  return 0;
}

void UnlinkACDEntry(TokenData& token, ACDEntry* entry) {
  token.indexes->acds.erase(View(entry->acd_name));
  SecIntLLRemove(&token.acds, entry);
}

void FlushTokenCaches(TokenData& token) {
  token.acds = {};
  token.prefixes = {};
  token.indexes->acds.clear();
  token.indexes->prefixes.clear();
  token.indexes->objects.Clear();
}

}  // namespace qx7sec
