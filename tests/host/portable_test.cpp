// Round trips of the ACD, ACL and FADS trees through the host's portable text, and the refusals of
// the writer for trees it cannot write faithfully.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/faults.h"
#include "qx7sec/host_services.h"
#include "tests/host/portable_test_util.h"

namespace qx7test {
namespace {

using qx7host::kPortBadLayout;
using qx7host::kPortMalformed;
using qx7host::kPortNoMemory;
using qx7host::kPortOk;
using qx7host::kPortTooLarge;

class PortableTest : public ::testing::Test {
 protected:
  // Injected faults are reset before and after each test, so a fault armed in one test cannot fire
  // in another.
  void SetUp() override { qx7host::Faults::Reset(); }
  void TearDown() override { qx7host::Faults::Reset(); }

  // Writes `root`, checks that the text is printable ASCII under the version marker, rebuilds it
  // on target_ and checks that writing the rebuilt tree gives the same text.
  void RoundTrip(const StructureLayout& structure, const void* root, void** rebuilt,
                 Written* written = nullptr) {
    Written first = Write(structure, root, source_.get());
    ASSERT_EQ(first.rc, kPortOk);
    // rfind with position 0 tests for a prefix, so the text must start with the version marker.
    ASSERT_EQ(first.text.rfind("QXP1;", 0), 0u) << first.text.substr(0, 16);
    // The check stops at the first byte outside the printable ASCII range and reports it.
    for (char c : first.text) ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << int(c);
    ASSERT_EQ(Read(structure, first.text, target_.get(), rebuilt), kPortOk) << first.text.substr(0, 200);
    ASSERT_NE(*rebuilt, nullptr);
    // The rebuilt tree must be a new tree on target_, not the original pointer handed back.
    ASSERT_NE(*rebuilt, root);
    Written again = Write(structure, *rebuilt, source_.get());
    ASSERT_EQ(again.rc, kPortOk);
    // Writing the rebuilt tree must give identical text. This shows that the reader kept
    // everything the writer emits, including order and sharing.
    EXPECT_EQ(again.text, first.text);
    // The text is moved out only after every check has passed, because a failed ASSERT returns
    // earlier.
    if (written != nullptr) *written = std::move(first);
  }

