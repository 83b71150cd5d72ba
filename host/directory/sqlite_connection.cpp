// The SQLite directory's connection: operations in one transaction, pattern deletes and indexes
// of directory objects and security records. See sqlite_connection.h. A connection and its
// statements belong to one thread; every write is one BEGIN IMMEDIATE transaction that also takes
// the next generation from the file's counter, so generations are given out in commit order.
#include "host/directory/sqlite_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "host/directory/store_rules.h"

namespace qx7host::sqlite {
namespace {

enum class Sql : std::size_t {
  kBeginWrite,
  kBeginRead,
  kCommit,
  kRollback,
  kNextGeneration,
  kObjectInsert,
  kObjectState,
  kObjectUpdate,
  kObjectUpdateKeepData,
  kObjectDelete,
  kObjectSelect,
  kObjectScan,
  kObjectScanPrefix,
  kObjectScanType,
  kSecurityInsert,
  kSecurityState,
  kSecurityUpdate,
  kSecurityUpdateKeepData,
  kSecurityDelete,
  kSecuritySelect,
  kSecurityScan,
  kSecurityScanPrefix,
  kSecurityScanType,
  kCount
};
constexpr std::size_t kStatementCount = static_cast<std::size_t>(Sql::kCount);

// Parameters: ?1, ?2, ?3 are always type, prefix and name, then the columns in table order, the
// generation last (objects ?9, security ?13). The selects return the columns in that order, which
// the row readers below rely on.
#define QX7_OBJECT_COLUMNS \
  "type, prefix, name, description, updated_by, timestamp, data_length, data, generation"
#define QX7_SECURITY_COLUMNS                                                                               \
  "type, prefix, name, acd_id, key4, description, updated_by, timestamp, data_length, data, owner_domain," \
  " owner_user, generation"
#define QX7_KEY " WHERE type = ?1 AND prefix = ?2 AND name = ?3"

const std::array<const char*, kStatementCount> kStatements = {
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "UPDATE qx7_meta SET value = value + 1 WHERE key = 'generation' RETURNING value",
    // objects
    "INSERT INTO objects(" QX7_OBJECT_COLUMNS ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
    "SELECT updated_by, timestamp, generation FROM objects" QX7_KEY,
    "UPDATE objects SET description = ?4, updated_by = ?5, timestamp = ?6, data_length = ?7, data = ?8,"
    " generation = ?9" QX7_KEY,
    "UPDATE objects SET description = ?4, updated_by = ?5, timestamp = ?6, generation = ?9" QX7_KEY,
    "DELETE FROM objects" QX7_KEY,
    "SELECT " QX7_OBJECT_COLUMNS " FROM objects" QX7_KEY,
    "SELECT " QX7_OBJECT_COLUMNS " FROM objects WHERE (?1 < 0 OR type = ?1) ORDER BY prefix, name, type",
    "SELECT " QX7_OBJECT_COLUMNS
    " FROM objects WHERE prefix = ?2 AND (?1 < 0 OR type = ?1) ORDER BY name, type",
    // One type: the records of that type only, through the primary key, in the order above.
    "SELECT " QX7_OBJECT_COLUMNS " FROM objects WHERE type = ?1 ORDER BY prefix, name",
    // security records
    "INSERT INTO security(" QX7_SECURITY_COLUMNS
    ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
    "SELECT updated_by, timestamp, generation FROM security" QX7_KEY,
    "UPDATE security SET acd_id = ?4, key4 = ?5, description = ?6, updated_by = ?7, timestamp = ?8,"
    " data_length = ?9, data = ?10, owner_domain = ?11, owner_user = ?12, generation = ?13" QX7_KEY,
    "UPDATE security SET acd_id = ?4, key4 = ?5, description = ?6, updated_by = ?7, timestamp = ?8,"
    " owner_domain = ?11, owner_user = ?12, generation = ?13" QX7_KEY,
    "DELETE FROM security" QX7_KEY,
    "SELECT " QX7_SECURITY_COLUMNS " FROM security" QX7_KEY,
    "SELECT " QX7_SECURITY_COLUMNS " FROM security WHERE (?1 < 0 OR type = ?1) ORDER BY prefix, name, type",
    "SELECT " QX7_SECURITY_COLUMNS
    " FROM security WHERE prefix = ?2 AND (?1 < 0 OR type = ?1)"
    " ORDER BY name, type",
    "SELECT " QX7_SECURITY_COLUMNS " FROM security WHERE type = ?1 ORDER BY prefix, name",
};

#undef QX7_OBJECT_COLUMNS
#undef QX7_SECURITY_COLUMNS
#undef QX7_KEY

// Columns of a security scan row that the pattern delete and the expected values read.
constexpr int kSecurityUpdatedByColumn = 6;
constexpr int kSecurityTimestampColumn = 7;
constexpr int kSecurityGenerationColumn = 12;

// What a table is to the code that reads and writes it.
struct ObjectTable : ObjectTableOf<Sql> {
  static constexpr const char* kName = "objects";
};

struct SecurityTable : SecurityTableOf<Sql> {
  static constexpr const char* kName = "security";
};

uint64_t GenerationFromValue(int64_t value) { return static_cast<uint64_t>(value); }

bool MatchesFilter(const SecurityFilter& filter, const ScopedStatement& row) {
  return filter.prefix.Matches(FromStorage(row.Text(1))) && filter.name.Matches(FromStorage(row.Text(2))) &&
         filter.acd_id.Matches(FromStorage(row.Text(3))) && filter.key4.Matches(FromStorage(row.Text(4)));
}

int BindKey(ScopedStatement* statement, char type, const std::u16string& prefix, const std::u16string& name) {
  int rc = statement->BindInt(1, TypeValue(type));
  if (rc == SQLITE_OK) rc = statement->BindText(2, ToStorage(prefix));
  if (rc == SQLITE_OK) rc = statement->BindText(3, ToStorage(name));
  return rc;
}

template <typename Record>
int BindKey(ScopedStatement* statement, const Record& record) {
  return BindKey(statement, record.type, record.prefix, record.name);
}

// Binds every parameter of an insert or update; the data only when the record has it (the
// keep-data updates do not use those parameters).
int BindRecord(ScopedStatement* statement, const ObjectRecord& record) {
  int rc = BindKey(statement, record);
  if (rc == SQLITE_OK) rc = statement->BindText(4, ToStorage(record.description));
  if (rc == SQLITE_OK) rc = statement->BindText(5, ToStorage(record.updated_by));
  if (rc == SQLITE_OK) rc = statement->BindText(6, record.timestamp);
  if (record.data) {
    const std::string data = WideToBytes(*record.data);
    if (rc == SQLITE_OK) rc = statement->BindInt(7, static_cast<int64_t>(record.data->size()));
    if (rc == SQLITE_OK) rc = statement->BindBlob(8, data.data(), data.size());
  }
  if (rc == SQLITE_OK) rc = statement->BindInt(9, static_cast<int64_t>(record.generation));
  return rc;
}

int BindRecord(ScopedStatement* statement, const SecurityRecord& record) {
  int rc = BindKey(statement, record);
  if (rc == SQLITE_OK) rc = statement->BindText(4, ToStorage(record.acd_id));
  if (rc == SQLITE_OK) rc = statement->BindText(5, ToStorage(record.key4));
  if (rc == SQLITE_OK) rc = statement->BindText(6, ToStorage(record.description));
  if (rc == SQLITE_OK) rc = statement->BindText(7, ToStorage(record.updated_by));
  if (rc == SQLITE_OK) rc = statement->BindText(8, record.timestamp);
  if (record.data) {
    if (rc == SQLITE_OK) rc = statement->BindInt(9, static_cast<int64_t>(record.data->size()));
    if (rc == SQLITE_OK) rc = statement->BindBlob(10, record.data->data(), record.data->size());
  }
  if (rc == SQLITE_OK) rc = statement->BindText(11, ToStorage(record.owner_domain));
  if (rc == SQLITE_OK) rc = statement->BindText(12, ToStorage(record.owner_user));
  if (rc == SQLITE_OK) rc = statement->BindInt(13, static_cast<int64_t>(record.generation));
  return rc;
}

// Reads a selected row but for its data, which *data views (valid until the statement moves on);
// false when its data length and data differ (a damaged record).
bool ReadRow(const ScopedStatement& row, ObjectRecord* record, std::string_view* data) {
  record->type = TypeFromValue(row.Int(0));
  record->prefix = FromStorage(row.Text(1));
  record->name = FromStorage(row.Text(2));
  record->description = FromStorage(row.Text(3));
  record->updated_by = FromStorage(row.Text(4));
  record->timestamp = std::string(row.Text(5));
  record->generation = GenerationFromValue(row.Int(8));
  *data = row.Blob(7);
  return LengthFits(*record, row.Int(6), data->size());
}

bool ReadRow(const ScopedStatement& row, SecurityRecord* record, std::string_view* data) {
  record->type = TypeFromValue(row.Int(0));
  record->prefix = FromStorage(row.Text(1));
  record->name = FromStorage(row.Text(2));
  record->acd_id = FromStorage(row.Text(3));
  record->key4 = FromStorage(row.Text(4));
  record->description = FromStorage(row.Text(5));
  record->updated_by = FromStorage(row.Text(6));
  record->timestamp = std::string(row.Text(7));
  record->owner_domain = FromStorage(row.Text(10));
  record->owner_user = FromStorage(row.Text(11));
  record->generation = GenerationFromValue(row.Int(12));
  *data = row.Blob(9);
  return LengthFits(*record, row.Int(8), data->size());
}

// The whole row, its data in the record.
template <typename Record>
bool ReadRow(const ScopedStatement& row, Record* record) {
  std::string_view data;
  return ReadRow(row, record, &data) && PutData(data, record, nullptr, nullptr);
}

// Stops a scan early; never leaves this file.
constexpr int32_t kStopScan = -1;

class SqliteConnection final : public Directory::Connection {
 public:
  SqliteConnection(Handle db, std::shared_ptr<ChangeStamp> stamp)
      : db_(std::move(db)), cache_(db_.get(), kStatements), stamp_(std::move(stamp)) {}

