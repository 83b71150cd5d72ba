// Directory security records and directory objects, from the component's side: the request
// blocks it builds, the retry rule, the patterns, the owner split, and what reaches the store.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "component/seccutil.h"
#include "component/trees.h"
#include "directory/seccdsso.h"
#include "directory/seccdsss.h"
#include "host/arena.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;

// Fixture for the directory record tests. The component runs with its directory and linked
// options, and each test gets a fresh host heap, `heap_`, which holds the trees the helpers build
// and the trees the Get calls read back. Records created in one test are not visible to the next,
// so each test builds the records it needs itself.
class RecordsTest : public ComponentTest {
 protected:
  RecordsTest() : ComponentTest({.directory = true, .linked = true}) {}
  void SetUp() override {
    ComponentTest::SetUp();
    // A fatal failure in the base setup ends SetUp here, before the heap is created, so the test
    // body is not run on a half-built fixture.
    if (HasFatalFailure()) return;
    // This heap lives for the whole test. The ACL bodies from NewACL and every tree returned into
    // `root` stay valid until TearDown, so a test can compare them at any point.
    heap_ = qx7host::NewHeap();
  }
  void TearDown() override {
    // The fixture heap is deleted before the base teardown runs, so every tree the test read is
    // released while the component is still up.
    qx7host::DeleteHeap(heap_);
    ComponentTest::TearDown();
  }

  // Looks up `slot` in the host's directory function vector and casts the entry to `Fn`. The
  // caller must name the function type that really sits in that slot; nothing checks the match.
  // This lets a test reach the store without going through the component's own checks.
  template <class Fn>
  Fn Directory(int slot) {
    return reinterpret_cast<Fn>(host().vector(QX7_VEC_DIRECTORY)[slot]);
  }

  // The stored security record, read straight from the directory.
  bool Stored(char type, const char16_t* prefix, const char16_t* name, DSSSecurityBlock* out) {
    *out = DSSSecurityBlock{};
    // The block was just zeroed, so each copied key is terminated as long as it is shorter than
    // its field. Nothing here checks the lengths; callers pass keys that fit.
    out->type = type;
    std::u16string_view p(prefix), n(name);
    std::copy(p.begin(), p.end(), out->prefix);
    std::copy(n.begin(), n.end(), out->name);
    RDB_MEM_HANDLE heap = nullptr;
    // The directory reads into `out` and may allocate the record's data on a heap it hands back
    // through `heap`.
    const int32_t rc = Directory<DSS_GetSecFn>(DSS_SLOT_GET_SEC)(out, &heap);
    // That heap is freed at once and `data` is cleared so nothing can point into it. After the
    // call only the fixed fields of the block (owner, updated-by, key fields) are meaningful.
    qx7host::DeleteHeap(heap);
    out->data = nullptr;
    // Any nonzero answer, whether the record is missing or the directory failed, reads as "not
    // stored".
    return rc == 0;
  }

  // Builds a zeroed version-1 ACL body on the fixture heap with the given owner and default role
  // mask. The body is never freed separately; it goes with `heap_` in TearDown.
  ACLBody* NewACL(const char16_t* owner, uint32_t default_mask) {
    auto* body = static_cast<ACLBody*>(heap_->Allocate(sizeof(ACLBody)));
    std::memset(body, 0, sizeof *body);
    body->version = 1;
    std::u16string_view o(owner);
    std::copy(o.begin(), o.end(), body->owner);
    body->default_role_mask = default_mask;
    return body;
  }

  // Creates a type '*' record through the component. It always uses the same ACD identifier
  // string, the updated-by text "creator" and the description "an ACL", so tests can check that
  // each field comes back. `timestamp` is an output that the component fills.
  SEC_RC CreateACL(const char16_t* prefix, const char16_t* name, const char16_t* owner,
                   uint32_t default_mask = 1) {
    char16_t updated_by[288] = u"creator";
    char timestamp[20] = {};
    return SecIntCreateDSSSec(thread_block(), process_block(), '*', prefix, name, u"2026-01-01-00.00.00",
                              NewACL(owner, default_mask), updated_by, timestamp, u"an ACL", kACLStructId);
  }

  // Creates a type '+' ACD record in two steps. The ACD's name is the prefix, a fixed
  // timestamp-like string is the name, and "*" is the ACD identifier. Then an ACL is stored under
  // prefix S_QRX_ACD named after the ACD. The deletion test relies on both records existing.
  SEC_RC CreateACD(const char16_t* name) {
    auto* content = static_cast<ACDContents*>(heap_->Allocate(sizeof(ACDContents)));
    std::memset(content, 0, sizeof *content);
    content->version = 1;
    char16_t updated_by[288] = {};
    char timestamp[20] = {};
    SEC_RC rc = SecIntCreateDSSSec(thread_block(), process_block(), '+', name, u"2026-01-01-00.00.01", u"*",
                                   content, updated_by, timestamp, u"an ACD", kACDStructId);
    // If the ACD record is refused, the helper stops, so no ACL is created for an ACD that does
    // not exist.
    if (rc != 0) return rc;
    // The ACL that protects the ACD.
    char16_t acl_updated_by[288] = {};
    return SecIntCreateDSSSec(thread_block(), process_block(), '+', u"S_QRX_ACD", name,
                              u"2026-01-01-00.00.01", NewACL(u"creator", 0), acl_updated_by, timestamp,
                              nullptr, kACLStructId);
  }

