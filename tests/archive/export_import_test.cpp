// Export and import of a FADS, and the archive's descriptive values: the round trip of tables,
// columns and their ACLs, the fingerprints and what each refuses, hostile archives, the access
// each needs, and a failed import that changes nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "component/wide_text.h"
#include "host/arena.h"
#include "host/convert.h"
#include "tests/archive/forged_archive.h"
#include "tests/fads/fads_steps.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;

constexpr char kGuid[] = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
constexpr char16_t kPassword[] = u"s3cret";
constexpr uint8_t kNoACL = 1;
constexpr uint8_t kOwnACL = 3;

class ExportImportTest : public FadsTest {
 protected:
  void SetUp() override {
    FadsTest::SetUp();
    if (HasFatalFailure()) return;
    char pattern[] = "/tmp/qx7exim.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    FadsTest::TearDown();
  }

  std::u16string File(const std::string& name) const {
    std::u16string wide;
    EXPECT_TRUE(qx7host::Utf8ToUtf16(folder_ + "/" + name, &wide));
    return wide;
  }
  std::string Contents(const std::string& name) const {
    std::ifstream in(folder_ + "/" + name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  void Put(const std::string& name, const std::string& bytes) const {
    std::ofstream(folder_ + "/" + name, std::ios::binary) << bytes;
  }

  static SEC_FADSInfo Info(std::u16string_view fads_name = u"", const char* guid = kGuid) {
    SEC_FADSInfo info{};
    info.Length = sizeof info;
    PutWide(info.FADSName, fads_name);
    std::memcpy(info.GUID, guid, std::min(std::strlen(guid), sizeof info.GUID - 1));
    return info;
  }

  SEC_RC Export(SEC_Token token, std::u16string_view fads_name, const std::string& file,
                const char16_t* password = kPassword) {
    SEC_FADSInfo info = Info(fads_name);
    PutWide(info.SourceFile, u"/data/payroll.fads");
    PutWide(info.Server, u"SRV1");
    return Entry<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(token, &info, File(file).c_str(), password);
  }
  SEC_RC Import(SEC_Token token, std::u16string_view fads_name, const std::string& file,
                const char16_t* password = kPassword, SEC_FADSInfo* out = nullptr) {
    SEC_FADSInfo info = Info(fads_name, "");
    const SEC_RC rc =
        Entry<SecImportFADSFn>(SEC_SLOT_SecImportFADS)(token, &info, File(file).c_str(), password);
    if (out != nullptr) *out = info;
    return rc;
  }
  SEC_RC GetInfo(const std::string& file, SEC_FADSInfo* out) {
    *out = Info(u"", "");
    return Entry<SecGetFADSInfoFn>(SEC_SLOT_SecGetFADSInfo)(out, File(file).c_str());
  }

  // The stored FADS string of PAY.`name`: tables, columns and ACLs, without the keys.
  std::u16string Stored(std::u16string_view name) {
    DSSObjectBlock block{};
    block.type = '*';
    PutWide(block.prefix, kPrefix);
    PutWide(block.name, name);
    RDB_MEM_HANDLE heap = nullptr;
    std::u16string data;
    if (Directory<DSS_GetObjFn>(DSS_SLOT_GET_OBJ)(&block, &heap) == 0)
      data.assign(block.data, block.data_length);
    qx7host::DeleteHeap(heap);
    return data;
  }

  // PAY.F1: a table default ACL, the table `table` with its own ACL (Clerk may read), and its
  // column `column` with its own ACL (Clerk denied, Boss may read), stored by the administrator.
  void StorePayroll(std::u16string_view table = u"salaries", std::u16string_view column = u"amount") {
    MakePayrollACD();
    const SEC_Handle fads = OpenNewFADS(admin_);
    ASSERT_EQ(SetTableDefault(fads, 2), 0);
    const std::u16string t(table), c(column);
    auto entry = [&](auto fn, int slot, auto... args) { return Entry<decltype(fn)>(slot)(args...); };
    ASSERT_EQ(entry(SecCreateFADSTableFn{}, SEC_SLOT_SecCreateFADSTable, fads, t.c_str(), kOwnACL), 0);
    SEC_Handle acl = 0;
    ASSERT_EQ(entry(SecOpenFADSTableACLFn{}, SEC_SLOT_SecOpenFADSTableACL, fads, t.c_str(), &acl), 0);
    PutEntries(acl, {{{u"Clerk", SEC_ACCESS_READ}}, {}, 0});
    ASSERT_EQ(CloseHandle(acl), 0);
    ASSERT_EQ(entry(SecCreateFADSTableColumnFn{}, SEC_SLOT_SecCreateFADSTableColumn, fads, t.c_str(),
                    c.c_str(), kOwnACL),
              0);
    ASSERT_EQ(entry(SecOpenFADSTableColumnACLFn{}, SEC_SLOT_SecOpenFADSTableColumnACL, fads, t.c_str(),
                    c.c_str(), &acl),
              0);
    PutEntries(acl, {{{u"Boss", SEC_ACCESS_READ}}, {{u"Clerk", SEC_ACCESS_READ}}, 0});
    ASSERT_EQ(CloseHandle(acl), 0);
    ASSERT_EQ(entry(SecCreateFADSTableFn{}, SEC_SLOT_SecCreateFADSTable, fads, u"open", kNoACL), 0);
    SEC_FADSData record = FADSRecord(kPrefix, u"F1", u"Payroll tables");
    ASSERT_EQ(UpdateFADS(fads, &record), 0);
    ASSERT_EQ(CloseHandle(fads), 0);
    GiveClerk(u"F1", SEC_ACCESS_READ);
  }

  std::string folder_;
};

TEST_F(ExportImportTest, AnImportRecreatesTheFADSOwnedByTheImporter) {
  StorePayroll();
  ASSERT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), 0);
  const std::string archive = Contents("f1.xml");
  EXPECT_NE(archive.find("<fads version=\"1.0\" name=\"PAY.F1\">"), std::string::npos);
  struct stat info;
  ASSERT_EQ(stat((folder_ + "/f1.xml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the archive holds the FADS's definitions";

  const SEC_Token boss = CreateToken(u"DOM\\boss");
  SEC_FADSInfo out{};
  ASSERT_EQ(Import(boss, u"PAY.F2", "f1.xml", kPassword, &out), 0);
  EXPECT_EQ(Stored(u"F2"), Stored(u"F1")) << "the same tables, columns and ACLs";
  EXPECT_EQ(std::u16string(out.SourceFile), u"/data/payroll.fads");
  EXPECT_EQ(std::u16string(out.Server), u"SRV1");
  EXPECT_STREQ(out.GUID, kGuid);

  SEC_ACLData acl = ACLRecord('*', kPrefix, u"F2");
  ASSERT_EQ(CloseHandle(OpenStoredACL(admin_, &acl)), 0);
  EXPECT_EQ(std::u16string(acl.Owner), u"DOM\\boss") << "the importer owns the new FADS";
  SEC_FADSData stored = FADSRecord(kPrefix, u"F2");
  ASSERT_EQ(GetFADS(admin_, &stored), 0);
  EXPECT_EQ(std::u16string(stored.UpdatedBy), u"boss") << "the importer's short name";
  EXPECT_EQ(std::u16string(stored.Description), u"") << "no fingerprint covers the archive's description";
}

TEST_F(ExportImportTest, NonAsciiNamesRoundTrip) {
  StorePayroll(u"Gehälter", u"Höhe€");
  ASSERT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), 0);
  ASSERT_EQ(Import(admin_, u"PAY.F2", "f1.xml"), 0);
  EXPECT_EQ(Stored(u"F2"), Stored(u"F1"));
}

// Verifying without a name fills the descriptor and stores nothing; info needs no password and
// checks no fingerprint.
TEST_F(ExportImportTest, VerifyingAndInfoStoreNothing) {
  StorePayroll();
  ASSERT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), 0);
  SEC_FADSInfo out{};
  ASSERT_EQ(Import(admin_, u"", "f1.xml", kPassword, &out), 0);
  EXPECT_STREQ(out.GUID, kGuid);
  EXPECT_EQ(std::u16string(out.Server), u"SRV1");
  EXPECT_FALSE(StoredObject(kPrefix, u"F2"));

  ASSERT_EQ(GetInfo("f1.xml", &out), 0);
  EXPECT_EQ(std::u16string(out.FADSName), u"PAY.F1");
  EXPECT_EQ(std::u16string(out.SourceFile), u"/data/payroll.fads");
  EXPECT_STREQ(out.GUID, kGuid);
}

