// The layout descriptions of the ACD, ACL and FADS trees against the records the component uses,
// their lookup by identifier, what the host reads out of them (roots, lists, the record that runs
// longer), and the refusal of unusable descriptions.
#include "host/portable_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/host/portable_test_util.h"

namespace qx7test {
namespace {

using qx7host::kPortBadLayout;
using qx7host::kPortOk;
using qx7host::portable::CompiledLayout;
using qx7host::portable::CompileLayout;
using qx7host::portable::ListSite;

// Expected values of one layout field: its type, its byte length, the 1-based number of the kind
// it points to or embeds (0 for plain data), and its offset in the record.
struct FieldSpec {
  int32_t type;
  uint32_t length;
  uint32_t target;
  std::size_t offset;
};
// Expected values of one kind. The marker stays -1 unless the kind is a long record, which here is
// only PrivilegeSet.
struct KindSpec {
  const char* name;
  std::size_t size;
  std::vector<FieldSpec> fields;
  int32_t marker = -1;
};

// Short names, so each field row of the tables below fits on one line.
constexpr int32_t kChar = QX7_FIELD_CHAR, kChars = QX7_FIELD_CHARS, kU32 = QX7_FIELD_U32,
                  kPointer = QX7_FIELD_POINTER, kEmbedded = QX7_FIELD_EMBEDDED, kWide = QX7_FIELD_WIDE,
                  kWideString = QX7_FIELD_WIDE_STRING, kLong = QX7_FIELD_LONG_RECORD;

// A list sits in a record as a ListHeader and is described as three fields: a pointer at the
// header's own offset, a pointer kLast bytes into it, and a U32 count kCount bytes into it.
template <typename Node>
constexpr std::size_t kLast = offsetof(ListHeader<Node>, last);
template <typename Node>
constexpr std::size_t kCount = offsetof(ListHeader<Node>, count);

// What each kind must be for the host to rebuild exactly the records of trees.h.
std::vector<KindSpec> ACLKinds() {
  // Offsets of the two list headers in an ACL body; each is expanded below into its three fields.
  const std::size_t grants = offsetof(ACLBody, grants);
  const std::size_t denials = offsetof(ACLBody, denials);
  // Kinds are numbered from 1 in the order returned: 1 ACLBody, 2 ACENode, 3 ACERecord. So the
  // list pointers target 2 and the embedded entry targets 3, and the entry's length must equal
  // that kind's size, as the refusal of length 64 shows.
  return {
      {"ACLBody",
       sizeof(ACLBody),
       {{kChar, 1, 0, offsetof(ACLBody, version)},
        {kWide, 554, 0, offsetof(ACLBody, owner)},
        {kU32, 4, 0, offsetof(ACLBody, default_role_mask)},
        {kPointer, 8, 2, grants},
        {kPointer, 8, 2, grants + kLast<ACENode>},
        {kU32, 4, 0, grants + kCount<ACENode>},
        {kPointer, 8, 2, denials},
        {kPointer, 8, 2, denials + kLast<ACENode>},
        {kU32, 4, 0, denials + kCount<ACENode>}}},
      {"ACENode",
       sizeof(ACENode),
       {{kPointer, 8, 2, offsetof(ACENode, prev)},
        {kPointer, 8, 2, offsetof(ACENode, next)},
        {kEmbedded, 72, 3, offsetof(ACENode, entry)}}},
      {"ACERecord",
       sizeof(qx7sec::ACERecord),
       {{kU32, 4, 0, offsetof(qx7sec::ACERecord, length)},
        {kU32, 4, 0, offsetof(qx7sec::ACERecord, mask)},
        {kChar, 1, 0, offsetof(qx7sec::ACERecord, type)},
        {kWide, 62, 0, offsetof(qx7sec::ACERecord, role)}}},
  };
}

// ACD kinds are 1 ACDContents, 2 MappingNode, 3 RoleNode and 4 PrivilegeSet. The role list targets
// 3, both lists inside a role target 2, and the long-record field privileges targets 4.
// PrivilegeSet carries marker 1, which the compiled layout reports back as count_leaf.
std::vector<KindSpec> ACDKinds() {
  const std::size_t roles = offsetof(ACDContents, roles);
  const std::size_t principals = offsetof(RoleNode, principals);
  const std::size_t groups = offsetof(RoleNode, groups);
  return {
      {"ACDContents",
       sizeof(ACDContents),
       {{kChar, 1, 0, offsetof(ACDContents, version)},
        {kPointer, 8, 3, roles},
        {kPointer, 8, 3, roles + kLast<RoleNode>},
        {kU32, 4, 0, roles + kCount<RoleNode>}}},
      {"MappingNode",
       sizeof(MappingNode),
       {{kPointer, 8, 2, offsetof(MappingNode, prev)},
        {kPointer, 8, 2, offsetof(MappingNode, next)},
        {kWide, 554, 0, offsetof(MappingNode, name)},
        {kWide, 512, 0, offsetof(MappingNode, description)},
        {kWide, 576, 0, offsetof(MappingNode, updated_by)},
        {kChars, 20, 0, offsetof(MappingNode, update_timestamp)}}},
      {"RoleNode",
       sizeof(RoleNode),
       {{kPointer, 8, 3, offsetof(RoleNode, prev)},
        {kPointer, 8, 3, offsetof(RoleNode, next)},
        {kPointer, 8, 2, principals},
        {kPointer, 8, 2, principals + kLast<MappingNode>},
        {kU32, 4, 0, principals + kCount<MappingNode>},
        {kPointer, 8, 2, groups},
        {kPointer, 8, 2, groups + kLast<MappingNode>},
        {kU32, 4, 0, groups + kCount<MappingNode>},
        {kLong, 8, 4, offsetof(RoleNode, privileges)},
        {kWide, 62, 0, offsetof(RoleNode, name)},
        {kWide, 82, 0, offsetof(RoleNode, description)},
        {kWide, 576, 0, offsetof(RoleNode, updated_by)},
        {kChars, 20, 0, offsetof(RoleNode, update_timestamp)}}},
      {"PrivilegeSet",
       sizeof(PrivilegeSet),
       {{kU32, 4, 0, offsetof(PrivilegeSet, denied_count)},
        {kU32, 4, 0, offsetof(PrivilegeSet, total_count)},
        {kU32, 4, 0, offsetof(PrivilegeSet, numbers)}},
       1},
  };
}

// The FADS tree refers to ACLs, so it starts from the three ACL kinds and appends its own as kinds
// 4, 5 and 6. Its pointers to an ACL target kind 1.
std::vector<KindSpec> FADSKinds() {
  std::vector<KindSpec> kinds = ACLKinds();
  const std::size_t tables = offsetof(FADSContents, tables);
  const std::size_t columns = offsetof(FADSTableEntry, columns);
  // FADSContents is kind 4, the root named in the case table; its table list targets kind 5.
  kinds.push_back({"FADSContents",
                   sizeof(FADSContents),
                   {{kChar, 1, 0, offsetof(FADSContents, version)},
                    {kPointer, 8, 1, offsetof(FADSContents, table_default_acl)},
                    {kPointer, 8, 5, tables},
                    {kPointer, 8, 5, tables + kLast<FADSTableEntry>},
                    {kU32, 4, 0, tables + kCount<FADSTableEntry>}}});
  // Table entries are list nodes of kind 5 holding a list of kind 6 columns. The name is a
  // pointer-sized wide-string field, not an array inside the record.
  kinds.push_back({"FADSTableEntry",
                   sizeof(FADSTableEntry),
                   {{kPointer, 8, 5, offsetof(FADSTableEntry, prev)},
                    {kPointer, 8, 5, offsetof(FADSTableEntry, next)},
                    {kWideString, 8, 0, offsetof(FADSTableEntry, name)},
                    {kPointer, 8, 1, offsetof(FADSTableEntry, acl)},
                    {kPointer, 8, 1, offsetof(FADSTableEntry, column_default_acl)},
                    {kPointer, 8, 6, columns},
                    {kPointer, 8, 6, columns + kLast<FADSColumnEntry>},
                    {kU32, 4, 0, columns + kCount<FADSColumnEntry>},
                    {kChar, 1, 0, offsetof(FADSTableEntry, acl_kind)}}});
  // Column entries, kind 6, point to an ACL of kind 1 and end with a one-byte acl_kind.
  kinds.push_back({"FADSColumnEntry",
                   sizeof(FADSColumnEntry),
                   {{kPointer, 8, 6, offsetof(FADSColumnEntry, prev)},
                    {kPointer, 8, 6, offsetof(FADSColumnEntry, next)},
                    {kWideString, 8, 0, offsetof(FADSColumnEntry, name)},
                    {kPointer, 8, 1, offsetof(FADSColumnEntry, acl)},
                    {kChar, 1, 0, offsetof(FADSColumnEntry, acl_kind)}}});
  return kinds;
}

// Compares the shipped descriptions field by field with the specs above. Those specs are built
// from offsetof and sizeof of the real records, so a record whose layout changes without its
// description fails here.
TEST(LayoutDescriptions, MatchTheRecordsOfTheTrees) {
  struct Case {
    const StructureLayout& (*structure)();
    const char* id;
    uint32_t root_kind;
    std::vector<KindSpec> kinds;
  };
  const Case cases[] = {
      {ACDStructure, "ACD 1.0 ", 1, ACDKinds()},
      {ACLStructure, "ACL 1.0 ", 1, ACLKinds()},
      {FADSStructure, "FADS1.0 ", 4, FADSKinds()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const StructureLayout& structure = c.structure();
    EXPECT_STREQ(structure.id, c.id);
    EXPECT_EQ(structure.root_kind, c.root_kind);
    // ASSERT rather than EXPECT, because the loop below indexes both tables with the same k.
    ASSERT_EQ(structure.description->kind_count, c.kinds.size());
    for (std::size_t k = 0; k < c.kinds.size(); ++k) {
      const KindSpec& want = c.kinds[k];
      const QX7LayoutKind& kind = structure.description->kinds[k];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(kind.size, want.size);
      EXPECT_EQ(kind.marker, want.marker);
      ASSERT_EQ(kind.field_count, want.fields.size());
      for (std::size_t f = 0; f < want.fields.size(); ++f) {
        SCOPED_TRACE("field " + std::to_string(f + 1));
        const QX7LayoutField& field = kind.fields[f];
        EXPECT_EQ(field.type, want.fields[f].type);
        EXPECT_EQ(field.length, want.fields[f].length);
        EXPECT_EQ(field.target, want.fields[f].target);
        EXPECT_EQ(field.offset, want.fields[f].offset);
        // Every field must have its three reserved words at zero and its flag at 1; the refusal
        // test shows that a description breaking either rule is rejected.
        EXPECT_EQ(field.zero[0] | field.zero[1] | field.zero[2], 0u);
        EXPECT_EQ(field.flag, 1u);
      }
    }
  }
}

// Lookup takes a string_view and compares only its first eight bytes.
TEST(LayoutDescriptions, FoundByTheirEightCharacters) {
  struct Case {
    std::string_view id;
    const char* found;  // nullptr: none
  };
  // A string_view made from a literal stops at the first NUL. So the "FADS1.0\0" row is only seven
  // characters long and is refused like the short row, and the empty row has no bytes at all.
  static constexpr Case kCases[] = {
      {"ACD 1.0 ", "ACD 1.0 "}, {"ACL 1.0 ", "ACL 1.0 "},
      {"FADS1.0 ", "FADS1.0 "}, {"FADS1.0 QXP1;", "FADS1.0 "},  // only the first eight bytes count
      {"ACD 1.0", nullptr},                                     // too short
      {"ACD 1.1 ", nullptr},    {"acl 1.0 ", nullptr},
      {"FADS1.0\0", nullptr},   {"", nullptr},
  };
  // The registry holds exactly three descriptions, in this order.
  const auto ids = qx7sec::StructureLayouts();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_STREQ(ids[0].id, "ACD 1.0 ");
  EXPECT_STREQ(ids[1].id, "ACL 1.0 ");
  EXPECT_STREQ(ids[2].id, "FADS1.0 ");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.id));
    const StructureLayout* found = qx7sec::FindStructureLayout(c.id);
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found->id, c.found);
    }
  }
}

