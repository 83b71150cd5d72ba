// SecDeleteFADS by an administrator. De on a FADS comes only from its own ACL, whose owner (the
// FADS's creator) holds no De by ownership: a FADS that mallory created, or one whose ACL or
// content is damaged, would stand for ever. A holder of Up on the default ACD deletes it all the
// same, without reading it; anyone else is still refused and nothing changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/arena.h"
#include "tests/fads/fads_steps.h"
#include "tests/stored_rows.h"

namespace qx7sec::testing {
namespace {

constexpr char16_t kMallory[] = u"DOM\\mallory";
constexpr char16_t kRoot[] = u"DOM\\root";  // administers the default ACD through its role
constexpr char16_t kBob[] = u"DOM\\bob";    // holds nothing anywhere

// What is wrong with mallory's FADS before the delete.
enum class Damage {
  kNone,
  kACLNotAnACL,     // its ACL record holds a tree of another kind
  kACLCut,          // its ACL record's text is cut short
  kTableACLState0,  // its content: a table whose ACL state is 0
  kLongTableName,   // its content: a table name over its limit
  kOtherKind,       // its content: an ACL, not a FADS
};
enum class Who { kAdministrator, kStranger, kCreator, kPrivilegedToken };

class FadsAdminDeleteTest : public FadsTest {
 protected:
  void SetUp() override {
    FadsTest::SetUp();
    if (HasFatalFailure()) return;
    MakeDefaultACDAdministrator(kRoot);
    SetSwitches(/*access=*/true, /*privilege=*/false);
  }

  SEC_Token TokenOf(Who who) {
    switch (who) {
      case Who::kAdministrator:
        return CreateToken(kRoot);
      case Who::kStranger:
        return CreateToken(kBob);
      case Who::kCreator:
        return CreateToken(kMallory);
      case Who::kPrivilegedToken:
        break;
    }
    return SEC_PRIVILEGED_TOKEN;
  }

  // Replaces the data of the ACL record '*' PAY `name` with `text`, as a damaged store would.
  void DamageACL(std::u16string_view name, std::string text) {
    DSSSecurityBlock record{};
    record.type = '*';
    PutWide(record.prefix, kPrefix);
    PutWide(record.name, name);
    HeapGuard heap;
    ASSERT_EQ(Directory<DSS_GetSecFn>(DSS_SLOT_GET_SEC)(&record, &heap), 0);
    record.data = text.data();
    record.data_length = static_cast<uint32_t>(text.size());
    ASSERT_EQ(Directory<DSS_UpdSecFn>(DSS_SLOT_UPD_SEC)(&record, nullptr, nullptr), 0);
  }

  // Replaces the content of the FADS object PAY `name` with `text`.
  void DamageContent(std::u16string_view name, std::u16string text) {
    DSSObjectBlock object{};
    object.type = '*';
    PutWide(object.prefix, kPrefix);
    PutWide(object.name, name);
    HeapGuard heap;
    ASSERT_EQ(Directory<DSS_GetObjFn>(DSS_SLOT_GET_OBJ)(&object, &heap), 0);
    object.data = text.data();
    object.data_length = static_cast<uint32_t>(text.size());
    ASSERT_EQ(Directory<DSS_UpdObjFn>(DSS_SLOT_UPD_OBJ)(&object, nullptr, nullptr), 0);
  }

  void Spoil(std::u16string_view name, Damage damage) {
    const std::u16string long_name(210, u'x');
    switch (damage) {
      case Damage::kNone:
        return;
      case Damage::kACLNotAnACL:
        return DamageACL(name, "FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,0;S:t;");
      case Damage::kACLCut:
        return DamageACL(name, "ACL 1.0 QXP1;1;R1:zz;");
      case Damage::kTableACLState0:
        return DamageContent(name, u"FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,0;S:t;");
      case Damage::kLongTableName:
        return DamageContent(name, u"FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,1;S:" + long_name + u";");
      case Damage::kOtherKind:
        return DamageContent(name, u"ACL 1.0 QXP1;1;R1:1,admin,7f,0,0,0,0,0,0;");
    }
  }
};

TEST_F(FadsAdminDeleteTest, AnAdministratorDeletesAnyFADSAndNobodyElseGainsAnything) {
  const struct {
    const char* label;
    Damage damage;
    Who who;
    int16_t code;  // 0: deleted; otherwise refused, with nothing changed
  } kCases[] = {
      {"mallory's FADS, root", Damage::kNone, Who::kAdministrator, 0},
      {"mallory's FADS, bob", Damage::kNone, Who::kStranger, SECERR_ACCESS_DENIED},
      {"mallory's FADS, mallory (its owner holds no De)", Damage::kNone, Who::kCreator, SECERR_ACCESS_DENIED},
      {"mallory's FADS, the privileged token", Damage::kNone, Who::kPrivilegedToken, 0},
      {"an ACL of another kind, root", Damage::kACLNotAnACL, Who::kAdministrator, 0},
      {"an ACL of another kind, bob", Damage::kACLNotAnACL, Who::kStranger, SECERR_INVALID_STRUCT_ID},
      {"an ACL of another kind, the privileged token", Damage::kACLNotAnACL, Who::kPrivilegedToken, 0},
      {"an ACL cut short, root", Damage::kACLCut, Who::kAdministrator, 0},
      {"an ACL cut short, bob", Damage::kACLCut, Who::kStranger, SECERR_POR_TO_STR_FAILED},
      {"a table of ACL state 0, root", Damage::kTableACLState0, Who::kAdministrator, 0},
      {"a table name over its limit, root", Damage::kLongTableName, Who::kAdministrator, 0},
      {"content of another kind, root", Damage::kOtherKind, Who::kAdministrator, 0},
      {"content of another kind, bob", Damage::kOtherKind, Who::kStranger, SECERR_ACCESS_DENIED},
  };
  const SEC_Token mallory = CreateToken(kMallory);
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::u16string name = u"F" + std::u16string(1, static_cast<char16_t>(u'A' + round++));
    const SEC_Handle handle = OpenNewFADS(mallory);
    ASSERT_EQ(Entry<SecCreateFADSTableFn>(SEC_SLOT_SecCreateFADSTable)(handle, u"t", 1), 0);
    SEC_FADSData created = FADSRecord(kPrefix, name);
    ASSERT_EQ(UpdateFADS(handle, &created), 0);
    ASSERT_EQ(CloseHandle(handle), 0);
    Spoil(name, c.damage);
    if (HasFatalFailure()) return;

    const SEC_Token token = TokenOf(c.who);
    const std::vector<std::string> before = StoredRows(directory_path());
    SEC_FADSData fads = FADSRecord(kPrefix, name);
    EXPECT_EQ(DeleteFADS(token, &fads), c.code);
    if (c.code == 0) {
      EXPECT_FALSE(StoredObject(kPrefix, name)) << "the FADS is still there";
      EXPECT_FALSE(Stored('*', kPrefix, name)) << "its ACL is still there";
    } else {
      EXPECT_EQ(ChangedRows(before, StoredRows(directory_path())), std::vector<std::string>{});
    }
    if (c.code == SECERR_ACCESS_DENIED) {
      ExpectReport(
          "SecDeleteFADS", 2, SECERR_ACCESS_DENIED,
          "Obj=" + Narrow(name) + "; Principal=" + (c.who == Who::kStranger ? "DOM\\bob" : "DOM\\mallory"));
    }
    if (token != SEC_PRIVILEGED_TOKEN) {
      EXPECT_EQ(policy().DestroyToken(token), 0);
    }
  }
}

}  // namespace
}  // namespace qx7sec::testing