  QX7Heap heap_ = nullptr;
};

// Each case checks that the stored owner is split at its first backslash. "DOM\USER" gives DOM and
// USER, a name without a backslash gives an empty domain, and "A\B\C" gives A and "B\C", keeping
// the rest whole.
TEST_F(RecordsTest, CreateThenGetRoundTripsTheTreeAndTheOwner) {
  struct Case {
    const char16_t* owner;
    const char16_t* domain;
    const char16_t* user;
  };
  const Case cases[] = {
      {u"DOM\\USER", u"DOM", u"USER"},
      {u"plainuser", u"", u"plainuser"},
      {u"A\\B\\C", u"A", u"B\\C"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // Each case gets its own record name (OBJA, OBJB, OBJC) because all cases share one directory,
    // and a repeated key would be refused as already existing.
    const std::u16string name = u"OBJ" + std::u16string(1, static_cast<char16_t>(u'A' + n++));
    // 0x15 differs from the helper's default mask of 1, so the read-back below proves that the
    // stored tree itself came back.
    ASSERT_EQ(CreateACL(u"PFX", name.c_str(), c.owner, 0x15), 0);

    DSSSecurityBlock stored;
    // The directory is read directly here because the split owner fields can only be seen on the
    // stored record, not through the component's Get.
    ASSERT_TRUE(Stored('*', u"PFX", name.c_str(), &stored));
    EXPECT_EQ(std::u16string(stored.owner_domain), c.domain);
    EXPECT_EQ(std::u16string(stored.owner_user), c.user);
    EXPECT_EQ(std::u16string(stored.key4), u"*");
    EXPECT_EQ(std::u16string(stored.updated_by), u"creator");

    void* root = nullptr;
    char id[9] = {};
    char16_t acd_id[65] = {}, updated_by[288] = {}, description[41] = {};
    char timestamp[20] = {};
    // Get rebuilds the tree on `heap_` and points `root` at it. It also fills the ACD identifier,
    // updated-by, timestamp, description and an 8-character structure id.
    ASSERT_EQ(SecIntGetDSSSec(thread_block(), process_block(), heap_, '*', u"PFX", name.c_str(), acd_id,
                              &root, updated_by, timestamp, description, id),
              0);
    // The structure id is eight characters padded with a trailing space, and `id` has room for the
    // terminator as its ninth character.
    EXPECT_STREQ(id, "ACL 1.0 ");
    auto* body = static_cast<ACLBody*>(root);
    EXPECT_EQ(std::u16string(body->owner), c.owner);
    EXPECT_EQ(body->default_role_mask, 0x15u);
    EXPECT_EQ(std::u16string(acd_id), u"2026-01-01-00.00.00");
    EXPECT_EQ(std::u16string(description), u"an ACL");
    // The timestamp is 19 characters, filling the 20-char buffer with its terminator.
    EXPECT_EQ(std::strlen(timestamp), 19u);
  }
}

TEST_F(RecordsTest, CreatingAnExistingRecordChangesNothing) {
  ASSERT_EQ(CreateACL(u"PFX", u"OBJ", u"first"), 0);
  // The reports are cleared so that `reports.back()` below can only come from the second create.
  host().ClearReports();
  // A second create of the same key is refused and does not overwrite the record; the stored owner
  // below is still "first".
  EXPECT_EQ(CreateACL(u"PFX", u"OBJ", u"second"), SECERR_ALREADY_EXISTS);
  auto reports = host().Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().outcome_class, 3u);
  DSSSecurityBlock stored;
  ASSERT_TRUE(Stored('*', u"PFX", u"OBJ", &stored));
  EXPECT_EQ(std::u16string(stored.owner_user), u"first");
}

// Every output starts with a marker value. A lookup that misses must return not found and leave
// all of them as they were.
TEST_F(RecordsTest, GettingAMissingRecordCopiesNothingBack) {
  char16_t acd_id[65] = u"untouched";
  char16_t updated_by[288] = u"untouched";
  char timestamp[20] = "untouched";
  // The marker pointer 0x1 is only compared, never dereferenced; it shows that `root` was not
  // written.
  void* root = reinterpret_cast<void*>(0x1);
  char id[9] = "xxxxxxx";
  EXPECT_EQ(SecIntGetDSSSec(thread_block(), process_block(), heap_, '*', u"PFX", u"NONE", acd_id, &root,
                            updated_by, timestamp, {}, id),
            SECERR_NOT_FOUND);
  EXPECT_EQ(std::u16string(acd_id), u"untouched");
  EXPECT_EQ(std::u16string(updated_by), u"untouched");
  EXPECT_STREQ(timestamp, "untouched");
  EXPECT_EQ(root, reinterpret_cast<void*>(0x1));
  EXPECT_STREQ(id, "xxxxxxx");
}

TEST_F(RecordsTest, ATransientAnswerIsRepeatedUntilItClears) {
  // The directory's create slot is armed to answer with code 7603. The component treats that
  // answer as transient and calls again.
  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_CRE_SEC, 1, 7603, Fault::Action::kReturnCode, 2});
  EXPECT_EQ(CreateACL(u"PFX", u"OBJ", u"owner"), 0);
  // Three calls to the directory, and success overall, show that the component repeated the create
  // until the armed answer stopped.
  EXPECT_EQ(Faults::Calls(QX7_VEC_DIRECTORY, DSS_SLOT_CRE_SEC), 3u);
  DSSSecurityBlock stored;
  EXPECT_TRUE(Stored('*', u"PFX", u"OBJ", &stored));
}

