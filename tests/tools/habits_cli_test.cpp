// The tool's habits as a command-line program: how it reads on/off words and global options,
// how it counts and states lengths, how its tables line up and what its output formats hold.
#include <regex>
#include <set>
#include <sstream>

#include "tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

using qx7cli::Json;

// Adds nothing to CliTest. Each test that needs an initialized store calls InitAsAdmin itself; the
// usage-error tests call it late or not at all.
class HabitsCliTest : public CliTest {};

// Each accepted word is set through --switch4 and read back from the JSON that state set prints.
// Each rejected word must be a usage error that lists every accepted word.
TEST_F(HabitsCliTest, OnOffWordsAreTakenInAnyCase) {
  InitAsAdmin();
  struct Case {
    std::string word;
    bool on;
  };
  // Mixed cases such as Yes, TRUE and False show that case is folded before a word is compared.
  const Case cases[] = {
      {"on", true},   {"ON", true},   {"Yes", true}, {"TRUE", true},   {"1", true},
      {"off", false}, {"Off", false}, {"NO", false}, {"False", false}, {"0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Flip the switch the other way first, so that every case shows a change.
    Ok({"--as", "admin", "state", "set", "--switch4", c.on ? "off" : "on"});
    // The JSON printed by state set carries the new value under the record field Switch4.
    const Json state = OkJson({"--as", "admin", "state", "set", "--switch4", c.word});
    EXPECT_EQ(At(state, "Switch4").as_bool(), c.on);
  }

  // Near misses are refused too: "onn" and "y" show that neither extra letters nor a first letter
  // are taken, "2" that only 0 and 1 count as numbers, and the empty word that a value must be
  // given.
  for (const char* bad : {"maybe", "onn", "", "2", "y"}) {
    SCOPED_TRACE(bad);
    const CliResult result = Run({"--as", "admin", "state", "set", "--switch4", bad});
    EXPECT_EQ(result.exit_code, 2);
    // The message quotes the bad word as given, so the empty case looks for '' in it.
    EXPECT_NE(result.err.find("--switch4 takes on or off, not '" + std::string(bad) +
                              "' (on: on, yes, true, 1; off: off, no, false, 0; in any case)"),
              std::string::npos)
        << result.err;
  }
}

// The lines of a text.
std::vector<std::string> Lines(const std::string& text) {
  // Splits on newlines with getline: a final newline adds no empty line, and an empty text gives
  // no lines at all.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, not substrings, so the table tests below pin the padding before a cell and
// the absence of blanks after the last one.
bool HasLine(const std::string& text, const std::string& wanted) {
  for (const std::string& line : Lines(text)) {
    if (line == wanted) return true;
  }
  return false;
}

TEST_F(HabitsCliTest, GlobalOptionsMayFollowTheCommandWhereThatIsUnambiguous) {
  InitAsAdmin();
  // --json, --as and --format after the command act as before it.
  EXPECT_EQ(At(OkJson({"state"}), "Initialized").as_bool(),
            Ok({"state", "--json"}).Json().Get("Initialized")->as_bool());
  // After InitAsAdmin the (Default) ACD holds exactly one role, Zelto Administrator.
  const Json roles = Ok({"role", "list", "(Default)", "--as", "admin", "--json"}).Json();
  ASSERT_EQ(roles.as_array().size(), 1u);
  EXPECT_EQ(At(roles.as_array()[0], "Name").as_string(), "Zelto Administrator");
  // The first 20 characters are the 19 of Zelto Administrator and a tab. In tsv the name stays
  // unquoted despite its blank, and with --no-headers no heading line comes first.
  EXPECT_EQ(
      Ok({"role", "list", "(Default)", "--format=tsv", "--no-headers", "--as", "admin"}).out.substr(0, 20),
      "Zelto Administrator\t");

  // --dir after the command names the directory, as before it.
  Ok({"init", "--dir", "other.db", "--as", "carol"});
  // Only carol ran init in other.db, so Owner reads carol only if --dir after state really
  // switched the directory.
  EXPECT_EQ(At(Ok({"state", "--json", "--dir", "other.db"}).Json(), "Owner").as_string(), "carol");

  // The command's own option of that name wins: this --group makes a group mapping.
  Ok({"map", "add", "(Default)", "Zelto Administrator", "staff", "--group", "--as", "admin"});
  const Json mappings = Ok({"map", "list", "(Default)", "--json", "--as", "admin"}).Json();
  // ORed over all mappings, so the group mapping may stand anywhere in the list.
  bool group_mapped = false;
  for (const Json& mapping : mappings.as_array()) {
    group_mapped |=
        At(mapping, "Name").as_string() == "staff" && At(mapping, "PrincipalFlag").as_string() == "group";
  }
  EXPECT_TRUE(group_mapped) << mappings.Dump();

  // After "--" a word is an operand even when it looks like a global option.
  const CliResult created = Ok({"acd", "create", "--as", "admin", "--", "--json"});
  // The word after "--" became the ACD's name instead of turning on JSON output.
  EXPECT_NE(created.out.find("created ACD --json"), std::string::npos) << created.out;

  // input is fed to the command as standard input; run - reads its script from there.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  // --version and --man are refused after a command. In a script line fed to run -, --json and
  // --dir are refused too, and the message shows where they belong.
  const Case refused[] = {
      {{"state", "--version"},
       "",
       "--version: global options go before the command (qx7sec --version state ...)"},
      {{"acd", "list", "--man"}, "", "--man: global options go before the command"},
      {{"run", "-"},
       "state --json\n",
       "--json: global options go before the command (qx7sec --json run ...)"},
      {{"run", "-"}, "--dir x.db state\n", "--dir: global options go before the command"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.message);
    const CliResult result = Run(c.args, c.input);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // A script line takes the identity options on either side of its command.
  const CliResult script = Ok({"run", "-"}, "acd create Payroll2 --as admin\n--as admin acd show Payroll2\n");
  // Payroll2 is listed only if the first script line, with --as after its command, created it and
  // the second, with --as first, showed it.
  EXPECT_NE(script.out.find("Payroll2"), std::string::npos) << script.out;
}

TEST_F(HabitsCliTest, UnknownWordsGetTheNearestKnownOne) {
  // The suggestions cover a letter left out, a difference of case and two swapped letters. The
  // cases ending in a newline check that the message line ends there when no word is near.
  ExpectUsageErrors({
      {{"stat"}, "unknown command 'stat' (did you mean 'state'?)"},
      {{"ACL", "list"}, "unknown command 'ACL' (did you mean 'acl'?)"},
      {{"acl", "shwo", "T", "P", "N"}, "unknown acl command 'shwo' (did you mean 'show'?)"},
      {{"fads", "tabel", "list", "P.N"}, "unknown fads command 'tabel' (did you mean 'table'?)"},
      {{"acl", "show", "T", "P", "N", "--jsno"}, "acl show: unknown option --jsno (did you mean '--json'?)"},
      {{"acl", "set", "T", "P", "N", "--grnt", "x=Rd"}, "unknown option --grnt (did you mean '--grant'?)"},
      {{"--jsno", "state"}, "unknown global option --jsno (did you mean '--json'?)"},
      {{"--dri=x.db", "state"}, "unknown global option --dri (did you mean '--dir'?)"},
      // Nothing near: no suggestion.
      {{"frobnicate"}, "unknown command 'frobnicate'\n"},
      {{"acl", "show", "T", "P", "N", "--everything"}, "unknown option --everything\n"},
  });
}

TEST_F(HabitsCliTest, RepeatedAndEmptyGlobalOptionsAreUsageErrors) {
  // Each global option is counted across both sides of the command, in its spaced and = forms
  // alike. An empty value is refused in both forms, and --json with --format tsv counts as two
  // formats.
  ExpectUsageErrors({
      {{"--dir", "a.db", "--dir", "b.db", "state"}, "--dir is given twice; it can be given once"},
      {{"--dir", "a.db", "state", "--dir=b.db"}, "--dir is given twice"},
      {{"--as", "ann", "state", "--as", "bob"}, "--as is given twice"},
      {{"--json", "state", "--json"}, "--json is given twice"},
      {{"--dir=", "state"}, "--dir needs a value (PATH|URI)"},
      {{"--dir", "", "state"}, "--dir needs a value (PATH|URI)"},
      {{"state", "--dir="}, "--dir needs a value (PATH|URI)"},
      {{"--module=", "state"}, "--module needs a value (PATH)"},
      {{"--as=", "state"}, "--as needs a value (PRINCIPAL)"},
      {{"--format", "xml", "state"}, "--format takes text, tsv or json, not 'xml'"},
      {{"--json", "--format", "tsv", "state"}, "--json and --format tsv ask for two formats"},
      {{"--trace=yes", "state"}, "--trace takes no value"},
  });
  // Neither directory named by a refused --dir exists, so the options were checked before any
  // store was opened.
  for (const char* file : {"a.db", "b.db"}) {
    EXPECT_FALSE(std::filesystem::exists(folder() / file)) << file << ": a usage error opened a directory";
  }
  // --group repeats, before and after the command, and each one counts.
  InitAsAdmin();
  // The ACL grants Rd only to Zelto Administrator, which zoe can hold here only through the group
  // g2 mapped next.
  Ok({"--as", "admin", "acl", "set", "T", "PAY", "x", "--grant", "Zelto Administrator=Rd"});
  Ok({"--as", "admin", "map", "add", "(Default)", "Zelto Administrator", "g2", "--group"});
  // Access security on, so check answers from the ACL.
  Ok({"--as", "admin", "state", "set", "--access", "on"});
  // With g1 before the command and g2 after it, Rd is granted. The later --group adds to the
  // earlier one instead of replacing it.
  EXPECT_EQ(Run({"--as", "zoe", "--group", "g1", "check", "T", "PAY", "x", "Rd", "--group", "g2"}).exit_code,
            0);
  // Without g2, check exits 1: the right is denied, which is not a usage error.
  EXPECT_EQ(Run({"--as", "zoe", "--group", "g1", "check", "T", "PAY", "x", "Rd"}).exit_code, 1);
}

TEST_F(HabitsCliTest, LengthsAreCountedInCharactersAndMessagesGiveTheLimit) {
  InitAsAdmin();
  // Builds `times` copies of `piece`; repeat(umlaut, 64) is 128 bytes but 64 characters.
  const auto repeat = [](const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  };
  const std::string umlaut = "\xC3\xA4";          // ä: two bytes, one character
  const std::string wide = "\xE7\xB5\xA6";        // 給: three bytes, one character
  const std::string smiley = "\xF0\x9F\x98\x80";  // past U+FFFF: one character, two places
  // The first two cases pass at 64 characters, whether 64 bytes or 128, so the limit is on
  // characters. The 33 smileys are 33 characters but 66 places, over the 64. The other limits are
  // 30 for a role name, 40 for a description, 12 for a PREFIX and 8 for a FADS name's first part.
  const Case cases[] = {
      {{"acl", "set", "T", "PAY", std::string(64, 'n'), "--grant", "Zelto Administrator=Rd"}, ""},
      {{"acl", "set", "T", "PAY", repeat(umlaut, 64), "--grant", "Zelto Administrator=Rd"}, ""},
      {{"acl", "set", "T", "PAY", std::string(65, 'n')},
       "NAME has 65 characters; at most 64 characters for an object with an ACL"},
      {{"acl", "show", "T", "PAY", repeat(umlaut, 65)},
       "NAME has 65 characters; at most 64 characters for an object with an ACL"},
      {{"check", "T", "PAY", std::string(271, 'n'), "Rd"},
       "NAME has 271 characters; at most 64 characters for an object with an ACL"},
      {{"why", "T", "PAY", repeat(smiley, 33)},
       "NAME has 33 characters, 33 of them past U+FFFF that count as two each; at most 64 characters for an "
       "object with an ACL"},
      {{"acl", "delete", "T", "PAY", repeat(wide, 100)},
       "NAME has 100 characters; at most 64 characters for an object with an ACL"},
      {{"role", "add", "(Default)", repeat(umlaut, 30)}, ""},
      {{"role", "add", "(Default)", repeat(wide, 31)}, "role name has 31 characters; at most 30 characters"},
      {{"acd", "create", "A", "--desc", repeat(umlaut, 41)}, "description has 41 characters; at most 40"},
      {{"acl", "show", "T", repeat(umlaut, 13), "x"}, "PREFIX has 13 characters; at most 12 characters"},
      {{"fads", "create", repeat(umlaut, 9) + ".F"}, "has 9 characters; at most 8 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.empty() ? c.args[0] + " " + c.args[1] + " accepted" : c.message);
    std::vector<std::string> args = c.args;
    // --as admin goes in front, so every case runs as the administrator.
    args.insert(args.begin(), {"--as", "admin"});
    const CliResult result = Run(args);
    // An empty message means the command must succeed.
    if (c.message.empty()) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
    } else {
      // Exit 2, the usage code, and no SECERR text: the tool refuses the length itself, before the
      // component sees it.
      EXPECT_EQ(result.exit_code, 2) << result.err;
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("SECERR"), std::string::npos) << "the component was asked: " << result.err;
    }
  }
}

// Shared by the table and JSON tests: the ACD Payroll with three roles and one mapping to each.
class HabitsTableTest : public HabitsCliTest {
 protected:
  void SetUp() override {
    HabitsCliTest::SetUp();
    InitAsAdmin();
    Ok({"--as", "admin", "acd", "create", "Payroll"});
    // Roles whose names take more bytes than columns, fewer, and one with a blank.
    for (const char* role : {"Geh\xC3\xA4lter", "\xE7\xB5\xA6\xE4\xB8\x8E", "Zelto Clerk"}) {
      Ok({"--as", "admin", "role", "add", "Payroll", role});
    }
    // bob's mapping is the only one with a description, so only its row fills the DESCRIPTION
    // column.
    Ok({"--as", "admin", "map", "add", "Payroll", "Geh\xC3\xA4lter", "bob", "--desc", "pays"});
    Ok({"--as", "admin", "map", "add", "Payroll", "\xE7\xB5\xA6\xE4\xB8\x8E", "staff", "--group"});
    Ok({"--as", "admin", "map", "add", "Payroll", "Zelto Clerk", "ann lee"});
  }
};

TEST_F(HabitsTableTest, ColumnsAlignByDisplayWidthAndNamesWithBlanksAreQuoted) {
  const CliResult text = Ok({"--as", "admin", "map", "list", "Payroll"});
  // The widest ROLE cell is "Zelto Administrator" in quotes, 21 columns: every KIND cell starts
  // at column 23, whatever bytes the role names take; ä is one column, 給与 two each.
  const std::string kind_at = std::string(23, ' ');
  // ROLE is 4 columns and 19 blanks follow, 23 in all. KIND and NAME are then 11 wide each:
  // principal (9) plus two blanks.
  EXPECT_TRUE(HasLine(text.out, "ROLE" + std::string(19, ' ') + "KIND       NAME       DESCRIPTION"))
      << text.out;
  // Gehälter is 10 bytes but 8 columns, so 15 blanks bring KIND to column 23; padding by bytes
  // would give only 13.
  EXPECT_TRUE(HasLine(text.out, "Geh\xC3\xA4lter" + std::string(15, ' ') + "principal  bob        pays"))
      << text.out;
  // 給与 is 6 bytes and 4 columns, so 19 blanks follow. With no description, the line ends right
  // after staff, with no padding.
  EXPECT_TRUE(HasLine(text.out, "\xE7\xB5\xA6\xE4\xB8\x8E" + std::string(19, ' ') + "group      staff"))
      << text.out;
  // With its quotes, "Zelto Clerk" takes 13 columns, so 10 blanks reach column 23. The name ann
  // lee is quoted too.
  EXPECT_TRUE(HasLine(text.out, "\"Zelto Clerk\"" + std::string(10, ' ') + "principal  \"ann lee\""))
      << text.out;

  // Tab-separated: the cells as they are, no padding and no quotes.
  const CliResult tsv = Ok({"--as", "admin", "--format", "tsv", "map", "list", "Payroll"});
  const std::vector<std::string> rows = Lines(tsv.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), "ROLE\tKIND\tNAME\tDESCRIPTION");
  EXPECT_TRUE(HasLine(tsv.out, "Geh\xC3\xA4lter\tprincipal\tbob\tpays")) << tsv.out;
  // An empty description still gets its cell, so the row ends in a tab.
  EXPECT_TRUE(HasLine(tsv.out, "Zelto Clerk\tprincipal\tann lee\t")) << tsv.out;

  // Without headers, in both layouts.
  for (const char* format : {"text", "tsv"}) {
    SCOPED_TRACE(format);
    const CliResult bare =
        Ok({"--as", "admin", "--format", format, "--no-headers", "map", "list", "Payroll"});
    // Dropping headers removes exactly one line from either layout: the heading counted in rows.
    EXPECT_EQ(Lines(bare.out).size(), rows.size() - 1) << bare.out;
    EXPECT_EQ(bare.out.find("ROLE"), std::string::npos) << bare.out;
  }
  // An empty table in tsv is its heading line, not a sentence.
  EXPECT_EQ(Ok({"--as", "admin", "--format", "tsv", "acl", "list", "--prefix", "NOTHING"}).out,
            "TYPE\tPREFIX\tNAME\tACD\tOWNER\tUPDATED\tBY\n");
}

TEST_F(HabitsTableTest, EveryTableHeadsItsColumnsInCapitals) {
  // Gives the ACL, FADS, table and column listings a row each.
  Ok({"--as", "admin", "acl", "set", "T", "PAY", "salaries", "--acd", "Payroll", "--grant",
      "Zelto Clerk=Rd"});
  Ok({"--as", "admin", "fads", "create", "PAY.F1"});
  Ok({"--as", "admin", "fads", "table", "add", "PAY.F1", "salaries"});
  Ok({"--as", "admin", "fads", "column", "add", "PAY.F1", "salaries", "amount"});
  const std::vector<std::vector<std::string>> commands = {
      {"acd", "list"},
      {"role", "list", "Payroll"},
      {"map", "list", "Payroll"},
      {"acl", "list"},
      {"fads", "list"},
      {"fads", "table", "list", "PAY.F1"},
      {"fads", "column", "list", "PAY.F1", "salaries"},
  };
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> args = {"--as", "admin"};
    args.insert(args.end(), command.begin(), command.end());
    SCOPED_TRACE(command[0] + " " + command[1]);
    // The first line of each listing is its heading. If a command prints nothing, at() throws and
    // the test fails.
    const std::string heading = Lines(Ok(args).out).at(0);
    std::string capitals = heading;
    // Each byte goes through unsigned char because toupper on a negative char is undefined.
    for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(heading, capitals);
    // UPDATED and BY are two columns, as the tsv heading of acl list shows, so no heading may span
    // both.
    EXPECT_EQ(heading.find("UPDATED BY"), std::string::npos) << "one heading per column";
  }
  // The tables inside acl show and why head their columns the same way.
  const CliResult shown = Ok({"--as", "admin", "acl", "show", "T", "PAY", "salaries"});
  // The entry table inside acl show pads ENTRY and grant alike, to two blanks past the five
  // letters.
  EXPECT_NE(shown.out.find("ENTRY  ROLE"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("grant  \"Zelto Clerk\" "), std::string::npos) << shown.out;
}

// The component's record field names, which JSON documents keep as they are.
const std::set<std::string>& RecordFields() {
  // Built on first call and shared by every later call.
  static const std::set<std::string> fields = {
      "Initialized", "Switch1",    "Switch2",  "Switch3",       "Switch4",     "Value1",
      "Value2",      "Owner",      "Name",     "Description",   "UpdatedBy",   "UpdateTimestamp",
      "Action",      "ACDName",    "RoleName", "PrincipalFlag", "PrivilegeId", "PrivilegeKind",
      "ObjectType",  "Prefix",     "Mask",     "Type",          "Role",        "TableName",
      "ColumnName",  "SourceFile", "Server",   "FADSName",      "GUID",
  };
  return fields;
}

// Every key of `json` that is neither a record field nor snake_case, with where it stands.
void OddKeys(const Json& json, const std::string& where, std::vector<std::string>& odd) {
  // Matches keys such as mask or default_mask, but not defaultMask, _mask or mask_. It is compiled
  // once for all calls.
  static const std::regex snake("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  // The path grows by "[]" for each array and ".key" for each object, as in ".mask.mask". Scalars
  // add nothing.
  if (json.is_array()) {
    for (const Json& item : json.as_array()) OddKeys(item, where + "[]", odd);
  } else if (json.is_object()) {
    for (const auto& [key, value] : json.as_object()) {
      if (RecordFields().count(key) == 0 && !std::regex_match(key, snake)) odd.push_back(where + "." + key);
      // Values are walked even under an odd key, so every odd key in the document is listed, not
      // just the first.
      OddKeys(value, where + "." + key, odd);
    }
  }
}

TEST_F(HabitsTableTest, JsonKeysAreRecordFieldsOrSnakeCase) {
  // A grant, a deny and a default mask give acl show, mask and why entries of each kind to print.
  Ok({"--as", "admin", "acl", "set", "T", "PAY", "salaries", "--acd", "Payroll", "--grant", "Zelto Clerk=Rd",
      "--deny", "Geh\xC3\xA4lter=Up", "--default-mask", "Rd"});
  Ok({"--as", "admin", "fads", "create", "PAY.F1"});
  // --acl own gives the table an ACL of its own for fads acl show and fads why.
  Ok({"--as", "admin", "fads", "table", "add", "PAY.F1", "salaries", "--acl", "own"});
  // Access security on, so check, mask and why answer from the stored ACLs.
  Ok({"--as", "admin", "state", "set", "--access", "on"});
  const std::vector<std::vector<std::string>> commands = {
      {"state"},
      {"acd", "list"},
      {"acd", "show", "Payroll"},
      {"role", "list", "Payroll"},
      {"map", "list", "Payroll"},
      {"acl", "list"},
      {"acl", "show", "T", "PAY", "salaries"},
      {"check", "T", "PAY", "salaries", "Rd"},
      {"mask", "T", "PAY", "salaries"},
      {"why", "T", "PAY", "salaries", "Up"},
      {"why", "T", "PAY", "unprotected"},
      {"fads", "show", "PAY.F1"},
      {"fads", "table", "list", "PAY.F1"},
      {"fads", "acl", "show", "PAY.F1", "salaries"},
      {"fads", "why", "PAY.F1", "salaries", "Rd"},
  };
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> args = {"--json", "--as", "admin"};
    args.insert(args.end(), command.begin(), command.end());
    std::string name;
    for (const std::string& word : command) name += word + " ";
    SCOPED_TRACE(name);
    const CliResult result = Run(args);
    // Exit 1 is allowed because a check may answer that a right is denied. Anything higher gives
    // no JSON to inspect.
    ASSERT_LE(result.exit_code, 1) << result.err << result.out;
    std::vector<std::string> odd;
    OddKeys(result.Json(), "", odd);
    EXPECT_TRUE(odd.empty()) << ::testing::PrintToString(odd);
  }
  // A stopped script's summary too.
  const CliResult run = Run({"--json", "--as", "admin", "run", "-"}, "acd show Nowhere\n");
  std::vector<std::string> odd;
  for (const std::string& line : Lines(run.out)) {
    // The output is read both as JSON lines and as one document. Whatever parses is checked, and
    // text that parses neither way adds no keys.
    if (const std::optional<Json> document = Json::Parse(line)) OddKeys(*document, "run", odd);
  }
  if (const std::optional<Json> whole = Json::Parse(run.out)) OddKeys(*whole, "run", odd);
  EXPECT_TRUE(odd.empty()) << ::testing::PrintToString(odd);
}

TEST_F(HabitsCliTest, WhoMayChangeTheStateFollowsAccessSecurityAndSwitchThree) {
  InitAsAdmin();
  struct Case {
    const char* switch_on;  // the one checking switch on
    bool others_may_change;
  };
  const Case cases[] = {
      {nullptr, true},
      {"--privileges", true},  // privilege security alone does not protect the state
      {"--switch3", false},
      {"--access", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switch_on == nullptr ? "all off" : c.switch_on);
    // All three switches go off first, so each case starts from the same state and turns on at
    // most one of them.
    Ok({"--as", "admin", "state", "set", "--access", "off", "--privileges", "off", "--switch3", "off"});
    if (c.switch_on != nullptr) Ok({"--as", "admin", "state", "set", c.switch_on, "on"});
    // mallory, not the administrator, changes Value1; exit 0 means the state was open to others.
    const CliResult result = Run({"--as", "mallory", "state", "set", "--value1", "7"});
    // Exit 3 is the refusal code, and the message names SECERR_ACCESS_DENIED.
    EXPECT_EQ(result.exit_code, c.others_may_change ? 0 : 3) << result.err;
    if (!c.others_may_change) {
      EXPECT_NE(result.err.find("SECERR_ACCESS_DENIED"), std::string::npos) << result.err;
    }
  }
}

}  // namespace
}  // namespace qx7sec::testing
