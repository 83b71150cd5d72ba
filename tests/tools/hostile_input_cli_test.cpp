// The tool treats its input as hostile: a word with NUL, another control character or invalid
// UTF-8, or a name of blanks, is a usage error that changes nothing, whether it comes as an
// argument or as a script word; text from the directory is shown escaped and as valid JSON; and
// `run` answers each line before it reads the next, in bounded memory whatever its input.
#include <chrono>
#include <sstream>

#include "tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

using namespace std::chrono_literals;
using qx7cli::Json;

// Fixture shared by the argument, script and `run` tests. MakePayroll builds a small directory,
// and Snapshot reads it back, so a test can take a snapshot, run commands that must be refused,
// and compare.
class HostileInputCliTest : public CliTest {
 protected:
  // Security initialized by admin, with ACD Payroll whose role Clerk holds bob, and the ACL of
  // T APP ledger that grants Clerk Rd.
  void MakePayroll() const {
    // The order matters: the role needs its ACD, the mapping needs the role, and the ACL names
    // both ACD Payroll and role Clerk.
    InitAsAdmin();
    Ok({"--as", "admin", "acd", "create", "Payroll"});
    Ok({"--as", "admin", "role", "add", "Payroll", "Clerk"});
    Ok({"--as", "admin", "map", "add", "Payroll", "Clerk", "bob"});
    Ok({"--as", "admin", "acl", "set", "T", "APP", "ledger", "--acd", "Payroll", "--grant", "Clerk=Rd"});
  }

  // Everything the commands below could change, as the listings show it.
  std::string Snapshot() const {
    // Joins the JSON dump of each of six listings, one per line, so that a single string
    // comparison catches a change to any ACD, role, mapping, ACL or the state.
    std::string all;
    for (const std::vector<std::string>& listing : {std::vector<std::string>{"acd", "list"},
                                                    {"acd", "show", "Payroll"},
                                                    {"map", "list", "Payroll"},
                                                    {"acl", "list"},
                                                    {"acl", "show", "T", "APP", "ledger"},
                                                    {"state"}}) {
      // Every listing is read as admin, the identity that built the directory, so the before and
      // after snapshots see the same rows.
      std::vector<std::string> args = {"--as", "admin"};
      args.insert(args.end(), listing.begin(), listing.end());
      all += OkJson(args).Dump() + "\n";
    }
    return all;
  }
};

// Splits on '\n' with getline. A trailing newline adds no empty last element, and an empty text
// gives no lines, but a blank line in the middle stays as "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One refused invocation and a substring that standard error must contain. In the script test,
// args holds a single element: the whole script.
struct RefusedCase {
  std::vector<std::string> args;
  std::string message;  // what standard error says: the operand and what is wrong with it
};

