// Privileges: the privilege list of a role (round trip, "all privileges", refusals), the map that
// a role adds to a token's privileges, the role-privilege test, and the privilege check of a
// token in an ACD with its switches, denials and privilege 256.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "access/access.h"
#include "tests/definitions/definition_steps.h"

namespace qx7sec::testing {
namespace {

using Entries = std::vector<std::pair<uint32_t, uint32_t>>;  // (privilege, kind)

constexpr uint32_t kGranted = SEC_PRIV_GRANTED;
constexpr uint32_t kDenied = SEC_PRIV_DENIED;

// Fixture that creates the ACD "Shop" and a role "Clerk" in it before each test; the helpers write
// privilege lists into a role, read them back in a comparable form and ask CheckPrivilege whether
// a token holds a privilege.
class PrivilegeTest : public DefinitionsTest {
 protected:
  void SetUp() override {
    DefinitionsTest::SetUp();
    // A fatal failure in the base setup stops here, so no ACD or role is created in a broken
    // environment.
    if (HasFatalFailure()) return;
    acd_ = CreateACD(u"Shop");
    role_ = NewRole(u"Clerk");
  }

 public:
  // Opening by name alone does not add the role to the ACD; PutRole links it into the role list,
  // so every role a test uses is listed.
  SEC_Handle NewRole(std::u16string_view name) {
    const SEC_Handle handle = OpenRoleNamed(acd_, name);
    PutRole(handle, name);
    return handle;
  }
  // A caller-built list: the count, then the entries from offset 8.
  static std::vector<uint64_t> ListMemory(const Entries& entries) {
    // One 64-bit word for the count header plus one per (id, kind) pair, which also gives the list
    // 8-byte alignment; for example, four entries take five words, or 40 bytes.
    std::vector<uint64_t> memory(1 + entries.size());
    auto* list = reinterpret_cast<SEC_PrivList*>(memory.data());
    list->Count = static_cast<uint32_t>(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) list->Entries[k] = {entries[k].first, entries[k].second};
    return memory;
  }
  // The memory vector lives until SetPrivileges returns, and the flag 0 tells SetPrivileges to
  // take the entries rather than "all privileges".
  SEC_RC Set(SEC_Handle role, const Entries& entries) {
    auto memory = ListMemory(entries);
    return SetPrivileges(role, 0, reinterpret_cast<SEC_PrivList*>(memory.data()));
  }
  // The role's list as SecGetPrivilegeList hands it out; {{0, 0}} for "all privileges".
  Entries Get(SEC_Handle role) {
    // Starts nonzero, so a GetPrivileges that never writes the flag reads as "all privileges" and
    // fails the null-list checks below.
    uint32_t all = 7;
    SEC_PrivList* list = nullptr;
    HeapGuard heap;
    EXPECT_EQ(GetPrivileges(role, &all, &list, &heap), 0);
    // With the all flag set, neither a list nor a heap may be handed out; {{0, 0}} cannot come
    // from a real list because privilege 0 is refused.
    if (all != 0) {
      EXPECT_EQ(list, nullptr);
      EXPECT_EQ(heap.get(), nullptr);
      return {{0, 0}};
    }
    Entries entries;
    // A zero flag with no list gives a pair that no valid list yields, so a test expecting an
    // empty list fails instead of matching by accident.
    if (list == nullptr) return {{~0u, ~0u}};
    for (uint32_t k = 0; k < list->Count; ++k)
      entries.emplace_back(list->Entries[k].PrivilegeId, list->Entries[k].PrivilegeKind);
    return entries;
  }
  uint32_t Has(SEC_Token token, const char16_t* acd, uint32_t privilege) {
    // 7 is neither 0 nor 1, so a value CheckPrivilege did not write shows up in the caller's
    // comparison.
    uint32_t has = 7;
    EXPECT_EQ(CheckPrivilege(token, acd, privilege, &has), 0) << "privilege " << privilege;
    return has;
  }

