// Tokens: creation with its checks and failures, principal names, destruction with everything
// opened under a token, the roles and privileges a token holds in an ACD (SecIntFindACDs) and
// how that entry is cached, rebuilt and dropped, and the compare callbacks of a token's lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "access/access.h"
#include "component/lists.h"
#include "host/arena.h"
#include "host/faults.h"
#include "testing/fault_simulation.h"
#include "testing/policy.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using policy::Policy;
using policy::RoleSpec;
using qx7host::Fault;
using qx7host::Faults;

constexpr char16_t kAdmin[] = u"DOM\\admin";

// Counts the process's handle slots whose kind is nonzero. Tests compare this count before and
// after a call to show that a failure or a destroy leaves no handle behind.
int HandlesInUse(const SECProcessBlock* process) {
  int n = 0;
  for (const SECHandleEntry& entry : process->handles) n += entry.kind != 0 ? 1 : 0;
  return n;
}

class TokenTest : public ComponentTest {
 protected:
  // Turning the directory service on is what lets tokens be created at all; NoDirectoryTest, built
  // on ModuleTest without it, gets SECERR_DSS_NOT_ACTIVE from the same call.
  TokenTest() : ComponentTest({.directory = true}) {}
  void SetUp() override {
    ComponentTest::SetUp();
    // Returning after a fatal failure in the base SetUp leaves policy_ null rather than building a
    // Policy on a half-set-up host.
    if (HasFatalFailure()) return;
    policy_ = std::make_unique<Policy>(host());
  }

  // privileged defaults to 0. Only ATokenHoldsItsNamesInOrder passes 1, and the token data then
  // records privileged as 1.
  SEC_RC Create(const char16_t* principal, SEC_GroupList* groups, SEC_Token* token, uint32_t privileged = 0) {
    return Entry<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(principal, groups, token, privileged);
  }
  SEC_RC LongName(SEC_Token token, char16_t* out) {
    return Entry<SecGetLongPrincipalNameFn>(SEC_SLOT_SecGetLongPrincipalName)(token, out);
  }
  SEC_RC ShortName(SEC_Token token, char16_t* out) {
    return Entry<SecGetShortPrincipalNameFn>(SEC_SLOT_SecGetShortPrincipalName)(token, out);
  }
  SEC_RC Destroy(SEC_Token token) { return Entry<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(token); }
  // The handle slot is the token's upper 16 bits, and the low byte holds the handle kind. The
  // slot's data is cast without any check, so pass only a live token.
  TokenData* Data(SEC_Token token) {
    return static_cast<TokenData*>(process_block()->handles[token >> 16].data);
  }

  std::unique_ptr<Policy> policy_;
};

TEST_F(TokenTest, ATokenHoldsItsNamesInOrder) {
  SEC_GroupList second{sizeof(SEC_GroupList), nullptr, u"GRP\\two"};
  SEC_GroupList first{sizeof(SEC_GroupList), &second, u"GRP\\one"};
  SEC_Token token = 0;
  // Group nodes are chained through their second field, so `first` leads to `second`. The 1 sets
  // the privileged flag checked below.
  ASSERT_EQ(Create(u"DOM\\user", &first, &token, 1), 0);
  EXPECT_EQ(token & 0xFFu, static_cast<uint32_t>(SEC_HANDLE_TOKEN));
  // A parent of -1 marks the token as a top-level handle. Handles opened under it record the
  // token's slot as their parent instead, as DestroyingATokenClosesWhatWasOpenedUnderIt shows.
  EXPECT_EQ(process_block()->handles[token >> 16].parent, -1);

  const TokenData* data = Data(token);
  ASSERT_NE(data, nullptr);
  std::vector<std::u16string> names;
  // The principal comes first, followed by the groups in the order the chain gives them, so the
  // list here is user, one, two.
  for (const NameNode* n = data->names.first; n != nullptr; n = n->next) names.push_back(n->name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"DOM\\user", u"GRP\\one", u"GRP\\two"}));
  EXPECT_EQ(data->names.count, 3u);
  EXPECT_EQ(data->long_principal, data->names.first->name);
  // The short principal points 4 units into the first name node's string, just past "DOM\\". It
  // shares that storage, so freeing the names also frees the short principal.
  EXPECT_EQ(data->short_principal, data->names.first->name + 4);  // into the same string
  EXPECT_EQ(data->privileged, 1u);
  // A new token starts with trace_pending at 1. The ACD tests clear it by hand to show that an
  // evaluation sets it again.
  EXPECT_EQ(data->trace_pending, 1u);
  EXPECT_EQ(data->acds.count + data->prefixes.count, 0u);
  EXPECT_NE(data->indexes, nullptr);
}