// Each refused command must exit 2, name the operand and its fault, print nothing raw, and leave
// the snapshot as it was.
TEST_F(HostileInputCliTest, ControlCharactersAndBlankNamesInArgumentsAreRefusedAndChangeNothing) {
  MakePayroll();
  const std::string before = Snapshot();
  const RefusedCase cases[] = {
      {{"--as", "admin", "acd", "create", "Pay\x01roll"},
       "acd create: ACD holds the control character \\x01"},
      {{"--as", "admin", "acd", "delete", "Payroll\x7F"},
       "acd delete: ACD holds the control character \\x7F"},
      {{"--as", "admin", "acd", "create", "Pay\xC2\x85roll"},
       "acd create: ACD holds the control character \\u0085"},
      {{"--as", "admin", "acd", "create", "Pay\xFFroll"}, "acd create: ACD is not valid UTF-8 (byte \\xFF"},
      {{"--as", "admin", "acd", "create", "X", "--desc", "a\nb"},
       "acd create: --desc holds the control character \\x0A"},
      {{"--as", "admin", "role", "add", "Payroll", "E\nResult: all"},
       "role add: ROLE holds the control character \\x0A"},
      {{"--as", "admin", "role", "add", "Payroll", "R", "--desc", "\x1B[2J"},
       "role add: --desc holds the control character \\x1B"},
      {{"--as", "admin", "map", "add", "Payroll", "Clerk", "bo\tb"},
       "map add: NAME holds the control character \\x09"},
      {{"--as", "admin", "map", "add", "Payroll", "Clerk", "staff\r", "--group"},
       "map add: NAME holds the control character \\x0D"},
      {{"--as", "adm\nin", "acd", "create", "X"}, "--as holds the control character \\x0A"},
      {{"--as", "admin", "--group",
        "st\x02"
        "aff",
        "acd", "create", "X"},
       "--group holds the control character \\x02"},
      {{"--as", "admin", "acl", "set", "T", "APP", "led\x1Fger", "--grant", "Clerk=Rd"},
       "acl set: NAME holds the control character \\x1F"},
      {{"--as", "admin", "acl", "set", "T", "APP", "ledger", "--grant",
        "Cl\x0B"
        "erk=Rd"},
       "acl set: --grant holds the control character \\x0B"},
      {{"--as", "admin", "acl", "set", "T", "APP", "ledger", "--owner", "ad\x7Fmin"},
       "acl set: --owner holds the control character \\x7F"},
      {{"--as", "admin", "acl", "delete", "T", "AP\xC2\x9F", "ledger"},
       "acl delete: PREFIX holds the control character \\u009F"},
      {{"--as", "admin", "acl", "list", "--name", "led\x01"},
       "acl list: --name holds the control character \\x01"},
      {{"--as", "admin", "state", "set", "--owner", "ro\x05ot"},
       "state set: --owner holds the control character \\x05"},
      {{"--dir", "x\x01.db", "state"}, "--dir holds the control character \\x01"},
      // Names of blanks only; a description may be blank.
      {{"--as", "admin", "acd", "create", "   "}, "acd create: ACD is only blanks"},
      {{"--as", "admin", "role", "add", "Payroll", " "}, "role add: ROLE is only blanks"},
      {{"--as", "admin", "map", "add", "Payroll", "Clerk", "  ", "--group"}, "map add: NAME is only blanks"},
      {{"--as", "admin", "acl", "set", "T", "  ", "ledger"}, "acl set: PREFIX is only blanks"},
      {{"--as", "  ", "acd", "create", "X"}, "--as is only blanks"},
      {{"--as", "admin", "--group", " ", "acd", "create", "X"}, "--group is only blanks"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.message);
    // Run rather than Ok, because each case is expected to fail.
    const CliResult result = Run(c.args);
    // 2 is the usage-error status. Both streams are printed if the status differs.
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
    // Matched as a substring: the invalid UTF-8 message, for example, is checked only up to "(byte
    // \xFF", so anything after it may vary.
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // The offending character is shown escaped: it neither reaches the terminal nor starts a line.
    EXPECT_EQ(result.err.find_first_of(std::string("\x01\x7F\x1B\t\r\x02\x1F\x0B\x05", 9)), std::string::npos)
        << result.err;
    // Every line of standard error starts with one of three fixed prefixes. An operand such as
    // "E\nResult: all" therefore cannot place text at the start of a line.
    for (const std::string& line : Lines(result.err)) {
      EXPECT_TRUE(line.starts_with("qx7sec: ") || line.starts_with("usage: ") || line.starts_with("Try '"))
          << line;
    }
  }
  // The refusals happen before anything is written: not one of the 24 cases changed a listing.
  EXPECT_EQ(Snapshot(), before);
  // A description made only of blanks is accepted. The blanks rule applies to names only.
  Ok({"--as", "admin", "acd", "create", "Blank", "--desc", "   "});
}