// Compiles each description and checks what the host derives for each kind: the lists it holds as
// (byte offset, node kind), whether it is a list node, and which kind, if any, is the long record.
TEST(LayoutDescriptions, HostFindsRootsListsAndTheLongRecord) {
  struct Case {
    const StructureLayout& (*structure)();
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> lists;  // per kind: (offset, node kind)
    std::vector<bool> nodes;
    int long_kind;  // 0: none
  };
  // In every row the kinds marked as nodes are the ones some list holds. ACERecord is only
  // embedded, so it is not a node, and neither is any root.
  const Case cases[] = {
      {ACDStructure, {{{8, 3}}, {}, {{16, 2}, {40, 2}}, {}}, {false, true, true, false}, 4},
      {ACLStructure, {{{560, 2}, {584, 2}}, {}, {}}, {false, true, false}, 0},
      {FADSStructure,
       {{{560, 2}, {584, 2}}, {}, {}, {{16, 5}}, {{40, 6}}, {}},
       {false, true, false, false, true, true},
       0},
  };
  for (const Case& c : cases) {
    const StructureLayout& structure = c.structure();
    SCOPED_TRACE(structure.id);
    CompiledLayout compiled;
    ASSERT_EQ(CompileLayout(structure.description, &compiled), kPortOk);
    EXPECT_EQ(compiled.root_kind, structure.root_kind);
    ASSERT_EQ(compiled.kinds.size(), c.nodes.size());
    for (std::size_t k = 0; k < compiled.kinds.size(); ++k) {
      SCOPED_TRACE("kind " + std::to_string(k + 1));
      std::vector<std::pair<uint32_t, uint32_t>> lists;
      for (const ListSite& site : compiled.kinds[k].lists) lists.emplace_back(site.offset, site.node_kind);
      EXPECT_EQ(lists, c.lists[k]);
      EXPECT_EQ(compiled.kinds[k].is_node, c.nodes[k]);
      // long_kind is 1-based like the kind numbers, so k + 1 is compared with it, and 0 marks no
      // kind as long.
      EXPECT_EQ(compiled.kinds[k].is_long, static_cast<int>(k + 1) == c.long_kind);
    }
  }
  CompiledLayout acd;
  ASSERT_EQ(CompileLayout(ACDStructure().description, &acd), kPortOk);
  // count_leaf of the long record is 1, the same value as the PrivilegeSet marker in ACDKinds.
  EXPECT_EQ(acd.Kind(4).count_leaf, 1u);  // the total count of a privilege set
}

