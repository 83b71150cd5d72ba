// A new FADS and the ACL that is already stored under its name: who may take it over, what is
// kept and what is replaced, whatever the order of the steps, by SecUpdateFADS and SecImportFADS
// alike; a writer that changes that ACL between the creator's read and its write; and the right
// that naming an ACD in an ACL needs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/arena.h"
#include "host/convert.h"
#include "tests/fads/fads_steps.h"

namespace qx7sec::testing {
namespace {

constexpr char16_t kMallory[] = u"DOM\\mallory";
constexpr char16_t kRoot[] = u"DOM\\root";
constexpr char16_t kName[] = u"NEWFILE";
constexpr char16_t kPassword[] = u"s3cret";
constexpr SEC_AccessMask kOwnerRights =
    SEC_ACCESS_READ | SEC_ACCESS_ACL_READ | SEC_ACCESS_ACL_UPDATE | SEC_ACCESS_ACL_DELETE;

// What one stored ACL holds, as the tests compare it.
struct Held {
  std::u16string owner;
  std::u16string acd;
  std::vector<Ace> grants;
  uint32_t default_mask = 0;
  bool operator==(const Held&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Held& held) {
  os << "{owner " << Narrow(held.owner) << ", ACD " << Narrow(held.acd) << ", grants";
  for (const Ace& ace : held.grants) os << " " << ace;
  return os << ", default " << held.default_mask << "}";
}

class FadsCreateTakeoverTest : public FadsTest {
 protected:
  void SetUp() override {
    FadsTest::SetUp();
    if (HasFatalFailure()) return;
    MakePayrollACD();
    // root administers the default ACD through its role, without owning it.
    MakeDefaultACDAdministrator(kRoot);
    // An archive of an empty FADS, for the imports.
    char pattern[] = "/tmp/qx7takeover.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    StoreNewFADS(u"SOURCE");
    SEC_FADSInfo info = Info(u"PAY.SOURCE");
    std::memcpy(info.GUID, "{0F8FAD5B-D9CB-469F-A165-70867728950E}", 38);
    ASSERT_EQ(Entry<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(admin_, &info, ArchiveFile().c_str(), kPassword),
              0);
    SetSwitches(/*access=*/true, /*privilege=*/false);
    mallory_ = CreateToken(kMallory);
  }
  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    FadsTest::TearDown();
  }

  static SEC_FADSInfo Info(std::u16string_view fads_name) {
    SEC_FADSInfo info{};
    info.Length = sizeof info;
    PutWide(info.FADSName, fads_name);
    return info;
  }
  std::u16string ArchiveFile() const {
    std::u16string file;
    EXPECT_TRUE(qx7host::Utf8ToUtf16(folder_ + "/source.xml", &file));
    return file;
  }

  // Creates PAY.`name` as `token`, through SecUpdateFADS or SecImportFADS.
  SEC_RC Create(SEC_Token token, bool import, std::u16string_view name = kName) {
    if (import) {
      SEC_FADSInfo info = Info(u"PAY." + std::u16string(name));
      return Entry<SecImportFADSFn>(SEC_SLOT_SecImportFADS)(token, &info, ArchiveFile().c_str(), kPassword);
    }
    const SEC_Handle handle = OpenNewFADS(token);
    SEC_FADSData fads = FADSRecord(kPrefix, name);
    const SEC_RC rc = UpdateFADS(handle, &fads);
    EXPECT_EQ(CloseHandle(handle), 0);
    return rc;
  }

  // The ACL stored under '*' PAY `name`, read with the privileged token.
  Held ACLOf(std::u16string_view name = kName) {
    SEC_ACLData acl = ACLRecord('*', kPrefix, name);
    SEC_Handle handle = 0;
    Held held;
    if (OpenACL(SEC_PRIVILEGED_TOKEN, &acl, &handle) != 0) return {u"<none>", u"", {}, 0};
    held.owner = acl.Owner;
    held.acd = acl.ACDName;
    held.grants = Entries(handle).first;
    EXPECT_EQ(GetDefaultMask(handle, &held.default_mask), 0);
    EXPECT_EQ(CloseHandle(handle), 0);
    return held;
  }