TEST_F(RecordsTest, AnyOtherDirectoryFailureIsReportedWithItsCode) {
  // Any code other than the transient one ends the create at once.
  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_CRE_SEC, 1, 4711});
  host().ClearReports();
  // The directory's code, 4711, is returned as is, and it is also recorded in the thread block
  // together with the name of the directory service that failed.
  EXPECT_EQ(CreateACL(u"PFX", u"OBJ", u"owner"), 4711);
  EXPECT_EQ(thread_block()->error_host_code, 4711);
  EXPECT_STREQ(thread_block()->error_service, "DSS_CreSec");
  auto reports = host().Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().outcome_class, 2u);
  // The report for this failure carries an empty message; only its outcome class and the thread
  // block identify the failure.
  EXPECT_EQ(reports.back().message, "");
}

// DSSUpdateSource carries the new tree and the updated-by and timestamp the writer expects to
// find. When a timestamp is given, the directory writes only if the stored record still has those
// values. With an empty timestamp it writes whatever the record holds.
TEST_F(RecordsTest, UpdateChecksTheExpectedValuesOnlyWhenATimestampIsGiven) {
  ASSERT_EQ(CreateACL(u"PFX", u"OBJ", u"owner", 1), 0);
  DSSSecurityBlock first;
  ASSERT_TRUE(Stored('*', u"PFX", u"OBJ", &first));

  // Someone else updates the record in between.
  DSSUpdateSource other{NewACL(u"owner", 2), first.updated_by, first.timestamp};
  char16_t updated_by[288] = u"other";
  char timestamp[20] = {};
  // The expected values match the record as first created, so this update goes through and
  // replaces the updated-by and timestamp.
  ASSERT_EQ(SecIntUpdDSSSec(thread_block(), process_block(), '*', u"PFX", u"OBJ", u"2026-01-01-00.00.00",
                            &other, updated_by, timestamp, nullptr, kACLStructId),
            0);

  // A writer that read the first version is refused, and the newer record stays.
  DSSUpdateSource stale{NewACL(u"owner", 3), first.updated_by, first.timestamp};
  char16_t stale_by[288] = u"stale";
  // The stale writer still expects the first version's values. The record now holds the newer
  // ones, so the update is refused.
  EXPECT_NE(SecIntUpdDSSSec(thread_block(), process_block(), '*', u"PFX", u"OBJ", u"2026-01-01-00.00.00",
                            &stale, stale_by, timestamp, nullptr, kACLStructId),
            0);
  void* root = nullptr;
  char id[9] = {};
  // Only `root` and `id` are asked for; the other outputs are passed as null.
  ASSERT_EQ(
      SecIntGetDSSSec(thread_block(), process_block(), heap_, '*', u"PFX", u"OBJ", {}, &root, {}, {}, {}, id),
      0);
  // A mask of 2 means the refused stale write (mask 3) left the intermediate record in place.
  EXPECT_EQ(static_cast<ACLBody*>(root)->default_role_mask, 2u);

  // Without a timestamp no expected values are passed: the write goes through.
  DSSUpdateSource blind{NewACL(u"owner", 4), nullptr, ""};
  char16_t blind_by[288] = u"blind";
  // The blind writer passes a null updated-by and an empty timestamp, so no comparison is made,
  // even though its view is older than the stored record.
  EXPECT_EQ(SecIntUpdDSSSec(thread_block(), process_block(), '*', u"PFX", u"OBJ", u"2026-01-01-00.00.00",
                            &blind, blind_by, timestamp, nullptr, kACLStructId),
            0);
  ASSERT_EQ(
      SecIntGetDSSSec(thread_block(), process_block(), heap_, '*', u"PFX", u"OBJ", {}, &root, {}, {}, {}, id),
      0);
  EXPECT_EQ(static_cast<ACLBody*>(root)->default_role_mask, 4u);
}

TEST_F(RecordsTest, WithSecurityDisabledTheDefaultRecordIsNotRewrittenToOff) {
  // With the security-off trace flag set, the component checks updates aimed at the default
  // record.
  host().SetTraceFlags(SEC_TRACE_SECURITY_OFF);
  struct Case {
    const char16_t* prefix;
    const char16_t* name;
    const char16_t* state;
    bool refused;
  };
  // Only updates of the "(Default)" prefix with name "*" are examined. Those whose state begins
  // with '-' or '*' are refused, while a leading '+' or any other prefix passes through.
  const Case cases[] = {
      {u"(Default)", u"*", u"----0000000000000000", true},
      {u"(Default)", u"*", u"****0000000000000000", true},
      {u"(Default)", u"*", u"+---0000000000000000", false},
      {u"Other", u"*", u"----0000000000000000", false},
  };
  for (const Case& c : cases) {
    // The pointer difference gives the index of the case for the trace message.
    SCOPED_TRACE(&c - cases);
    host().ClearReports();
    const SEC_RC rc = SecIntUpdDSSSec(thread_block(), process_block(), '+', c.prefix, c.name, c.state,
                                      nullptr, {}, {}, nullptr, nullptr);
    auto reports = host().Reports();
    ASSERT_FALSE(reports.empty());
    if (c.refused) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(reports.back().outcome_class, 2u);
      EXPECT_EQ(reports.back().message, "Security Disabled");
    } else {
      // Allowed updates reach the directory, and since no such record exists it answers not found.
      EXPECT_EQ(rc, SECERR_NOT_FOUND);  // allowed through to the directory, which has no record
    }
  }
}

