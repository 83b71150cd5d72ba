// The archive text: the writer's layout to the byte, the quick format test, and the reader on
// good, incomplete and hostile texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/seccxhlp.h"
#include "archive/seccxml.h"
#include "host/convert.h"
#include "tests/archive/archive_fixture.h"

namespace qx7sec::testing {
namespace {

using archive::ArchiveRecord;
using qx7host::Fault;
using qx7host::Faults;

constexpr char kGuid[] = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
constexpr char kGuidFP[] = "5D41402ABC4B2A76B9719D911017C592AAAAAAAA";
constexpr char kPsFP[] = "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D";

// Converts UTF-8 to UTF-16. A failed conversion records a non-fatal failure that names the input,
// and `wide` is still returned, so the test goes on.
std::u16string Wide(const std::string& utf8) {
  std::u16string wide;
  EXPECT_TRUE(qx7host::Utf8ToUtf16(utf8, &wide)) << utf8;
  return wide;
}
// A null pointer gives an empty string, so optional fields that the reader left null can still be
// compared against expected text.
std::string Narrow(const char16_t* wide) {
  std::string utf8;
  if (wide != nullptr) {
    EXPECT_TRUE(qx7host::Utf16ToUtf8(wide, &utf8));
  }
  return utf8;
}

// Write and Read call the archive functions with the fixture's thread and process blocks, so each
// test can follow with ExpectLastReport on the same host.
class XmlTest : public ArchiveFilesTest {
 protected:
  // Writes `record` to out.xml; returns the writer's code.
  SEC_RC Write(const ArchiveRecord& record) {
    // If the open fails, that is recorded as a non-fatal failure, and the write is still attempted
    // on the null handle.
    void* file = nullptr;
    EXPECT_EQ(archive::SEC_DiskOpen(WidePath("out.xml").c_str(), archive::kOpenForWriting, &file, nullptr),
              0);
    // The file is closed whatever `rc` is, so Contents("out.xml") sees everything the writer put
    // out before it stopped.
    const SEC_RC rc = archive::SecPutXmlFileData(thread_block(), process_block(), file, record);
    EXPECT_EQ(archive::SEC_DiskClose(file), 0);
    return rc;
  }

  // Reads `archive` (UTF-8) as the import does: the whole text as UTF-16 with its terminator.
  SEC_RC Read(const std::string& archive) {
    // `text_` is a member because `record_.text` points into it. It must stay alive as long as
    // `record_` is read.
    text_ = Wide(archive);
    // The terminator is added here and counted in `text_length`. For example, the text "<" gives a
    // length of 2.
    text_.push_back(u'\0');
    // Clearing the record keeps fields from an earlier Read from passing as results of this one.
    record_ = ArchiveRecord{};
    record_.text = text_.data();
    record_.text_length = static_cast<uint32_t>(text_.size());
    return archive::SecGetXmlFileData(thread_block(), process_block(), record_);
  }