  // The mask of a fresh token of `principal` on '*' PAY `name` (0xFFFF when the query fails).
  SEC_AccessMask MaskOf(const char16_t* principal, std::u16string_view name = kName) {
    const std::u16string n(name);
    const SEC_Token token = CreateToken(principal);
    SEC_AccessMask mask = 0xFFFF;
    if (GetAccessMask(token, '*', kPrefix, n.c_str(), &mask) != 0) mask = 0xFFFF;
    EXPECT_EQ(Entry<SecDestroyTokenFn>(SEC_SLOT_SecDestroyToken)(token), 0);
    return mask;
  }

  // The data of the stored security record of '*' PAY `name`.
  std::string StoredData(std::u16string_view name = kName) {
    return ComponentTest::StoredData('*', kPrefix, name);
  }

  // Writes the security record '*' PAY `name` straight into the directory, as another process or
  // a damaged store would: created, or replacing the record there.
  void Plant(std::u16string_view name, std::string data, std::u16string_view acd_id = u"*") {
    DSSSecurityBlock block{};
    block.type = '*';
    PutWide(block.prefix, kPrefix);
    PutWide(block.name, name);
    PutWide(block.acd_id, acd_id);
    PutWide(block.key4, u"*");
    PutWide(block.owner_domain, u"DOM");
    PutWide(block.owner_user, u"mallory");
    block.data = data.data();
    block.data_length = static_cast<uint32_t>(data.size());
    if (Directory<DSS_CreSecFn>(DSS_SLOT_CRE_SEC)(&block) == DSS_EXISTS) {
      ASSERT_EQ(Directory<DSS_UpdSecFn>(DSS_SLOT_UPD_SEC)(&block, nullptr, nullptr), 0);
    }
  }

