// Answers that do not mislead: a mistyped --dir creates nothing, malformed entry words are usage
// errors, entries name roles that exist, a role in use is not deleted, a denial names the missing
// right, directory codes have names and hints, and update times carry their zone.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>

#include "tools/cli_fixture.h"
#include "tools/qx7sec/errors.h"
#include "tools/qx7sec/times.h"

namespace qx7sec::testing {
namespace {

using qx7cli::Json;

class AnswersCliTest : public CliTest {
 protected:
  bool Exists(const std::string& file) const { return std::filesystem::exists(folder() / file); }
};

// Only init makes a directory file: every other command, reading or writing, refuses a path
// without a directory and leaves it as it was, absent or empty.
TEST_F(AnswersCliTest, OnlyInitCreatesTheDirectoryFile) {
  const std::vector<std::vector<std::string>> commands = {
      {"state"},
      {"check", "T", "PAY", "salaries", "Rd"},
      {"mask", "T", "PAY", "salaries"},
      {"why", "T", "PAY", "salaries"},
      {"acd", "list"},
      {"acl", "list"},
      {"acl", "show", "T", "PAY", "salaries"},
      {"role", "list", "(Default)"},
      {"state", "set", "--access", "on"},
      {"acd", "create", "Payroll"},
      {"acl", "set", "T", "PAY", "salaries", "--default-mask", "Rd"},
  };
  std::ofstream(folder() / "empty.db").close();
  const struct {
    const char* file;
    const char* message;
  } kPaths[] = {
      {"typo.db", "qx7sec: no directory at typo.db (qx7sec init creates one)\n"},
      {"empty.db", "qx7sec: no directory at empty.db: the file is empty (qx7sec init creates one)\n"},
  };
  for (const auto& path : kPaths) {
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(std::string(path.file) + ": " + command[0] + " " + command[1 % command.size()]);
      std::vector<std::string> args = {"--as", "admin", "--dir", path.file};
      args.insert(args.end(), command.begin(), command.end());
      const CliResult result = Run(args);
      EXPECT_EQ(result.exit_code, 3);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, path.message);
    }
    EXPECT_EQ(Exists(path.file), path.file == std::string("empty.db"));
    for (const char* side : {"-wal", "-shm", "-stamp"}) EXPECT_FALSE(Exists(path.file + std::string(side)));
  }
  EXPECT_EQ(std::filesystem::file_size(folder() / "empty.db"), 0u);

  const CliResult json = Run({"--json", "--dir", "typo.db", "state"});
  EXPECT_EQ(json.exit_code, 3);
  const Json error = At(json.Json(), "error");
  EXPECT_EQ(At(error, "kind").as_string(), "start");
  EXPECT_EQ(At(error, "message").as_string(), "no directory at typo.db (qx7sec init creates one)");

