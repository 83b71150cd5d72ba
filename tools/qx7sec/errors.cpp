// Names, messages and hints of the directory codes that the component passes on. See errors.h.
#include "tools/qx7sec/errors.h"

#include <string_view>

#include "host/directory/directory_service.h"
#include "qx7sec/directory.h"

namespace qx7cli {
namespace {

struct DirectoryCode {
  int32_t code;
  std::string_view name;
  std::string_view message;  // when the directory has no text of its own
  std::string_view hint;
};

constexpr std::string_view kRepeat = "repeat the command; another process held the directory";

constexpr DirectoryCode kDirectoryCodes[] = {
    {DSS_NOT_FOUND, "DSS_NOT_FOUND", "the directory holds no record of that key", ""},
    {DSS_EXISTS, "DSS_EXISTS", "the directory already holds a record of that key",
     "another process may have stored it meanwhile; look at it and repeat the command if needed"},
    {DSS_STALE, "DSS_STALE", "changed by another process: the record is no longer the one that was read",
     "read it again (show it) and repeat the command; nothing of this command was stored"},
    {qx7host::kDirectoryNoConnection, "DSS_NO_CONNECTION", "the thread has no connection to the directory",
     ""},
    {qx7host::kDirectoryBadArgument, "DSS_BAD_ARGUMENT", "the directory refused a malformed request", ""},
    {qx7host::kDirectoryNoMemory, "DSS_NO_MEMORY", "the directory ran out of memory", ""},
    {qx7host::kDirectoryStorageError, "DSS_STORAGE_ERROR", "the directory's store failed",
     "check the directory file, its folder and the space on its file system, then repeat the command"},
    {qx7host::kDirectoryBusy, "DSS_BUSY", "another writer holds the directory", kRepeat},
    {qx7host::kDirectoryLocked, "DSS_LOCKED", "a lock conflict inside the directory", kRepeat},
    {qx7host::kDirectoryProtocol, "DSS_PROTOCOL", "the directory lost a race on its own locks", kRepeat},
};

}  // namespace

bool DescribeDirectoryCode(int16_t code, const std::string& directory_message, ComponentError* error) {
  for (const DirectoryCode& known : kDirectoryCodes) {
    if (known.code != code) continue;
    error->name = known.name;
    // The directory's own text belongs to its last storage failure only.
    const bool own_text = code == qx7host::kDirectoryStorageError && !directory_message.empty();
    error->message = own_text ? directory_message : std::string(known.message);
    error->hint = known.hint;
    // A full disk is the storage failure a user can do most about.
    if (code == qx7host::kDirectoryStorageError && directory_message.find("full") != std::string::npos) {
      error->hint = "free space on the file system that holds the directory file, then repeat the command";
    }
    return true;
  }
  return false;
}

}  // namespace qx7cli