  std::string folder_;
  SEC_Token mallory_ = 0;
};

// ---- Who takes over what is stored under the name ----

enum class Before {
  kNothing,
  kReserved,            // the administrator's ACL: owner admin, (Default), default mask none
  kReservedPayroll,     // the administrator's ACL: owner admin, Payroll, Clerk may read
  kReservedForMallory,  // the administrator's ACL, owned by mallory
  kGrantsMallory,       // the administrator's ACL, whose default mask gives AR and AU
  kSquatted,            // mallory's ACL: owner mallory, (Default), default mask all
  kDamaged,             // a record that is no ACL
};
enum class Who { kAdministrator, kIntruder, kDefaultACDAdministrator, kPrivilegedToken };

// The takeover and the race, on SQLite and on PostgreSQL alike.
using FadsCreateTakeoverOnEachStoreTest = ComponentOnEachStore<FadsCreateTakeoverTest>;
QX7_ON_EACH_STORE(FadsCreateTakeoverOnEachStoreTest);

TEST_P(FadsCreateTakeoverOnEachStoreTest, ANewFADSTakesOverOnlyAnACLItsCreatorCouldHaveChanged) {
  const Held reserved{kAdmin, kDefaultACDName, {}, 0};
  const Held reserved_payroll{kAdmin, u"Payroll", {{u"Clerk", SEC_ACCESS_READ}}, 0};
  const Held for_mallory{kMallory, kDefaultACDName, {}, 0};
  const Held squatted{kMallory, kDefaultACDName, {}, SEC_ACCESS_ALL};
  const struct {
    const char* label;
    Before before;
    Who creator;
    int16_t code;
    Held after;  // the ACL stored afterwards ({} for a damaged record left as it was)
    SEC_AccessMask mallory;
    SEC_AccessMask admin;
  } kCases[] = {
      {"admin reserves, mallory creates", Before::kReserved, Who::kIntruder, SECERR_ALREADY_EXISTS, reserved,
       0, kOwnerRights},
      {"admin reserves, admin creates", Before::kReserved, Who::kAdministrator, 0, reserved, 0, kOwnerRights},
      {"admin reserves under Payroll, admin creates", Before::kReservedPayroll, Who::kAdministrator, 0,
       reserved_payroll, 0, kOwnerRights},
      {"admin reserves for mallory, mallory creates", Before::kReservedForMallory, Who::kIntruder, 0,
       for_mallory, kOwnerRights, 0},
      {"admin's ACL gives mallory AR and AU, mallory creates",
       Before::kGrantsMallory,
       Who::kIntruder,
       0,
       {kMallory, kDefaultACDName, {}, 0},
       kOwnerRights,
       0},
      {"mallory squats, admin creates", Before::kSquatted, Who::kAdministrator, 0, reserved, 0, kOwnerRights},
      {"mallory squats, root (Up on the default ACD) creates",
       Before::kSquatted,
       Who::kDefaultACDAdministrator,
       0,
       {kRoot, kDefaultACDName, {}, 0},
       0,
       0},
      {"mallory squats, the privileged token creates",
       Before::kSquatted,
       Who::kPrivilegedToken,
       0,
       {u"", kDefaultACDName, {}, 0},
       0,
       0},
      {"mallory squats, mallory creates", Before::kSquatted, Who::kIntruder, 0, squatted, SEC_ACCESS_ALL,
       SEC_ACCESS_ALL},
      {"a damaged record, mallory creates",
       Before::kDamaged,
       Who::kIntruder,
       SECERR_ALREADY_EXISTS,
       {},
       0xFFFF,
       0xFFFF},
      {"a damaged record, admin creates", Before::kDamaged, Who::kAdministrator, 0, reserved, 0,
       kOwnerRights},
      {"a damaged record, the privileged token creates",
       Before::kDamaged,
       Who::kPrivilegedToken,
       0,
       {u"", kDefaultACDName, {}, 0},
       0,
       0},
      {"nothing stored, mallory creates", Before::kNothing, Who::kIntruder, 0, for_mallory, kOwnerRights, 0},
  };
  const std::string damaged = "FADS1.0 not an ACL";
  const SEC_Token root = CreateToken(kRoot);
  int round = 0;
  for (const bool import : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.label) + (import ? " (import)" : " (update)"));
      const std::u16string name = u"F" + std::u16string(1, static_cast<char16_t>(u'A' + round++));
      switch (c.before) {
        case Before::kNothing:
          break;
        case Before::kReserved:
          ASSERT_EQ(CreateACL(admin_, '*', kPrefix, name, kDefaultACDName, kAdmin, {}), 1);
          break;
        case Before::kReservedPayroll:
          ASSERT_EQ(
              CreateACL(admin_, '*', kPrefix, name, u"Payroll", kAdmin, {{{u"Clerk", SEC_ACCESS_READ}}}), 1);
          break;
        case Before::kReservedForMallory:
          ASSERT_EQ(CreateACL(admin_, '*', kPrefix, name, kDefaultACDName, kMallory, {}), 1);
          break;
        case Before::kGrantsMallory:
          ASSERT_EQ(CreateACL(admin_, '*', kPrefix, name, kDefaultACDName, kAdmin,
                              {{}, {}, SEC_ACCESS_ACL_READ | SEC_ACCESS_ACL_UPDATE}),
                    1);
          break;
        case Before::kSquatted:
          ASSERT_EQ(
              CreateACL(mallory_, '*', kPrefix, name, kDefaultACDName, kMallory, {{}, {}, SEC_ACCESS_ALL}),
              1);
          break;
        case Before::kDamaged:
          Plant(name, damaged);
          break;
      }
      const SEC_Token creator = c.creator == Who::kAdministrator             ? admin_
                                : c.creator == Who::kIntruder                ? mallory_
                                : c.creator == Who::kDefaultACDAdministrator ? root
                                                                             : SEC_PRIVILEGED_TOKEN;
      EXPECT_EQ(Create(creator, import, name), c.code);
      if (c.code != 0) {
        const qx7host::Report report = LastReport(import ? "SecImportFADS" : "SecUpdateFADS");
        EXPECT_EQ(report.outcome_class, 2u);
        EXPECT_EQ(report.message, c.before == Before::kDamaged
                                      ? "A record that is not a readable ACL already holds the name"
                                      : "An ACL already protects the name, owned by DOM\\admin");
      }
      EXPECT_EQ(StoredObject(kPrefix, name), c.code == 0);
      if (c.before == Before::kDamaged && c.code != 0) {
        EXPECT_EQ(StoredData(name), damaged);
        continue;
      }
      EXPECT_EQ(ACLOf(name), c.after);
      EXPECT_EQ(MaskOf(kMallory, name), c.mallory);
      EXPECT_EQ(MaskOf(kAdmin, name), c.admin);
      if (c.code != 0 || import || c.creator == Who::kPrivilegedToken) continue;
      // The FADS opened by name is governed by the ACD of the ACL it got.
      SEC_FADSData opened = FADSRecord(kPrefix, name);
      SEC_Handle handle = 0;
      ASSERT_EQ(OpenFADS(SEC_PRIVILEGED_TOKEN, &opened, &handle), 0);
      EXPECT_EQ(std::u16string(HandleData<FADSHandleData>(handle)->acd_name), c.after.acd);
      EXPECT_EQ(CloseHandle(handle), 0);
    }
  }
}