// Two names differ only where one has an underscore. A search for "A_B" must list A_B alone, which
// it can do only if the underscore is escaped rather than used as a one-character wildcard.
TEST_F(RecordsTest, SearchPatternsEscapeUnderscoresAndWidenEmptyKeys) {
  ASSERT_EQ(CreateACL(u"PFX", u"A_B", u"owner"), 0);
  ASSERT_EQ(CreateACL(u"PFX", u"AXB", u"owner"), 0);
  // SEC_TRACE_PATTERNS makes the component trace the three search patterns it builds, under tag
  // SL07.
  host().SetTraceFlags(SEC_TRACE_PATTERNS);
  trace_.Clear();
  DSSSecurityElement* chain = nullptr;
  RDB_MEM_HANDLE heap = nullptr;
  // The chain lives on the heap returned in `heap`, so the names are copied out before that heap
  // is deleted.
  ASSERT_EQ(SecIntIdxDSSSec(thread_block(), process_block(), '*', u"PFX", u"A_B", nullptr, &chain, &heap), 0);
  std::vector<std::u16string> names;
  for (auto* e = chain; e != nullptr; e = e->next) names.emplace_back(e->record.name);
  EXPECT_EQ(names, std::vector<std::u16string>{u"A_B"});
  qx7host::DeleteHeap(heap);

  std::vector<std::string> texts;
  for (const auto& line : trace_.LinesWithTag("SL07")) texts.push_back(line.text);
  // The prefix needs no escaping, the underscore gets '?' in front of it, and the null ACD
  // identifier becomes the wildcard "%".
  EXPECT_EQ(texts, (std::vector<std::string>{"EscName1 = PFX", "EscName2 = A?_B", "EscName3 = %"}));
  // The name pattern is traced exactly once per search.
  EXPECT_EQ(trace_.LinesWithTag("EscName2").size(), 1u);

  trace_.Clear();
  ASSERT_EQ(SecIntIdxDSSSec(thread_block(), process_block(), '*', u"PFX", u"", nullptr, &chain, &heap), 0);
  qx7host::DeleteHeap(heap);
  texts.clear();
  for (const auto& line : trace_.LinesWithTag("SL07")) texts.push_back(line.text);
  // An empty name is widened to "%", so it lists every name. The second traced line is the name
  // pattern.
  EXPECT_EQ(texts[1], "EscName2 = %");
}

