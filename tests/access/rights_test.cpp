// The rights of every entry point, walked row by row from the table "Entry points" of
// docs/rights.md. For each row, in a directory of its own with access security on: a principal
// without rights is refused and leaves every record of the directory as it was; a principal who
// holds exactly the rights of the row (grants to its role on the objects' ACLs, never as an owner)
// succeeds; and with any one of those rights missing, or with one alone, it is refused again.
// A row that needs "X, or Y" is walked once holding X and once holding Y, the other held by
// nobody. Handle-based calls are walked through the open and the update that frame them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/convert.h"
#include "tests/access/acl_steps.h"
#include "tests/fads/fads_steps.h"
#include "tests/rights_table.h"
#include "tests/stored_rows.h"
#include "tools/qx7sec/masks.h"

namespace qx7sec::testing {
namespace {

constexpr SEC_AccessMask kRd = SEC_ACCESS_READ;
constexpr SEC_AccessMask kUp = SEC_ACCESS_UPDATE;
constexpr SEC_AccessMask kDe = SEC_ACCESS_DELETE;
constexpr SEC_AccessMask kAR = SEC_ACCESS_ACL_READ;
constexpr SEC_AccessMask kAU = SEC_ACCESS_ACL_UPDATE;
constexpr SEC_AccessMask kAD = SEC_ACCESS_ACL_DELETE;

constexpr char16_t kNobody[] = u"DOM\\nobody";  // mapped to no role anywhere
constexpr char16_t kHolder[] = u"DOM\\holder";  // the role Holder of Payroll, Sales and (Default)
constexpr char16_t kMallory[] = u"DOM\\mallory";
constexpr char16_t kHolderRole[] = u"Holder";
constexpr char kGuid[] = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
constexpr char16_t kPassword[] = u"s3cret";
constexpr uint8_t kNoACL = 1;
constexpr uint8_t kOwnACL = 3;

// The objects whose ACLs give the rights of a case. Each ACL is governed by an ACD in which the
// role Holder exists; a '+' key outside "S_QRX_ACD" is governed by the ACD of its name, so the
// FADS that the cases create is named after the ACD Payroll.
enum class Object { kDefaultACD, kPayrollACD, kSalesACD, kSalaries, kF1, kNewFADS, kStoredAhead };

struct ObjectACL {
  policy::ObjectName key;
  const char16_t* acd;
  const char16_t* owner;
};

const ObjectACL& ACLOf(Object object) {
  static const ObjectACL kACLs[] = {
      {{'+', u"S_QRX_ACD", u"(Default)"}, u"(Default)", kAdmin},
      {{'+', u"S_QRX_ACD", u"Payroll"}, u"Payroll", kAdmin},
      {{'+', u"S_QRX_ACD", u"Sales"}, u"Sales", kAdmin},
      {{'T', kPrefix, u"salaries"}, u"Payroll", kAdmin},
      {{'*', kPrefix, u"F1"}, u"Payroll", kAdmin},
      {{'+', kPrefix, u"Payroll"}, u"Payroll", kAdmin},
      // An ACL that someone else stored under the key of a FADS before the FADS exists.
      {{'*', kPrefix, u"Payroll"}, u"Payroll", kMallory},
  };
  return kACLs[static_cast<int>(object)];
}

struct Right {
  Object object;
  SEC_AccessMask mask;
};

std::string Describe(const Right& right) {
  const policy::ObjectName& key = ACLOf(right.object).key;
  return qx7cli::MaskLetters(right.mask) + " on " + std::string(1, key.type) + " " + Narrow(key.prefix) +
         " " + Narrow(key.name);
}

// What the directory holds besides the shared world, for the few rows that need it.
enum class Setup { kWorld, kPrivilegeSecurityOn, kACLStoredAhead, kNotInitialized };
// What an allowed call does to the directory's records.
enum class Effect { kReveals, kWrites };

class RightsTest;

struct Case {
  const char* key;  // the row's key in docs/rights.md
  Setup setup;
  SEC_RC (*call)(RightsTest&, SEC_Token);
  std::vector<Right> rights;
  Effect effect;
  // Rights that suffice in place of `rights`, for a row that needs "X, or Y"; empty: none. The
  // row is walked once with each (Walks): an allowed call may use up what the other walk needs.
  std::vector<Right> instead = {};
  bool walks_instead = false;  // this walk holds the row's `instead` (swapped into `rights`)
};

const std::vector<Case>& Cases();

void PrintTo(const Case& c, std::ostream* os) { *os << c.key << (c.walks_instead ? " (its other way)" : ""); }

// One directory per row, holding: the ACDs Payroll and Sales, each with the role Holder (mapped
// to DOM\holder), which the default ACD holds too; the ACL of T PAY.salaries under Payroll; the
// FADS PAY.F1 under Payroll, with a table default ACL and a table T1 that has an ACL of its own
// and a column C1; the ACL of (+, PAY, Payroll), which a new FADS PAY.Payroll needs Up on; an
// archive of F1. Access security is on, privilege security off. DOM\admin, who initialized
// security, owns all of it and is never the principal under test.
class RightsTest : public ComponentTest,
                   public DefinitionSteps<RightsTest>,
                   public ACLSteps<RightsTest>,
                   public FADSSteps<RightsTest>,
                   public ::testing::WithParamInterface<Case> {
 public:
  std::u16string File(const std::string& name) const {
    std::u16string wide;
    EXPECT_TRUE(qx7host::Utf8ToUtf16(folder_ + "/" + name, &wide));
    return wide;
  }
  static SEC_FADSInfo Info(std::u16string_view fads_name) {
    SEC_FADSInfo info{};
    info.Length = sizeof info;
    PutWide(info.FADSName, fads_name);
    PutWide(info.SourceFile, u"/data/payroll.fads");
    std::memcpy(info.GUID, kGuid, sizeof kGuid);
    return info;
  }
  SEC_RC Export(SEC_Token token, std::u16string_view fads_name, const std::string& file) {
    SEC_FADSInfo info = Info(fads_name);
    return Entry<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(token, &info, File(file).c_str(), kPassword);
  }
  // Imports the archive of F1 under `fads_name` (none: the archive is only verified).
  SEC_RC Import(SEC_Token token, std::u16string_view fads_name) {
    SEC_FADSInfo info = Info(fads_name);
    return Entry<SecImportFADSFn>(SEC_SLOT_SecImportFADS)(token, &info, File("f1.xml").c_str(), kPassword);
  }

 protected:
  RightsTest()
      : ComponentTest(GetParam().setup == Setup::kNotInitialized
                          ? HostSetup{.directory = true, .linked = true}
                          : kInitialized) {}

  void SetUp() override {
    ComponentTest::SetUp();
    if (HasFatalFailure()) return;
    char pattern[] = "/tmp/qx7rights.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    if (GetParam().setup != Setup::kNotInitialized) BuildWorld();
  }
  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    ComponentTest::TearDown();
  }