// The two fingerprints tell a wrong password from an altered archive; info reads both altered
// archives all the same.
TEST_F(ExportImportTest, FingerprintsRefuseWrongPasswordsAndAlteredArchives) {
  StorePayroll();
  ASSERT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), 0);
  const std::string archive = Contents("f1.xml");
  std::string ps_changed = archive;
  const size_t data = ps_changed.find("<![CDATA[FADS1.0 ") + 20;
  ps_changed[data] = ps_changed[data] == 'x' ? 'y' : 'x';
  Put("ps.xml", ps_changed);
  std::string guid_changed = archive;
  guid_changed[guid_changed.find("{0F8FAD5B") + 1] = '1';
  Put("guid.xml", guid_changed);

  struct Case {
    const char* file;
    const char16_t* password;
    int16_t code;
    const char* message;
  };
  const Case cases[] = {
      {"f1.xml", u"wrong", SECERR_INVALID_PASSWORD, "Incorrect password"},
      {"ps.xml", kPassword, SECERR_INVALID_FORMAT, "PS corrupted"},
      {"guid.xml", kPassword, SECERR_INVALID_FORMAT, "GUID corrupted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Import(admin_, u"PAY.F2", c.file, c.password), c.code) << c.file;
    ExpectLastReport(SEC_CLASS_OWN, c.code, c.message, "SecImportFADS");
    EXPECT_FALSE(StoredObject(kPrefix, u"F2")) << c.file;
    SEC_FADSInfo out{};
    EXPECT_EQ(GetInfo(c.file, &out), 0) << c.file;
  }
}

