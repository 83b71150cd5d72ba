// What a principal without rights must never manage: crash the component, unprotect an object,
// or end up holding a right nobody gave it. Each case is a sequence an outside review ran against
// the component: a record of one kind read as another, an ACD stored without its ACL, an ACL
// stored ahead of the object it would govern, a name read as a pattern, and a writer working from
// an old reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/arena.h"
#include "host/faults.h"
#include "tests/access/acl_steps.h"

namespace qx7sec::testing {
namespace {

constexpr char16_t kMallory[] = u"DOM\\mallory";

class TakeoverTest : public ACLTest {
 protected:
  void SetUp() override {
    ACLTest::SetUp();
    if (HasFatalFailure()) return;
    MakePayrollACD();
  }

  SEC_AccessMask MaskOf(SEC_Token token, char type, std::u16string_view prefix, std::u16string_view name) {
    const std::u16string p(prefix), n(name);
    SEC_AccessMask mask = 0xFFFF;
    const SEC_RC rc = GetAccessMask(token, type, p.c_str(), n.c_str(), &mask);
    return rc == 0 ? mask : 0xFFFF;
  }

  // Writes a security record straight into the directory, as a damaged or hand-edited store
  // would hold it: created, or replacing the record of the same key.
  void PlantRecord(char type, std::u16string_view prefix, std::u16string_view name,
                   std::u16string_view acd_id, std::string data) {
    DSSSecurityBlock block{};
    block.type = type;
    PutWide(block.prefix, prefix);
    PutWide(block.name, name);
    PutWide(block.acd_id, acd_id);
    PutWide(block.key4, u"*");
    PutWide(block.owner_user, u"mallory");
    block.data = data.data();
    block.data_length = static_cast<uint32_t>(data.size());
    if (Directory<DSS_CreSecFn>(DSS_SLOT_CRE_SEC)(&block) == DSS_EXISTS) {
      ASSERT_EQ(Directory<DSS_UpdSecFn>(DSS_SLOT_UPD_SEC)(&block, nullptr, nullptr), 0);
    }
  }