  // init makes the file (a new one private to its owner); after it every command finds it.
  for (const char* file : {"typo.db", "empty.db"}) {
    SCOPED_TRACE(file);
    Ok({"--as", "admin", "--dir", file, "init"});
    EXPECT_TRUE(At(OkJson({"--dir", file, "state"}), "Initialized").as_bool());
  }
  struct stat info {};
  ASSERT_EQ(stat((folder() / "typo.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

// In a script the directory is opened by the first line that needs it: lines before init are
// refused, init makes the file, and the lines after it use it.
// A directory server that cannot be reached is named without the password its URI carries.
TEST_F(AnswersCliTest, AnUnreachableServerIsNamedWithoutItsPassword) {
  const CliResult result = Run(
      {"--as", "admin", "--dir", "postgresql://admin:s3cret@/qx7?host=/nonexistent&password=other", "state"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.err.find("postgresql://admin:***@/qx7?host=/nonexistent&password=***"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("s3cret"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("other"), std::string::npos) << result.err;
}

TEST_F(AnswersCliTest, AScriptMayStartWithInit) {
  const CliResult refused = Run({"--dir", "new.db", "run", "-"}, "--as admin state\n--as admin init\n");
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_NE(refused.err.find("no directory at new.db (qx7sec init creates one)"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(Exists("new.db")) << "the script went on after its first failing line";

  Ok({"--dir", "new.db", "run", "-"}, "--as admin init\n--as admin acd create Payroll\n");
  EXPECT_NE(Ok({"--dir", "new.db", "acd", "list"}).out.find("Payroll"), std::string::npos);
}

// Entry words are taken as typed: an entry whose role is empty once split at the first '=' is a
// usage error, never a role named "=".
TEST_F(AnswersCliTest, MalformedEntryWordsAreUsageErrors) {
  InitAsAdmin();
  const struct {
    const char* option;
    const char* word;
    const char* message;
  } kCases[] = {
      {"--grant", "==Rd", "--grant '==Rd' names no role"},
      {"--deny", "==Rd", "--deny '==Rd' names no role"},
      {"--grant", "=Rd", "--grant '=Rd' names no role"},
      {"--grant", "Clerk=Rd=Up", "unknown right"},
      {"--grant", "Clerk", "--grant takes ROLE=MASK, not 'Clerk'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.word);
    const CliResult result = Run({"--as", "admin", "acl", "set", "T", "PAY", "salaries", c.option, c.word});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  EXPECT_EQ(Run({"--as", "admin", "acl", "show", "T", "PAY", "salaries"}).exit_code, 3)
      << "an ACL was stored";
}

// Payroll has the roles Clerk and Auditor; bob is an Auditor; the salaries' ACL is Payroll's.
class RolesCliTest : public AnswersCliTest {
 protected:
  void SetUp() override {
    AnswersCliTest::SetUp();
    Ok({"run", "-"}, R"(--as admin init
--as admin acd create Payroll
--as admin role add Payroll Clerk
--as admin role add Payroll Auditor
--as admin map add Payroll Auditor bob
--as admin acl set T PAY salaries --acd Payroll --grant Clerk=Rd,Up --grant Auditor=AR
)");
  }
  // The roles that the ACL's grant entries name, in name order.
  std::vector<std::string> Granted() const {
    std::vector<std::string> roles;
    const Json acl = OkJson({"--as", "admin", "acl", "show", "T", "PAY", "salaries"});
    for (const Json& entry : At(acl, "grants").as_array()) roles.push_back(At(entry, "Role").as_string());
    std::sort(roles.begin(), roles.end());
    return roles;
  }
};

TEST_F(RolesCliTest, AnEntryForARoleTheACDLacksIsRefusedUnlessForced) {
  const Json error =
      ComponentError({"--as", "admin", "acl", "set", "T", "PAY", "salaries", "--grant", "Clerck=Rd"});
  EXPECT_EQ(At(error, "name").as_string(), "SECERR_NOT_FOUND");
  EXPECT_EQ(At(error, "message").as_string(),
            "ACD Payroll has no role 'Clerck' (its roles: Auditor, Clerk, Zelto Administrator); nothing was "
            "stored");
  EXPECT_NE(At(error, "hint").as_string().find("--force"), std::string::npos);
  EXPECT_EQ(Granted(), (std::vector<std::string>{"Auditor", "Clerk"}));

  Ok({"--as", "admin", "acl", "set", "T", "PAY", "salaries", "--grant", "Clerck=Rd", "--force"});
  EXPECT_EQ(Granted(), (std::vector<std::string>{"Auditor", "Clerck", "Clerk"}));

  // Names are taken as typed: a blank at either end is refused, never trimmed.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kBlanks[] = {
      {{"acl", "set", "T", "PAY", "salaries", "--grant", "Clerk = Rd"},
       "--grant role 'Clerk ' ends with a blank"},
      {{"acl", "set", "T", "PAY", "salaries", "--deny", " Clerk=Rd"},
       "--deny role ' Clerk' starts with a blank"},
      {{"role", "add", "Payroll", "Clerk "}, "the role name 'Clerk ' ends with a blank"},
      {{"acd", "create", " Payroll"}, "the ACD name ' Payroll' starts with a blank"},
  };
  for (const auto& c : kBlanks) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"--as", "admin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult result = Run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }

  // An ACL made without --acd says which ACD governs it.
  const CliResult text = Ok({"--as", "admin", "acl", "set", "T", "PAY", "bonus", "--default-mask", "Rd"});
  EXPECT_NE(text.out.find("no --acd given: the ACL is governed by the default ACD \"(Default)\""),
            std::string::npos)
      << text.out;
  const Json json = OkJson({"--as", "admin", "acl", "set", "T", "PAY", "pension", "--default-mask", "Rd"});
  EXPECT_EQ(At(json, "ACDName").as_string(), "(Default)");
  EXPECT_NE(At(json, "note").as_string().find("(Default)"), std::string::npos);
}

TEST_F(RolesCliTest, ARoleInUseIsNotDeletedUnlessItsEntriesGoToo) {
  const Json error = ComponentError({"--as", "admin", "role", "delete", "Payroll", "Clerk"});
  EXPECT_EQ(At(error, "name").as_string(), "SECERR_INVALID_STATE");
  EXPECT_NE(
      At(error, "message").as_string().find("1 ACL(s) name role Clerk of ACD Payroll: type=T PAY.salaries"),
      std::string::npos)
      << At(error, "message").as_string();
  EXPECT_NE(OkJson({"--as", "admin", "role", "show", "Payroll", "Clerk"}).Get("Name"), nullptr);

  const Json deleted = OkJson({"--as", "admin", "role", "delete", "Payroll", "Clerk", "--force"});
  ASSERT_EQ(At(deleted, "acls_changed").as_array().size(), 1u);
  EXPECT_EQ(At(At(deleted, "acls_changed").as_array()[0], "Name").as_string(), "salaries");
  EXPECT_EQ(Granted(), std::vector<std::string>{"Auditor"});
  // A new role of the old name starts with no rights.
  Ok({"--as", "admin", "role", "add", "Payroll", "Clerk"});
  EXPECT_EQ(Granted(), std::vector<std::string>{"Auditor"});
  // A role that no ACL names goes at once.
  Ok({"--as", "admin", "role", "delete", "Payroll", "Clerk"});
}

// A denial says who lacks which right on which object, then the component's own code and message.
// bob, an Auditor, holds AR on the salaries' ACL; carol holds nothing.
TEST_F(RolesCliTest, ADenialNamesTheMissingRight) {
  Ok({"--as", "admin", "state", "set", "--access", "on"});
  const struct {
    std::vector<std::string> args;
    const char* explanation;
    const char* operation;
  } kCases[] = {
      {{"--as", "carol", "acl", "show", "T", "PAY", "salaries"},
       "carol lacks AR on ACL T PAY.salaries",
       "SecOpenACL"},
      {{"--as", "bob", "acl", "set", "T", "PAY", "salaries", "--grant", "Auditor=Rd", "--force"},
       "bob lacks AU on ACL T PAY.salaries; nothing was changed",
       "SecUpdateACL"},
      {{"--as", "bob", "acl", "delete", "T", "PAY", "salaries"},
       "bob lacks AD on ACL T PAY.salaries; nothing was changed",
       "SecDeleteACL"},
      {{"--as", "bob", "state", "set", "--access", "off"},
       "bob lacks Up on the default ACD; nothing was changed",
       "SecSetState"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.explanation);
    const CliResult text = Run(c.args);
    EXPECT_EQ(text.exit_code, 3);
    const std::string lead = std::string("qx7sec: ") + c.explanation + "\n  " + c.operation +
                             " failed: 0x61AB SECERR_ACCESS_DENIED: ";
    EXPECT_EQ(text.err.substr(0, lead.size()), lead);
    const Json error = ComponentError(c.args);
    EXPECT_EQ(At(error, "explanation").as_string(), c.explanation);
    EXPECT_EQ(At(error, "name").as_string(), "SECERR_ACCESS_DENIED");
  }
  EXPECT_EQ(Granted(), (std::vector<std::string>{"Auditor", "Clerk"})) << "a refused change was stored";
}

TEST(CliDirectoryCodeTest, CodesPassedOnFromTheDirectoryHaveNamesMessagesAndHints) {
  const struct {
    int16_t code;
    const char* directory_message;
    const char* name;
    const char* message;
    const char* hint;
  } kCases[] = {
      {0x1773, "", "DSS_STALE", "changed by another process", "read it again"},
      {0x177D, "database or disk is full", "DSS_STORAGE_ERROR", "database or disk is full", "free space"},
      {0x177D, "", "DSS_STORAGE_ERROR", "the directory's store failed", "check the directory file"},
      {0x1DB3, "", "DSS_BUSY", "another writer", "repeat the command"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    qx7cli::ComponentError error;
    ASSERT_TRUE(qx7cli::DescribeDirectoryCode(c.code, c.directory_message, &error));
    EXPECT_EQ(error.name, c.name);
    EXPECT_EQ(error.message.rfind(c.message, 0), 0u) << error.message;
    EXPECT_NE(error.hint.find(c.hint), std::string::npos) << error.hint;
  }
  // The directory's text of an earlier storage failure does not stand for a stale write.
  qx7cli::ComponentError stale;
  ASSERT_TRUE(qx7cli::DescribeDirectoryCode(0x1773, "database or disk is full", &stale));
  EXPECT_EQ(stale.message.find("full"), std::string::npos);
  for (const int16_t other : {int16_t{0x6013}, int16_t{0x61AB}, int16_t{0}}) {
    qx7cli::ComponentError error;
    EXPECT_FALSE(qx7cli::DescribeDirectoryCode(other, "", &error)) << other;
  }
}

// Sets the process's time zone for a test and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CliTimeTest, StoredTimesReadInTheLocalZone) {
  const ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    const char* stored;
    const char* local;
    const char* utc;
  } kTimes[] = {
      {"2026-12-13-01.31.15", "2026-12-13 01:31:15 +0100", "2026-12-13T00:31:15Z"},
      {"2026-07-01-00.30.00", "2026-07-01 00:30:00 +0200", "2026-06-30T22:30:00Z"},
  };
  for (const auto& t : kTimes) {
    SCOPED_TRACE(t.stored);
    const std::optional<qx7cli::UpdateTime> time = qx7cli::ReadUpdateTime(t.stored);
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->local, t.local);
    EXPECT_EQ(time->utc, t.utc);
  }
  // A damaged text is shown as it is stored, and its JSON time is null.
  for (const char* damaged : {"", "2026-02-31-00.00.00", "2026-12-13 01:31:15", "2026-12-13-01.31.1x"}) {
    SCOPED_TRACE(damaged);
    EXPECT_FALSE(qx7cli::ReadUpdateTime(damaged).has_value());
    EXPECT_EQ(qx7cli::UpdateTimeText(damaged), damaged);
  }
}

TEST_F(RolesCliTest, UpdateTimesShowTheirZoneAndUtc) {
  const ZoneScope zone("UTC0");  // the tool inherits it
  Ok({"--as", "admin", "acl", "set", "T", "PAY", "salaries", "--desc", "touched"});
  const Json acl = OkJson({"--as", "admin", "acl", "show", "T", "PAY", "salaries"});
  const std::string stored = At(acl, "UpdateTimestamp").as_string();
  ASSERT_EQ(stored.size(), 19u) << stored;
  // "2026-12-13-01.31.15" in UTC is "2026-12-13T01:31:15Z".
  const std::string utc = stored.substr(0, 10) + "T" + stored.substr(11, 2) + ":" + stored.substr(14, 2) +
                          ":" + stored.substr(17, 2) + "Z";
  EXPECT_EQ(At(acl, "update_time_utc").as_string(), utc);
  const std::string local = stored.substr(0, 10) + " " + utc.substr(11, 8) + " +0000";
  EXPECT_NE(Ok({"--as", "admin", "acl", "show", "T", "PAY", "salaries"}).out.find("updated:       " + local),
            std::string::npos);
  EXPECT_NE(Ok({"--as", "admin", "role", "list", "Payroll"}).out.find(" +0000"), std::string::npos);
  EXPECT_EQ(
      At(OkJson({"--as", "admin", "role", "show", "Payroll", "Clerk"}), "update_time_utc").as_string().size(),
      20u);
  Ok({"--as", "admin", "fads", "create", "PAY.PAYROLL", "--acd", "Payroll"});
  EXPECT_NE(Ok({"--as", "admin", "fads", "list"}).out.find(" +0000"), std::string::npos);
  EXPECT_NE(Ok({"--as", "admin", "fads", "show", "PAY.PAYROLL"}).out.find(" +0000 by admin"),
            std::string::npos);
  EXPECT_EQ(
      At(OkJson({"--as", "admin", "fads", "show", "PAY.PAYROLL"}), "update_time_utc").as_string().size(),
      20u);
}

}  // namespace
}  // namespace qx7sec::testing