// A reservation holds exactly its own name: names that its pattern characters would match are
// free to create, and they take nothing of it.
TEST_F(FadsCreateTakeoverTest, AReservationHoldsExactlyItsName) {
  const std::u16string reserved[] = {u"F_1", u"F%", u"F?_1", u"F\\1"};
  for (const std::u16string& name : reserved) {
    ASSERT_EQ(CreateACL(admin_, '*', kPrefix, name, kDefaultACDName, kAdmin, {}), 1);
  }
  const Held admins{kAdmin, kDefaultACDName, {}, 0};
  const Held malloris{kMallory, kDefaultACDName, {}, 0};
  for (const bool import : {false, true}) {
    for (const std::u16string& name : reserved) {
      SCOPED_TRACE(Narrow(name) + (import ? " (import)" : " (update)"));
      EXPECT_EQ(Create(mallory_, import, name), SECERR_ALREADY_EXISTS);
      EXPECT_FALSE(StoredObject(kPrefix, name));
      EXPECT_EQ(ACLOf(name), admins);
    }
  }
  // Neighbours under the patterns: F_1 would match FX1, F% anything, F?_1 the two characters F_1.
  const std::u16string neighbours[] = {u"FX1", u"F1", u"F?X1", u"F\\"};
  bool import = false;
  for (const std::u16string& name : neighbours) {
    SCOPED_TRACE(Narrow(name));
    EXPECT_EQ(Create(mallory_, import = !import, name), 0);
    EXPECT_EQ(ACLOf(name), malloris);
  }
  for (const std::u16string& name : reserved) EXPECT_EQ(ACLOf(name), admins);
}

// The handle that stored a new FADS stands for it: its ACD is the one of the ACL the FADS got,
// a reservation's own included.
TEST_F(FadsCreateTakeoverTest, TheCreatingHandleNamesTheACDOfTheACLKept) {
  ASSERT_EQ(CreateACL(admin_, '*', kPrefix, kName, u"Payroll", kAdmin, {{{u"Clerk", SEC_ACCESS_READ}}}), 1);
  const SEC_Handle handle = OpenNewFADS(admin_);
  SEC_FADSData fads = FADSRecord(kPrefix, kName);
  ASSERT_EQ(UpdateFADS(handle, &fads), 0);
  EXPECT_EQ(std::u16string(HandleData<FADSHandleData>(handle)->acd_name), u"Payroll");
  EXPECT_EQ(CloseHandle(handle), 0);
}

// ---- Another writer between the read and the write ----

// Runs `write` once, just before the first directory batch that writes the security record
// '*' PAY NEWFILE: another process's write landing between the creator's read and its own.
class RacingWriter {
 public:
  RacingWriter(QX7Slot* directory, std::function<void()> write) : directory_(directory) {
    original_ = reinterpret_cast<DSS_ApplyFn>(directory[DSS_SLOT_APPLY]);
    write_ = std::move(write);
    directory[DSS_SLOT_APPLY] = reinterpret_cast<QX7Slot>(&Apply);
  }
  ~RacingWriter() {
    directory_[DSS_SLOT_APPLY] = reinterpret_cast<QX7Slot>(original_);
    write_ = nullptr;
  }
  RacingWriter(const RacingWriter&) = delete;
  RacingWriter& operator=(const RacingWriter&) = delete;

 private:
  static int32_t Apply(DSSOperation* operations, uint32_t count, uint32_t* failed, RDB_MEM_HANDLE* heap) {
    for (uint32_t k = 0; write_ && k < count; ++k) {
      const DSSOperation& o = operations[k];
      if (o.kind == DSS_KIND_SECURITY && o.action != DSS_OP_GET && o.record != nullptr &&
          std::u16string_view(o.record->name) == kName) {
        const std::function<void()> write = std::move(write_);
        write_ = nullptr;
        write();
      }
    }
    return original_(operations, count, failed, heap);
  }