TEST_F(TokenTest, CreationRefusesBadArgumentsAndLeavesNothingBehind) {
  // 277 units is one more than the 276-unit longest principal that is accepted. short_too_long is
  // only 259 units in all, but its short part of 257 exceeds the 256 allowed for a short name.
  const std::u16string too_long(277, u'u');
  const std::u16string short_too_long = u"D\\" + std::u16string(257, u'u');
  // A Length one short of sizeof makes a node invalid. In good_then_bad the bad node is second,
  // which shows that every node in the chain is checked, not only the first.
  SEC_GroupList bad_group{sizeof(SEC_GroupList) - 1, nullptr, u"GRP\\bad"};
  SEC_GroupList good_then_bad{sizeof(SEC_GroupList), &bad_group, u"GRP\\good"};
  SEC_Token token = 0;
  struct Case {
    const char* what;
    const char16_t* principal;
    SEC_GroupList* groups;
    SEC_Token* out;
    int16_t code;
    const char* message;
  };
  const Case cases[] = {
      {"null principal", nullptr, nullptr, &token, SECERR_INVALID_PARM, "null Principal invalid"},
      {"null token out", u"DOM\\user", nullptr, nullptr, SECERR_INVALID_PARM, "null SEC_Token invalid"},
      {"277 characters", too_long.c_str(), nullptr, &token, SECERR_PRINCIPAL_TOO_LONG,
       "Principal exceeds maximum length supported"},
      {"short name of 257", short_too_long.c_str(), nullptr, &token, SECERR_PRINCIPAL_TOO_LONG,
       "Principal exceeds maximum length supported"},
      {"group length", u"DOM\\user", &bad_group, &token, SECERR_INVALID_PARM,
       "Invalid SEC_GroupList structure"},
      {"second group length", u"DOM\\user", &good_then_bad, &token, SECERR_INVALID_PARM,
       "Invalid SEC_GroupList structure"},
  };
  // Each refused case must bring the live heap count back to this value, which shows that anything
  // allocated before the check failed was released.
  const long heaps = qx7host::LiveHeapCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sentinel shows that a refused create never writes the out token, not even a zero.
    token = 0x1234;
    host().ClearReports();
    EXPECT_EQ(Create(c.principal, c.groups, c.out), c.code);
    // Argument and length errors are reported with outcome class 2, while invalid handles report
    // class 4, as the cases of NameQueriesCheckTheirArguments show.
    ExpectLastReport(2, c.code, c.message, "SecCreateToken");
    EXPECT_EQ(token, 0x1234u);
    EXPECT_EQ(HandlesInUse(process_block()), 0);
    EXPECT_EQ(qx7host::LiveHeapCount(), heaps);
  }
}