  // Calls the row's entry point as `principal` holding `held` (grants to Holder, the rest of the
  // row's rights taken away), and checks the outcome and what the call left in the directory.
  // Returns false when a call that should have been refused changed the directory: what it stored
  // would meet the tries after it.
  bool Try(const std::string& label, const char16_t* principal, const std::vector<Right>& held,
           bool allowed) {
    SCOPED_TRACE(label);
    const Case& c = GetParam();
    Hold(held);
    if (HasFatalFailure()) return false;
    // A new token: a token that asked before keeps the masks it cached.
    const SEC_Token token = CreateToken(principal);
    const std::vector<std::string> before = StoredRows(directory_path());
    if (before.empty()) {
      ADD_FAILURE() << "no rows read from the directory";
      return false;
    }
    const SEC_RC rc = c.call(*this, token);
    const std::vector<std::string> changed = ChangedRows(before, StoredRows(directory_path()));
    if (!allowed) {
      EXPECT_TRUE(rc == SECERR_ACCESS_DENIED ||
                  (c.setup == Setup::kACLStoredAhead && rc == SECERR_ALREADY_EXISTS))
          << "refused with " << std::hex << rc;
      EXPECT_EQ(changed, std::vector<std::string>{}) << "a refused call changed the directory";
    } else {
      EXPECT_EQ(rc, 0) << std::hex << rc;
      if (c.effect == Effect::kReveals) {
        EXPECT_EQ(changed, std::vector<std::string>{}) << "a call that only reads changed the directory";
      } else {
        EXPECT_NE(changed, std::vector<std::string>{}) << "the call stored nothing";
      }
    }
    policy().DestroyToken(token);
    return allowed || changed.empty();
  }

  std::string folder_;

 private:
  void BuildWorld() {
    const policy::Policy p = policy();
    for (const char16_t* acd : {u"Payroll", u"Sales", u"(Default)"}) {
      ASSERT_EQ(p.PutACD(admin_, acd, {{.name = kHolderRole, .principals = {kHolder}}}), 0) << Narrow(acd);
    }
    ASSERT_EQ(p.PutACL(admin_, {'T', kPrefix, u"salaries"}, u"Payroll", kAdmin, {}), 0);

    const SEC_Handle f1 = OpenNewFADS(admin_);
    ASSERT_EQ(SetTableDefault(f1, kOwnACL), 0);
    ASSERT_EQ(Entry<SecCreateFADSTableFn>(SEC_SLOT_SecCreateFADSTable)(f1, u"T1", kOwnACL), 0);
    ASSERT_EQ(Entry<SecCreateFADSTableColumnFn>(SEC_SLOT_SecCreateFADSTableColumn)(f1, u"T1", u"C1", kNoACL),
              0);
    SEC_FADSData record = FADSRecord(kPrefix, u"F1");
    ASSERT_EQ(UpdateFADS(f1, &record), 0);
    ASSERT_EQ(CloseHandle(f1), 0);
    ASSERT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), 0);

    // Records of type '+' outside "S_QRX_ACD" and ACLs moved to another ACD: the privileged
    // token stores them.
    std::vector<Object> stored = {Object::kF1, Object::kNewFADS};
    if (GetParam().setup == Setup::kACLStoredAhead) stored.push_back(Object::kStoredAhead);
    for (const Object object : stored) {
      const ObjectACL& acl = ACLOf(object);
      ASSERT_EQ(p.PutACL(SEC_PRIVILEGED_TOKEN, acl.key, acl.acd, acl.owner, {}), 0) << Narrow(acl.key.name);
    }
    SetSwitches(/*access=*/true, /*privilege=*/GetParam().setup == Setup::kPrivilegeSecurityOn);
  }

  // Makes Holder's grant on the ACL of every object the row names the OR of what `held` gives
  // there: none where `held` gives nothing.
  void Hold(const std::vector<Right>& held) {
    std::set<Object> objects;
    for (const Right& right : GetParam().rights) objects.insert(right.object);
    for (const Right& right : GetParam().instead) objects.insert(right.object);
    for (const Object object : objects) {
      SEC_AccessMask mask = 0;
      for (const Right& right : held) mask |= right.object == object ? right.mask : 0;
      std::vector<policy::AceSpec> grants;
      if (mask != 0) grants.push_back({kHolderRole, mask});
      const ObjectACL& acl = ACLOf(object);
      ASSERT_EQ(policy().PutACL(SEC_PRIVILEGED_TOKEN, acl.key, acl.acd, acl.owner, grants), 0)
          << Narrow(acl.key.name);
    }
  }
};

