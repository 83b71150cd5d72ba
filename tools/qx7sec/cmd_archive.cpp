// export, import and info: a FADS to and from a password-fingerprinted archive file.
//
// The password never comes from the command line, where other users could read it in the process
// list: it is the first line of --password-file, or QX7SEC_PASSWORD, or typed at the terminal
// without echo (twice for an export, so that a typo can't lock the archive). Every source is read
// up to kMaxPasswordBytes, so that an endless one (/dev/zero) cannot hold the tool.
//
// The fingerprints cover the FADS string and the GUID only. What else an archive records (its
// source file, server, FADS name and description) is shown marked as such, and an import stores
// none of it unless asked to keep the description.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "archive/seccxml.h"
#include "host/convert.h"
#include "tools/qx7sec/acl_entries.h"
#include "tools/qx7sec/commands.h"
#include "tools/qx7sec/definitions.h"
#include "tools/qx7sec/fads_support.h"
#include "tools/qx7sec/object_key.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {
namespace {

constexpr size_t kGuidLength = 38;
// The longest password taken, in bytes. A line read from a file or the terminal counts the CR
// of a CR LF line end too; at most one byte past the bound is ever read.
constexpr size_t kMaxPasswordBytes = 1024;
// The largest archive read, as the component reads no larger one.
constexpr uintmax_t kMaxArchiveBytes = uintmax_t{64} << 20;
constexpr char kNotFingerprinted[] = "not fingerprinted";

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

// ---- Passwords ----

enum class LineRead { kLine, kNothing, kTooLong, kFailed };

// Clears bytes that held a password, in a way the compiler keeps.
void Clear(char* bytes, size_t size) {
  volatile char* p = bytes;
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// The first line of `fd`, up to its LF or the end, without the LF and a CR before it. Reads at
// most kMaxPasswordBytes + 1 bytes: a line that has not ended by then is kTooLong. kNothing for a
// source that ends before its first byte.
LineRead ReadFirstLine(int fd, std::string* line) {
  char buffer[kMaxPasswordBytes + 1];
  size_t filled = 0;
  size_t length = sizeof buffer;  // of the line, once its LF is found
  while (length == sizeof buffer && filled < sizeof buffer) {
    const ssize_t n = read(fd, buffer + filled, sizeof buffer - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Clear(buffer, filled);
      return LineRead::kFailed;
    }
    if (n == 0) {
      length = filled;
      break;
    }
    if (const void* lf = std::memchr(buffer + filled, '\n', static_cast<size_t>(n))) {
      length = static_cast<size_t>(static_cast<const char*>(lf) - buffer);
    }
    filled += static_cast<size_t>(n);
  }
  LineRead result = LineRead::kLine;
  if (length == sizeof buffer) {
    result = LineRead::kTooLong;
  } else if (filled == 0) {
    result = LineRead::kNothing;
  } else {
    line->assign(buffer, length);
    if (!line->empty() && line->back() == '\r') line->pop_back();
  }
  Clear(buffer, filled);
  return result;
}

// A file descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

UsageError TooLong(const Args& args, const std::string& source) {
  return args.Error("the password " + source + " is longer than " + std::to_string(kMaxPasswordBytes) +
                    " bytes");
}

// Asks `question` at the terminal and reads one line with echo off; nullopt when there is no
// terminal or nothing was typed.
std::optional<std::string> Prompt(const Args& args, const char* question) {
  const Descriptor tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (tty.get() < 0) return std::nullopt;
  termios saved{};
  const bool has_modes = tcgetattr(tty.get(), &saved) == 0;
  if (has_modes) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  }
  (void)!write(tty.get(), question, std::strlen(question));
  std::string line;
  const LineRead read = ReadFirstLine(tty.get(), &line);
  // TCSAFLUSH also drops what was typed past the bound, so that no later prompt reads it.
  if (has_modes) tcsetattr(tty.get(), TCSAFLUSH, &saved);
  (void)!write(tty.get(), "\n", 1);
  if (read == LineRead::kTooLong) throw TooLong(args, "typed");
  if (read != LineRead::kLine) return std::nullopt;
  return line;
}

std::u16string Password(const Args& args, bool confirm) {
  std::string password;
  if (const std::optional<std::string> file = args.Value("--password-file")) {
    const Descriptor in(open(file->c_str(), O_RDONLY | O_CLOEXEC));
    const LineRead read = in.get() < 0 ? LineRead::kFailed : ReadFirstLine(in.get(), &password);
    if (read == LineRead::kTooLong) throw TooLong(args, "in " + Printable(*file));
    if (read != LineRead::kLine) throw args.Error("cannot read a password from " + Printable(*file));
  } else if (const char* variable = std::getenv("QX7SEC_PASSWORD")) {
    if (strnlen(variable, kMaxPasswordBytes + 1) > kMaxPasswordBytes)
      throw TooLong(args, "in QX7SEC_PASSWORD");
    password = variable;
  } else {
    const std::optional<std::string> typed = Prompt(args, "Password: ");
    if (!typed) {
      throw args.Error("no password: give --password-file FILE, set QX7SEC_PASSWORD, or run on a terminal");
    }
    password = *typed;
    if (confirm) {
      const std::optional<std::string> again = Prompt(args, "Password again: ");
      if (!again || *again != password) throw args.Error("the two passwords differ; nothing was exported");
    }
  }
  if (password.empty()) throw args.Error("the password is empty");
  // The component reads the password up to its first NUL: "s3\0cret" would protect the archive
  // with "s3" alone.
  if (password.find('\0') != std::string::npos) throw args.Error("the password holds a NUL byte");
  return Wide(password, "password");
}

// ---- Files ----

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

// What stands under `path` when an archive may not take its place ("a folder", "a named pipe",
// ...); nullptr for nothing, a regular file or a symbolic link (replaced as a link, never
// followed).
const char* Unreplaceable(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) return nullptr;
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISCHR(info.st_mode)) return "a character device";
  if (S_ISBLK(info.st_mode)) return "a block device";
  if (S_ISFIFO(info.st_mode)) return "a named pipe";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  return "not a regular file";
}

