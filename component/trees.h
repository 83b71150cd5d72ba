// The in-memory record trees of ACDs, ACLs and FADS: list headers and nodes, roles, mappings,
// privilege sets, ACL bodies with their entries, FADS contents, tables and columns.
//
// These are plain records whose sizes and offsets equal the layout descriptions in layouts.cpp,
// because the host rebuilds them from portable text by those descriptions. They carry no locking:
// a tree lives on one handle's heap and is used only under the component gate.
#ifndef QX7SEC_COMPONENT_TREES_H_
#define QX7SEC_COMPONENT_TREES_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qx7sec {

// Header of an intrusive doubly linked list. Every node type opens with its `prev` and `next`
// links. An empty list has both ends null and count 0. The layout is the same for every Node.
template <typename Node>
struct ListHeader {
  Node* first;
  Node* last;
  uint32_t count;
};

struct MappingNode;
struct RoleNode;

// A role's privileges, as set by the privilege list operations. The record runs longer than its
// declared size: `numbers` holds `total_count` values, first the granted numbers in the order they
// were given, then the denied ones in reverse order. "All privileges" is denied 0, total 1, {0}.
struct PrivilegeSet {
  uint32_t denied_count;
  uint32_t total_count;
  uint32_t numbers[1];  // total_count entries; use Numbers() to reach past the first

  uint32_t* Numbers() { return numbers; }
  const uint32_t* Numbers() const { return numbers; }

  // Bytes a set of `total` numbers occupies (never less than the record itself).
  static constexpr std::size_t BytesFor(uint32_t total) {
    return total <= 1 ? sizeof(PrivilegeSet) : offsetof(PrivilegeSet, numbers) + 4u * std::size_t{total};
  }
};

// One principal or group inside a role; which list holds it says which of the two it is.
struct MappingNode {
  MappingNode* prev;
  MappingNode* next;
  char16_t name[277];
  char16_t description[256];
  char16_t updated_by[288];
  char update_timestamp[20];
};

// One role of an ACD: its principals, its groups and its privilege set (null: none).
struct RoleNode {
  RoleNode* prev;
  RoleNode* next;
  ListHeader<MappingNode> principals;
  ListHeader<MappingNode> groups;
  PrivilegeSet* privileges;
  char16_t name[31];
  char16_t description[41];
  char16_t updated_by[288];
  char update_timestamp[20];
};

// The content of an ACD: the root of the "ACD 1.0 " tree.
struct ACDContents {
  uint8_t version;  // 1 when created empty
  ListHeader<RoleNode> roles;
};

// One access control entry as an ACL list stores it; the same 72 bytes the caller exchanges.
struct ACERecord {
  uint32_t length;  // 72
  uint32_t mask;    // seven access bits
  uint8_t type;     // 1 grant, 2 deny
  char16_t role[31];
};

struct ACENode {
  ACENode* prev;
  ACENode* next;
  ACERecord entry;
};

// An ACL in memory: the root of the "ACL 1.0 " tree, and the ACL of FADS tables and columns.
struct ACLBody {
  uint8_t version;  // 1 when created empty
  char16_t owner[277];
  uint32_t default_role_mask;
  ListHeader<ACENode> grants;
  ListHeader<ACENode> denials;
};

// Which ACL an ACL handle stands for: a stored one of its own, or one held in a FADS for a
// table or a column.
inline constexpr uint8_t kACLStandAlone = 1;
inline constexpr uint8_t kACLOfTable = 2;
inline constexpr uint8_t kACLOfColumn = 3;

// The ACL state of a FADS table or column.
inline constexpr uint8_t kACLKindNone = 1;
inline constexpr uint8_t kACLKindDefault = 2;
inline constexpr uint8_t kACLKindUnique = 3;

struct FADSColumnEntry {
  FADSColumnEntry* prev;
  FADSColumnEntry* next;
  char16_t* name;  // terminated
  ACLBody* acl;    // set only when acl_kind is kACLKindUnique
  uint8_t acl_kind;
};

