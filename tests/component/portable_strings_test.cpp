// Portable strings through the real host: a round trip for each of the three record trees, the
// identifier checks, damaged text, and the failures of the host conversion and of the temporary
// heap, which must leave no heap open and the out variables as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "component/lists.h"
#include "component/seccutil.h"
#include "component/trees.h"
#include "host/arena.h"
#include "host/faults.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;
using qx7host::LiveHeapCount;

// Fixture whose SetUp opens one heap per test and whose TearDown closes it; every tree the helpers
// build lives on that heap, and both conversions are handed the same heap for their results.
class PortableStringTest : public ComponentTest {
 protected:
  PortableStringTest() : ComponentTest({.linked = true}) {}

 public:
  void SetUp() override {
    ComponentTest::SetUp();
    // Returning before the heap is opened keeps a fixture whose base setup already failed from
    // making further host calls in SetUp.
    if (HasFatalFailure()) return;
    ASSERT_EQ(SecIntHeapOpen(thread_block(), process_block(), "PortableStringTest", &heap_), 0);
  }
  void TearDown() override {
    SecIntHeapClose(thread_block(), process_block(), "PortableStringTest", &heap_);
    ComponentTest::TearDown();
  }

  // Allocates sizeof(T) bytes on the fixture heap and runs no constructor; fields a builder never
  // sets are checked later as null (privileges, column_default_acl, a column's acl), so those
  // checks rely on the allocation handing back zeroed memory. A failed allocation is recorded as a
  // test failure and null is returned.
  template <class T>
  T* New() {
    void* memory = nullptr;
    EXPECT_EQ(
        SecIntHeapAlloc(thread_block(), process_block(), heap_, "PortableStringTest", sizeof(T), &memory), 0);
    return static_cast<T*>(memory);
  }
  // FADS names are pointers to wide strings, unlike the fixed arrays filled by PutWide in ACE and
  // role records, so they need their own copy on the fixture heap.
  char16_t* Dup(const char16_t* text) {
    char16_t* copy = nullptr;
    EXPECT_EQ(
        SecIntDupStringOnHeap(thread_block(), process_block(), heap_, "PortableStringTest", text, &copy), 0);
    return copy;
  }

  SEC_RC ToString(const char* id, const void* root, char** text, uint32_t* length) {
    return SecIntStructToPortString(thread_block(), process_block(), "PortableStringTest", heap_, id, root,
                                    text, length);
  }
  // id receives the eight-character identifier plus its terminator, hence the nine-byte buffers
  // below; the round-trip test shows a null id is also accepted.
  SEC_RC ToTree(const char* text, uint32_t length, void** root, char* id) {
    return SecIntPortStringToStruct(thread_block(), process_block(), "PortableStringTest", heap_, text,
                                    length, root, id);
  }

