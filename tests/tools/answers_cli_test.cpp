// Answers that do not mislead: a mistyped --dir creates nothing, and malformed entry words are
// usage errors.
#include <sys/stat.h>

#include <fstream>

#include "tools/cli_fixture.h"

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

}  // namespace
}  // namespace qx7sec::testing