// A NUL reaches the tool only through a script; the component stops a name at it. Each line is
// run alone; none may act on the name before the NUL.
TEST_F(HostileInputCliTest, NulAndControlCharactersInScriptWordsAreRefusedAndChangeNothing) {
  MakePayroll();
  const std::string before = Snapshot();
  using namespace std::string_literals;
  // The s suffix makes each literal a std::string that keeps the embedded \0 and the text after
  // it; a plain literal would end at the NUL. The NUL is also hidden after a backslash, inside
  // double quotes and inside single quotes, so quoting must not hide it from the check.
  const RefusedCase cases[] = {
      {{"--as mallory acd delete S_QRX_ACD\0x\n"s}, "acd delete: ACD holds the control character \\x00"},
      {{"acl set T APP ab\0cd --grant Clerk=Rd\n"s}, "acl set: NAME holds the control character \\x00"},
      {{"acl delete T APP ledger\0x\n"s}, "acl delete: NAME holds the control character \\x00"},
      {{"--as adm\0in acd create Evil\n"s}, "--as holds the control character \\x00"},
      {{"--group st\0aff acd create Evil\n"s}, "--group holds the control character \\x00"},
      {{"acd create Pay\\\0roll\n"s}, "acd create: ACD holds the control character \\x00"},
      {{"acd create \"Pay\0roll\"\n"s}, "acd create: ACD holds the control character \\x00"},
      {{"role add Payroll 'Cl\0erk' --desc x\n"s}, "role add: ROLE holds the control character \\x00"},
      {{"role add Payroll Temp --desc \"a\0b\"\n"s}, "role add: --desc holds the control character \\x00"},
      {{"role delete Payroll Clerk\0\n"s}, "role delete: ROLE holds the control character \\x00"},
      {{"map add Payroll Clerk bo\0b2\n"s}, "map add: NAME holds the control character \\x00"},
      {{"map remove Payroll Clerk bob\0\n"s}, "map remove: NAME holds the control character \\x00"},
      {{"acl list --name led\0\n"s}, "acl list: --name holds the control character \\x00"},
      {{"role list Pay\0roll\n"s}, "role list: ACD holds the control character \\x00"},
      {{"map list Payroll Cl\0erk\n"s}, "map list: ROLE holds the control character \\x00"},
      {{"acd show Payroll\x01\n"s}, "acd show: ACD holds the control character \\x01"},
      {{"acd create '  '\n"s}, "acd create: ACD is only blanks"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.message);
    // The script is fed on standard input to `run -` as admin, one case per run, so no other line
    // can affect the outcome.
    const CliResult result = Run({"--as", "admin", "run", "-"}, c.args.front());
    // A refused script line makes `run` exit with the usage status 2.
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // The NUL may appear only as the text \x00 in the message.
    EXPECT_EQ(result.err.find('\0'), std::string::npos) << "the NUL itself is not printed";
  }
  // Had any line been cut at its NUL, the snapshot would differ. For example, "acl delete T APP
  // ledger\0x" cut at the NUL would remove the ledger ACL that the snapshot lists.
  EXPECT_EQ(Snapshot(), before);
}

// Records stored before the tool refused such names, or by another program, hold control
// characters; the tool shows them escaped and writes them as valid JSON.
class StoredControlCharactersCliTest : public HostileInputCliTest {
 protected:
  // A newline followed by text shaped like a `why` result line, so a raw print would fake a
  // "Result: all" line.
  static constexpr char16_t kForged[] = u"E\nResult: all";
  // ESC, a C1 control and a lone surrogate.
  static constexpr char16_t kDamaged[] = u"Esc\x1B[31m\x85\xD800";

  // Payroll gets two roles only another program could store: kForged, which holds mallory, and
  // kDamaged; the ACL of T PAY salaries, governed by Payroll, grants kForged Rd.
  void SetUp() override {
    // Calls CliTest::SetUp directly, because HostileInputCliTest adds no SetUp of its own.
    CliTest::SetUp();
    MakePayroll();
    {
      // The directory is written through the component's call slots, which skip the tool's checks
      // on words. The block ends the component's lifetime before the tool runs again below.
      InProcess component(folder() / "qx7sec.db");
      ASSERT_TRUE(component.started());
      const SEC_Token admin = component.Token(u"admin");
      SEC_ACDData acd{};
      // Each SEC_ structure here carries its own size in Length before it is passed to a call.
      acd.Length = sizeof acd;
      PutWide(acd.Name, u"Payroll");
      SEC_Handle handle = 0;
      // The ACD handle opened here is the parent of both role handles and is closed after the
      // loop.
      ASSERT_EQ(component.Call<SecOpenACDFn>(SEC_SLOT_SecOpenACD, admin, &acd, &handle), 0);
      // Each name serves as both the role's name and its description.
      for (const std::u16string_view name : {std::u16string_view(kForged), std::u16string_view(kDamaged)}) {
        SEC_RoleData role{};
        role.Length = sizeof role;
        PutWide(role.Name, name);
        PutWide(role.Description, name);
        SEC_Handle role_handle = 0;
        ASSERT_EQ(component.Call<SecOpenRoleFn>(SEC_SLOT_SecOpenRole, handle, &role, &role_handle), 0);
        SEC_PrincipalRoleData mapping{};
        mapping.Length = sizeof mapping;
        mapping.PrincipalFlag = 1;
        // The string_view compares by content, so only the kForged role gets mallory. The kDamaged
        // role gets a principal whose name holds a newline, which the listings must show as
        // x\x0Ay.
        PutWide(mapping.Name, name == kForged ? u"mallory" : u"x\ny");
        EXPECT_EQ(component.Call<SecUpdatePrincipalToRoleMappingFn>(SEC_SLOT_SecUpdatePrincipalToRoleMapping,
                                                                    role_handle, &mapping),
                  0);
        EXPECT_EQ(component.Call<SecUpdateRoleFn>(SEC_SLOT_SecUpdateRole, role_handle, &role), 0);
        EXPECT_EQ(component.Call<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle, role_handle), 0);
      }
      EXPECT_EQ(component.Call<SecUpdateACDFn>(SEC_SLOT_SecUpdateACD, handle, &acd), 0);
      EXPECT_EQ(component.Call<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle, handle), 0);
      // An ACL on T PAY.salaries, governed by Payroll and owned by admin, whose description is the
      // damaged text.
      SEC_ACLData acl{};
      acl.Length = sizeof acl;
      acl.ObjectType = 'T';
      PutWide(acl.Prefix, u"PAY");
      PutWide(acl.Name, u"salaries");
      PutWide(acl.ACDName, u"Payroll");
      PutWide(acl.Owner, u"admin");
      PutWide(acl.Description, kDamaged);
      // Stored with a single grant, read for the forged role, so mallory reaches it only through
      // that role.
      component.StoreACL(acl, kForged, SEC_ACCESS_READ);
    }
    // Access security is switched on so that `why` answers from the stored ACL instead of granting
    // every right.
    Ok({"--as", "admin", "state", "set", "--access", "on"});
  }
};