  // The record length is set to sizeof(ACERecord), which ExpectACL checks again on the rebuilt
  // denial.
  ACENode* NewACE(uint32_t mask, uint8_t type, std::u16string_view role) {
    auto* node = New<ACENode>();
    node->entry.length = sizeof(ACERecord);
    node->entry.mask = mask;
    node->entry.type = type;
    PutWide(node->entry.role, role);
    return node;
  }
  // Inserting before a null node appends, as CheckACD's first and last checks on the two roles
  // confirm, so each list here ends up holding exactly one node.
  ACLBody* NewACL(std::u16string_view owner, uint32_t default_mask) {
    auto* body = New<ACLBody>();
    body->version = 1;
    PutWide(body->owner, owner);
    body->default_role_mask = default_mask;
    SecIntLLInsertBefore(&body->grants, NewACE(0x3, 1, u"Readers"), static_cast<ACENode*>(nullptr));
    SecIntLLInsertBefore(&body->denials, NewACE(0x4, 2, u"Guests"), static_cast<ACENode*>(nullptr));
    return body;
  }
  // Checks the exact shape NewACL builds: one grant, where first equals last, and one denial, with
  // the masks, types and role names given there.
  static void ExpectACL(const ACLBody* body, std::u16string_view owner, uint32_t default_mask) {
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->version, 1);
    EXPECT_EQ(std::u16string_view(body->owner), owner);
    EXPECT_EQ(body->default_role_mask, default_mask);
    ASSERT_EQ(body->grants.count, 1u);
    ASSERT_EQ(body->denials.count, 1u);
    EXPECT_EQ(body->grants.first, body->grants.last);
    EXPECT_EQ(body->grants.first->entry.mask, 0x3u);
    EXPECT_EQ(body->grants.first->entry.type, 1);
    EXPECT_EQ(std::u16string_view(body->grants.first->entry.role), u"Readers");
    EXPECT_EQ(body->denials.first->entry.length, sizeof(ACERecord));
    EXPECT_EQ(std::u16string_view(body->denials.first->entry.role), u"Guests");
  }

  // The loop order appends Admin first and Operators last, which CheckACD reads back through
  // roles.first and roles.last.
  const void* BuildACD() {
    auto* acd = New<ACDContents>();
    acd->version = 1;
    for (std::u16string_view name : {u"Admin", u"Operators"}) {
      auto* role = New<RoleNode>();
      PutWide(role->name, name);
      PutWide(role->description, u"role of the test");
      // Exactly 19 bytes are copied with no terminator, and CheckACD compares the same 19 bytes.
      std::memcpy(role->update_timestamp, "2024-01-02-03.04.05", 19);
      auto* principal = New<MappingNode>();
      PutWide(principal->name, u"DOM\\alice");
      PutWide(principal->updated_by, u"DOM\\admin");
      SecIntLLInsertBefore(&role->principals, principal, static_cast<MappingNode*>(nullptr));
      auto* group = New<MappingNode>();
      PutWide(group->name, u"DOM\\staff");
      SecIntLLInsertBefore(&role->groups, group, static_cast<MappingNode*>(nullptr));
      SecIntLLInsertBefore(&acd->roles, role, static_cast<RoleNode*>(nullptr));
    }
    return acd;
  }
  static void CheckACD(const void* root) {
    const auto* acd = static_cast<const ACDContents*>(root);
    EXPECT_EQ(acd->version, 1);
    ASSERT_EQ(acd->roles.count, 2u);
    const RoleNode* admin = acd->roles.first;
    const RoleNode* operators = acd->roles.last;
    // Checking next and prev, not only the count, shows that the rebuilt list's links are restored
    // in both directions.
    ASSERT_EQ(admin->next, operators);
    EXPECT_EQ(operators->prev, admin);
    EXPECT_EQ(std::u16string_view(admin->name), u"Admin");
    EXPECT_EQ(std::u16string_view(operators->name), u"Operators");
    EXPECT_EQ(std::u16string_view(admin->description), u"role of the test");
    EXPECT_EQ(std::string_view(admin->update_timestamp, 19), "2024-01-02-03.04.05");
    EXPECT_EQ(admin->privileges, nullptr);
    ASSERT_EQ(admin->principals.count, 1u);
    EXPECT_EQ(std::u16string_view(admin->principals.first->name), u"DOM\\alice");
    EXPECT_EQ(std::u16string_view(admin->principals.first->updated_by), u"DOM\\admin");
    ASSERT_EQ(operators->groups.count, 1u);
    EXPECT_EQ(std::u16string_view(operators->groups.first->name), u"DOM\\staff");
  }

  const void* BuildACL() { return NewACL(u"DOM\\owner", 0x11); }
  static void CheckACL(const void* root) {
    ExpectACL(static_cast<const ACLBody*>(root), u"DOM\\owner", 0x11);
  }

  // Builds a table-level default ACL, one table with its own ACL of kind kACLKindUnique, and one
  // column of kind kACLKindDefault that has no ACL, so CheckFADS can expect a null column ACL and
  // a null column_default_acl.
  const void* BuildFADS() {
    auto* fads = New<FADSContents>();
    fads->version = 1;
    fads->table_default_acl = NewACL(u"DOM\\fads", 0x1);
    auto* table = New<FADSTableEntry>();
    table->name = Dup(u"ORDERS");
    table->acl_kind = kACLKindUnique;
    table->acl = NewACL(u"DOM\\table", 0x7F);
    auto* column = New<FADSColumnEntry>();
    column->name = Dup(u"PRICE");
    column->acl_kind = kACLKindDefault;
    SecIntLLInsertBefore(&table->columns, column, static_cast<FADSColumnEntry*>(nullptr));
    SecIntLLInsertBefore(&fads->tables, table, static_cast<FADSTableEntry*>(nullptr));
    return fads;
  }
  static void CheckFADS(const void* root) {
    const auto* fads = static_cast<const FADSContents*>(root);
    EXPECT_EQ(fads->version, 1);
    ExpectACL(fads->table_default_acl, u"DOM\\fads", 0x1);
    ASSERT_EQ(fads->tables.count, 1u);
    const FADSTableEntry* table = fads->tables.first;
    ASSERT_NE(table->name, nullptr);
    EXPECT_EQ(std::u16string_view(table->name), u"ORDERS");
    EXPECT_EQ(table->acl_kind, kACLKindUnique);
    ExpectACL(table->acl, u"DOM\\table", 0x7F);
    EXPECT_EQ(table->column_default_acl, nullptr);
    ASSERT_EQ(table->columns.count, 1u);
    EXPECT_EQ(std::u16string_view(table->columns.first->name), u"PRICE");
    EXPECT_EQ(table->columns.first->acl_kind, kACLKindDefault);
    EXPECT_EQ(table->columns.first->acl, nullptr);
  }

  // A valid "ACL 1.0 " string, copied out of the heap.
  std::string ValidACLString() {
    char* text = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ToString("ACL 1.0 ", BuildACL(), &text, &length), 0);
    // length excludes the terminator (the round-trip test checks text[length] is '\0'); an empty
    // string comes back when the conversion gives no text.
    return text != nullptr ? std::string(text, length) : std::string();
  }

  QX7Heap heap_ = nullptr;
};