struct FADSTableEntry {
  FADSTableEntry* prev;
  FADSTableEntry* next;
  char16_t* name;  // terminated
  ACLBody* acl;    // set only when acl_kind is kACLKindUnique
  ACLBody* column_default_acl;
  ListHeader<FADSColumnEntry> columns;
  uint8_t acl_kind;
};

// The FADS proper: the root of the "FADS1.0 " tree.
struct FADSContents {
  uint8_t version;  // 1 when created empty
  ACLBody* table_default_acl;
  ListHeader<FADSTableEntry> tables;
};

// The longest table and column names that an index node can hold, terminator excluded.
inline constexpr std::size_t kMaxTableNameLength = 209;
inline constexpr std::size_t kMaxColumnNameLength = 129;

// The layouts the host walks; every number below is also in the layout descriptions.
static_assert(std::is_standard_layout_v<ListHeader<RoleNode>> && sizeof(ListHeader<RoleNode>) == 24);
static_assert(offsetof(ListHeader<RoleNode>, last) == 8 && offsetof(ListHeader<RoleNode>, count) == 16);

static_assert(sizeof(ACDContents) == 32);
static_assert(offsetof(ACDContents, roles) == 8);

static_assert(std::is_standard_layout_v<MappingNode> && sizeof(MappingNode) == 1680);
static_assert(offsetof(MappingNode, next) == 8 && offsetof(MappingNode, name) == 16);
static_assert(offsetof(MappingNode, description) == 570 && offsetof(MappingNode, updated_by) == 1082);
static_assert(offsetof(MappingNode, update_timestamp) == 1658);

static_assert(std::is_standard_layout_v<RoleNode> && sizeof(RoleNode) == 816);
static_assert(offsetof(RoleNode, principals) == 16 && offsetof(RoleNode, groups) == 40);
static_assert(offsetof(RoleNode, privileges) == 64 && offsetof(RoleNode, name) == 72);
static_assert(offsetof(RoleNode, description) == 134 && offsetof(RoleNode, updated_by) == 216);
static_assert(offsetof(RoleNode, update_timestamp) == 792);

static_assert(std::is_standard_layout_v<PrivilegeSet> && sizeof(PrivilegeSet) == 12);
static_assert(offsetof(PrivilegeSet, total_count) == 4 && offsetof(PrivilegeSet, numbers) == 8);
static_assert(PrivilegeSet::BytesFor(1) == 12 && PrivilegeSet::BytesFor(4) == 24);

static_assert(std::is_standard_layout_v<ACERecord> && sizeof(ACERecord) == 72);
static_assert(offsetof(ACERecord, mask) == 4 && offsetof(ACERecord, type) == 8);
static_assert(offsetof(ACERecord, role) == 10);

static_assert(sizeof(ACENode) == 88 && offsetof(ACENode, entry) == 16);

static_assert(std::is_standard_layout_v<ACLBody> && sizeof(ACLBody) == 608);
static_assert(offsetof(ACLBody, owner) == 2 && offsetof(ACLBody, default_role_mask) == 556);
static_assert(offsetof(ACLBody, grants) == 560 && offsetof(ACLBody, denials) == 584);

static_assert(std::is_standard_layout_v<FADSContents> && sizeof(FADSContents) == 40);
static_assert(offsetof(FADSContents, table_default_acl) == 8 && offsetof(FADSContents, tables) == 16);

static_assert(std::is_standard_layout_v<FADSTableEntry> && sizeof(FADSTableEntry) == 72);
static_assert(offsetof(FADSTableEntry, name) == 16 && offsetof(FADSTableEntry, acl) == 24);
static_assert(offsetof(FADSTableEntry, column_default_acl) == 32);
static_assert(offsetof(FADSTableEntry, columns) == 40 && offsetof(FADSTableEntry, acl_kind) == 64);

static_assert(std::is_standard_layout_v<FADSColumnEntry> && sizeof(FADSColumnEntry) == 40);
static_assert(offsetof(FADSColumnEntry, name) == 16 && offsetof(FADSColumnEntry, acl) == 24);
static_assert(offsetof(FADSColumnEntry, acl_kind) == 32);

}  // namespace qx7sec

#endif  // QX7SEC_COMPONENT_TREES_H_
