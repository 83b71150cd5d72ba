// The intrusive list: insertion before and after, ordered insertion without duplicates, find and
// removal, checked in both directions after every change; and comparators that go through the
// host's wide compare.
#include "component/lists.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "component/trees.h"
#include "host/faults.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

// An intrusive node: the list functions link nodes through their prev and next members, and key is
// used only by the test's comparator.
struct TestNode {
  TestNode* prev;
  TestNode* next;
  int key;
};
using TestList = ListHeader<TestNode>;

// Returns -1, 0 or 1 as the key sorts before, equal to or after the node's key. The ordered insert
// keeps ascending order by this result and treats 0 as a duplicate.
int32_t CompareKey(const void* key, const TestNode* node) {
  const int k = *static_cast<const int*>(key);
  return k < node->key ? -1 : k > node->key ? 1 : 0;
}

// Checks the list against `expected` forwards and backwards: links, both ends and the count.
void ExpectList(const TestList& list, const std::vector<int>& expected) {
  std::vector<int> forward;
  const TestNode* previous = nullptr;
  // The walk stops after expected.size() + 1 nodes, so a cycle in the links ends the loop and
  // shows up as a mismatch instead of hanging.
  for (const TestNode* at = list.first; at != nullptr && forward.size() <= expected.size(); at = at->next) {
    EXPECT_EQ(at->prev, previous) << "back link of " << at->key;
    forward.push_back(at->key);
    previous = at;
  }
  EXPECT_EQ(forward, expected);
  // After the forward walk, previous is the last node reached, which must be the header's last.
  // For an empty list both are null.
  EXPECT_EQ(list.last, previous);
  EXPECT_EQ(list.count, expected.size());
  std::vector<int> backward;
  for (const TestNode* at = list.last; at != nullptr && backward.size() <= expected.size(); at = at->prev) {
    // The backward walk inserts at the front, so a correctly linked list rebuilds expected in its
    // original order.
    backward.insert(backward.begin(), at->key);
  }
  EXPECT_EQ(backward, expected);
}

// A list and its nodes; node k has key keys[k].
class Nodes {
 public:
  // The vector is filled once here and never grows afterwards. Pointers from operator[] therefore
  // stay valid while the list links them.
  explicit Nodes(std::initializer_list<int> keys) {
    for (int key : keys) nodes_.push_back(TestNode{nullptr, nullptr, key});
  }
  TestNode* operator[](std::size_t k) { return &nodes_[k]; }
  TestList list{};

  // Appends every node in order.
  Nodes& Appended() {
    // Inserting before a null reference appends, so the nodes end up in construction order.
    for (TestNode& node : nodes_) SecIntLLInsertBefore(&list, &node, static_cast<TestNode*>(nullptr));
    return *this;
  }

 private:
  std::vector<TestNode> nodes_;
};