  HeapPtr source_ = MakeHeap();  // the original trees and the writer's pieces
  HeapPtr target_ = MakeHeap();  // the rebuilt trees
};

TEST_F(PortableTest, ACDTreesRoundTrip) {
  struct Case {
    const char* name;
    int roles, principals, groups;
  };
  static constexpr Case kCases[] = {
      {"no roles", 0, 0, 0},
      {"one role with no mappings", 1, 0, 0},
      {"roles with mappings and privilege sets", 5, 3, 2},
      {"1000 principals in one role", 1, 1000, 0},
      {"1000 groups in one role", 1, 0, 1000},
      {"1000 roles", 1000, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ACDContents* original = SampleACD(source_.get(), c.roles, c.principals, c.groups);
    void* rebuilt = nullptr;
    // An ASSERT inside RoundTrip returns only from the helper. ASSERT_NO_FATAL_FAILURE stops the
    // loop as well, so the cast below never sees a null tree.
    ASSERT_NO_FATAL_FAILURE(RoundTrip(ACDStructure(), original, &rebuilt));
    ExpectSameACD(*original, *static_cast<ACDContents*>(rebuilt));
  }
}

TEST_F(PortableTest, PrivilegeSetsKeepEveryNumber) {
  std::vector<uint32_t> all_numbers;
  for (uint32_t p = 1; p <= 256; ++p) all_numbers.push_back(p);
  // kMaxLongElements copies of one number give exactly the longest set the writer accepts.
  // Duplicates must be kept, because the total count is compared with the list sizes below.
  std::vector<uint32_t> duplicates(qx7host::portable::kMaxLongElements, 42);
  struct Case {
    const char* name;
    std::vector<uint32_t> granted, denied;
  };
  const Case cases[] = {
      {"all privileges", {0}, {}},
      {"granted and denied", {5, 9, 256}, {7, 11}},
      {"denied only", {}, {3, 4}},
      {"no numbers", {}, {}},
      {"every number granted", all_numbers, {}},
      {"every number denied", {}, all_numbers},
      {"the longest set", duplicates, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACDContents* original = SampleACD(source_.get(), 1, 1, 0);
    // The sample role's privileges are replaced with a set built from this case's granted and
    // denied lists.
    original->roles.first->privileges = NewPrivileges(source_.get(), c.granted, c.denied);
    void* rebuilt = nullptr;
    ASSERT_NO_FATAL_FAILURE(RoundTrip(ACDStructure(), original, &rebuilt));
    const auto* content = static_cast<ACDContents*>(rebuilt);
    ExpectSameACD(*original, *content);
    const PrivilegeSet* set = content->roles.first->privileges;
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->denied_count, c.denied.size());
    EXPECT_EQ(set->total_count, c.granted.size() + c.denied.size());
  }
}

TEST_F(PortableTest, ACLTreesRoundTrip) {
  struct Case {
    const char* name;
    int grants, denials;
    std::u16string owner;
  };
  // The owners include separators, percent signs, characters beyond ASCII, a surrogate pair and
  // the control units 01 and 7f. All of these must be escaped, since RoundTrip insists on
  // printable ASCII. 276 units is the longest owner the reader accepts.
  const Case cases[] = {
      {"empty lists and no owner", 0, 0, u""},
      {"grants only", 3, 0, u"alice"},
      {"grants and denials", 2, 2, u"CN=alice,OU=admins;O=acme 100%"},
      {"1000 grants", 1000, 0, u"bob"},
      {"1000 denials", 0, 1000, u"bob"},
      {"the longest owner", 1, 1, std::u16string(276, u'x')},
      {"characters beyond ASCII", 1, 0, u"J\u00f6rg \u4e2d\u6587 \uffff\U0001F600 \x01\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ACLBody* original = SampleACL(source_.get(), c.grants, c.denials, c.owner);
    void* rebuilt = nullptr;
    ASSERT_NO_FATAL_FAILURE(RoundTrip(ACLStructure(), original, &rebuilt));
    ExpectSameACL(original, static_cast<ACLBody*>(rebuilt));
  }
}

TEST_F(PortableTest, FADSTreesRoundTrip) {
  struct Case {
    const char* name;
    int tables, columns;
    bool table_default;
  };
  static constexpr Case kCases[] = {
      {"no tables and no default", 0, 0, false},
      {"no tables with a default", 0, 0, true},
      {"tables and columns of every ACL kind", 6, 4, true},
      {"1000 tables", 1000, 0, false},
      {"1000 columns in one table", 1, 1000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FADSContents* original = SampleFADS(source_.get(), c.tables, c.columns);
    // Clearing the default ACL checks that a null pointer field is written and rebuilt as null.
    if (!c.table_default) original->table_default_acl = nullptr;
    void* rebuilt = nullptr;
    ASSERT_NO_FATAL_FAILURE(RoundTrip(FADSStructure(), original, &rebuilt));
    ExpectSameFADS(*original, *static_cast<FADSContents*>(rebuilt));
  }
}

TEST_F(PortableTest, LongestTableAndColumnNamesRoundTrip) {
  // Every printable character and some that need escapes, cut to the longest name an index
  // node holds.
  std::u16string pattern;
  // The pattern is the 95 printable ASCII characters followed by four that need escapes. Names
  // longer than 95 units therefore also contain escapes.
  for (char16_t c = 0x20; c < 0x7f; ++c) pattern.push_back(c);
  pattern += u"\u00e9\u4e2d\ufffd\x01";
  auto name_of = [&](std::size_t length) {
    std::u16string name;
    while (name.size() < length) name += pattern;
    return name.substr(0, length);
  };
  FADSContents* original = SampleFADS(source_.get(), 1, 1);
  FADSTableEntry* table = original->tables.first;
  table->name = DupWide(source_.get(), name_of(qx7sec::kMaxTableNameLength));
  table->columns.first->name = DupWide(source_.get(), name_of(qx7sec::kMaxColumnNameLength));

  void* rebuilt = nullptr;
  ASSERT_NO_FATAL_FAILURE(RoundTrip(FADSStructure(), original, &rebuilt));
  const FADSTableEntry* copy = static_cast<FADSContents*>(rebuilt)->tables.first;
  EXPECT_EQ(std::u16string_view(copy->name), name_of(qx7sec::kMaxTableNameLength));
  EXPECT_EQ(std::u16string_view(copy->columns.first->name), name_of(qx7sec::kMaxColumnNameLength));
}

TEST_F(PortableTest, SharedRecordsStaySharedAndListsRelink) {
  FADSContents* original = SampleFADS(source_.get(), 3, 2);
  FADSTableEntry* first = original->tables.first;
  FADSTableEntry* second = first->next;
  // Both tables get the unique ACL kind and point at the same default ACL. The second table also
  // takes the first table's name pointer, so one record and one string are shared.
  second->acl_kind = first->acl_kind = qx7sec::kACLKindUnique;
  first->acl = second->acl = original->table_default_acl;
  second->name = first->name;

  void* rebuilt = nullptr;
  Written written;
  ASSERT_NO_FATAL_FAILURE(RoundTrip(FADSStructure(), original, &rebuilt, &written));
  const auto* fads = static_cast<FADSContents*>(rebuilt);
  const FADSTableEntry* a = fads->tables.first;
  const FADSTableEntry* b = a->next;
  EXPECT_EQ(a->acl, fads->table_default_acl);
  EXPECT_EQ(b->acl, fads->table_default_acl);
  // The names are compared as pointers: a shared string must be rebuilt once, not as two equal
  // copies.
  EXPECT_EQ(a->name, b->name);
  // The links are checked one by one, so the rebuilt list must be relinked in the original order.
  EXPECT_EQ(b->prev, a);
  EXPECT_EQ(b->next, fads->tables.last);
  EXPECT_EQ(fads->tables.last->prev, b);
  EXPECT_EQ(fads->tables.count, 3u);
  ExpectSameFADS(*original, *fads);
}

TEST_F(PortableTest, LargeTextComesInSeveralPieces) {
  // 1000 roles, each with two principals and two groups, make text long enough that the writer
  // returns more than one piece. The reader must still rebuild the same tree from the text.
  const ACDContents* original = SampleACD(source_.get(), 1000, 2, 2);
  Written written = Write(ACDStructure(), original, source_.get());
  ASSERT_EQ(written.rc, kPortOk);
  EXPECT_GT(written.pieces, 1u);
  void* rebuilt = nullptr;
  ASSERT_EQ(Read(ACDStructure(), written.text, target_.get(), &rebuilt), kPortOk);
  ExpectSameACD(*original, *static_cast<ACDContents*>(rebuilt));
}

TEST_F(PortableTest, WriterRefusesTreesItCannotWriteFaithfully) {
  struct Case {
    const char* name;
    int32_t expected;
    void (*spoil)(QX7Heap heap, FADSContents* fads);
  };
  static const Case kCases[] = {
      {"list count above the chain", kPortMalformed,
       [](QX7Heap, FADSContents* fads) { fads->tables.count += 1; }},
      {"prev link broken", kPortMalformed,
       [](QX7Heap, FADSContents* fads) { fads->tables.last->prev = nullptr; }},
      {"owner without a terminator", kPortMalformed,
       [](QX7Heap, FADSContents* fads) {
         // Filling the whole owner array with 'x' leaves no room for its terminator.
         std::fill(std::begin(fads->table_default_acl->owner), std::end(fads->table_default_acl->owner),
                   u'x');
       }},
      {"name beyond the string bound", kPortTooLarge,
       [](QX7Heap heap, FADSContents* fads) {
         fads->tables.first->name =
             DupWide(heap, std::u16string(qx7host::portable::kMaxStringUnits + 1, u'n'));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FADSContents* fads = SampleFADS(source_.get(), 3, 2);
    c.spoil(source_.get(), fads);
    EXPECT_EQ(Write(FADSStructure(), fads, source_.get()).rc, c.expected);
  }
}

TEST_F(PortableTest, WriterBoundsPrivilegeSets) {
  struct Case {
    const char* name;
    uint32_t denied, total;
    int32_t expected;
  };
  static constexpr Case kCases[] = {
      {"the longest set", 0, qx7host::portable::kMaxLongElements, kPortOk},
      {"one number too many", 0, qx7host::portable::kMaxLongElements + 1, kPortTooLarge},
      {"more denied than in all", 3, 2, kPortMalformed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ACDContents* content = SampleACD(source_.get(), 1, 0, 0);
    // The set is zeroed storage sized by BytesFor(total), so every number is 0 and only the two
    // counts vary. kMaxLongElements is accepted and one more is too large.
    auto* set = Zeroed<PrivilegeSet>(source_.get(), PrivilegeSet::BytesFor(c.total));
    set->denied_count = c.denied;
    set->total_count = c.total;
    content->roles.first->privileges = set;
    EXPECT_EQ(Write(ACDStructure(), content, source_.get()).rc, c.expected);
  }
}

TEST_F(PortableTest, WriterRefusesBadRequests) {
  const FADSContents* fads = SampleFADS(source_.get(), 1, 1);
  const QX7LayoutDescription* layout = FADSStructure().description;
  QX7PortPiece* chain = nullptr;
  uint32_t total = 0;
  QX7Heap heap = source_.get();
  // The calls differ from the accepted last call in one argument each. A null root is malformed;
  // every other refusal is kPortBadLayout.
  EXPECT_EQ(qx7host::StructToPortStr(layout, 1, fads, 0, heap, &chain, &total), kPortBadLayout);
  EXPECT_EQ(qx7host::StructToPortStr(layout, 4, nullptr, 0, heap, &chain, &total), kPortMalformed);
  EXPECT_EQ(qx7host::StructToPortStr(layout, 4, fads, 1, heap, &chain, &total), kPortBadLayout);
  EXPECT_EQ(qx7host::StructToPortStr(layout, 4, fads, 0, nullptr, &chain, &total), kPortBadLayout);
  EXPECT_EQ(qx7host::StructToPortStr(layout, 4, fads, 0, heap, nullptr, &total), kPortBadLayout);
  EXPECT_EQ(qx7host::StructToPortStr(nullptr, 4, fads, 0, heap, &chain, &total), kPortBadLayout);
  // None of the refusals above stores a chain.
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(qx7host::StructToPortStr(layout, 4, fads, 0, heap, &chain, &total), kPortOk);
  EXPECT_NE(chain, nullptr);
}

TEST_F(PortableTest, ExhaustedHeapsAreReported) {
  const FADSContents* fads = SampleFADS(source_.get(), 20, 5);
  // 256 bytes cannot hold the writer's output for 20 tables with 5 columns, and 4096 bytes cannot
  // hold the rebuilt tree. Both report kPortNoMemory.
  QX7HeapImpl tiny(256);
  EXPECT_EQ(Write(FADSStructure(), fads, &tiny).rc, kPortNoMemory);
  const Written written = Write(FADSStructure(), fads, source_.get());
  ASSERT_EQ(written.rc, kPortOk);
  void* rebuilt = nullptr;
  QX7HeapImpl small(4096);
  EXPECT_EQ(Read(FADSStructure(), written.text, &small, &rebuilt), kPortNoMemory);
  // A failed read leaves the root null.
  EXPECT_EQ(rebuilt, nullptr);
}

TEST_F(PortableTest, InjectedFaultsAreReturned) {
  const ACLBody* acl = SampleACL(source_.get(), 1, 1);
  const Written written = Write(ACLStructure(), acl, source_.get());
  ASSERT_EQ(written.rc, kPortOk);

  // The third value picks the call that fails, and the fourth is returned unchanged as the status.
  // With 1, the first write fails and the next one succeeds, so the fault fires once.
  qx7host::Faults::Arm({QX7_VEC_MEMORY, MEM_SLOT_STRUCT_TO_PORT, 1, 7001});
  EXPECT_EQ(Write(ACLStructure(), acl, source_.get()).rc, 7001);
  EXPECT_EQ(Write(ACLStructure(), acl, source_.get()).rc, kPortOk);

  qx7host::Faults::Arm({QX7_VEC_MEMORY, MEM_SLOT_PORT_TO_STRUCT, 2, 7002});
  void* rebuilt = nullptr;
  EXPECT_EQ(Read(ACLStructure(), written.text, target_.get(), &rebuilt), kPortOk);
  // With 2, the first read succeeds and the second returns 7002. The call count shows both reads
  // reached the slot.
  EXPECT_EQ(Read(ACLStructure(), written.text, target_.get(), &rebuilt), 7002);
  EXPECT_EQ(qx7host::Faults::Calls(QX7_VEC_MEMORY, MEM_SLOT_PORT_TO_STRUCT), 2u);
}

}  // namespace
}  // namespace qx7test
