// The directory on a PostgreSQL server through libpq: opening (and creating) the schema, and the
// per-thread connection; the listener that learns of other hosts' writes is in
// postgres_listener.cpp. libpq is called through the table that postgres_client.h loads at the
// first open.
//
// Every write is one transaction that first locks the counter row of qx7_meta, so writers of all
// hosts take turns as they do on the file, and each statement after the lock sees every write
// committed before it. Transient failures (serialization failure, deadlock, a lock timeout, a lost
// connection) repeat the whole transaction with a growing pause, except a write whose COMMIT was
// sent and not answered: it may have landed, so it is reported, never sent twice. A connection
// belongs to one thread; the listener thread has its own connection and only touches the change
// stamp.
#include "host/directory/postgres_directory.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "host/directory/change_stamp.h"
#include "host/directory/directory_service.h"
#include "host/directory/postgres_client.h"
#include "host/directory/postgres_listener.h"
#include "host/directory/postgres_support.h"
#include "host/directory/store_rules.h"

namespace qx7host {
namespace {

using postgres::Connect;
using postgres::Exec;
using postgres::kChannel;
using postgres::PgConnection;
using postgres::Pq;
using postgres::Result;
using postgres::Shared;

constexpr int64_t kSchemaVersion = 2;

// Repeats of a transaction that failed for a transient reason, and the pause before the first
// repeat; each pause doubles up to kLongestPause (about 6 s in all, enough for a server restart).
constexpr int kAttempts = 10;
constexpr std::chrono::milliseconds kFirstPause{10};
constexpr std::chrono::milliseconds kLongestPause{1000};
// Seconds a connection waits for the server, when neither the URI nor PGCONNECT_TIMEOUT says.
constexpr char kConnectTimeout[] = "10";

constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS qx7_meta(key TEXT PRIMARY KEY, value BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS qx7_objects(
  type BIGINT NOT NULL, prefix BYTEA NOT NULL, name BYTEA NOT NULL,
  description BYTEA NOT NULL, updated_by BYTEA NOT NULL, written_at TEXT NOT NULL,
  data_length BIGINT NOT NULL, data BYTEA NOT NULL, generation BIGINT NOT NULL,
  PRIMARY KEY(type, prefix, name));
CREATE INDEX IF NOT EXISTS qx7_objects_order ON qx7_objects(prefix, name, type);
CREATE TABLE IF NOT EXISTS qx7_security(
  type BIGINT NOT NULL, prefix BYTEA NOT NULL, name BYTEA NOT NULL,
  acd_id BYTEA NOT NULL, key4 BYTEA NOT NULL,
  description BYTEA NOT NULL, updated_by BYTEA NOT NULL, written_at TEXT NOT NULL,
  data_length BIGINT NOT NULL, data BYTEA NOT NULL,
  owner_domain BYTEA NOT NULL, owner_user BYTEA NOT NULL, generation BIGINT NOT NULL,
  PRIMARY KEY(type, prefix, name));
CREATE INDEX IF NOT EXISTS qx7_security_order ON qx7_security(prefix, name, type);
)sql";
constexpr char kMetaRows[] = R"sql(
INSERT INTO qx7_meta(key, value) VALUES ('schema_version', 2), ('generation', 0), ('changes', 0)
  ON CONFLICT (key) DO NOTHING;
)sql";

// The columns the statements below read and write, with the type each must have; every one is NOT
// NULL. A table of one of these names that lacks one of them is another application's, or damaged.
// Text, because the check sends them to the server in one statement.
constexpr char kColumns[] = R"sql(
('qx7_meta', 'key', 'text'), ('qx7_meta', 'value', 'bigint'),
('qx7_objects', 'type', 'bigint'), ('qx7_objects', 'prefix', 'bytea'), ('qx7_objects', 'name', 'bytea'),
('qx7_objects', 'description', 'bytea'), ('qx7_objects', 'updated_by', 'bytea'),
('qx7_objects', 'written_at', 'text'), ('qx7_objects', 'data_length', 'bigint'),
('qx7_objects', 'data', 'bytea'), ('qx7_objects', 'generation', 'bigint'),
('qx7_security', 'type', 'bigint'), ('qx7_security', 'prefix', 'bytea'), ('qx7_security', 'name', 'bytea'),
('qx7_security', 'acd_id', 'bytea'), ('qx7_security', 'key4', 'bytea'),
('qx7_security', 'description', 'bytea'), ('qx7_security', 'updated_by', 'bytea'),
('qx7_security', 'written_at', 'text'), ('qx7_security', 'data_length', 'bigint'),
('qx7_security', 'data', 'bytea'), ('qx7_security', 'owner_domain', 'bytea'),
('qx7_security', 'owner_user', 'bytea'), ('qx7_security', 'generation', 'bigint')
)sql";