  std::u16string text_;
  ArchiveRecord record_;
};

// Owns the strings that RecordOf points at, so a Values must outlive every record made from it.
struct Values {
  std::u16string file_name, server, fads_name, description, ps_length;
  std::string ps;
};

// The record only borrows. The wide fields point into `v`, and the guid, both fps and ps use their
// `narrow` members, with the guid values taken from the fixed constants.
ArchiveRecord RecordOf(const Values& v) {
  ArchiveRecord r;
  r.file_name = v.file_name.c_str();
  r.server = v.server.c_str();
  r.guid_fp.narrow = kGuidFP;
  r.guid.narrow = kGuid;
  r.fads_name = v.fads_name.c_str();
  r.description = v.description.c_str();
  r.ps_length = v.ps_length.c_str();
  r.ps_fp.narrow = kPsFP;
  r.ps.narrow = v.ps.c_str();
  return r;
}

TEST_F(XmlTest, TheWriterLaysOutEveryLine) {
  // The ps length is given as text and matches the data: "FADS1.0 abcd" is 12 characters, and
  // later "FADS1.0 " is 8.
  const Values all{u"C:\\data\\pay.fads", u"SRV1", u"PAY.SAL", u"Salaries", u"12", "FADS1.0 abcd"};
  ASSERT_EQ(Write(RecordOf(all)), 0);
  EXPECT_EQ(
      Contents("out.xml"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<archive-data version=\"1.0\">\r\n"
      "  <file-name>\r\n"
      "    <![CDATA[C:\\data\\pay.fads]]>\r\n"
      "  </file-name>\r\n"
      "  <server>SRV1</server>\r\n"
      "  <guid "
      "fp=\"5D41402ABC4B2A76B9719D911017C592AAAAAAAA\">{0F8FAD5B-D9CB-469F-A165-70867728950E}</guid>\r\n"
      "  <fads version=\"1.0\" name=\"PAY.SAL\">\r\n"
      "    <description>\r\n"
      "      <![CDATA[Salaries]]>\r\n"
      "    </description>\r\n"
      "    <ps len=\"12\" fp=\"AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D\">\r\n"
      "      <![CDATA[FADS1.0 abcd]]>\r\n"
      "    </ps>\r\n"
      "  </fads>\r\n"
      "</archive-data>\r\n");

  // Empty file name, server and description leave out their elements entirely, not as empty
  // elements, while guid, fads and ps are always written.
  const Values bare{u"", u"", u"PAY.SAL", u"", u"8", "FADS1.0 "};
  ASSERT_EQ(Write(RecordOf(bare)), 0);
  EXPECT_EQ(
      Contents("out.xml"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<archive-data version=\"1.0\">\r\n"
      "  <guid "
      "fp=\"5D41402ABC4B2A76B9719D911017C592AAAAAAAA\">{0F8FAD5B-D9CB-469F-A165-70867728950E}</guid>\r\n"
      "  <fads version=\"1.0\" name=\"PAY.SAL\">\r\n"
      "    <ps len=\"8\" fp=\"AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D\">\r\n"
      "      <![CDATA[FADS1.0 ]]>\r\n"
      "    </ps>\r\n"
      "  </fads>\r\n"
      "</archive-data>\r\n");
}

// What the writer writes, the reader gives back: long and non-ASCII values whole, empty optional
// values as empty strings.
TEST_F(XmlTest, WhatIsWrittenReadsBack) {
  // The long cases use 250 and 255 characters. The description ends in "]x" to show that a lone
  // bracket inside CDATA survives. In the second case, "10" counts the 8 bytes of "FADS1.0 " plus
  // the two escaped bytes.
  const Values cases[] = {
      {std::u16string(250, u'f'), std::u16string(255, u's'), u"PAYROLL.SALARIES",
       Wide(std::string(20, 'x') + "]x"), u"12", "FADS1.0 abcd"},
      {u"/tmp/Gehälter.fads", u"Zürich", u"PAY.GEHÄLTER", Wide("Gehälter und Löhne, 40 Zeichen ÄÖÜäöüß€€€"),
       u"10", "FADS1.0 \xC3\xA4"},
      {u"", u"", u"PAY.SAL", u"", u"8", "FADS1.0 "},
  };
  for (const Values& v : cases) {
    SCOPED_TRACE(Narrow(v.fads_name.c_str()));
    ASSERT_EQ(Write(RecordOf(v)), 0);
    ASSERT_EQ(Read(Contents("out.xml")), 0);
    EXPECT_EQ(record_.file_name, v.file_name);
    EXPECT_EQ(record_.server, v.server);
    // The reader gives guid and fps back as wide strings, while the writer took them narrow.
    // Narrow brings them back to compare with the constants.
    EXPECT_EQ(Narrow(record_.guid.wide), kGuid);
    EXPECT_EQ(Narrow(record_.guid_fp.wide), kGuidFP);
    EXPECT_EQ(record_.fads_name, v.fads_name);
    EXPECT_EQ(record_.description, v.description);
    EXPECT_EQ(record_.ps_length, v.ps_length);
    EXPECT_EQ(Narrow(record_.ps_fp.wide), kPsFP);
    ASSERT_NE(record_.ps.wide, nullptr);
    // Only the first 8 characters of the ps data are compared.
    EXPECT_EQ(std::u16string(record_.ps.wide).substr(0, 8), u"FADS1.0 ");
  }
}

TEST_F(XmlTest, AFailedWriteIsTheWritersFailure) {
  const Values all{u"f", u"s", u"PAY.SAL", u"d", u"8", "FADS1.0 "};
  // For each value 1, 4 and 9 of `nth`, a fault is armed on the environment's write-file slot.
  // Whichever write it hits, the writer returns SECERR_IOERROR and reports SEC_DiskWrite as the
  // failing callee.
  for (uint64_t nth : {1u, 4u, 9u}) {
    Faults::Arm(Fault{QX7_VEC_ENV, ENV_SLOT_WRITE_FILE, nth, 5});
    EXPECT_EQ(Write(RecordOf(all)), SECERR_IOERROR) << "write " << nth;
    ExpectLastReport(SEC_CLASS_CALLEE, SECERR_IOERROR, "SEC_DiskWrite", "SecPutXmlFileData");
    // Disarms before the next round, so each round has only its own fault.
    Faults::Reset();
  }
  // A failing wide-to-narrow conversion passes its own code, 4031, through unchanged, both as the
  // result and in the report.
  Faults::Arm(Fault{QX7_VEC_ENV, ENV_SLOT_WCHAR_TO_CHAR, 1, 4031});
  EXPECT_EQ(Write(RecordOf(all)), 4031);
  ExpectLastReport(SEC_CLASS_CALLEE, 4031, "ENVX_WCHAR_TO_CHAR_DB", "SecPutXmlFileData");
}

TEST_F(XmlTest, TheFormatTestLooksForTheDeclarationAndTheArchive) {
  struct Case {
    std::string bytes;
    SEC_RC expected;
  };
  // Only texts that begin exactly with lower-case "<?xml" and later hold "archive-data" pass. A
  // leading space, upper case, a bare "<archive", a cut declaration and an empty text are refused.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><archive-data", 0},
      {"<?xml archive-data", 0},
      {" <?xml archive-data", SECERR_INVALID_FORMAT},
      {"<?XML archive-data", SECERR_INVALID_FORMAT},
      {"<?xml version=\"1.0\"?><archive", SECERR_INVALID_FORMAT},
      {"<?xm", SECERR_INVALID_FORMAT},
      {"", SECERR_INVALID_FORMAT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(archive::SecCheckXmlFileData(thread_block(), process_block(), c.bytes.data(),
                                           static_cast<uint32_t>(c.bytes.size())),
              c.expected)
        << c.bytes;
  }
  // Only the last case's report is checked: the empty text, reported as a result with no message.
  ExpectLastReport(SEC_CLASS_RESULT, SECERR_INVALID_FORMAT, "", "SecCheckXmlFileData");
}

// `archive_version` and `fads` are pasted raw inside their start tags, and `guid` and `ps` as
// whole lines. An empty argument leaves that part out, which is how the cases below remove one
// piece each.
std::string Archive(const std::string& archive_version, const std::string& guid, const std::string& fads,
                    const std::string& ps) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<archive-data" + archive_version + ">\r\n" + guid +
         "  <fads" + fads + ">\r\n" + ps + "  </fads>\r\n</archive-data>\r\n";
}

const std::string kGoodGuid = "  <guid fp=\"AB\">{G}</guid>\r\n";
const std::string kGoodFads = " version=\"1.0\" name=\"PAY.SAL\"";
const std::string kGoodPs = "    <ps len=\"8\" fp=\"CD\">\r\n      <![CDATA[FADS1.0 ]]>\r\n    </ps>\r\n";

TEST_F(XmlTest, TheReaderNamesWhatIsMissingOrUnsupported) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // In "no ps fp" the ps element is never closed, yet the message names the attribute. The missing
  // fp is found before the missing end.
  const Case cases[] = {
      {"no guid", Archive(" version=\"1.0\"", "", kGoodFads, kGoodPs), "Missing element"},
      {"a ps without data",
       Archive(" version=\"1.0\"", kGoodGuid, kGoodFads, "    <ps len=\"8\" fp=\"CD\"></ps>\r\n"),
       "Missing element"},
      {"no ps", Archive(" version=\"1.0\"", kGoodGuid, kGoodFads, ""), "Missing element"},
      {"no archive version", Archive("", kGoodGuid, kGoodFads, kGoodPs), "Missing archive-data attribute"},
      {"no fads name", Archive(" version=\"1.0\"", kGoodGuid, " version=\"1.0\"", kGoodPs),
       "Missing fads attribute"},
      {"no fads version", Archive(" version=\"1.0\"", kGoodGuid, " name=\"PAY.SAL\"", kGoodPs),
       "Missing fads attribute"},
      {"no ps fp",
       Archive(" version=\"1.0\"", kGoodGuid, kGoodFads, "    <ps len=\"8\">\r\n      <![CDATA[FADS1.0 ]]>"),
       "Missing ps attribute"},
      {"archive version 1.1", Archive(" version=\"1.1\"", kGoodGuid, kGoodFads, kGoodPs),
       "Unsupported file version"},
      {"fads version 2.0", Archive(" version=\"1.0\"", kGoodGuid, " version=\"2.0\" name=\"P.N\"", kGoodPs),
       "Unsupported FADS version"},
      {"cut after the declaration", "<?xml version=\"1.0\"?>", "Missing element"},
      {"a lone bracket", "<", "Missing element"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.text), SECERR_INVALID_FORMAT) << c.name;
    // Every refusal is reported as the reader's own error, with a message that names what is
    // missing or unsupported.
    ExpectLastReport(SEC_CLASS_OWN, SECERR_INVALID_FORMAT, c.message, "SecGetXmlFileData");
  }
}

TEST_F(XmlTest, TheReaderTakesTheFirstOfEachElementAndCDataWhole) {
  // The first guid has no fp, and a second guid with one sits inside fads. The description's CDATA
  // starts with space, tab, CR LF and space, and holds a lone "]".
  const std::string text =
      "<?xml version=\"1.0\"?>\r\n<archive-data version=\"1.0\">\r\n"
      "  <guid>{FIRST}</guid>\r\n"
      "  <fads version=\"1.0\" name=\"P.N\">\r\n"
      "  <guid fp=\"XX\">{SECOND}</guid>\r\n"
      "    <description>\r\n      <![CDATA[ \t\r\n a ] b ]]>\r\n    </description>\r\n" +
      kGoodPs + "  </fads>\r\n</archive-data>\r\n";
  ASSERT_EQ(Read(text), 0);
  EXPECT_EQ(Narrow(record_.guid.wide), "{FIRST}");
  // The reader keeps the first guid and does not fill its fp from the later one.
  EXPECT_EQ(record_.guid_fp.wide, nullptr) << "the first guid has no fp";
  EXPECT_EQ(Narrow(record_.description), "a ] b ") << "leading white space dropped, a single ] kept";
}

// Hostile texts end in a clear failure; nothing is read or written outside the text (the
// sanitizer builds see to that). A cut text reads once it reaches the start of the ps data: how
// much data follows is the import's question.
TEST_F(XmlTest, HostileTextsAreRefused) {
  const std::string good = Archive(" version=\"1.0\"", kGoodGuid, kGoodFads, kGoodPs);
  // "<![CDATA[" is 9 characters, so `data` is the index of the F that starts the ps data.
  const size_t data = good.find("<![CDATA[FADS") + 9;
  // Every proper prefix is tried, from one character up to one short of the whole text. Only
  // prefixes that reach `data` read successfully.
  for (size_t cut = 1; cut < good.size(); ++cut) {
    EXPECT_EQ(Read(good.substr(0, cut)), cut >= data ? 0 : SECERR_INVALID_FORMAT) << cut;
  }
  const std::string hostile[] = {
      std::string("<?xml\0archive-data", 18),
      "<?xml <<<<<<<<<<<<<<<<<",
      "<?xml <![CDATA[ ]] <![CDATA[",
      "<?xml \"\"\"\"\"=====/////>>>>>",
      Archive(" version=\"1.0", kGoodGuid, kGoodFads, kGoodPs),
  };
  for (const std::string& text : hostile) EXPECT_EQ(Read(text), SECERR_INVALID_FORMAT) << text;
}

}  // namespace
}  // namespace qx7sec::testing