TEST_F(ExportImportTest, HostileArchivesFailClearly) {
  StorePayroll();
  ASSERT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), 0);
  const std::string archive = Contents("f1.xml");
  const size_t len = archive.find("len=\"") + 5;
  const size_t len_end = archive.find('"', len);
  auto with_len = [&](const std::string& value) {
    return archive.substr(0, len) + value + archive.substr(len_end);
  };
  const size_t data = archive.find("<![CDATA[FADS1.0 ") + 9;
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t outcome_class;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", SEC_CLASS_CALLEE, "SecIntProcessImportFile"},
      {"len 0", with_len("0"), SEC_CLASS_OWN, "PS length invalid"},
      {"len past the data", with_len("99999999"), SEC_CLASS_OWN, "PS length invalid"},
      {"len not a number", with_len("12a"), SEC_CLASS_OWN, "PS length invalid"},
      {"len past 32 bits", with_len("99999999999"), SEC_CLASS_OWN, "PS length invalid"},
      {"cut in the data", archive.substr(0, data + 10), SEC_CLASS_OWN, "PS length invalid"},
      {"not an archive", "<?xml version=\"1.0\"?><html/>", SEC_CLASS_CALLEE, "SecIntProcessImportFile"},
      {"no ]]>", archive.substr(0, archive.find("]]>", data)), SEC_CLASS_OWN, "PS length invalid"},
  };
  for (const Case& c : cases) {
    Put("bad.xml", c.bytes);
    EXPECT_NE(Import(admin_, u"PAY.F2", "bad.xml"), 0) << c.name;
    const auto reports = host().Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().outcome_class, c.outcome_class) << c.name;
    EXPECT_EQ(reports.back().message, c.message) << c.name;
    EXPECT_FALSE(StoredObject(kPrefix, u"F2")) << c.name;
  }
  // Bytes that are not UTF-8, and a NUL inside, end in a clear failure too.
  for (const std::string& bytes : {archive.substr(0, data) + "\xFF\xFE" + archive.substr(data),
                                   archive.substr(0, 60) + std::string(1, '\0') + archive.substr(60)}) {
    Put("bad.xml", bytes);
    EXPECT_NE(Import(admin_, u"PAY.F2", "bad.xml"), 0);
    EXPECT_FALSE(StoredObject(kPrefix, u"F2"));
  }
}