// A null reference behaves differently in each function: before appends to the end, after puts the
// node in front. Into an empty list, both give a single node.
TEST(ListTest, InsertBeforeAndAfterWithAndWithoutReference) {
  enum class Op { kBefore, kAfter };
  struct Case {
    const char* name;
    std::vector<int> start;  // appended in order
    Op op;
    int reference;  // position in `start`, -1 for none
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"before, no reference, appends", {1, 2}, Op::kBefore, -1, {1, 2, 9}},
      {"before the first", {1, 2}, Op::kBefore, 0, {9, 1, 2}},
      {"before a middle node", {1, 2, 3}, Op::kBefore, 1, {1, 9, 2, 3}},
      {"before the last", {1, 2}, Op::kBefore, 1, {1, 9, 2}},
      {"before, no reference, into an empty list", {}, Op::kBefore, -1, {9}},
      {"after, no reference, goes in front", {1, 2}, Op::kAfter, -1, {9, 1, 2}},
      {"after the last", {1, 2}, Op::kAfter, 1, {1, 2, 9}},
      {"after a middle node", {1, 2, 3}, Op::kAfter, 1, {1, 2, 9, 3}},
      {"after the first", {1, 2}, Op::kAfter, 0, {1, 9, 2}},
      {"after, no reference, into an empty list", {}, Op::kAfter, -1, {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TestNode> nodes;
    // Reserving first keeps push_back from moving nodes that are already linked, which would leave
    // dangling prev and next pointers in the list.
    nodes.reserve(c.start.size());
    TestList list{};
    for (int key : c.start) {
      nodes.push_back(TestNode{nullptr, nullptr, key});
      ASSERT_EQ(SecIntLLInsertBefore(&list, &nodes.back(), static_cast<TestNode*>(nullptr)), 1);
    }
    // Key 9 is absent from every starting list, so its position in expected shows where the insert
    // went.
    TestNode added{nullptr, nullptr, 9};
    TestNode* reference = c.reference < 0 ? nullptr : &nodes[static_cast<std::size_t>(c.reference)];
    const int result = c.op == Op::kBefore ? SecIntLLInsertBefore(&list, &added, reference)
                                           : SecIntLLInsertAfter(&list, &added, reference);
    EXPECT_EQ(result, 1);
    ExpectList(list, c.expected);
  }
}

// The ordered insert returns 1 when it inserts and 0 when a key is already present. For {2, 1, 2,
// 3, 1}: 2 gives [2], 1 gives [1, 2], the second 2 is refused, 3 gives [1, 2, 3], and the second 1
// is refused.
TEST(ListTest, OrderedInsertSortsAndRefusesEqualKeys) {
  struct Case {
    const char* name;
    std::vector<int> inserted;
    std::vector<int> results;  // 1 inserted, 0 refused
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"3, 1, 2", {3, 1, 2}, {1, 1, 1}, {1, 2, 3}},
      {"ascending", {1, 2, 3}, {1, 1, 1}, {1, 2, 3}},
      {"descending", {3, 2, 1}, {1, 1, 1}, {1, 2, 3}},
      {"equal key refused", {2, 1, 2, 3, 1}, {1, 1, 0, 1, 0}, {1, 2, 3}},
      {"one", {7}, {1}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TestNode> nodes;
    // Reserved for the same reason as above: linked nodes must not move.
    nodes.reserve(c.inserted.size());
    TestList list{};
    for (std::size_t k = 0; k < c.inserted.size(); ++k) {
      nodes.push_back(TestNode{nullptr, nullptr, c.inserted[k]});
      EXPECT_EQ(SecIntLLInsertUsingCompare(&list, &nodes.back(), &c.inserted[k], CompareKey), c.results[k])
          << "insert #" << k;
    }
    ExpectList(list, c.expected);
    EXPECT_EQ(list.first->key, c.expected.front());
    EXPECT_EQ(list.last->key, c.expected.back());
  }
}

// A refused duplicate leaves the list's links unchanged, and it leaves the refused node's own
// links null.
TEST(ListTest, RefusedDuplicateLeavesListAndNodeAlone) {
  Nodes n{1, 2, 3};
  n.Appended();
  TestNode duplicate{nullptr, nullptr, 2};
  const int key = 2;
  EXPECT_EQ(SecIntLLInsertUsingCompare(&n.list, &duplicate, &key, CompareKey), 0);
  ExpectList(n.list, {1, 2, 3});
  EXPECT_EQ(n.list.first->next, n[1]);
  EXPECT_EQ(duplicate.prev, nullptr);
  EXPECT_EQ(duplicate.next, nullptr);
}

// Removing a node, whether first, middle or last, relinks its neighbours and the header ends. It
// also nulls the removed node's links.
TEST(ListTest, RemoveRelinksNeighboursAndClearsTheNode) {
  struct Case {
    const char* name;
    std::size_t removed;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"first", 0, {2, 3}},
      {"middle", 1, {1, 3}},
      {"last", 2, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes n{1, 2, 3};
    n.Appended();
    EXPECT_EQ(SecIntLLRemove(&n.list, n[c.removed]), 1);
    ExpectList(n.list, c.expected);
    EXPECT_EQ(n[c.removed]->prev, nullptr);
    EXPECT_EQ(n[c.removed]->next, nullptr);
  }
}

TEST(ListTest, RemovingTheOnlyNodeEmptiesTheList) {
  Nodes n{5};
  n.Appended();
  // Removing the only node nulls both ends and zeroes the count. The node's cleared links let it
  // be inserted again right away.
  EXPECT_EQ(SecIntLLRemove(&n.list, n[0]), 1);
  EXPECT_EQ(n.list.first, nullptr);
  EXPECT_EQ(n.list.last, nullptr);
  EXPECT_EQ(n.list.count, 0u);
  // The emptied list takes nodes again.
  EXPECT_EQ(SecIntLLInsertAfter(&n.list, n[0], static_cast<TestNode*>(nullptr)), 1);
  ExpectList(n.list, {5});
}

// Find returns the matching node, or null for a missing key or a null list. RemoveUsingCompare
// returns 1 when it removed a node and 0 otherwise, so removing 2 a second time gives 0.
TEST(ListTest, FindAndRemoveByKey) {
  Nodes n{1, 2, 3};
  n.Appended();
  const int two = 2;
  const int four = 4;
  EXPECT_EQ(SecIntLLFind(&n.list, &two, CompareKey), n[1]);
  EXPECT_EQ(SecIntLLFind(&n.list, &four, CompareKey), nullptr);
  EXPECT_EQ(SecIntLLFind(static_cast<TestList*>(nullptr), &two, CompareKey), nullptr);

  EXPECT_EQ(SecIntLLRemoveUsingCompare(&n.list, &four, CompareKey), 0);
  ExpectList(n.list, {1, 2, 3});
  EXPECT_EQ(SecIntLLRemoveUsingCompare(&n.list, &two, CompareKey), 1);
  ExpectList(n.list, {1, 3});
  EXPECT_EQ(SecIntLLRemoveUsingCompare(&n.list, &two, CompareKey), 0);
}

// n was never appended, so its list starts empty. Each call with a null list or a null node
// returns 0 and must leave the list empty.
TEST(ListTest, MissingListOrNodeIsRefused) {
  Nodes n{1};
  TestNode node{nullptr, nullptr, 1};
  const int key = 1;
  TestList* no_list = nullptr;
  TestNode* no_node = nullptr;
  EXPECT_EQ(SecIntLLInsertBefore(no_list, &node, no_node), 0);
  EXPECT_EQ(SecIntLLInsertBefore(&n.list, no_node, no_node), 0);
  EXPECT_EQ(SecIntLLInsertAfter(no_list, &node, no_node), 0);
  EXPECT_EQ(SecIntLLInsertAfter(&n.list, no_node, no_node), 0);
  EXPECT_EQ(SecIntLLInsertUsingCompare(no_list, &node, &key, CompareKey), 0);
  EXPECT_EQ(SecIntLLInsertUsingCompare(&n.list, no_node, &key, CompareKey), 0);
  EXPECT_EQ(SecIntLLRemove(no_list, &node), 0);
  EXPECT_EQ(SecIntLLRemove(&n.list, no_node), 0);
  ExpectList(n.list, {});
}

// Role nodes kept in name order by a comparator over the host's wide compare, as the component's
// own comparators do.
int32_t RoleCompare(const void* key, const RoleNode* node) {
  return CompareWide(static_cast<const char16_t*>(key), node->name);
}

// Four inserts with one repeated name give three nodes in the host's order. The rise in the host
// compare count shows that the comparator went through the host.
TEST_F(LinkedComponentTest, ComparatorsOrderByTheHostWideCompare) {
  const std::u16string names[] = {u"beta", u"alpha", u"Gamma", u"alpha"};
  RoleNode roles[4] = {};
  ListHeader<RoleNode> list{};
  const uint64_t compares = qx7host::Faults::Calls(QX7_VEC_ENV, ENV_SLOT_COMPARE_WIDE);
  int inserted = 0;
  for (int k = 0; k < 4; ++k) {
    // copy writes no terminator, but roles was value-initialised, so each name's remaining code
    // units stay zero and end the string.
    names[k].copy(roles[k].name, names[k].size());
    inserted += SecIntLLInsertUsingCompare(&list, &roles[k], names[k].c_str(), RoleCompare);
  }
  EXPECT_EQ(inserted, 3);  // the second "alpha" is refused
  std::vector<std::u16string> order;
  for (RoleNode* at = list.first; at != nullptr; at = at->next) order.emplace_back(at->name);
  // Ordinal and case-sensitive: upper case sorts first.
  EXPECT_EQ(order, (std::vector<std::u16string>{u"Gamma", u"alpha", u"beta"}));
  EXPECT_GT(qx7host::Faults::Calls(QX7_VEC_ENV, ENV_SLOT_COMPARE_WIDE), compares);
  // "beta" was inserted first, so the node Find returns must be roles[0].
  EXPECT_EQ(SecIntLLFind(&list, u"beta", RoleCompare), &roles[0]);
}

// Without a linked host, CompareWide compares code unit by code unit. 'Z' sorts before 'a', a
// prefix sorts first, and a null string compares as empty.
TEST(CompareWideTest, WithoutTheHostComparesOrdinally) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int32_t sign;
  };
  const Case cases[] = {
      {u"abc", u"abc", 0}, {u"abc", u"abd", -1}, {u"b", u"a", 1},     {u"ab", u"abc", -1},
      {u"Z", u"a", -1},    {nullptr, u"", 0},    {nullptr, u"a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    const int32_t result = CompareWide(c.a, c.b);
    // Only the sign is checked: (r > 0) - (r < 0) maps any magnitude to -1, 0 or 1.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

}  // namespace
}  // namespace qx7sec::testing