TEST_F(TokenTest, LongestNamesAreAccepted) {
  // 19 + 1 + 256 = 276 units, the longest principal accepted. The 277-unit buffer holds it with
  // its terminator, and the 257-unit buffer holds the 256-unit short name with its terminator.
  const std::u16string longest = std::u16string(19, u'D') + u"\\" + std::u16string(256, u'u');
  ASSERT_EQ(longest.size(), 276u);
  SEC_Token token = 0;
  ASSERT_EQ(Create(longest.c_str(), nullptr, &token), 0);
  char16_t name[277] = {};
  ASSERT_EQ(LongName(token, name), 0);
  EXPECT_EQ(std::u16string(name), longest);
  char16_t short_name[257] = {};
  ASSERT_EQ(ShortName(token, short_name), 0);
  EXPECT_EQ(std::u16string(short_name), std::u16string(256, u'u'));
}

TEST_F(TokenTest, TheShortNameFollowsTheLastBackslash) {
  struct Case {
    const char16_t* principal;
    const char16_t* short_name;
  };
  const Case cases[] = {
      {u"DOM\\user", u"user"}, {u"user", u"user"}, {u"A\\B\\C", u"C"}, {u"DOM\\", u""}, {u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(policy::Narrow(c.principal));
    SEC_Token token = 0;
    ASSERT_EQ(Create(c.principal, nullptr, &token), 0);
    char16_t long_name[277], short_name[257];
    // The '#' fill shows that both queries write a terminator. Without one, the u16string built
    // from the buffer would run on into the '#' units.
    std::fill(std::begin(long_name), std::end(long_name), u'#');
    std::fill(std::begin(short_name), std::end(short_name), u'#');
    ASSERT_EQ(LongName(token, long_name), 0);
    ASSERT_EQ(ShortName(token, short_name), 0);
    EXPECT_EQ(std::u16string(long_name), c.principal);
    EXPECT_EQ(std::u16string(short_name), c.short_name);
    // Each token is destroyed inside the loop, so every case starts with no token handles in use.
    EXPECT_EQ(Destroy(token), 0);
  }
}

TEST_F(TokenTest, ThePrivilegedTokenHasNoNameAndCannotBeDestroyed) {
  char16_t name[277];
  std::fill(std::begin(name), std::end(name), u'#');
  host().ClearReports();
  // For the privileged token both queries succeed without writing anything, so the first and last
  // units still hold '#'.
  EXPECT_EQ(LongName(SEC_PRIVILEGED_TOKEN, name), 0);
  EXPECT_EQ(ShortName(SEC_PRIVILEGED_TOKEN, name), 0);
  EXPECT_EQ(name[0], u'#');
  EXPECT_EQ(name[276], u'#');
  SEC_Token token = 0;
  ASSERT_EQ(Create(u"DOM\\user", nullptr, &token), 0);
  // Destroying the privileged token returns 0 yet closes nothing: the user token's handle
  // survives, and no report is recorded.
  EXPECT_EQ(Destroy(SEC_PRIVILEGED_TOKEN), 0);
  EXPECT_EQ(HandlesInUse(process_block()), 1);
  EXPECT_TRUE(host().Reports().empty());
}

TEST_F(TokenTest, NameQueriesCheckTheirArguments) {
  SEC_Token token = 0;
  ASSERT_EQ(Create(u"DOM\\user", nullptr, &token), 0);
  char16_t name[277] = {};
  struct Case {
    const char* operation;
    bool long_name;
    SEC_Token token;
    char16_t* buffer;
    uint32_t outcome_class;
    int16_t code;
    const char* message;
  };
  const Case cases[] = {
      {"SecGetLongPrincipalName", true, token, nullptr, 2, SECERR_INVALID_PARM, "null Principal invalid"},
      {"SecGetShortPrincipalName", false, token, nullptr, 2, SECERR_INVALID_PARM, "null Principal invalid"},
      {"SecGetLongPrincipalName", true, token + 0x100, name, 4, SECERR_INVALID_HANDLE,
       "Access Token validation failed"},
      {"SecGetShortPrincipalName", false, token ^ 0x3u, name, 4, SECERR_INVALID_HANDLE,
       "Access Token validation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + ": " + c.message);
    host().ClearReports();
    EXPECT_EQ(c.long_name ? LongName(c.token, c.buffer) : ShortName(c.token, c.buffer), c.code);
    ExpectLastReport(c.outcome_class, c.code, c.message, c.operation);
  }
}

TEST_F(TokenTest, DestroyingATokenClosesWhatWasOpenedUnderIt) {
  const SEC_Token admin = policy_->Token(kAdmin);
  ASSERT_EQ(policy_->Initialize(admin), 0);
  // The baselines are taken after the policy's own initialization, so only what the user token and
  // its ACL add is measured.
  const long heaps = qx7host::LiveHeapCount();
  const int handles = HandlesInUse(process_block());

  const SEC_Token token = policy_->Token(u"DOM\\user");
  ASSERT_NE(token, 0u);
  SEC_Handle acl = 0;
  // The ACL handle records the token's slot as its parent, and that link is how destroying the
  // token finds and closes it.
  ASSERT_EQ(Entry<SecOpenACLFn>(SEC_SLOT_SecOpenACL)(token, nullptr, &acl), 0);
  EXPECT_EQ(process_block()->handles[acl >> 16].parent, static_cast<int16_t>(token >> 16));
  EXPECT_GT(qx7host::LiveHeapCount(), heaps);

  // Destroy also closes the child ACL and frees its heaps. After that, the ACL handle and a second
  // destroy of the same token both fail as invalid handles.
  ASSERT_EQ(Destroy(token), 0);
  EXPECT_EQ(HandlesInUse(process_block()), handles);
  EXPECT_EQ(qx7host::LiveHeapCount(), heaps);
  EXPECT_EQ(policy_->Close(acl), SECERR_INVALID_HANDLE);
  host().ClearReports();
  EXPECT_EQ(Destroy(token), SECERR_INVALID_HANDLE);
  ExpectLastReport(4, SECERR_INVALID_HANDLE, "Access Token validation failed", "SecDestroyToken");
}

TEST_F(TokenTest, AFailedAllocationReleasesTheHalfMadeToken) {
  SEC_GroupList group{sizeof(SEC_GroupList), nullptr, u"GRP\\one"};
  const long heaps = qx7host::LiveHeapCount();
  SEC_RC rc = -1;
  SEC_Token token = 0;
  const auto create = [&] {
    // The token is reset on every run, so the zero checked after a failed run comes from Create
    // and not from an earlier run.
    token = 0;
    rc = Create(u"DOM\\user", &group, &token);
  };
  const auto check = [&](const testbed::SimulatedRun& run) {
    SCOPED_TRACE(run.nth);
    if (!run.failed) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(HandlesInUse(process_block()), 1);
      return;
    }
    // The simulated allocator returns -7, but Create reports SECERR_HEAP_ALLOC_FAILED whichever
    // allocation failed.
    EXPECT_EQ(rc, SECERR_HEAP_ALLOC_FAILED);
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(HandlesInUse(process_block()), 0);
    EXPECT_EQ(qx7host::LiveHeapCount(), heaps);
  };
  const testbed::FaultSimulation simulation =
      testbed::FailEachCallInTurn({QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, -7}, create, check);
  EXPECT_TRUE(simulation.completed);
  // The token data, two names with their strings and the indexes.
  EXPECT_GE(simulation.failed_runs, 6u);
}

class NoDirectoryTest : public ModuleTest {};

TEST_F(NoDirectoryTest, TokensNeedTheDirectoryService) {
  // The sentinel shows that the out token is left untouched when the directory service is absent.
  SEC_Token token = 0x55;
  EXPECT_EQ(Entry<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(u"DOM\\user", nullptr, &token, 0),
            SECERR_DSS_NOT_ACTIVE);
  const auto reports = host().Reports();
  ASSERT_FALSE(reports.empty());
  // The missing service is reported with outcome class 3 and an empty message, unlike the class 2
  // argument errors of SecCreateToken.
  EXPECT_EQ(reports.back().outcome_class, 3u);
  EXPECT_EQ(reports.back().message, "");
  EXPECT_EQ(token, 0x55u);
  EXPECT_EQ(HandlesInUse(process_block()), 0);
}

TEST(TokenCompareTest, CallbacksCompareTheirKeysWithTheNodes) {
  char16_t apple[] = u"apple";
  char16_t pear[] = u"pear";
  NameNode name{nullptr, nullptr, apple};
  ACDEntry acd{};
  acd.acd_name = apple;
  MatchedRoleNode role{nullptr, nullptr, apple, pear};
  PrefixCacheNode prefix{};
  prefix.prefix = apple;
  // The node's type is 'T' and its name is "apple". The keys below vary one of these at a time.
  ObjectCacheNode object{nullptr, nullptr, 'T', apple, 0};

  EXPECT_EQ(NamesCompare(u"apple", &name), 0);
  EXPECT_LT(NamesCompare(u"aardvark", &name), 0);
  EXPECT_GT(ACDsCompare(u"banana", &acd), 0);
  EXPECT_EQ(ACDsCompare(u"apple", &acd), 0);
  EXPECT_EQ(MatchedRoleCompare(u"apple", &role), 0);  // the role, not the name it was found through
  EXPECT_NE(MatchedRoleCompare(u"pear", &role), 0);
  EXPECT_EQ(PfxCompare(u"apple", &prefix), 0);
  EXPECT_NE(PfxCompare(u"Apple", &prefix), 0);  // case counts

  const ObjectKey same{'T', u"apple"};
  const ObjectKey other_type{'U', u"apple"};
  const ObjectKey earlier{'T', u"aardvark"};
  EXPECT_EQ(AECompare(&same, &object), 0);
  // A key differing only in type gives exactly 1 here, not just some positive value. When the
  // types are equal, the name order decides, as `earlier` shows.
  EXPECT_EQ(AECompare(&other_type, &object), 1);
  EXPECT_LT(AECompare(&earlier, &object), 0);
}

// ---- The roles and privileges of a token in an ACD ----

// The component units linked into the test, so that SecIntFindACDs and SecIntInvalidateCache can
// be called directly; every entry point goes through the linked units' own vector.
class FindACDsTest : public ComponentTest {
 protected:
  // With linked set, the component units are compiled into the test, so SecIntFindACDs and
  // SecIntInvalidateCache can be called as plain functions.
  FindACDsTest() : ComponentTest({.directory = true, .linked = true}) {}
  void SetUp() override {
    ComponentTest::SetUp();
    if (HasFatalFailure()) return;
    // The Policy is given the linked units' vector, so the ACDs it stores and reads go through the
    // same code as the direct calls.
    policy_ = std::make_unique<Policy>(host(), linked_vector());
    admin_ = policy_->Token(kAdmin);
    ASSERT_NE(admin_, 0u);
    ASSERT_EQ(policy_->Initialize(admin_), 0);
    // Each RoleSpec gives a role name, principals, groups, granted privileges and denied
    // privileges. Boss denies 4, which Clerk grants, and Other denies 9, which Clerk also grants.
    ASSERT_EQ(policy_->PutACD(admin_, u"Sales",
                              {
                                  RoleSpec{u"Clerk", {u"DOM\\alice"}, {}, {3, 4, 9}, {}},
                                  RoleSpec{u"Boss", {}, {u"GRP\\bosses"}, {200}, {4}},
                                  RoleSpec{u"Both", {u"DOM\\alice"}, {u"GRP\\bosses"}, {}, {}},
                                  RoleSpec{u"Other", {u"DOM\\bob"}, {}, {5}, {9}},
                              }),
              0);
    // alice has the principal DOM\alice and the group GRP\bosses. She therefore matches Clerk,
    // Boss and Both, but not Other.
    alice_ = policy_->Token(u"DOM\\alice", {u"GRP\\bosses"});
    ASSERT_NE(alice_, 0u);
    host().ClearReports();
  }
  void TearDown() override {
    // The Policy is dropped first because it holds host() and the linked vector, which the base
    // TearDown takes down.
    policy_.reset();
    ComponentTest::TearDown();
  }

  TokenData* Data(SEC_Token token) {
    return static_cast<TokenData*>(process_block()->handles[token >> 16].data);
  }
  static std::vector<std::pair<std::u16string, std::u16string>> Roles(const ACDEntry* entry) {
    // Each pair is (role, the name it was matched through), in list order, so a test can check
    // both the sorting and the recorded route.
    std::vector<std::pair<std::u16string, std::u16string>> roles;
    for (const MatchedRoleNode* n = entry->roles.first; n != nullptr; n = n->next)
      roles.emplace_back(n->role, n->via);
    return roles;
  }
  static bool Holds(const ACDEntry* entry, uint32_t privilege) {
    // The privileges are read as bytes, with the lowest number in each byte's top bit. Privilege
    // 9, for example, is byte 1 with mask 0x80 >> 1 = 0x40. Privilege 255 reaches byte 31.
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry->privileges.words);
    return (bytes[privilege / 8] & (0x80u >> (privilege % 8))) != 0;
  }
  // Records are read one by one (slot 92) or, where a later write is checked against the
  // reading, with their generation (slot 94).
  static uint64_t DirectoryReads() {
    // The two slots together count every directory read that an evaluation makes.
    return Faults::Calls(QX7_VEC_DIRECTORY, DSS_SLOT_GET_SEC) +
           Faults::Calls(QX7_VEC_DIRECTORY, DSS_SLOT_APPLY);
  }

  std::unique_ptr<Policy> policy_;
  SEC_Token admin_ = 0;
  SEC_Token alice_ = 0;
};