// A writable copy of a description, to be spoiled one way per case.
struct LayoutCopy {
  // Copies each kind's fields into a vector of its own, so a case can change or resize them. Until
  // Relink, the copied kinds still point at the source fields.
  explicit LayoutCopy(const QX7LayoutDescription& source) {
    for (uint32_t k = 0; k < source.kind_count; ++k) {
      const QX7LayoutKind& kind = source.kinds[k];
      fields.emplace_back(kind.fields, kind.fields + kind.field_count);
      kinds.push_back(kind);
    }
  }
  // Points every kind at its own field vector and rebuilds the description. It must run after any
  // edit that resizes a vector, since growing one moves its data.
  const QX7LayoutDescription* Relink() {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      kinds[k].fields = fields[k].data();
      kinds[k].field_count = static_cast<uint32_t>(fields[k].size());
    }
    // The description refers to kinds.data(), so kinds must not be resized after this call.
    description = {static_cast<uint32_t>(kinds.size()), kinds.data()};
    return &description;
  }
  std::vector<std::vector<QX7LayoutField>> fields;
  std::vector<QX7LayoutKind> kinds;
  QX7LayoutDescription description{};
};

TEST(LayoutDescriptions, UnusableDescriptionsAreRefused) {
  struct Case {
    const char* name;
    const StructureLayout& (*structure)();
    std::function<void(LayoutCopy&)> spoil;
    // Spoilers that edit the description itself run after Relink, which would otherwise overwrite
    // their change.
    bool after_relink = false;  // spoil the description itself, after the kinds are linked
  };
  // An embedded field that targets kind 3, to be placed as a field of kind 3 itself.
  const QX7LayoutField self_embedded{kEmbedded, 72, 3, 0, {0, 0, 0}, 1};
  const QX7LayoutField pointer_at_0{kPointer, 8, 2, 0, {0, 0, 0}, 1};
  // Takes the place of ACENode's embedded entry. Nothing then names ACERecord, so it becomes a
  // second unnamed kind beside ACLBody.
  const QX7LayoutField wide_in_place_of_entry{kWide, 72, 0, 16, {0, 0, 0}, 1};
  // A well-formed four-byte number, used to pad a kind past the field limit.
  const QX7LayoutField number{kU32, 4, 0, 0, {0, 0, 0}, 1};
  const Case cases[] = {
      {"no kinds", ACLStructure, [](LayoutCopy& l) { l.description.kind_count = 0; }, true},
      {"no kind table", ACLStructure, [](LayoutCopy& l) { l.description.kinds = nullptr; }, true},
      {"too many kinds", ACLStructure,
       [](LayoutCopy& l) {
         // The extra kinds are copies of kind 3, and each gets a field vector of its own so Relink
         // finds one per kind.
         const QX7LayoutKind kind = l.kinds[2];
         const std::vector<QX7LayoutField> fields = l.fields[2];
         l.kinds.resize(qx7host::portable::kMaxKinds + 1, kind);
         l.fields.resize(l.kinds.size(), fields);
       }},
      {"too many fields", ACLStructure,
       [&](LayoutCopy& l) { l.fields[2].resize(qx7host::portable::kMaxFieldsPerKind + 1, number); }},
      {"kind of size zero", ACLStructure, [](LayoutCopy& l) { l.kinds[2].size = 0; }},
      {"field past the end", ACLStructure, [](LayoutCopy& l) { l.fields[2][3].offset = 20; }},
      {"misaligned number", ACLStructure, [](LayoutCopy& l) { l.fields[2][1].offset = 2; }},
      {"misaligned pointer", ACLStructure, [](LayoutCopy& l) { l.fields[1][1].offset = 4; }},
      {"unknown type", ACLStructure, [](LayoutCopy& l) { l.fields[2][2].type = 7; }},
      {"pointer to kind 0", ACLStructure, [](LayoutCopy& l) { l.fields[1][0].target = 0; }},
      {"pointer beyond the kinds", ACLStructure, [](LayoutCopy& l) { l.fields[1][0].target = 4; }},
      {"target on a number", ACLStructure, [](LayoutCopy& l) { l.fields[2][0].target = 1; }},
      {"flag not 1", ACLStructure, [](LayoutCopy& l) { l.fields[2][0].flag = 0; }},
      {"reserved word set", ACLStructure, [](LayoutCopy& l) { l.fields[2][0].zero[1] = 5; }},
      {"number of eight bytes", ACLStructure, [](LayoutCopy& l) { l.fields[2][0].length = 8; }},
      {"odd wide length", ACLStructure, [](LayoutCopy& l) { l.fields[2][3].length = 61; }},
      {"embedded length unlike its kind", ACLStructure, [](LayoutCopy& l) { l.fields[1][2].length = 64; }},
      {"kind embedding itself", ACLStructure, [&](LayoutCopy& l) { l.fields[2][0] = self_embedded; }},
      {"no root", ACLStructure, [](LayoutCopy& l) { l.fields[1][0].target = 1; }},
      {"two roots", ACLStructure, [&](LayoutCopy& l) { l.fields[1][2] = wide_in_place_of_entry; }},
      {"long record without a marker", ACDStructure, [](LayoutCopy& l) { l.kinds[3].marker = -1; }},
      {"marker on the repeated field", ACDStructure, [](LayoutCopy& l) { l.kinds[3].marker = 2; }},
      {"marker beyond the fields", ACDStructure, [](LayoutCopy& l) { l.kinds[3].marker = 7; }},
      {"long record holding a pointer", ACDStructure,
       [&](LayoutCopy& l) {
         // Puts a pointer field first in PrivilegeSet and keeps its other two fields.
         l.fields[3] = {pointer_at_0, l.fields[3][1], l.fields[3][2]};
       }},
  };
  // One heap serves every case; each case's sample tree and any output are placed in it.
  HeapPtr heap = MakeHeap();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutCopy copy(*c.structure().description);
    // Each spoiled description must be refused by all three entry points: compiling, writing a
    // tree, and reading text.
    if (!c.after_relink) c.spoil(copy);
    const QX7LayoutDescription* layout = copy.Relink();
    if (c.after_relink) c.spoil(copy);
    CompiledLayout compiled;
    EXPECT_EQ(CompileLayout(layout, &compiled), kPortBadLayout);

    QX7PortPiece* chain = nullptr;
    uint32_t total = 0;
    // A real ACL tree, so a refusal can come only from the layout.
    const ACLBody* acl = SampleACL(heap.get(), 1, 1);
    EXPECT_EQ(qx7host::StructToPortStr(layout, c.structure().root_kind, acl, 0, heap.get(), &chain, &total),
              kPortBadLayout);
    void* root = nullptr;
    EXPECT_EQ(Read(layout, "QXP1;1;R1:1,,0,0,0,0,0,0,0;", heap.get(), &root), kPortBadLayout);
  }
}