// An archive replaces a regular file of that name, never a device, pipe, socket or folder (the
// host refuses them too, up to the moment the archive is put in place).
void CheckExportTarget(const Args& args, const std::string& path) {
  const char* kind = Unreplaceable(path);
  if (kind == nullptr) return;
  if (std::strcmp(kind, "a folder") == 0) {
    throw args.Error(Printable(path) + " is a folder; name the archive file in it");
  }
  throw args.Error(Printable(path) + " is " + kind +
                   ", which an archive never replaces; it was left as it was");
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

// The archive's description, found by the component's own reader (archive/archive_text.cpp) in
// the file as it is now; nullopt when it no longer reads as an archive.
std::optional<std::u16string> ArchiveDescription(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uintmax_t>(status.st_size) > kMaxArchiveBytes) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(status.st_size) + 1, '\0');  // one more shows a grown file
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  std::u16string text;
  if (bytes.empty() || bytes.size() > kMaxArchiveBytes || !qx7host::Utf8ToUtf16(bytes, &text)) {
    return std::nullopt;
  }
  text.push_back(u'\0');
  qx7sec::archive::ArchiveRecord record;
  record.text = text.data();
  record.text_length = static_cast<uint32_t>(text.size());
  if (qx7sec::archive::ReadArchiveText(record) != nullptr) return std::nullopt;
  return std::u16string(record.description);
}

// ---- What is shown ----

Json InfoJson(const SEC_FADSInfo& info) {
  Json json = Json::MakeObject();
  json.Set("SourceFile", Narrow(info.SourceFile));
  json.Set("Server", Narrow(info.Server));
  json.Set("FADSName", Narrow(info.FADSName));
  json.Set("GUID", NarrowAscii(info.GUID));
  return json;
}

// One value an archive records, with its mark: "not fingerprinted" for one that comes from the
// archive and that no fingerprint covers, empty for none.
struct ShownValue {
  const char* label;
  std::string value;
  std::string mark;
};

void PrintShown(std::FILE* file, const std::vector<ShownValue>& lines) {
  for (const ShownValue& line : lines) {
    const std::string value = line.value.empty() ? std::string("(none)") : line.value;
    Print(file, "%-12s %s%s\n", std::string(line.label) + ":", value,
          line.mark.empty() ? std::string() : " [" + line.mark + "]");
  }
}