// A handle a call opened, closed when the call ends.
class Opened {
 public:
  explicit Opened(RightsTest& test) : test_(test) {}
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() {
    if (handle_ != 0) test_.CloseHandle(handle_);
  }
  SEC_Handle* operator&() { return &handle_; }
  operator SEC_Handle() const { return handle_; }

 private:
  RightsTest& test_;
  SEC_Handle handle_ = 0;
};

// Runs the steps in turn; the first code that is not 0 ends the call and is its code.
SEC_RC InTurn(std::initializer_list<std::function<SEC_RC()>> steps) {
  for (const auto& step : steps) {
    if (const SEC_RC rc = step(); rc != 0) return rc;
  }
  return 0;
}

// ---- The calls: each as the principal `who`, with what the rows need around it ----

SEC_RC ReadState(RightsTest& t, SEC_Token who) {
  SEC_StateData state{};
  return t.policy().GetState(who, &state);
}
SEC_RC InitializeSecurity(RightsTest& t, SEC_Token who) { return t.policy().Initialize(who); }
SEC_RC StoreStateAsRead(RightsTest& t, SEC_Token who) {
  SEC_StateData state{};
  return InTurn({[&] { return t.policy().GetState(who, &state); },
                 [&] { return t.Entry<SecSetStateFn>(SEC_SLOT_SecSetState)(who, &state); }});
}

SEC_RC MakeToken(RightsTest& t, SEC_Token) {
  SEC_Token made = 0;
  const SEC_RC rc = t.Entry<SecCreateTokenFn>(SEC_SLOT_SecCreateToken)(kNobody, nullptr, &made, 0);
  t.policy().DestroyToken(made);
  return rc;
}
SEC_RC EndToken(RightsTest& t, SEC_Token who) { return t.policy().DestroyToken(who); }
SEC_RC ReadLongName(RightsTest& t, SEC_Token who) {
  char16_t name[277] = {};
  return t.Entry<SecGetLongPrincipalNameFn>(SEC_SLOT_SecGetLongPrincipalName)(who, name);
}
SEC_RC ReadShortName(RightsTest& t, SEC_Token who) {
  char16_t name[257] = {};
  return t.Entry<SecGetShortPrincipalNameFn>(SEC_SLOT_SecGetShortPrincipalName)(who, name);
}
SEC_RC OpenAndCloseAnACL(RightsTest& t, SEC_Token who) {
  SEC_Handle handle = 0;
  return InTurn({[&] { return t.OpenACL(who, nullptr, &handle); }, [&] { return t.CloseHandle(handle); }});
}

SEC_RC CheckOnSalaries(RightsTest& t, SEC_Token who) {
  uint32_t granted = 0;
  return t.policy().Check(who, {'T', kPrefix, u"salaries"}, kRd, &granted);
}
SEC_RC MaskOnSalaries(RightsTest& t, SEC_Token who) {
  SEC_AccessMask mask = 0;
  return t.policy().Mask(who, {'T', kPrefix, u"salaries"}, &mask);
}
SEC_RC CheckPrivilegeInPayroll(RightsTest& t, SEC_Token who) {
  uint32_t has = 0;
  return t.CheckPrivilege(who, u"Payroll", 5, &has);
}

SEC_RC OpenF1(RightsTest& t, SEC_Token who, SEC_Handle* handle) {
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  return t.OpenFADS(who, &fads, handle);
}
// Opens F1 and asks about the table T1 or its column C1 on the handle.
template <class Ask>
SEC_RC AskOnF1(RightsTest& t, SEC_Token who, Ask ask) {
  Opened f1(t);
  return InTurn({[&] { return OpenF1(t, who, &f1); }, [&] { return ask(f1); }});
}
SEC_RC CheckOnT1(RightsTest& t, SEC_Token who) {
  return AskOnF1(t, who, [&](SEC_Handle f1) {
    uint32_t granted = 0;
    return t.Entry<SecCheckAccessFADSTableFn>(SEC_SLOT_SecCheckAccessFADSTable)(who, f1, u"T1", kRd,
                                                                                &granted);
  });
}
SEC_RC CheckOnC1(RightsTest& t, SEC_Token who) {
  return AskOnF1(t, who, [&](SEC_Handle f1) {
    uint32_t granted = 0;
    return t.Entry<SecCheckAccessFADSTableColumnFn>(SEC_SLOT_SecCheckAccessFADSTableColumn)(
        who, f1, u"T1", u"C1", kRd, &granted);
  });
}
SEC_RC MaskOnT1(RightsTest& t, SEC_Token who) {
  return AskOnF1(t, who, [&](SEC_Handle f1) {
    SEC_AccessMask mask = 0;
    return t.Entry<SecGetFADSTableAccessMaskFn>(SEC_SLOT_SecGetFADSTableAccessMask)(who, f1, u"T1", &mask);
  });
}
SEC_RC MaskOnC1(RightsTest& t, SEC_Token who) {
  return AskOnF1(t, who, [&](SEC_Handle f1) {
    SEC_AccessMask mask = 0;
    return t.Entry<SecGetFADSTableColumnAccessMaskFn>(SEC_SLOT_SecGetFADSTableColumnAccessMask)(
        who, f1, u"T1", u"C1", &mask);
  });
}

