// The host's directory service (vector 6) and the seam behind it.
//
// `Directory` is the one interface a store implements (a SQLite file, or a PostgreSQL database
// that several hosts share); each host thread works through its own `Directory::Connection`. The
// service functions in the vector have no context argument: they reach the directory installed
// with InstallDirectory and the calling thread's connection. The rules every store keeps are in
// docs/directory.md.
#ifndef QX7HOST_DIRECTORY_SERVICE_H_
#define QX7HOST_DIRECTORY_SERVICE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/directory/change_stamp.h"
#include "host/directory/directory_text.h"
#include "qx7sec/directory.h"
#include "qx7sec/host_services.h"

namespace qx7host {

// Codes of the directory service beyond those of the ABI (DSS_OK, DSS_NOT_FOUND, DSS_EXISTS,
// DSS_STALE and the transient DSS_BUSY_FIRST..DSS_BUSY_LAST).
inline constexpr int32_t kDirectoryNoConnection = 6010;  // the thread has no open connection
inline constexpr int32_t kDirectoryBadArgument = 6011;   // null block, unterminated field, ...
inline constexpr int32_t kDirectoryNoMemory = 6012;      // a return heap or allocation failed
inline constexpr int32_t kDirectoryStorageError = 6013;  // the store failed (see LastDirectoryError)

// Transient codes a store returns; the component repeats the identical call.
inline constexpr int32_t kDirectoryBusy = 7603;      // another writer holds the database
inline constexpr int32_t kDirectoryLocked = 7604;    // a lock conflict inside this process
inline constexpr int32_t kDirectoryProtocol = 7605;  // the store lost a race on its own locks

// A directory object as the store sees it.
struct ObjectRecord {
  char type = 0;
  std::u16string prefix;
  std::u16string name;
  std::u16string description;
  std::u16string updated_by;
  std::string timestamp;               // "%Y-%m-%d-%H.%M.%S", local time
  std::optional<std::u16string> data;  // wide portable text; nullopt on update: keep the stored one
  uint64_t generation = 0;             // set by the store on get and write
};

// A directory security record as the store sees it.
struct SecurityRecord {
  char type = 0;
  std::u16string prefix;
  std::u16string name;
  std::u16string acd_id;
  std::u16string key4;
  std::u16string description;
  std::u16string updated_by;
  std::string timestamp;
  std::optional<std::string> data;  // 8-bit portable text; nullopt on update: keep the stored one
  std::u16string owner_domain;
  std::u16string owner_user;
  uint64_t generation = 0;
};

// The values a writer read earlier. An update or delete goes ahead only if the stored record
// still has them; otherwise it fails with DSS_STALE and changes nothing. A non-zero `generation`
// must equal the stored one. When `check` is set, the stored timestamp must equal `timestamp`
// and, when `updated_by` is given, the stored updated-by must equal it: timestamps have whole
// seconds, so this check cannot tell apart two writes within one second; the generation can.
struct Expected {
  uint64_t generation = 0;
  bool check = false;
  std::optional<std::u16string> updated_by;
  std::string timestamp;
};

// Which records an index or a delete of security records selects. kAnyType ('%') selects
// every type.
inline constexpr char kAnyType = '%';

struct ObjectFilter {
  Pattern prefix;
  Pattern name;
  char type = kAnyType;
};

struct SecurityFilter {
  Pattern prefix;
  Pattern name;
  Pattern acd_id;
  Pattern key4;
  char type = kAnyType;
};

// Memory that a get of a security record copies the record's data into, straight from the
// store's own buffer, so that the data is copied once on its way to the caller.
class DataTarget {
 public:
  // Room for `bytes` bytes that stays valid after the call, or nullptr when there is no memory.
  virtual char* Reserve(std::size_t bytes) = 0;

 protected:
  ~DataTarget() = default;
};

// One read or write of a record; a batch of them runs in one transaction (Connection::Apply).
enum class Action { kGet, kCreate, kPut, kUpdate, kDelete, kAbsent };
enum class Kind { kObject, kSecurity };

struct Operation {
  Action action = Action::kGet;
  Kind kind = Kind::kObject;
  // The record of `kind`: its key in; for a write every field to store (updated-by not empty);
  // out: the whole record after a get, the timestamp and generation after a write, the removed
  // record's generation after a delete.
  ObjectRecord object;
  SecurityRecord security;
  SecurityFilter absent;  // kAbsent (security records only)
  Expected expected;      // kUpdate and kDelete
  // kGet of a security record: when `target` is set, the store copies the data into memory that
  // `target` reserves instead of into security.data (which stays nullopt), and `target_data` is
  // that memory; a target without memory fails the operation with kDirectoryNoMemory.
  DataTarget* target = nullptr;
  std::span<char> target_data;
};

// Whether an action changes the directory.
inline bool IsWrite(Action action) {
  return action == Action::kCreate || action == Action::kPut || action == Action::kUpdate ||
         action == Action::kDelete;
}

// The store behind the directory service. A Directory is shared by every thread; Connect is
// thread-safe. A Connection belongs to the one thread that made it and may outlive its Directory.
//
// Every store keeps the rules of docs/directory.md: each call is atomic (a failed call, a
// transient code included, changes nothing), every write of a record gives it a generation
// larger than any given before in that directory, timestamps are the real time of the write,
// and every committed write moves the change stamp.
class Directory {
 public:
  class Connection {
   public:
    virtual ~Connection() = default;