  std::u16string Description(char type, std::u16string_view prefix, std::u16string_view name) {
    SEC_ACLData acl = ACLRecord(type, prefix, name);
    return GetACL(admin_, &acl) == 0 ? std::u16string(acl.Description) : u"<none>";
  }
};

// ---- Record kinds ----

TEST_F(TakeoverTest, TheACDOperationsRefuseTheNameUnderWhichACDsKeepTheirACLs) {
  SetSwitches(/*access=*/true, /*privilege=*/true);  // anyone may start an ACD
  const SEC_Token mallory = CreateToken(kMallory);
  for (const SEC_Token token : {mallory, admin_}) {
    SCOPED_TRACE(token == admin_ ? "administrator" : "mallory");
    SEC_ACDData acd = ACDRecord(u"S_QRX_ACD");
    EXPECT_EQ(GetACD(token, &acd), SECERR_INVALID_NAME);
    EXPECT_EQ(DeleteACD(token, &acd), SECERR_INVALID_NAME);
    SEC_Handle handle = 0;
    EXPECT_EQ(OpenACD(token, &acd, &handle), SECERR_INVALID_NAME);
    ASSERT_EQ(OpenACD(token, nullptr, &handle), 0);
    EXPECT_EQ(UpdateACD(handle, &acd), SECERR_INVALID_NAME);
    EXPECT_EQ(CloseHandle(handle), 0);
  }
  // The ACLs of every ACD are still there, and the administrator still reads the default's.
  EXPECT_TRUE(Stored('+', u"S_QRX_ACD", u"(Default)"));
  EXPECT_TRUE(Stored('+', u"S_QRX_ACD", u"Payroll"));
  EXPECT_EQ(MaskOf(admin_, '+', u"S_QRX_ACD", u"(Default)"), 127u);
}

TEST_F(TakeoverTest, NoACLIsStoredUnderTheKeyOfAnACD) {
  SetSwitches(/*access=*/true, /*privilege=*/false);
  const SEC_Token mallory = CreateToken(kMallory);
  const SEC_Handle handle = OpenEmptyACL(mallory);
  SEC_ACLData acl = ACLRecord('+', u"Payroll", u"!", u"Payroll", kMallory);
  EXPECT_EQ(UpdateACL(handle, &acl), SECERR_INVALID_PREFIX);
  EXPECT_EQ(CloseHandle(handle), 0);
  EXPECT_FALSE(Stored('+', u"Payroll", u"!"));
  EXPECT_EQ(ACDNames(), (std::vector<std::u16string>{u"(Default)", u"Payroll"}));
}

TEST_F(TakeoverTest, ARecordOfAnotherKindIsNeverUsedAsAnACD) {
  const std::string acl_text = StoredData('+', u"S_QRX_ACD", u"Payroll");
  ASSERT_EQ(acl_text.compare(0, 8, "ACL 1.0 "), 0);
  const SEC_Token clerk = CreateToken(u"DOM\\clerk");
  uint32_t has = 0;

  // An ACL beside the ACD's record, under the ACD's name: not a second ACD, never read as one.
  PlantRecord('+', u"Payroll", u"!", u"*", acl_text);
  EXPECT_EQ(ACDNames(), (std::vector<std::u16string>{u"(Default)", u"Payroll"}));
  const SEC_Handle acd = OpenNamedACD(u"Payroll");
  EXPECT_EQ(RoleNames(acd),
            (std::vector<std::u16string>{u"Zelto Administrator", u"Clerk", u"Auditor", u"Boss"}));
  EXPECT_EQ(CloseHandle(acd), 0);
  EXPECT_EQ(CheckPrivilege(clerk, u"Payroll", 3, &has), 0);

  // The ACD's own record replaced by an ACL: refused as damaged, and a check it governs fails
  // rather than grants; an ACL cannot be tied to it.
  ASSERT_EQ(CreateACL(admin_, 'T', u"PAY", u"salaries", u"Payroll", kAdmin, {{{u"Clerk", 1}}, {}, 0}), 1);
  std::u16string identifier;
  for (const DSSSecurityBlock& stored : StoredACDRecords(u"Payroll")) {
    if (std::u16string_view(stored.name).size() == 19) identifier = stored.name;
  }
  ASSERT_EQ(identifier.size(), 19u);
  PlantRecord('+', u"Payroll", identifier, u"*", acl_text);
  SEC_ACDData record = ACDRecord(u"Payroll");
  SEC_Handle handle = 0;
  EXPECT_EQ(OpenACD(admin_, &record, &handle), SECERR_DSS_DAMAGED);
  const SEC_Handle tied = OpenEmptyACL(admin_);
  SEC_ACLData acl = ACLRecord('T', u"PAY", u"wages", u"Payroll", kAdmin);
  EXPECT_EQ(UpdateACL(tied, &acl), SECERR_DSS_DAMAGED);
  EXPECT_EQ(CloseHandle(tied), 0);
  SetSwitches(/*access=*/true, /*privilege=*/false);
  uint32_t granted = 1;
  EXPECT_NE(Entry<SecCheckAccessFn>(SEC_SLOT_SecCheckAccess)(clerk, 'T', u"PAY", u"salaries", 1, &granted),
            0);
  EXPECT_EQ(granted, 0u);
}

// A process whose first call is a delete or an update (operations that run no state test) has
// not read the switches yet: its access checks read them first, and never pass for want of them.
TEST_F(TakeoverTest, TheFirstCallOfAProcessIsCheckedLikeAnyOther) {
  SetSwitches(/*access=*/true, /*privilege=*/true);
  const SEC_Token mallory = CreateToken(kMallory);
  // What a new process holds before its first state test.
  process_block()->state[0] = u'\0';
  process_block()->internal_checks = 0;
  SEC_ACDData acd = ACDRecord(u"Payroll");
  EXPECT_EQ(DeleteACD(mallory, &acd), SECERR_ACCESS_DENIED);
  EXPECT_TRUE(Stored('+', u"S_QRX_ACD", u"Payroll"));
  EXPECT_EQ(StoredACDRecords(u"Payroll").size(), 1u);
  EXPECT_EQ(MaskOf(CreateToken(kMallory), '+', u"S_QRX_ACD", u"Payroll"), 0u);
}

// ---- Nothing exists without its protection ----

TEST_F(TakeoverTest, ACreatorWhoseNameDoesNotFitAnOwnerGetsNoACD) {
  SetSwitches(/*access=*/true, /*privilege=*/true);  // anyone may create an ACD
  // A domain of 32 characters does not fit an ACL owner's domain (30): the initial ACL cannot be
  // stored, so neither is the ACD.
  const SEC_Token creator = CreateToken(u"ABCDEFGHIJKLMNOPQRSTUVWXYZ123456\\alice");
  ASSERT_NE(creator, 0u);
  SEC_Handle handle = 0;
  ASSERT_EQ(OpenACD(creator, nullptr, &handle), 0);
  SEC_ACDData acd = ACDRecord(u"Secret");
  EXPECT_EQ(UpdateACD(handle, &acd), SECERR_INVALID_OWNER);
  EXPECT_EQ(CloseHandle(handle), 0);
  SEC_ACDData read = ACDRecord(u"Secret");
  EXPECT_EQ(GetACD(admin_, &read), SECERR_NOT_FOUND);
  EXPECT_FALSE(Stored('+', u"S_QRX_ACD", u"Secret"));
  EXPECT_TRUE(StoredACDRecords(u"Secret").empty());
}

TEST_F(TakeoverTest, AnACDCreationTheDirectoryRefusesLeavesNothing) {
  // The ACD and its ACL are one write: a failure (or a kill) at any point leaves neither.
  SEC_Handle handle = 0;
  ASSERT_EQ(OpenACD(admin_, nullptr, &handle), 0);
  qx7host::Faults::Arm(qx7host::Fault{QX7_VEC_DIRECTORY, DSS_SLOT_APPLY, 1, 6100});
  SEC_ACDData acd = ACDRecord(u"Secret");
  EXPECT_EQ(UpdateACD(handle, &acd), 6100);
  qx7host::Faults::Reset();
  EXPECT_FALSE(Stored('+', u"S_QRX_ACD", u"Secret"));
  EXPECT_TRUE(StoredACDRecords(u"Secret").empty());
  // The same handle stores once the directory works again.
  EXPECT_EQ(UpdateACD(handle, &acd), 0);
  EXPECT_EQ(acd.Action, 1);
  EXPECT_EQ(CloseHandle(handle), 0);
  EXPECT_TRUE(Stored('+', u"S_QRX_ACD", u"Secret"));
  EXPECT_EQ(StoredACDRecords(u"Secret").size(), 1u);
}

TEST_F(TakeoverTest, AnACLStoredAheadOfItsACDGivesNothing) {
  SetSwitches(/*access=*/true, /*privilege=*/false);
  const SEC_Token mallory = CreateToken(kMallory);
  // Creating an ACL needs no right: there is no ACL yet to ask.
  ASSERT_EQ(CreateACL(mallory, '+', u"S_QRX_ACD", u"Future", u"Future", kMallory, {{}, {}, 127}), 1);
  const SEC_Handle acd = CreateACD(u"Future");
  EXPECT_EQ(CloseHandle(acd), 0);

  EXPECT_EQ(MaskOf(CreateToken(kMallory), '+', u"S_QRX_ACD", u"Future"), 0u);
  SEC_ACLData acl = ACLRecord('+', u"S_QRX_ACD", u"Future");
  const SEC_Handle read = OpenStoredACL(admin_, &acl);
  EXPECT_EQ(std::u16string(acl.Owner), kAdmin);
  EXPECT_EQ(Entries(read).first, (std::vector<Ace>{{u"Zelto Administrator", 127}}));
  EXPECT_EQ(CloseHandle(read), 0);
}

// ---- Names are keys ----

TEST_F(TakeoverTest, EveryKeyFindsOnlyItsOwnACL) {
  // Pairs that the directory's pattern characters ('%', '_', '?') would otherwise confuse.
  const char16_t* kNames[] = {u"AB", u"A?B", u"A%", u"A", u"A_B", u"AXB", u"A%B", u"??", u"?"};
  for (const char16_t* name : kNames) {
    SEC_ACLData acl = ACLRecord('T', u"PAY", name, u"Payroll", kAdmin, name);
    const SEC_Handle handle = OpenEmptyACL(admin_);
    SEC_ACEData entry = ACERecord(SEC_ACE_GRANT, u"Clerk", std::u16string_view(name) == u"A" ? 1 : 0);
    ASSERT_EQ(UpdateACE(handle, &entry), 0);
    ASSERT_EQ(UpdateACL(handle, &acl), 0) << Narrow(name);
    EXPECT_EQ(acl.Action, 1) << Narrow(name);
    EXPECT_EQ(CloseHandle(handle), 0);
  }
  SetSwitches(/*access=*/true, /*privilege=*/false);
  const SEC_Token clerk = CreateToken(u"DOM\\clerk");
  for (const char16_t* name : kNames) {
    SCOPED_TRACE(Narrow(name));
    EXPECT_EQ(Description('T', u"PAY", name), name);
    EXPECT_EQ(MaskOf(clerk, 'T', u"PAY", name), std::u16string_view(name) == u"A" ? 1u : 0u);
  }
  // A delete takes exactly its own key.
  SEC_ACLData gone = ACLRecord('T', u"PAY", u"A_B");
  ASSERT_EQ(DeleteACL(admin_, &gone), 0);
  for (const char16_t* name : kNames) {
    EXPECT_EQ(Stored('T', u"PAY", name), std::u16string_view(name) != u"A_B") << Narrow(name);
  }
  // A listing filter is literal too.
  SEC_ACLData filter = ACLRecord('T', u"PAY", u"A%");
  SEC_ACLDataList* list = nullptr;
  HeapGuard heap;
  ASSERT_EQ(IdxACL(admin_, &filter, &list, &heap), 0);
  std::vector<std::u16string> listed;
  for (; list != nullptr; list = list->Next) listed.emplace_back(list->Data.Name);
  EXPECT_EQ(listed, std::vector<std::u16string>{u"A%"});
}

TEST_F(TakeoverTest, DeletingAnACDTakesOnlyItsOwnRecords) {
  for (const char16_t* name : {u"X_", u"XY", u"X%", u"X"}) EXPECT_EQ(CloseHandle(CreateACD(name)), 0);
  SEC_ACDData acd = ACDRecord(u"X_");
  ASSERT_EQ(DeleteACD(admin_, &acd), 0);
  EXPECT_EQ(ACDNames(), (std::vector<std::u16string>{u"(Default)", u"Payroll", u"X", u"X%", u"XY"}));
  for (const char16_t* name : {u"XY", u"X%", u"X"})
    EXPECT_TRUE(Stored('+', u"S_QRX_ACD", name)) << Narrow(name);
  EXPECT_FALSE(Stored('+', u"S_QRX_ACD", u"X_"));
}

// ---- Writers and what they read ----

TEST_F(TakeoverTest, AHandleNeverOverwritesANewerACL) {
  ASSERT_EQ(CreateACL(admin_, 'T', u"PAY", u"doc", u"Payroll", kAdmin, {{{u"Clerk", 1}}, {}, 0}), 1);
  const struct {
    const char* label;
    bool recreate;            // deleted and made again (within the same second) rather than rewritten
    std::vector<Ace> grants;  // what the newer writer stored, and what stays
  } kCases[] = {{"rewritten", false, {{u"Clerk", 1}, {u"Boss", 127}}},
                {"deleted and made again", true, {{u"Boss", 127}}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    SEC_ACLData old_reading = ACLRecord('T', u"PAY", u"doc");
    const SEC_Handle stale = OpenStoredACL(admin_, &old_reading);
    if (c.recreate) {
      SEC_ACLData gone = ACLRecord('T', u"PAY", u"doc");
      ASSERT_EQ(DeleteACL(admin_, &gone), 0);
      ASSERT_EQ(CreateACL(admin_, 'T', u"PAY", u"doc", u"Payroll", kAdmin, {{{u"Boss", 127}}, {}, 0}), 1);
    } else {
      SEC_ACLData reading = ACLRecord('T', u"PAY", u"doc");
      const SEC_Handle fresh = OpenStoredACL(admin_, &reading);
      PutEntries(fresh, {{{u"Boss", 127}}, {}, 0});
      ASSERT_EQ(UpdateACL(fresh, &reading), 0);
      EXPECT_EQ(CloseHandle(fresh), 0);
    }
    SEC_ACEData grab = ACERecord(SEC_ACE_GRANT, u"Clerk", 127);
    ASSERT_EQ(UpdateACE(stale, &grab), 0);
    old_reading.UpdatedBy[0] = u'\0';
    EXPECT_EQ(UpdateACL(stale, &old_reading), DSS_STALE);
    EXPECT_EQ(CloseHandle(stale), 0);
    SEC_ACLData now = ACLRecord('T', u"PAY", u"doc");
    const SEC_Handle check = OpenStoredACL(admin_, &now);
    EXPECT_EQ(Entries(check).first, c.grants);
    EXPECT_EQ(CloseHandle(check), 0);
  }
}

TEST_F(TakeoverTest, AnACDHandleNeverOverwritesTheACDMadeAgainUnderItsName) {
  const SEC_Handle stale = OpenNamedACD(u"Payroll");
  SEC_ACDData gone = ACDRecord(u"Payroll");
  ASSERT_EQ(DeleteACD(admin_, &gone), 0);
  EXPECT_EQ(CloseHandle(CreateACD(u"Payroll")), 0);
  SEC_ACDData acd = ACDRecord(u"Payroll");
  EXPECT_EQ(UpdateACD(stale, &acd), DSS_STALE);
  EXPECT_EQ(CloseHandle(stale), 0);
  const SEC_Handle now = OpenNamedACD(u"Payroll");
  EXPECT_EQ(RoleNames(now), std::vector<std::u16string>{u"Zelto Administrator"});
  EXPECT_EQ(CloseHandle(now), 0);
}

TEST_F(TakeoverTest, StoringAnACLKeepsWhatTheCallerDidNotGive) {
  ASSERT_EQ(CreateACL(admin_, 'T', u"PAY", u"memo", u"Payroll", kAdmin, {{}, {}, 0}), 1);
  SEC_ACLData first = ACLRecord('T', u"PAY", u"memo");
  const SEC_Handle handle = OpenStoredACL(admin_, &first);
  SEC_ACLData described = ACLRecord('T', u"PAY", u"memo", u"Payroll", kAdmin, u"kept");
  ASSERT_EQ(UpdateACL(handle, &described), 0);
  // Without a description the stored one stays.
  SEC_ACLData plain = ACLRecord('T', u"PAY", u"memo", u"Payroll", kAdmin);
  ASSERT_EQ(UpdateACL(handle, &plain), 0);
  EXPECT_EQ(Description('T', u"PAY", u"memo"), u"kept");
  // An owner that would be read back as nobody is refused.
  SEC_ACLData nobody = ACLRecord('T', u"PAY", u"memo", u"Payroll", u"DOM\\");
  EXPECT_EQ(UpdateACL(handle, &nobody), SECERR_INVALID_OWNER);
  EXPECT_EQ(CloseHandle(handle), 0);
  SEC_ACLData read = ACLRecord('T', u"PAY", u"memo");
  EXPECT_EQ(CloseHandle(OpenStoredACL(admin_, &read)), 0);
  EXPECT_EQ(std::u16string(read.Owner), kAdmin);
}

}  // namespace
}  // namespace qx7sec::testing