SEC_RC ReadPayroll(RightsTest& t, SEC_Token who) {
  SEC_ACDData acd = ACDRecord(u"Payroll");
  return t.GetACD(who, &acd);
}
SEC_RC ListACDs(RightsTest& t, SEC_Token who) {
  SEC_ACDList* list = nullptr;
  HeapGuard heap;
  return t.IdxACD(who, &list, &heap);
}
SEC_RC DeletePayroll(RightsTest& t, SEC_Token who) {
  SEC_ACDData acd = ACDRecord(u"Payroll");
  return t.DeleteACD(who, &acd);
}
SEC_RC OpenPayroll(RightsTest& t, SEC_Token who) {
  Opened acd(t);
  SEC_ACDData record = ACDRecord(u"Payroll");
  return t.OpenACD(who, &record, &acd);
}
SEC_RC StartACD(RightsTest& t, SEC_Token who) {
  Opened acd(t);
  return t.OpenACD(who, nullptr, &acd);
}
SEC_RC CreateAuditACD(RightsTest& t, SEC_Token who) {
  Opened acd(t);
  SEC_ACDData record = ACDRecord(u"Audit");
  return InTurn({[&] { return t.OpenACD(who, nullptr, &acd); }, [&] { return t.UpdateACD(acd, &record); }});
}
// Opens Payroll and stores it under `name`.
SEC_RC StorePayrollAs(RightsTest& t, SEC_Token who, const char16_t* name) {
  Opened acd(t);
  SEC_ACDData read = ACDRecord(u"Payroll");
  SEC_ACDData record = ACDRecord(name, u"stored again");
  return InTurn({[&] { return t.OpenACD(who, &read, &acd); }, [&] { return t.UpdateACD(acd, &record); }});
}
SEC_RC StorePayroll(RightsTest& t, SEC_Token who) { return StorePayrollAs(t, who, u"Payroll"); }
SEC_RC StorePayrollAsAudit(RightsTest& t, SEC_Token who) { return StorePayrollAs(t, who, u"Audit"); }
SEC_RC StorePayrollOverSales(RightsTest& t, SEC_Token who) { return StorePayrollAs(t, who, u"Sales"); }

// Every role, mapping and privilege call on the handle of Payroll, then the update that stores it.
SEC_RC EditPayrollRoles(RightsTest& t, SEC_Token who) {
  Opened acd(t);
  Opened role(t);
  SEC_ACDData record = ACDRecord(u"Payroll");
  SEC_RoleData holder = RoleRecord(kHolderRole);
  SEC_RoleData auditor = RoleRecord(u"Auditor");
  SEC_PrincipalRoleData mapping = MappingRecord(u"GRP\\audit", 0);
  SEC_RoleList* roles = nullptr;
  SEC_RoleList* by_privilege = nullptr;
  SEC_PrincipalRoleDataList* mappings = nullptr;
  SEC_PrivList* privileges = nullptr;
  uint32_t all = 0;
  HeapGuard roles_heap, by_privilege_heap, mappings_heap, privileges_heap;
  return InTurn({
      [&] { return t.OpenACD(who, &record, &acd); },
      [&] { return t.IdxRole(acd, &roles, &roles_heap); },
      [&] { return t.IdxRoleByPriv(acd, 5, &by_privilege, &by_privilege_heap); },
      [&] { return t.GetRole(acd, &holder); },
      [&] { return t.OpenRole(acd, &auditor, &role); },
      [&] { return t.UpdateMapping(role, &mapping); },
      [&] { return t.GetMapping(role, &mapping); },
      [&] { return t.IdxMapping(role, &mappings, &mappings_heap); },
      [&] { return t.DeleteMapping(role, &mapping); },
      [&] { return t.SetPrivileges(role, 1, nullptr); },
      [&] { return t.GetPrivileges(role, &all, &privileges, &privileges_heap); },
      [&] { return t.UpdateRole(role, &auditor); },
      [&] { return t.DeleteRole(acd, &auditor); },
      [&] { return t.UpdateACD(acd, &record); },
  });
}

SEC_RC ReadF1(RightsTest& t, SEC_Token who) {
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  return t.GetFADS(who, &fads);
}
SEC_RC ListFADS(RightsTest& t, SEC_Token who) {
  SEC_FADSDataList* list = nullptr;
  HeapGuard heap;
  return t.IdxFADS(who, kPrefix, &list, &heap);
}
SEC_RC DeleteF1(RightsTest& t, SEC_Token who) {
  SEC_FADSData fads = FADSRecord(kPrefix, u"F1");
  return t.DeleteFADS(who, &fads);
}
SEC_RC OpenF1Alone(RightsTest& t, SEC_Token who) {
  Opened f1(t);
  return OpenF1(t, who, &f1);
}
SEC_RC StartFADS(RightsTest& t, SEC_Token who) {
  Opened fads(t);
  return t.OpenFADS(who, nullptr, &fads);
}
// Stores under `name` the FADS opened as `opened` (none: a new, empty one).
SEC_RC StoreFADS(RightsTest& t, SEC_Token who, const char16_t* opened, const char16_t* name) {
  Opened fads(t);
  SEC_FADSData read = FADSRecord(kPrefix, opened == nullptr ? u"" : opened);
  SEC_FADSData record = FADSRecord(kPrefix, name, u"stored");
  return InTurn({[&] { return t.OpenFADS(who, opened == nullptr ? nullptr : &read, &fads); },
                 [&] { return t.UpdateFADS(fads, &record); }});
}
SEC_RC StoreNewFADSOverF1(RightsTest& t, SEC_Token who) { return StoreFADS(t, who, nullptr, u"F1"); }
SEC_RC CreatePayrollFADS(RightsTest& t, SEC_Token who) { return StoreFADS(t, who, nullptr, u"Payroll"); }
SEC_RC CopyF1ToPayroll(RightsTest& t, SEC_Token who) { return StoreFADS(t, who, u"F1", u"Payroll"); }