    // Each returns DSS_OK or one of the codes above.

    // Runs `operations` in order in one transaction; each sees the effects of those before it.
    // kGet reads the record with exactly its key (DSS_NOT_FOUND); for a security record a
    // non-empty ACD identifier other than "%" must equal the stored one. kCreate stores a new
    // record (DSS_EXISTS when the key is taken), kPut stores it whether or not the key is taken
    // (data nullopt: empty), kUpdate rewrites the record of that key (DSS_NOT_FOUND, DSS_STALE;
    // data nullopt: kept), kDelete removes it (DSS_NOT_FOUND, DSS_STALE), kAbsent fails with
    // DSS_EXISTS when any security record matches `absent`. When every operation succeeded,
    // `before_commit` (if any) runs; its non-zero code fails the call too. On failure nothing is
    // changed and *failed is the index of the failing operation, or operations.size() when the
    // failure belongs to the call (the transaction, `before_commit`); on success it is
    // operations.size().
    virtual int32_t Apply(std::span<Operation> operations, std::size_t* failed,
                          const std::function<int32_t()>& before_commit) = 0;
    // Removes, in one transaction, every record that matches any of `key_sets`; DSS_NOT_FOUND
    // when none does. The expected values are checked against the records that the first key
    // set matches (the record the writer read); DSS_STALE when one of them differs.
    virtual int32_t DeleteSecurity(const std::vector<SecurityFilter>& key_sets, const Expected& expected) = 0;
    // Hand every matching record to `sink` in order of prefix, then name, then type; stop at
    // (and return) the first non-zero code of the sink. DSS_OK even when nothing matched.
    virtual int32_t IndexObjects(const ObjectFilter& filter,
                                 const std::function<int32_t(const ObjectRecord&)>& sink) = 0;
    virtual int32_t IndexSecurity(const SecurityFilter& filter,
                                  const std::function<int32_t(const SecurityRecord&)>& sink) = 0;

    // Text of the last kDirectoryStorageError (empty when none).
    virtual std::string last_error() const = 0;
  };

  virtual ~Directory() = default;

  // Opens a new connection for the calling thread; nullptr and *error set when it cannot.
  virtual std::unique_ptr<Connection> Connect(std::string* error) = 0;

  // The directory's change stamp, or nullptr when this directory cannot tell when others write
  // (its slot 95 then answers a new value on every call). Valid as long as the Directory.
  virtual const ChangeStamp* change_stamp() const = 0;
};

// Whether opening a directory may make a new one.
enum class OpenMode {
  kCreate,    // an absent or empty file is made a new directory
  kExisting,  // an absent or empty file is refused and nothing is made or changed
};

// The start of the error text of an open with OpenMode::kExisting that finds no directory:
// "no directory at PATH" (and, for an empty file, why it is not one).
inline constexpr std::string_view kNoDirectoryAt = "no directory at ";

// Opens the SQLite directory at `path`. With kCreate an absent or empty file is made a new
// directory (mode 0600); with kExisting neither is touched. A directory of schema version 1 is
// brought to version 2. Any other file, a SQLite database of another application included, is
// refused and left as it was. Returns nullptr and sets *error when it cannot be opened.
std::unique_ptr<Directory> OpenSqliteDirectory(const std::string& path, std::string* error,
                                               OpenMode mode = OpenMode::kCreate);

// Whether `location` names a PostgreSQL directory: a libpq connection URI (postgresql://...
// or postgres://...). Anything else is the path of a SQLite file.
bool IsPostgresLocation(std::string_view location);

// `location` as it may be shown in a message: a PostgreSQL URI with its password, in the user
// part or as a `password` parameter, replaced by "***". Anything else is returned as it is.
std::string ShownLocation(std::string_view location);

// Where the passwords of a PostgreSQL URI are written in it, as [begin, end) positions of the text
// as written (percent-escapes and all), in order; none for anything else.
std::vector<std::pair<size_t, size_t>> PasswordSpans(std::string_view location);

// Opens the directory at `location`, a PostgreSQL URI or a SQLite file path. Only with `create`
// is a missing or empty file made a directory, or a PostgreSQL database given the directory's
// tables; otherwise such a location is refused (the error starts with kNoDirectoryAt). nullptr and *error set
// when it cannot be opened, also for a URI when this host was built without the PostgreSQL store.
std::unique_ptr<Directory> OpenDirectory(const std::string& location, bool create, std::string* error);

// Makes `directory` the one the service functions use (nullptr: none), and fills slots 34..38 and
// 89..95 of `vector` (or clears them for nullptr); `vector` has QX7_DIRECTORY_SLOTS slots. Connections
// attached to an earlier directory stop working (services on them fail with kDirectoryNoConnection). Not
// thread-safe against running services; `directory` must outlive its installation.
void InstallDirectory(Directory* directory, QX7Slot* vector);

// Per-thread connection: opens the calling thread's connection to the installed directory and
// returns the record the host stores at offset 1872 of the thread block (its session's open word
// is 1); nullptr when no directory is installed or it cannot be opened. A second call on an
// attached thread returns the same record. DetachDirectoryThread closes it; the record is invalid
// afterwards.
QX7DirectoryConnection* AttachDirectoryThread();
void DetachDirectoryThread();

// The calling thread's text of its last storage error, or why its last attach failed.
std::string LastDirectoryError();

}  // namespace qx7host

#endif  // QX7HOST_DIRECTORY_SERVICE_H_
