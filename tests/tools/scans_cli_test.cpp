// The administrative scans past records they cannot read or change. Role Temp of ACD Payroll is
// named by the ACL of T PAY.salaries and by the ACL of table salaries in FADS PAY.PAYROLL, both
// of which admin may change. Each case adds one obstacle governed by Payroll and written straight
// into the directory: an ACL of mallory's that admin may not read (naming Temp), a damaged ACL, a
// FADS with a table of ACL state 0, a FADS with a table name over 209 characters, a FADS whose
// record holds an ACL. The scans (role delete, acd rename, acd delete, who, reach) name the
// obstacle with why, go on, and do what they say on the rest; fads delete removes each damaged
// FADS.
#include <sqlite3.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

using qx7cli::Json;

constexpr const char* kPolicy = R"(--as admin init
--as admin acd create Payroll
--as admin role add Payroll Clerk
--as admin role add Payroll Temp
--as admin map add Payroll Clerk alice
--as admin acl set T PAY salaries --acd Payroll --grant Clerk=Rd,Up --deny Temp=Up
--as admin fads create PAY.PAYROLL --acd Payroll
--as admin fads table add PAY.PAYROLL salaries
--as admin fads acl set PAY.PAYROLL salaries --grant Temp=Rd
--as admin acl set * PAY PAYROLL --grant "Zelto Administrator=Rd,Up,De"
)";

class ScansCliTest : public CliTest {
 public:
  using CliTest::Ok;

  // Runs `sql` on the directory file with `text` bound to ?1 as a blob; it must change one row.
  void Write(const std::string& sql, const std::string& text) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder() / "qx7sec.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_bind_blob(statement, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_changes(db), 1) << sql;
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }

  // Replaces the stored text of the ACL of T PAY.`name`.
  void DamageACL(const std::string& name, const std::string& text) const {
    Write("UPDATE security SET data = ?1, data_length = " + std::to_string(text.size()) +
              " WHERE type = 84 AND prefix = 'PAY' AND name = '" + name + "'",
          text);
  }

  // A new FADS BAD.`name` governed by Payroll, with table t; admin may delete it. Then its stored
  // text (UTF-16, as the directory keeps a FADS) is replaced by `text`.
  void DamagedFads(const std::string& name, const std::string& text) const {
    Ok({"run", "-"}, "--as admin fads create BAD." + name + " --acd Payroll\n--as admin fads table add BAD." +
                         name + " t\n--as admin acl set * BAD " + name +
                         " --grant \"Zelto Administrator=De\"\n");
    std::string wide;
    for (const char c : text) wide += std::string{c, '\0'};
    Write("UPDATE objects SET data = ?1, data_length = " + std::to_string(text.size()) +
              " WHERE type = 42 AND prefix = 'BAD' AND name = '" + name + "'",
          wide);
  }

  // The ACL of T MAL.trap: owned by mallory, governed by Payroll, granting Temp Rd; admin holds
  // no right on it.
  void MallorysACL() const {
    InProcess component(folder() / "qx7sec.db");
    ASSERT_TRUE(component.started());
    SEC_ACLData acl{};
    acl.Length = sizeof acl;
    acl.ObjectType = 'T';
    PutWide(acl.Prefix, u"MAL");
    PutWide(acl.Name, u"trap");
    PutWide(acl.ACDName, u"Payroll");
    PutWide(acl.Owner, u"mallory");
    component.StoreACL(acl, u"Temp", SEC_ACCESS_READ);
  }

  void AccessOn() const { Ok({"--as", "admin", "state", "set", "--access", "on"}); }

 protected:
  void SetUp() override {
    CliTest::SetUp();
    Ok({"run", "-"}, kPolicy);
  }

  // The roles named by the entries of the ACL of T PAY.salaries.
  std::vector<std::string> SalariesRoles() const {
    const Json acl = OkJson({"--as", "admin", "acl", "show", "T", "PAY", "salaries"});
    std::vector<std::string> roles;
    for (const char* list : {"grants", "denials"}) {
      for (const Json& entry : At(acl, list).as_array()) roles.push_back(At(entry, "Role").as_string());
    }
    return roles;
  }

  // The ACD that governs each ACL, as `acl list` reads it from the index ("T PAY.salaries Wages").
  std::vector<std::string> Governance() const {
    std::vector<std::string> lines;
    const Json acls = OkJson({"--as", "admin", "acl", "list"});
    for (const Json& acl : acls.as_array()) {
      lines.push_back(At(acl, "ObjectType").as_string() + " " + At(acl, "Prefix").as_string() + "." +
                      At(acl, "Name").as_string() + " " + At(acl, "ACDName").as_string());
    }
    return lines;
  }

  std::vector<std::string> AcdNames() const {
    std::vector<std::string> names;
    const Json acds = OkJson({"acd", "list"});
    for (const Json& acd : acds.as_array()) names.push_back(At(acd, "Name").as_string());
    return names;
  }
};