// A failure in the step that stores leaves the FADS it would replace, and that FADS's ACL, as
// they were.
TEST_F(ExportImportTest, AFailedImportLeavesTheFADSItWouldReplace) {
  StorePayroll();
  ASSERT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), 0);
  const SEC_Handle fads = OpenNewFADS(admin_);
  SEC_FADSData record = FADSRecord(kPrefix, u"F1", u"emptied");
  ASSERT_EQ(UpdateFADS(fads, &record), 0);  // F1 is now an empty FADS
  ASSERT_EQ(CloseHandle(fads), 0);
  const std::u16string before = Stored(u"F1");
  SEC_ACLData acl_before = ACLRecord('*', kPrefix, u"F1");
  ASSERT_EQ(GetACL(admin_, &acl_before), 0);

  Faults::Arm(Fault{QX7_VEC_DIRECTORY, DSS_SLOT_APPLY, 1, 42});
  EXPECT_NE(Import(admin_, u"PAY.F1", "f1.xml"), 0);
  Faults::Reset();
  EXPECT_EQ(Stored(u"F1"), before);
  SEC_ACLData acl_after = ACLRecord('*', kPrefix, u"F1");
  ASSERT_EQ(GetACL(admin_, &acl_after), 0);
  EXPECT_EQ(std::u16string(acl_after.Owner), std::u16string(acl_before.Owner));
  EXPECT_STREQ(acl_after.UpdateTimestamp, acl_before.UpdateTimestamp);

  ASSERT_EQ(Import(admin_, u"PAY.F1", "f1.xml"), 0) << "the import itself was sound";
  EXPECT_NE(Stored(u"F1"), before);
}

// A failed export leaves no partial archive and never destroys one of that name.
TEST_F(ExportImportTest, AFailedExportLeavesTheArchiveOfThatName) {
  StorePayroll();
  Put("f1.xml", "an older archive");
  Faults::Arm(Fault{QX7_VEC_ENV, ENV_SLOT_WRITE_FILE, 3, 5});
  EXPECT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), SECERR_IOERROR);
  Faults::Reset();
  EXPECT_EQ(Contents("f1.xml"), "an older archive");
  EXPECT_EQ(Export(admin_, u"PAY.NONE", "f1.xml"), SECERR_NOT_FOUND);
  EXPECT_EQ(Contents("f1.xml"), "an older archive");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left";
}

// With access security on, export needs Rd on the FADS and import Up on it (or on type '+'
// for a new one); the privileged token may do both.
TEST_F(ExportImportTest, ExportAndImportNeedTheRightsOfOpeningAndUpdating) {
  StorePayroll();
  ASSERT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), 0);
  SetSwitches(true, false);
  const SEC_Token mallory = CreateToken(u"DOM\\mallory");
  EXPECT_EQ(Export(mallory, u"PAY.F1", "m.xml"), SECERR_ACCESS_DENIED);
  EXPECT_EQ(Import(mallory, u"PAY.F1", "f1.xml"), SECERR_ACCESS_DENIED);
  const SEC_Token clerk = CreateToken(u"DOM\\clerk");
  EXPECT_EQ(Export(clerk, u"PAY.F1", "c.xml"), 0) << "Clerk may read F1";
  EXPECT_EQ(Import(clerk, u"PAY.F1", "f1.xml"), SECERR_ACCESS_DENIED) << "but not update it";
  EXPECT_EQ(Export(SEC_PRIVILEGED_TOKEN, u"PAY.F1", "p.xml"), 0);
  EXPECT_EQ(Import(SEC_PRIVILEGED_TOKEN, u"PAY.F1", "f1.xml"), 0);
}