// A thread reuses what it compiled only while the description says the same: one that worked,
// then spoiled where it lies, is refused at once, and works again once mended.
TEST(LayoutDescriptions, ADescriptionSpoiledWhereItLiesIsRefused) {
  const struct {
    const char* name;
    std::function<void(LayoutCopy&)> spoil;
  } cases[] = {
      {"flag of a field", [](LayoutCopy& l) { l.fields[2][0].flag = 0; }},
      {"size of a kind", [](LayoutCopy& l) { l.kinds[2].size = 0; }},
      {"pointer beyond the kinds", [](LayoutCopy& l) { l.fields[1][0].target = 4; }},
  };
  const LayoutCopy original(*ACLStructure().description);
  HeapPtr heap = MakeHeap();
  const ACLBody* acl = SampleACL(heap.get(), 1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutCopy copy = original;
    // Relink runs once, so the layout pointer stays the same through spoiling and mending; only
    // the contents at that address change.
    const QX7LayoutDescription* layout = copy.Relink();
    auto write = [&] {
      QX7PortPiece* chain = nullptr;
      uint32_t total = 0;
      return qx7host::StructToPortStr(layout, ACLStructure().root_kind, acl, 0, heap.get(), &chain, &total);
    };
    // The first write succeeds and leaves the thread with a compiled form of this description.
    ASSERT_EQ(write(), kPortOk);
    c.spoil(copy);
    // Same address with changed contents: the compiled form kept from the first write must not
    // hide the change.
    EXPECT_EQ(write(), kPortBadLayout);
    // Mended where it lies: the same kinds and fields, their first values back.
    for (std::size_t k = 0; k < copy.kinds.size(); ++k) {
      // Values are copied into the existing vectors, so the field arrays keep their addresses and
      // the mend also happens in place.
      std::copy(original.fields[k].begin(), original.fields[k].end(), copy.fields[k].begin());
      copy.kinds[k].size = original.kinds[k].size;
    }
    EXPECT_EQ(write(), kPortOk);
  }
}

