// The tool itself (help, global options, exit codes, the directory file) and its state commands.
#include <sys/stat.h>

#include "tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

using qx7cli::Json;

// Adds nothing to CliTest, so each test here uses only the fixture's folder and its Run, Ok and
// OkJson helpers.
class StateCliTest : public CliTest {};

TEST_F(StateCliTest, HelpListsEveryCommandAndNeedsNoDirectory) {
  const CliResult help = Ok({"--help"});
  for (const char* command :
       {"init",       "state",     "state set", "acd list",   "acd show",    "acd create", "acd delete",
        "acd rename", "role list", "role show", "role add",   "role delete", "map list",   "map add",
        "map remove", "priv show", "priv set",  "priv check", "acl list",    "acl show",   "acl set",
        "acl delete", "check",     "mask",      "why",        "run"}) {
    // The leading newline and two spaces mean the command must begin an indented help line, so
    // "check" is not satisfied by the "priv check" line; the trailing space keeps a longer word
    // such as "checks" from counting.
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  }
  // Help needs no directory, and the file's absence afterwards shows that printing help neither
  // opened nor created it.
  EXPECT_FALSE(std::filesystem::exists(folder() / "qx7sec.db")) << "help opened the directory";

  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"state", "set", "--help"}, "usage: qx7sec state set"},
      {{"help", "state", "set"}, "usage: qx7sec state set"},
      {{"state", "--help"}, "state set"},
  };
  for (const Case& c : cases) {
    // Each case is traced by its first and last argument, e.g. "help set" for {"help", "state",
    // "set"} and "state --help" for the third case.
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    EXPECT_NE(Ok(c.args).out.find(c.expected), std::string::npos);
  }
}

TEST_F(StateCliTest, UsageErrorsExitTwoAndNameTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "usage: qx7sec"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"state", "set", "--bogus"}, "state set: unknown option --bogus"},
      {{"state", "set", "--access", "maybe"}, "--access takes on or off"},
      {{"state", "set", "--value1", "12x"}, "--value1 takes a whole number"},
      {{"state", "set", "--value1", "4294967296"}, "--value1 takes a whole number"},
      {{"state", "extra"}, "unexpected operand 'extra'"},
      {{"--dir"}, "--dir needs a value"},
      {{"--nope", "state"}, "unknown global option --nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CliResult result = Run(c.args);
    // Exit code 2 marks a usage error, apart from the 3 that a failing component call gives in the
    // tests below.
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // No case, not even the empty argument list, may leave a directory file behind.
  EXPECT_FALSE(std::filesystem::exists(folder() / "qx7sec.db")) << "a usage error opened the directory";
}

TEST_F(StateCliTest, NewDirectoryFileIsPrivate) {
  // The relative --dir value resolves inside folder(), where stat looks for it below.
  Ok({"--as", "admin", "--dir", "sub.db", "init"});
  struct stat info {};
  ASSERT_EQ(stat((folder() / "sub.db").c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permission bits, which must be
  // owner read and write alone.
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(StateCliTest, InitOnceThenStateShowsIt) {
  // A directory that another host program made, on which nobody ran init yet.
  { const InProcess maker(folder() / "qx7sec.db"); }
  // The directory made by the in-process host program exists but is not initialized, so state
  // reports false before init.
  EXPECT_EQ(At(OkJson({"state"}), "Initialized").as_bool(), false);
  InitAsAdmin();
  const Json state = OkJson({"state"});
  EXPECT_EQ(At(state, "Initialized").as_bool(), true);
  EXPECT_EQ(At(state, "Switch1").as_bool(), false);
  EXPECT_EQ(At(state, "Owner").as_string(), "admin");

  // A second init fails as a component error; the JSON form gives code, name and message as
  // separate fields, and the text form below joins them on standard error.
  const CliResult again = Run({"--json", "--as", "admin", "init"});
  EXPECT_EQ(again.exit_code, 3);
  const Json error = At(again.Json(), "error");
  EXPECT_EQ(At(error, "code").as_number(), 0x6013);
  EXPECT_EQ(At(error, "name").as_string(), "SECERR_INVALID_STATE");
  EXPECT_EQ(At(error, "message").as_string(), "Security already initialized");

  const CliResult text = Run({"--as", "admin", "init"});
  EXPECT_EQ(text.exit_code, 3);
  EXPECT_NE(text.err.find("0x6013 SECERR_INVALID_STATE: Security already initialized"), std::string::npos)
      << text.err;
}

TEST_F(StateCliTest, StateSetChangesOnlyWhatIsGiven) {
  InitAsAdmin();
  // Privileges on shows up as Switch2 and the hex 0x1A2B is read back as a number; the next call
  // sets only Switch4 through the "--name=value" form, so the earlier values must survive it.
  Ok({"--as", "admin", "state", "set", "--privileges", "on", "--value1", "0x1A2B"});
  Json state = OkJson({"--as", "admin", "state", "set", "--switch4=on"});
  EXPECT_EQ(At(state, "Switch1").as_bool(), false);
  EXPECT_EQ(At(state, "Switch2").as_bool(), true);
  EXPECT_EQ(At(state, "Switch4").as_bool(), true);
  EXPECT_EQ(At(state, "Value1").as_number(), 0x1A2B);
  EXPECT_EQ(At(state, "Value2").as_number(), 0);

  // With access security on, only the default ACD's administrators may change the state.
  Ok({"--as", "admin", "state", "set", "--access", "on"});
  const CliResult denied = Run({"--as", "mallory", "state", "set", "--access", "off"});
  EXPECT_EQ(denied.exit_code, 3);
  EXPECT_NE(denied.err.find("SECERR_ACCESS_DENIED"), std::string::npos) << denied.err;

  // A state set with no option is a usage error, not a component call.
  const CliResult nothing = Run({"--as", "admin", "state", "set"});
  EXPECT_EQ(nothing.exit_code, 2);
  EXPECT_NE(nothing.err.find("nothing to change"), std::string::npos);
}

TEST_F(StateCliTest, TraceShowsTheComponentsLinesOnStandardErrorOnly) {
  { const InProcess maker(folder() / "qx7sec.db"); }
  // Trace lines go to standard error, so with --json standard output still parses as one document;
  // the last check shows no trace without the flag.
  const CliResult traced = Ok({"--as", "tracer", "--trace", "--json", "state"});
  for (const char* expected :
       {"STDE", "SecGetState", "SL06", "TOKEN handle", "User list", "tracer (Principal)"}) {
    EXPECT_NE(traced.err.find(expected), std::string::npos) << expected << " in\n" << traced.err;
  }
  EXPECT_FALSE(At(traced.Json(), "Initialized").as_bool()) << "standard output still holds the document";
  EXPECT_EQ(Ok({"--as", "tracer", "state"}).err, "");
}

TEST_F(StateCliTest, UsageErrorsInJsonAreDocuments) {
  // Under --json even a usage error is a document, naming its kind and the command path "state
  // set".
  const CliResult result = Run({"--json", "state", "set", "--bogus"});
  EXPECT_EQ(result.exit_code, 2);
  const Json error = At(result.Json(), "error");
  EXPECT_EQ(At(error, "kind").as_string(), "usage");
  EXPECT_EQ(At(error, "command").as_string(), "state set");
}

}  // namespace
}  // namespace qx7sec::testing