// ---- libpq pieces ----

constexpr Oid kInt8Oid = 20;
constexpr Oid kByteaOid = 17;
constexpr Oid kTextOid = 25;

// Parameters of a statement, all sent in binary form.
class Params {
 public:
  Params& Int(int64_t value) {
    const uint64_t big = ToBigEndian(static_cast<uint64_t>(value));
    return Add(std::string(reinterpret_cast<const char*>(&big), sizeof big), kInt8Oid);
  }
  Params& Bytes(std::string value) { return Add(std::move(value), kByteaOid); }
  Params& Text(std::string value) { return Add(std::move(value), kTextOid); }
  Params& Wide(const std::u16string& value) { return Bytes(ToStorage(value)); }

  int count() const { return static_cast<int>(values_.size()); }
  const Oid* types() const { return types_.data(); }
  // Pointers into this object: valid while it lives unchanged.
  void Views(std::vector<const char*>* values, std::vector<int>* lengths, std::vector<int>* formats) const {
    for (const std::string& value : values_) {
      values->push_back(value.data());
      lengths->push_back(static_cast<int>(value.size()));
      formats->push_back(1);
    }
  }

 private:
  static uint64_t ToBigEndian(uint64_t value) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(value);
    return value;
  }
  Params& Add(std::string value, Oid type) {
    values_.push_back(std::move(value));
    types_.push_back(type);
    return *this;
  }
  std::vector<std::string> values_;
  std::vector<Oid> types_;
};

// A row of a binary result.
class Row {
 public:
  Row(const PGresult* result, int row) : result_(result), row_(row) {}
  std::string_view Bytes(int column) const {
    return {Pq().PQgetvalue(result_, row_, column),
            static_cast<std::size_t>(Pq().PQgetlength(result_, row_, column))};
  }
  std::u16string Wide(int column) const { return FromStorage(Bytes(column)); }
  int64_t Int(int column) const {
    uint64_t value = 0;
    const std::string_view bytes = Bytes(column);
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
      value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return static_cast<int64_t>(value);
  }

 private:
  const PGresult* result_;
  int row_;
};

// ---- statements ----

