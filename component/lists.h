// The intrusive doubly linked list that every record tree uses: the list header of trees.h
// (first, last, count) and nodes whose first two fields are their `prev` and `next` links, with
// ordered insertion through a compare callback.
//
// The operations never allocate or free; nodes belong to whoever made them (as a rule a heap of
// the caller). Nothing here locks: a list is used only under the component gate.
#ifndef QX7SEC_COMPONENT_LISTS_H_
#define QX7SEC_COMPONENT_LISTS_H_

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "component/trees.h"

namespace qx7sec {

// A list node: `prev` and `next` links to nodes of its own type, then the payload.
template <class Node>
concept ListNode = requires(Node& node) {
  { node.prev } -> std::same_as<Node*&>;
  { node.next } -> std::same_as<Node*&>;
};

// Compare callback: 0 when `node` matches `key`, negative when the key sorts before the node,
// positive when after. The component's comparators hand the key and a wide string of the node
// to CompareWide and return its answer unchanged.
template <class Node>
using ListCompare = int32_t (*)(const void* key, const Node* node);

// The host's wide compare (ordinal, case-sensitive): 0 when equal, else the sign of the first
// difference. Without the host service the same ordinal rule is applied here. Null compares as
// the empty string.
int32_t CompareWide(const char16_t* a, const char16_t* b);

}  // namespace qx7sec

// Each insert and remove returns 1 on success and 0 when the list or the node is missing.

// Links `node` in before `reference`, or appends it when `reference` is null.
template <qx7sec::ListNode Node>
int SecIntLLInsertBefore(qx7sec::ListHeader<Node>* list, Node* node, Node* reference) {
  if (list == nullptr || node == nullptr) return 0;
  if (reference != nullptr) {
    node->next = reference;
    node->prev = reference->prev;
    reference->prev = node;
  } else {
    node->next = nullptr;
    node->prev = list->last;
    list->last = node;
  }
  if (node->prev != nullptr) {
    node->prev->next = node;
  } else {
    list->first = node;
  }
  ++list->count;
  return 1;
}

// Links `node` in after `reference`, or puts it in front when `reference` is null.
template <qx7sec::ListNode Node>
int SecIntLLInsertAfter(qx7sec::ListHeader<Node>* list, Node* node, Node* reference) {
  if (list == nullptr || node == nullptr) return 0;
  if (reference != nullptr) {
    node->next = reference->next;
    node->prev = reference;
    reference->next = node;
  } else {
    node->next = list->first;
    node->prev = nullptr;
    list->first = node;
  }
  if (node->next != nullptr) {
    node->next->prev = node;
  } else {
    list->last = node;
  }
  ++list->count;
  return 1;
}

// Inserts `node` before the first node that `key` sorts before, or at the end. A node that
// compares equal to `key` refuses the insert (0) and leaves the list as it was, so the list stays
// ascending without duplicates. A missing compare refuses too.
template <qx7sec::ListNode Node>
int SecIntLLInsertUsingCompare(qx7sec::ListHeader<Node>* list, Node* node, const void* key,
                               std::type_identity_t<qx7sec::ListCompare<Node>> compare) {
  if (list == nullptr || node == nullptr || compare == nullptr) return 0;
  Node* at = list->first;
  for (; at != nullptr; at = at->next) {
    const int32_t order = compare(key, at);
    if (order == 0) return 0;
    if (order < 0) break;
  }
  return SecIntLLInsertBefore(list, node, at);
}

// The first node that compares equal to `key`, or null (also for a null list or compare).
template <qx7sec::ListNode Node>
Node* SecIntLLFind(qx7sec::ListHeader<Node>* list, const void* key,
                   std::type_identity_t<qx7sec::ListCompare<Node>> compare) {
  if (list == nullptr || compare == nullptr) return nullptr;
  for (Node* at = list->first; at != nullptr; at = at->next) {
    if (compare(key, at) == 0) return at;
  }
  return nullptr;
}

// Unlinks `node` and clears its links. REQUIRES: `node` is in `list` (not checked).
template <qx7sec::ListNode Node>
int SecIntLLRemove(qx7sec::ListHeader<Node>* list, Node* node) {
  if (list == nullptr || node == nullptr) return 0;
  if (list->first == node) list->first = node->next;
  if (list->last == node) list->last = node->prev;
  if (node->prev != nullptr) node->prev->next = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  node->prev = nullptr;
  node->next = nullptr;
  if (list->count > 0) --list->count;
  return 1;
}

// Unlinks the node that SecIntLLFind returns for `key`; 0 when there is none.
template <qx7sec::ListNode Node>
int SecIntLLRemoveUsingCompare(qx7sec::ListHeader<Node>* list, const void* key,
                               std::type_identity_t<qx7sec::ListCompare<Node>> compare) {
  return SecIntLLRemove(list, SecIntLLFind(list, key, compare));
}

#endif  // QX7SEC_COMPONENT_LISTS_H_
