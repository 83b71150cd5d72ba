// The access-mask computation: the mask builder over hand-made lists, then one table of
// precedence cases against stored ACLs and real tokens mapped to roles of a real ACD, then the
// computation's own answers (no ACL, a refused token) and how SecUpdateACL keeps the caller's
// cached masks fresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "access/access.h"
#include "component/lists.h"
#include "host/arena.h"
#include "tests/access/acl_steps.h"

namespace qx7sec::testing {
namespace {

// ---- The mask builder over hand-made lists ----

class BuildMaskTest : public ComponentTest {
 protected:
  BuildMaskTest() : ComponentTest({.linked = true}) {}
  void SetUp() override {
    ComponentTest::SetUp();
    if (HasFatalFailure()) return;
    heap_ = qx7host::NewHeap();
  }
  void TearDown() override {
    qx7host::DeleteHeap(heap_);
    ComponentTest::TearDown();
  }

  char16_t* Text(std::u16string_view text) {
    auto* copy = static_cast<char16_t*>(heap_->Allocate((text.size() + 1) * sizeof(char16_t)));
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = u'\0';
    return copy;
  }
  // A matched-role list as the token keeps it: sorted by role, each once.
  ListHeader<MatchedRoleNode> Roles(const std::vector<std::pair<std::u16string, std::u16string>>& roles) {
    ListHeader<MatchedRoleNode> list{};
    for (const auto& [role, via] : roles) {
      auto* node = static_cast<MatchedRoleNode*>(heap_->Allocate(sizeof(MatchedRoleNode)));
      *node = MatchedRoleNode{nullptr, nullptr, Text(role), Text(via)};
      EXPECT_EQ(SecIntLLInsertUsingCompare(&list, node, node->role, MatchedRoleCompare), 1);
    }
    return list;
  }
  ListHeader<ACENode> Entries(const std::vector<Ace>& aces) {
    ListHeader<ACENode> list{};
    for (const Ace& ace : aces) {
      auto* node = static_cast<ACENode*>(heap_->Allocate(sizeof(ACENode)));
      *node = ACENode{};
      node->entry.length = sizeof(SEC_ACEData);
      node->entry.mask = ace.mask;
      node->entry.type = SEC_ACE_GRANT;
      PutWide(node->entry.role, ace.role);
      SecIntLLInsertBefore(&list, node, static_cast<ACENode*>(nullptr));
    }
    return list;
  }