enum class Sql : std::size_t {
  kLockCounter,
  kFinishWrite,
  kNotify,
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

// $1, $2, $3 are always type, prefix and name, then the columns in table order, the generation
// last; the selects return the columns in that order. Keys are byte strings, so the order of an
// index is the byte order of their storage form, which is code point order.
#define QX7_OBJECT_COLUMNS \
  "type, prefix, name, description, updated_by, written_at, data_length, data, generation"
#define QX7_SECURITY_COLUMNS                                                                                \
  "type, prefix, name, acd_id, key4, description, updated_by, written_at, data_length, data, owner_domain," \
  " owner_user, generation"
#define QX7_KEY " WHERE type = $1 AND prefix = $2 AND name = $3"

const std::array<const char*, kStatementCount> kStatements = {
    "SELECT value FROM qx7_meta WHERE key = 'generation' FOR UPDATE",
    "UPDATE qx7_meta SET value = CASE WHEN key = 'generation' THEN $1 ELSE value + 1 END"
    " WHERE key IN ('generation', 'changes')",
    "SELECT pg_notify($1, $2)",
    // objects
    "INSERT INTO qx7_objects(" QX7_OBJECT_COLUMNS ") VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9)",
    "SELECT updated_by, written_at, generation FROM qx7_objects" QX7_KEY,
    "UPDATE qx7_objects SET description = $4, updated_by = $5, written_at = $6, data_length = $7, data = $8,"
    " generation = $9" QX7_KEY,
    "UPDATE qx7_objects SET description = $4, updated_by = $5, written_at = $6, generation = $7" QX7_KEY,
    "DELETE FROM qx7_objects" QX7_KEY,
    "SELECT " QX7_OBJECT_COLUMNS " FROM qx7_objects" QX7_KEY,
    "SELECT " QX7_OBJECT_COLUMNS " FROM qx7_objects WHERE ($1 < 0 OR type = $1) ORDER BY prefix, name, type",
    "SELECT " QX7_OBJECT_COLUMNS
    " FROM qx7_objects WHERE prefix = $2 AND ($1 < 0 OR type = $1) ORDER BY name, type",
    // One type: the records of that type only, through the primary key, in the order above.
    "SELECT " QX7_OBJECT_COLUMNS " FROM qx7_objects WHERE type = $1 ORDER BY prefix, name",
    // security records
    "INSERT INTO qx7_security(" QX7_SECURITY_COLUMNS
    ") VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
    "SELECT updated_by, written_at, generation FROM qx7_security" QX7_KEY,
    "UPDATE qx7_security SET acd_id = $4, key4 = $5, description = $6, updated_by = $7, written_at = $8,"
    " data_length = $9, data = $10, owner_domain = $11, owner_user = $12, generation = $13" QX7_KEY,
    "UPDATE qx7_security SET acd_id = $4, key4 = $5, description = $6, updated_by = $7, written_at = $8,"
    " owner_domain = $9, owner_user = $10, generation = $11" QX7_KEY,
    "DELETE FROM qx7_security" QX7_KEY,
    "SELECT " QX7_SECURITY_COLUMNS " FROM qx7_security" QX7_KEY,
    "SELECT " QX7_SECURITY_COLUMNS
    " FROM qx7_security WHERE ($1 < 0 OR type = $1) ORDER BY prefix, name, type",
    "SELECT " QX7_SECURITY_COLUMNS
    " FROM qx7_security WHERE prefix = $2 AND ($1 < 0 OR type = $1) ORDER BY name, type",
    "SELECT " QX7_SECURITY_COLUMNS " FROM qx7_security WHERE type = $1 ORDER BY prefix, name",
};

#undef QX7_OBJECT_COLUMNS
#undef QX7_SECURITY_COLUMNS
#undef QX7_KEY

struct ObjectTable : ObjectTableOf<Sql> {
  static constexpr const char* kName = "qx7_objects";
};

struct SecurityTable : SecurityTableOf<Sql> {
  static constexpr const char* kName = "qx7_security";
};

template <typename Record>
Params KeyParams(const Record& record) {
  Params params;
  params.Int(TypeValue(record.type)).Wide(record.prefix).Wide(record.name);
  return params;
}

// The parameters of an insert or update; the keep-data update has no data parameters.
Params RecordParams(const ObjectRecord& record) {
  Params params = KeyParams(record);
  params.Wide(record.description).Wide(record.updated_by).Text(record.timestamp);
  if (record.data) params.Int(static_cast<int64_t>(record.data->size())).Bytes(WideToBytes(*record.data));
  params.Int(static_cast<int64_t>(record.generation));
  return params;
}

Params RecordParams(const SecurityRecord& record) {
  Params params = KeyParams(record);
  params.Wide(record.acd_id).Wide(record.key4).Wide(record.description).Wide(record.updated_by);
  params.Text(record.timestamp);
  if (record.data) params.Int(static_cast<int64_t>(record.data->size())).Bytes(*record.data);
  params.Wide(record.owner_domain).Wide(record.owner_user).Int(static_cast<int64_t>(record.generation));
  return params;
}

// Reads a selected row but for its data, which *data views (valid as long as the result); false
// when its data length and data differ (a damaged record).
bool ReadRow(const Row& row, ObjectRecord* record, std::string_view* data) {
  record->type = TypeFromValue(row.Int(0));
  record->prefix = row.Wide(1);
  record->name = row.Wide(2);
  record->description = row.Wide(3);
  record->updated_by = row.Wide(4);
  record->timestamp = std::string(row.Bytes(5));
  record->generation = static_cast<uint64_t>(row.Int(8));
  *data = row.Bytes(7);
  return LengthFits(*record, row.Int(6), data->size());
}

bool ReadRow(const Row& row, SecurityRecord* record, std::string_view* data) {
  record->type = TypeFromValue(row.Int(0));
  record->prefix = row.Wide(1);
  record->name = row.Wide(2);
  record->acd_id = row.Wide(3);
  record->key4 = row.Wide(4);
  record->description = row.Wide(5);
  record->updated_by = row.Wide(6);
  record->timestamp = std::string(row.Bytes(7));
  record->owner_domain = row.Wide(10);
  record->owner_user = row.Wide(11);
  record->generation = static_cast<uint64_t>(row.Int(12));
  *data = row.Bytes(9);
  return LengthFits(*record, row.Int(8), data->size());
}

// The whole row, its data in the record.
template <typename Record>
bool ReadRow(const Row& row, Record* record) {
  std::string_view data;
  return ReadRow(row, record, &data) && PutData(data, record, nullptr, nullptr);
}

bool MatchesFilter(const SecurityFilter& filter, const Row& row) {
  return filter.prefix.Matches(row.Wide(1)) && filter.name.Matches(row.Wide(2)) &&
         filter.acd_id.Matches(row.Wide(3)) && filter.key4.Matches(row.Wide(4));
}

constexpr int kSecurityUpdatedByColumn = 6;
constexpr int kSecurityTimestampColumn = 7;
constexpr int kSecurityGenerationColumn = 12;

// Never leaves this file: the transaction failed for a reason that a repeat may cure.
constexpr int32_t kRepeat = -2;
// Stops a scan early; never leaves this file.
constexpr int32_t kStopScan = -1;

// A serialization failure, a deadlock, or a lock that another writer held past the lock_timeout that
// the URI or the role sets (55P03): a conflict, not a fault of the directory.
bool IsTransientState(const char* state) {
  return state != nullptr && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0 ||
                              std::strcmp(state, "55P03") == 0);
}