// What a text output must show instead of the raw names.
const char kForgedShown[] = "E\\x0AResult: all";
const char kDamagedShown[] = "Esc\\x1B[31m\\u0085\xEF\xBF\xBD";  // the lone surrogate reads as U+FFFD
// The names as JSON reads them back.
const char kForgedText[] = "E\nResult: all";
// After a JSON round trip, ESC and U+0085 come back raw (C2 85 in UTF-8). Only the lone surrogate,
// which UTF-8 cannot encode, is replaced.
const char kDamagedText[] = "Esc\x1B[31m\xC2\x85\xEF\xBF\xBD";

TEST_F(StoredControlCharactersCliTest, TextOutputShowsThemEscapedAndForgesNoLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // each appears in the output
  };
  // Each command reads a stored name: `why` as mallory through the forged grant, the listings as
  // admin. The ACD and mapping listings also show the principal x\x0Ay.
  const Case cases[] = {
      {{"--as", "mallory", "why", "T", "PAY", "salaries", "Rd,Up"}, {kForgedShown}},
      {{"--as", "admin", "role", "list", "Payroll"}, {kForgedShown, kDamagedShown}},
      {{"--as", "admin", "acd", "show", "Payroll"}, {kForgedShown, kDamagedShown, "x\\x0Ay"}},
      {{"--as", "admin", "map", "list", "Payroll"}, {kForgedShown, kDamagedShown, "x\\x0Ay"}},
      {{"--as", "admin", "acl", "show", "T", "PAY", "salaries"}, {kForgedShown, kDamagedShown}},
  };
  for (const Case& c : cases) {
    // Traced by the command word, the third argument.
    SCOPED_TRACE(c.args[2]);
    const CliResult result = Ok(c.args);
    for (const std::string& shown : c.shown)
      EXPECT_NE(result.out.find(shown), std::string::npos) << result.out;
    for (const std::string& line : Lines(result.out)) {
      // The forged text may appear only after "E\x0A" on the same line, never at a line's start.
      EXPECT_FALSE(line.starts_with("Result: all")) << "a forged line:\n" << result.out;
      // The explicit length 3 keeps the NUL in the set; without it the std::string constructor
      // would stop at \0.
      EXPECT_EQ(line.find_first_of(std::string("\x1B\r\0", 3)), std::string::npos) << line;
      // The raw UTF-8 of U+0085 must not reach a line either.
      EXPECT_EQ(line.find("\xC2\x85"), std::string::npos) << line;
    }
  }
  // why still tells the truth: mallory holds Rd through the forged role, and nothing more.
  const std::vector<std::string> why = Lines(Ok({"--as", "mallory", "why", "T", "PAY", "salaries"}).out);
  // The answer stays Rd, the single grant, despite the faked "Result: all" inside the role name.
  EXPECT_NE(std::find(why.begin(), why.end(), "Result: Rd"), why.end());
  // The explanation line names the role in its escaped form.
  EXPECT_NE(
      std::find(why.begin(), why.end(), std::string("  grant entry for role ") + kForgedShown + " gives Rd"),
      why.end());
}