// One obstacle, and what the scans say about it.
struct Obstacle {
  const char* label;
  void (*make)(const ScansCliTest&);
  const char* record;  // "ACL" or "FADS"
  const char* type;
  const char* prefix;
  const char* name;
  const char* reason;  // what admin's scan says of it
  // With --privileged-token: read (so role delete finds whether it names Temp), or still not.
  bool readable_with_privilege;
  const char* privileged_reason;
  bool blocks_rename;  // an ACL of Payroll that admin cannot point to another ACD
  bool masks_unknown;  // reach cannot ask any mask on it
};

void PrintTo(const Obstacle& o, std::ostream* out) { *out << o.label; }

std::string Text(const Obstacle& o) { return std::string(o.type) + " " + o.prefix + "." + o.name; }

// The key as the scans name it: "type=T MAL.trap" or "FADS BAD.STATE0".
std::string Key(const Obstacle& o) {
  return std::string(o.record) == "FADS" ? std::string("FADS ") + o.prefix + "." + o.name
                                         : std::string("type=") + o.type + " " + o.prefix + "." + o.name;
}

// The reason `list` gives for the obstacle, or "(not listed)".
std::string ReasonIn(const Json& list, const Obstacle& o) {
  for (const Json& record : list.as_array()) {
    if (At(record, "record").as_string() == o.record && At(record, "ObjectType").as_string() == o.type &&
        At(record, "Prefix").as_string() == o.prefix && At(record, "Name").as_string() == o.name) {
      return At(record, "reason").as_string();
    }
  }
  return "(not listed)";
}

const std::string kLongName(210, 'x');

class ScanPastTest : public ScansCliTest, public ::testing::WithParamInterface<Obstacle> {
 protected:
  void SetUp() override {
    ScansCliTest::SetUp();
    GetParam().make(*this);
    AccessOn();
  }
};

const Obstacle kObstacles[] = {
    {"UnreadableACL", [](const ScansCliTest& t) { t.MallorysACL(); }, "ACL", "T", "MAL", "trap",
     "admin lacks AR", true, "admin lacks AU", true, false},
    {"DamagedACL",
     [](const ScansCliTest& t) {
       t.Ok({"--as", "admin", "acl", "set", "T", "PAY", "broken", "--acd", "Payroll", "--grant", "Temp=Rd"});
       t.DamageACL("broken", "ACL 1.0 QXP1;1;R1:zz;");
     },
     "ACL", "T", "PAY", "broken", "SECERR_POR_TO_STR_FAILED", false, "SECERR_POR_TO_STR_FAILED", true, true},
    {"FadsWithACLStateZero",
     [](const ScansCliTest& t) {
       t.DamagedFads("STATE0", "FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,0;S:t;");
     },
     "FADS", "*", "BAD", "STATE0", "unknown ACL state 0 of table t", false, "unknown ACL state 0 of table t",
     false, false},
    {"FadsWithALongTableName",
     [](const ScansCliTest& t) {
       t.DamagedFads("LONG", "FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,1;S:" + kLongName + ";");
     },
     "FADS", "*", "BAD", "LONG", "Table name too long", false, "Table name too long", false, false},
    {"FadsHoldingAnACL",
     [](const ScansCliTest& t) { t.DamagedFads("KIND", "ACL 1.0 QXP1;1;R1:1,admin,7f,0,0,0,0,0,0;"); },
     "FADS", "*", "BAD", "KIND", "Invalid Structure Identifier", false, "Invalid Structure Identifier", false,
     false},
};

