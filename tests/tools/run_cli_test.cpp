// run as an access review uses it: many identities in one script, its output in order when both
// streams go to one file, JSON Lines, and a stale write run again from a fresh read.
#include <cstdio>
#include <fstream>
#include <regex>

#include "host/faults.h"
#include "qx7sec/directory.h"
#include "tools/cli_fixture.h"
#include "tools/qx7sec/commands.h"

namespace qx7sec::testing {
namespace {

using qx7cli::Json;

class RunCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    Ok({"run", "-"},
       "--as admin init\n"
       "--as admin acd create Payroll\n"
       "--as admin role add Payroll Clerk\n"
       "--as admin map add Payroll Clerk alice\n"
       "--as admin acl set T PAY salaries --acd Payroll --grant Clerk=Rd,Up\n"
       "--as admin state set --access on\n");
  }
};

// 100 users, the even ones readers and the odd ones writers of the files; each is checked and
// reached in one script, far more identities than the component's handle table could hold tokens.
TEST_F(RunCliTest, AReviewOfAHundredIdentitiesRunsInOneScript) {
  std::string policy = "--as admin role add Payroll Reader\n--as admin role add Payroll Writer\n";
  for (int k = 0; k < 100; ++k) {
    policy += "--as admin map add Payroll " + std::string(k % 2 == 0 ? "Reader" : "Writer") + " user" +
              std::to_string(k) + "\n";
  }
  policy += "--as admin acl set T HR files --acd Payroll --grant Reader=Rd --grant Writer=Rd,Up\n";
  Ok({"run", "-"}, policy);

  std::string review = "--as admin who T HR files\n";
  for (int k = 0; k < 100; ++k) {
    const std::string user = "user" + std::to_string(k);
    review += "--as " + user + " check T HR files Up\n";
    review += "--as admin reach " + user + " --prefix HR\n";
  }
  const CliResult result = Run({"--json", "run", "--keep-going", "-"}, review);
  EXPECT_EQ(result.exit_code, 1) << "the readers' checks are denied; nothing failed\n" << result.err;
  const std::vector<Json> documents = result.JsonLines();
  ASSERT_EQ(documents.size(), 202u) << "201 lines and the totals";

  const Json::Array& who = At(At(documents[0], "result"), "access").as_array();
  ASSERT_EQ(who.size(), 104u) << "the owner, admin, alice, 100 users, anyone else";
  for (int k = 0; k < 100; ++k) {
    SCOPED_TRACE("user" + std::to_string(k));
    const int64_t expected = k % 2 == 0 ? 0x01 : 0x03;
    const Json& check = documents[static_cast<size_t>(1 + 2 * k)];
    EXPECT_EQ(At(check, "exit").as_number(), k % 2 == 0 ? 1 : 0);
    EXPECT_EQ(At(At(At(check, "result"), "mask"), "mask").as_number(), expected);
    const Json::Array& reached =
        At(At(documents[static_cast<size_t>(2 + 2 * k)], "result"), "objects").as_array();
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(At(At(reached[0], "mask"), "mask").as_number(), expected);
  }
  for (const Json& row : who) {
    const std::string name = At(row, "name").as_string();
    if (!name.starts_with("user")) continue;
    const int k = std::stoi(name.substr(4));
    EXPECT_EQ(At(At(row, "mask"), "mask").as_number(), k % 2 == 0 ? 0x01 : 0x03) << name;
  }
  const Json& totals = At(documents.back(), "totals");
  EXPECT_EQ(At(totals, "ran").as_number(), 201);
  EXPECT_EQ(At(totals, "denied").as_number(), 50);
  EXPECT_EQ(At(totals, "failed").as_number(), 0);
}

// Standard output and standard error redirected to one file: every line of a result or an error
// names its script line, and the lines come in the script's order.
TEST_F(RunCliTest, OutputKeepsTheScriptsOrderWhenBothStreamsGoToOneFile) {
  const std::string script =
      "--as alice check T PAY salaries Rd\n"
      "acd show NoSuchACD\n"
      "--as admin who T PAY salaries\n"
      "check 'T PAY\n"
      "--as bob check T PAY salaries Rd\n"
      "--as admin map list Payroll\n";
  std::ofstream(folder() / "review.txt") << script;
  const CliResult result = RunProgram(
      "/bin/sh", {"-c", std::string(QX7SEC_TOOL_PATH) + " run --keep-going review.txt >both.txt 2>&1"},
      folder());
  EXPECT_EQ(result.exit_code, 3);
  std::ifstream file(folder() / "both.txt");
  const std::regex numbered(R"(line (\d+): .*)");
  const std::regex failed(R"(qx7sec: run: line (\d+) failed \(exit (\d)\))");
  std::vector<std::string> seen;  // "N" for a numbered line, "N!" for a failure notice
  std::string text;
  for (std::string line; std::getline(file, line);) {
    text += line + "\n";
    std::smatch match;
    if (std::regex_match(line, match, numbered)) {
      if (seen.empty() || seen.back() != match[1].str()) seen.push_back(match[1].str());
    } else if (std::regex_match(line, match, failed)) {
      seen.push_back(match[1].str() + "!");
    } else {
      ADD_FAILURE() << "a line that names no script line: " << line;
    }
  }
  const std::vector<std::string> expected = {"1", "2", "2!", "3", "4", "4!", "5", "6"};
  EXPECT_EQ(seen, expected) << text;
  EXPECT_NE(text.find("line 1: granted: alice may Rd on T PAY.salaries\n"), std::string::npos) << text;
  EXPECT_NE(text.find("line 2: qx7sec: SecGetACD failed"), std::string::npos) << text;
  EXPECT_NE(text.find("line 4: qx7sec: run: unterminated ' quote\n"), std::string::npos) << text;
  EXPECT_NE(text.find("line 5: denied: bob may not Rd"), std::string::npos) << text;
}