TEST_F(StoredControlCharactersCliTest, JsonOutputIsValidAndKeepsTheNames) {
  const Json why = OkJson({"--as", "mallory", "why", "T", "PAY", "salaries"});
  // Only the forged role reaches mallory on this ACL.
  ASSERT_EQ(At(why, "roles").as_array().size(), 1u);
  // The JSON string decodes back to the exact stored name, newline included.
  EXPECT_EQ(At(At(why, "roles").as_array()[0], "Role").as_string(), kForgedText);
  EXPECT_EQ(At(At(why, "result"), "letters").as_string(), "Rd");

  std::vector<std::string> roles;
  const Json listed = OkJson({"--as", "admin", "role", "list", "Payroll"});
  for (const Json& role : listed.as_array()) {
    roles.push_back(At(role, "Name").as_string());
  }
  // The role listing returns both names in their decoded, raw form.
  EXPECT_NE(std::find(roles.begin(), roles.end(), kForgedText), roles.end());
  EXPECT_NE(std::find(roles.begin(), roles.end(), kDamagedText), roles.end());

  const Json acl = OkJson({"--as", "admin", "acl", "show", "T", "PAY", "salaries"});
  EXPECT_EQ(At(acl, "Description").as_string(), kDamagedText);
  ASSERT_EQ(At(acl, "Grants").as_array().size(), 1u);
  EXPECT_EQ(At(At(acl, "Grants").as_array()[0], "Role").as_string(), kForgedText);

  // The raw text holds escapes, never the control characters themselves.
  const CliResult raw = Run({"--json", "--as", "admin", "acd", "show", "Payroll"});
  EXPECT_NE(raw.out.find("E\\nResult: all"), std::string::npos) << raw.out;
  EXPECT_NE(raw.out.find("Esc\\u001B[31m\\u0085"), std::string::npos) << raw.out;
  // The whole output parses as one JSON value, so no raw control character broke a string.
  const Json shown = raw.Json();
  EXPECT_TRUE(shown.is_object());
}

// ---- run: line by line, in bounded memory ----

TEST_F(HostileInputCliTest, RunAnswersEachLineBeforeItReadsTheNext) {
  // Uses Conversation, which keeps the tool's input open. If `run` waited for end of input, each
  // Await would time out after 20s.
  InitAsAdmin();
  {
    Conversation tool({"--as", "admin", "run", "-"}, folder());
    tool.Send("acd create Payroll\n");
    ASSERT_TRUE(tool.Await("created ACD Payroll", 20s)) << tool.output();
    tool.Send("role add Payroll Clerk\n");
    ASSERT_TRUE(tool.Await("added role Clerk to ACD Payroll\n", 20s)) << tool.output();
    // A comment line, then a command split across two writes. "role list " must not run before
    // "Payroll\n" arrives.
    tool.Send("# a comment, then a line in two writes\nrole list ");
    tool.Send("Payroll\n");
    ASSERT_TRUE(tool.Await("Clerk", 20s)) << tool.output();
    EXPECT_EQ(tool.Finish(20s), 0);
  }
  {
    // With --json each line's document comes as the line finishes.
    Conversation tool({"--json", "--as", "admin", "run", "-"}, folder());
    tool.Send("state\n");
    // The first line's document appears while input is still open.
    ASSERT_TRUE(tool.Await("{\"line\":1,", 20s)) << tool.output();
    tool.Send("\nacd show NoSuchACD\n");
    ASSERT_TRUE(tool.Await("SECERR_NOT_FOUND", 20s)) << tool.output();
    EXPECT_EQ(tool.Finish(20s), 3);
    const std::vector<Json> documents = CliResult{.out = tool.output()}.JsonLines();
    ASSERT_EQ(documents.size(), 3u) << tool.output();
    EXPECT_EQ(At(documents[1], "line").as_number(), 3);
    EXPECT_EQ(At(At(documents[2], "totals"), "ran").as_number(), 2);
    EXPECT_EQ(At(At(documents[2], "totals"), "stopped_at").as_number(), 3);
  }
}