  QX7Heap heap_ = nullptr;
};

TEST_F(BuildMaskTest, OrsTheEntriesOfTheRolesHeld) {
  const struct {
    const char* label;
    std::vector<std::pair<std::u16string, std::u16string>> roles;
    std::vector<Ace> aces;
    SEC_AccessMask expected;
  } cases[] = {
      {"no roles", {}, {{u"Clerk", 0x7F}}, 0},
      {"no entries", {{u"Clerk", u"DOM\\clerk"}}, {}, 0},
      {"one role", {{u"Clerk", u"DOM\\clerk"}}, {{u"Clerk", 0x03}, {u"Boss", 0x7C}}, 0x03},
      {"two roles add up",
       {{u"Auditor", u"GRP\\audit"}, {u"Clerk", u"DOM\\clerk"}},
       {{u"Clerk", 0x01}, {u"Boss", 0x40}, {u"Auditor", 0x08}},
       0x09},
      {"a matching entry of mask 0", {{u"Clerk", u"DOM\\clerk"}}, {{u"Clerk", 0}}, 0},
      {"role names compare exactly", {{u"clerk", u"DOM\\clerk"}}, {{u"Clerk", 0x01}, {u"Clerk ", 0x02}}, 0},
      // The name a role was found through is no role.
      {"the principal is not a role", {{u"Other", u"Clerk"}}, {{u"Clerk", 0x01}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ListHeader<MatchedRoleNode> roles = Roles(c.roles);
    // The answer does not depend on the order of the entries.
    for (const bool reversed : {false, true}) {
      std::vector<Ace> aces = c.aces;
      if (reversed) std::reverse(aces.begin(), aces.end());
      ListHeader<ACENode> list = Entries(aces);
      SEC_AccessMask mask = 0xDEAD;
      EXPECT_EQ(SecIntBuildMask(thread_block(), process_block(), &roles, &list, &mask), 0);
      EXPECT_EQ(mask, c.expected) << (reversed ? "reversed" : "in order");
    }
  }
}

// ---- The precedence rules against stored ACLs and real tokens ----

enum Who { kClerk, kClerkOnly, kAuditor, kOutsider, kOwner, kPrivileged, kPrivilegedClerk, kAdministrator };

class MaskRulesTest : public ACLTest {
 protected:
  void SetUp() override {
    ACLTest::SetUp();
    if (HasFatalFailure()) return;
    MakePayrollACD();
    tokens_[kClerk] = CreateToken(u"DOM\\clerk", {u"GRP\\audit"});      // Clerk, and Auditor through a group
    tokens_[kClerkOnly] = CreateToken(u"DOM\\clerk");                   // Clerk
    tokens_[kAuditor] = CreateToken(u"DOM\\someone", {u"GRP\\audit"});  // Auditor through a group
    tokens_[kOutsider] = CreateToken(u"DOM\\nobody");
    tokens_[kOwner] = CreateToken(u"DOM\\owner");
    tokens_[kPrivileged] = CreatePrivilegedToken(u"DOM\\service");
    tokens_[kPrivilegedClerk] = CreatePrivilegedToken(u"DOM\\clerk");
    tokens_[kAdministrator] = admin_;
    SetSwitches(/*access=*/true, /*privilege=*/false);
    host().ClearReports();
  }

  SEC_Token CreatePrivilegedToken(const char16_t* principal) {
    SEC_Token token = 0;
    EXPECT_EQ(Entry<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(principal, nullptr, &token, 1), 0);
    return token;
  }

  // The mask as the host asks for it.
  SEC_AccessMask MaskOf(Who who, char type, const char16_t* prefix, const char16_t* name) {
    SEC_AccessMask mask = 0xDEAD;
    EXPECT_EQ(GetAccessMask(tokens_.at(who), type, prefix, name, &mask), 0) << "SecGetAccessMask";
    return mask;
  }

  std::map<Who, SEC_Token> tokens_;
};

// On SQLite and on PostgreSQL alike.
using MaskRulesOnEachStoreTest = ComponentOnEachStore<MaskRulesTest>;
QX7_ON_EACH_STORE(MaskRulesOnEachStoreTest);

TEST_P(MaskRulesOnEachStoreTest, PrecedenceOfGrantsDenialsDefaultsPrivilegeAndOwnership) {
  constexpr SEC_AccessMask Rd = SEC_ACCESS_READ, Up = SEC_ACCESS_UPDATE, De = SEC_ACCESS_DELETE,
                           Ex = SEC_ACCESS_EXECUTE, AR = SEC_ACCESS_ACL_READ, AU = SEC_ACCESS_ACL_UPDATE,
                           AD = SEC_ACCESS_ACL_DELETE, All = SEC_ACCESS_ALL;
  // The stored ACLs, all governed by "Payroll"; the owner is DOM\owner unless said.
  const struct StoredACL {
    const char16_t* name;
    ACLSpec contents;
    const char16_t* owner = u"DOM\\owner";
  } acls[] = {
      {u"grants", {{{u"Clerk", Rd}, {u"Auditor", Ex}, {u"Boss", De}}, {}, 0}},
      {u"grant-deny", {{{u"Clerk", Rd | Up | De}}, {{u"Clerk", De}}, 0}},
      {u"grant-group-deny", {{{u"Clerk", Rd | Up}}, {{u"Auditor", Up}}, 0}},
      {u"deny-default", {{}, {{u"Clerk", Ex}}, Rd | Ex}},
      {u"zero-grant", {{{u"Clerk", 0}}, {}, Rd | De}},
      {u"grant-elsewhere", {{{u"Boss", Up}}, {}, Rd}},
      {u"deny-elsewhere", {{{u"Clerk", Up}}, {{u"Boss", Up}}, 0}},
      {u"group", {{{u"Auditor", Rd | Ex}}, {}, 0}},
      {u"empty", {{}, {}, 0}},
      {u"deny-all", {{{u"Clerk", Rd | Up | De}}, {{u"Clerk", All}}, Ex}},
      {u"clerk-owns", {{{u"Clerk", Rd | Up | De}}, {{u"Clerk", All}}, 0}, u"DOM\\clerk"},
      {u"clerk-owns-2", {{{u"Clerk", Rd | Up}}, {{u"Auditor", Up}}, 0}, u"DOM\\clerk"},
  };
  for (const StoredACL& acl : acls) {
    ASSERT_EQ(CreateACL(admin_, 'X', u"PFX", acl.name, u"Payroll", acl.owner, acl.contents), 1)
        << Narrow(acl.name);
  }
  // The template ACL's entries would give everything; the default ACD's deny its owner everything.
  ASSERT_EQ(
      CreateACL(admin_, '=', u"S_QRX_DFLT", u"(Default)", u"Payroll", kAdmin, {{{u"Clerk", All}}, {}, All}),
      1);
  SEC_ACLData default_acd = ACLRecord('+', u"S_QRX_ACD", u"(Default)");
  const SEC_Handle handle = OpenStoredACL(admin_, &default_acd);
  PutEntries(handle, {{}, {{u"Zelto Administrator", All}}, 0});
  ASSERT_EQ(UpdateACL(handle, &default_acd), 0);
  ASSERT_EQ(CloseHandle(handle), 0);

  const struct {
    const char* rule;
    Who who;
    char type;
    const char16_t* prefix;
    const char16_t* name;
    SEC_AccessMask expected;
  } cases[] = {
      {"the grants of every role held add up", kClerk, 'X', u"PFX", u"grants", Rd | Ex},
      {"a deny removes what a grant gives", kClerkOnly, 'X', u"PFX", u"grant-deny", Rd | Up},
      {"a deny removes what the default mask gives", kClerkOnly, 'X', u"PFX", u"deny-default", Rd},
      {"a grant of mask 0 leaves the default mask in force", kClerkOnly, 'X', u"PFX", u"zero-grant", Rd | De},
      {"a grant for a role not held leaves the default mask", kClerkOnly, 'X', u"PFX", u"grant-elsewhere",
       Rd},
      {"a deny for a role not held changes nothing", kClerkOnly, 'X', u"PFX", u"deny-elsewhere", Up},
      {"a role found through a group counts", kAuditor, 'X', u"PFX", u"group", Rd | Ex},
      {"a role found through a group denies too", kClerk, 'X', u"PFX", u"grant-group-deny", Rd},
      {"no role, no grant, no default: nothing", kOutsider, 'X', u"PFX", u"empty", 0},
      {"the owner gets Rd, AR, AU and AD", kOwner, 'X', u"PFX", u"empty", Rd | AR | AU | AD},
      {"the owner's rights come after the denials", kClerkOnly, 'X', u"PFX", u"clerk-owns",
       Rd | AR | AU | AD},
      {"the owner's rights add to what is left", kClerk, 'X', u"PFX", u"clerk-owns-2", Rd | AR | AU | AD},
      {"a privileged token gets Rd and AR", kPrivileged, 'X', u"PFX", u"empty", Rd | AR},
      {"privilege comes after the denials", kPrivilegedClerk, 'X', u"PFX", u"deny-all", Rd | AR},
      {"the template ACL gives AR whatever it says", kClerkOnly, '=', u"S_QRX_DFLT", u"(Default)", AR},
      {"the template ACL's owner", kAdministrator, '=', u"S_QRX_DFLT", u"(Default)", Rd | AR | AU | AD},
      {"the default ACD's owner holds every right", kAdministrator, '+', u"S_QRX_ACD", u"(Default)", All},
      {"the default ACD gives others what its entries say", kClerkOnly, '+', u"S_QRX_ACD", u"(Default)", 0},
      {"an object without an ACL: every right", kOutsider, 'X', u"PFX", u"unprotected", All},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(MaskOf(c.who, c.type, c.prefix, c.name), c.expected);
  }
}

// ---- What the computation answers itself ----

TEST_F(MaskRulesTest, NoACLIsAnAnswerAndARealTokenIsNeeded) {
  ASSERT_EQ(CreateACL(admin_, 'X', u"PFX", u"doc", u"Payroll", u"DOM\\owner", {{{u"Clerk", 1}}, {}, 0}), 1);
  const int open = OpenHandles();
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();

  SEC_AccessMask mask = 0;
  EXPECT_EQ(SecIntGetAM(tokens_[kClerkOnly], 'X', u"PFX", u"unprotected", &mask), SECERR_NOT_FOUND);
  EXPECT_EQ(mask, 127u);
  ExpectReport("SecIntGetAM", 3, SECERR_NOT_FOUND, "");
  EXPECT_TRUE(Traced("SL05", "No ACL - all permissions allowed"));

  EXPECT_EQ(SecIntGetAM(tokens_[kClerkOnly], 'X', u"PFX", u"doc", &mask), 0);
  EXPECT_EQ(mask, 1u);

  // The privileged token is answered before the computation; here it is refused, not granted.
  const SEC_Token refused[] = {SEC_PRIVILEGED_TOKEN, 0x001F0101};
  for (const SEC_Token token : refused) {
    SCOPED_TRACE(token);
    mask = 0xDEAD;
    EXPECT_EQ(SecIntGetAM(token, 'X', u"PFX", u"doc", &mask), SECERR_INVALID_HANDLE);
    EXPECT_EQ(mask, 0xDEADu);
    ExpectReport("SecIntGetAM", 4, SECERR_INVALID_HANDLE, "Access Token validation failed");
  }
  // Whatever the outcome, the ACL handle is closed again.
  EXPECT_EQ(OpenHandles(), open);
}

// A key longer than a directory record can hold is refused, never cut to the key of another
// object's ACL: an ACL's name may have 271 characters, a directory record's name field 64.
TEST_F(MaskRulesTest, AnOverlongKeyIsRefusedNotCut) {
  const std::u16string longest(64, u'n');  // fills a directory record's name field
  ASSERT_EQ(CreateACL(admin_, 'X', u"PFX", longest.c_str(), u"Payroll", kAdmin, {{}, {}, 127}), 1);
  ASSERT_EQ(MaskOf(kOutsider, 'X', u"PFX", longest.c_str()), 127u);

  // Cut to the field, each of these names would be `longest` and get the rights of its ACL.
  const std::u16string longer[] = {longest + u"-other", std::u16string(271, u'n'), std::u16string(277, u'n')};
  for (const std::u16string& name : longer) {
    SCOPED_TRACE(name.size());
    uint32_t granted = 1;
    EXPECT_EQ(Entry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess)(tokens_[kOutsider], 'X', u"PFX", name.c_str(),
                                                               SEC_ACCESS_READ, &granted),
              SECERR_INVALID_NAME);
    EXPECT_EQ(granted, 0u);
  }
  uint32_t granted = 1;
  EXPECT_EQ(Entry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess)(tokens_[kOutsider], 'X', u"PFX_LONGER_THAN_12",
                                                             longest.c_str(), SEC_ACCESS_READ, &granted),
            SECERR_INVALID_PREFIX);
  EXPECT_EQ(granted, 0u);
}

// ---- Keeping the caller's cached masks fresh ----

TEST_F(MaskRulesTest, UpdatingAnACLRefreshesTheUpdatersMasksAtOnce) {
  ASSERT_EQ(CreateACL(admin_, 'X', u"PFX", u"shared", u"Payroll", kAdmin,
                      {{{u"Clerk", SEC_ACCESS_READ}, {u"Zelto Administrator", SEC_ACCESS_EXECUTE}}, {}, 0}),
            1);
  EXPECT_EQ(MaskOf(kAdministrator, 'X', u"PFX", u"shared"), 0x79u);  // Ex, and the owner's rights
  EXPECT_EQ(MaskOf(kClerkOnly, 'X', u"PFX", u"shared"), 0x01u);

  SEC_ACLData acl = ACLRecord('X', u"PFX", u"shared");
  const SEC_Handle handle = OpenStoredACL(admin_, &acl);
  PutEntries(handle, {{{u"Clerk", SEC_ACCESS_READ | SEC_ACCESS_UPDATE},
                       {u"Zelto Administrator", SEC_ACCESS_EXECUTE | SEC_ACCESS_DELETE}},
                      {},
                      0});
  ASSERT_EQ(UpdateACL(handle, &acl), 0);
  EXPECT_EQ(acl.Action, 2);
  ASSERT_EQ(CloseHandle(handle), 0);

  // The updater sees the new ACL at once; another token keeps its cached mask until its own
  // caches are flushed.
  EXPECT_EQ(MaskOf(kAdministrator, 'X', u"PFX", u"shared"), 0x7Du);
  EXPECT_EQ(MaskOf(kClerkOnly, 'X', u"PFX", u"shared"), 0x01u);
  ASSERT_EQ(SecIntInvalidateCache(tokens_[kClerkOnly]), 0);
  EXPECT_EQ(MaskOf(kClerkOnly, 'X', u"PFX", u"shared"), 0x03u);
}

TEST_F(MaskRulesTest, AnObjectWithoutACLIsNeverCached) {
  EXPECT_EQ(MaskOf(kClerkOnly, 'X', u"PFX", u"later"), 127u);
  // Storing an ACL flushes only the administrator's caches, so the clerk's next answer can come
  // from the new ACL only because "no ACL" was never cached.
  ASSERT_EQ(
      CreateACL(admin_, 'X', u"PFX", u"later", u"Payroll", kAdmin, {{{u"Clerk", SEC_ACCESS_READ}}, {}, 0}),
      1);
  EXPECT_EQ(MaskOf(kClerkOnly, 'X', u"PFX", u"later"), 1u);
}

}  // namespace
}  // namespace qx7sec::testing
