// The SQLite directory: one database file holds the directory objects and the directory
// security records (schema and rules in docs/directory.md). SqliteDirectory is shared by every
// thread and only makes connections; each SqliteConnection belongs to one thread, and several
// processes may open the same file. Every write is one BEGIN IMMEDIATE transaction.
#include <sqlite3.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "host/directory/directory_service.h"
#include "host/directory/sqlite_support.h"

namespace qx7host {
namespace {

using sqlite::ScopedStatement;

constexpr int64_t kSchemaVersion = 1;
constexpr int64_t kApplicationId = 0x51583753;  // "QX7S"
// While a directory is being opened another process may be creating the same file.
constexpr int kOpenBusyTimeoutMs = 5000;

constexpr char kSchema[] = R"sql(
CREATE TABLE qx7_meta(key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;
CREATE TABLE objects(
  type INTEGER NOT NULL, prefix TEXT NOT NULL, name TEXT NOT NULL,
  description TEXT NOT NULL, updated_by TEXT NOT NULL, timestamp TEXT NOT NULL,
  data_length INTEGER NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY(type, prefix, name));
CREATE INDEX objects_order ON objects(prefix, name, type);
CREATE TABLE security(
  type INTEGER NOT NULL, prefix TEXT NOT NULL, name TEXT NOT NULL,
  acd_id TEXT NOT NULL, key4 TEXT NOT NULL,
  description TEXT NOT NULL, updated_by TEXT NOT NULL, timestamp TEXT NOT NULL,
  data_length INTEGER NOT NULL, data BLOB NOT NULL,
  owner_domain TEXT NOT NULL, owner_user TEXT NOT NULL,
  PRIMARY KEY(type, prefix, name));
CREATE INDEX security_order ON security(prefix, name, type);
CREATE INDEX security_acd_id ON security(acd_id);
CREATE INDEX security_key4 ON security(key4);
)sql";

enum class Sql : std::size_t {
  kBegin,
  kCommit,
  kRollback,
  kObjectInsert,
  kObjectStamp,
  kObjectUpdate,
  kObjectUpdateKeepData,
  kObjectDelete,
  kObjectSelect,
  kObjectScan,
  kObjectScanPrefix,
  kSecurityInsert,
  kSecurityStamp,
  kSecurityUpdate,
  kSecurityUpdateKeepData,
  kSecurityDelete,
  kSecuritySelect,
  kSecurityScan,
  kSecurityScanPrefix,
  kCount
};
constexpr std::size_t kStatementCount = static_cast<std::size_t>(Sql::kCount);

// Parameters ?1, ?2, ?3 are always type, prefix and name; the selects return the columns in
// table order, which the row readers below rely on.
const std::array<const char*, kStatementCount> kStatements = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    // objects
    "INSERT INTO objects(type, prefix, name, description, updated_by, timestamp, data_length, data)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT DO NOTHING",
    "SELECT updated_by, timestamp FROM objects WHERE type = ?1 AND prefix = ?2 AND name = ?3",
    "UPDATE objects SET description = ?4, updated_by = ?5, timestamp = ?6, data_length = ?7,"
    " data = ?8 WHERE type = ?1 AND prefix = ?2 AND name = ?3",
    "UPDATE objects SET description = ?4, updated_by = ?5, timestamp = ?6"
    " WHERE type = ?1 AND prefix = ?2 AND name = ?3",
    "DELETE FROM objects WHERE type = ?1 AND prefix = ?2 AND name = ?3",
    "SELECT type, prefix, name, description, updated_by, timestamp, data_length, data FROM objects"
    " WHERE type = ?1 AND prefix = ?2 AND name = ?3",
    "SELECT type, prefix, name, description, updated_by, timestamp, data_length, data FROM objects"
    " WHERE (?1 < 0 OR type = ?1) ORDER BY prefix, name, type",
    "SELECT type, prefix, name, description, updated_by, timestamp, data_length, data FROM objects"
    " WHERE prefix = ?2 AND (?1 < 0 OR type = ?1) ORDER BY name, type",
    // security records
    "INSERT INTO security(type, prefix, name, acd_id, key4, description, updated_by, timestamp,"
    " data_length, data, owner_domain, owner_user)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT DO NOTHING",
    "SELECT updated_by, timestamp FROM security WHERE type = ?1 AND prefix = ?2 AND name = ?3",
    "UPDATE security SET acd_id = ?4, key4 = ?5, description = ?6, updated_by = ?7, timestamp = ?8,"
    " data_length = ?9, data = ?10, owner_domain = ?11, owner_user = ?12"
    " WHERE type = ?1 AND prefix = ?2 AND name = ?3",
    "UPDATE security SET acd_id = ?4, key4 = ?5, description = ?6, updated_by = ?7, timestamp = ?8,"
    " owner_domain = ?11, owner_user = ?12 WHERE type = ?1 AND prefix = ?2 AND name = ?3",
    "DELETE FROM security WHERE type = ?1 AND prefix = ?2 AND name = ?3",
    "SELECT type, prefix, name, acd_id, key4, description, updated_by, timestamp, data_length, data,"
    " owner_domain, owner_user FROM security WHERE type = ?1 AND prefix = ?2 AND name = ?3",
    "SELECT type, prefix, name, acd_id, key4, description, updated_by, timestamp, data_length, data,"
    " owner_domain, owner_user FROM security WHERE (?1 < 0 OR type = ?1)"
    " ORDER BY prefix, name, type",
    "SELECT type, prefix, name, acd_id, key4, description, updated_by, timestamp, data_length, data,"
    " owner_domain, owner_user FROM security WHERE prefix = ?2 AND (?1 < 0 OR type = ?1)"
    " ORDER BY name, type",
};

int64_t TypeValue(char type) { return static_cast<unsigned char>(type); }
char TypeFromValue(int64_t value) { return static_cast<char>(static_cast<unsigned char>(value)); }

// Object data is kept as UTF-16LE bytes.
std::string WideToBytes(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

std::u16string BytesToWide(std::string_view bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return text;
}

// Whether the stored updated-by and timestamp (8-bit storage form) are those the writer read.
bool StillExpected(const Expected& expected, std::string_view stored_by, std::string_view stored_stamp) {
  if (!expected.check) return true;
  if (stored_stamp != expected.timestamp) return false;
  return !expected.updated_by || stored_by == ToStorage(*expected.updated_by);
}

class SqliteConnection final : public Directory::Connection {
 public:
  explicit SqliteConnection(sqlite::Handle db) : db_(std::move(db)), cache_(db_.get(), kStatements) {}

  int32_t CreateObject(ObjectRecord* record) override;
  int32_t UpdateObject(ObjectRecord* record, const Expected& expected) override;
  int32_t DeleteObject(char type, const std::u16string& prefix, const std::u16string& name,
                       const Expected& expected) override;
  int32_t GetObject(ObjectRecord* record) override;
  int32_t IndexObjects(const ObjectFilter& filter,
                       const std::function<int32_t(const ObjectRecord&)>& sink) override;

  int32_t CreateSecurity(SecurityRecord* record) override;
  int32_t UpdateSecurity(SecurityRecord* record, const Expected& expected) override;
  int32_t DeleteSecurity(const std::vector<SecurityFilter>& key_sets, const Expected& expected) override;
  int32_t GetSecurity(SecurityRecord* record) override;
  int32_t IndexSecurity(const SecurityFilter& filter,
                        const std::function<int32_t(const SecurityRecord&)>& sink) override;

  std::string last_error() const override { return last_error_; }

 private:
  // The one place where SQLite's codes become the directory's.
  int32_t Fail(int rc);
  int32_t Damaged(const char* table);

  // A statement from the cache, or nullptr with *code set.
  sqlite3_stmt* Statement(Sql id, int32_t* code);
  // Begins a write transaction in *transaction; DSS_OK or the failure's code.
  int32_t Begin(std::optional<sqlite::WriteTransaction>* transaction);
  int32_t Commit(sqlite::WriteTransaction* transaction);
  // Binds ?1..?3.
  int BindKey(ScopedStatement* statement, char type, const std::u16string& prefix,
              const std::u16string& name);
  // Runs a statement that returns no rows; DSS_OK or the failure's code.
  int32_t RunToEnd(ScopedStatement* statement);
  // Reads updated-by and timestamp of the record with that key into the out strings (storage
  // form); DSS_NOT_FOUND when there is none.
  int32_t ReadStamp(Sql id, char type, const std::u16string& prefix, const std::u16string& name,
                    std::string* stored_by, std::string* stored_stamp);
  // Runs a scan statement (?1 type or -1, ?2 a literal prefix) and hands every row to `row`
  // until it returns non-zero.
  template <typename Row>
  int32_t Scan(Sql all, Sql by_prefix, char type, const Pattern& prefix, Row&& row);

  bool ReadObject(const ScopedStatement& row, ObjectRecord* record);
  bool ReadSecurity(const ScopedStatement& row, SecurityRecord* record);

  sqlite::Handle db_;
  sqlite::StatementCache<Sql, kStatementCount> cache_;
  std::string last_error_;
};

int32_t SqliteConnection::Fail(int rc) {
  last_error_ = sqlite3_errmsg(db_.get());
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
      return kDirectoryBusy;
    case SQLITE_LOCKED:
      return kDirectoryLocked;
    case SQLITE_PROTOCOL:
      return kDirectoryProtocol;
    case SQLITE_NOMEM:
      return kDirectoryNoMemory;
    default:
      return kDirectoryStorageError;
  }
}

int32_t SqliteConnection::Damaged(const char* table) {
  last_error_ = std::string("a record of ") + table + " is damaged (data length and data differ)";
  return kDirectoryStorageError;
}

sqlite3_stmt* SqliteConnection::Statement(Sql id, int32_t* code) {
  int rc = SQLITE_OK;
  sqlite3_stmt* statement = cache_.Get(id, &rc);
  *code = statement != nullptr ? DSS_OK : Fail(rc);
  return statement;
}

int32_t SqliteConnection::Begin(std::optional<sqlite::WriteTransaction>* transaction) {
  int32_t code = DSS_OK;
  sqlite3_stmt* begin = Statement(Sql::kBegin, &code);
  if (begin == nullptr) return code;
  sqlite3_stmt* commit = Statement(Sql::kCommit, &code);
  if (commit == nullptr) return code;
  sqlite3_stmt* rollback = Statement(Sql::kRollback, &code);
  if (rollback == nullptr) return code;
  transaction->emplace(begin, commit, rollback);
  const int rc = (*transaction)->Begin();
  return rc == SQLITE_OK ? DSS_OK : Fail(rc);
}

int32_t SqliteConnection::Commit(sqlite::WriteTransaction* transaction) {
  const int rc = transaction->Commit();
  return rc == SQLITE_OK ? DSS_OK : Fail(rc);
}

int SqliteConnection::BindKey(ScopedStatement* statement, char type, const std::u16string& prefix,
                              const std::u16string& name) {
  int rc = statement->BindInt(1, TypeValue(type));
  if (rc == SQLITE_OK) rc = statement->BindText(2, ToStorage(prefix));
  if (rc == SQLITE_OK) rc = statement->BindText(3, ToStorage(name));
  return rc;
}

int32_t SqliteConnection::RunToEnd(ScopedStatement* statement) {
  const int rc = statement->Step();
  return rc == SQLITE_DONE ? DSS_OK : Fail(rc);
}

int32_t SqliteConnection::ReadStamp(Sql id, char type, const std::u16string& prefix,
                                    const std::u16string& name, std::string* stored_by,
                                    std::string* stored_stamp) {
  int32_t code = DSS_OK;
  ScopedStatement select(Statement(id, &code));
  if (code != DSS_OK) return code;
  if (const int rc = BindKey(&select, type, prefix, name); rc != SQLITE_OK) return Fail(rc);
  const int rc = select.Step();
  if (rc == SQLITE_DONE) return DSS_NOT_FOUND;
  if (rc != SQLITE_ROW) return Fail(rc);
  *stored_by = std::string(select.Text(0));
  *stored_stamp = std::string(select.Text(1));
  return DSS_OK;
}

template <typename Row>
int32_t SqliteConnection::Scan(Sql all, Sql by_prefix, char type, const Pattern& prefix, Row&& row) {
  int32_t code = DSS_OK;
  const bool literal = prefix.literal().has_value();
  ScopedStatement scan(Statement(literal ? by_prefix : all, &code));
  if (code != DSS_OK) return code;
  int rc = scan.BindInt(1, type == kAnyType ? -1 : TypeValue(type));
  if (rc == SQLITE_OK && literal) rc = scan.BindText(2, ToStorage(*prefix.literal()));
  if (rc != SQLITE_OK) return Fail(rc);
  for (;;) {
    rc = scan.Step();
    if (rc == SQLITE_DONE) return DSS_OK;
    if (rc != SQLITE_ROW) return Fail(rc);
    code = row(scan);
    if (code != DSS_OK) return code;
  }
}

bool SqliteConnection::ReadObject(const ScopedStatement& row, ObjectRecord* record) {
  record->type = TypeFromValue(row.Int(0));
  record->prefix = FromStorage(row.Text(1));
  record->name = FromStorage(row.Text(2));
  record->description = FromStorage(row.Text(3));
  record->updated_by = FromStorage(row.Text(4));
  record->timestamp = std::string(row.Text(5));
  const std::string_view data = row.Blob(7);
  if (row.Int(6) < 0 || static_cast<uint64_t>(row.Int(6)) * 2 != data.size()) return false;
  record->data = BytesToWide(data);
  return true;
}

bool SqliteConnection::ReadSecurity(const ScopedStatement& row, SecurityRecord* record) {
  record->type = TypeFromValue(row.Int(0));
  record->prefix = FromStorage(row.Text(1));
  record->name = FromStorage(row.Text(2));
  record->acd_id = FromStorage(row.Text(3));
  record->key4 = FromStorage(row.Text(4));
  record->description = FromStorage(row.Text(5));
  record->updated_by = FromStorage(row.Text(6));
  record->timestamp = std::string(row.Text(7));
  const std::string_view data = row.Blob(9);
  if (row.Int(8) < 0 || static_cast<uint64_t>(row.Int(8)) != data.size()) return false;
  record->data = std::string(data);
  record->owner_domain = FromStorage(row.Text(10));
  record->owner_user = FromStorage(row.Text(11));
  return true;
}

// ---- objects ----

int32_t SqliteConnection::CreateObject(ObjectRecord* record) {
  std::optional<sqlite::WriteTransaction> transaction;
  int32_t code = Begin(&transaction);
  if (code != DSS_OK) return code;
  const std::string timestamp = NextTimestamp({});
  {
    ScopedStatement insert(Statement(Sql::kObjectInsert, &code));
    if (code != DSS_OK) return code;
    const std::string data = WideToBytes(record->data.value_or(std::u16string()));
    int rc = BindKey(&insert, record->type, record->prefix, record->name);
    if (rc == SQLITE_OK) rc = insert.BindText(4, ToStorage(record->description));
    if (rc == SQLITE_OK) rc = insert.BindText(5, ToStorage(record->updated_by));
    if (rc == SQLITE_OK) rc = insert.BindText(6, timestamp);
    if (rc == SQLITE_OK) rc = insert.BindInt(7, static_cast<int64_t>(data.size() / 2));
    if (rc == SQLITE_OK) rc = insert.BindBlob(8, data.data(), data.size());
    if (rc != SQLITE_OK) return Fail(rc);
    if ((code = RunToEnd(&insert)) != DSS_OK) return code;
    if (sqlite3_changes(db_.get()) == 0) return DSS_EXISTS;
  }
  if ((code = Commit(&*transaction)) != DSS_OK) return code;
  record->timestamp = timestamp;
  return DSS_OK;
}

int32_t SqliteConnection::UpdateObject(ObjectRecord* record, const Expected& expected) {
  std::optional<sqlite::WriteTransaction> transaction;
  int32_t code = Begin(&transaction);
  if (code != DSS_OK) return code;
  std::string stored_by;
  std::string stored_stamp;
  code = ReadStamp(Sql::kObjectStamp, record->type, record->prefix, record->name, &stored_by, &stored_stamp);
  if (code != DSS_OK) return code;
  if (!StillExpected(expected, stored_by, stored_stamp)) return DSS_STALE;
  const std::string timestamp = NextTimestamp(stored_stamp);
  {
    ScopedStatement update(Statement(record->data ? Sql::kObjectUpdate : Sql::kObjectUpdateKeepData, &code));
    if (code != DSS_OK) return code;
    int rc = BindKey(&update, record->type, record->prefix, record->name);
    if (rc == SQLITE_OK) rc = update.BindText(4, ToStorage(record->description));
    if (rc == SQLITE_OK) rc = update.BindText(5, ToStorage(record->updated_by));
    if (rc == SQLITE_OK) rc = update.BindText(6, timestamp);
    if (record->data) {
      const std::string data = WideToBytes(*record->data);
      if (rc == SQLITE_OK) rc = update.BindInt(7, static_cast<int64_t>(record->data->size()));
      if (rc == SQLITE_OK) rc = update.BindBlob(8, data.data(), data.size());
    }
    if (rc != SQLITE_OK) return Fail(rc);
    if ((code = RunToEnd(&update)) != DSS_OK) return code;
  }
  if ((code = Commit(&*transaction)) != DSS_OK) return code;
  record->timestamp = timestamp;
  return DSS_OK;
}

int32_t SqliteConnection::DeleteObject(char type, const std::u16string& prefix, const std::u16string& name,
                                       const Expected& expected) {
  std::optional<sqlite::WriteTransaction> transaction;
  int32_t code = Begin(&transaction);
  if (code != DSS_OK) return code;
  std::string stored_by;
  std::string stored_stamp;
  code = ReadStamp(Sql::kObjectStamp, type, prefix, name, &stored_by, &stored_stamp);
  if (code != DSS_OK) return code;
  if (!StillExpected(expected, stored_by, stored_stamp)) return DSS_STALE;
  {
    ScopedStatement remove(Statement(Sql::kObjectDelete, &code));
    if (code != DSS_OK) return code;
    if (const int rc = BindKey(&remove, type, prefix, name); rc != SQLITE_OK) return Fail(rc);
    if ((code = RunToEnd(&remove)) != DSS_OK) return code;
  }
  return Commit(&*transaction);
}

int32_t SqliteConnection::GetObject(ObjectRecord* record) {
  int32_t code = DSS_OK;
  ScopedStatement select(Statement(Sql::kObjectSelect, &code));
  if (code != DSS_OK) return code;
  if (const int rc = BindKey(&select, record->type, record->prefix, record->name); rc != SQLITE_OK) {
    return Fail(rc);
  }
  const int rc = select.Step();
  if (rc == SQLITE_DONE) return DSS_NOT_FOUND;
  if (rc != SQLITE_ROW) return Fail(rc);
  return ReadObject(select, record) ? DSS_OK : Damaged("objects");
}

int32_t SqliteConnection::IndexObjects(const ObjectFilter& filter,
                                       const std::function<int32_t(const ObjectRecord&)>& sink) {
  ObjectRecord record;
  return Scan(Sql::kObjectScan, Sql::kObjectScanPrefix, filter.type, filter.prefix,
              [&](const ScopedStatement& row) -> int32_t {
                if (!filter.prefix.Matches(FromStorage(row.Text(1))) ||
                    !filter.name.Matches(FromStorage(row.Text(2)))) {
                  return DSS_OK;
                }
                if (!ReadObject(row, &record)) return Damaged("objects");
                return sink(record);
              });
}

// ---- security records ----

int32_t SqliteConnection::CreateSecurity(SecurityRecord* record) {
  std::optional<sqlite::WriteTransaction> transaction;
  int32_t code = Begin(&transaction);
  if (code != DSS_OK) return code;
  const std::string timestamp = NextTimestamp({});
  {
    ScopedStatement insert(Statement(Sql::kSecurityInsert, &code));
    if (code != DSS_OK) return code;
    const std::string& data = record->data ? *record->data : std::string();
    int rc = BindKey(&insert, record->type, record->prefix, record->name);
    if (rc == SQLITE_OK) rc = insert.BindText(4, ToStorage(record->acd_id));
    if (rc == SQLITE_OK) rc = insert.BindText(5, ToStorage(record->key4));
    if (rc == SQLITE_OK) rc = insert.BindText(6, ToStorage(record->description));
    if (rc == SQLITE_OK) rc = insert.BindText(7, ToStorage(record->updated_by));
    if (rc == SQLITE_OK) rc = insert.BindText(8, timestamp);
    if (rc == SQLITE_OK) rc = insert.BindInt(9, static_cast<int64_t>(data.size()));
    if (rc == SQLITE_OK) rc = insert.BindBlob(10, data.data(), data.size());
    if (rc == SQLITE_OK) rc = insert.BindText(11, ToStorage(record->owner_domain));
    if (rc == SQLITE_OK) rc = insert.BindText(12, ToStorage(record->owner_user));
    if (rc != SQLITE_OK) return Fail(rc);
    if ((code = RunToEnd(&insert)) != DSS_OK) return code;
    if (sqlite3_changes(db_.get()) == 0) return DSS_EXISTS;
  }
  if ((code = Commit(&*transaction)) != DSS_OK) return code;
  record->timestamp = timestamp;
  return DSS_OK;
}

int32_t SqliteConnection::UpdateSecurity(SecurityRecord* record, const Expected& expected) {
  std::optional<sqlite::WriteTransaction> transaction;
  int32_t code = Begin(&transaction);
  if (code != DSS_OK) return code;
  std::string stored_by;
  std::string stored_stamp;
  code =
      ReadStamp(Sql::kSecurityStamp, record->type, record->prefix, record->name, &stored_by, &stored_stamp);
  if (code != DSS_OK) return code;
  if (!StillExpected(expected, stored_by, stored_stamp)) return DSS_STALE;
  const std::string timestamp = NextTimestamp(stored_stamp);
  {
    ScopedStatement update(
        Statement(record->data ? Sql::kSecurityUpdate : Sql::kSecurityUpdateKeepData, &code));
    if (code != DSS_OK) return code;
    int rc = BindKey(&update, record->type, record->prefix, record->name);
    if (rc == SQLITE_OK) rc = update.BindText(4, ToStorage(record->acd_id));
    if (rc == SQLITE_OK) rc = update.BindText(5, ToStorage(record->key4));
    if (rc == SQLITE_OK) rc = update.BindText(6, ToStorage(record->description));
    if (rc == SQLITE_OK) rc = update.BindText(7, ToStorage(record->updated_by));
    if (rc == SQLITE_OK) rc = update.BindText(8, timestamp);
    if (record->data) {
      if (rc == SQLITE_OK) rc = update.BindInt(9, static_cast<int64_t>(record->data->size()));
      if (rc == SQLITE_OK) rc = update.BindBlob(10, record->data->data(), record->data->size());
    }
    if (rc == SQLITE_OK) rc = update.BindText(11, ToStorage(record->owner_domain));
    if (rc == SQLITE_OK) rc = update.BindText(12, ToStorage(record->owner_user));
    if (rc != SQLITE_OK) return Fail(rc);
    if ((code = RunToEnd(&update)) != DSS_OK) return code;
  }
  if ((code = Commit(&*transaction)) != DSS_OK) return code;
  record->timestamp = timestamp;
  return DSS_OK;
}

int32_t SqliteConnection::DeleteSecurity(const std::vector<SecurityFilter>& key_sets,
                                         const Expected& expected) {
  std::optional<sqlite::WriteTransaction> transaction;
  int32_t code = Begin(&transaction);
  if (code != DSS_OK) return code;
  // Keys in storage form; a record matched by two key sets is removed once.
  std::set<std::tuple<int64_t, std::string, std::string>> doomed;
  bool stale = false;
  for (std::size_t i = 0; i < key_sets.size(); ++i) {
    const SecurityFilter& filter = key_sets[i];
    code = Scan(Sql::kSecurityScan, Sql::kSecurityScanPrefix, filter.type, filter.prefix,
                [&](const ScopedStatement& row) -> int32_t {
                  if (!filter.prefix.Matches(FromStorage(row.Text(1))) ||
                      !filter.name.Matches(FromStorage(row.Text(2))) ||
                      !filter.acd_id.Matches(FromStorage(row.Text(3))) ||
                      !filter.key4.Matches(FromStorage(row.Text(4)))) {
                    return DSS_OK;
                  }
                  if (i == 0 && !StillExpected(expected, row.Text(6), row.Text(7))) stale = true;
                  doomed.emplace(row.Int(0), std::string(row.Text(1)), std::string(row.Text(2)));
                  return DSS_OK;
                });
    if (code != DSS_OK) return code;
  }
  if (stale) return DSS_STALE;
  if (doomed.empty()) return DSS_NOT_FOUND;
  for (const auto& [type, prefix, name] : doomed) {
    ScopedStatement remove(Statement(Sql::kSecurityDelete, &code));
    if (code != DSS_OK) return code;
    int rc = remove.BindInt(1, type);
    if (rc == SQLITE_OK) rc = remove.BindText(2, prefix);
    if (rc == SQLITE_OK) rc = remove.BindText(3, name);
    if (rc != SQLITE_OK) return Fail(rc);
    if ((code = RunToEnd(&remove)) != DSS_OK) return code;
  }
  return Commit(&*transaction);
}

int32_t SqliteConnection::GetSecurity(SecurityRecord* record) {
  const std::u16string wanted_acd_id = record->acd_id;
  int32_t code = DSS_OK;
  ScopedStatement select(Statement(Sql::kSecuritySelect, &code));
  if (code != DSS_OK) return code;
  if (const int rc = BindKey(&select, record->type, record->prefix, record->name); rc != SQLITE_OK) {
    return Fail(rc);
  }
  const int rc = select.Step();
  if (rc == SQLITE_DONE) return DSS_NOT_FOUND;
  if (rc != SQLITE_ROW) return Fail(rc);
  if (!wanted_acd_id.empty() && wanted_acd_id != u"%" && FromStorage(select.Text(3)) != wanted_acd_id) {
    return DSS_NOT_FOUND;
  }
  return ReadSecurity(select, record) ? DSS_OK : Damaged("security");
}

int32_t SqliteConnection::IndexSecurity(const SecurityFilter& filter,
                                        const std::function<int32_t(const SecurityRecord&)>& sink) {
  SecurityRecord record;
  return Scan(Sql::kSecurityScan, Sql::kSecurityScanPrefix, filter.type, filter.prefix,
              [&](const ScopedStatement& row) -> int32_t {
                if (!filter.prefix.Matches(FromStorage(row.Text(1))) ||
                    !filter.name.Matches(FromStorage(row.Text(2))) ||
                    !filter.acd_id.Matches(FromStorage(row.Text(3))) ||
                    !filter.key4.Matches(FromStorage(row.Text(4)))) {
                  return DSS_OK;
                }
                if (!ReadSecurity(row, &record)) return Damaged("security");
                return sink(record);
              });
}

// ---- the directory ----

struct Finalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using OwnedStatement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// Reads the integer in the first column of the first row; false on any failure or no row.
bool QueryInt(sqlite3* db, const char* sql, int64_t* value) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  OwnedStatement statement(raw);
  if (rc != SQLITE_OK || sqlite3_step(raw) != SQLITE_ROW) return false;
  *value = sqlite3_column_int64(raw, 0);
  return true;
}

