// A token's caches and their index. See token_cache.h for the invariants. Runs under the
// component gate, inside the hold of the operation that uses the token.
#include "access/token_cache.h"

#include <functional>
#include <memory>
#include <new>

#include "component/lists.h"
#include "component/secchtbl.h"
#include "component/seccutil.h"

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

std::size_t ObjectIndexHash::operator()(const ObjectIndexKey& key) const noexcept {
  std::size_t h = std::hash<std::u16string_view>{}(key.name);
  h ^= std::hash<const void*>{}(key.prefix) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= std::size_t{key.type} * 0xC2B2AE3D27D4EB4Full;
  return h;
}

TokenIndexes::TokenIndexes(QX7Heap heap) : memory(heap), prefixes(&memory), objects(&memory), acds(&memory) {}

std::u16string_view WideView(const char16_t* text) {
  return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

int16_t TokenFromHandle(Frame& f, SEC_Token token, SECHandleEntry** out_entry, TokenData** out_data) {
  // Every cached check validates its token, so a valid one is recognized here by the very test
  // SecIntValidateHandle makes, without the cost of its frame. Its frame shows only in a report
  // of its success (trace bit 1), so it runs then, and whenever the handle does not validate,
  // for its trace and report of the failure.
  if (!f.Traces(SEC_TRACE_EXIT)) {
    const int16_t index = HandleIndex(token);
    if (index >= 0 && index < SEC_HANDLE_TABLE_SIZE) {
      SECHandleEntry& entry = f.process()->handles[index];
      if (entry.kind == SEC_HANDLE_TOKEN && HandleValue(entry) == token && entry.data != nullptr) {
        *out_entry = &entry;
        *out_data = static_cast<TokenData*>(entry.data);
        return 0;
      }
    }
  }
  void* data = nullptr;
  if (const SEC_RC rc =
          SecIntValidateHandle(f.thread(), f.process(), SEC_HANDLE_TOKEN, token, out_entry, &data);
      rc != 0) {
    return f.CalleeFailed(rc, "Access Token validation failed");
  }
  // A token entry gets its data before its handle is handed out; one without is not a token.
  if (data == nullptr) return f.Fail(SECERR_INVALID_HANDLE, "missing work area");
  *out_data = static_cast<TokenData*>(data);
  return 0;
}

SEC_RC CreateTokenIndexes(Frame& f, QX7Heap heap, TokenData& token) {
  TokenIndexes* memory = nullptr;
  if (const SEC_RC rc = HeapAllocate(f, heap, "SecCreateToken", &memory); rc != 0) return rc;
  token.indexes = new (memory) TokenIndexes(heap);
  return 0;
}

PrefixCacheNode* FindCachedPrefix(const TokenData& token, std::u16string_view prefix) {
  const auto& index = token.indexes->prefixes;
  const auto found = index.find(prefix);
  return found != index.end() ? found->second : nullptr;
}

ObjectCacheNode* FindCachedObject(const TokenData& token, const PrefixCacheNode& prefix, uint32_t type,
                                  std::u16string_view name) {
  const auto& index = token.indexes->objects;
  const auto found = index.find(ObjectIndexKey{&prefix, type, name});
  return found != index.end() ? found->second : nullptr;
}

ACDEntry* FindACDEntry(const TokenData& token, std::u16string_view acd_name) {
  const auto& index = token.indexes->acds;
  const auto found = index.find(acd_name);
  return found != index.end() ? found->second : nullptr;
}

namespace {

// Adds to an index; the list is linked only after this succeeded, so a failure leaves both as
// they were.
template <class Map, class Key, class Node>
SEC_RC Index(Frame& f, TokenIndexes& indexes, Map& map, const Key& key, Node* node) {
  HeapResource::Use use(indexes.memory, f);
  try {
    map.insert_or_assign(key, node);
  } catch (const std::bad_alloc&) {
    const SEC_RC rc = indexes.memory.last_failure();
    return rc != 0 ? rc : static_cast<SEC_RC>(SECERR_HEAP_ALLOC_FAILED);
  }
  return 0;
}

}  // namespace

SEC_RC LinkPrefix(Frame& f, TokenData& token, PrefixCacheNode* node) {
  TokenIndexes& indexes = *token.indexes;
  if (const SEC_RC rc = Index(f, indexes, indexes.prefixes, WideView(node->prefix), node); rc != 0) return rc;
  SecIntLLInsertAfter<PrefixCacheNode>(&token.prefixes, node, nullptr);
  return 0;
}

SEC_RC LinkObject(Frame& f, TokenData& token, PrefixCacheNode& prefix, ObjectCacheNode* node) {
  TokenIndexes& indexes = *token.indexes;
  const ObjectIndexKey key{&prefix, node->type, WideView(node->name)};
  if (const SEC_RC rc = Index(f, indexes, indexes.objects, key, node); rc != 0) return rc;
  SecIntLLInsertAfter<ObjectCacheNode>(&prefix.objects, node, nullptr);
  return 0;
}

SEC_RC LinkACDEntry(Frame& f, TokenData& token, ACDEntry* entry) {
  TokenIndexes& indexes = *token.indexes;
  if (const SEC_RC rc = Index(f, indexes, indexes.acds, WideView(entry->acd_name), entry); rc != 0) return rc;
  SecIntLLInsertBefore<ACDEntry>(&token.acds, entry, nullptr);
  return 0;
}

void UnlinkACDEntry(TokenData& token, ACDEntry* entry) {
  token.indexes->acds.erase(WideView(entry->acd_name));
  SecIntLLRemove(&token.acds, entry);
}

void FlushTokenCaches(TokenData& token) {
  token.acds = {};
  token.prefixes = {};
  token.indexes->acds.clear();
  token.indexes->prefixes.clear();
  token.indexes->objects.clear();
}

}  // namespace qx7sec