std::string Trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// libpq's message about a URI it cannot use may quote any piece of it (a bad percent-escape in the
// password, a bad host, the whole URI): every password of the URI, as written, becomes "***".
std::string WithoutPasswords(std::string message, std::string_view uri) {
  for (const auto& [begin, end] : PasswordSpans(uri)) {
    const std::string_view password = uri.substr(begin, end - begin);
    if (password.empty()) continue;
    for (std::size_t at = message.find(password); at != std::string::npos;
         at = message.find(password, at + 3)) {
      message.replace(at, password.size(), "***");
    }
  }
  return message;
}

}  // namespace

// ---- connecting and plain SQL (postgres_support.h), which the listener uses too ----

PgConnection postgres::Connect(const std::string& uri, std::string* error) {
  // libpq waits for ever for a server that takes the connection and never answers, and the
  // listener's wait would then hold up the close of the directory: without a connect_timeout of
  // the URI's own (it comes after ours and wins) or of the environment, a connection gives up after
  // kConnectTimeout.
  const char* environment = std::getenv("PGCONNECT_TIMEOUT");
  const bool ours = environment == nullptr || *environment == '\0';
  const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {kConnectTimeout, uri.c_str(), nullptr};
  PgConnection connection(Pq().PQconnectdbParams(keywords + (ours ? 0 : 1), values + (ours ? 0 : 1),
                                                 /*expand_dbname=*/1));
  if (connection == nullptr) {
    *error = "out of memory connecting to the directory server";
    return nullptr;
  }
  if (Pq().PQstatus(connection.get()) != CONNECTION_OK) {
    *error = "cannot connect to the directory server: " +
             WithoutPasswords(Trimmed(Pq().PQerrorMessage(connection.get())), uri);
    return nullptr;
  }
  return connection;
}

Result postgres::Exec(PGconn* connection, const char* sql, std::string* error) {
  Result result(Pq().PQexec(connection, sql));
  const ExecStatusType status = result != nullptr ? Pq().PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  *error =
      Trimmed(result != nullptr ? Pq().PQresultErrorMessage(result.get()) : Pq().PQerrorMessage(connection));
  if (error->empty()) *error = Trimmed(Pq().PQerrorMessage(connection));
  return nullptr;
}

namespace {

class PostgresConnection final : public Directory::Connection {
 public:
  PostgresConnection(std::shared_ptr<const Shared> shared, PgConnection connection)
      : shared_(std::move(shared)), connection_(std::move(connection)) {}

  int32_t Apply(std::span<Operation> operations, std::size_t* failed,
                const std::function<int32_t()>& before_commit) override;
  int32_t DeleteSecurity(const std::vector<SecurityFilter>& key_sets, const Expected& expected) override;
  int32_t IndexObjects(const ObjectFilter& filter,
                       const std::function<int32_t(const ObjectRecord&)>& sink) override;
  int32_t IndexSecurity(const SecurityFilter& filter,
                        const std::function<int32_t(const SecurityRecord&)>& sink) override;
  std::string last_error() const override { return last_error_; }

 private:
  // Runs `body` (one transaction) until it succeeds, fails for good, or the repeats run out.
  template <typename Body>
  int32_t Repeating(bool writes, Body&& body);
  bool EnsureConnected();
  // The one place where the server's answers become the directory's codes.
  int32_t Failure(const PGresult* result);
  int32_t Damaged(const char* table);

  // Runs a statement of the list; *result holds its rows.
  int32_t Run(Sql id, const Params& params, Result* result);
  int32_t Command(const char* sql);
  int32_t BeginWrite();
  int32_t CommitWrite();