  static inline DSS_ApplyFn original_ = nullptr;
  static inline std::function<void()> write_;
  QX7Slot* directory_;
};

TEST_P(FadsCreateTakeoverOnEachStoreTest, AnACLChangedBetweenTheReadAndTheWriteFailsTheCreation) {
  // mallory's ACL as the directory holds it, to be written under the name by the racer.
  ASSERT_EQ(CreateACL(mallory_, '*', kPrefix, u"MODEL", kDefaultACDName, kMallory, {{}, {}, SEC_ACCESS_ALL}),
            1);
  const std::string squat = StoredData(u"MODEL");
  const Held squatted{kMallory, kDefaultACDName, {}, SEC_ACCESS_ALL};
  const struct {
    const char* label;
    Before before;
    int16_t code;
    const char* step;
  } kCases[] = {
      {"nothing read", Before::kNothing, SECERR_ALREADY_EXISTS, "SecIntCreateInitialACL"},
      {"the reservation read, to be kept", Before::kReserved, DSS_STALE, "SecIntCreateInitialACL"},
      {"mallory's ACL read, to be replaced", Before::kSquatted, DSS_STALE, "SecIntCreateInitialACL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    SEC_ACLData gone = ACLRecord('*', kPrefix, kName);
    ASSERT_EQ(DeleteACL(SEC_PRIVILEGED_TOKEN, &gone), 0);
    if (c.before == Before::kReserved) {
      ASSERT_EQ(CreateACL(admin_, '*', kPrefix, kName, kDefaultACDName, kAdmin, {}), 1);
    } else if (c.before == Before::kSquatted) {
      Plant(kName, squat);
    }
    {
      RacingWriter racer(host().vector(QX7_VEC_DIRECTORY), [&] { Plant(kName, squat); });
      EXPECT_EQ(Create(admin_, /*import=*/false), c.code);
    }
    ExpectReport("SecUpdateFADS", 4, c.code, c.step);
    EXPECT_FALSE(StoredObject(kPrefix, kName));
    EXPECT_EQ(ACLOf(), squatted) << "the other writer's ACL stays as it wrote it";
    // Tried again, the administrator takes the name over.
    ASSERT_EQ(Create(admin_, /*import=*/false), 0);
    EXPECT_EQ(ACLOf(), (Held{kAdmin, kDefaultACDName, {}, 0}));
    EXPECT_EQ(MaskOf(kMallory), 0u);
    SEC_FADSData fads = FADSRecord(kPrefix, kName);
    ASSERT_EQ(DeleteFADS(SEC_PRIVILEGED_TOKEN, &fads), 0);
  }
}

// ---- The right to name an ACD ----

TEST_F(FadsCreateTakeoverTest, NamingAnACDInAnACLNeedsRdOnIt) {
  // The clerk may read Payroll; mallory may not.
  ASSERT_EQ(policy().PutACL(admin_, {'+', u"S_QRX_ACD", u"Payroll"}, u"Payroll", kAdmin,
                            {{u"Zelto Administrator", SEC_ACCESS_ALL, SEC_ACE_GRANT},
                             {u"Clerk", SEC_ACCESS_READ, SEC_ACE_GRANT}}),
            0);
  // An ACL of mallory's own in (Default), and one of Payroll that she owns.
  ASSERT_EQ(CreateACL(mallory_, 'T', u"MAL", u"mine", kDefaultACDName, kMallory, {}), 1);
  ASSERT_EQ(CreateACL(admin_, 'T', u"MAL", u"given", u"Payroll", kMallory, {}), 1);
  const SEC_Token clerk = CreateToken(u"DOM\\clerk");
  const struct {
    const char* label;
    SEC_Token token;
    char type;
    const char16_t* prefix;
    const char16_t* name;
    const char16_t* acd;  // what the update names
    int16_t code;
  } kCases[] = {
      {"a new ACL naming Payroll", mallory_, 'T', u"MAL", u"trap", u"Payroll", SECERR_ACCESS_DENIED},
      {"a stored ACL moved to Payroll", mallory_, 'T', u"MAL", u"mine", u"Payroll", SECERR_ACCESS_DENIED},
      {"a new ACL naming (Default)", mallory_, 'T', u"MAL", u"free", kDefaultACDName, 0},
      {"a stored ACL keeping Payroll", mallory_, 'T', u"MAL", u"given", u"Payroll", 0},
      {"a stored ACL moved back to (Default)", mallory_, 'T', u"MAL", u"given", kDefaultACDName, 0},
      {"an ACD's own ACL", mallory_, '+', u"S_QRX_ACD", u"Future", u"Payroll", 0},
      {"a new ACL naming Payroll, by a reader of Payroll", clerk, 'T', u"CLK", u"ok", u"Payroll", 0},
  };
  const std::u16string clerk_name = u"DOM\\clerk";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    SEC_ACLData acl = ACLRecord(c.type, c.prefix, c.name);
    SEC_Handle handle = 0;
    const bool stored = OpenACL(c.token, &acl, &handle) == 0;
    if (!stored) handle = OpenEmptyACL(c.token);
    const std::u16string acd_before = stored ? std::u16string(acl.ACDName) : u"";
    const std::u16string owner = stored             ? std::u16string(acl.Owner)
                                 : c.token == clerk ? clerk_name
                                                    : kMallory;
    SEC_ACLData write = ACLRecord(c.type, c.prefix, c.name, c.acd, owner);
    EXPECT_EQ(UpdateACL(handle, &write), c.code);
    EXPECT_EQ(CloseHandle(handle), 0);
    SEC_ACLData now = ACLRecord(c.type, c.prefix, c.name);
    const SEC_RC read = GetACL(admin_, &now);
    if (c.code == 0) {
      ASSERT_EQ(read, 0);
      EXPECT_EQ(std::u16string(now.ACDName), c.type == '+' ? std::u16string(c.name) : std::u16string(c.acd));
      continue;
    }
    ExpectReport("SecUpdateACL", 2, SECERR_ACCESS_DENIED, "Obj=Payroll; Principal=DOM\\mallory");
    if (stored) {
      EXPECT_EQ(std::u16string(now.ACDName), acd_before) << "nothing was changed";
    } else {
      EXPECT_EQ(read, SECERR_NOT_FOUND) << "nothing was stored";
    }
  }
}

