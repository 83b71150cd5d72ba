// Helpers for the portable-string tests: heaps, tree builders on a heap, conversion wrappers that
// join the writer's pieces and hand the reader one exactly-sized piece, and tree comparisons.
//
// Single-threaded test code; every tree lives on the heap passed in.
#ifndef QX7SEC_TESTS_HOST_PORTABLE_TEST_UTIL_H_
#define QX7SEC_TESTS_HOST_PORTABLE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/layouts.h"
#include "component/trees.h"
#include "host/arena.h"
#include "host/portable.h"
#include "host/portable_layout.h"

namespace qx7test {

using qx7sec::ACDContents;
using qx7sec::ACENode;
using qx7sec::ACLBody;
using qx7sec::FADSColumnEntry;
using qx7sec::FADSContents;
using qx7sec::FADSTableEntry;
using qx7sec::ListHeader;
using qx7sec::MappingNode;
using qx7sec::PrivilegeSet;
using qx7sec::RoleNode;
using qx7sec::StructureLayout;

struct HeapCloser {
  void operator()(QX7HeapImpl* heap) const { qx7host::DeleteHeap(heap); }
};
using HeapPtr = std::unique_ptr<QX7HeapImpl, HeapCloser>;
inline HeapPtr MakeHeap() { return HeapPtr(qx7host::NewHeap()); }

inline const StructureLayout& ACDStructure() { return qx7sec::StructureLayouts()[0]; }
inline const StructureLayout& ACLStructure() { return qx7sec::StructureLayouts()[1]; }
inline const StructureLayout& FADSStructure() { return qx7sec::StructureLayouts()[2]; }

template <typename T>
T* Zeroed(QX7Heap heap, std::size_t bytes = sizeof(T)) {
  void* memory = heap->Allocate(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  std::memset(memory, 0, bytes);
  return static_cast<T*>(memory);
}

template <typename Node>
void Append(ListHeader<Node>* list, Node* node) {
  node->prev = list->last;
  node->next = nullptr;
  (list->last != nullptr ? list->last->next : list->first) = node;
  list->last = node;
  ++list->count;
}

template <std::size_t N>
void SetWide(char16_t (&field)[N], std::u16string_view text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.data(), 2 * text.size());
  field[text.size()] = 0;
}
template <std::size_t N>
void SetChars(char (&field)[N], std::string_view text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = 0;
}
char16_t* DupWide(QX7Heap heap, std::u16string_view text);
std::u16string Widen(std::string_view ascii);

// Builders of sample trees; every record zero-filled on `heap`.
ACENode* NewACE(QX7Heap heap, std::u16string_view role, uint32_t mask, uint8_t type);
ACLBody* SampleACL(QX7Heap heap, int grants, int denials, std::u16string_view owner = u"alice");
PrivilegeSet* NewPrivileges(QX7Heap heap, const std::vector<uint32_t>& granted,
                            const std::vector<uint32_t>& denied);
RoleNode* NewRole(QX7Heap heap, std::u16string_view name, int principals, int groups);
ACDContents* SampleACD(QX7Heap heap, int roles, int principals_per_role, int groups_per_role);
FADSContents* SampleFADS(QX7Heap heap, int tables, int columns_per_table);

// Conversions. Write joins the chain and checks that the piece lengths add up to the total.
struct Written {
  int32_t rc = -1;
  std::string text;
  std::size_t pieces = 0;
};
Written Write(const StructureLayout& structure, const void* root, QX7Heap heap);
int32_t Read(const QX7LayoutDescription* layout, std::string_view text, QX7Heap heap, void** root);
inline int32_t Read(const StructureLayout& structure, std::string_view text, QX7Heap heap, void** root) {
  return Read(structure.description, text, heap, root);
}

// Tree comparisons (field by field, lists node by node); each also checks that both lists are
// well formed: prev and next agree, the ends are right, the count matches the chain.
void ExpectSameACD(const ACDContents& expected, const ACDContents& actual);
void ExpectSameACL(const ACLBody* expected, const ACLBody* actual);
void ExpectSameFADS(const FADSContents& expected, const FADSContents& actual);

}  // namespace qx7test

#endif  // QX7SEC_TESTS_HOST_PORTABLE_TEST_UTIL_H_