TEST_P(ScanPastTest, RoleDeleteRefusesWhileARecordIsUncheckedAndForceDeletesWhatItReaches) {
  const Obstacle& o = GetParam();
  const Json refused = ComponentError({"--as", "admin", "role", "delete", "Payroll", "Temp"});
  EXPECT_EQ(At(refused, "name").as_string(), "SECERR_INVALID_STATE");
  const std::string& message = At(refused, "message").as_string();
  EXPECT_NE(message.find("2 ACL(s) name role Temp of ACD Payroll: type=T PAY.salaries, FADS PAY.PAYROLL "
                         "table salaries"),
            std::string::npos)
      << message;
  const size_t named = message.find(Key(o) + " (");
  EXPECT_NE(named, std::string::npos) << message;
  EXPECT_NE(message.find(o.reason, named), std::string::npos) << message;
  EXPECT_NE(ReasonIn(At(refused, "unchecked"), o).find(o.reason), std::string::npos);
  Ok({"--as", "admin", "role", "show", "Payroll", "Temp"});

  const Json deleted = OkJson({"--as", "admin", "role", "delete", "Payroll", "Temp", "--force"});
  EXPECT_TRUE(At(deleted, "deleted").as_bool());
  ASSERT_EQ(At(deleted, "acls_changed").as_array().size(), 1u);
  EXPECT_EQ(At(At(deleted, "acls_changed").as_array()[0], "Name").as_string(), "salaries");
  ASSERT_EQ(At(deleted, "fads_acls_changed").as_array().size(), 1u);
  EXPECT_EQ(At(At(deleted, "fads_acls_changed").as_array()[0], "acl").as_string(), "table salaries");
  EXPECT_NE(ReasonIn(At(deleted, "unchecked"), o).find(o.reason), std::string::npos);
  EXPECT_EQ(At(ComponentError({"--as", "admin", "role", "show", "Payroll", "Temp"}), "name").as_string(),
            "SECERR_NOT_FOUND");
  EXPECT_EQ(SalariesRoles(), std::vector<std::string>{"Clerk"});
  const Json table = OkJson({"--as", "admin", "fads", "acl", "show", "PAY.PAYROLL", "salaries"});
  EXPECT_TRUE(At(At(table, "acl"), "grants").as_array().empty());
}

