// Opening the SQLite directory: telling our file from any other before touching it, making a new
// one, bringing an older schema to the current version, and the change stamp's side file. The
// SqliteDirectory is shared by every thread and only makes connections (sqlite_connection.cpp);
// several processes may open the same file at once.
//
// The common case comes first: when the raw header names our application, one read-write
// connection, which does not checkpoint on close while the file is unconfirmed, reads the
// application id and the schema version; when both are current nothing is written and that
// connection becomes the directory's keeper. Anything else takes the long way, whose order is
// what keeps a file that is not ours unchanged:
//   1. A foreign application id in the raw header refuses the file before SQLite opens it.
//   2. A read-only connection, which cannot write the file, reads what the file holds.
//   3. Only when it is empty or ours does a read-write connection lock it (BEGIN IMMEDIATE), look
//      again, and create or migrate the schema, all in that one transaction. An open that may not
//      create (OpenMode::kExisting) never makes the file and refuses an empty one in 2 and in 3.
//   4. Only then is the file put in WAL mode and its side file `<db>-stamp` made.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "host/directory/change_stamp.h"
#include "host/directory/directory_service.h"
#include "host/directory/sqlite_connection.h"
#include "host/directory/sqlite_support.h"

namespace qx7host {
namespace {

using sqlite::kApplicationId;
using sqlite::kSchemaVersion;

// While a directory is being opened another process may be creating or migrating the same file.
constexpr int kOpenBusyTimeoutMs = 5000;

constexpr char kSchema[] = R"sql(
CREATE TABLE qx7_meta(key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;
CREATE TABLE objects(
  type INTEGER NOT NULL, prefix TEXT NOT NULL, name TEXT NOT NULL,
  description TEXT NOT NULL, updated_by TEXT NOT NULL, timestamp TEXT NOT NULL,
  data_length INTEGER NOT NULL, data BLOB NOT NULL,
  generation INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(type, prefix, name));
CREATE INDEX objects_order ON objects(prefix, name, type);
CREATE TABLE security(
  type INTEGER NOT NULL, prefix TEXT NOT NULL, name TEXT NOT NULL,
  acd_id TEXT NOT NULL, key4 TEXT NOT NULL,
  description TEXT NOT NULL, updated_by TEXT NOT NULL, timestamp TEXT NOT NULL,
  data_length INTEGER NOT NULL, data BLOB NOT NULL,
  owner_domain TEXT NOT NULL, owner_user TEXT NOT NULL,
  generation INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(type, prefix, name));
CREATE INDEX security_order ON security(prefix, name, type);
CREATE INDEX security_acd_id ON security(acd_id);
CREATE INDEX security_key4 ON security(key4);
INSERT INTO qx7_meta(key, value) VALUES('schema_version', 2), ('generation', 0);
PRAGMA application_id = 1364735827;
)sql";
static_assert(kApplicationId == 1364735827 && kSchemaVersion == 2, "kSchema states both");

// Version 1 to 2: every record gets a generation and the file its counter. The records that exist
// are numbered by their row ids, those of security records after all of objects', so that each
// has its own generation and none has 0, which a writer passes to mean "no check".
constexpr char kMigrateFrom1[] = R"sql(
ALTER TABLE objects ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE security ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;
UPDATE objects SET generation = rowid;
UPDATE security SET generation = rowid + (SELECT coalesce(max(rowid), 0) FROM objects);
INSERT INTO qx7_meta(key, value) VALUES('generation',
  max((SELECT coalesce(max(generation), 0) FROM objects), (SELECT coalesce(max(generation), 0) FROM security)));
UPDATE qx7_meta SET value = 2 WHERE key = 'schema_version';
)sql";

struct Finalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using OwnedStatement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// Reads the integer in the first column of the first row. SQLite's code: SQLITE_ROW when read,
// SQLITE_DONE when there is no row, else the failure.
int QueryInt(sqlite3* db, const char* sql, int64_t* value) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  OwnedStatement statement(raw);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(raw);
  if (rc == SQLITE_ROW) *value = sqlite3_column_int64(raw, 0);
  return rc;
}