// Every table, column and table-ACL call on the handle of F1, then the update that stores it.
SEC_RC EditF1Tables(RightsTest& t, SEC_Token who) {
  Opened f1(t);
  Opened table_acl(t);
  Opened default_acl(t);
  Opened column_default_acl(t);
  Opened column_acl(t);
  SEC_FADSData record = FADSRecord(kPrefix, u"F1");
  SEC_FADSTableDataList* tables = nullptr;
  SEC_FADSColumnDataList* columns = nullptr;
  HeapGuard tables_heap, columns_heap;
  uint8_t kind = 0;
  SEC_ACEData grant = ACERecord(SEC_ACE_GRANT, u"Auditor", kRd);
  // The ACL of a table goes to the directory with its FADS: storing it alone stores nothing.
  SEC_ACLData with_the_fads = ACLRecord('*', kPrefix, u"F1");
  return InTurn({
      [&] { return OpenF1(t, who, &f1); },
      [&] { return t.Entry<SecCreateFADSTableFn>(SEC_SLOT_SecCreateFADSTable)(f1, u"T2", kNoACL); },
      [&] { return t.Entry<SecRenameFADSTableFn>(SEC_SLOT_SecRenameFADSTable)(f1, u"T2", u"T3"); },
      [&] { return t.Entry<SecIdxFADSTableFn>(SEC_SLOT_SecIdxFADSTable)(f1, &tables, &tables_heap); },
      [&] { return t.Entry<SecSetFADSTableACLFn>(SEC_SLOT_SecSetFADSTableACL)(f1, u"T3", kOwnACL); },
      [&] { return t.Entry<SecQueryFADSTableACLFn>(SEC_SLOT_SecQueryFADSTableACL)(f1, u"T3", &kind); },
      [&] { return t.Entry<SecOpenFADSTableACLFn>(SEC_SLOT_SecOpenFADSTableACL)(f1, u"T3", &table_acl); },
      [&] { return t.UpdateACE(table_acl, &grant); },
      [&] { return t.UpdateACL(table_acl, &with_the_fads); },
      [&] { return t.SetTableDefault(f1, kOwnACL); },
      [&] { return t.QueryTableDefault(f1, &kind); },
      [&] { return t.OpenTableDefault(f1, &default_acl); },
      [&] {
        return t.Entry<SecSetFADSTableColumnDefaultACLFn>(SEC_SLOT_SecSetFADSTableColumnDefaultACL)(f1, u"T3",
                                                                                                    kOwnACL);
      },
      [&] {
        return t.Entry<SecQueryFADSTableColumnDefaultACLFn>(SEC_SLOT_SecQueryFADSTableColumnDefaultACL)(
            f1, u"T3", &kind);
      },
      [&] {
        return t.Entry<SecOpenFADSTableColumnDefaultACLFn>(SEC_SLOT_SecOpenFADSTableColumnDefaultACL)(
            f1, u"T3", &column_default_acl);
      },
      [&] {
        return t.Entry<SecCreateFADSTableColumnFn>(SEC_SLOT_SecCreateFADSTableColumn)(f1, u"T3", u"C2",
                                                                                      kNoACL);
      },
      [&] {
        return t.Entry<SecRenameFADSTableColumnFn>(SEC_SLOT_SecRenameFADSTableColumn)(f1, u"T3", u"C2",
                                                                                      u"C3");
      },
      [&] {
        return t.Entry<SecIdxFADSTableColumnFn>(SEC_SLOT_SecIdxFADSTableColumn)(f1, u"T3", &columns,
                                                                                &columns_heap);
      },
      [&] {
        return t.Entry<SecSetFADSTableColumnACLFn>(SEC_SLOT_SecSetFADSTableColumnACL)(f1, u"T3", u"C3",
                                                                                      kOwnACL);
      },
      [&] {
        return t.Entry<SecQueryFADSTableColumnACLFn>(SEC_SLOT_SecQueryFADSTableColumnACL)(f1, u"T3", u"C3",
                                                                                          &kind);
      },
      [&] {
        return t.Entry<SecOpenFADSTableColumnACLFn>(SEC_SLOT_SecOpenFADSTableColumnACL)(f1, u"T3", u"C3",
                                                                                        &column_acl);
      },
      [&] {
        return t.Entry<SecDeleteFADSTableColumnFn>(SEC_SLOT_SecDeleteFADSTableColumn)(f1, u"T3", u"C3");
      },
      [&] { return t.Entry<SecDeleteFADSTableFn>(SEC_SLOT_SecDeleteFADSTable)(f1, u"T1"); },
      [&] { return t.UpdateFADS(f1, &record); },
  });
}

