// export, import and info through the tool: a FADS out to an archive and back under a new name,
// the password from a file or the environment (never from the command line), and the refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "qx7sec/function_vector.h"
#include "tests/tools/cli_fixture.h"

namespace qx7sec::testing {
namespace {

constexpr char kPasswordFile[] = "password.txt";

class ArchiveCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    InitAsAdmin();
    std::ofstream(folder() / kPasswordFile) << "s3cret\nsecond line ignored\n";
    // PAY.F1 with the table "salaries", stored by the administrator.
    InProcess component(folder() / "qx7sec.db");
    ASSERT_TRUE(component.started());
    const SEC_Token admin = component.Token(u"admin");
    SEC_Handle fads = 0;
    ASSERT_EQ(component.Call<SecOpenFADSFn>(SEC_SLOT_SecOpenFADS, admin, nullptr, &fads), 0);
    ASSERT_EQ(
        component.Call<SecCreateFADSTableFn>(SEC_SLOT_SecCreateFADSTable, fads, u"salaries", uint8_t{1}), 0);
    SEC_FADSData record{};
    record.Length = sizeof record;
    PutWide(record.Prefix, u"PAY");
    PutWide(record.Name, u"F1");
    ASSERT_EQ(component.Call<SecUpdateFADSFn>(SEC_SLOT_SecUpdateFADS, fads, &record), 0);
    ASSERT_EQ(component.Call<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle, fads), 0);
  }
  void TearDown() override {
    unsetenv("QX7SEC_PASSWORD");
    CliTest::TearDown();
  }
};

TEST_F(ArchiveCliTest, AFADSGoesOutAndComesBackUnderANewName) {
  const qx7cli::Json exported = OkJson({"--as", "admin", "export", "PAY.F1", "f1.xml", "--password-file",
                                        kPasswordFile, "--server", "SRV1", "--source-file", "payroll.fads"});
  const std::string guid = At(exported, "GUID").as_string();
  EXPECT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid.back(), '}');

  const qx7cli::Json info = OkJson({"info", "f1.xml"});
  EXPECT_EQ(At(info, "FADSName").as_string(), "PAY.F1");
  EXPECT_EQ(At(info, "Server").as_string(), "SRV1");
  EXPECT_EQ(At(info, "SourceFile").as_string(), "payroll.fads");
  EXPECT_EQ(At(info, "GUID").as_string(), guid);

  const CliResult verified = Ok({"--as", "admin", "import", "f1.xml", "--password-file", kPasswordFile});
  EXPECT_NE(verified.out.find("verified; nothing was stored"), std::string::npos) << verified.out;
  const CliResult imported =
      Ok({"--as", "admin", "import", "f1.xml", "PAY.F2", "--password-file", kPasswordFile});
  EXPECT_NE(imported.out.find("imported f1.xml as PAY.F2"), std::string::npos) << imported.out;

  InProcess component(folder() / "qx7sec.db");
  SEC_FADSData stored{};
  stored.Length = sizeof stored;
  PutWide(stored.Prefix, u"PAY");
  PutWide(stored.Name, u"F2");
  EXPECT_EQ(component.Call<SecGetFADSFn>(SEC_SLOT_SecGetFADS, component.Token(u"admin"), &stored), 0);
}