  int32_t Apply(std::span<Operation> operations, std::size_t* failed,
                const std::function<int32_t()>& before_commit) override;
  int32_t DeleteSecurity(const std::vector<SecurityFilter>& key_sets, const Expected& expected) override;
  int32_t IndexObjects(const ObjectFilter& filter,
                       const std::function<int32_t(const ObjectRecord&)>& sink) override;
  int32_t IndexSecurity(const SecurityFilter& filter,
                        const std::function<int32_t(const SecurityRecord&)>& sink) override;
  std::string last_error() const override { return last_error_; }

 private:
  // The one place where SQLite's codes become the directory's.
  int32_t Fail(int rc);
  int32_t Damaged(const char* table);

  // A statement from the cache, or nullptr with *code set.
  sqlite3_stmt* Statement(Sql id, int32_t* code);
  // Begins a transaction (Sql::kBeginWrite or kBeginRead) in *transaction.
  int32_t Begin(Sql begin, std::optional<Transaction>* transaction);
  // Commits; around a write's commit the change stamp moves (see ChangeStamp::Bump).
  int32_t Commit(Transaction* transaction, bool writes);
  // Runs a statement that returns no rows.
  int32_t RunToEnd(ScopedStatement* statement);

 public:
  // The steps RunOperation (store_rules.h) takes on this store; inside a transaction only.
  int32_t NextGeneration(uint64_t* generation);
  template <typename Table>
  int32_t ReadState(const typename Table::Record& key, StoredState* stored);
  template <typename Table>
  int32_t Get(typename Table::Record* record, DataTarget* target, std::span<char>* delivered);
  template <typename Table>
  int32_t Store(const typename Table::Record& record, bool exists);
  template <typename Table>
  int32_t Delete(const typename Table::Record& key);
  int32_t Absent(const SecurityFilter& filter);