TEST_F(FindACDsTest, RolesFoundThroughThePrincipalAndItsGroups) {
  ACDEntry* entry = nullptr;
  ASSERT_EQ(SecIntFindACDs(alice_, u"Sales", &entry), 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::u16string(entry->acd_name), u"Sales");
  // Sorted by role name, each once; "Both" came first through the group, since a role lists its
  // groups before its principals.
  using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
  EXPECT_EQ(Roles(entry),
            (Pairs{{u"Boss", u"GRP\\bosses"}, {u"Both", u"GRP\\bosses"}, {u"Clerk", u"DOM\\alice"}}));
  EXPECT_EQ(entry->roles.count, 3u);

  // Granted by a held role and denied by none; "Other" is not held, so its denial of 9 and grant of 5
  // do not count.
  struct Case {
    uint32_t privilege;
    bool held;
  };
  // Privilege 4 is granted by Clerk but denied by Boss and is not held, so a denial from any held
  // role outweighs a grant. 1 and 255 appear in no role.
  for (const Case& c : {Case{3, true}, Case{4, false}, Case{9, true}, Case{200, true}, Case{5, false},
                        Case{1, false}, Case{255, false}}) {
    SCOPED_TRACE(c.privilege);
    EXPECT_EQ(Holds(entry, c.privilege), c.held);
  }

  const TokenData* data = Data(alice_);
  EXPECT_EQ(data->acds.count, 1u);
  EXPECT_EQ(data->acds.first, entry);
  EXPECT_EQ(data->trace_pending, 1u);
}