// A search that names one record is answered by the record's key: the pattern characters in a
// name stay literal, a key not stored is not found, and a wildcard still lists every match.
TEST_F(RecordsTest, ASearchOfOneKeyFindsExactlyThatRecord) {
  const std::u16string names[] = {u"A%", u"A%B", u"AB", u"A_B", u"AXB", u"A\\B", u"A?B", u"A??B", u"%"};
  // The prefix P_X contains an underscore too, so the prefix must be escaped as well: otherwise
  // the search for prefix PXX below would find these records.
  for (const std::u16string& name : names) ASSERT_EQ(CreateACL(u"P_X", name.c_str(), u"owner"), 0);

  // "A_" and "A?" are not stored. If the underscore were a wildcard, "A_" would match "A%" and
  // "AB", and the escape character '?' must also be literal for "A?" to miss. "P%" must not match
  // "P_X".
  const struct {
    const char16_t* prefix;
    std::u16string name;
    int16_t rc;
  } cases[] = {
      {u"P_X", u"A%", 0},
      {u"P_X", u"A%B", 0},
      {u"P_X", u"A_B", 0},
      {u"P_X", u"A\\B", 0},
      {u"P_X", u"A?B", 0},
      {u"P_X", u"A??B", 0},
      {u"P_X", u"A_", SECERR_NOT_FOUND},
      {u"P_X", u"A?", SECERR_NOT_FOUND},
      {u"PXX", u"AB", SECERR_NOT_FOUND},
      {u"P%", u"AB", SECERR_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    DSSSecurityElement* chain = nullptr;
    RDB_MEM_HANDLE heap = nullptr;
    ASSERT_EQ(SecIntIdxDSSSec(thread_block(), process_block(), '*', c.prefix, c.name.c_str(), nullptr, &chain,
                              &heap),
              c.rc);
    // For refused keys there is no chain to read.
    if (c.rc != 0) continue;
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(std::u16string(chain->record.name), c.name);
    EXPECT_EQ(std::u16string(chain->record.prefix), c.prefix);
    // Exactly one element, so no other stored name matched the key.
    EXPECT_EQ(chain->next, nullptr);
    qx7host::DeleteHeap(heap);
  }

  // The wildcards of a search stay wildcards: any name, any type.
  for (const auto& [name, type] : {std::pair{u"%", '*'}, std::pair{u"", '*'}, std::pair{u"%", '%'}}) {
    DSSSecurityElement* chain = nullptr;
    RDB_MEM_HANDLE heap = nullptr;
    ASSERT_EQ(SecIntIdxDSSSec(thread_block(), process_block(), type, u"P_X", name, nullptr, &chain, &heap),
              0);
    std::size_t listed = 0;
    for (auto* e = chain; e != nullptr; e = e->next) ++listed;
    EXPECT_EQ(listed, std::size(names));
    qx7host::DeleteHeap(heap);
  }
}

TEST_F(RecordsTest, DeletingAnACDRemovesItsRecordAndItsACLOnly) {
  // X, XY and X_ all start with X, and Y does not. This makes the test able to tell an exact
  // prefix match from a pattern match.
  for (const char16_t* name : {u"X", u"XY", u"X_", u"Y"}) ASSERT_EQ(CreateACD(name), 0);
  // The prefix X is matched exactly, while the name and the ACD identifier are wildcards. The
  // delete removes X's ACD record and also its protecting ACL under S_QRX_ACD.
  ASSERT_EQ(SecIntDelDSSSec(thread_block(), process_block(), '+', u"X", u"%", u"%", nullptr, nullptr), 0);
  DSSSecurityBlock stored;
  EXPECT_FALSE(Stored('+', u"X", u"2026-01-01-00.00.01", &stored));
  EXPECT_FALSE(Stored('+', u"S_QRX_ACD", u"X", &stored));
  for (const char16_t* name : {u"XY", u"X_", u"Y"}) {
    EXPECT_TRUE(Stored('+', name, u"2026-01-01-00.00.01", &stored));
    EXPECT_TRUE(Stored('+', u"S_QRX_ACD", name, &stored));
  }
  // A record that is not there is no failure.
  EXPECT_EQ(SecIntDelDSSSec(thread_block(), process_block(), '+', u"X", u"%", u"%", nullptr, nullptr), 0);
}

TEST_F(RecordsTest, ACallersWildcardCharactersNeverWidenADelete) {
  // Each name that is deleted below has a neighbor that a widened pattern would catch: "A%" as a
  // pattern matches "AB", and '?' as an escape would turn "A?" toward "A_".
  for (const char16_t* name : {u"A%", u"AB", u"A?", u"A_"}) ASSERT_EQ(CreateACL(u"PFX", name, u"owner"), 0);
  for (const char16_t* name : {u"A%", u"A?"}) {
    ASSERT_EQ(SecIntDelDSSSec(thread_block(), process_block(), '*', u"PFX", name, u"%", nullptr, nullptr), 0);
  }
  DSSSecurityBlock stored;
  // Only the two named records are gone, and AB and A_ are still stored.
  EXPECT_FALSE(Stored('*', u"PFX", u"A%", &stored));
  EXPECT_FALSE(Stored('*', u"PFX", u"A?", &stored));
  EXPECT_TRUE(Stored('*', u"PFX", u"AB", &stored));
  EXPECT_TRUE(Stored('*', u"PFX", u"A_", &stored));
}

// A key is never cut to its field: the cut key is another record's key. Keys that fill their
// fields are stored, found and deleted each on its own; a key one character longer is refused by
// every operation, and the record that the cut key would name stays as it was.
TEST_F(RecordsTest, AKeyLongerThanItsFieldIsRefusedNeverCut) {
  const std::u16string full(64, u'n');  // fills the name field
  const std::u16string sibling = full.substr(0, 63) + u"x";
  // Escaping doubles this key to 128 pattern characters. It is still accepted, because the limit
  // applies to the key and not to the pattern built from it.
  const std::u16string escaped(64, u'_');                           // every pattern character escaped
  const std::u16string wide_prefix(36, u'P');                       // fills the prefix field
  const std::u16string longer = full + u"A";                        // cut: `full`
  const std::u16string longest = full + std::u16string(207, u'A');  // an ACL name's 271 characters
  const std::u16string long_prefix = wide_prefix + u"P";
  // The Get test's ACD identifier buffer holds 64 characters and a terminator, and this identifier
  // has 65.
  const std::u16string long_id(65, u'9');
  // The distinct masks 1 to 4 identify each record's tree when it is read back after the refused
  // calls.
  ASSERT_EQ(CreateACL(u"PFX", full.c_str(), u"first", 1), 0);
  ASSERT_EQ(CreateACL(u"PFX", sibling.c_str(), u"second", 2), 0);
  ASSERT_EQ(CreateACL(u"PFX", escaped.c_str(), u"third", 3), 0);
  ASSERT_EQ(CreateACL(wide_prefix.c_str(), full.c_str(), u"fourth", 4), 0);
  char16_t object_by[288] = {};
  char object_ts[20] = {};
  // A twelve-character object name is accepted here; the object cases below add a thirteenth
  // character and are refused.
  ASSERT_EQ(SecIntCreateDSSObject(thread_block(), process_block(), '*', u"LIB", u"FILE12345678", nullptr,
                                  object_by, object_ts, nullptr, nullptr),
            0);

  char16_t updated_by[288] = {};
  char timestamp[20] = {};
  void* root = nullptr;
  char id[9] = {};
  DSSSecurityElement* chain = nullptr;
  RDB_MEM_HANDLE heap = nullptr;
  // The intruder tree has a mask no stored record has, so any write that slipped through would
  // show in the read-back.
  DSSUpdateSource source{NewACL(u"intruder", 127), nullptr, ""};
  struct Case {
    const char* label;
    std::function<SEC_RC()> call;
    int16_t code;
    const char* message;
  };
  // Every operation is refused with a code and a message, whether the too-long key is a name, a
  // prefix, an ACD identifier, a copy source or a copy target.
  const Case cases[] = {
      {"create: name", [&] { return CreateACL(u"PFX", longer.c_str(), u"intruder"); }, SECERR_INVALID_NAME,
       "Name too long"},
      {"create: an ACL's longest name", [&] { return CreateACL(u"PFX", longest.c_str(), u"intruder"); },
       SECERR_INVALID_NAME, "Name too long"},
      {"create: prefix", [&] { return CreateACL(long_prefix.c_str(), full.c_str(), u"intruder"); },
       SECERR_INVALID_PREFIX, "Prefix too long"},
      {"create: ACD identifier",
       [&] {
         return SecIntCreateDSSSec(thread_block(), process_block(), '*', u"PFX", u"OBJ", long_id.c_str(),
                                   NewACL(u"intruder", 127), updated_by, timestamp, nullptr, kACLStructId);
       },
       SECERR_INVALID_PARM, "ACD identifier too long"},
      {"get",
       [&] {
         return SecIntGetDSSSec(thread_block(), process_block(), heap_, '*', u"PFX", longer.c_str(), {},
                                &root, {}, {}, {}, id);
       },
       SECERR_INVALID_NAME, "Name too long"},
      {"update",
       [&] {
         return SecIntUpdDSSSec(thread_block(), process_block(), '*', u"PFX", longer.c_str(),
                                u"2026-01-01-00.00.00", &source, updated_by, timestamp, nullptr,
                                kACLStructId);
       },
       SECERR_INVALID_NAME, "Name too long"},
      {"owner change",
       [&] { return SecIntModDSSACL(thread_block(), process_block(), '*', u"PFX", longer.c_str()); },
       SECERR_INVALID_NAME, "Name too long"},
      {"copy: source",
       [&] {
         return SecIntCopyDSSSec(thread_block(), process_block(), '*', u"PFX", longer.c_str(), '*', u"PFX",
                                 u"COPY", nullptr);
       },
       SECERR_INVALID_NAME, "Name too long"},
      {"copy: target",
       [&] {
         return SecIntCopyDSSSec(thread_block(), process_block(), '*', u"PFX", sibling.c_str(), '*', u"PFX",
                                 longer.c_str(), nullptr);
       },
       SECERR_INVALID_NAME, "Name too long"},
      // Cut, the patterns of these keys would match `escaped` and `full`.
      {"delete",
       [&] {
         return SecIntDelDSSSec(thread_block(), process_block(), '*', u"PFX", (escaped + u"_").c_str(), u"%",
                                nullptr, nullptr);
       },
       SECERR_INVALID_NAME, "Name too long"},
      {"index: name",
       [&] {
         return SecIntIdxDSSSec(thread_block(), process_block(), '*', u"PFX", (full + u"%").c_str(), nullptr,
                                &chain, &heap);
       },
       SECERR_INVALID_NAME, "Name too long"},
      {"index: ACD identifier",
       [&] {
         return SecIntIdxDSSSec(thread_block(), process_block(), '*', u"PFX", u"", long_id.c_str(), &chain,
                                &heap);
       },
       SECERR_INVALID_PARM, "ACD identifier too long"},
      {"object create",
       [&] {
         return SecIntCreateDSSObject(thread_block(), process_block(), '*', u"LIB", u"FILE12345678X", nullptr,
                                      {}, {}, nullptr, nullptr);
       },
       SECERR_INVALID_NAME, "Name too long"},
      {"object get",
       [&] {
         return SecIntGetDSSObject(thread_block(), process_block(), heap_, '*', u"LIB", u"FILE12345678X",
                                   nullptr, {}, {}, {}, nullptr);
       },
       SECERR_INVALID_NAME, "Name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    host().ClearReports();
    EXPECT_EQ(c.call(), c.code);
    // `heap` is the one the index cases would fill. It stays null, so a refused search opens no
    // heap.
    EXPECT_EQ(heap, nullptr);
    const auto reports = host().Reports();
    EXPECT_FALSE(reports.empty());
    // Without this skip, `back()` below would be read on an empty list.
    if (reports.empty()) continue;
    EXPECT_EQ(reports.back().outcome_class, 2u);
    EXPECT_EQ(reports.back().message, c.message);
  }

  // Nothing was written, and every stored record kept its own tree.
  const struct {
    const char16_t* prefix;
    const std::u16string& name;
    uint32_t mask;
  } stored[] = {
      {u"PFX", full, 1}, {u"PFX", sibling, 2}, {u"PFX", escaped, 3}, {wide_prefix.c_str(), full, 4}};
  // Each record still has its own mask, and a search by its whole key lists that record alone, so
  // no two keys were merged by a cut.
  for (const auto& r : stored) {
    SCOPED_TRACE(r.mask);
    ASSERT_EQ(SecIntGetDSSSec(thread_block(), process_block(), heap_, '*', r.prefix, r.name.c_str(), {},
                              &root, {}, {}, {}, id),
              0);
    EXPECT_EQ(static_cast<ACLBody*>(root)->default_role_mask, r.mask);
    // A search by the whole key lists that record alone.
    ASSERT_EQ(SecIntIdxDSSSec(thread_block(), process_block(), '*', r.prefix, r.name.c_str(), nullptr, &chain,
                              &heap),
              0);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(std::u16string(chain->record.name), r.name);
    EXPECT_EQ(chain->next, nullptr);
    qx7host::DeleteHeap(heap);
    // The heap is reset so the next search starts from null.
    heap = nullptr;
  }
  DSSSecurityBlock block;
  // Neither the copy target COPY nor the record OBJ from the refused ACD-identifier create was
  // written.
  EXPECT_FALSE(Stored('*', u"PFX", u"COPY", &block));
  EXPECT_FALSE(Stored('*', u"PFX", u"OBJ", &block));

  // Each is deleted on its own.
  for (const std::u16string* name : {&full, &escaped}) {
    ASSERT_EQ(
        SecIntDelDSSSec(thread_block(), process_block(), '*', u"PFX", name->c_str(), u"%", nullptr, nullptr),
        0);
    EXPECT_FALSE(Stored('*', u"PFX", name->c_str(), &block));
  }
  EXPECT_TRUE(Stored('*', u"PFX", sibling.c_str(), &block));
  EXPECT_TRUE(Stored('*', wide_prefix.c_str(), full.c_str(), &block));
}

TEST_F(RecordsTest, CopyCreatesANewTargetAndUpdatesAnExistingOne) {
  ASSERT_EQ(CreateACL(u"PFX", u"SRC", u"owner", 7), 0);
  // The target does not exist, so the copy creates it. The updated-by comes from the last
  // argument, and the description comes from the source.
  ASSERT_EQ(
      SecIntCopyDSSSec(thread_block(), process_block(), '*', u"PFX", u"SRC", '*', u"PFX", u"NEW", u"copier"),
      0);
  DSSSecurityBlock stored;
  ASSERT_TRUE(Stored('*', u"PFX", u"NEW", &stored));
  EXPECT_EQ(std::u16string(stored.updated_by), u"copier");
  EXPECT_EQ(std::u16string(stored.description), u"an ACL");

  ASSERT_EQ(CreateACL(u"PFX", u"OLD", u"owner", 1), 0);
  // The target exists, so the copy replaces its tree with the source's, turning mask 1 into 7.
  ASSERT_EQ(
      SecIntCopyDSSSec(thread_block(), process_block(), '*', u"PFX", u"SRC", '*', u"PFX", u"OLD", nullptr),
      0);
  void* root = nullptr;
  char id[9] = {};
  ASSERT_EQ(
      SecIntGetDSSSec(thread_block(), process_block(), heap_, '*', u"PFX", u"OLD", {}, &root, {}, {}, {}, id),
      0);
  EXPECT_EQ(static_cast<ACLBody*>(root)->default_role_mask, 7u);

  // A missing source is reported as not found, and the target is not changed.
  EXPECT_EQ(SecIntCopyDSSSec(thread_block(), process_block(), '*', u"PFX", u"MISSING", '*', u"PFX", u"OLD",
                             nullptr),
            SECERR_NOT_FOUND);
}

TEST_F(RecordsTest, StateAndOwnerGoIntoTheDefaultRecord) {
  // The default ACD's record and the ACL of the default ACD, as initialization leaves them.
  char16_t updated_by[288] = {};
  char timestamp[20] = {};
  // The "(Default)" record of type '+' holds the state string in its ACD identifier field and has
  // no tree.
  ASSERT_EQ(SecIntCreateDSSSec(thread_block(), process_block(), '+', u"(Default)", u"*", u"----", nullptr,
                               updated_by, timestamp, nullptr, nullptr),
            0);
  ASSERT_EQ(CreateACD(u"Other"), 0);  // gives the S_QRX_ACD ACL shape; reuse for (Default)
  // The ACL that CreateACD made for "Other" is copied to the name "(Default)" under S_QRX_ACD.
  ASSERT_EQ(SecIntCopyDSSSec(thread_block(), process_block(), '+', u"S_QRX_ACD", u"Other", '+', u"S_QRX_ACD",
                             u"(Default)", nullptr),
            0);

  SECProcessBlock* process = process_block();
  const char16_t state[] = u"+-+-00001A2B00000000";
  // The 20-character state is split into the process block: the first four characters go to
  // `state` and the remaining sixteen to `state_digits`.
  std::copy(state, state + 4, process->state);
  std::copy(state + 4, state + 20, process->state_digits);
  const std::u16string owner = u"CORP\\admin";
  std::copy(owner.begin(), owner.end(), process->owner);

  // ModDSSACD joins the two parts back into the default record's ACD identifier and writes the
  // process owner as updated-by.
  ASSERT_EQ(SecIntModDSSACD(thread_block(), process), 0);
  DSSSecurityBlock stored;
  ASSERT_TRUE(Stored('+', u"(Default)", u"*", &stored));
  EXPECT_EQ(std::u16string(stored.acd_id), state);
  EXPECT_EQ(std::u16string(stored.updated_by), owner);

  // ModDSSACL stores the process owner split at its backslash ("CORP\admin" into CORP and admin),
  // and again writes it as updated-by.
  ASSERT_EQ(SecIntModDSSACL(thread_block(), process, '+', u"S_QRX_ACD", u"(Default)"), 0);
  ASSERT_TRUE(Stored('+', u"S_QRX_ACD", u"(Default)", &stored));
  EXPECT_EQ(std::u16string(stored.owner_domain), u"CORP");
  EXPECT_EQ(std::u16string(stored.owner_user), u"admin");
  EXPECT_EQ(std::u16string(stored.updated_by), owner);
  // No S_QRX_DFLT record of type '=' was ever created, so there is nothing to change.
  EXPECT_EQ(SecIntModDSSACL(thread_block(), process, '=', u"S_QRX_DFLT", u"(Default)"), SECERR_NOT_FOUND);
}

// Directory objects carry a FADS tree as wide portable text.
TEST_F(RecordsTest, ObjectsRoundTripAndKeepTheirGuards) {
  // The FADS contents point to a nested ACL, so the round trip must carry the inner tree as well.
  auto* contents = static_cast<FADSContents*>(heap_->Allocate(sizeof(FADSContents)));
  std::memset(contents, 0, sizeof *contents);
  contents->version = 1;
  contents->table_default_acl = NewACL(u"fadsowner", 3);

  char16_t updated_by[288] = u"maker";
  char timestamp[20] = {};
  ASSERT_EQ(SecIntCreateDSSObject(thread_block(), process_block(), '*', u"LIB", u"FILE1", contents,
                                  updated_by, timestamp, u"a FADS", kFADSStructId),
            0);
  EXPECT_EQ(std::strlen(timestamp), 19u);
  // A second create of the same object key is refused, even with null outputs.
  EXPECT_EQ(SecIntCreateDSSObject(thread_block(), process_block(), '*', u"LIB", u"FILE1", contents, {}, {},
                                  nullptr, kFADSStructId),
            SECERR_ALREADY_EXISTS);

  void* root = nullptr;
  char id[9] = {};
  char16_t got_by[288] = {}, description[41] = {};
  char got_ts[20] = {};
  ASSERT_EQ(SecIntGetDSSObject(thread_block(), process_block(), heap_, '*', u"LIB", u"FILE1", &root, got_by,
                               got_ts, description, id),
            0);
  // Objects carry their own 8-character structure id, padded with a space just like the ACL's.
  EXPECT_STREQ(id, "FADS1.0 ");
  EXPECT_EQ(std::u16string(description), u"a FADS");
  EXPECT_EQ(std::u16string(got_by), u"maker");
  auto* read = static_cast<FADSContents*>(root);
  ASSERT_NE(read->table_default_acl, nullptr);
  EXPECT_EQ(read->table_default_acl->default_role_mask, 3u);

  // The stored text is the portable string widened character by character.
  char16_t* text = nullptr;
  uint32_t length = 0;
  RDB_MEM_HANDLE text_heap = nullptr;
  // The object's stored text comes back as wide characters with its length, on a heap of its own.
  ASSERT_EQ(
      SecIntGetFADSString(thread_block(), process_block(), u"LIB", u"FILE1", {}, &text, &length, &text_heap),
      0);
  // The text starts with the same structure id that Get returns.
  EXPECT_EQ(std::u16string(text, 8), u"FADS1.0 ");
  // FILE2 is created from the text before `text_heap` is released, because `text` points into that
  // heap.
  ASSERT_EQ(SecIntCreateFADSObject(thread_block(), process_block(), u"LIB", u"FILE2", text, length,
                                   u"importer", nullptr),
            0);
  qx7host::DeleteHeap(text_heap);
  ASSERT_EQ(SecIntGetDSSObject(thread_block(), process_block(), heap_, '*', u"LIB", u"FILE2", &root, {}, {},
                               {}, id),
            0);
  // The mask of 3 on the nested ACL survives the trip through text.
  EXPECT_EQ(static_cast<FADSContents*>(root)->table_default_acl->default_role_mask, 3u);

  // A stale update is refused; one with the current values goes through.
  char16_t stale_by[288] = u"maker";
  char stale_ts[20] = "2000-01-01-00.00.00";
  // The stale expected timestamp does not match the stored one, so the update is refused.
  EXPECT_NE(SecIntUpdDSSObject(thread_block(), process_block(), '*', u"LIB", u"FILE1", contents, stale_by,
                               stale_ts, nullptr, kFADSStructId, qx7sec::DSSExpected{0, stale_ts, stale_by}),
            0);
  // `got_by` and `got_ts` were read from FILE1 itself, so this update's expected values match and
  // it goes through.
  EXPECT_EQ(SecIntUpdDSSObject(thread_block(), process_block(), '*', u"LIB", u"FILE1", contents, got_by,
                               got_ts, u"changed", kFADSStructId, qx7sec::DSSExpected{0, got_ts, got_by}),
            0);

  DSSObjectElement* chain = nullptr;
  RDB_MEM_HANDLE list_heap = nullptr;
  // The name "%" lists every object under LIB: both files, in this order.
  ASSERT_EQ(SecIntIdxDSSObject(thread_block(), process_block(), '*', u"LIB", u"%", &chain, &list_heap), 0);
  std::vector<std::u16string> names;
  for (auto* e = chain; e != nullptr; e = e->next) names.emplace_back(e->object.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"FILE1", u"FILE2"}));
  qx7host::DeleteHeap(list_heap);

  EXPECT_EQ(SecIntDelDSSObject(thread_block(), process_block(), '*', u"LIB", u"FILE2", nullptr, nullptr), 0);
  // A second delete of the same object reports not found.
  EXPECT_EQ(SecIntDelDSSObject(thread_block(), process_block(), '*', u"LIB", u"FILE2", nullptr, nullptr),
            SECERR_NOT_FOUND);
  char16_t untouched[41] = u"untouched";
  // Get on a deleted object reports not found and leaves the description buffer untouched.
  EXPECT_EQ(SecIntGetDSSObject(thread_block(), process_block(), heap_, '*', u"LIB", u"FILE2", nullptr, {}, {},
                               untouched, nullptr),
            SECERR_NOT_FOUND);
  EXPECT_EQ(std::u16string(untouched), u"untouched");
}

}  // namespace
}  // namespace qx7sec::testing