// Neither kind is the root by position: the root is the one kind that no field points to, and a
// StructureLayout naming another root is refused.
TEST(LayoutDescriptions, AnyKindNobodyNamesIsTheRoot) {
  // Kind 2 holds a pointer to kind 1, so kind 2 is the root.
  static constexpr QX7LayoutField kLeafFields[] = {{kU32, 4, 0, 0, {0, 0, 0}, 1},
                                                   {kChars, 8, 0, 4, {0, 0, 0}, 1}};
  // Kind 2 holds a pointer to kind 1 at 0 and a U32 at 8.
  static constexpr QX7LayoutField kRootFields[] = {{kPointer, 8, 1, 0, {0, 0, 0}, 1},
                                                   {kU32, 4, 0, 8, {0, 0, 0}, 1}};
  static constexpr QX7LayoutKind kKinds[] = {{16, -1, 2, kLeafFields}, {16, -1, 2, kRootFields}};
  static constexpr QX7LayoutDescription kLayout{2, kKinds};
  // Matches kind 1 byte for byte: 4 + 8 bytes of fields and 4 of padding make 16.
  struct Leaf {
    uint32_t number;
    char text[8];
    uint32_t pad;
  };
  // Matches kind 2 on a build with 8-byte pointers: the pointer, the U32 and padding up to 16.
  struct Root {
    Leaf* leaf;
    uint32_t value;
  };
  // The text holds a comma, a semicolon and a percent sign, so their escaping is checked.
  Leaf leaf{0xdeadbeef, "abc,;%", 0};
  Root root{&leaf, 7};
  const StructureLayout custom{"CUSTOM  ", 2, &kLayout};
  // Names kind 1 as the root, although kind 2 points to it.
  const StructureLayout wrong_root{"CUSTOM  ", 1, &kLayout};

  HeapPtr heap = MakeHeap();
  EXPECT_EQ(Write(wrong_root, &root, heap.get()).rc, kPortBadLayout);
  const Written written = Write(custom, &root, heap.get());
  ASSERT_EQ(written.rc, kPortOk);
  // Records start from the root, so R2 comes before R1. U32 values appear in lowercase hexadecimal
  // (7, deadbeef). In the char field the comma, semicolon and percent sign are percent-escaped, so
  // they cannot end a field or record, and the zeros after the text are not written.
  EXPECT_EQ(written.text, "QXP1;2;R2:2,7;R1:deadbeef,abc%2c%3b%25;");
  void* rebuilt = nullptr;
  // Reading rebuilds the tree in the heap, with the pointer aimed at the rebuilt leaf rather than
  // the original one.
  ASSERT_EQ(Read(custom, written.text, heap.get(), &rebuilt), kPortOk);
  const auto* copy = static_cast<Root*>(rebuilt);
  EXPECT_EQ(copy->value, 7u);
  ASSERT_NE(copy->leaf, nullptr);
  EXPECT_EQ(copy->leaf->number, 0xdeadbeefu);
  EXPECT_STREQ(copy->leaf->text, "abc,;%");
}

}  // namespace
}  // namespace qx7test