TEST_F(ExportImportTest, ArgumentsAreCheckedInOrder) {
  StorePayroll();
  const std::u16string file = File("x.xml");
  auto exporting = [&](SEC_FADSInfo* info, const char16_t* name, const char16_t* password) {
    return Entry<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(admin_, info, name, password);
  };
  struct Case {
    const char* label;
    SEC_FADSInfo info;
    bool null_info, null_file, null_password;
    const char16_t* password;
    int16_t code;
    const char* message;
  };
  SEC_FADSInfo bad_length = Info(u"PAY.F1");
  bad_length.Length = 1100;
  const Case cases[] = {
      {"null info", Info(u"PAY.F1"), true, false, false, kPassword, SECERR_INVALID_PARM,
       "null SEC_FADSInfo invalid"},
      {"length", bad_length, false, false, false, kPassword, SECERR_INVALID_PARM,
       "Invalid SEC_FADSInfo structure"},
      {"null file", Info(u"PAY.F1"), false, true, true, nullptr, SECERR_INVALID_PARM,
       "null FileName invalid"},
      {"null password", Info(u"PAY.F1"), false, false, true, nullptr, SECERR_INVALID_PARM,
       "null Password invalid"},
      {"no GUID", Info(u"PAY.F1", ""), false, false, false, u"", SECERR_INVALID_PARM, "Missing GUID"},
      {"GUID 37", Info(u"PAY.F1", "{0F8FAD5B-D9CB-469F-A165-70867728950}"), false, false, false, kPassword,
       SECERR_INVALID_PARM, "GUID invalid length"},
      {"no name", Info(u""), false, false, false, kPassword, SECERR_INVALID_NAME, "Missing FADS name"},
      {"no dot", Info(u"PAYF1"), false, false, false, kPassword, SECERR_INVALID_PREFIX, "Missing prefix"},
      {"empty password", Info(u"PAY.F1"), false, false, false, u"", SECERR_INVALID_PARM,
       "Zero length password"},
  };
  for (Case c : cases) {
    EXPECT_EQ(exporting(c.null_info ? nullptr : &c.info, c.null_file ? nullptr : file.c_str(),
                        c.null_password ? nullptr : c.password),
              c.code)
        << c.label;
    ExpectLastReport(SEC_CLASS_OWN, c.code, c.message, "SecExportFADS");
  }
  SEC_FADSInfo info = Info(u"PAYF1", "");
  EXPECT_EQ(Entry<SecImportFADSFn>(SEC_SLOT_SecImportFADS)(admin_, &info, file.c_str(), u""),
            SECERR_INVALID_PARM)
      << "the password is checked before the name";
  ExpectLastReport(SEC_CLASS_OWN, SECERR_INVALID_PARM, "Zero length password", "SecImportFADS");
  EXPECT_EQ(Entry<SecImportFADSFn>(SEC_SLOT_SecImportFADS)(admin_, &info, file.c_str(), kPassword),
            SECERR_INVALID_PREFIX);
  EXPECT_EQ(Entry<SecGetFADSInfoFn>(SEC_SLOT_SecGetFADSInfo)(&info, nullptr), SECERR_INVALID_PARM);
  ExpectLastReport(SEC_CLASS_OWN, SECERR_INVALID_PARM, "null FileName invalid", "SecGetFADSInfo");
}

// Values the archive can't carry unescaped are refused before a file is written.
TEST_F(ExportImportTest, ValuesThatWouldBreakTheArchiveAreRefused) {
  StorePayroll();
  SEC_FADSInfo info = Info(u"PAY.F1", "{0F8FAD5B-D9CB-469F-A165-7086772895<}");
  EXPECT_EQ(Entry<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(admin_, &info, File("x.xml").c_str(), kPassword),
            SECERR_INVALID_PARM);
  info = Info(u"PAY.F1");
  PutWide(info.SourceFile, u"a]]>b");
  EXPECT_EQ(Entry<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(admin_, &info, File("x.xml").c_str(), kPassword),
            SECERR_INVALID_PARM);
  info = Info(u"PAY.F1");
  PutWide(info.Server, u"<srv>");
  EXPECT_EQ(Entry<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(admin_, &info, File("x.xml").c_str(), kPassword),
            SECERR_INVALID_PARM);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/x.xml"));
}