// Export shows the values it was given, marked nowhere: they are the caller's own.
void PrintExported(std::FILE* file, const SEC_FADSInfo& info) {
  PrintShown(file, {{"source file", Narrow(info.SourceFile), ""},
                    {"server", Narrow(info.Server), ""},
                    {"FADS name", Narrow(info.FADSName), ""},
                    {"GUID", NarrowAscii(info.GUID), ""}});
}

Json FieldList(std::initializer_list<const char*> names) {
  Json list = Json::MakeArray();
  for (const char* name : names) list.Push(name);
  return list;
}

// The description as a FADS record holds it: at most its field, cut between whole characters.
std::u16string FittedDescription(std::u16string description) {
  constexpr size_t kMax = std::size(SEC_FADSData{}.Description) - 1;
  if (description.size() > kMax) {
    description.resize(kMax);
    if (description.back() >= 0xD800 && description.back() <= 0xDBFF) description.pop_back();
  }
  return description;
}

// ---- export ----

int Export(Context& context, const Args& args) {
  const std::string& qualified = args.operand(0);
  const std::string& path = args.operand(1);
  SEC_FADSInfo info = Blank<SEC_FADSInfo>();
  const std::u16string name = FadsName(args, qualified);
  CopyField(qualified, info.FADSName, "the FADS name");
  const std::string guid = args.Value("--guid").value_or(NewGuid());
  if (guid.size() != kGuidLength) throw args.Error("a GUID has 38 characters, braces included");
  std::memcpy(info.GUID, guid.data(), kGuidLength);
  if (const auto source = args.Value("--source-file")) CopyField(*source, info.SourceFile, "the source file");
  if (const auto server = args.Value("--server")) CopyField(*server, info.Server, "the server");
  const std::u16string file = Wide(path, "file name");
  CheckExportTarget(args, path);
  CheckWritableFolder(args, path);
  CheckNotTheDirectory(args, context.lazy_session().directory_path(), path);
  const std::u16string password = Password(args, /*confirm=*/true);
  Session& session = context.session();
  if (const int16_t code =
          session.Try(api::SecExportFADS, context.token(), &info, file.c_str(), password.c_str());
      code != 0) {
    ComponentError error = session.ErrorOf(api::SecExportFADS.name, code);
    // Something the archive may not replace appeared under the name after the look.
    if (const char* kind = Unreplaceable(path)) {
      error.explanation = Printable(path) + " became " + kind + " during the export; it was left as it was";
    }
    throw ComponentFailure(error);
  }

  Json json = InfoJson(info);
  json.Set("file", path);
  context.out().Emit(json, [&](std::FILE* out) {
    Print(out, "exported %s to %s\n", qualified, path);
    PrintExported(out, info);
  });
  return kExitOk;
}

// ---- import ----

// An archive carries no ACD: an imported FADS is governed by the ACD of its own ACL here, which
// need not have the roles that its entries name. Such an entry matches nobody: a grant gives
// nothing and, worse, a deny takes nothing away. The import stands; the command says so.
struct RoleCheck {
  std::string acd;
  std::vector<fads::RolelessEntry> entries;
  std::string unchecked;  // why the entries could not be checked, or empty
};

// Why a step failed, in the user's words when the tool knows them.
std::string Reason(const ComponentError& error) {
  return error.explanation.empty() ? error.name + ": " + error.message : error.explanation;
}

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

// A stored FADS that an import replaces, as it was just before: the owner of its own ACL and how
// many tables and columns it held, or why the acting principal could not read them.
struct Replaced {
  std::string fads;
  std::string owner;
  std::string owner_unread;  // why the owner is not known, or empty
  size_t tables = 0;
  size_t columns = 0;
  std::string contents_unread;  // why the counts are not known, or empty
};

