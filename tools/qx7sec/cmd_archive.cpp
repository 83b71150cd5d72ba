// export, import and info: a FADS to and from a password-fingerprinted archive file.
//
// The password never comes from the command line, where other users could read it in the process
// list: it is the first line of --password-file, or QX7SEC_PASSWORD, or typed at the terminal
// without echo (twice for an export, so that a typo can't lock the archive).
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "tools/qx7sec/acl_entries.h"
#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/fads_support.h"
#include "tools/qx7sec/object_key.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {
namespace {

constexpr size_t kGuidLength = 38;

// A fresh GUID of random bits (version 4), in braces: 38 characters.
std::string NewGuid() {
  std::random_device random;
  uint8_t bytes[16];
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  char text[kGuidLength + 1];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Reads one line from the terminal with echo off; false when there is no terminal.
bool Prompt(const char* question, std::string* line) {
  std::FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return false;
  const int fd = fileno(tty);
  termios saved{};
  const bool has_modes = tcgetattr(fd, &saved) == 0;
  if (has_modes) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::fputs(question, tty);
  std::fflush(tty);
  char buffer[1024] = {};
  const bool read = std::fgets(buffer, sizeof buffer, tty) != nullptr;
  if (has_modes) tcsetattr(fd, TCSAFLUSH, &saved);
  std::fputs("\n", tty);
  std::fclose(tty);
  if (!read) return false;
  // Up to the line end, a NUL typed in the line included, so that it is refused and not cut at.
  const void* line_end = std::memchr(buffer, '\n', sizeof buffer);
  line->assign(buffer,
               line_end != nullptr ? static_cast<const char*>(line_end) - buffer : std::strlen(buffer));
  std::memset(buffer, 0, sizeof buffer);
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

std::u16string Password(const Args& args, bool confirm) {
  std::string password;
  if (const std::optional<std::string> file = args.Value("--password-file")) {
    std::ifstream in(*file, std::ios::binary);
    if (!in || !std::getline(in, password))
      throw args.Error("cannot read a password from " + Printable(*file));
    if (!password.empty() && password.back() == '\r') password.pop_back();
  } else if (const char* variable = std::getenv("QX7SEC_PASSWORD")) {
    password = variable;
  } else {
    if (!Prompt("Password: ", &password)) {
      throw args.Error("no password: give --password-file FILE, set QX7SEC_PASSWORD, or run on a terminal");
    }
    std::string again;
    if (confirm && (!Prompt("Password again: ", &again) || again != password)) {
      throw args.Error("the two passwords differ; nothing was exported");
    }
  }
  if (password.empty()) throw args.Error("the password is empty");
  // The component reads the password up to its first NUL: "s3\0cret" would protect the archive
  // with "s3" alone.
  if (password.find('\0') != std::string::npos) throw args.Error("the password holds a NUL byte");
  return Wide(password, "password");
}

// PREFIX.NAME of a FADS: both parts present and within their fields, never cut.
std::u16string FadsName(const Args& args, const std::string& qualified) {
  ReadFadsName(args, qualified);
  return Wide(qualified, "FADS name");
}

// The component reports a file the host could not open only as a failed host call; the tool says
// what is wrong before it asks. (The component checks again: the file may change in between.)
void CheckReadable(const Args& args, const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0)
    throw args.Error("cannot read " + Printable(path) + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw args.Error(Printable(path) + " is not a regular file");
  if (access(path.c_str(), R_OK) != 0)
    throw args.Error("cannot read " + Printable(path) + ": " + std::strerror(errno));
}

void CheckWritableFolder(const Args& args, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    throw args.Error("cannot write in " + Printable(folder) + ": " + std::strerror(errno));
  }
}

// An archive takes the place of the file named, whatever it was: named after the directory file,
// or one of the side files that belong to it, it would replace the directory itself. (A symbolic
// link to one of them is replaced as a link; the file it named stays.)
void CheckNotTheDirectory(const Args& args, const std::string& directory, const std::string& path) {
  struct stat target {};
  if (lstat(path.c_str(), &target) != 0) return;  // a new file belongs to no directory
  for (const char* suffix : {"", "-wal", "-shm", "-journal", "-stamp"}) {
    struct stat own {};
    if (lstat((directory + suffix).c_str(), &own) == 0 && own.st_dev == target.st_dev &&
        own.st_ino == target.st_ino) {
      throw args.Error(Printable(path) + " is a file of the directory " + Printable(directory) +
                       "; the archive would replace it");
    }
  }
}

SEC_FADSInfo NewInfo() {
  SEC_FADSInfo info{};
  info.Length = sizeof info;
  return info;
}

Json InfoJson(const SEC_FADSInfo& info) {
  Json json = Json::MakeObject();
  json.Set("SourceFile", Narrow(info.SourceFile));
  json.Set("Server", Narrow(info.Server));
  json.Set("FADSName", Narrow(info.FADSName));
  json.Set("GUID", NarrowAscii(info.GUID));
  return json;
}

void PrintInfo(std::FILE* file, const SEC_FADSInfo& info) {
  auto shown = [](const std::string& value) { return value.empty() ? std::string("(none)") : value; };
  Print(file, "source file: %s\nserver:      %s\n", shown(Narrow(info.SourceFile)),
        shown(Narrow(info.Server)));
  if (info.FADSName[0] != 0) Print(file, "FADS name:   %s\n", Narrow(info.FADSName));
  Print(file, "GUID:        %s\n", NarrowAscii(info.GUID));
}

int Export(Context& context, const Args& args) {
  const std::string& qualified = args.operand(0);
  const std::string& path = args.operand(1);
  SEC_FADSInfo info = NewInfo();
  const std::u16string name = FadsName(args, qualified);
  CopyField(qualified, info.FADSName, "the FADS name");
  const std::string guid = args.Value("--guid").value_or(NewGuid());
  if (guid.size() != kGuidLength) throw args.Error("a GUID has 38 characters, braces included");
  std::memcpy(info.GUID, guid.data(), kGuidLength);
  if (const auto source = args.Value("--source-file")) CopyField(*source, info.SourceFile, "the source file");
  if (const auto server = args.Value("--server")) CopyField(*server, info.Server, "the server");
  const std::u16string file = Wide(path, "file name");
  CheckWritableFolder(args, path);
  CheckNotTheDirectory(args, context.lazy_session().directory_path(), path);
  const std::u16string password = Password(args, /*confirm=*/true);
  context.session().Call(api::SecExportFADS, context.token(), &info, file.c_str(), password.c_str());

  Json json = InfoJson(info);
  json.Set("file", path);
  context.out().Emit(json, [&](std::FILE* out) {
    Print(out, "exported %s to %s\n", qualified, path);
    PrintInfo(out, info);
  });
  return kExitOk;
}

// An archive carries no ACD: an imported FADS is governed by the ACD of its own ACL here, which
// need not have the roles that its entries name. Such an entry matches nobody: a grant gives
// nothing and, worse, a deny takes nothing away. The import stands; the command says so.
struct RoleCheck {
  std::string acd;
  std::vector<fads::RolelessEntry> entries;
  std::string unchecked;  // why the entries could not be checked, or empty
};

RoleCheck CheckRoles(Context& context, const Args& args, const std::string& qualified) {
  RoleCheck check;
  try {
    fads::OpenFads open(context.session());
    open.record = ReadFadsName(args, qualified);
    open.text = qualified;
    if (!fads::OpenIfStored(context, open)) return check;
    check.acd = fads::GoverningACD(context.session(), context.token(), open.record);
    if (check.acd.empty()) {
      check.unchecked = "the ACL of FADS " + qualified + " cannot be read";
      return check;
    }
    check.entries =
        fads::RolelessEntries(context.session(), open.handle.get(), RoleNames(context, check.acd));
  } catch (const ComponentFailure& failure) {
    check.unchecked = failure.error().message;
  }
  return check;
}

void PrintRoleCheck(std::FILE* file, const RoleCheck& check, const std::string& qualified) {
  if (!check.unchecked.empty()) {
    Print(file, "warning: the roles its entries name were not checked: %s\n", check.unchecked);
    return;
  }
  if (check.entries.empty()) return;
  Print(file, "warning: ACD %s, which governs %s, has no role of these entries; they match nobody:\n",
        check.acd, qualified);
  for (const fads::RolelessEntry& entry : check.entries) {
    Print(file, "  %s %s in the %s\n", entry.deny ? "deny" : "grant", entry.role, entry.acl);
  }
}

int Import(Context& context, const Args& args) {
  const std::string& path = args.operand(0);
  const std::optional<std::string> target = args.OptionalOperand(1);
  SEC_FADSInfo info = NewInfo();
  if (target) {
    FadsName(args, *target);
    CopyField(*target, info.FADSName, "the FADS name");
  }
  const std::u16string file = Wide(path, "file name");
  CheckReadable(args, path);
  const std::u16string password = Password(args, /*confirm=*/false);
  context.session().Call(api::SecImportFADS, context.token(), &info, file.c_str(), password.c_str());
  const RoleCheck check = target ? CheckRoles(context, args, *target) : RoleCheck{};

  Json json = InfoJson(info);
  json.Set("file", path);
  json.Set("stored", target.has_value());
  if (target) {
    Json roleless = Json::MakeArray();
    for (const fads::RolelessEntry& entry : check.entries) {
      Json one = Json::MakeObject();
      one.Set("acl", entry.acl);
      one.Set("entry", entry.deny ? "deny" : "grant");
      one.Set("role", entry.role);
      roleless.Push(std::move(one));
    }
    json.Set("entries_without_role", std::move(roleless));
    if (!check.unchecked.empty()) json.Set("roles_unchecked", check.unchecked);
  }
  context.out().Emit(json, [&](std::FILE* out) {
    if (target) {
      Print(out, "imported %s as %s\n", path, *target);
    } else {
      Print(out, "archive %s verified; nothing was stored\n", path);
    }
    PrintInfo(out, info);
    if (target) PrintRoleCheck(out, check, *target);
  });
  return kExitOk;
}

int Info(Context& context, const Args& args) {
  const std::string& path = args.operand(0);
  SEC_FADSInfo info = NewInfo();
  const std::u16string file = Wide(path, "file name");
  CheckReadable(args, path);
  context.session().Call(api::SecGetFADSInfo, &info, file.c_str());
  Json json = InfoJson(info);
  json.Set("file", path);
  context.out().Emit(json, [&](std::FILE* out) { PrintInfo(out, info); });
  return kExitOk;
}

const Option kPasswordFile{"--password-file", "FILE", "read the password from the first line of FILE"};

}  // namespace

std::vector<Command> ArchiveCommands() {
  return {
      {.path = "export",
       .operands = "PREFIX.NAME FILE",
       .summary = "write a FADS to a password-fingerprinted archive file",
       .options = {{"--guid", "GUID", "the archive's GUID, 38 characters in braces (default: a new one)"},
                   {"--source-file", kFreeText, "the file name to record in the archive"},
                   {"--server", kFreeText, "the server to record in the archive"},
                   kPasswordFile},
       .run = Export,
       .details = "The archive holds the FADS's tables, columns and ACLs in plain text; the password\n"
                  "encrypts nothing, it only lets an import detect a wrong password or an altered\n"
                  "archive. The FADS's own ACL is not exported. The archive appears whole or not at\n"
                  "all, readable by its owner only. Needs Rd on the FADS.\n"
                  "The password comes from --password-file, else QX7SEC_PASSWORD, else the terminal."},
      {.path = "import",
       .operands = "FILE [PREFIX.NAME]",
       .summary = "verify an archive, and store its FADS when a name is given",
       .options = {kPasswordFile},
       .run = Import,
       .details = "Without a name the archive is only verified. With one, the FADS is stored under that\n"
                  "name: a new FADS gets an ACL owned by the acting principal (needs Up on type +), an\n"
                  "existing one is replaced and keeps its ACL (needs Up on it). A failed import\n"
                  "changes nothing."},
      {.path = "info",
       .operands = "FILE",
       .summary = "show what an archive records, without a password",
       .run = Info,
       .details = "Shows the source file, server, FADS name and GUID; checks no fingerprint.",
       .read_only = true},
  };
}

}  // namespace qx7cli