// A value cut to its field keeps whole characters: half of a surrogate pair would hand the caller
// text that no conversion takes, and would leave an imported FADS that no export could write.
TEST_F(ExportImportTest, ValuesCutToTheirFieldKeepWholeCharacters) {
  StorePayroll();
  ASSERT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), 0);
  std::string archive = Contents("f1.xml");
  const std::string smile = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  // The descriptive values are outside the fingerprints: the archive still verifies.
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = archive.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    archive.replace(at, from.size(), to);
  };
  replace("Payroll tables", std::string(39, 'd') + smile);
  replace("/data/payroll.fads", std::string(249, 's') + smile);
  replace(">SRV1<", ">" + std::string(254, 'x') + smile + "<");
  replace("name=\"PAY.F1\"", "name=\"" + std::string(20, 'A') + smile + "\"");
  Put("long.xml", archive);

  SEC_FADSInfo info{};
  ASSERT_EQ(GetInfo("long.xml", &info), 0);
  ASSERT_EQ(Import(admin_, u"PAY.F2", "long.xml"), 0);
  SEC_FADSData stored = FADSRecord(kPrefix, u"F2");
  ASSERT_EQ(GetFADS(admin_, &stored), 0);
  struct Case {
    const char* label;
    std::u16string_view value;
    std::u16string expected;
  };
  const Case cases[] = {
      {"source file", FieldView(info.SourceFile), std::u16string(249, u's')},
      {"server", FieldView(info.Server), std::u16string(254, u'x')},
      {"FADS name", FieldView(info.FADSName), std::u16string(20, u'A')},
      {"description, never stored", FieldView(stored.Description), u""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, c.expected) << c.label;
  EXPECT_EQ(Export(admin_, u"PAY.F2", "f2.xml"), 0) << "the imported FADS goes out again";
}

// Whether the blocks that closed heaps left for the next ones hold `secret`: a fresh heap takes
// them all, a quarter block at a time, reads each block whole and clears it, so that the next
// look sees only what was left since.
bool SpareBlocksHold(std::string_view secret) {
  constexpr std::size_t kQuarter = 16 * 1024;
  QX7Heap heap = qx7host::NewHeap();
  bool found = false;
  // More than the 8 MiB of blocks that are kept.
  for (int block = 0; block < 160 && !found; ++block) {
    char* quarters[4];
    for (char*& q : quarters) q = static_cast<char*>(heap->Allocate(kQuarter));
    const bool whole = quarters[1] == quarters[0] + kQuarter && quarters[2] == quarters[1] + kQuarter &&
                       quarters[3] == quarters[2] + kQuarter;
    if (whole) {
      found = std::string_view(quarters[0], 4 * kQuarter).find(secret) != std::string_view::npos;
    } else {
      for (char* q : quarters)
        found = found || std::string_view(q, kQuarter).find(secret) != std::string_view::npos;
    }
    for (char* q : quarters) std::memset(q, 0, kQuarter);
  }
  qx7host::DeleteHeap(heap);
  return found;
}

// No heap keeps the password after an export or import: a closed heap gives its blocks, as they
// are, to the next heaps the process opens.
TEST_F(ExportImportTest, NoHeapKeepsThePassword) {
  StorePayroll();
  constexpr char16_t kMarked[] = u"pw-7c1e9a4d-kept-nowhere";
  const std::string marked = "pw-7c1e9a4d-kept-nowhere";
  ASSERT_EQ(Export(admin_, u"PAY.F1", "other.xml"), 0);
  struct Case {
    const char* label;
    std::function<SEC_RC()> run;
    SEC_RC code;
  };
  const Case cases[] = {
      {"export", [&] { return Export(admin_, u"PAY.F1", "f1.xml", kMarked); }, 0},
      {"verify", [&] { return Import(admin_, u"", "f1.xml", kMarked); }, 0},
      {"import", [&] { return Import(admin_, u"PAY.F2", "f1.xml", kMarked); }, 0},
      {"wrong password", [&] { return Import(admin_, u"PAY.F3", "other.xml", kMarked); },
       SECERR_INVALID_PASSWORD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.code) << c.label;
    EXPECT_FALSE(SpareBlocksHold(marked)) << c.label;
  }
}