// A FADS opened under one name and stored under another keeps the ACD of the one it was opened
// on: its creator needs Rd on that ACD, as naming it in an ACL does.
TEST_F(FadsCreateTakeoverTest, AFADSStoredUnderANewNameNeedsRdOnItsACD) {
  StoreNewFADS(u"F1");
  ASSERT_EQ(policy().PutACL(admin_, {'*', kPrefix, u"F1"}, u"Payroll", kAdmin, {}, SEC_ACCESS_READ), 0);
  const struct {
    const char* label;
    bool reader_of_payroll;
    int16_t code;
  } kCases[] = {{"without Rd on Payroll", false, SECERR_ACCESS_DENIED}, {"with Rd on Payroll", true, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.reader_of_payroll) {
      ASSERT_EQ(policy().PutACL(admin_, {'+', u"S_QRX_ACD", u"Payroll"}, u"Payroll", kAdmin,
                                {{u"Zelto Administrator", SEC_ACCESS_ALL, SEC_ACE_GRANT}}, SEC_ACCESS_READ),
                0);
    }
    const SEC_Token mallory = CreateToken(kMallory);
    SEC_FADSData opened = FADSRecord(kPrefix, u"F1");
    const SEC_Handle handle = OpenStoredFADS(mallory, &opened);
    SEC_FADSData copy = FADSRecord(kPrefix, u"F2");
    EXPECT_EQ(UpdateFADS(handle, &copy), c.code);
    EXPECT_EQ(CloseHandle(handle), 0);
    EXPECT_EQ(StoredObject(kPrefix, u"F2"), c.code == 0);
    if (c.code != 0) {
      ExpectReport("SecUpdateFADS", 2, SECERR_ACCESS_DENIED, "Obj=Payroll; Principal=DOM\\mallory");
      EXPECT_EQ(ACLOf(u"F2").owner, u"<none>");
    } else {
      EXPECT_EQ(ACLOf(u"F2"), (Held{kMallory, u"Payroll", {}, 0}));
    }
  }
}

}  // namespace
}  // namespace qx7sec::testing