 public:
  // The steps RunOperation (store_rules.h) takes on this store; inside a transaction only.
  int32_t NextGeneration(uint64_t* generation) {
    *generation = ++generation_;
    return DSS_OK;
  }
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
  // Runs a scan statement ($1 type or -1, $2 a literal prefix) and hands every row to `row`
  // until it returns non-zero: by the prefix when it is literal, else by the type when one is
  // asked for (so that a search of one type does not read the records of the others), else all.
  template <typename RowFn>
  int32_t Scan(Sql all, Sql by_type, Sql by_prefix, char type, const Pattern& prefix, RowFn&& row);
  template <typename RowFn>
  int32_t ScanSecurity(const SecurityFilter& filter, RowFn&& row);

  std::shared_ptr<const Shared> shared_;
  PgConnection connection_;
  std::array<bool, kStatementCount> prepared_{};
  uint64_t generation_ = 0;  // the counter while a write transaction holds it
  bool commit_sent_ = false;
  bool lost_ = false;
  std::string last_error_;
  // The row an index hands to its sink, kept so that its data buffer serves every row and call:
  // one per connection, as large as the largest record it read.
  SecurityRecord scanned_;
};

bool PostgresConnection::EnsureConnected() {
  if (connection_ != nullptr && Pq().PQstatus(connection_.get()) == CONNECTION_OK) return true;
  prepared_.fill(false);
  connection_ = Connect(shared_->uri, &last_error_);
  return connection_ != nullptr;
}

int32_t PostgresConnection::Failure(const PGresult* result) {
  last_error_ = Trimmed(result != nullptr ? Pq().PQresultErrorMessage(result) : nullptr);
  if (last_error_.empty()) last_error_ = Trimmed(Pq().PQerrorMessage(connection_.get()));
  if (Pq().PQstatus(connection_.get()) != CONNECTION_OK) {
    lost_ = true;
    return kRepeat;
  }
  const char* state = result != nullptr ? Pq().PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (IsTransientState(state)) return kRepeat;
  if (result == nullptr) return kDirectoryNoMemory;
  return kDirectoryStorageError;
}

int32_t PostgresConnection::Damaged(const char* table) {
  last_error_ = std::string("a record of ") + table + " is damaged (data length and data differ)";
  return kDirectoryStorageError;
}

int32_t PostgresConnection::Run(Sql id, const Params& params, Result* result) {
  const auto index = static_cast<std::size_t>(id);
  const std::string name = "qx7_" + std::to_string(index);
  if (!prepared_[index]) {
    Result prepared(
        Pq().PQprepare(connection_.get(), name.c_str(), kStatements[index], params.count(), params.types()));
    if (prepared == nullptr || Pq().PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
      return Failure(prepared.get());
    prepared_[index] = true;
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  params.Views(&values, &lengths, &formats);
  result->reset(Pq().PQexecPrepared(connection_.get(), name.c_str(), params.count(), values.data(),
                                    lengths.data(), formats.data(), /*resultFormat=*/1));
  const ExecStatusType status = *result != nullptr ? Pq().PQresultStatus(result->get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return DSS_OK;
  return Failure(result->get());
}

int32_t PostgresConnection::Command(const char* sql) {
  Result result(Pq().PQexec(connection_.get(), sql));
  if (result != nullptr && Pq().PQresultStatus(result.get()) == PGRES_COMMAND_OK) return DSS_OK;
  return Failure(result.get());
}

int32_t PostgresConnection::BeginWrite() {
  int32_t code = Command("BEGIN");
  if (code != DSS_OK) return code;
  Result counter;
  if ((code = Run(Sql::kLockCounter, Params(), &counter)) != DSS_OK) return code;
  if (Pq().PQntuples(counter.get()) != 1) {
    last_error_ = "the directory has no generation counter (qx7_meta is damaged)";
    return kDirectoryStorageError;
  }
  generation_ = static_cast<uint64_t>(Row(counter.get(), 0).Int(0));
  return DSS_OK;
}

int32_t PostgresConnection::CommitWrite() {
  Result ignored;
  Params counter;
  counter.Int(static_cast<int64_t>(generation_));
  int32_t code = Run(Sql::kFinishWrite, counter, &ignored);
  if (code == DSS_OK && shared_->notify) {
    Params notify;
    notify.Text(kChannel).Text(shared_->instance_id);
    code = Run(Sql::kNotify, notify, &ignored);
  }
  if (code != DSS_OK) return code;
  commit_sent_ = true;
  return Command("COMMIT");
}

template <typename Body>
int32_t PostgresConnection::Repeating(bool writes, Body&& body) {
  auto pause = kFirstPause;
  for (int attempt = 1;; ++attempt) {
    commit_sent_ = false;
    lost_ = false;
    int32_t code = EnsureConnected() ? body() : kRepeat;
    if (connection_ != nullptr && Pq().PQtransactionStatus(connection_.get()) != PQTRANS_IDLE) {
      Result rollback(Pq().PQexec(connection_.get(), "ROLLBACK"));
    }
    if (code != kRepeat) return code;
    if (writes && commit_sent_ &&
        (connection_ == nullptr || Pq().PQstatus(connection_.get()) != CONNECTION_OK)) {
      last_error_ =
          "the connection to the directory server was lost while a write was committed; it may or may"
          " not have been applied: " +
          last_error_;
      return kDirectoryStorageError;
    }
    if (attempt == kAttempts) {
      if (connection_ == nullptr || lost_) {
        last_error_ = "the directory server cannot be reached: " + last_error_;
        return kDirectoryStorageError;
      }
      return kDirectoryBusy;  // the component repeats the call
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

template <typename Table>
int32_t PostgresConnection::ReadState(const typename Table::Record& key, StoredState* stored) {
  Result result;
  if (const int32_t code = Run(Table::kState, KeyParams(key), &result); code != DSS_OK) return code;
  if (Pq().PQntuples(result.get()) == 0) return DSS_NOT_FOUND;
  const Row row(result.get(), 0);
  stored->updated_by = std::string(row.Bytes(0));
  stored->timestamp = std::string(row.Bytes(1));
  stored->generation = static_cast<uint64_t>(row.Int(2));
  return DSS_OK;
}

template <typename Table>
int32_t PostgresConnection::Get(typename Table::Record* record, DataTarget* target,
                                std::span<char>* delivered) {
  Result result;
  if (const int32_t code = Run(Table::kSelect, KeyParams(*record), &result); code != DSS_OK) return code;
  if (Pq().PQntuples(result.get()) == 0) return DSS_NOT_FOUND;
  typename Table::Record found;
  std::string_view data;
  if (!ReadRow(Row(result.get(), 0), &found, &data)) return Damaged(Table::kName);
  if (!Selects(*record, found)) return DSS_NOT_FOUND;
  if (!PutData(data, &found, target, delivered)) return kDirectoryNoMemory;
  *record = std::move(found);
  return DSS_OK;
}

template <typename Table>
int32_t PostgresConnection::Store(const typename Table::Record& record, bool exists) {
  const Sql id = !exists ? Table::kInsert : record.data ? Table::kUpdate : Table::kUpdateKeepData;
  Result ignored;
  return Run(id, RecordParams(record), &ignored);
}

template <typename Table>
int32_t PostgresConnection::Delete(const typename Table::Record& key) {
  Result ignored;
  return Run(Table::kDelete, KeyParams(key), &ignored);
}

int32_t PostgresConnection::Absent(const SecurityFilter& filter) {
  const int32_t code = ScanSecurity(filter, [](const Row&) { return kStopScan; });
  return code == kStopScan ? DSS_EXISTS : code;
}

int32_t PostgresConnection::Apply(std::span<Operation> operations, std::size_t* failed,
                                  const std::function<int32_t()>& before_commit) {
  const bool writes = std::any_of(operations.begin(), operations.end(),
                                  [](const Operation& operation) { return IsWrite(operation.action); });
  // A repeat starts from the operations as the caller gave them.
  const std::vector<Operation> given(operations.begin(), operations.end());
  return Repeating(writes, [&]() -> int32_t {
    std::copy(given.begin(), given.end(), operations.begin());
    *failed = operations.size();
    int32_t code = DSS_OK;
    // A lone read needs no transaction; several reads see one snapshot.
    if (writes) {
      code = BeginWrite();
    } else if (operations.size() > 1) {
      code = Command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }
    if (code != DSS_OK) return code;
    // Every record of one call carries the same, real, time.
    const std::string timestamp = writes ? FormatTimestamp(std::time(nullptr)) : std::string();
    for (std::size_t i = 0; i < operations.size(); ++i) {
      if ((code = RunOperation<ObjectTable, SecurityTable>(*this, &operations[i], timestamp)) != DSS_OK) {
        if (code != kRepeat) *failed = i;
        return code;
      }
    }
    if (before_commit && (code = before_commit()) != DSS_OK) return code;
    if (writes) return CommitWrite();
    return operations.size() > 1 ? Command("COMMIT") : DSS_OK;
  });
}

template <typename RowFn>
int32_t PostgresConnection::Scan(Sql all, Sql by_type, Sql by_prefix, char type, const Pattern& prefix,
                                 RowFn&& row) {
  const bool literal = prefix.literal().has_value();
  Params params;
  params.Int(type == kAnyType ? -1 : TypeValue(type));
  if (literal) params.Wide(*prefix.literal());
  const Sql scan = literal ? by_prefix : type != kAnyType ? by_type : all;
  Result result;
  if (const int32_t code = Run(scan, params, &result); code != DSS_OK) return code;
  const int rows = Pq().PQntuples(result.get());
  for (int i = 0; i < rows; ++i) {
    if (const int32_t code = row(Row(result.get(), i)); code != DSS_OK) return code;
  }
  return DSS_OK;
}

template <typename RowFn>
int32_t PostgresConnection::ScanSecurity(const SecurityFilter& filter, RowFn&& row) {
  return Scan(
      Sql::kSecurityScan, Sql::kSecurityScanType, Sql::kSecurityScanPrefix, filter.type, filter.prefix,
      [&](const Row& scanned) -> int32_t { return MatchesFilter(filter, scanned) ? row(scanned) : DSS_OK; });
}

int32_t PostgresConnection::DeleteSecurity(const std::vector<SecurityFilter>& key_sets,
                                           const Expected& expected) {
  return Repeating(/*writes=*/true, [&]() -> int32_t {
    int32_t code = BeginWrite();
    if (code != DSS_OK) return code;
    // Keys in storage form; a record matched by two key sets is removed once.
    std::set<std::tuple<int64_t, std::string, std::string>> doomed;
    bool stale = false;
    for (std::size_t i = 0; i < key_sets.size(); ++i) {
      code = ScanSecurity(key_sets[i], [&](const Row& row) -> int32_t {
        if (i == 0 &&
            !StillExpected(expected, row.Bytes(kSecurityUpdatedByColumn), row.Bytes(kSecurityTimestampColumn),
                           static_cast<uint64_t>(row.Int(kSecurityGenerationColumn)))) {
          stale = true;
        }
        doomed.emplace(row.Int(0), std::string(row.Bytes(1)), std::string(row.Bytes(2)));
        return DSS_OK;
      });
      if (code != DSS_OK) return code;
    }
    if (stale) return DSS_STALE;
    if (doomed.empty()) return DSS_NOT_FOUND;
    for (const auto& [type, prefix, name] : doomed) {
      Params key;
      key.Int(type).Bytes(prefix).Bytes(name);
      Result ignored;
      if ((code = Run(Sql::kSecurityDelete, key, &ignored)) != DSS_OK) return code;
    }
    return CommitWrite();
  });
}

int32_t PostgresConnection::IndexObjects(const ObjectFilter& filter,
                                         const std::function<int32_t(const ObjectRecord&)>& sink) {
  return Repeating(/*writes=*/false, [&]() -> int32_t {
    ObjectRecord record;
    return Scan(Sql::kObjectScan, Sql::kObjectScanType, Sql::kObjectScanPrefix, filter.type, filter.prefix,
                [&](const Row& row) -> int32_t {
                  if (!filter.prefix.Matches(row.Wide(1)) || !filter.name.Matches(row.Wide(2))) return DSS_OK;
                  if (!ReadRow(row, &record)) return Damaged(ObjectTable::kName);
                  return sink(record);
                });
  });
}

int32_t PostgresConnection::IndexSecurity(const SecurityFilter& filter,
                                          const std::function<int32_t(const SecurityRecord&)>& sink) {
  return Repeating(/*writes=*/false, [&]() -> int32_t {
    return ScanSecurity(filter, [&](const Row& row) -> int32_t {
      if (!ReadRow(row, &scanned_)) return Damaged(SecurityTable::kName);
      return sink(scanned_);
    });
  });
}

class PostgresDirectory final : public Directory {
 public:
  explicit PostgresDirectory(std::shared_ptr<const Shared> shared)
      : shared_(std::move(shared)), listener_(shared_) {}

  std::unique_ptr<Connection> Connect(std::string* error) override {
    PgConnection connection = postgres::Connect(shared_->uri, error);
    if (connection == nullptr) return nullptr;
    return std::make_unique<PostgresConnection>(shared_, std::move(connection));
  }
  const ChangeStamp* change_stamp() const override { return shared_->stamp.get(); }

 private:
  std::shared_ptr<const Shared> shared_;
  postgres::Listener listener_;
};

std::string NewInstanceId() {
  std::random_device entropy;
  return std::to_string(::getpid()) + "-" + std::to_string(entropy()) + "-" + std::to_string(entropy());
}

// Whether the tables the search path finds under the directory's names are the directory's: every
// column of kColumns there, of its type and NOT NULL, and (`made`: in the transaction that has just
// made what was missing) a qx7_meta that already held rows holds a schema version. false and *error
// set, naming what differs, when they are not.
bool OurTables(PGconn* connection, bool made, std::string* error) {
  const std::string columns =
      std::string("SELECT coalesce(string_agg(e.t || '.' || e.c || ' ' || e.ty, ', '), '') FROM (VALUES") +
      kColumns +
      ") AS e(t, c, ty) WHERE NOT EXISTS (SELECT 1 FROM pg_attribute a WHERE a.attrelid = to_regclass(e.t)"
      " AND a.attname = e.c AND NOT a.attisdropped AND a.attnotnull"
      " AND format_type(a.atttypid, a.atttypmod) = e.ty)";
  Result result = Exec(connection, columns.c_str(), error);
  if (result == nullptr) {
    *error = "cannot read the columns of the directory's tables: " + *error;
    return false;
  }
  const std::string lacking = Pq().PQgetvalue(result.get(), 0, 0);
  if (!lacking.empty()) {
    *error =
        "the qx7_ tables of this database are not a directory's (another application's, or damaged):"
        " these columns are missing, of another type or nullable: " +
        lacking;
    return false;
  }
  if (!made) return true;
  result = Exec(
      connection,
      "SELECT 1 FROM qx7_meta HAVING count(*) > 0 AND count(*) FILTER (WHERE key = 'schema_version') = 0",
      error);
  if (result == nullptr) {
    *error = "cannot read qx7_meta: " + *error;
    return false;
  }
  if (Pq().PQntuples(result.get()) == 0) return true;
  *error =
      "the qx7_meta table of this database is another application's: it holds rows but no schema version";
  return false;
}

// Creates the schema when asked to and checks its version and its tables; false and *error set
// when the database holds no directory of this version. Tables of the directory's names that are
// not its own are refused and left as they were.
bool PrepareSchema(PGconn* connection, bool create, std::string* error) {
  if (create) {
    // Two hosts creating one schema at once may collide in the server's catalog; the loser finds
    // the tables on its second try.
    bool made = false;
    bool foreign = false;
    for (int attempt = 0; attempt < 3 && !made && !foreign; ++attempt) {
      // The server's notices of tables that exist already are no news to anyone.
      const std::string tables = std::string("BEGIN; SET LOCAL client_min_messages = warning;") + kSchema;
      made = Exec(connection, tables.c_str(), error) != nullptr;
      if (made) {
        foreign = !OurTables(connection, /*made=*/true, error);
        made = !foreign && Exec(connection, (std::string(kMetaRows) + "COMMIT;").c_str(), error) != nullptr;
      }
      if (!made) {
        std::string ignored;
        Exec(connection, "ROLLBACK", &ignored);
      }
    }
    if (!made) {
      if (!foreign) *error = "cannot create the directory schema: " + *error;
      return false;
    }
  }
  Result result = Exec(connection, "SELECT value FROM qx7_meta WHERE key = 'schema_version'", error);
  if (result == nullptr) {
    *error = std::string(kNoDirectoryAt) + "this PostgreSQL database (" + *error + ")";
    return false;
  }
  const std::string version =
      Pq().PQntuples(result.get()) == 1 ? Pq().PQgetvalue(result.get(), 0, 0) : "none";
  if (version != std::to_string(kSchemaVersion)) {
    *error = "the directory's schema version is " + version + "; this host reads version " +
             std::to_string(kSchemaVersion);
    return false;
  }
  return OurTables(connection, /*made=*/false, error);
}

}  // namespace

std::unique_ptr<Directory> OpenPostgresDirectory(const std::string& uri, bool create, std::string* error) {
  if (LoadedPostgresClient(error) == nullptr) return nullptr;
  PgConnection connection = Connect(uri, error);
  if (connection == nullptr || !PrepareSchema(connection.get(), create, error)) return nullptr;
  auto shared = std::make_shared<Shared>();
  shared->uri = uri;
  shared->stamp = ChangeStamp::Private();
  shared->instance_id = NewInstanceId();
  // A server without notifications refuses LISTEN; its hosts poll the change counter instead.
  std::string ignored;
  shared->notify = Exec(connection.get(), "LISTEN qx7_probe", &ignored) != nullptr &&
                   Exec(connection.get(), "UNLISTEN qx7_probe", &ignored) != nullptr;
  return std::make_unique<PostgresDirectory>(std::move(shared));
}

}  // namespace qx7host
