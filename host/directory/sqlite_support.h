// RAII pieces of the SQLite directory: the connection handle, a per-connection cache of
// prepared statements, a statement in use, and a transaction.
//
// A connection and everything made from it belong to one thread (connections are opened with
// SQLITE_OPEN_NOMUTEX); nothing here is shared between threads.
#ifndef QX7HOST_DIRECTORY_SQLITE_SUPPORT_H_
#define QX7HOST_DIRECTORY_SQLITE_SUPPORT_H_

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qx7host::sqlite {

// Owns a handle that it lends to one connection at a time (see Closer).
class Lender {
 public:
  virtual ~Lender() = default;
  // `db` is back from the connection it was lent to.
  virtual void GiveBack(sqlite3* db) = 0;
};

// Closes a handle, or gives a lent one back to its lender (which the handle keeps alive).
struct Closer {
  std::shared_ptr<Lender> lender;
  void operator()(sqlite3* db) const {
    if (lender != nullptr) {
      lender->GiveBack(db);
    } else {
      sqlite3_close_v2(db);
    }
  }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

// How long a connection waits for another writer before a call reports the transient 7603.
inline constexpr int kBusyTimeoutMs = 40;

// Makes `path` an empty file with mode 0600 when it is missing (an existing file keeps its mode
// and its bytes). false and *error set on failure. SQLite gives the -wal and -shm files the mode
// of the database file, so they are private too.
bool CreateFileIfMissing(const std::string& path, std::string* error);

// Opens the existing file `path` read-write with the busy timeout, extended codes and
// synchronous=FULL. nullptr and *error set on failure.
Handle OpenConnection(const std::string& path, std::string* error);

// Opens `path` read-only to look at a file that may not be ours: such a connection never writes
// the file (it fails on a hot journal rather than roll it back, and never checkpoints a WAL). It
// may create the -wal and -shm files of a file in WAL mode, as any reader does. nullptr and
// *error set on failure.
Handle OpenReadOnly(const std::string& path, int busy_timeout_ms, std::string* error);

// Runs SQL that returns no rows of interest; SQLite's code.
int Execute(sqlite3* db, const char* sql);

// Prepared statements of one connection, made on first use and kept until the cache goes.
// `Id` is an enum whose values index `sql`; kCount is the number of statements.
template <typename Id, std::size_t kCount>
class StatementCache {
 public:
  StatementCache(sqlite3* db, const std::array<const char*, kCount>& sql) : db_(db), sql_(sql) {}
  ~StatementCache() {
    for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The prepared statement, or nullptr with SQLite's code in *rc.
  sqlite3_stmt* Get(Id id, int* rc) {
    sqlite3_stmt*& slot = statements_[static_cast<std::size_t>(id)];
    *rc = SQLITE_OK;
    if (slot == nullptr) {
      *rc = sqlite3_prepare_v3(db_, sql_[static_cast<std::size_t>(id)], -1, SQLITE_PREPARE_PERSISTENT, &slot,
                               nullptr);
      if (*rc != SQLITE_OK) {
        sqlite3_finalize(slot);
        slot = nullptr;
      }
    }
    return slot;
  }

 private:
  sqlite3* db_;
  const std::array<const char*, kCount>& sql_;
  std::array<sqlite3_stmt*, kCount> statements_{};
};

// A cached statement in use: bindings and the cursor are cleared when it goes out of scope, so
// that a statement never keeps a read snapshot open between calls.
class ScopedStatement {
 public:
  explicit ScopedStatement(sqlite3_stmt* statement) : statement_(statement) {}
  ~ScopedStatement() {
    if (statement_ != nullptr) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  ScopedStatement(const ScopedStatement&) = delete;
  ScopedStatement& operator=(const ScopedStatement&) = delete;

  sqlite3_stmt* get() const { return statement_; }

  // Binders return SQLite's code.
  int BindInt(int index, int64_t value) { return sqlite3_bind_int64(statement_, index, value); }
  int BindText(int index, std::string_view text) {
    return sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  int BindBlob(int index, const void* data, std::size_t size) {
    // A zero-length blob is still a blob, not NULL.
    if (size == 0) return sqlite3_bind_zeroblob(statement_, index, 0);
    return sqlite3_bind_blob64(statement_, index, data, size, SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(statement_); }

  std::string_view Text(int column) const;
  std::string_view Blob(int column) const;
  int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  sqlite3_stmt* statement_;
};

// A transaction: begun with BEGIN IMMEDIATE for a write, so that the write lock is taken before
// anything is read and a busy database is noticed before any work, or with BEGIN for reads that
// must see one snapshot. Rolled back on destruction unless committed.
class Transaction {
 public:
  // The three statements come from the connection's cache: BEGIN [IMMEDIATE], COMMIT, ROLLBACK.
  Transaction(sqlite3_stmt* begin, sqlite3_stmt* commit, sqlite3_stmt* rollback)
      : begin_(begin), commit_(commit), rollback_(rollback) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  int Begin();   // SQLite's code; SQLITE_BUSY when another writer holds the database
  int Commit();  // SQLite's code; on failure the destructor rolls back

 private:
  sqlite3_stmt* begin_;
  sqlite3_stmt* commit_;
  sqlite3_stmt* rollback_;
  bool open_ = false;
};

}  // namespace qx7host::sqlite

#endif  // QX7HOST_DIRECTORY_SQLITE_SUPPORT_H_