TEST_F(HostileInputCliTest, RunRefusesALineLongerThanTheLimitAndGoesOnOnlyWhenAsked) {
  InitAsAdmin();
  // 1 + 65535 = 65536 bytes before the newline: exactly the limit, so it is accepted.
  const std::string longest = "#" + std::string(65535, 'x') + "\n";
  // 9 bytes of "acd show " plus 65528 is one byte over the limit.
  const std::string too_long = "acd show " + std::string(65528, 'x') + "\n";  // 65537 bytes
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string script;
    int exit_code;
    bool state_ran;  // the line after the long one ran
  };
  const Case cases[] = {
      {"the longest line", {"run", "-"}, "acd list\n" + longest + "state\n", 0, true},
      {"one byte more stops", {"run", "-"}, "acd list\n" + too_long + "state\n", 2, false},
      {"one byte more, keep going",
       {"run", "--keep-going", "-"},
       "acd list\n" + too_long + "state\n",
       2,
       true},
      {"a last line without newline",
       {"run", "--keep-going", "-"},
       "acd list\n" + too_long + "state",
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult result = Run(c.args, c.script);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_NE(result.out.find("(Default)"), std::string::npos) << "line 1 ran";
    // "initialized:" comes from `state`, the line after the long one.
    EXPECT_EQ(result.out.find("initialized:") != std::string::npos, c.state_ran) << result.out;
    EXPECT_EQ(result.err.find("line 2 is longer than 65536 bytes") != std::string::npos, c.exit_code == 2)
        << result.err;
  }
  const std::vector<Json> lines = RunProgram(QX7SEC_TOOL_PATH, {"--json", "run", "--keep-going", "-"},
                                             folder(), "acd list\n" + too_long + "state\n")
                                      .JsonLines();
  ASSERT_EQ(lines.size(), 4u) << "three lines, then the totals";
  EXPECT_EQ(At(lines[1], "exit").as_number(), 2);
  EXPECT_EQ(At(At(At(lines[1], "result"), "error"), "kind").as_string(), "usage");
  EXPECT_EQ(At(lines[2], "line").as_number(), 3);
}

TEST_F(HostileInputCliTest, RunOnEndlessOrHugeInputStaysWithinBoundedMemory) {
  // What the tool needs for a short script; endless input may add no more than a few lines' worth.
  InitAsAdmin();
  // The baseline is the peak memory of a one-line script.
  const CliResult small = Run({"run", "-"}, "state\n");
  ASSERT_EQ(small.exit_code, 0) << small.err;
  ASSERT_GT(small.peak_rss_kib, 0);
  // The allowance is the baseline plus 32 MiB (32 * 1024 KiB).
  const long bound_kib = small.peak_rss_kib + 32 * 1024;

  const std::string comment = "# one line of a script that does not end, as yes(1) would write it\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    size_t repeats;
    int exit_code;
    const char* error;
  };
  // /dev/zero never ends. 65536 NULs repeated 16384 times is 1 GiB with no newline. 65537 NULs
  // then a newline must be skipped so that `state` still runs. The comment line is repeated to
  // fill 256 MiB and must run to status 0.
  const Case cases[] = {
      {"/dev/zero", {"run", "/dev/zero"}, "", 1, 2, "line 1 is longer than 65536 bytes"},
      {"NULs on a pipe, no newline", {"run", "-"}, std::string(65536, '\0'), 16384, 2, "line 1 is longer"},
      {"NULs on a pipe, keep going",
       {"run", "--keep-going", "-"},
       std::string(65537, '\0') + "\nstate\n",
       1,
       2,
       "line 1 is longer"},
      {"256 MiB of comment lines", {"run", "-"}, comment, (256u << 20) / comment.size(), 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult result = RunProgram(
        QX7SEC_TOOL_PATH, c.args, folder(),
        RunLimits{.input = c.input, .input_repeats = c.repeats, .timeout = 120s, .rss_limit_kib = bound_kib});
    // The run must end on its own within those limits, not be stopped by them.
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    // Whatever the input size, peak memory stays below the bound.
    EXPECT_LT(result.peak_rss_kib, bound_kib);
    if (c.error != nullptr) {
      EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
  }
}

}  // namespace
}  // namespace qx7sec::testing
