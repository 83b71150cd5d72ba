// export, import and info through the tool: a FADS out to an archive and back under a new name,
// the password from a file, the environment or the terminal (never from the command line) and its
// bound, the files an archive never replaces, the import over a FADS that exists, the values no
// fingerprint covers, and the refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "qx7sec/function_vector.h"
#include "tests/archive/forged_archive.h"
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

// ---- The files an archive never replaces ----

mode_t TypeOf(const std::filesystem::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

bool MakeSocket(const std::filesystem::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (fd < 0 || name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// A device, a pipe, a socket or a folder under the archive's name is refused and left as it was;
// a symbolic link is replaced as a link, and what it names stays. The character device is a copy
// of /dev/null made in the test's folder when the test may make one (as root); else /dev/null
// itself, which the tool must refuse before it could replace it.
TEST_F(ArchiveCliTest, AnExportReplacesNoDeviceFifoSocketOrFolder) {
  struct Case {
    const char* label;
    std::function<std::string()> make;  // the path to export to; empty when it can't be made
    mode_t type;                        // what stands there, before and after
    const char* says;
  };
  const std::filesystem::path folder = this->folder();
  const Case cases[] = {
      {"a named pipe", [&] { return mkfifo((folder / "fifo").c_str(), 0600) == 0 ? "fifo" : ""; }, S_IFIFO,
       "fifo is a named pipe, which an archive never replaces; it was left as it was"},
      {"a character device",
       [&]() -> std::string {
         if (geteuid() != 0) return "/dev/null";
         return mknod((folder / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 ? "null" : "";
       },
       S_IFCHR, "is a character device, which an archive never replaces"},
      {"a socket", [&] { return MakeSocket(folder / "sock") ? "sock" : ""; }, S_IFSOCK,
       "sock is a socket, which an archive never replaces"},
      {"a folder", [&] { return std::filesystem::create_directory(folder / "out") ? "out" : ""; }, S_IFDIR,
       "out is a folder; name the archive file in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = c.make();
    ASSERT_FALSE(path.empty());
    const std::filesystem::path where = path.front() == '/' ? std::filesystem::path(path) : folder / path;
    const CliResult result =
        Run({"--as", "admin", "export", "PAY.F1", path, "--password-file", kPasswordFile});
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(TypeOf(where), c.type) << "left as it was";
  }
  size_t temporary = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    temporary += entry.path().extension() == ".tmp";
  }
  EXPECT_EQ(temporary, 0u) << "no temporary file is left";

  // A link to a pipe is replaced as a link; the pipe stays.
  std::filesystem::create_symlink("fifo", folder / "link.xml");
  Ok({"--as", "admin", "export", "PAY.F1", "link.xml", "--password-file", kPasswordFile});
  EXPECT_EQ(TypeOf(folder / "link.xml"), S_IFREG);
  EXPECT_EQ(TypeOf(folder / "fifo"), S_IFIFO);
}

// ---- The password's bound ----

// What the tool printed and how it ended, run on a terminal of its own, where `typed` is typed
// once it asks for the password.
struct TerminalRun {
  int exit_code = -1;
  std::string shown;
};

TerminalRun RunOnTerminal(const std::filesystem::path& folder, const std::vector<std::string>& args,
                          const std::string& typed) {
  std::vector<char*> argv;
  const std::string program = QX7SEC_TOOL_PATH;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    unsetenv("QX7SEC_PASSWORD");
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  TerminalRun run;
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return run;
  }
  bool typed_yet = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd polled{terminal, POLLIN, 0};
    if (poll(&polled, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // the tool ended: the terminal's other side is closed
    run.shown.append(buffer, static_cast<size_t>(n));
    // Typed only once echo is off: what is typed before the prompt is dropped.
    if (!typed_yet && run.shown.find("Password: ") != std::string::npos) {
      EXPECT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      typed_yet = true;
    }
  }
  int status = 0;
  if (std::chrono::steady_clock::now() >= deadline) {
    ADD_FAILURE() << "the tool still ran after 60 s";
    kill(pid, SIGKILL);
  }
  waitpid(pid, &status, 0);
  close(terminal);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Every source of a password is read up to 1024 bytes: a longer password is a usage error, found
// after reading at most one byte more, so that an endless source (/dev/zero) ends the command at
// once, in a script too. A password of 1024 bytes is taken.
TEST_F(ArchiveCliTest, APasswordLongerThan1024BytesIsRefusedFromEverySource) {
  const std::string longest(1024, 'p');
  std::ofstream(folder() / "longest.txt") << longest << "\n";
  std::ofstream(folder() / "long.txt") << longest << "p\nsecond line\n";
  std::ofstream(folder() / "long-crlf.txt") << longest << "\r\n";
  Ok({"--as", "admin", "export", "PAY.F1", "f1.xml", "--password-file", "longest.txt"});
  Ok({"--as", "admin", "import", "f1.xml", "--password-file", "longest.txt"});

  const RunLimits limits{.timeout = std::chrono::seconds(30), .rss_limit_kib = 256 * 1024};
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* environment;  // QX7SEC_PASSWORD, or null
    const char* says;
  };
  const std::string too_long(1025, 'p');
  const Case cases[] = {
      {"a file",
       {"--password-file", "long.txt"},
       nullptr,
       "the password in long.txt is longer than 1024 bytes"},
      {"a file whose line ends in CR LF",
       {"--password-file", "long-crlf.txt"},
       nullptr,
       "longer than 1024 bytes"},
      {"an endless file",
       {"--password-file", "/dev/zero"},
       nullptr,
       "the password in /dev/zero is longer than 1024 bytes"},
      {"the environment", {}, too_long.c_str(), "the password in QX7SEC_PASSWORD is longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.environment != nullptr) setenv("QX7SEC_PASSWORD", c.environment, 1);
    for (const char* command : {"export", "import"}) {
      std::vector<std::string> args = {"--as", "admin", command};
      if (std::strcmp(command, "export") == 0) args.insert(args.end(), {"PAY.F1", "x.xml"});
      if (std::strcmp(command, "import") == 0) args.insert(args.end(), {"f1.xml", "PAY.F2"});
      args.insert(args.end(), c.args.begin(), c.args.end());
      const CliResult result = RunProgram(QX7SEC_TOOL_PATH, args, folder(), limits);
      EXPECT_EQ(result.exit_code, 2) << command;
      EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
    unsetenv("QX7SEC_PASSWORD");
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / "x.xml"));

  // In a script, the line fails at once and, with --keep-going, the next one runs.
  const CliResult script =
      RunProgram(QX7SEC_TOOL_PATH, {"run", "-", "--keep-going"}, folder(),
                 RunLimits{.input = "--as admin import f1.xml PAY.F2 --password-file /dev/zero\n"
                                    "info f1.xml\n",
                           .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(script.exit_code, 2);
  EXPECT_NE(script.out.find("GUID:"), std::string::npos) << script.out << script.err;

  // At the terminal: a password typed too long is refused (and not echoed); one within the bound
  // is taken.
  const TerminalRun refused = RunOnTerminal(folder(), {"--as", "admin", "import", "f1.xml"}, too_long + "\n");
  EXPECT_EQ(refused.exit_code, 2) << refused.shown;
  EXPECT_NE(refused.shown.find("the password typed is longer than 1024 bytes"), std::string::npos)
      << refused.shown;
  EXPECT_EQ(refused.shown.find("pppp"), std::string::npos) << "echo is off";
  const TerminalRun taken = RunOnTerminal(folder(), {"--as", "admin", "import", "f1.xml"}, longest + "\n");
  EXPECT_EQ(taken.exit_code, 0) << taken.shown;
  EXPECT_NE(taken.shown.find("verified"), std::string::npos) << taken.shown;
}

// ---- Import over a FADS that exists ----

// PAY.F2, stored by admin with its own table and description, and an archive of PAY.F1.
class ArchiveReplaceCliTest : public ArchiveCliTest {
 protected:
  void SetUp() override {
    ArchiveCliTest::SetUp();
    Ok({"run", "-"},
       "--as admin fads create PAY.F2 --desc mine\n"
       "--as admin fads table add PAY.F2 extra\n"
       "--as admin fads column add PAY.F2 extra c1\n"
       "--as admin export PAY.F1 f1.xml --password-file password.txt\n");
  }
  // The table names of PAY.F2 and its description.
  std::string TablesOfF2() const {
    std::string names;
    const qx7cli::Json fads = OkJson({"--as", "admin", "fads", "show", "PAY.F2"});
    for (const qx7cli::Json& table : At(fads, "tables").as_array()) {
      names += At(table, "TableName").as_string() + " ";
    }
    return names;
  }
  std::string DescriptionOfF2() const {
    const qx7cli::Json list = OkJson({"fads", "list"});
    for (const qx7cli::Json& fads : list.as_array()) {
      if (At(fads, "Name").as_string() == "F2") return At(fads, "Description").as_string();
    }
    return "(no F2)";
  }
};

// Without --replace an existing FADS is refused (exit 3) and stays as it was; with it, the output
// says which FADS was replaced, whose it was and what it held. A new FADS replaces nothing.
TEST_F(ArchiveReplaceCliTest, AnExistingFADSIsReplacedOnlyWithReplaceAndTheOutputSaysWhatWasReplaced) {
  const qx7cli::Json refused =
      ComponentError({"--as", "admin", "import", "f1.xml", "PAY.F2", "--password-file", kPasswordFile});
  EXPECT_EQ(At(refused, "name").as_string(), "SECERR_ALREADY_EXISTS");
  EXPECT_EQ(At(refused, "explanation").as_string(), "FADS PAY.F2 already exists; nothing was imported");
  EXPECT_NE(At(refused, "hint").as_string().find("--replace"), std::string::npos);
  EXPECT_EQ(TablesOfF2(), "extra ");

  const qx7cli::Json replaced =
      OkJson({"--as", "admin", "import", "f1.xml", "PAY.F2", "--replace", "--password-file", kPasswordFile});
  const qx7cli::Json& what = At(replaced, "replaced");
  EXPECT_EQ(At(what, "FADSName").as_string(), "PAY.F2");
  EXPECT_EQ(At(what, "Owner").as_string(), "admin");
  EXPECT_EQ(At(what, "tables").as_number(), 1);
  EXPECT_EQ(At(what, "columns").as_number(), 1);
  EXPECT_EQ(TablesOfF2(), "salaries ");
  EXPECT_EQ(DescriptionOfF2(), "mine") << "a replaced FADS keeps its own description";

  const CliResult text =
      Ok({"--as", "admin", "import", "f1.xml", "PAY.F2", "--replace", "--password-file", kPasswordFile});
  EXPECT_NE(text.out.find("replaced FADS PAY.F2\n  owner:   admin\n  it held: 1 table and 0 columns\n"),
            std::string::npos)
      << text.out;

  const qx7cli::Json fresh =
      OkJson({"--as", "admin", "import", "f1.xml", "PAY.F3", "--replace", "--password-file", kPasswordFile});
  EXPECT_TRUE(At(fresh, "replaced").is_null()) << "nothing was replaced";
  EXPECT_TRUE(At(OkJson({"--as", "admin", "import", "f1.xml", "PAY.F4", "--password-file", kPasswordFile}),
                 "replaced")
                  .is_null());
}

// Someone else's FADS that the importer may update but not read: the import replaces it with
// --replace and says that what it held could not be read, and why.
TEST_F(ArchiveReplaceCliTest, WhatTheImporterCannotReadIsSaidInsteadOfCounted) {
  Ok({"run", "-"},
     "--as admin role add (Default) Writers\n"
     "--as admin map add (Default) Writers bob\n"
     "--as admin acl set * PAY F2 --grant Writers=Up\n"
     "--as admin state set --access on\n");
  const qx7cli::Json refused =
      ComponentError({"--as", "bob", "import", "f1.xml", "PAY.F2", "--password-file", kPasswordFile});
  EXPECT_EQ(At(refused, "name").as_string(), "SECERR_ALREADY_EXISTS");

  const qx7cli::Json replaced =
      OkJson({"--as", "bob", "import", "f1.xml", "PAY.F2", "--replace", "--password-file", kPasswordFile});
  const qx7cli::Json& what = At(replaced, "replaced");
  EXPECT_TRUE(At(what, "Owner").is_null());
  EXPECT_EQ(At(what, "owner_unread").as_string(), "bob lacks AR on the ACL of FADS PAY.F2");
  EXPECT_TRUE(At(what, "tables").is_null());
  EXPECT_EQ(At(what, "contents_unread").as_string(), "bob lacks Rd on FADS PAY.F2");
  Ok({"--as", "admin", "state", "set", "--access", "off"});
  EXPECT_EQ(TablesOfF2(), "salaries ");
}

// ---- The archive's description ----

// The description is stored only with --keep-description, after the import and with the acting
// principal's own rights. When that step is refused the import stands, and the command says that
// the description was not kept, and why, with exit code 3.
TEST_F(ArchiveReplaceCliTest, TheDescriptionIsKeptOnlyWhenAskedAndWithTheImportersRights) {
  ForgedArchive archive;
  archive.fads = "FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,1;S:t;";
  archive.description = "Approved by HR";
  std::ofstream(folder() / "described.xml", std::ios::binary) << archive.Text();

  const qx7cli::Json plain =
      OkJson({"--as", "admin", "import", "described.xml", "PAY.F5", "--password-file", kPasswordFile});
  EXPECT_EQ(At(plain, "Description").as_string(), "Approved by HR");
  EXPECT_FALSE(At(plain, "description_kept").as_bool());
  const qx7cli::Json kept = OkJson({"--as", "admin", "import", "described.xml", "PAY.F6",
                                    "--keep-description", "--password-file", kPasswordFile});
  EXPECT_TRUE(At(kept, "description_kept").as_bool());
  std::map<std::string, std::string> descriptions;
  const qx7cli::Json list = OkJson({"fads", "list"});
  for (const qx7cli::Json& fads : list.as_array()) {
    descriptions[At(fads, "Name").as_string()] = At(fads, "Description").as_string();
  }
  EXPECT_EQ(descriptions["F5"], "");
  EXPECT_EQ(descriptions["F6"], "Approved by HR");

  // bob may update PAY.F2 but not read it: over an existing FADS the rights are asked first, and
  // nothing is imported.
  Ok({"run", "-"},
     "--as admin role add (Default) Writers\n"
     "--as admin map add (Default) Writers bob\n"
     "--as admin acl set * PAY F2 --grant Writers=Up\n"
     "--as admin state set --access on\n");
  const CliResult refused = Run({"--as", "bob", "import", "described.xml", "PAY.F2", "--replace",
                                 "--keep-description", "--password-file", kPasswordFile});
  EXPECT_EQ(refused.exit_code, 3) << refused.out << refused.err;
  EXPECT_NE(
      refused.err.find("bob lacks Rd on FADS PAY.F2, which --keep-description needs; nothing was imported"),
      std::string::npos)
      << refused.err;
  // A new FADS has its rights only once stored: its owner holds Rd but not Up, so the import
  // stands and the description is not kept.
  const CliResult after = Run({"--as", "bob", "import", "described.xml", "PAY.F7", "--keep-description",
                               "--password-file", kPasswordFile});
  EXPECT_EQ(after.exit_code, 3) << after.out << after.err;
  EXPECT_NE(after.out.find("imported described.xml as PAY.F7"), std::string::npos) << after.out;
  EXPECT_NE(after.err.find(
                "the archive's description was not kept: bob lacks Up on FADS PAY.F7; the import stands"),
            std::string::npos)
      << after.err;
  Ok({"--as", "admin", "state", "set", "--access", "off"});
  EXPECT_EQ(TablesOfF2(), "extra ") << "nothing was imported";
  EXPECT_EQ(DescriptionOfF2(), "mine");

  const CliResult alone = Run(
      {"--as", "admin", "import", "described.xml", "--keep-description", "--password-file", kPasswordFile});
  EXPECT_EQ(alone.exit_code, 2);
  EXPECT_NE(alone.err.find("--keep-description needs PREFIX.NAME"), std::string::npos) << alone.err;
}

// info and import mark the values that no fingerprint covers: a forged description, server and
// source file verify as well as the exported ones did.
TEST_F(ArchiveCliTest, InfoAndImportMarkTheValuesNoFingerprintCovers) {
  ForgedArchive archive;
  archive.fads = "FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,1;S:t;";
  archive.description = "Approved by HR";
  archive.server = "SRV9";
  archive.source_file = "payroll.fads";
  std::ofstream(folder() / "forged.xml", std::ios::binary) << archive.Text();

  const CliResult info = Ok({"info", "forged.xml"});
  for (const char* line :
       {"source file: payroll.fads [not fingerprinted]\n", "server:      SRV9 [not fingerprinted]\n",
        "FADS name:   PAY.F1 [not fingerprinted]\n", "description: Approved by HR [not fingerprinted]\n",
        "GUID:        {0F8FAD5B-D9CB-469F-A165-70867728950E}\n"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
  }
  auto fields = [](const qx7cli::Json& json) {
    std::string names;
    for (const qx7cli::Json& name : At(json, "not_fingerprinted").as_array()) names += name.as_string() + " ";
    return names;
  };
  const qx7cli::Json info_json = OkJson({"info", "forged.xml"});
  EXPECT_EQ(fields(info_json), "SourceFile Server FADSName Description ");
  EXPECT_EQ(At(info_json, "Description").as_string(), "Approved by HR");

  const CliResult imported =
      Ok({"--as", "admin", "import", "forged.xml", "PAY.F2", "--password-file", kPasswordFile});
  EXPECT_NE(imported.out.find("server:      SRV9 [not fingerprinted]\n"), std::string::npos) << imported.out;
  EXPECT_NE(imported.out.find("description: Approved by HR [not fingerprinted; not stored]\n"),
            std::string::npos)
      << imported.out;
  EXPECT_NE(imported.out.find("GUID:        {0F8FAD5B-D9CB-469F-A165-70867728950E}\n"), std::string::npos);
  const qx7cli::Json import_json =
      OkJson({"--as", "admin", "import", "forged.xml", "--password-file", kPasswordFile});
  EXPECT_EQ(fields(import_json), "SourceFile Server Description ");
}

// An archive that verifies but holds a FADS that the FADS operations could not have built is
// refused, and nothing is stored.
TEST_F(ArchiveCliTest, AnImportRefusesAFADSTheOperationsCouldNotBuild) {
  ForgedArchive archive;
  archive.fads = "FADS1.0 QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,0;S:t;";
  std::ofstream(folder() / "forged.xml", std::ios::binary) << archive.Text();
  const qx7cli::Json error =
      ComponentError({"--as", "admin", "import", "forged.xml", "PAY.F2", "--password-file", kPasswordFile});
  EXPECT_EQ(At(error, "name").as_string(), "SECERR_INVALID_FORMAT");
  EXPECT_EQ(At(error, "message").as_string(), "Table 1: ACL state 0 invalid");
  EXPECT_EQ(OkJson({"fads", "list"}).as_array().size(), 1u) << "only PAY.F1";
}

}  // namespace
}  // namespace qx7sec::testing
