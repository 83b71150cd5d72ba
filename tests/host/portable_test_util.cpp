// Helpers for the portable-string tests. See portable_test_util.h.
#include "tests/host/portable_test_util.h"

#include <algorithm>
#include <new>

namespace qx7test {
namespace {

// Walks the list from first along next, checking that each node's prev is the node before it, and
// returns the nodes in chain order for ExpectSameList. The walk stops at a null next or once it
// holds count + 1 nodes, so a chain that is too long or loops back ends the walk and fails the
// count check instead of running on.
template <typename Node>
std::vector<const Node*> WellFormed(const ListHeader<Node>& list) {
  std::vector<const Node*> nodes;
  const Node* previous = nullptr;
  for (const Node* node = list.first; node != nullptr && nodes.size() <= list.count; node = node->next) {
    EXPECT_EQ(node->prev, previous);
    nodes.push_back(node);
    previous = node;
  }
  // An empty list passes only when count is 0 and last is null, because previous stays null when
  // first is null.
  EXPECT_EQ(nodes.size(), list.count);
  EXPECT_EQ(list.last, previous);
  return nodes;
}

// The lists are checked for shape first, and then their nodes are compared in order with `same`.
// If the sizes differ, ASSERT_EQ returns from this helper before any node is compared, and the
// trace names the index of a failing node.
template <typename Node, typename Same>
void ExpectSameList(const ListHeader<Node>& expected, const ListHeader<Node>& actual, Same same) {
  const auto want = WellFormed(expected);
  const auto got = WellFormed(actual);
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    same(*want[i], *got[i]);
  }
}

// Compares the whole fixed array, bytes after the terminator included. This agrees only because
// the builders zero-fill every record before SetWide or SetChars writes a shorter text.
template <typename T, std::size_t N>
void ExpectSameBytes(const T (&expected)[N], const T (&actual)[N]) {
  EXPECT_EQ(std::memcmp(expected, actual, sizeof expected), 0);
}

// Both pointers must be null or both set. The counts are asserted before the loop, so it never
// indexes actual->Numbers() past its total_count.
void ExpectSamePrivileges(const PrivilegeSet* expected, const PrivilegeSet* actual) {
  ASSERT_EQ(expected == nullptr, actual == nullptr);
  if (expected == nullptr) return;
  ASSERT_EQ(expected->denied_count, actual->denied_count);
  ASSERT_EQ(expected->total_count, actual->total_count);
  for (uint32_t i = 0; i < expected->total_count; ++i) {
    EXPECT_EQ(expected->Numbers()[i], actual->Numbers()[i]) << "number " << i;
  }
}

void ExpectSameMapping(const MappingNode& expected, const MappingNode& actual) {
  ExpectSameBytes(expected.name, actual.name);
  ExpectSameBytes(expected.description, actual.description);
  ExpectSameBytes(expected.updated_by, actual.updated_by);
  ExpectSameBytes(expected.update_timestamp, actual.update_timestamp);
}

void ExpectSameRole(const RoleNode& expected, const RoleNode& actual) {
  ExpectSameBytes(expected.name, actual.name);
  ExpectSameBytes(expected.description, actual.description);
  ExpectSameBytes(expected.updated_by, actual.updated_by);
  ExpectSameBytes(expected.update_timestamp, actual.update_timestamp);
  ExpectSameList(expected.principals, actual.principals, ExpectSameMapping);
  ExpectSameList(expected.groups, actual.groups, ExpectSameMapping);
  ExpectSamePrivileges(expected.privileges, actual.privileges);
}

void ExpectSameACE(const ACENode& expected, const ACENode& actual) {
  // The entry is compared as raw bytes, so its length, mask, type, role and any padding all count.
  EXPECT_EQ(std::memcmp(&expected.entry, &actual.entry, sizeof expected.entry), 0);
}

// These names are heap strings, so they are compared up to their first zero unit and not as fixed
// arrays.
void ExpectSameName(const char16_t* expected, const char16_t* actual) {
  ASSERT_EQ(expected == nullptr, actual == nullptr);
  if (expected != nullptr) {
    EXPECT_EQ(std::u16string_view(expected), std::u16string_view(actual));
  }
}

void ExpectSameColumn(const FADSColumnEntry& expected, const FADSColumnEntry& actual) {
  ExpectSameName(expected.name, actual.name);
  EXPECT_EQ(expected.acl_kind, actual.acl_kind);
  ExpectSameACL(expected.acl, actual.acl);
}

void ExpectSameTable(const FADSTableEntry& expected, const FADSTableEntry& actual) {
  ExpectSameName(expected.name, actual.name);
  EXPECT_EQ(expected.acl_kind, actual.acl_kind);
  ExpectSameACL(expected.acl, actual.acl);
  ExpectSameACL(expected.column_default_acl, actual.column_default_acl);
  ExpectSameList(expected.columns, actual.columns, ExpectSameColumn);
}

}  // namespace