// Reads the owner (SecOpenACL, AR on the FADS's ACL) and the tables and columns (SecOpenFADS, Rd
// on the FADS) of the FADS stored under `qualified`.
Replaced DescribeStored(Context& context, const Args& args, const std::string& qualified) {
  Replaced replaced;
  replaced.fads = qualified;
  Session& session = context.session();
  const SEC_FADSData key = ReadFadsName(args, qualified);
  try {
    SEC_ACLData acl = fads::OwnACLKey(key);
    HandleGuard handle(session);
    context.CallNeeding("AR", "the ACL of FADS " + qualified, false, api::SecOpenACL, context.token(), &acl,
                        handle.out());
    replaced.owner = Narrow(acl.Owner);
  } catch (const ComponentFailure& failure) {
    replaced.owner_unread = Reason(failure.error());
  }
  try {
    fads::OpenFads open(session);
    open.record = key;
    open.text = qualified;
    if (!fads::OpenIfStored(context, open)) {
      replaced.contents_unread = "it was deleted meanwhile";
      return replaced;
    }
    const std::vector<std::u16string> tables = fads::Tables(session, open.handle.get());
    replaced.tables = tables.size();
    for (const std::u16string& table : tables) {
      replaced.columns += fads::Columns(session, open.handle.get(), table).size();
    }
  } catch (const ComponentFailure& failure) {
    replaced.contents_unread = Reason(failure.error());
  }
  return replaced;
}

Json ReplacedJson(const std::optional<Replaced>& replaced) {
  if (!replaced) return Json();
  Json json = Json::MakeObject();
  json.Set("FADSName", replaced->fads);
  if (replaced->owner_unread.empty()) {
    json.Set("Owner", replaced->owner);
  } else {
    json.Set("Owner", Json());
    json.Set("owner_unread", replaced->owner_unread);
  }
  if (replaced->contents_unread.empty()) {
    json.Set("tables", static_cast<int64_t>(replaced->tables));
    json.Set("columns", static_cast<int64_t>(replaced->columns));
  } else {
    json.Set("tables", Json());
    json.Set("columns", Json());
    json.Set("contents_unread", replaced->contents_unread);
  }
  return json;
}

std::string Counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

void PrintReplaced(std::FILE* file, const Replaced& replaced) {
  Print(file, "replaced FADS %s\n", replaced.fads);
  if (replaced.owner_unread.empty()) {
    Print(file, "  owner:   %s\n", replaced.owner);
  } else {
    Print(file, "  owner:   not read: %s\n", replaced.owner_unread);
  }
  if (replaced.contents_unread.empty()) {
    Print(file, "  it held: %s and %s\n", Counted(replaced.tables, "table", "tables"),
          Counted(replaced.columns, "column", "columns"));
  } else {
    Print(file, "  it held: not read: %s\n", replaced.contents_unread);
  }
}

// An existing FADS is replaced only when --replace says so. The look is the tool's, before the
// import: a FADS that another process stores between the look and the import is replaced by it,
// and only when the acting principal holds Up on it, as replacing any FADS needs.
std::optional<Replaced> LookAtTarget(Context& context, const Args& args, const std::string& qualified) {
  SEC_FADSData probe = ReadFadsName(args, qualified);
  Session& session = context.session();
  const int16_t code = session.Try(api::SecGetFADS, context.token(), &probe);
  if (code == SECERR_NOT_FOUND) return std::nullopt;
  if (code != 0) throw ComponentFailure(session.ErrorOf(api::SecGetFADS.name, code));
  if (!args.Has("--replace")) {
    ComponentError error;
    error.operation = api::SecImportFADS.name;
    error.code = SECERR_ALREADY_EXISTS;
    error.name = "SECERR_ALREADY_EXISTS";
    error.message = "FADS " + qualified + " already exists";
    error.explanation = "FADS " + qualified + " already exists; nothing was imported";
    error.hint = "give --replace to replace its tables, columns and their ACLs (its own ACL stays)";
    throw ComponentFailure(error);
  }
  return DescribeStored(context, args, qualified);
}

// Stores the archive's description on the FADS just imported, with the acting principal's own
// rights: the FADS is opened (Rd) and updated (Up) at the generation that open read, so that a
// change another process makes in between is refused, not overwritten. Returns why it was not
// kept, or empty.
std::string KeepDescription(Context& context, const Args& args, const std::string& qualified,
                            const std::u16string& description) {
  try {
    fads::OpenFads open(context.session());
    open.record = ReadFadsName(args, qualified);
    open.text = qualified;
    if (!fads::OpenIfStored(context, open)) return "FADS " + qualified + " was deleted meanwhile";
    const std::u16string fitted = FittedDescription(description);
    std::fill(std::begin(open.record.Description), std::end(open.record.Description), u'\0');
    std::copy(fitted.begin(), fitted.end(), open.record.Description);
    open.record.UpdatedBy[0] = u'\0';  // stored as updated by the acting principal, now
    context.CallNeeding("Up", "FADS " + qualified, false, api::SecUpdateFADS, open.handle.get(),
                        &open.record);
  } catch (const ComponentFailure& failure) {
    return Reason(failure.error());
  }
  return "";
}