TEST_P(ScanPastTest, RoleDeleteWithThePrivilegedTokenChecksEveryReadableRecord) {
  const Obstacle& o = GetParam();
  const CliResult text =
      Run({"--as", "admin", "--privileged-token", "role", "delete", "Payroll", "Temp", "--force"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // A record it reads but may not change still names the role; one it cannot read may.
  const std::string warning = o.readable_with_privilege
                                  ? "warning: these still name role Temp, and a role of that name added "
                                    "later would take over their entries:\n  "
                                  : "warning: these could not be checked, and may still name role Temp:\n  ";
  EXPECT_NE(text.out.find(warning + Key(o) + ": "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(o.privileged_reason), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("removed its entries from 2 ACL(s): type=T PAY.salaries, FADS PAY.PAYROLL table "
                          "salaries\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(SalariesRoles(), std::vector<std::string>{"Clerk"});
}

TEST_P(ScanPastTest, AcdRenameRefusesWhatItCannotRepointAndForceKeepsTheOldACDForIt) {
  const Obstacle& o = GetParam();
  const std::string acl_key = std::string(o.type) + " " + o.prefix + "." + o.name;
  if (!o.blocks_rename) {
    // The ACL of a damaged FADS is whole: it is pointed to Wages like any other.
    const Json renamed = OkJson({"--as", "admin", "acd", "rename", "Payroll", "Wages"});
    EXPECT_TRUE(At(renamed, "from_deleted").as_bool());
    EXPECT_EQ(AcdNames(), (std::vector<std::string>{"(Default)", "Wages"}));
    const std::vector<std::string> governance = Governance();
    EXPECT_NE(std::find(governance.begin(), governance.end(), acl_key + " Wages"), governance.end());
    return;
  }
  const Json refused = ComponentError({"--as", "admin", "acd", "rename", "Payroll", "Wages"});
  EXPECT_NE(ReasonIn(At(refused, "not_repointed"), o).find(o.reason), std::string::npos);
  EXPECT_NE(At(refused, "message").as_string().find(Key(o)), std::string::npos);
  EXPECT_NE(At(refused, "message").as_string().find("nothing was changed"), std::string::npos);
  EXPECT_EQ(AcdNames(), (std::vector<std::string>{"(Default)", "Payroll"}));

  const CliResult forced = Run({"--as", "admin", "acd", "rename", "Payroll", "Wages", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_NE(forced.out.find("copied ACD Payroll to Wages; 2 ACL(s) now name Wages\nwarning: ACD Payroll is "
                            "kept: these ACLs could not be pointed to Wages and still name it:\n  " +
                            Key(o) + ": "),
            std::string::npos)
      << forced.out;
  EXPECT_EQ(AcdNames(), (std::vector<std::string>{"(Default)", "Payroll", "Wages"}));
  const std::vector<std::string> governance = Governance();
  for (const std::string& line :
       std::vector<std::string>{"T PAY.salaries Wages", "* PAY.PAYROLL Wages", acl_key + " Payroll"}) {
    EXPECT_NE(std::find(governance.begin(), governance.end(), line), governance.end()) << line;
  }
}

TEST_P(ScanPastTest, AcdDeleteCountsEveryACLWhetherItCanBeReadOrNot) {
  const Json refused = ComponentError({"--as", "admin", "acd", "delete", "Payroll"});
  EXPECT_NE(At(refused, "message").as_string().find("3 ACL(s) still name ACD Payroll"), std::string::npos)
      << At(refused, "message").as_string();
  Ok({"--as", "admin", "acd", "delete", "Payroll", "--force"});
  EXPECT_EQ(AcdNames(), std::vector<std::string>{"(Default)"});
}

TEST_P(ScanPastTest, ReachListsApartTheObjectsWhoseMaskIsNotKnown) {
  const Obstacle& o = GetParam();
  const Json reach = OkJson({"--as", "admin", "reach", "alice"});
  bool listed = false;
  for (const Json& object : At(reach, "objects").as_array()) {
    EXPECT_TRUE(At(At(object, "mask"), "mask").is_number()) << At(object, "Name").as_string();
    listed = listed || At(object, "Name").as_string() == o.name;
  }
  EXPECT_EQ(listed, !o.masks_unknown);
  EXPECT_EQ(ReasonIn(At(reach, "unchecked"), o) != "(not listed)", o.masks_unknown);
  if (o.masks_unknown) {
    const CliResult text = Ok({"--as", "admin", "reach", "alice"});
    EXPECT_NE(
        text.out.find("warning: what alice may do on these is not known:\n  " + Key(o) + ": " + o.reason),
        std::string::npos)
        << text.out;
  }
}

TEST_P(ScanPastTest, WhoNamesAnACLItCannotRead) {
  const Obstacle& o = GetParam();
  std::vector<std::string> args = {"--as", "admin", "who", o.type, o.prefix, o.name};
  if (std::string(o.record) == "FADS") {
    // The FADS's own ACL is whole.
    EXPECT_FALSE(At(OkJson(args), "access").as_array().empty());
    return;
  }
  const Json error = ComponentError(args);
  EXPECT_NE(At(error, "explanation").as_string().find(Text(o)), std::string::npos)
      << At(error, "explanation").as_string();
  args.insert(args.begin(), "--privileged-token");
  EXPECT_EQ(Run(args).exit_code, o.readable_with_privilege ? 0 : 3);
}

INSTANTIATE_TEST_SUITE_P(Obstacles, ScanPastTest, ::testing::ValuesIn(kObstacles),
                         [](const ::testing::TestParamInfo<Obstacle>& param) { return param.param.label; });

// Every damaged FADS can go: the delete reads nothing of its content.
TEST_F(ScansCliTest, FadsDeleteRemovesADamagedFads) {
  for (const Obstacle& o : kObstacles) {
    if (std::string(o.record) == "FADS") o.make(*this);
  }
  AccessOn();
  for (const char* name : {"BAD.STATE0", "BAD.LONG", "BAD.KIND"}) {
    SCOPED_TRACE(name);
    Ok({"--as", "admin", "fads", "delete", name});
  }
  const Json left = OkJson({"fads", "list"});
  ASSERT_EQ(left.as_array().size(), 1u);
  EXPECT_EQ(At(left.as_array()[0], "Name").as_string(), "PAYROLL");
  // Without De the refusal says where that right comes from.
  const Json denied = ComponentError({"--as", "alice", "fads", "delete", "PAY.PAYROLL"});
  EXPECT_EQ(At(denied, "explanation").as_string(), "alice lacks De on FADS PAY.PAYROLL; nothing was changed");
  EXPECT_NE(At(denied, "hint").as_string().find("acl show '*' PREFIX NAME"), std::string::npos);
}

// An ACL whose ACD's record is damaged: the index lists it without an ACD name, so reach names it
// apart and goes on, and so does a scan of every ACL (role delete on the default ACD).
TEST_F(ScansCliTest, ReachAndTheDefaultACDGoPastAnACLWhoseACDRecordIsDamaged) {
  Ok({"run", "-"},
     "--as admin acd create Ghost\n--as admin role add Ghost Temp\n"
     "--as admin acl set T PAY haunted --acd Ghost --grant Temp=Rd\n--as admin role add (Default) Spare\n");
  // The ACD record of Ghost (type '+', prefix the ACD's name) now holds an ACL.
  const std::string acl = "ACL 1.0 QXP1;1;R1:1,admin,7f,0,0,0,0,0,0;";
  Write("UPDATE security SET data = ?1, data_length = " + std::to_string(acl.size()) +
            " WHERE type = 43 AND prefix = 'Ghost'",
        acl);
  AccessOn();
  const Obstacle haunted{"DamagedACD",         nullptr, "ACL", "T",   "PAY", "haunted",
                         "SECERR_DSS_DAMAGED", false,   "",    false, true};
  const Json reach = OkJson({"--as", "admin", "reach", "alice"});
  EXPECT_NE(ReasonIn(At(reach, "unchecked"), haunted).find("SECERR_DSS_DAMAGED"), std::string::npos);
  const std::vector<std::string> governance = Governance();
  EXPECT_NE(std::find(governance.begin(), governance.end(), "T PAY.haunted "), governance.end());
  EXPECT_NE(std::find(governance.begin(), governance.end(), "T PAY.salaries Payroll"), governance.end());
  Ok({"--as", "admin", "role", "delete", "(Default)", "Spare"});
}

// The owner of an ACL may review it without reading its ACD: the owner and anyone else are still
// answered, and the ACD is named as not read.
TEST_F(ScansCliTest, WhoAnswersWhatItCanWithoutTheACD) {
  MallorysACL();
  AccessOn();
  const Json who = OkJson({"--as", "mallory", "who", "T", "MAL", "trap"});
  std::vector<std::string> rows;
  for (const Json& row : At(who, "access").as_array()) rows.push_back(At(row, "kind").as_string());
  EXPECT_EQ(rows, (std::vector<std::string>{"owner", "others"}));
  const Json& unchecked = At(who, "unchecked");
  ASSERT_EQ(unchecked.as_array().size(), 1u);
  EXPECT_EQ(At(unchecked.as_array()[0], "record").as_string(), "ACD");
  EXPECT_EQ(At(unchecked.as_array()[0], "Name").as_string(), "Payroll");
  EXPECT_EQ(At(unchecked.as_array()[0], "reason").as_string(), "mallory lacks Rd");
}

}  // namespace
}  // namespace qx7sec::testing