TEST_F(RunCliTest, JsonWritesOneDocumentPerLineAsEachLineFinishes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<int64_t> lines;               // the script lines that ran, in order
    std::vector<int64_t> exits;               // and their exit codes
    int64_t ran, failed, denied, stopped_at;  // stopped_at 0: ran to the end
  };
  const std::string script =
      "state\n"
      "\n"
      "# a comment\n"
      "--as bob check T PAY salaries Rd\n"
      "acd show NoSuchACD\n"
      "--as alice check T PAY salaries Up\n";
  const Case cases[] = {
      {"keep going", {"--json", "run", "--keep-going", "-"}, {1, 4, 5, 6}, {0, 1, 3, 0}, 4, 1, 1, 0},
      {"stops", {"--json", "run", "-"}, {1, 4, 5}, {0, 1, 3}, 3, 1, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult result = Run(c.args, script);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.err, "");
    const std::vector<Json> documents = result.JsonLines();
    ASSERT_EQ(documents.size(), c.exits.size() + 1);
    std::vector<int64_t> exits, lines;
    for (size_t i = 0; i + 1 < documents.size(); ++i) {
      exits.push_back(At(documents[i], "exit").as_number());
      lines.push_back(At(documents[i], "line").as_number());
    }
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(At(At(At(documents[2], "result"), "error"), "name").as_string(), "SECERR_NOT_FOUND");
    const Json& totals = At(documents.back(), "totals");
    EXPECT_EQ(At(totals, "ran").as_number(), c.ran);
    EXPECT_EQ(At(totals, "failed").as_number(), c.failed);
    EXPECT_EQ(At(totals, "denied").as_number(), c.denied);
    const Json* stopped = totals.Get("stopped_at");
    EXPECT_EQ(stopped != nullptr ? stopped->as_number() : 0, c.stopped_at);
  }
}

// Runs `script` through `run --json` in this process, as admin, with the directory's transaction
// service failing as `fault` says (none when its code is 0); answers the JSON Lines written and
// sets *calls to the calls of that service.
std::vector<Json> RunInProcess(const std::filesystem::path& folder, const std::string& script,
                               const qx7host::Fault& fault, uint64_t* calls) {
  std::ofstream(folder / "line.txt") << script;
  std::FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return {};
  {
    qx7cli::SessionOptions options;
    options.directory_path = (folder / "qx7sec.db").string();
    qx7cli::LazySession session(options);
    qx7cli::Output output(true, out);
    qx7cli::Context context(session, output, qx7cli::Identity{"admin", {}, false});
    qx7host::Faults::Reset();
    if (fault.code != 0) qx7host::Faults::Arm(fault);
    qx7cli::Dispatch(context, {"run", (folder / "line.txt").string()});
    *calls = qx7host::Faults::Calls(QX7_VEC_DIRECTORY, DSS_SLOT_APPLY);
    qx7host::Faults::Reset();
  }
  std::string text(static_cast<size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
  std::fclose(out);
  return CliResult{.out = text}.JsonLines();
}

// A stale write (another process stored the ACD between the line's read and its write) is run
// once more from a fresh read; a second stale write is reported as a change by another process.
// The directory's transaction service answers "stale" through the host's fault injection, from
// the line's last call of it (its write) on.
TEST_F(RunCliTest, AStaleWriteIsRunAgainOnceFromAFreshRead) {
  const std::string add = "map add Payroll Clerk bob\n";
  const std::string remove = "map remove Payroll Clerk bob\n";
  uint64_t calls = 0;
  ASSERT_EQ(RunInProcess(folder(), add, {}, &calls).size(), 2u);
  const uint64_t normal = calls;  // the calls of one map add, the write the last
  ASSERT_GT(normal, 0u);
  RunInProcess(folder(), remove, {}, &calls);

  struct Case {
    const char* name;
    uint64_t failing;  // consecutive failing calls from the write on
    int32_t code;
    int64_t exit_code;
    const char* message;  // of the error, when the line fails
  };
  const Case cases[] = {
      {"stale once: the line runs again and stores it", 1, 6003, 0, nullptr},
      {"stale again: reported", 1000, 6003, 3, "changed by another process"},
      {"another failure: not run again", 1, 6013, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qx7host::Fault fault{
        QX7_VEC_DIRECTORY, DSS_SLOT_APPLY, normal, c.code, qx7host::Fault::Action::kReturnCode, c.failing};
    const std::vector<Json> documents = RunInProcess(folder(), add, fault, &calls);
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(At(documents[0], "exit").as_number(), c.exit_code);
    // A line run again reads afresh, so it calls the service again (the session's start-up
    // reads are not repeated).
    if (c.code == 6003) {
      EXPECT_GT(calls, normal) << "the line ran again";
    } else {
      EXPECT_EQ(calls, normal) << "the line ran once";
    }
    if (c.message != nullptr) {
      const Json& error = At(At(documents[0], "result"), "error");
      EXPECT_EQ(At(error, "code").as_number(), c.code);
      EXPECT_NE(At(error, "message").as_string().find(c.message), std::string::npos) << documents[0].Dump();
    }
    const bool stored =
        Run({"--as", "admin", "map", "list", "Payroll", "Clerk"}).out.find("bob") != std::string::npos;
    EXPECT_EQ(stored, c.exit_code == 0);
    if (stored) RunInProcess(folder(), remove, {}, &calls);
  }
}

}  // namespace
}  // namespace qx7sec::testing