// Keeping the description of a FADS that is replaced takes Rd and Up on it: asked before the
// import, so that a principal who could not keep it changes nothing. (A new FADS is asked after:
// its rights are those of the ACL the import gives it.)
void RequireDescriptionRights(Context& context, const Args& args, const std::string& qualified) {
  const SEC_FADSData key = ReadFadsName(args, qualified);
  const std::optional<std::string> lacking =
      definitions::Lacking(context, '*', key.Prefix, key.Name, SEC_ACCESS_READ | SEC_ACCESS_UPDATE);
  if (!lacking) return;
  ComponentError error;
  error.operation = api::SecImportFADS.name;
  error.code = SECERR_ACCESS_DENIED;
  error.name = "SECERR_ACCESS_DENIED";
  error.message = *lacking + " on FADS " + qualified;
  error.explanation =
      *lacking + " on FADS " + qualified + ", which --keep-description needs; nothing was imported";
  error.hint = "import without --keep-description, or ask for Rd and Up on it (acl set '*' ...)";
  throw ComponentFailure(error);
}

// What one import did, for its output.
struct Imported {
  std::string path;
  std::optional<std::string> target;  // none: the archive was only verified
  SEC_FADSInfo info;
  std::optional<std::u16string> description;  // the archive's; none when it no longer reads
  std::optional<Replaced> replaced;
  bool keep_description = false;
  std::string not_kept;  // why the description was not kept, when it was asked for
  RoleCheck check;

  bool kept() const { return keep_description && not_kept.empty(); }
};

Json ImportJson(const Imported& imported) {
  Json json = InfoJson(imported.info);
  json.Set("file", imported.path);
  json.Set("Description", imported.description ? Narrow(*imported.description) : Json());
  json.Set("not_fingerprinted", FieldList({"SourceFile", "Server", "Description"}));
  json.Set("stored", imported.target.has_value());
  json.Set("replaced", ReplacedJson(imported.replaced));
  json.Set("description_kept", imported.kept());
  if (!imported.not_kept.empty()) json.Set("description_not_kept", imported.not_kept);
  if (!imported.target) return json;
  Json roleless = Json::MakeArray();
  for (const fads::RolelessEntry& entry : imported.check.entries) {
    Json one = Json::MakeObject();
    one.Set("acl", entry.acl);
    one.Set("entry", entry.deny ? "deny" : "grant");
    one.Set("role", entry.role);
    roleless.Push(std::move(one));
  }
  json.Set("entries_without_role", std::move(roleless));
  if (!imported.check.unchecked.empty()) json.Set("roles_unchecked", imported.check.unchecked);
  return json;
}

void PrintImport(std::FILE* out, const Imported& imported) {
  if (imported.target) {
    Print(out, "imported %s as %s\n", imported.path, *imported.target);
  } else {
    Print(out, "archive %s verified; nothing was stored\n", imported.path);
  }
  std::string description_mark = kNotFingerprinted;
  if (imported.target) description_mark += imported.kept() ? "; kept" : "; not stored";
  std::vector<ShownValue> lines = {{"source file", Narrow(imported.info.SourceFile), kNotFingerprinted},
                                   {"server", Narrow(imported.info.Server), kNotFingerprinted}};
  if (imported.target) lines.push_back({"FADS name", *imported.target, ""});
  lines.push_back(
      {"description", imported.description ? Narrow(*imported.description) : "(not read)", description_mark});
  lines.push_back({"GUID", NarrowAscii(imported.info.GUID), ""});
  PrintShown(out, lines);
  if (imported.replaced) PrintReplaced(out, *imported.replaced);
  if (imported.target) PrintRoleCheck(out, imported.check, *imported.target);
}