// A value the reader would give back changed (its opening blanks dropped, a "]" at its end taken
// into the CDATA closer) is refused before a file is written: an archive whose GUID came back
// short could never be imported, and a description would be stored changed.
TEST_F(ExportImportTest, ValuesThatWouldReadBackChangedAreRefused) {
  StorePayroll();
  StoreNewFADS(u"F8", u"Payroll]");
  StoreNewFADS(u"F9", u" Payroll");
  struct Case {
    const char* label;
    const char* guid;
    const char16_t* fads;
    const char16_t* source_file;
    const char16_t* server;
    const char* message;
  };
  const Case cases[] = {
      {"GUID opening blank", " 0F8FAD5B-D9CB-469F-A165-70867728950E}", u"PAY.F1", u"", u"",
       "GUID invalid character"},
      {"source file ]", kGuid, u"PAY.F1", u"payroll]", u"", "Source file name ends in ]"},
      {"source file blank", kGuid, u"PAY.F1", u" payroll", u"", "Source file name opens with a blank"},
      {"source file line end", kGuid, u"PAY.F1", u"\npayroll", u"", "Source file name opens with a blank"},
      {"server tab", kGuid, u"PAY.F1", u"", u"\tSRV1", "Server opens with a blank"},
      {"description ]", kGuid, u"PAY.F8", u"", u"", "FADS description ends in ]"},
      {"description blank", kGuid, u"PAY.F9", u"", u"", "FADS description opens with a blank"},
  };
  for (const Case& c : cases) {
    SEC_FADSInfo info = Info(c.fads, c.guid);
    PutWide(info.SourceFile, c.source_file);
    PutWide(info.Server, c.server);
    EXPECT_EQ(Entry<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(admin_, &info, File("x.xml").c_str(), kPassword),
              SECERR_INVALID_PARM)
        << c.label;
    ExpectLastReport(SEC_CLASS_OWN, SECERR_INVALID_PARM, c.message, "SecExportFADS");
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/x.xml")) << c.label;
    std::filesystem::remove(folder_ + "/x.xml");
  }
  // A "]" inside a CDATA value, or blanks that close a text value, read back whole.
  SEC_FADSInfo info = Info(u"PAY.F1");
  PutWide(info.SourceFile, u"pay]roll ");
  PutWide(info.Server, u"SRV1] ");
  ASSERT_EQ(Entry<SecExportFADSFn>(SEC_SLOT_SecExportFADS)(admin_, &info, File("x.xml").c_str(), kPassword),
            0);
  SEC_FADSInfo read{};
  ASSERT_EQ(GetInfo("x.xml", &read), 0);
  EXPECT_EQ(FieldView(read.SourceFile), u"pay]roll ");
  EXPECT_EQ(FieldView(read.Server), u"SRV1] ");
}

// The directory reads a key of "%", or an empty one, as any: no import may store a FADS under such
// a key, whose ACL would then stand for every FADS of its prefix.
TEST_F(ExportImportTest, AnImportUnderAPatternKeyIsRefused) {
  StorePayroll();
  ASSERT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), 0);
  EXPECT_EQ(Import(admin_, u"PAY.%", "f1.xml"), SECERR_INVALID_NAME);
  EXPECT_EQ(Import(admin_, u"%.F2", "f1.xml"), SECERR_INVALID_PREFIX);
  EXPECT_FALSE(StoredObject(kPrefix, u"%"));
  // An empty prefix or name is read as "%" too.
  EXPECT_EQ(Import(admin_, u"PAY.", "f1.xml"), SECERR_INVALID_NAME);
  ExpectLastReport(SEC_CLASS_OWN, SECERR_INVALID_NAME, "FADS name not specified", "SecImportFADS");
  EXPECT_EQ(Import(admin_, u".F2", "f1.xml"), SECERR_INVALID_PREFIX);
  ExpectLastReport(SEC_CLASS_OWN, SECERR_INVALID_PREFIX, "Prefix not specified", "SecImportFADS");
  EXPECT_FALSE(StoredObject(kPrefix, u""));
  EXPECT_FALSE(StoredObject(u"", u"F2"));
  ASSERT_EQ(Import(admin_, u"PAY.F_%", "f1.xml"), 0) << "pattern characters inside a name are plain text";
  EXPECT_TRUE(StoredObject(kPrefix, u"F_%"));
  EXPECT_FALSE(StoredObject(kPrefix, u"F2"));
}