TEST_F(FindACDsTest, AnEntryIsReusedUntilTheCachesAreFlushed) {
  ACDEntry* first = nullptr;
  ASSERT_EQ(SecIntFindACDs(alice_, u"Sales", &first), 0);
  // Counted after the first evaluation: a second call on the same token and ACD must make no
  // further directory reads.
  const uint64_t reads = DirectoryReads();
  ACDEntry* again = nullptr;
  ASSERT_EQ(SecIntFindACDs(alice_, u"Sales", &again), 0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(DirectoryReads(), reads);

  // Other tokens have entries of their own.
  const SEC_Token bob = policy_->Token(u"DOM\\bob");
  const SEC_Token nobody = policy_->Token(u"DOM\\nobody");
  ACDEntry* bobs = nullptr;
  ACDEntry* nobodys = nullptr;
  ASSERT_EQ(SecIntFindACDs(bob, u"Sales", &bobs), 0);
  ASSERT_EQ(SecIntFindACDs(nobody, u"Sales", &nobodys), 0);
  EXPECT_NE(bobs, first);
  using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
  EXPECT_EQ(Roles(bobs), (Pairs{{u"Other", u"DOM\\bob"}}));
  EXPECT_TRUE(Holds(bobs, 5));
  EXPECT_TRUE(Roles(nobodys).empty());
  for (uint64_t word : nobodys->privileges.words) EXPECT_EQ(word, 0u);

  // A flush drops alice's entry only; the next evaluation reads the ACD again and sees a change.
  ASSERT_EQ(policy_->PutACD(admin_, u"Sales", {RoleSpec{u"Late", {u"DOM\\alice"}, {}, {}, {}}}), 0);
  ASSERT_EQ(SecIntFindACDs(bob, u"Sales", &again), 0);
  EXPECT_EQ(again, bobs);
  Data(alice_)->trace_pending = 0;
  ASSERT_EQ(SecIntInvalidateCache(alice_), 0);
  EXPECT_EQ(Data(alice_)->acds.count, 0u);
  EXPECT_EQ(Data(alice_)->acds.first, nullptr);
  ASSERT_EQ(SecIntFindACDs(alice_, u"Sales", &again), 0);
  EXPECT_NE(again, first);
  EXPECT_GT(DirectoryReads(), reads);
  // Four roles, which the added Late role together with the earlier three accounts for.
  EXPECT_EQ(Roles(again).size(), 4u);
  EXPECT_EQ(Data(alice_)->acds.count, 1u);
  EXPECT_EQ(Data(alice_)->trace_pending, 1u);
}

TEST_F(FindACDsTest, AnACDThatCannotBeReadIsNotFound) {
  const std::u16string too_long(31, u'x');
  // An unknown name, a name of 31 units and an empty name all end as SECERR_ACD_NOT_FOUND with no
  // entry linked, rather than as a naming error.
  for (const char16_t* name : {u"Nowhere", too_long.c_str(), u""}) {
    SCOPED_TRACE(policy::Narrow(name));
    host().ClearReports();
    ACDEntry* entry = nullptr;
    EXPECT_EQ(SecIntFindACDs(alice_, name, &entry), SECERR_ACD_NOT_FOUND);
    EXPECT_EQ(entry, nullptr);
    const auto reports = host().Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().outcome_class, 2u);
    EXPECT_EQ(reports.back().message, "Required ACD not found");
    EXPECT_EQ(reports.back().operation, "SecIntFindACDs");
    EXPECT_EQ(Data(alice_)->acds.count, 0u);
  }
}