int Import(Context& context, const Args& args) {
  Imported imported{
      .path = args.operand(0), .target = args.OptionalOperand(1), .info = Blank<SEC_FADSInfo>()};
  imported.keep_description = args.Has("--keep-description");
  const std::optional<std::string>& target = imported.target;
  if (!target && (imported.keep_description || args.Has("--replace"))) {
    throw args.Error(std::string(imported.keep_description ? "--keep-description" : "--replace") +
                     " needs PREFIX.NAME: without it nothing is stored");
  }
  if (target) {
    FadsName(args, *target);
    CopyField(*target, imported.info.FADSName, "the FADS name");
  }
  const std::u16string file = Wide(imported.path, "file name");
  CheckReadable(args, imported.path);
  if (target) imported.replaced = LookAtTarget(context, args, *target);
  if (imported.replaced && imported.keep_description) RequireDescriptionRights(context, args, *target);
  const std::u16string password = Password(args, /*confirm=*/false);
  context.session().Call(api::SecImportFADS, context.token(), &imported.info, file.c_str(), password.c_str());
  imported.description = ArchiveDescription(imported.path);
  if (imported.keep_description) {
    imported.not_kept = imported.description
                            ? KeepDescription(context, args, *target, *imported.description)
                            : "the archive changed after the import and its description no longer reads";
  }
  if (target) imported.check = CheckRoles(context, args, *target);

  context.out().Emit(ImportJson(imported), [&](std::FILE* out) { PrintImport(out, imported); });
  if (imported.not_kept.empty()) return kExitOk;
  // The import stands; the description step is the command's failure.
  if (!context.out().json()) {
    Print(context.out().errors(),
          "qx7sec: import: the archive's description was not kept: %s; the import stands\n",
          imported.not_kept);
  }
  return kExitComponentError;
}

// ---- info ----

int Info(Context& context, const Args& args) {
  const std::string& path = args.operand(0);
  SEC_FADSInfo info = Blank<SEC_FADSInfo>();
  const std::u16string file = Wide(path, "file name");
  CheckReadable(args, path);
  context.session().Call(api::SecGetFADSInfo, &info, file.c_str());
  const std::optional<std::u16string> description = ArchiveDescription(path);
  Json json = InfoJson(info);
  json.Set("file", path);
  json.Set("Description", description ? Narrow(*description) : Json());
  json.Set("not_fingerprinted", FieldList({"SourceFile", "Server", "FADSName", "Description"}));
  context.out().Emit(json, [&](std::FILE* out) {
    PrintShown(out, {{"source file", Narrow(info.SourceFile), kNotFingerprinted},
                     {"server", Narrow(info.Server), kNotFingerprinted},
                     {"FADS name", Narrow(info.FADSName), kNotFingerprinted},
                     {"description", description ? Narrow(*description) : "(not read)", kNotFingerprinted},
                     {"GUID", NarrowAscii(info.GUID), ""}});
  });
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
                  "FADS or GUID. The FADS's own ACL is not exported. The archive appears whole or not\n"
                  "at all, readable by its owner only; it replaces a regular file of that name, never\n"
                  "a device, pipe, socket or folder. Needs Rd on the FADS.\n"
                  "The password (at most 1024 bytes) comes from --password-file, else QX7SEC_PASSWORD,\n"
                  "else the terminal."},
      {.path = "import",
       .operands = "FILE [PREFIX.NAME]",
       .summary = "verify an archive, and store its FADS when a name is given",
       .options = {kPasswordFile,
                   {"--replace", "", "replace the FADS of that name when one exists"},
                   {"--keep-description", "", "store the archive's description too (needs Rd and Up)"}},
       .run = Import,
       .details = "Without a name the archive is only verified. With one, the FADS is stored under that\n"
                  "name: a new FADS gets an ACL owned by the acting principal (needs Up on type +) and no\n"
                  "description; an existing one is refused unless --replace is given, and then replaced,\n"
                  "keeping its own ACL and description (needs Up on it). A failed import changes nothing.\n"
                  "The archive's source file, server and description are covered by no fingerprint."},
      {.path = "info",
       .operands = "FILE",
       .summary = "show what an archive records, without a password",
       .run = Info,
       .details = "Shows the source file, server, FADS name, description and GUID; checks no fingerprint,\n"
                  "and marks the values that no fingerprint covers.",
       .read_only = true},
  };
}

}  // namespace qx7cli