SEC_RC ExportF1(RightsTest& t, SEC_Token who) { return t.Export(who, u"PAY.F1", "out.xml"); }
SEC_RC ImportOverF1(RightsTest& t, SEC_Token who) { return t.Import(who, u"PAY.F1"); }
SEC_RC ImportAsPayroll(RightsTest& t, SEC_Token who) { return t.Import(who, u"PAY.Payroll"); }
SEC_RC VerifyArchive(RightsTest& t, SEC_Token who) { return t.Import(who, u""); }
SEC_RC ReadArchiveInfo(RightsTest& t, SEC_Token) {
  SEC_FADSInfo info = RightsTest::Info(u"");
  return t.Entry<SecGetFADSInfoFn>(SEC_SLOT_SecGetFADSInfo)(&info, t.File("f1.xml").c_str());
}

SEC_RC ReadSalariesACL(RightsTest& t, SEC_Token who) {
  SEC_ACLData acl = ACLRecord('T', kPrefix, u"salaries");
  return t.GetACL(who, &acl);
}
SEC_RC ListACLs(RightsTest& t, SEC_Token who) {
  SEC_ACLData filter = ACLRecord(0, kPrefix, u"");
  SEC_ACLDataList* list = nullptr;
  HeapGuard heap;
  return t.IdxACL(who, &filter, &list, &heap);
}
SEC_RC DeleteSalariesACL(RightsTest& t, SEC_Token who) {
  SEC_ACLData acl = ACLRecord('T', kPrefix, u"salaries");
  return t.DeleteACL(who, &acl);
}
SEC_RC OpenSalariesACL(RightsTest& t, SEC_Token who) {
  Opened handle(t);
  SEC_ACLData acl = ACLRecord('T', kPrefix, u"salaries");
  return t.OpenACL(who, &acl, &handle);
}
SEC_RC StartACL(RightsTest& t, SEC_Token who) {
  Opened handle(t);
  return t.OpenACL(who, nullptr, &handle);
}
// Stores an ACL of T PAY.`name` under `acd` from a new handle.
SEC_RC StoreACL(RightsTest& t, SEC_Token who, const char16_t* name, const char16_t* acd) {
  Opened handle(t);
  SEC_ACEData grant = ACERecord(SEC_ACE_GRANT, u"Auditor", kRd);
  SEC_ACLData acl = ACLRecord('T', kPrefix, name, acd, kAdmin);
  return InTurn({[&] { return t.OpenACL(who, nullptr, &handle); },
                 [&] { return t.UpdateACE(handle, &grant); }, [&] { return t.UpdateACL(handle, &acl); }});
}
SEC_RC CreateWagesACL(RightsTest& t, SEC_Token who) { return StoreACL(t, who, u"wages", u"(Default)"); }
SEC_RC CreateWagesACLUnderPayroll(RightsTest& t, SEC_Token who) {
  return StoreACL(t, who, u"wages", u"Payroll");
}
SEC_RC StoreSalariesACL(RightsTest& t, SEC_Token who) { return StoreACL(t, who, u"salaries", u"Payroll"); }
SEC_RC MoveSalariesACLToSales(RightsTest& t, SEC_Token who) {
  return StoreACL(t, who, u"salaries", u"Sales");
}

// Every entry call on the handle of the ACL of T PAY.salaries, then the update that stores it.
SEC_RC EditSalariesEntries(RightsTest& t, SEC_Token who) {
  Opened handle(t);
  SEC_ACLData acl = ACLRecord('T', kPrefix, u"salaries");
  SEC_AccessMask mask = 0;
  SEC_ACEData grant = ACERecord(SEC_ACE_GRANT, u"Auditor", kRd);
  SEC_ACEData deny = ACERecord(SEC_ACE_DENY, u"Auditor", kUp);
  SEC_ACEDataList* grants = nullptr;
  SEC_ACEDataList* denials = nullptr;
  HeapGuard heap;
  return InTurn({
      [&] { return t.OpenACL(who, &acl, &handle); },
      [&] { return t.GetDefaultMask(handle, &mask); },
      [&] { return t.SetDefaultMask(handle, mask); },
      [&] { return t.UpdateACE(handle, &grant); },
      [&] { return t.GetACE(handle, &grant); },
      [&] { return t.UpdateACE(handle, &deny); },
      [&] { return t.DeleteACE(handle, &deny); },
      [&] { return t.IdxACE(handle, &grants, &denials, &heap); },
      [&] { return t.UpdateACL(handle, &acl); },
  });
}

// ---- The cases: one per row of the table, in its order ----

