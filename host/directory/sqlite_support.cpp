// RAII pieces of the SQLite directory. See sqlite_support.h. One thread per connection.
#include "host/directory/sqlite_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx7host::sqlite {

// The database file is made here rather than by SQLite so that it is never world-readable, not
// even for a moment.
bool CreateFileIfMissing(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

namespace {

// Opens `path` with `flags`, extended codes and a busy timeout; nullptr and *error on failure.
Handle Open(const std::string& path, int flags, int busy_timeout_ms, std::string* error) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Handle db(raw);
  if (rc != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  return db;
}

}  // namespace

Handle OpenConnection(const std::string& path, std::string* error) {
  Handle db = Open(path, SQLITE_OPEN_READWRITE, kBusyTimeoutMs, error);
  if (db == nullptr) return nullptr;
  // FULL: a commit is on disk before the call returns, so a change of access rights that the
  // caller was told succeeded survives a power loss as well as a crash. Writes are rare
  // administrative changes; the extra sync per commit costs little.
  if (Execute(db.get(), "PRAGMA synchronous=FULL") != SQLITE_OK) {
    *error = std::string("cannot set up ") + path + ": " + sqlite3_errmsg(db.get());
    return nullptr;
  }
  return db;
}

Handle OpenReadOnly(const std::string& path, int busy_timeout_ms, std::string* error) {
  Handle db = Open(path, SQLITE_OPEN_READONLY, busy_timeout_ms, error);
  // A read-only handle cannot checkpoint anyway; saying so keeps it from trying on close.
  if (db != nullptr) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

int Execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

std::string_view ScopedStatement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::string_view ScopedStatement::Blob(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  if (data == nullptr) return {};
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

namespace {

int RunOnce(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

Transaction::~Transaction() {
  if (open_) RunOnce(rollback_);
}

int Transaction::Begin() {
  const int rc = RunOnce(begin_);
  open_ = rc == SQLITE_OK;
  return rc;
}

int Transaction::Commit() {
  const int rc = RunOnce(commit_);
  if (rc == SQLITE_OK) open_ = false;
  return rc;
}

}  // namespace qx7host::sqlite