char16_t* DupWide(QX7Heap heap, std::u16string_view text) {
  // The second argument of Zeroed is a byte count: size + 1 units of two bytes each. The last unit
  // stays zero as the terminator; for example, "COL_0" takes 12 bytes.
  auto* copy = Zeroed<char16_t>(heap, 2 * (text.size() + 1));
  std::memcpy(copy, text.data(), 2 * text.size());
  return copy;
}

// Each byte becomes one char16_t of the same value, so the result matches the text only for ASCII
// input.
std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

ACENode* NewACE(QX7Heap heap, std::u16string_view role, uint32_t mask, uint8_t type) {
  auto* node = Zeroed<ACENode>(heap);
  // length holds the size of the whole entry.
  node->entry.length = sizeof node->entry;
  node->entry.mask = mask;
  node->entry.type = type;
  SetWide(node->entry.role, role);
  return node;
}

// Grants get type 1 and mask 0x7f - i % 64 (i = 3 gives 0x7c). Denials get type 2 and the single
// bit 1 << i % 7 (i = 8 gives 0x02). Each node is appended, so list order follows i.
ACLBody* SampleACL(QX7Heap heap, int grants, int denials, std::u16string_view owner) {
  auto* body = Zeroed<ACLBody>(heap);
  body->version = 1;
  SetWide(body->owner, owner);
  body->default_role_mask = 0x05;
  for (int i = 0; i < grants; ++i) {
    Append(&body->grants, NewACE(heap, Widen("Role " + std::to_string(i)), 0x7f - (i % 64), 1));
  }
  for (int i = 0; i < denials; ++i) {
    Append(&body->denials, NewACE(heap, Widen("Denied " + std::to_string(i)), 1u << (i % 7), 2));
  }
  return body;
}

// The granted numbers fill the array from the front and the denied ones from the back, in reverse.
// Granted {5, 9, 256} with denied {7, 11} gives total 5, denied_count 2 and numbers [5, 9, 256,
// 11, 7].
PrivilegeSet* NewPrivileges(QX7Heap heap, const std::vector<uint32_t>& granted,
                            const std::vector<uint32_t>& denied) {
  const auto total = static_cast<uint32_t>(granted.size() + denied.size());
  // BytesFor(total) sizes the record for its total numbers, and Zeroed allocates that many bytes.
  auto* set = Zeroed<PrivilegeSet>(heap, PrivilegeSet::BytesFor(total));
  set->total_count = total;
  set->denied_count = static_cast<uint32_t>(denied.size());
  uint32_t* numbers = set->Numbers();
  std::copy(granted.begin(), granted.end(), numbers);
  for (std::size_t i = 0; i < denied.size(); ++i) numbers[total - 1 - i] = denied[i];
  return set;
}

RoleNode* NewRole(QX7Heap heap, std::u16string_view name, int principals, int groups) {
  auto* role = Zeroed<RoleNode>(heap);
  SetWide(role->name, name);
  SetWide(role->description, u"Security Manager");
  SetWide(role->updated_by, u"CN=alice,OU=admins");
  SetChars(role->update_timestamp, "2024-05-01-12.30.45");
  // The first `principals` mappings go to the principals list and the rest to groups, with names
  // sharing one index. For example, 2 principals and 1 group give user0, user1 and group2.
  for (int i = 0; i < principals + groups; ++i) {
    auto* mapping = Zeroed<MappingNode>(heap);
    SetWide(mapping->name, Widen((i < principals ? "user" : "group") + std::to_string(i)));
    SetWide(mapping->description, u"mapped; by the 100% test, of course");
    SetWide(mapping->updated_by, u"alice");
    SetChars(mapping->update_timestamp, "2024-05-01-12.30.46");
    Append(i < principals ? &role->principals : &role->groups, mapping);
  }
  return role;
}

ACDContents* SampleACD(QX7Heap heap, int roles, int principals_per_role, int groups_per_role) {
  auto* content = Zeroed<ACDContents>(heap);
  content->version = 1;
  for (int i = 0; i < roles; ++i) {
    RoleNode* role =
        NewRole(heap, i == 0 ? std::u16string(u"Zelto Administrator") : Widen("Role " + std::to_string(i)),
                principals_per_role, groups_per_role);
    // Role 0 holds every privilege, role 1 a mixed set, role 2 none at all.
    if (i == 0) role->privileges = NewPrivileges(heap, {0}, {});
    if (i == 1) role->privileges = NewPrivileges(heap, {5, 9, 256}, {7, 11});
    // From role 3 on, each role holds one granted number, i % 256 + 1. Role 300, for example, gets
    // 45.
    if (i > 2) role->privileges = NewPrivileges(heap, {static_cast<uint32_t>(i % 256 + 1)}, {});
    Append(&content->roles, role);
  }
  return content;
}