  SEC_Handle acd_ = 0;
  SEC_Handle role_ = 0;
};

// Grants come back in the order given and denials in reverse: 7 then 11 go in, and 11 then 7 come
// out after the grants 5 and 9.
TEST_F(PrivilegeTest, TheListRoundTripsWithDenialsFromTheBack) {
  ASSERT_EQ(Set(role_, {{5, kGranted}, {7, kDenied}, {9, kGranted}, {11, kDenied}}), 0);
  const Entries expected{{5, kGranted}, {9, kGranted}, {11, kDenied}, {7, kDenied}};
  EXPECT_EQ(Get(role_), expected);

  // The same after the ACD went through the directory.
  StoreACD(acd_, u"Shop");
  // A fresh ACD handle and role handle read from the stored copy, so the order shown is the stored
  // one, not the in-memory list.
  EXPECT_EQ(Get(OpenRoleNamed(OpenNamedACD(u"Shop"), u"Clerk")), expected);
}

TEST_F(PrivilegeTest, AllPrivilegesAndNoPrivileges) {
  // Flag 1 with a null list is the form for "all privileges"; the same null list with flag 0 is
  // refused below.
  ASSERT_EQ(SetPrivileges(role_, 1, nullptr), 0);
  EXPECT_EQ(Get(role_), (Entries{{0, 0}}));

  const SEC_Handle none = NewRole(u"None");
  EXPECT_EQ(Get(none), Entries{});  // no set: an empty list on a heap
  ASSERT_EQ(Set(none, {{3, kGranted}}), 0);
  // Setting an empty list after a one-entry list leaves the role equal to one never given a set.
  ASSERT_EQ(Set(none, {}), 0);
  EXPECT_EQ(Get(none), Entries{});

  StoreACD(acd_, u"Shop");
  const SEC_Handle reread = OpenNamedACD(u"Shop");
  // Storing keeps "all privileges" and "no privileges" apart: one reads back with the flag, the
  // other as an empty list.
  EXPECT_EQ(Get(OpenRoleNamed(reread, u"Clerk")), (Entries{{0, 0}}));
  EXPECT_EQ(Get(OpenRoleNamed(reread, u"None")), Entries{});
}

// After each refused call the role must still hold only privilege 2 granted, so no part of a bad
// list is kept.
TEST_F(PrivilegeTest, RefusedListsKeepThePreviousSet) {
  ASSERT_EQ(Set(role_, {{2, kGranted}}), 0);
  const struct {
    const char* label;
    std::function<SEC_RC(PrivilegeTest&)> call;
    int16_t code;
    const char* message;
  } cases[] = {
      {"null list", [](PrivilegeTest& t) { return t.SetPrivileges(t.role_, 0, nullptr); },
       SECERR_INVALID_PARM, "null SEC_PrivList invalid"},
      {"privilege 0",
       [](PrivilegeTest& t) {
         // A valid first entry does not save the list; one bad entry refuses all of it.
         return t.Set(t.role_, {{1, kGranted}, {0, kGranted}});
       },
       SECERR_INVALID_PARM, "privilege invalid"},
      {"privilege 257",
       [](PrivilegeTest& t) {
         // 257 is one past the range; 256 is accepted in other tests, so valid privileges run from
         // 1 to 256.
         return t.Set(t.role_, {{257, kDenied}});
       },
       SECERR_INVALID_PARM, "privilege invalid"},
      {"unknown kind",
       [](PrivilegeTest& t) {
         // Kind 3 is neither SEC_PRIV_GRANTED nor SEC_PRIV_DENIED, so it is refused with its own
         // message.
         return t.Set(t.role_, {{4, kGranted}, {5, 3}});
       },
       SECERR_INVALID_PARM, "Invalid State"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(*this), c.code);
    // Outcome class 2 is used for every argument error in this table.
    ExpectReport("SecSetPrivilegeList", 2, c.code, c.message);
    EXPECT_EQ(Get(role_), (Entries{{2, kGranted}}));
  }

  // The handle is checked after the list is looked at, before anything is stored.
  EXPECT_EQ(Set(acd_, {{1, kGranted}}), SECERR_INVALID_HANDLE);
  // The list is valid, so the wrong handle (an ACD handle passed as a role handle) is what fails,
  // with outcome class 4.
  ExpectReport("SecSetPrivilegeList", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed");
  // With a null list as well, the parameter error wins over the bad handle, which shows the order
  // of the checks.
  EXPECT_EQ(SetPrivileges(acd_, 0, nullptr), SECERR_INVALID_PARM);

  uint32_t all = 0;
  SEC_PrivList* list = nullptr;
  HeapGuard heap;
  EXPECT_EQ(GetPrivileges(role_, &all, nullptr, &heap), SECERR_INVALID_PARM);
  ExpectReport("SecGetPrivilegeList", 2, SECERR_INVALID_PARM, "null SEC_PrivList invalid");
  EXPECT_EQ(GetPrivileges(role_, &all, &list, nullptr), SECERR_INVALID_PARM);
  ExpectReport("SecGetPrivilegeList", 2, SECERR_INVALID_PARM, "null RDB_MEM_HANDLE invalid");
  // The pointers are valid here, so the handle check is reached and reports class 4 after the
  // parameter checks.
  EXPECT_EQ(GetPrivileges(acd_, &all, &list, &heap), SECERR_INVALID_HANDLE);
  ExpectReport("SecGetPrivilegeList", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed");
}

// The bits a role's set leaves in the two maps.
TEST_F(PrivilegeTest, ARoleAddsGrantsToTheMapAndDenialsToTheWorkingMap) {
  // The map is read as bytes, most significant bit first: privilege 9 is byte 1 with mask 0x80 >>
  // 1 = 0x40.
  auto bit = [](const PrivilegeMap& map, uint32_t p) {
    return (reinterpret_cast<const unsigned char*>(map.words)[p / 8] & (0x80u >> (p % 8))) != 0;
  };
  auto count = [&](const PrivilegeMap& map) {
    int n = 0;
    // Only privileges 0 to 255 live in the bitmap; privilege 256 is kept apart in privilege_256
    // and is compared on its own.
    for (uint32_t p = 0; p < 256; ++p) n += bit(map, p);
    return n;
  };
  const struct {
    const char* label;
    bool all;
    Entries entries;
    std::vector<uint32_t> granted;  // bits set in the map
    std::vector<uint32_t> denied;   // bits cleared in the working map
    // The value expected in map.privilege_256: 0 when the set says nothing about 256.
    uint32_t privilege_256;
  } cases[] = {
      {"grants", false, {{1, kGranted}, {8, kGranted}, {255, kGranted}}, {1, 8, 255}, {}, 0},
      {"denials", false, {{9, kDenied}, {3, kGranted}}, {3}, {9}, 0},
      {"all", true, {}, {}, {}, kPrivilege256Granted},
      {"no set", false, {}, {}, {}, 0},
      {"256 granted", false, {{256, kGranted}}, {}, {}, kPrivilege256Granted},
      {"256 denied", false, {{256, kDenied}, {2, kGranted}}, {2}, {}, kPrivilege256Denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.all) {
      ASSERT_EQ(SetPrivileges(role_, 1, nullptr), 0);
    } else {
      ASSERT_EQ(Set(role_, c.entries), 0);
    }
    // Guards on both sides show that nothing is written beyond the maps.
    struct Guarded {
      // Known patterns around each map; a write past either end of the map changes one of them.
      uint64_t before = 0x5A5A5A5A5A5A5A5Aull;
      PrivilegeMap map{};
      uint64_t after = 0x5A5A5A5A5A5A5A5Aull;
    } map, working;
    // The working map starts with all bits set and the map starts zeroed, so only denials clear
    // bits and only grants set them.
    std::memset(working.map.words, 0xFF, sizeof working.map.words);
    ASSERT_EQ(SecIntBuildMap(role_, &map.map, &working.map), 0);
    EXPECT_EQ(map.before, 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(map.after, 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(working.before, 0x5A5A5A5A5A5A5A5Aull);
    EXPECT_EQ(working.after, 0x5A5A5A5A5A5A5A5Aull);
    if (c.all) {
      // "All privileges" sets every one of the 256 bits in the map but clears nothing in the
      // working map.
      EXPECT_EQ(count(map.map), 256);
    } else {
      EXPECT_EQ(count(map.map), static_cast<int>(c.granted.size()));
      for (uint32_t p : c.granted) EXPECT_TRUE(bit(map.map, p)) << p;
    }
    // For example, the "denials" case clears only bit 9, leaving 255 bits set.
    EXPECT_EQ(count(working.map), 256 - static_cast<int>(c.denied.size()));
    for (uint32_t p : c.denied) EXPECT_FALSE(bit(working.map, p)) << p;
    EXPECT_EQ(map.map.privilege_256, c.privilege_256);
  }
  // An ACD handle is refused before either null map is touched.
  EXPECT_EQ(SecIntBuildMap(acd_, nullptr, nullptr), SECERR_INVALID_HANDLE);
  ExpectReport("SecIntBuildMap", 4, SECERR_INVALID_HANDLE, "Security Handle validation failed");
}

TEST_F(PrivilegeTest, TheRolePrivilegeTestConsultsOnlyGrants) {
  std::vector<uint32_t> grants_5_denies_6{1, 2, 5, 6};  // denied 1, total 2: {5, 6}
  std::vector<uint32_t> all{0, 1, 0};
  const auto* mixed = reinterpret_cast<const PrivilegeSet*>(grants_5_denies_6.data());
  const auto* everything = reinterpret_cast<const PrivilegeSet*>(all.data());
  // The null set and the switched-off case both give 1; a denied entry gives the same 0 as an
  // absent one, so the test reads only grants.
  const struct {
    const char* label;
    bool privilege_security;
    const PrivilegeSet* set;
    uint32_t privilege;
    uint32_t expected;
  } cases[] = {
      {"switch off", false, mixed, 6, 1},
      {"no set", true, nullptr, 6, 1},
      {"all privileges", true, everything, 256, 1},
      {"granted", true, mixed, 5, 1},
      {"denied is not consulted", true, mixed, 6, 0},
      {"absent", true, mixed, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The first argument is the access switch and the second the privilege switch; only the
    // privilege switch changes per case.
    SetSwitches(false, c.privilege_security);
    EXPECT_EQ(SecIntPrivCheck(process_block(), c.set, c.privilege), c.expected);
  }
}

// Checks run in order: privilege range, then the out pointer, then the token; the "0" case has a
// null out pointer yet reports the range error.
TEST_F(PrivilegeTest, CheckArgumentsComeFirst) {
  uint32_t has = 0;
  const struct {
    const char* label;
    SEC_Token token;
    uint32_t privilege;
    uint32_t* has;
    uint32_t outcome_class;
    int16_t code;
    const char* message;
  } cases[] = {
      {"0", 0x00070001, 0, nullptr, 2, SECERR_INVALID_PARM, "privilege invalid"},
      {"257", 0x00070001, 257, &has, 2, SECERR_INVALID_PARM, "privilege invalid"},
      {"null out", 0x00070001, 256, nullptr, 2, SECERR_INVALID_PARM, "null HasPrivilege invalid"},
      {"stale token", 0x00070001, 256, &has, 4, SECERR_INVALID_HANDLE, "Access Token validation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CheckPrivilege(c.token, u"Shop", c.privilege, c.has), c.code);
    ExpectReport("SecCheckPrivilege", c.outcome_class, c.code, c.message);
  }
}

TEST_F(PrivilegeTest, WithoutPrivilegeSecurityEveryPrivilegeIsHeldUnevaluated) {
  const SEC_Token nobody = CreateToken(u"DOM\\nobody");
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  // An ACD that does not exist shows that nothing was evaluated.
  for (uint32_t privilege : {1u, 10u, 256u}) EXPECT_EQ(Has(nobody, u"NoSuchACD", privilege), 1u);
  EXPECT_TRUE(Traced("SL05", "Access Security disabled - all privileges allowed"));

  // With SEC_TRACE_SECURITY_OFF also set, the call returns -1 and reports "Security Disabled", yet
  // still writes 1 to has.
  host().SetTraceFlags(SEC_TRACE_DETAIL | SEC_TRACE_SECURITY_OFF);
  uint32_t has = 0;
  EXPECT_EQ(CheckPrivilege(nobody, u"NoSuchACD", 3, &has), -1);
  EXPECT_EQ(has, 1u);
  ExpectReport("SecCheckPrivilege", 2, -1, "Security Disabled");

  // The privileged token holds everything whatever the switches.
  SetSwitches(false, true);
  // Cleared so Traced sees only the line this call writes.
  trace_.Clear();
  EXPECT_EQ(Has(SEC_PRIVILEGED_TOKEN, u"NoSuchACD", 256), 1u);
  EXPECT_TRUE(Traced("SL05", "SEC_PRIVILEGED_TOKEN - all privileges allowed"));
}

TEST_F(PrivilegeTest, ADenialByAnyHeldRoleWins) {
  // DOM\user holds Grant34 by name and Deny4 through its group G; "All" holds every privilege
  // and Deny10 denies 10, both for DOM\power.
  const SEC_Handle grant34 = NewRole(u"Grant34");
  // 1 maps a user name and 0 maps the group G, matching how the tokens below carry G.
  Map(grant34, u"DOM\\user", 1);
  ASSERT_EQ(Set(grant34, {{3, kGranted}, {4, kGranted}, {256, kGranted}}), 0);
  const SEC_Handle deny4 = NewRole(u"Deny4");
  Map(deny4, u"G", 0);
  ASSERT_EQ(Set(deny4, {{4, kDenied}}), 0);
  const SEC_Handle all = NewRole(u"All");
  Map(all, u"DOM\\power", 1);
  Map(all, u"DOM\\top", 1);
  ASSERT_EQ(SetPrivileges(all, 1, nullptr), 0);
  const SEC_Handle deny10 = NewRole(u"Deny10");
  Map(deny10, u"DOM\\power", 1);
  // Deny10 also denies 256, which beats the grant of everything from "All" for DOM\power but not
  // for DOM\top.
  ASSERT_EQ(Set(deny10, {{10, kDenied}, {256, kDenied}}), 0);
  // A role without a set is listed for every privilege but grants nothing.
  Map(role_, u"DOM\\plain", 1);
  // Stored before checking, because CheckPrivilege finds only stored ACDs (see the test that
  // follows).
  StoreACD(acd_, u"Shop");
  SetSwitches(false, true);

  const SEC_Token user = CreateToken(u"DOM\\user", {u"G"});
  const SEC_Token power = CreateToken(u"DOM\\power");
  const SEC_Token top = CreateToken(u"DOM\\top");
  const SEC_Token plain = CreateToken(u"DOM\\plain");
  const SEC_Token stranger = CreateToken(u"DOM\\stranger");
  const struct {
    const char* label;
    SEC_Token token;
    uint32_t privilege;
    uint32_t expected;
  } cases[] = {
      {"granted", user, 3, 1},       {"granted and denied", user, 4, 0},
      {"never granted", user, 5, 0}, {"256 granted", user, 256, 1},
      {"all but 10", power, 9, 1},   {"10 denied", power, 10, 0},
      {"all: 255", power, 255, 1},   {"all: 256 denied", power, 256, 0},
      {"all: 256", top, 256, 1},     {"all: 1", top, 1, 1},
      {"no set", plain, 1, 0},       {"no role", stranger, 3, 0},
  };
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    trace_.Clear();
    EXPECT_EQ(Has(c.token, u"Shop", c.privilege), c.expected);
    // The trace text is built from the case, for example privilege 4 expected 0 gives "Privilege 4
    // denied".
    EXPECT_TRUE(
        Traced("SL05", "Privilege " + std::to_string(c.privilege) + (c.expected ? " granted" : " denied")));
  }
  SEC_RoleList* listed = nullptr;
  HeapGuard heap;
  // Listing uses the role-privilege test: Clerk has no set and All grants everything, while
  // Grant34 lacks 1 and denial-only roles never pass.
  ASSERT_EQ(IdxRoleByPriv(acd_, 1, &listed, &heap), 0);
  std::vector<std::u16string> names;
  for (const Listed& role : RoleChain(listed)) names.push_back(role.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Zelto Administrator", u"Clerk", u"All"}));
}

TEST_F(PrivilegeTest, AnEmptyACDNameMeansTheDefaultACD) {
  const SEC_Handle defaults = OpenNamedACD(u"(Default)");
  const SEC_Handle administrator = OpenRoleNamed(defaults, u"Zelto Administrator");
  // The administrator role of the default ACD gets every privilege and is then put back and
  // stored.
  ASSERT_EQ(SetPrivileges(administrator, 1, nullptr), 0);
  PutRole(administrator, u"Zelto Administrator");
  StoreACD(defaults, u"(Default)");
  SetSwitches(false, true);

  // A null name and an empty name both lead to "(Default)", where admin_ holds 42 through the
  // all-privileges role.
  EXPECT_EQ(Has(admin_, nullptr, 42), 1u);
  EXPECT_EQ(Has(admin_, u"", 42), 1u);
  const SEC_Token other = CreateToken(u"DOM\\other");
  // DOM\other holds no role in the default ACD, so nothing grants 42.
  EXPECT_EQ(Has(other, nullptr, 42), 0u);
}

TEST_F(PrivilegeTest, AnACDThatIsNotStoredCannotBeEvaluated) {
  SetSwitches(false, true);
  uint32_t has = 7;
  // With the privilege switch on, an ACD that is not stored fails the call, and the report names
  // SecIntFindACDs.
  EXPECT_EQ(CheckPrivilege(admin_, u"NoSuchACD", 1, &has), SECERR_ACD_NOT_FOUND);
  ExpectReport("SecCheckPrivilege", 4, SECERR_ACD_NOT_FOUND, "SecIntFindACDs");
}

TEST_F(PrivilegeTest, HeapFailuresKeepTheSetAndHandOutNothing) {
  using qx7host::Fault;
  using qx7host::Faults;
  ASSERT_EQ(Set(role_, {{2, kGranted}, {3, kDenied}}), 0);

  // A heap allocation failure is armed, so the new list cannot be kept and the earlier list stays.
  Faults::Arm(Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 1, 12});
  EXPECT_EQ(Set(role_, {{4, kGranted}}), SECERR_HEAP_ALLOC_FAILED);
  // Reset before reading the report and calling Get, so Get's own allocations succeed.
  Faults::Reset();
  ExpectReport("SecSetPrivilegeList", 4, SECERR_HEAP_ALLOC_FAILED, "SecIntHeapAlloc failed");
  EXPECT_EQ(Get(role_), (Entries{{2, kGranted}, {3, kDenied}}));

  const struct {
    const char* label;
    Fault fault;
    uint32_t outcome_class;
    int16_t code;
    const char* message;
  } faults[] = {
      {"return heap", Fault{QX7_VEC_RETURN_HEAP, RDB_SLOT_OPEN, 1, 77}, 2, SECERR_RDB_OPENRTNHEAP_FAILED,
       "RDB_OpenRtnHeap failed"},
      {"list", Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 1, 12}, 4, SECERR_HEAP_ALLOC_FAILED,
       "SecIntHeapAlloc failed"},
  };
  // In each failure, both list and heap stay null, so the caller has nothing to free; opening the
  // return heap reports class 2 and the list allocation reports class 4.
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.label);
    Faults::Arm(fault.fault);
    uint32_t all = 7;
    SEC_PrivList* list = nullptr;
    HeapGuard heap;
    EXPECT_EQ(GetPrivileges(role_, &all, &list, &heap), fault.code);
    Faults::Reset();
    ExpectReport("SecGetPrivilegeList", fault.outcome_class, fault.code, fault.message);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(heap.get(), nullptr);
  }
}

}  // namespace
}  // namespace qx7sec::testing