// Each case builds a tree, converts it to text, converts the text back and checks the rebuilt tree
// field by field.
TEST_F(PortableStringTest, RoundTripForEachIdentifier) {
  struct Case {
    const char* id;
    const void* (PortableStringTest::*build)();
    void (*check)(const void*);
  };
  const Case cases[] = {
      {"ACD 1.0 ", &PortableStringTest::BuildACD, &PortableStringTest::CheckACD},
      {"ACL 1.0 ", &PortableStringTest::BuildACL, &PortableStringTest::CheckACL},
      {"FADS1.0 ", &PortableStringTest::BuildFADS, &PortableStringTest::CheckFADS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const void* root = (this->*c.build)();
    // Sampled after building, so the count compares only the heaps the conversions open; any
    // temporary heap they open must be closed again by the time they return.
    const long live = LiveHeapCount();
    char* text = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(ToString(c.id, root, &text, &length), 0);
    ASSERT_NE(text, nullptr);
    // More than 8 because the text starts with the eight-character identifier and must carry a
    // body after it.
    ASSERT_GT(length, 8u);
    EXPECT_EQ(std::string_view(text, 8), c.id);
    EXPECT_EQ(text[length], '\0');
    // strlen equal to length shows the text has no zero byte before its end.
    EXPECT_EQ(std::strlen(text), length);  // the host's text is plain ASCII without zero bytes
    EXPECT_EQ(LiveHeapCount(), live);      // the temporary heap is gone

    void* rebuilt = nullptr;
    char id[9];
    // Filling all nine bytes with 'x' leaves no terminator, so EXPECT_STREQ passes only if ToTree
    // writes the identifier and a terminator at id[8].
    std::memset(id, 'x', sizeof id);
    ASSERT_EQ(ToTree(text, length, &rebuilt, id), 0);
    EXPECT_STREQ(id, c.id);
    ASSERT_NE(rebuilt, nullptr);
    // The rebuilt tree must be a new allocation, not the tree that was converted.
    EXPECT_NE(rebuilt, root);
    c.check(rebuilt);
    EXPECT_EQ(LiveHeapCount(), live);

    // The identifier may be left out.
    void* again = nullptr;
    EXPECT_EQ(ToTree(text, length, &again, nullptr), 0);
    EXPECT_NE(again, nullptr);
  }
}

TEST_F(PortableStringTest, UnknownIdentifiersAreRefused) {
  const void* acl = BuildACL();
  const std::string valid = ValidACLString();
  // The part after the eight-character identifier, so "ACL 2.0 " + body differs from a valid
  // string only in its identifier.
  const std::string body = valid.substr(8);
  struct Case {
    const char* name;
    bool to_string;    // else to tree
    const char* id;    // to string: the identifier asked for
    std::string text;  // to tree: the string given
    bool null_text;
  };
  const Case cases[] = {
      {"to string: unknown", true, "XYZ 1.0 ", "", false},
      {"to string: lower case", true, "acl 1.0 ", "", false},
      {"to string: seven characters", true, "ACL 1.0", "", false},
      {"to tree: unknown", false, nullptr, "ACL 2.0 " + body, false},
      {"to tree: lower case", false, nullptr, "acl 1.0 " + body, false},
      {"to tree: shorter than an identifier", false, nullptr, "ACL 1.0", false},
      {"to tree: empty", false, nullptr, "", false},
      {"to tree: null", false, nullptr, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().ClearReports();
    const long live = LiveHeapCount();
    // Every out variable starts at a recognisable value (a local array, 77, the address of length,
    // eight dots), so any write by a refused call shows up in the checks below.
    char sentinel_text[] = "untouched";
    char* text = sentinel_text;
    uint32_t length = 77;
    void* root = &length;
    char id[9] = "........";
    // The null case passes a null pointer with length 0, taken from its empty text.
    const SEC_RC rc = c.to_string ? ToString(c.id, acl, &text, &length)
                                  : ToTree(c.null_text ? nullptr : c.text.data(),
                                           static_cast<uint32_t>(c.text.size()), &root, id);
    EXPECT_EQ(rc, SECERR_INVALID_STRUCT_ID);
    EXPECT_EQ(text, sentinel_text);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(root, &length);
    EXPECT_STREQ(id, "........");
    EXPECT_EQ(LiveHeapCount(), live);
    // A refusal must produce exactly one report, of outcome class 2, named after the conversion
    // that refused.
    auto reports = host().Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome_class, 2u);
    EXPECT_EQ(reports[0].message, "Invalid Structure Identifier");
    EXPECT_EQ(reports[0].operation, c.to_string ? "SecIntStructToPortString" : "SecIntPortStringToStruct");
  }
}

TEST_F(PortableStringTest, DamagedStringIsRefused) {
  const std::string valid = ValidACLString();
  // At least 17 characters means the half cut still holds the whole identifier (17 / 2 = 8), so
  // each case fails in the host conversion rather than in the identifier check.
  ASSERT_GT(valid.size(), 16u);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"cut in half", valid.substr(0, valid.size() / 2)},
      {"cut by one", valid.substr(0, valid.size() - 1)},
      {"garbage after the identifier", "ACL 1.0 garbage!" + std::string(40, '~')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().ClearReports();
    // Cleared so the check that it is nonzero proves this call set the host code.
    thread_block()->error_host_code = 0;
    const long live = LiveHeapCount();
    int sentinel = 0;
    void* root = &sentinel;
    EXPECT_EQ(ToTree(c.text.data(), static_cast<uint32_t>(c.text.size()), &root, nullptr),
              SECERR_POR_TO_STR_FAILED);
    EXPECT_EQ(root, &sentinel);
    EXPECT_EQ(LiveHeapCount(), live);
    EXPECT_NE(thread_block()->error_host_code, 0);
    EXPECT_STREQ(thread_block()->error_service, "Mem_PortStrToStruct");
    auto reports = host().Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome_class, 2u);
    EXPECT_EQ(reports[0].message, "Mem_PortStrToStruct failed");
  }
}