// No fingerprint covers the archive's description: an archive whose description was changed
// still verifies. So the description is never stored: a new FADS gets none, a replaced FADS keeps
// its own.
TEST_F(ExportImportTest, TheArchivesDescriptionIsNeverStored) {
  StorePayroll();
  StoreNewFADS(u"F3", u"kept here");
  ASSERT_EQ(Export(admin_, u"PAY.F1", "f1.xml"), 0);
  std::string forged = Contents("f1.xml");
  forged.replace(forged.find("Payroll tables"), 14, "Approved by HR");
  Put("forged.xml", forged);

  struct Case {
    const char* file;
    const char16_t* target;
    const char16_t* description;
  };
  const Case cases[] = {
      {"f1.xml", u"F2", u""},
      {"forged.xml", u"F4", u""},
      {"forged.xml", u"F3", u"kept here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.target));
    ASSERT_EQ(Import(admin_, u"PAY." + std::u16string(c.target), c.file), 0) << "the archive verifies";
    EXPECT_EQ(Stored(c.target), Stored(u"F1")) << "the archive's tables are stored";
    SEC_FADSData stored = FADSRecord(kPrefix, c.target);
    ASSERT_EQ(GetFADS(admin_, &stored), 0);
    EXPECT_EQ(FieldView(stored.Description), c.description);
  }
}

// An archive that verifies may still hold a FADS string that the FADS operations could not have
// built: it is refused with what is wrong and where, and nothing is stored or replaced.
TEST_F(ExportImportTest, AFADSTheOperationsCouldNotBuildIsRefused) {
  StorePayroll();
  const std::u16string before = Stored(u"F1");
  struct Case {
    const char* label;
    std::string fads;
    const char* message;
  };
  const Case cases[] = {
      {"ACL state 0", "FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,0;S:t;",
       "Table 1: ACL state 0 invalid"},
      {"own ACL state without an ACL", "FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,3;S:t;",
       "Table 1: own ACL missing"},
      {"an empty table name", "FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,1;S:;",
       "Table 1: name not specified"},
      {"a table name too long",
       "FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,1;S:" + std::string(210, 'a') + ";",
       "Table 1: name longer than 209 characters"},
      {"two tables of one name",
       "FADS1.0 QXP1;5;R4:1,0,2,3,2;R5:0,3,4,0,0,0,0,0,1;R5:2,0,5,0,0,0,0,0,1;S:t;S:t;",
       "Tables 1 and 2 have the same name"},
      {"two columns of one name",
       "FADS1.0 QXP1;7;R4:1,0,2,2,1;R5:0,0,3,0,0,4,5,2,1;S:t;R6:0,5,6,0,1;R6:4,0,7,0,1;S:c;S:c;",
       "Table 1: columns 1 and 2 have the same name"},
      {"an entry of type 3",
       "FADS1.0 QXP1;5;R4:1,0,2,2,1;R5:0,0,3,4,0,0,0,0,3;S:t;R1:1,,0,5,5,1,0,0,0;R2:0,0,48,1,3,Clerk;",
       "Table 1 ACL: grant 1: type 3 is not a grant"},
      {"a mask over 127",
       "FADS1.0 QXP1;5;R4:1,0,2,2,1;R5:0,0,3,4,0,0,0,0,3;S:t;R1:1,,0,5,5,1,0,0,0;R2:0,0,48,c8,1,Clerk;",
       "Table 1 ACL: grant 1: mask over 127"},
      {"one role twice in a list",
       "FADS1.0 QXP1;6;R4:1,0,2,2,1;R5:0,0,3,4,0,0,0,0,3;S:t;R1:1,,0,0,0,0,5,6,2;R2:0,6,48,1,2,Clerk;"
       "R2:5,0,48,2,2,Clerk;",
       "Table 1 ACL: deny entries 1 and 2 name the same role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ForgedArchive forged;
    forged.fads = c.fads;
    Put("forged.xml", forged.Text());
    // Verifying alone refuses it too: it passes only what an import would take.
    for (const char16_t* target : {u"PAY.F1", u"PAY.F2", u""}) {
      EXPECT_EQ(Import(admin_, target, "forged.xml"), SECERR_INVALID_FORMAT) << Narrow(target);
      ExpectLastReport(SEC_CLASS_OWN, SECERR_INVALID_FORMAT, c.message, "SecImportFADS");
    }
    EXPECT_EQ(Stored(u"F1"), before);
    EXPECT_FALSE(StoredObject(kPrefix, u"F2"));
  }
  ForgedArchive sound;
  sound.fads = "FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,1;S:t;";
  Put("forged.xml", sound.Text());
  EXPECT_EQ(Import(admin_, u"PAY.F2", "forged.xml"), 0) << "a sound FADS written by hand is taken";
}

}  // namespace
}  // namespace qx7sec::testing