 private:
  // Runs a scan statement (?1 type or -1, ?2 a literal prefix) and hands every row to `row`
  // until it returns non-zero: by the prefix when it is literal, else by the type when one is
  // asked for (so that a search of one type does not read the records of the others), else all.
  template <typename Row>
  int32_t Scan(Sql all, Sql by_type, Sql by_prefix, char type, const Pattern& prefix, Row&& row);
  // Scans the security records that match `filter`.
  template <typename Row>
  int32_t ScanSecurity(const SecurityFilter& filter, Row&& row);

  Handle db_;
  StatementCache<Sql, kStatementCount> cache_;
  std::shared_ptr<ChangeStamp> stamp_;
  std::string last_error_;
  // The row an index hands to its sink, kept so that its data buffer serves every row and call
  // instead of being taken from the C library and given back for each: one per connection, as
  // large as the largest record it read.
  SecurityRecord scanned_;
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

int32_t SqliteConnection::Begin(Sql begin, std::optional<Transaction>* transaction) {
  int32_t code = DSS_OK;
  sqlite3_stmt* begin_statement = Statement(begin, &code);
  if (begin_statement == nullptr) return code;
  sqlite3_stmt* commit = Statement(Sql::kCommit, &code);
  if (commit == nullptr) return code;
  sqlite3_stmt* rollback = Statement(Sql::kRollback, &code);
  if (rollback == nullptr) return code;
  transaction->emplace(begin_statement, commit, rollback);
  const int rc = (*transaction)->Begin();
  return rc == SQLITE_OK ? DSS_OK : Fail(rc);
}

int32_t SqliteConnection::Commit(Transaction* transaction, bool writes) {
  if (writes) stamp_->Bump();
  const int rc = transaction->Commit();
  if (rc != SQLITE_OK) return Fail(rc);
  if (writes) stamp_->Bump();
  return DSS_OK;
}

int32_t SqliteConnection::RunToEnd(ScopedStatement* statement) {
  const int rc = statement->Step();
  return rc == SQLITE_DONE ? DSS_OK : Fail(rc);
}

int32_t SqliteConnection::NextGeneration(uint64_t* generation) {
  int32_t code = DSS_OK;
  ScopedStatement next(Statement(Sql::kNextGeneration, &code));
  if (code != DSS_OK) return code;
  const int rc = next.Step();
  if (rc == SQLITE_DONE) {
    last_error_ = "the directory has no generation counter (qx7_meta is damaged)";
    return kDirectoryStorageError;
  }
  if (rc != SQLITE_ROW) return Fail(rc);
  *generation = GenerationFromValue(next.Int(0));
  return DSS_OK;
}

template <typename Table>
int32_t SqliteConnection::ReadState(const typename Table::Record& key, StoredState* stored) {
  int32_t code = DSS_OK;
  ScopedStatement select(Statement(Table::kState, &code));
  if (code != DSS_OK) return code;
  if (const int rc = BindKey(&select, key); rc != SQLITE_OK) return Fail(rc);
  const int rc = select.Step();
  if (rc == SQLITE_DONE) return DSS_NOT_FOUND;
  if (rc != SQLITE_ROW) return Fail(rc);
  stored->updated_by = std::string(select.Text(0));
  stored->timestamp = std::string(select.Text(1));
  stored->generation = GenerationFromValue(select.Int(2));
  return DSS_OK;
}

template <typename Table>
int32_t SqliteConnection::Get(typename Table::Record* record, DataTarget* target,
                              std::span<char>* delivered) {
  int32_t code = DSS_OK;
  ScopedStatement select(Statement(Table::kSelect, &code));
  if (code != DSS_OK) return code;
  if (const int rc = BindKey(&select, *record); rc != SQLITE_OK) return Fail(rc);
  const int rc = select.Step();
  if (rc == SQLITE_DONE) return DSS_NOT_FOUND;
  if (rc != SQLITE_ROW) return Fail(rc);
  typename Table::Record found;
  std::string_view data;
  if (!ReadRow(select, &found, &data)) return Damaged(Table::kName);
  if (!Selects(*record, found)) return DSS_NOT_FOUND;
  if (!PutData(data, &found, target, delivered)) return kDirectoryNoMemory;
  *record = std::move(found);
  return DSS_OK;
}

template <typename Table>
int32_t SqliteConnection::Store(const typename Table::Record& record, bool exists) {
  int32_t code = DSS_OK;
  const Sql id = !exists ? Table::kInsert : record.data ? Table::kUpdate : Table::kUpdateKeepData;
  ScopedStatement statement(Statement(id, &code));
  if (code != DSS_OK) return code;
  if (const int rc = BindRecord(&statement, record); rc != SQLITE_OK) return Fail(rc);
  return RunToEnd(&statement);
}

template <typename Table>
int32_t SqliteConnection::Delete(const typename Table::Record& key) {
  int32_t code = DSS_OK;
  ScopedStatement remove(Statement(Table::kDelete, &code));
  if (code != DSS_OK) return code;
  if (const int rc = BindKey(&remove, key); rc != SQLITE_OK) return Fail(rc);
  return RunToEnd(&remove);
}

int32_t SqliteConnection::Absent(const SecurityFilter& filter) {
  const int32_t code = ScanSecurity(filter, [](const ScopedStatement&) { return kStopScan; });
  return code == kStopScan ? DSS_EXISTS : code;
}

int32_t SqliteConnection::Apply(std::span<Operation> operations, std::size_t* failed,
                                const std::function<int32_t()>& before_commit) {
  *failed = operations.size();
  const bool writes = std::any_of(operations.begin(), operations.end(),
                                  [](const Operation& operation) { return IsWrite(operation.action); });
  // A lone read needs no transaction; several reads see one snapshot.
  std::optional<Transaction> transaction;
  int32_t code = DSS_OK;
  if (writes || operations.size() > 1) {
    if ((code = Begin(writes ? Sql::kBeginWrite : Sql::kBeginRead, &transaction)) != DSS_OK) return code;
  }
  // Every record of one call carries the same, real, time.
  const std::string timestamp = writes ? FormatTimestamp(std::time(nullptr)) : std::string();
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if ((code = RunOperation<ObjectTable, SecurityTable>(*this, &operations[i], timestamp)) != DSS_OK) {
      *failed = i;
      return code;
    }
  }
  if (before_commit && (code = before_commit()) != DSS_OK) return code;
  if (transaction && (code = Commit(&*transaction, writes)) != DSS_OK) return code;
  return DSS_OK;
}

template <typename Row>
int32_t SqliteConnection::Scan(Sql all, Sql by_type, Sql by_prefix, char type, const Pattern& prefix,
                               Row&& row) {
  int32_t code = DSS_OK;
  const bool literal = prefix.literal().has_value();
  ScopedStatement scan(Statement(literal ? by_prefix : type != kAnyType ? by_type : all, &code));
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

template <typename Row>
int32_t SqliteConnection::ScanSecurity(const SecurityFilter& filter, Row&& row) {
  return Scan(Sql::kSecurityScan, Sql::kSecurityScanType, Sql::kSecurityScanPrefix, filter.type,
              filter.prefix, [&](const ScopedStatement& scanned) -> int32_t {
                return MatchesFilter(filter, scanned) ? row(scanned) : DSS_OK;
              });
}

int32_t SqliteConnection::DeleteSecurity(const std::vector<SecurityFilter>& key_sets,
                                         const Expected& expected) {
  std::optional<Transaction> transaction;
  int32_t code = Begin(Sql::kBeginWrite, &transaction);
  if (code != DSS_OK) return code;
  // Keys in storage form; a record matched by two key sets is removed once.
  std::set<std::tuple<int64_t, std::string, std::string>> doomed;
  bool stale = false;
  for (std::size_t i = 0; i < key_sets.size(); ++i) {
    code = ScanSecurity(key_sets[i], [&](const ScopedStatement& row) -> int32_t {
      if (i == 0 &&
          !StillExpected(expected, row.Text(kSecurityUpdatedByColumn), row.Text(kSecurityTimestampColumn),
                         GenerationFromValue(row.Int(kSecurityGenerationColumn)))) {
        stale = true;
      }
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
  return Commit(&*transaction, /*writes=*/true);
}

int32_t SqliteConnection::IndexObjects(const ObjectFilter& filter,
                                       const std::function<int32_t(const ObjectRecord&)>& sink) {
  ObjectRecord record;
  return Scan(Sql::kObjectScan, Sql::kObjectScanType, Sql::kObjectScanPrefix, filter.type, filter.prefix,
              [&](const ScopedStatement& row) -> int32_t {
                if (!filter.prefix.Matches(FromStorage(row.Text(1))) ||
                    !filter.name.Matches(FromStorage(row.Text(2)))) {
                  return DSS_OK;
                }
                if (!ReadRow(row, &record)) return Damaged(ObjectTable::kName);
                return sink(record);
              });
}

int32_t SqliteConnection::IndexSecurity(const SecurityFilter& filter,
                                        const std::function<int32_t(const SecurityRecord&)>& sink) {
  return ScanSecurity(filter, [&](const ScopedStatement& row) -> int32_t {
    if (!ReadRow(row, &scanned_)) return Damaged(SecurityTable::kName);
    return sink(scanned_);
  });
}

}  // namespace

std::unique_ptr<Directory::Connection> NewConnection(Handle db, std::shared_ptr<ChangeStamp> stamp) {
  return std::make_unique<SqliteConnection>(std::move(db), std::move(stamp));
}

}  // namespace qx7host::sqlite