const std::vector<Case>& Cases() {
  using O = Object;
  constexpr Setup kWorld = Setup::kWorld;
  constexpr Setup kAhead = Setup::kACLStoredAhead;
  constexpr Effect kReveals = Effect::kReveals;
  constexpr Effect kWrites = Effect::kWrites;
  static const std::vector<Case> kCases = {
      {"SecGetState", kWorld, ReadState, {}, kReveals},
      {"SecInitialize", Setup::kNotInitialized, InitializeSecurity, {}, kWrites},
      {"SecSetState", kWorld, StoreStateAsRead, {{O::kDefaultACD, kUp}}, kWrites},
      {"SecCreateToken", kWorld, MakeToken, {}, kReveals},
      {"SecDestroyToken", kWorld, EndToken, {}, kReveals},
      {"SecGetLongPrincipalName", kWorld, ReadLongName, {}, kReveals},
      {"SecGetShortPrincipalName", kWorld, ReadShortName, {}, kReveals},
      {"SecCloseHandle", kWorld, OpenAndCloseAnACL, {}, kReveals},
      {"SecCheckAccess", kWorld, CheckOnSalaries, {}, kReveals},
      {"SecGetAccessMask", kWorld, MaskOnSalaries, {}, kReveals},
      {"SecCheckPrivilege", kWorld, CheckPrivilegeInPayroll, {}, kReveals},
      {"SecCheckAccessFADSTable", kWorld, CheckOnT1, {{O::kF1, kRd}}, kReveals},
      {"SecCheckAccessFADSTableColumn", kWorld, CheckOnC1, {{O::kF1, kRd}}, kReveals},
      {"SecGetFADSTableAccessMask", kWorld, MaskOnT1, {{O::kF1, kRd}}, kReveals},
      {"SecGetFADSTableColumnAccessMask", kWorld, MaskOnC1, {{O::kF1, kRd}}, kReveals},

      {"SecGetACD", kWorld, ReadPayroll, {}, kReveals},
      {"SecIdxACD", kWorld, ListACDs, {}, kReveals},
      {"SecDeleteACD", kWorld, DeletePayroll, {{O::kPayrollACD, kDe}}, kWrites},
      {"SecOpenACD (stored ACD)", kWorld, OpenPayroll, {{O::kPayrollACD, kRd}}, kReveals},
      {"SecOpenACD (new ACD)", kWorld, StartACD, {{O::kDefaultACD, kUp}}, kReveals},
      {"SecUpdateACD (new ACD)", kWorld, CreateAuditACD, {{O::kDefaultACD, kUp}}, kWrites},
      {"SecUpdateACD (new ACD, privilege security on)",
       Setup::kPrivilegeSecurityOn,
       CreateAuditACD,
       {},
       kWrites},
      {"SecUpdateACD (stored ACD)", kWorld, StorePayroll, {{O::kPayrollACD, kRd | kUp}}, kWrites},
      {"SecUpdateACD (stored ACD under a new name)",
       kWorld,
       StorePayrollAsAudit,
       {{O::kPayrollACD, kRd | kAR}, {O::kDefaultACD, kUp}},
       kWrites},
      {"SecUpdateACD (stored ACD onto another stored one)",
       kWorld,
       StorePayrollOverSales,
       {{O::kPayrollACD, kRd | kAR}, {O::kSalesACD, kUp | kAU}},
       kWrites},
      {"ACD handle: roles, mappings, privileges",
       kWorld,
       EditPayrollRoles,
       {{O::kPayrollACD, kRd | kUp}},
       kWrites},

      {"SecGetFADS", kWorld, ReadF1, {}, kReveals},
      {"SecIdxFADS", kWorld, ListFADS, {}, kReveals},
      {"SecDeleteFADS", kWorld, DeleteF1, {{O::kF1, kDe}}, kWrites, {{O::kDefaultACD, kUp}}},
      {"SecOpenFADS (stored FADS)", kWorld, OpenF1Alone, {{O::kF1, kRd}}, kReveals},
      {"SecOpenFADS (new FADS)", kWorld, StartFADS, {}, kReveals},
      {"SecUpdateFADS (stored FADS)", kWorld, StoreNewFADSOverF1, {{O::kF1, kUp}}, kWrites},
      {"SecUpdateFADS (new FADS)", kWorld, CreatePayrollFADS, {{O::kNewFADS, kUp}}, kWrites},
      {"SecUpdateFADS (new FADS under the ACD of the one opened)",
       kWorld,
       CopyF1ToPayroll,
       {{O::kF1, kRd}, {O::kNewFADS, kUp}, {O::kPayrollACD, kRd}},
       kWrites},
      {"SecUpdateFADS (new FADS over a stored ACL)",
       kAhead,
       CreatePayrollFADS,
       {{O::kNewFADS, kUp}, {O::kStoredAhead, kAR | kAU}},
       kWrites},
      {"SecUpdateFADS (new FADS over a stored ACL, by the default ACD)",
       kAhead,
       CreatePayrollFADS,
       {{O::kNewFADS, kUp}, {O::kDefaultACD, kUp}},
       kWrites},
      {"FADS handle: tables, columns, their ACLs", kWorld, EditF1Tables, {{O::kF1, kRd | kUp}}, kWrites},
      {"SecExportFADS", kWorld, ExportF1, {{O::kF1, kRd}}, kReveals},
      {"SecImportFADS (stored FADS)", kWorld, ImportOverF1, {{O::kF1, kUp}}, kWrites},
      {"SecImportFADS (new FADS)", kWorld, ImportAsPayroll, {{O::kNewFADS, kUp}}, kWrites},
      {"SecImportFADS (new FADS over a stored ACL)",
       kAhead,
       ImportAsPayroll,
       {{O::kNewFADS, kUp}, {O::kStoredAhead, kAR | kAU}},
       kWrites},
      {"SecImportFADS (new FADS over a stored ACL, by the default ACD)",
       kAhead,
       ImportAsPayroll,
       {{O::kNewFADS, kUp}, {O::kDefaultACD, kUp}},
       kWrites},
      {"SecImportFADS (no name)", kWorld, VerifyArchive, {}, kReveals},
      {"SecGetFADSInfo", kWorld, ReadArchiveInfo, {}, kReveals},

      {"SecGetACL", kWorld, ReadSalariesACL, {}, kReveals},
      {"SecIdxACL", kWorld, ListACLs, {}, kReveals},
      {"SecDeleteACL", kWorld, DeleteSalariesACL, {{O::kSalaries, kAD}}, kWrites},
      {"SecOpenACL (stored ACL)", kWorld, OpenSalariesACL, {{O::kSalaries, kAR}}, kReveals},
      {"SecOpenACL (new ACL)", kWorld, StartACL, {}, kReveals},
      {"SecUpdateACL (new ACL)", kWorld, CreateWagesACL, {}, kWrites},
      {"SecUpdateACL (new ACL under another ACD)",
       kWorld,
       CreateWagesACLUnderPayroll,
       {{O::kPayrollACD, kRd}},
       kWrites},
      {"SecUpdateACL (stored ACL)", kWorld, StoreSalariesACL, {{O::kSalaries, kAU}}, kWrites},
      {"SecUpdateACL (stored ACL, other ACD)",
       kWorld,
       MoveSalariesACLToSales,
       {{O::kSalaries, kAU}, {O::kSalesACD, kRd}},
       kWrites},
      {"ACL handle: entries, default role access mask",
       kWorld,
       EditSalariesEntries,
       {{O::kSalaries, kAR | kAU}},
       kWrites},
  };
  return kCases;
}