// Puts the file in WAL mode, or finds it there. Processes opening a new file at once may each hold
// a read lock while asking for the write lock that the change needs; SQLite then answers "locked"
// at once instead of waiting (neither could ever go on), so the change is asked again, a
// millisecond apart, until the open's busy time is spent.
bool PutInWalMode(sqlite3* db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenBusyTimeoutMs);
  for (;;) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &raw, nullptr);
    OwnedStatement statement(raw);
    if (rc == SQLITE_OK) rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
      const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      return mode != nullptr && std::string_view(mode) == "wal";
    }
    const int primary = rc & 0xFF;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
        std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string Hex(int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value) & 0xFFFFFFFFull);
  return text;
}

// The application id in the file's raw header, when the file starts with a SQLite header.
std::optional<int64_t> HeaderApplicationId(const std::string& path) {
  constexpr std::size_t kIdOffset = 68;
  static constexpr char kMagic[] = "SQLite format 3";  // and its terminator: 16 bytes
  std::array<unsigned char, kIdOffset + 4> header{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t length = ::pread(fd, header.data(), header.size(), 0);
  ::close(fd);
  if (length != static_cast<ssize_t>(header.size()) ||
      !std::equal(std::begin(kMagic), std::end(kMagic), header.begin())) {
    return std::nullopt;
  }
  return (int64_t{header[kIdOffset]} << 24) | (int64_t{header[kIdOffset + 1]} << 16) |
         (int64_t{header[kIdOffset + 2]} << 8) | int64_t{header[kIdOffset + 3]};
}

std::string ForeignApplication(int64_t application_id) {
  return "a SQLite database of another application (application id " + Hex(application_id) +
         "); it was left unchanged";
}

// What a file holds, as the decision between "new", "ours" and "not ours" needs it.
struct Contents {
  int64_t file_bytes = 0;  // of the database file itself
  int64_t application_id = 0;
  int64_t user_version = 0;
  int64_t tables = 0;
};

enum class Owner { kEmpty, kOurs, kForeign };

// Reads `db`'s contents; SQLite's code of the first failure, or SQLITE_OK. The size comes from the
// file itself: inside a write transaction SQLite counts one page even for an empty file. (A file
// of 0 bytes has no WAL either: SQLite drops the WAL of an empty database file.)
int ReadContents(sqlite3* db, Contents* contents) {
  sqlite3_file* file = nullptr;
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (rc != SQLITE_OK) return rc;
  if (file == nullptr || file->pMethods == nullptr) return SQLITE_CANTOPEN;
  sqlite3_int64 size = 0;
  if ((rc = file->pMethods->xFileSize(file, &size)) != SQLITE_OK) return rc;
  contents->file_bytes = size;
  const std::pair<const char*, int64_t*> queries[] = {
      {"PRAGMA application_id", &contents->application_id},
      {"PRAGMA user_version", &contents->user_version},
      {"SELECT count(*) FROM sqlite_schema", &contents->tables},
  };
  for (const auto& [sql, value] : queries) {
    if ((rc = QueryInt(db, sql, value)) != SQLITE_ROW) return rc;
  }
  return SQLITE_OK;
}

// Only a file with nothing in it may become a directory: one with a single table, a user version
// or any byte at all belongs to someone else, even when its application id is 0.
Owner Classify(const Contents& contents, std::string* reason) {
  if (contents.application_id == kApplicationId) return Owner::kOurs;
  if (contents.application_id != 0) {
    *reason = ForeignApplication(contents.application_id);
  } else if (contents.file_bytes == 0) {
    return Owner::kEmpty;
  } else {
    *reason = "a SQLite database that is not a directory (" + std::to_string(contents.tables) +
              " tables, user version " + std::to_string(contents.user_version) +
              ", no directory application id); it was left unchanged";
  }
  return Owner::kForeign;
}

std::string NoDirectory(const std::string& path, std::string_view why) {
  return std::string(kNoDirectoryAt) + path + std::string(why);
}

constexpr std::string_view kEmptyFile = ": the file is empty";

// Steps 1 and 2 of Open: what the file at `path` is, without changing it.
bool LookWithoutTouching(const std::string& path, OpenMode mode, Owner* owner, std::string* error) {
  if (const std::optional<int64_t> id = HeaderApplicationId(path); id && *id != 0 && *id != kApplicationId) {
    *error = ForeignApplication(*id);
    return false;
  }
  sqlite::Handle reader = sqlite::OpenReadOnly(path, kOpenBusyTimeoutMs, error);
  if (reader == nullptr) return false;
  Contents contents;
  if (const int rc = ReadContents(reader.get(), &contents); rc != SQLITE_OK) {
    *error = (rc & 0xFF) == SQLITE_NOTADB ? std::string("not a SQLite database; it was left unchanged")
                                          : std::string("cannot read it: ") + sqlite3_errmsg(reader.get());
    return false;
  }
  *owner = Classify(contents, error);
  if (*owner == Owner::kEmpty && mode == OpenMode::kExisting) {
    *error = NoDirectory(path, kEmptyFile);
    return false;
  }
  return *owner != Owner::kForeign;
}

// Step 3 of Open: in one write transaction, looks again (another process may have made or changed
// the file since) and creates, migrates or accepts the schema. *wrote says whether it changed the
// file.
bool PrepareSchema(sqlite3* db, const std::string& path, OpenMode mode, bool* wrote, std::string* error) {
  *wrote = false;
  auto failed = [&](const std::string& what) {
    *error = what + ": " + sqlite3_errmsg(db);
    return false;
  };
  if (sqlite::Execute(db, "BEGIN IMMEDIATE") != SQLITE_OK) return failed("cannot lock the directory");
  struct Rollback {
    sqlite3* db;
    bool armed = true;
    ~Rollback() {
      if (armed) sqlite::Execute(db, "ROLLBACK");
    }
  } rollback{db};

  Contents contents;
  if (ReadContents(db, &contents) != SQLITE_OK) return failed("cannot read the directory");
  switch (Classify(contents, error)) {
    case Owner::kForeign:
      return false;
    case Owner::kEmpty:
      if (mode == OpenMode::kExisting) {
        *error = NoDirectory(path, kEmptyFile);
        return false;
      }
      if (sqlite::Execute(db, kSchema) != SQLITE_OK) return failed("cannot create the schema");
      *wrote = true;
      break;
    case Owner::kOurs: {
      int64_t version = 0;
      if (QueryInt(db, "SELECT value FROM qx7_meta WHERE key = 'schema_version'", &version) != SQLITE_ROW) {
        *error = "a directory file without a schema version (damaged)";
        return false;
      }
      if (version == 1) {
        if (sqlite::Execute(db, kMigrateFrom1) != SQLITE_OK) {
          return failed("cannot bring the directory from schema version 1 to 2 (it was left at 1)");
        }
        *wrote = true;
      } else if (version != kSchemaVersion) {
        *error = "directory schema version " + std::to_string(version) +
                 " is not supported (this host reads 1 and " + std::to_string(kSchemaVersion) + ")";
        return false;
      }
      break;
    }
  }
  if (sqlite::Execute(db, "COMMIT") != SQLITE_OK) return failed("cannot create the schema");
  rollback.armed = false;
  return true;
}

// The common case of Open: the raw header names our application and the file holds a directory
// of the current schema version, as a read on a new connection confirms. That connection, or
// nullptr when anything differs (the long way then decides what the file is).
sqlite::Handle OpenCurrentDirectory(const std::string& path) {
  if (HeaderApplicationId(path) != kApplicationId) return nullptr;
  std::string ignored;
  sqlite::Handle db = sqlite::OpenConnection(path, &ignored);
  if (db == nullptr) return nullptr;
  // Another process may be migrating the file; until the file is confirmed, closing this handle
  // must not checkpoint.
  sqlite3_busy_timeout(db.get(), kOpenBusyTimeoutMs);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int64_t application_id = 0;
  int64_t version = 0;
  if (QueryInt(db.get(), "PRAGMA application_id", &application_id) != SQLITE_ROW ||
      application_id != kApplicationId ||
      QueryInt(db.get(), "SELECT value FROM qx7_meta WHERE key = 'schema_version'", &version) != SQLITE_ROW ||
      version != kSchemaVersion) {
    return nullptr;
  }
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  return db;
}

// The directory's own connection, open for the directory's whole life so that the WAL and its
// index stay in place between the threads' connections. It is lent to one thread at a time as
// that thread's connection, which spares the first thread (in the tool, the only one) opening
// a connection of its own and SQLite reading the schema once more. It is closed once the
// directory and the connection that has it are both gone. Any thread may lend and give back.
class Keeper final : public sqlite::Lender, public std::enable_shared_from_this<Keeper> {
 public:
  explicit Keeper(sqlite::Handle db) : db_(std::move(db)) {}

  // The handle, lent until the connection made on it goes; nullptr while another has it.
  sqlite::Handle Lend() {
    std::lock_guard lock(mutex_);
    if (lent_) return nullptr;
    lent_ = true;
    return sqlite::Handle(db_.get(), sqlite::Closer{shared_from_this()});
  }

  void GiveBack(sqlite3*) override {
    std::lock_guard lock(mutex_);
    lent_ = false;
  }

 private:
  std::mutex mutex_;
  bool lent_ = false;  // guarded by mutex_
  const sqlite::Handle db_;
};

class SqliteDirectory final : public Directory {
 public:
  static std::unique_ptr<Directory> Open(const std::string& path, OpenMode mode, std::string* error);

  std::unique_ptr<Connection> Connect(std::string* error) override {
    sqlite::Handle db = keeper_->Lend();
    if (db == nullptr) db = sqlite::OpenConnection(path_, error);
    if (db == nullptr) return nullptr;
    return sqlite::NewConnection(std::move(db), stamp_);
  }

  const ChangeStamp* change_stamp() const override { return stamp_.get(); }

 private:
  SqliteDirectory(std::string path, sqlite::Handle keeper, std::shared_ptr<ChangeStamp> stamp)
      : path_(std::move(path)),
        keeper_(std::make_shared<Keeper>(std::move(keeper))),
        stamp_(std::move(stamp)) {}

  const std::string path_;
  const std::shared_ptr<Keeper> keeper_;
  const std::shared_ptr<ChangeStamp> stamp_;
};

std::unique_ptr<Directory> SqliteDirectory::Open(const std::string& path, OpenMode mode, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  auto refuse = [&] {
    *error = path + ": " + *error;
    return nullptr;
  };
  if (mode == OpenMode::kCreate) {
    // An absent file is made here, empty and private, so that it is never world-readable.
    if (!sqlite::CreateFileIfMissing(path, error)) return nullptr;
  } else if (struct stat status{}; ::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
    // Nothing below creates the file: every SQLite handle opens it without SQLITE_OPEN_CREATE.
    *error = NoDirectory(path, "");
    return nullptr;
  }
  sqlite::Handle keeper = OpenCurrentDirectory(path);
  bool wrote = false;
  if (keeper == nullptr) {
    Owner owner = Owner::kForeign;
    if (!LookWithoutTouching(path, mode, &owner, error)) {
      return error->starts_with(kNoDirectoryAt) ? nullptr : refuse();
    }
    keeper = sqlite::OpenConnection(path, error);
    if (keeper == nullptr) return nullptr;
    sqlite3_busy_timeout(keeper.get(), kOpenBusyTimeoutMs);
    // Until the file is known to be ours, closing this handle must not checkpoint someone's WAL.
    sqlite3_db_config(keeper.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (!PrepareSchema(keeper.get(), path, mode, &wrote, error)) {
      return error->starts_with(kNoDirectoryAt) ? nullptr : refuse();
    }
    sqlite3_db_config(keeper.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  }

  // WAL is a property of the file: once set, every connection of every process uses it.
  if (!PutInWalMode(keeper.get())) {
    *error = "cannot put " + path + " in WAL mode: " + sqlite3_errmsg(keeper.get());
    return nullptr;
  }
  sqlite3_busy_timeout(keeper.get(), sqlite::kBusyTimeoutMs);
  // Without its stamp no process would learn of another's writes, and the component would have to
  // empty its caches on every call: a directory whose stamp cannot be mapped is not opened (the
  // folder that holds the database and its WAL can hold the stamp too).
  std::string stamp_error;
  std::shared_ptr<ChangeStamp> stamp = ChangeStamp::Open(path + "-stamp", &stamp_error);
  if (stamp->word() == nullptr) {
    *error = "cannot map the change stamp of " + path + ": " + stamp_error;
    return nullptr;
  }
  if (wrote) stamp->Bump();
  return std::unique_ptr<Directory>(new SqliteDirectory(path, std::move(keeper), std::move(stamp)));
}

}  // namespace

std::unique_ptr<Directory> OpenSqliteDirectory(const std::string& path, std::string* error, OpenMode mode) {
  return SqliteDirectory::Open(path, mode, error);
}

}  // namespace qx7host