// An archive carries a FADS to another directory: the same stored definitions arrive there.
TEST_F(ArchiveCliTest, AFADSMovesToAFreshDirectory) {
  Ok({"--as", "admin", "export", "PAY.F1", "f1.xml", "--password-file", kPasswordFile});
  Ok({"--dir", "other.db", "--as", "root", "init"});
  Ok({"--dir", "other.db", "--as", "root", "import", "f1.xml", "PAY.F2", "--password-file", kPasswordFile});

  // Exported again from there, it carries the same FADS string, and so the same fingerprint.
  Ok({"--dir", "other.db", "--as", "root", "export", "PAY.F2", "f2.xml", "--password-file", kPasswordFile});
  auto ps = [&](const char* file) {
    std::ifstream in(folder() / file, std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return archive.substr(std::min(archive.find("<ps "), archive.size()));
  };
  EXPECT_FALSE(ps("f1.xml").empty());
  EXPECT_EQ(ps("f2.xml"), ps("f1.xml"));
}

// An archive carries no ACD: a FADS imported under a new name is governed here by the default ACD,
// and an entry naming a role that ACD lacks matches nobody (a deny protects nothing). The import
// stands and names those entries.
TEST_F(ArchiveCliTest, AnImportNamesTheEntriesWhoseRolesTheGoverningACDLacks) {
  Ok({"--as", "admin", "fads", "acl", "set", "PAY.F1", "salaries", "--deny", "Clerk=Rd", "--grant",
      "Zelto Administrator=Rd", "--force"});
  Ok({"--as", "admin", "export", "PAY.F1", "f1.xml", "--password-file", kPasswordFile});

  const qx7cli::Json imported =
      OkJson({"--as", "admin", "import", "f1.xml", "PAY.F2", "--password-file", kPasswordFile});
  const auto& roleless = At(imported, "entries_without_role").as_array();
  ASSERT_EQ(roleless.size(), 1u);
  EXPECT_EQ(At(roleless[0], "role").as_string(), "Clerk");
  EXPECT_EQ(At(roleless[0], "entry").as_string(), "deny");
  EXPECT_EQ(At(roleless[0], "acl").as_string(), "table salaries");

  const CliResult text =
      Ok({"--as", "admin", "import", "f1.xml", "PAY.F3", "--password-file", kPasswordFile});
  EXPECT_NE(text.out.find("warning: ACD (Default), which governs PAY.F3, has no role of these entries"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  deny Clerk in the table salaries\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("Zelto Administrator"), std::string::npos) << text.out;
}

TEST_F(ArchiveCliTest, ThePasswordComesFromTheEnvironmentWhenNoFileIsGiven) {
  setenv("QX7SEC_PASSWORD", "s3cret", 1);
  Ok({"--as", "admin", "export", "PAY.F1", "f1.xml"});
  Ok({"--as", "admin", "import", "f1.xml"});  // the password of the file, through the variable
  setenv("QX7SEC_PASSWORD", "wrong", 1);
  const qx7cli::Json error = ComponentError({"--as", "admin", "import", "f1.xml", "PAY.F2"});
  EXPECT_NE(At(error, "message").as_string().find("Incorrect password"), std::string::npos);
  // The file comes before the variable.
  Ok({"--as", "admin", "import", "f1.xml", "PAY.F2", "--password-file", kPasswordFile});
}

// The component reads a password up to its first NUL: a password file "s3\0cret" would protect an
// archive with "s3" alone, so it is refused by export and import alike.
TEST_F(ArchiveCliTest, APasswordThatHoldsANulIsRefused) {
  std::ofstream(folder() / "nul.txt", std::ios::binary) << std::string("s3\0cret\n", 8);
  Ok({"--as", "admin", "export", "PAY.F1", "f1.xml", "--password-file", kPasswordFile});
  const std::vector<std::string> commands[] = {{"export", "PAY.F1", "x.xml"}, {"import", "f1.xml", "PAY.F2"}};
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> args = {"--as", "admin"};
    args.insert(args.end(), command.begin(), command.end());
    args.insert(args.end(), {"--password-file", "nul.txt"});
    const CliResult result = Run(args);
    EXPECT_EQ(result.exit_code, 2) << command[0];
    EXPECT_NE(result.err.find("the password holds a NUL byte"), std::string::npos) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / "x.xml"));
}

// An export named after the directory file, however the path is spelt, would replace the directory
// with the archive; a symbolic link to it is replaced as a link, and the directory stays.
TEST_F(ArchiveCliTest, AnExportNeverReplacesTheDirectory) {
  Ok({"--as", "admin", "state"});
  const std::string absolute = (folder() / "qx7sec.db").string();
  std::filesystem::create_directory(folder() / "sub");
  for (const std::string& path : {std::string("qx7sec.db"), absolute, std::string("sub/../qx7sec.db"),
                                  std::string("qx7sec.db-stamp")}) {
    const CliResult result =
        Run({"--as", "admin", "export", "PAY.F1", path, "--password-file", kPasswordFile});
    EXPECT_EQ(result.exit_code, 2) << path;
    EXPECT_NE(result.err.find("is a file of the directory"), std::string::npos) << result.err;
  }
  std::filesystem::create_symlink("qx7sec.db", folder() / "link.xml");
  Ok({"--as", "admin", "export", "PAY.F1", "link.xml", "--password-file", kPasswordFile});
  EXPECT_FALSE(std::filesystem::is_symlink(folder() / "link.xml"));
  const qx7cli::Json info = OkJson({"info", "link.xml"});
  EXPECT_EQ(At(info, "FADSName").as_string(), "PAY.F1");
  const CliResult listed = Ok({"fads", "list"});
  EXPECT_NE(listed.out.find("F1"), std::string::npos) << "the directory is whole: " << listed.out;
}

TEST_F(ArchiveCliTest, NamesAndGuidsThatDoNotFitAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"export", "PAYF1", "x.xml"}, "PREFIX.NAME"},
      {{"export", "PAYROLLXX.F1", "x.xml"}, "has 9 characters; at most 8 characters"},
      {{"export", "PAY.F1", "x.xml", "--guid", "{1234}"}, "38 characters"},
      {{"import", "x.xml", "PAY."}, "PREFIX.NAME"},
      {{"import", "missing.xml"}, "cannot read missing.xml: No such file or directory"},
      {{"info", "."}, ". is not a regular file"},
      {{"export", "PAY.F1", "no/such/x.xml"}, "cannot write in no/such"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--as", "admin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args[0] != "info") args.insert(args.end(), {"--password-file", kPasswordFile});
    const CliResult result = Run(args);
    EXPECT_EQ(result.exit_code, 2) << c.args[1];
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / "x.xml"));
}

}  // namespace
}  // namespace qx7sec::testing