// Reads the text in the first column of the first row; empty on any failure.
std::string QueryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  OwnedStatement statement(raw);
  if (rc != SQLITE_OK || sqlite3_step(raw) != SQLITE_ROW) return std::string();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return text != nullptr ? std::string(text) : std::string();
}

class SqliteDirectory final : public Directory {
 public:
  static std::unique_ptr<Directory> Open(const std::string& path, std::string* error);

  std::unique_ptr<Connection> Connect(std::string* error) override {
    sqlite::Handle db = sqlite::OpenConnection(path_, /*create=*/false, error);
    if (db == nullptr) return nullptr;
    return std::make_unique<SqliteConnection>(std::move(db));
  }

 private:
  SqliteDirectory(std::string path, sqlite::Handle keeper)
      : path_(std::move(path)), keeper_(std::move(keeper)) {}

  // Makes the schema in a new file and checks the version of an existing one, in one write
  // transaction so that two processes opening a new file at once create it once.
  static bool PrepareSchema(sqlite3* db, std::string* error);

  const std::string path_;
  // Held open for the directory's life so that the WAL and its index stay in place between the
  // threads' connections. Used only while opening.
  sqlite::Handle keeper_;
};

bool SqliteDirectory::PrepareSchema(sqlite3* db, std::string* error) {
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

  int64_t tables = 0;
  if (!QueryInt(db, "SELECT count(*) FROM sqlite_schema", &tables))
    return failed("cannot read the directory");
  int64_t application_id = 0;
  if (!QueryInt(db, "PRAGMA application_id", &application_id)) return failed("cannot read the directory");
  if (tables == 0) {
    if (sqlite::Execute(db, kSchema) != SQLITE_OK) return failed("cannot create the schema");
    const std::string set_up = "INSERT INTO qx7_meta(key, value) VALUES('schema_version', " +
                               std::to_string(kSchemaVersion) +
                               "); PRAGMA application_id = " + std::to_string(kApplicationId) + ";";
    if (sqlite::Execute(db, set_up.c_str()) != SQLITE_OK) return failed("cannot create the schema");
  } else {
    int64_t version = 0;
    if (application_id != kApplicationId ||
        !QueryInt(db, "SELECT value FROM qx7_meta WHERE key = 'schema_version'", &version)) {
      *error = "not a directory file (it holds other tables)";
      return false;
    }
    if (version != kSchemaVersion) {
      *error = "directory schema version " + std::to_string(version) + " is not supported (this host reads " +
               std::to_string(kSchemaVersion) + ")";
      return false;
    }
  }
  if (sqlite::Execute(db, "COMMIT") != SQLITE_OK) return failed("cannot create the schema");
  rollback.armed = false;
  return true;
}

std::unique_ptr<Directory> SqliteDirectory::Open(const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  sqlite::Handle keeper = sqlite::OpenConnection(path, /*create=*/true, error);
  if (keeper == nullptr) return nullptr;
  sqlite3_busy_timeout(keeper.get(), kOpenBusyTimeoutMs);
  // WAL is a property of the file: once set, every connection of every process uses it.
  if (QueryText(keeper.get(), "PRAGMA journal_mode=WAL") != "wal") {
    *error = "cannot put " + path + " in WAL mode: " + sqlite3_errmsg(keeper.get());
    return nullptr;
  }
  if (!PrepareSchema(keeper.get(), error)) {
    *error = path + ": " + *error;
    return nullptr;
  }
  sqlite3_busy_timeout(keeper.get(), sqlite::kBusyTimeoutMs);
  return std::unique_ptr<Directory>(new SqliteDirectory(path, std::move(keeper)));
}

}  // namespace

std::unique_ptr<Directory> OpenSqliteDirectory(const std::string& path, std::string* error) {
  return SqliteDirectory::Open(path, error);
}

}  // namespace qx7host