// The row's rights one by one: each right of each object.
std::vector<Right> SingleRights(const std::vector<Right>& rights) {
  std::vector<Right> single;
  for (const Right& right : rights) {
    for (SEC_AccessMask bit = 1; bit <= right.mask; bit <<= 1) {
      if ((right.mask & bit) != 0) single.push_back({right.object, bit});
    }
  }
  return single;
}

// One walk per case, and for a row that needs "X, or Y" one more that holds Y in place of X.
std::vector<Case> Walks() {
  std::vector<Case> walks;
  for (const Case& c : Cases()) {
    walks.push_back(c);
    if (c.instead.empty()) continue;
    Case other = c;
    std::swap(other.rights, other.instead);
    other.walks_instead = true;
    walks.push_back(other);
  }
  return walks;
}

std::string TestName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char c : std::string_view(info.param.key)) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return info.param.walks_instead ? name + "_instead" : name;
}

TEST_P(RightsTest, RefusedWithoutTheRightsOfTheRowAndAllowedWithExactlyThem) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.key);
  // A row that needs no right is allowed to anyone.
  if (!Try("without rights", kNobody, {}, c.rights.empty()) || c.rights.empty()) return;
  const std::vector<Right> single = SingleRights(c.rights);
  if (single.size() > 1) {
    for (std::size_t k = 0; k < single.size(); ++k) {
      if (!Try("holding only " + Describe(single[k]), kHolder, {single[k]}, false)) return;
      if (single.size() == 2) continue;  // holding all but one is holding the other alone
      std::vector<Right> rest = single;
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(k));
      if (!Try("holding all but " + Describe(single[k]), kHolder, rest, false)) return;
    }
  }
  Try(c.walks_instead ? "holding the rights of the row's other way" : "holding the rights of the row",
      kHolder, c.rights, true);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, RightsTest, ::testing::ValuesIn(Walks()), TestName);

TEST(RightsTableTest, EveryEntryPointRowHasItsCaseAndEveryCaseItsRow) {
  const std::vector<RightsRow> rows = ReadRightsTable("Entry points");
  ASSERT_FALSE(rows.empty()) << "docs/rights.md has no table under \"## Entry points\"";
  std::set<std::string> keys;
  for (const Case& c : Cases()) EXPECT_TRUE(keys.insert(c.key).second) << "case given twice: " << c.key;
  const std::vector<std::string> problems = KeysWithoutPartner(rows, keys);
  std::string list;
  for (const std::string& problem : problems) list += "\n  " + problem;
  EXPECT_TRUE(problems.empty()) << list;
}

// ---- The comparison of the directory's records ----

class StoredRowsTest : public ComponentTest {
 protected:
  StoredRowsTest() : ComponentTest(kInitialized) {}
};

// A change of any kind to one record (its data, a descriptive value, or a rewrite with the same
// values) is seen; reading is not.
TEST_F(StoredRowsTest, AnyChangeOfARecordIsSeen) {
  const struct {
    const char* label;
    void (*change)(DSSSecurityBlock& record, std::string& data);
  } kChanges[] = {
      {"data", [](DSSSecurityBlock&, std::string& data) { data.back() ^= 1; }},
      {"description",
       [](DSSSecurityBlock& record, std::string&) { PutWide(record.description, u"changed"); }},
      {"owner", [](DSSSecurityBlock& record, std::string&) { PutWide(record.owner_user, u"mallory"); }},
      {"rewritten as it was", [](DSSSecurityBlock&, std::string&) {}},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.label);
    const std::vector<std::string> before = StoredRows(directory_path());
    ASSERT_FALSE(before.empty());
    DSSSecurityBlock record{};
    record.type = '+';
    PutWide(record.prefix, u"S_QRX_ACD");
    PutWide(record.name, u"(Default)");
    HeapGuard heap;
    ASSERT_EQ(Directory<DSS_GetSecFn>(DSS_SLOT_GET_SEC)(&record, &heap), 0);
    EXPECT_EQ(ChangedRows(before, StoredRows(directory_path())), std::vector<std::string>{});
    std::string data(record.data, record.data_length);
    c.change(record, data);
    record.data = data.data();
    ASSERT_EQ(Directory<DSS_UpdSecFn>(DSS_SLOT_UPD_SEC)(&record, nullptr, nullptr), 0);
    const std::vector<std::string> changed = ChangedRows(before, StoredRows(directory_path()));
    ASSERT_FALSE(changed.empty());
    EXPECT_EQ(changed.front().rfind("- ", 0), 0u);
    EXPECT_EQ(changed.back().rfind("+ ", 0), 0u);
  }
}

}  // namespace
}  // namespace qx7sec::testing