// Each case arms one host fault at a vector and slot, then expects the matching return code, the
// outcome class, the message of the last report and the armed host code in the thread block, while
// out variables and live heap count stay as they were.
TEST_F(PortableStringTest, HostFailuresOfTheConversion) {
  const void* acl = BuildACL();
  const std::string valid = ValidACLString();
  struct Case {
    const char* name;
    int vector;
    int slot;
    bool to_string;
    SEC_RC code;
    uint32_t outcome_class;
    const char* message;
    // For the heap failures only the host code is checked, since the service in the error area is
    // set by the callee.
    const char* service;  // in the error area, or null when the failure is a callee's
  };
  const Case cases[] = {
      {"struct to string", QX7_VEC_MEMORY, MEM_SLOT_STRUCT_TO_PORT, true, SECERR_STR_TO_POR_FAILED, 2,
       "Mem_StructToPortStr failed", "Mem_StructToPortStr"},
      {"string to struct", QX7_VEC_MEMORY, MEM_SLOT_PORT_TO_STRUCT, false, SECERR_POR_TO_STR_FAILED, 2,
       "Mem_PortStrToStruct failed", "Mem_PortStrToStruct"},
      {"to string: temporary heap", QX7_VEC_MEMORY, MEM_SLOT_HEAP_OPEN, true, SECERR_HEAP_OPEN_FAILED, 4,
       "SecIntHeapOpen failed", nullptr},
      {"to string: result buffer", QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, true, SECERR_HEAP_ALLOC_FAILED, 4,
       "SecIntHeapAlloc failed", nullptr},
      {"to tree: temporary heap", QX7_VEC_MEMORY, MEM_SLOT_HEAP_OPEN, false, SECERR_HEAP_OPEN_FAILED, 4,
       "SecIntHeapOpen failed", nullptr},
      {"to tree: piece", QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, false, SECERR_HEAP_ALLOC_FAILED, 4,
       "SecIntHeapAlloc failed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().ClearReports();
    const long live = LiveHeapCount();
    // The value 4321 carried by the fault must reach error_host_code in the thread block, as
    // checked below.
    Faults::Arm(Fault{c.vector, c.slot, 1, 4321});
    char sentinel_text[] = "untouched";
    char* text = sentinel_text;
    uint32_t length = 77;
    void* root = &length;
    const SEC_RC rc = c.to_string ? ToString("ACL 1.0 ", acl, &text, &length)
                                  : ToTree(valid.data(), static_cast<uint32_t>(valid.size()), &root, nullptr);
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(text, sentinel_text);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(root, &length);
    EXPECT_EQ(LiveHeapCount(), live);
    auto reports = host().Reports();
    // Only the last report is examined: its operation must be the conversion's own name, whatever
    // a failing callee reported before it.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().outcome_class, c.outcome_class);
    EXPECT_EQ(reports.back().code, c.code);
    EXPECT_EQ(reports.back().message, c.message);
    EXPECT_EQ(reports.back().operation,
              c.to_string ? "SecIntStructToPortString" : "SecIntPortStringToStruct");
    EXPECT_EQ(thread_block()->error_host_code, 4321);
    if (c.service != nullptr) {
      EXPECT_STREQ(thread_block()->error_service, c.service);
    }
    // Disarms the fault so it cannot fire during the next case.
    Faults::Reset();
  }
}

}  // namespace
}  // namespace qx7sec::testing