TEST_F(FindACDsTest, AnEvaluationThatFailsPartWayIsDropped) {
  // Count the return heaps one whole evaluation opens, then fail the last of them: the mapping
  // list of the last role, long after the entry was linked.
  const SEC_Token probe = policy_->Token(u"DOM\\alice", {u"GRP\\bosses"});
  // Invalidating with the privileged token empties the process's ACD name map, so the counted
  // evaluation starts from the same empty state as the failing one.
  ASSERT_EQ(SecIntInvalidateCache(SEC_PRIVILEGED_TOKEN), 0);
  const uint64_t before = Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_OPEN);
  ACDEntry* entry = nullptr;
  ASSERT_EQ(SecIntFindACDs(probe, u"Sales", &entry), 0);
  const uint64_t opens = Faults::Calls(QX7_VEC_RETURN_HEAP, RDB_SLOT_OPEN) - before;
  ASSERT_GE(opens, 3u);

  // Both evaluations start from an empty name map, so they open the same heaps.
  ASSERT_EQ(SecIntInvalidateCache(SEC_PRIVILEGED_TOKEN), 0);
  Faults::Reset();
  // Failing the opens-th return-heap open hits the last one the evaluation makes, after the entry
  // is already linked. The failure must still unlink the entry, leaving acds.count at 0.
  Faults::Arm(Fault{QX7_VEC_RETURN_HEAP, RDB_SLOT_OPEN, opens, -3});
  host().ClearReports();
  entry = nullptr;
  EXPECT_NE(SecIntFindACDs(alice_, u"Sales", &entry), 0);
  EXPECT_EQ(entry, nullptr);
  const auto reports = host().Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().outcome_class, 4u);
  EXPECT_EQ(reports.back().message, "SEC_IdxPrincipalToRoleMapping");
  EXPECT_EQ(reports.back().operation, "SecIntFindACDs");
  EXPECT_EQ(Data(alice_)->acds.count, 0u);

  // The next evaluation starts afresh and finds every role.
  ASSERT_EQ(SecIntFindACDs(alice_, u"Sales", &entry), 0);
  EXPECT_EQ(Roles(entry).size(), 3u);
  EXPECT_EQ(Data(alice_)->acds.count, 1u);
}

