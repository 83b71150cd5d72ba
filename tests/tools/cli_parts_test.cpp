// The tool's own parts that need no component: masks, JSON, script lines, reading a traced
// evaluation, text fields.
#include <gtest/gtest.h>

#include <cstdio>

#include "tools/qx7sec/errors.h"
#include "tools/qx7sec/json.h"
#include "tools/qx7sec/masks.h"
#include "tools/qx7sec/script.h"
#include "tools/qx7sec/text.h"
#include "tools/qx7sec/why.h"

namespace qx7cli {
namespace {

// Letters join with commas or plus, in any case and with blanks around them. Words, decimal and
// hex numbers also count, and a repeated letter counts once. For example, Rd,Up,AR gives 0x01 |
// 0x02 | 0x10 = 0x13.
TEST(CliMaskTest, ParsesLettersNumbersAndWords) {
  struct Case {
    const char* text;
    uint32_t mask;
  };
  const Case cases[] = {
      {"Rd", 0x01}, {"Rd,Up,AR", 0x13}, {"rd+up", 0x03}, {" Ex , AD ", 0x48}, {"all", 0x7F},
      {"none", 0},  {"127", 0x7F},      {"0x13", 0x13},  {"Rd,Rd", 0x01},     {"0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMask(c.text), c.mask);
  }
  // These are refused: the empty text, an unknown letter, a trailing separator, values past the
  // seven bits (128 and 0x80), trailing junk, a sign, and letters split by a blank.
  for (const char* bad : {"", "Rx", "Rd,", "128", "0x80", "12a", "-1", "Rd Up"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseMask(bad), UsageError);
  }
}

TEST(CliMaskTest, LettersRoundTripAndTraceFieldsParse) {
  // Each of the 128 masks of seven bits prints as letters that parse back to that same mask.
  for (uint32_t mask = 0; mask <= 0x7F; ++mask) {
    EXPECT_EQ(ParseMask(MaskLetters(mask)), mask) << MaskLetters(mask);
  }
  // A bit outside the seven stays visible as hex after the letters.
  EXPECT_EQ(MaskLetters(0x81), "Rd+0x80");
  // Trace fields are fixed columns: seven pairs of three characters each (Rd Up De Ex AR AU AD),
  // twenty characters in all. A blank pair is an absent right, so Rd and De alone give 0x01 | 0x04
  // = 0x05.
  EXPECT_EQ(ParseTraceLetters("Rd    De            "), 0x05);
  EXPECT_EQ(ParseTraceLetters("Rd Up De Ex AR AU AD"), 0x7F);
  EXPECT_EQ(ParseTraceLetters("                    "), 0);
  EXPECT_EQ(ParseTraceLetters("Up                  "), -1) << "a pair in the wrong column";
  // A field shorter than the twenty columns is refused with -1.
  EXPECT_EQ(ParseTraceLetters("Rd Up"), -1);
}

TEST(CliJsonTest, WritesAndReadsBack) {
  Json document = Json::MakeObject();
  document.Set("name", "a \"quoted\"\n\x01 \xC3\xA9");
  document.Set("count", int64_t{-42});
  document.Set("on", true);
  Json list = Json::MakeArray();
  list.Push(Json());
  list.Push(Json::MakeObject());
  document.Set("list", list);
  // Both the pretty and the compact dump must parse back to the same compact form.
  for (bool pretty : {true, false}) {
    std::string error;
    const std::optional<Json> read = Json::Parse(document.Dump(pretty), &error);
    ASSERT_TRUE(read.has_value()) << error;
    EXPECT_EQ(read->Dump(), document.Dump());
  }
  // Escaped UTF-16, including a surrogate pair, is read as the matching UTF-8.
  EXPECT_EQ(Json::Parse(R"("\u00e9\ud83d\ude00")")->as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(CliJsonTest, RefusesMalformedDocuments) {
  // Each is malformed in its own way: unclosed, a trailing comma, a missing colon, a cut string or
  // literal, a fraction, two documents, a lone surrogate escape, a raw control byte, and byte
  // sequences the strict reader refuses. Each one must also set error.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "\"open", "tru", "1.5", "{} {}", "\"\\ud800\"",
                          "\"\x01\"", "\"\xFF\"", "\"a\xC3\"", "\"\xED\xA0\x80\""}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(Json::Parse(bad, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
  // Nesting a hundred levels deep is refused.
  EXPECT_FALSE(Json::Parse(std::string(100, '[') + std::string(100, ']')).has_value()) << "too deep";
}

// Whatever a damaged record holds, the writer's document is valid UTF-8 JSON that the strict
// reader takes, with control characters as escapes.
TEST(CliJsonTest, WritesAnyTextAsValidJson) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string written;  // the string as Dump writes it
    std::string read;     // as the reader gives it back
  };
  const Case cases[] = {
      {"E\nResult: all", "\"E\\nResult: all\"", "E\nResult: all"},
      {"a\0b"s, "\"a\\u0000b\"", "a\0b"s},
      {"\x1B[2J\x7F", "\"\\u001B[2J\\u007F\"", "\x1B[2J\x7F"},
      {"\xC2\x85\xE2\x80\xA8", "\"\\u0085\\u2028\"", "\xC2\x85\xE2\x80\xA8"},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"L\xC3\xB6n \xF0\x9F\x98\x80", "\"L\xC3\xB6n \xF0\x9F\x98\x80\"", "L\xC3\xB6n \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // Both directions are checked: the exact written form, then what the strict reader gives back.
    EXPECT_EQ(Json(c.text).Dump(), c.written);
    std::string error;
    const std::optional<Json> read = Json::Parse(Json(c.text).Dump(), &error);
    ASSERT_TRUE(read.has_value()) << error;
    EXPECT_EQ(read->as_string(), c.read);
  }
}

TEST(CliScriptTest, SplitsLikeAShell) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  // Quotes group words, and a backslash escapes the next character inside double quotes or outside
  // them. A # starts a comment only at a word's start (a#b stays one word), '' gives an empty
  // word, and tab and carriage return count as blanks.
  const Case cases[] = {
      {"", {}},
      {"   # only a comment", {}},
      {"check T PAY salaries Rd", {"check", "T", "PAY", "salaries", "Rd"}},
      {"acd create 'Pay roll' --desc \"the \\\"pay\\\" one\"",
       {"acd", "create", "Pay roll", "--desc", "the \"pay\" one"}},
      {"map add A R a\\ b # trailing", {"map", "add", "A", "R", "a b"}},
      {"x a#b ''", {"x", "a#b", ""}},
      {"\tstate\r", {"state"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitWords(c.line), c.words);
  }
  // An unclosed quote of either kind and a backslash at the very end are usage errors.
  for (const char* bad : {"a 'open", "a \"open", "a \\"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(SplitWords(bad), UsageError);
  }
}

TEST(CliTextTest, ConvertsExactlyOrRefuses) {
  // Conversion is exact in both directions, including a character past U+FFFF.
  EXPECT_EQ(Wide("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00e9\U0001F600");
  EXPECT_EQ(Narrow(u"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  // Each bad text is malformed UTF-8 of a different kind; none is replaced, each is refused.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_THROW(Wide(bad), UsageError);
  }
  // field has four places, three characters plus the terminator, so "abc" fits and "abcd" is
  // refused.
  char16_t field[4];
  CopyField("abc", field, "name");
  EXPECT_EQ(std::u16string(field), u"abc");
  EXPECT_THROW(CopyField("abcd", field, "name"), UsageError) << "a name is refused, never cut";
}

TEST(CliTextTest, CountsCharactersAndTheColumnsATerminalGivesThem) {
  struct Case {
    const char* text;
    size_t characters;
    size_t width;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"Clerk", 5, 5},
      {"Geh\xC3\xA4lter", 8, 8},           // a precomposed umlaut: two bytes, one column
      {"Geha\xCC\x88lter", 9, 8},          // a combining diaeresis: a character, no column
      {"\xE7\xB5\xA6\xE4\xB8\x8E", 2, 4},  // East Asian wide: two columns each
      {"\xEF\xBC\xA1", 1, 2},              // a full-width A
      {"\xF0\x9F\x98\x80", 1, 2},          // an emoji past U+FFFF
      {"a\xE2\x80\x8B"
       "b",
       3, 2},          // a zero-width space
      {"\xFF", 1, 1},  // a byte that is not UTF-8 stands for one
  };
  // Characters and columns part ways for combining, wide, zero-width and undecodable text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CharacterCount(c.text), c.characters);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
  }
}

TEST(CliTextTest, LengthErrorsCountCharactersAndGiveTheLimit) {
  // The message counts characters, not bytes: three letters of two bytes each give 3.
  EXPECT_EQ(LengthError("ROLE", std::string(31, 'r'), 30), "ROLE has 31 characters; at most 30 characters");
  EXPECT_EQ(LengthError("NAME", "\xC3\xA4\xC3\xA4\xC3\xA4", 2, " for an object with an ACL"),
            "NAME has 3 characters; at most 2 characters for an object with an ACL");
  // One plain character and two past U+FFFF make 3 characters but 5 places, over the limit of 4.
  // The message says why.
  EXPECT_EQ(LengthError("ACD", "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 4),
            "ACD has 3 characters, 2 of them past U+FFFF that count as two each; at most 4 characters");
  // Three places hold two units plus the terminator, while two characters past U+FFFF need four
  // units.
  char16_t field[3];
  try {
    CopyField("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", field, "NAME");
    ADD_FAILURE() << "two characters past U+FFFF fit a field of two places";
  } catch (const UsageError& error) {
    EXPECT_STREQ(error.what(),
                 "NAME has 2 characters, 2 of them past U+FFFF that count as two each; at most 2 characters");
  }
}

TEST(CliTextTest, SuggestsOnlyANearWord) {
  const std::string_view known[] = {"show", "set", "list", "delete", "--json", "--dir"};
  struct Case {
    const char* word;
    const char* suggestion;
  };
  // A word is suggested only when it is near: two letters swapped, the case changed, or one letter
  // left out. Far words and a word already known get the empty text.
  const Case cases[] = {
      {"shwo", " (did you mean 'show'?)"},     // two letters swapped
      {"SHOW", " (did you mean 'show'?)"},     // case aside
      {"lst", " (did you mean 'list'?)"},      // one left out
      {"delte", " (did you mean 'delete'?)"},  // one left out of a longer word
      {"--jsno", " (did you mean '--json'?)"},
      {"--dri", " (did you mean '--dir'?)"},
      {"frobnicate", ""},
      {"xyz", ""},
      {"show", ""},  // a known word is not unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(DidYouMean(c.word, known), c.suggestion);
  }
}

TEST(CliMaskTest, OnOffWordsInAnyCase) {
  // Six spellings each way, in any case. Anything else, the empty text, a prefix or a near word
  // included, is a usage error.
  for (const char* on : {"on", "ON", "Yes", "true", "TRUE", "1"}) EXPECT_TRUE(ParseOnOff(on, "--x")) << on;
  for (const char* off : {"off", "Off", "no", "NO", "false", "0"})
    EXPECT_FALSE(ParseOnOff(off, "--x")) << off;
  for (const char* bad : {"", "o", "onn", "2", "y", "enabled"}) {
    EXPECT_THROW(ParseOnOff(bad, "--x"), UsageError) << bad;
  }
}

// A line read from a file of `content` with LineReader: its status and text, in order.
std::vector<std::pair<LineReader::Status, std::string>> ReadAll(const std::string& content) {
  // tmpfile gives a real descriptor for LineReader. The content is flushed and rewound, so reading
  // starts at its first byte.
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  std::fwrite(content.data(), 1, content.size(), file);
  std::fflush(file);
  std::rewind(file);
  LineReader reader(fileno(file));
  std::vector<std::pair<LineReader::Status, std::string>> lines;
  std::string line;
  // Reads until kEnd. After kTooLong, SkipRest drops the rest of that line, so the next call
  // starts at the following line.
  for (LineReader::Status status; (status = reader.Next(&line)) != LineReader::Status::kEnd;) {
    lines.emplace_back(status, line);
    if (status == LineReader::Status::kTooLong) reader.SkipRest();
  }
  std::fclose(file);
  return lines;
}

TEST(CliScriptTest, ReadsLinesUpToTheLimit) {
  using Status = LineReader::Status;
  // A line of exactly kMaxScriptLineBytes is still taken; one byte more makes it kTooLong, with
  // empty text.
  const std::string longest(kMaxScriptLineBytes, 'x');
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::pair<Status, std::string>> lines;
  };
  // A carriage return stays in the line, an empty line is kept, and a last line without a newline
  // is still a line. Bytes past the limit with no newline at all give one kTooLong and then the
  // end.
  const Case cases[] = {
      {"empty", "", {}},
      {"lines",
       "one\n\ntwo\r\nlast",
       {{Status::kLine, "one"}, {Status::kLine, ""}, {Status::kLine, "two\r"}, {Status::kLine, "last"}}},
      {"the longest line", longest + "\nnext\n", {{Status::kLine, longest}, {Status::kLine, "next"}}},
      {"one byte more", longest + "y\nnext\n", {{Status::kTooLong, ""}, {Status::kLine, "next"}}},
      {"far more, no newline", std::string(3 * kMaxScriptLineBytes, '\0'), {{Status::kTooLong, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(c.content), c.lines);
  }
}

// The checks every word the tool takes passes (CheckInput), and what text output shows.
TEST(CliTextTest, RefusesControlCharactersInvalidUtf8AndBlankNames) {
  using namespace std::string_literals;
  // Blanks around a name, the empty word, and a backslash written out as text rather than as a
  // control all pass.
  for (const std::string& good :
       {"Payroll"s, "L\xC3\xB6n"s, " Pay roll "s, "\xF0\x9F\x98\x80"s, ""s, "a\\x00"s}) {
    SCOPED_TRACE(good);
    EXPECT_NO_THROW(CheckInput(good, "ACD"));
  }
  // The third argument lets free text be blank, while a name of blanks only is refused below.
  EXPECT_NO_THROW(CheckInput("   ", "--desc", true)) << "a description may be blank";
  struct Case {
    std::string text;
    std::string message;
  };
  // Positions count bytes from 1: S_QRX_ACD has 9, so the NUL is byte 10. A text over 64 bytes is
  // shown as its first 64, then "...", then its length; 100 x's and the newline make 101 bytes,
  // with the newline at 101.
  const Case bad[] = {
      {"S_QRX_ACD\0x"s, "ACD holds the control character \\x00 (at byte 10 of 'S_QRX_ACD\\x00x')"},
      {"\x01", "ACD holds the control character \\x01"},
      {"a\tb", "ACD holds the control character \\x09"},
      {"a\x7F", "ACD holds the control character \\x7F"},
      {"\xC2\x80", "ACD holds the control character \\u0080"},
      {"\xC2\x9F", "ACD holds the control character \\u009F"},
      {"\xFF", "ACD is not valid UTF-8 (byte \\xFF at byte 1 of '\\xFF')"},
      {"ab\xC3", "ACD is not valid UTF-8 (byte \\xC3 at byte 3"},
      {"\xED\xA0\x80", "ACD is not valid UTF-8 (byte \\xED"},
      {"   ", "ACD is only blanks"},
      {std::string(100, 'x') + "\n", "ACD holds the control character \\x0A (at byte 101 of '" +
                                         std::string(64, 'x') + "...' (101 bytes))"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.message);
    try {
      CheckInput(c.text, "ACD");
      ADD_FAILURE() << "taken";
    } catch (const UsageError& error) {
      // find == 0 checks that the message starts with the expected text, so the shorter entries
      // leave the rest of the message unchecked.
      EXPECT_EQ(std::string(error.what()).find(c.message), 0u) << error.what();
    }
  }
  // Letting a text be blank does not let it hold a control.
  EXPECT_THROW(CheckInput("a\x01", "--desc", true), UsageError)
      << "free text holds no control character either";
}

TEST(CliTextTest, PrintableEscapesWhatIsNotPrintable) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"Payroll", "Payroll"},
      {"L\xC3\xB6n \xF0\x9F\x98\x80", "L\xC3\xB6n \xF0\x9F\x98\x80"},
      {"E\nResult: all", "E\\x0AResult: all"},
      {"a\0b"s, "a\\x00b"},
      {"\x1B[2J\r\x7F", "\\x1B[2J\\x0D\\x7F"},
      {"a\xC2\x85", "a\\u0085"},
      {"\xE2\x80\xAE"
       "evil",
       "\\u202Eevil"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xFF\xC3", "\\xFF\\xC3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(Printable(c.text), c.shown);
  }
}

// Builds one trace line with the given tag and text, the form ReadEvaluation reads.
qx7host::TraceLine Line(const std::string& tag, const std::string& text) {
  qx7host::TraceLine line;
  line.tag = tag;
  line.text = text;
  return line;
}

TEST(CliWhyTest, ReadsAMaskEvaluation) {
  // The lines of one fresh mask query: the ACL trace, the evaluation, then the token.
  const std::vector<qx7host::TraceLine> lines = {
      Line("STDE", "entry SecGetAccessMask"),
      Line("SL05", "SEC_PRIVILEGED_TOKEN - all permissions allowed"),
      Line("SL05", "ACL for type=T PAY.salaries Owner=owner one 2026-12-13-01.00.00 admin the salaries"),
      Line("NSEC_TRACELVL", "Rd                   allowed by default mask"),
      Line("NSEC_TRACELVL", "   Up                denied  by role Temp"),
      Line("NSEC_TRACELVL", "Rd Up                allowed by role Clerk"),
      Line("NSEC_TRACELVL", "No permissions allowed by role Idle"),
      Line("SL05", "Using ACL of type=T PAY.salaries"),
      Line("SL05", "ACD  - Payroll 2026-12-13-01.00.00 admin Payroll department"),
      Line("NSEC_TRACELVL", "Role - Clerk"),
      Line("NSEC_TRACELVL", "  Principal list"),
      Line("NSEC_TRACELVL", "    dave"),
      Line("NSEC_TRACELVL", "   Up                denied  by role Temp"),
      Line("NSEC_TRACELVL", "Rd Up                allowed by role Clerk"),
      Line("SL05", "Rd                   allowed by composite mask"),
      Line("SL05", "User list"),
      Line("NSEC_TRACELVL", "  dave (Principal)"),
      Line("NSEC_TRACELVL", "Role list for ACD Payroll"),
      Line("NSEC_TRACELVL", "  Clerk                          via dave"),
      Line("NSEC_TRACELVL", "  Temp                           via contractors"),
  };
  // The default-mask line sets default_mask, and the other three mask lines after the ACL header
  // are the entries: a deny, a grant and a no-rights line. The steps are the two mask lines after
  // the role's principal list, and the composite comes from the composite-mask line.
  const Evaluation evaluation = ReadEvaluation(lines);
  EXPECT_TRUE(evaluation.acl_found);
  EXPECT_EQ(evaluation.owner, "owner one");
  EXPECT_EQ(evaluation.acl_header, "type=T PAY.salaries");
  EXPECT_EQ(evaluation.default_mask, 0x01u);
  ASSERT_EQ(evaluation.acl_entries.size(), 3u);
  EXPECT_EQ(evaluation.acl_entries[0].kind, MaskLine::Kind::kDeny);
  EXPECT_EQ(evaluation.acl_entries[2].kind, MaskLine::Kind::kNoRights);
  ASSERT_EQ(evaluation.steps.size(), 2u);
  EXPECT_EQ(evaluation.steps[0].source, "Temp");
  EXPECT_EQ(evaluation.steps[0].mask, 0x02u);
  EXPECT_EQ(evaluation.steps[1].kind, MaskLine::Kind::kGrant);
  EXPECT_EQ(evaluation.composite, 0x01u);
  EXPECT_EQ(evaluation.acd, "Payroll");
  ASSERT_EQ(evaluation.roles.size(), 2u);
  EXPECT_EQ(evaluation.roles[1], (std::pair<std::string, std::string>("Temp", "contractors")));
  // The privileged-token line in this trace leaves all_allowed_reason empty.
  EXPECT_TRUE(evaluation.all_allowed_reason.empty());

  // The reason is the text before " - all permissions allowed", and no ACL counts as found.
  const Evaluation no_acl = ReadEvaluation({Line("SL05", "No ACL - all permissions allowed")});
  EXPECT_EQ(no_acl.all_allowed_reason, "No ACL");
  EXPECT_FALSE(no_acl.acl_found);
}

TEST(CliWhyTest, ReadsOwnersAndNamesWholeWhateverTheyHold) {
  // The owner runs to the stamp column; blanks and digits inside it are its own.
  struct OwnerCase {
    const char* header;
    const char* owner;
  };
  // The owner ends where the stamp column starts, even when it holds blanks, digits or something
  // shaped like a date. This holds also when nothing follows the stamp, when the stamp is blank,
  // or when the header ends at the owner.
  const OwnerCase owners[] = {
      {"ACL for type=T PAY.x Owner=CN=Room 101 2026-12-13-01.00.00 admin the salaries", "CN=Room 101"},
      {"ACL for type=T PAY.x Owner=DOM\\desk 12 b 2026-12-13-01.00.00 DOM\\desk 12 b", "DOM\\desk 12 b"},
      {"ACL for type=T PAY.x Owner=CN=A  B 2026-12-13-01.00.00 admin", "CN=A  B"},
      {"ACL for type=T PAY.x Owner=Bay 2026-12 2026-12-13-01.00.00 admin 2026-12-13-02.00.00", "Bay 2026-12"},
      {"ACL for type=T PAY.x Owner=CN=Room 101 2026-12-13-01.00.00", "CN=Room 101"},
      {"ACL for type=T PAY.x Owner=CN=Room 101  admin never stored", "CN=Room 101"},
      {"ACL for type=T PAY.x Owner=CN=Room 101", "CN=Room 101"},
  };
  for (const OwnerCase& c : owners) {
    SCOPED_TRACE(c.header);
    const Evaluation evaluation = ReadEvaluation({Line("SL05", c.header)});
    EXPECT_EQ(evaluation.acl_header, "type=T PAY.x");
    EXPECT_EQ(evaluation.owner, c.owner);
  }

  // A held role: the role in its column of 30, then whatever name it came through.
  struct RoleCase {
    const char* line;
    const char* role;
    const char* via;
  };
  // A "via" inside the name it came through is kept. A role that fills all thirty columns meets "
  // via " with a single blank.
  const RoleCase roles[] = {
      {"  Clerk                          via Room 7 desk", "Clerk", "Room 7 desk"},
      {"  Temp                           via night via 2", "Temp", "night via 2"},
      {"  A role name of thirty letters. via DOM\\x", "A role name of thirty letters.", "DOM\\x"},
      {"  Night Shift 2                  via GRP\\shift 2", "Night Shift 2", "GRP\\shift 2"},
  };
  for (const RoleCase& c : roles) {
    SCOPED_TRACE(c.line);
    const Evaluation evaluation =
        ReadEvaluation({Line("NSEC_TRACELVL", "Role list for ACD Payroll"), Line("NSEC_TRACELVL", c.line)});
    ASSERT_EQ(evaluation.roles.size(), 1u);
    EXPECT_EQ(evaluation.roles[0], (std::pair<std::string, std::string>(c.role, c.via)));
  }
  // Lines of the role section that are not a held role add none.
  const Evaluation none =
      ReadEvaluation({Line("NSEC_TRACELVL", "Role list for ACD Payroll"),
                      Line("NSEC_TRACELVL", "Empty Role list"), Line("NSEC_TRACELVL", "  Clerk via dave")});
  // A line without the column layout adds no role, even when it holds "via".
  EXPECT_TRUE(none.roles.empty());
}

TEST(CliWhyTest, MaskLinesOfEveryKind) {
  struct Case {
    const char* text;
    MaskLine::Kind kind;
    uint32_t mask;
    const char* source;
  };
  // The kind follows the source phrase after "allowed by", and "No permissions" gives mask 0 with
  // the same source rule.
  const Case cases[] = {
      {"            AR AU AD allowed by owner", MaskLine::Kind::kOwner, 0x70, "owner"},
      {"            AR       allowed by template ACL", MaskLine::Kind::kTemplate, 0x10, "template ACL"},
      {"Rd                   allowed by default role access mask", MaskLine::Kind::kDefault, 0x01,
       "default role access mask"},
      {"No permissions allowed by default role access mask", MaskLine::Kind::kDefault, 0,
       "default role access mask"},
      {"Rd Up De Ex AR AU AD allowed by cached mask", MaskLine::Kind::kComposite, 0x7F, "cached mask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<MaskLine> line = ParseMaskLine(c.text);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->kind, c.kind);
    EXPECT_EQ(line->mask, c.mask);
    EXPECT_EQ(line->source, c.source);
  }
  // A section title, a request line and bare letters with no clause after them are not mask lines.
  for (const char* other : {"User list", "Rd access request for default ACD", "Rd Up"}) {
    EXPECT_FALSE(ParseMaskLine(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace qx7cli