// The kind of each table and column cycles 1, 2, 3 by index. Only the kind equal to kACLKindUnique
// gets its own ACL, and only even-numbered tables get a column default ACL, so the sample mixes
// null and set ACL pointers.
FADSContents* SampleFADS(QX7Heap heap, int tables, int columns_per_table) {
  auto* fads = Zeroed<FADSContents>(heap);
  fads->version = 1;
  fads->table_default_acl = SampleACL(heap, 2, 1);
  for (int t = 0; t < tables; ++t) {
    auto* table = Zeroed<FADSTableEntry>(heap);
    table->name = DupWide(heap, Widen("TABLE_" + std::to_string(t)));
    table->acl_kind = static_cast<uint8_t>(t % 3 + 1);
    if (table->acl_kind == qx7sec::kACLKindUnique) table->acl = SampleACL(heap, 1, 1, u"bob");
    if (t % 2 == 0) table->column_default_acl = SampleACL(heap, 1, 0);
    for (int c = 0; c < columns_per_table; ++c) {
      auto* column = Zeroed<FADSColumnEntry>(heap);
      column->name = DupWide(heap, Widen("COL_" + std::to_string(c)));
      column->acl_kind = static_cast<uint8_t>(c % 3 + 1);
      if (column->acl_kind == qx7sec::kACLKindUnique) column->acl = SampleACL(heap, 0, 1);
      Append(&table->columns, column);
    }
    Append(&fads->tables, table);
  }
  return fads;
}

// On a failing return code, Write returns at once with empty text and a piece count of 0.
// Otherwise it copies length bytes from each piece's bytes member into one string, in chain order,
// and counts the pieces.
Written Write(const StructureLayout& structure, const void* root, QX7Heap heap) {
  Written written;
  QX7PortPiece* chain = nullptr;
  uint32_t total = 0;
  written.rc =
      qx7host::StructToPortStr(structure.description, structure.root_kind, root, 0, heap, &chain, &total);
  if (written.rc != qx7host::kPortOk) return written;
  for (const QX7PortPiece* piece = chain; piece != nullptr; piece = piece->next) {
    written.text.append(reinterpret_cast<const char*>(piece) + offsetof(QX7PortPiece, bytes), piece->length);
    ++written.pieces;
  }
  // The joined length must equal the total the writer reported.
  EXPECT_EQ(written.text.size(), total);
  return written;
}

int32_t Read(const QX7LayoutDescription* layout, std::string_view text, QX7Heap heap, void** root) {
  // Exactly as many bytes as the piece needs, so that a read past its end is caught.
  const std::size_t size = offsetof(QX7PortPiece, bytes) + text.size();
  // The buffer is never smaller than the piece record, so next and length, written just below, fit
  // even when the text is shorter than the record's tail. The memory is released when Read
  // returns.
  std::unique_ptr<std::byte[]> memory(new std::byte[std::max(size, sizeof(QX7PortPiece))]);
  auto* piece = reinterpret_cast<QX7PortPiece*>(memory.get());
  piece->next = nullptr;
  piece->length = static_cast<uint32_t>(text.size());
  std::memcpy(memory.get() + offsetof(QX7PortPiece, bytes), text.data(), text.size());
  return qx7host::PortStrToStruct(layout, piece, heap, root);
}

// Only version and the role lists are compared, node by node with ExpectSameRole.
void ExpectSameACD(const ACDContents& expected, const ACDContents& actual) {
  EXPECT_EQ(expected.version, actual.version);
  ExpectSameList(expected.roles, actual.roles, ExpectSameRole);
}

// Both ACLs must be null or both set. The grant and denial lists are compared separately, so the
// same entries in the other list do not match.
void ExpectSameACL(const ACLBody* expected, const ACLBody* actual) {
  ASSERT_EQ(expected == nullptr, actual == nullptr);
  if (expected == nullptr) return;
  EXPECT_EQ(expected->version, actual->version);
  ExpectSameBytes(expected->owner, actual->owner);
  EXPECT_EQ(expected->default_role_mask, actual->default_role_mask);
  ExpectSameList(expected->grants, actual->grants, ExpectSameACE);
  ExpectSameList(expected->denials, actual->denials, ExpectSameACE);
}

// The table default ACL is compared with ExpectSameACL, so a null one must be null on both sides.
// The tables are then compared in order with their columns.
void ExpectSameFADS(const FADSContents& expected, const FADSContents& actual) {
  EXPECT_EQ(expected.version, actual.version);
  ExpectSameACL(expected.table_default_acl, actual.table_default_acl);
  ExpectSameList(expected.tables, actual.tables, ExpectSameTable);
}

}  // namespace qx7test