TEST_F(FindACDsTest, InvalidateEmptiesTheNameMapAndTheTokensCaches) {
  ACDEntry* entry = nullptr;
  ASSERT_EQ(SecIntFindACDs(alice_, u"Sales", &entry), 0);
  char16_t identifier[20] = {};
  // The name map is filled here, so the count checked next is nonzero and each case can show that
  // invalidation empties it.
  ASSERT_EQ(SecIntGetACDMapId(thread_block(), process_block(), u"Sales", identifier, 0), 0);
  ASSERT_GT(ACDNameCache(process_block())->count, 0u);

  struct Case {
    const char* what;
    SEC_Token token;
    int16_t code;
    std::vector<std::string> lines;
  };
  char flushed[64];
  // The expected detail line names the token as 8 uppercase hex digits, as the trace writes it.
  std::snprintf(flushed, sizeof flushed, "Cache of TOKEN 0X%08X flushed", alice_);
  const Case cases[] = {
      {"privileged token", SEC_PRIVILEGED_TOKEN, 0, {"ACD cache flushed"}},
      {"stale token", alice_ + 0x100, SECERR_INVALID_HANDLE, {"ACD cache flushed"}},
      {"real token", alice_, 0, {"ACD cache flushed", flushed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(SecIntGetACDMapId(thread_block(), process_block(), u"Sales", identifier, 1), 0);
    ASSERT_GT(ACDNameCache(process_block())->count, 0u);
    host().SetTraceFlags(SEC_TRACE_DETAIL);
    trace_.Clear();
    EXPECT_EQ(SecIntInvalidateCache(c.token), c.code);
    host().SetTraceFlags(0);
    EXPECT_EQ(ACDNameCache(process_block())->count, 0u);
    EXPECT_EQ(ACDNameCache(process_block())->first, nullptr);
    std::vector<std::string> lines;
    for (const auto& line : trace_.LinesWithTag("SL05")) {
      if (!line.text.empty() && line.operation == "SecIntInvalidateCache") lines.push_back(line.text);
    }
    EXPECT_EQ(lines, c.lines);
    // Only invalidating alice's own token drops her cached entry. The privileged and stale cases
    // leave it at 1.
    EXPECT_EQ(Data(alice_)->acds.count, c.token == alice_ ? 0u : 1u);
  }
}

}  // namespace
}  // namespace qx7sec::testing
