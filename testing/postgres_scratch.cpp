// The test's own schema on a PostgreSQL server. See postgres_scratch.h. Without the PostgreSQL
// store in this build, nothing is ever ready.
#include "testing/postgres_scratch.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#ifdef QX7_WITH_POSTGRES
#include "host/directory/postgres_client.h"
#endif

namespace qx7sec::testbed {
namespace {

constexpr char kServerVariable[] = "QX7_TEST_POSTGRES_URI";

}  // namespace

std::string WithSearchPath(const std::string& uri, const std::string& search_path) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + search_path;
}

#ifdef QX7_WITH_POSTGRES

// Opens a connection for each statement and closes it through the unique_ptr deleter, so nothing
// is held between calls; while schema_ is still empty it connects with the server URI as given,
// which is how the constructor's CREATE SCHEMA runs.
std::string PostgresScratch::Execute(const std::string& sql) const {
  std::string error;
  const qx7host::PostgresClient* pq = qx7host::LoadedPostgresClient(&error);
  if (pq == nullptr) return error;
  std::unique_ptr<PGconn, decltype(pq->PQfinish)> connection(
      pq->PQconnectdb(schema_.empty() ? server_uri_.c_str() : WithSearchPath(server_uri_, schema_).c_str()),
      pq->PQfinish);
  if (pq->PQstatus(connection.get()) != CONNECTION_OK) return pq->PQerrorMessage(connection.get());
  std::unique_ptr<PGresult, decltype(pq->PQclear)> result(pq->PQexec(connection.get(), sql.c_str()),
                                                          pq->PQclear);
  const ExecStatusType status = pq->PQresultStatus(result.get());
  // Both command and row results count as success; any other status returns the server's error
  // text.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
  return pq->PQresultErrorMessage(result.get());
}

PostgresScratch::PostgresScratch() {
  const char* server = std::getenv(kServerVariable);
  if (server == nullptr || *server == '\0') {
    why_not_ = std::string("no PostgreSQL server: ") + kServerVariable +
               " is not set (scripts/with-postgres.sh starts one and sets it)";
    return;
  }
  server_uri_ = server;
  // Shared by every scratch in the process, so with the pid each name differs: the second one made
  // in process 4321 is qx7t_4321_1.
  static std::atomic<int> made{0};
  const std::string schema = "qx7t_" + std::to_string(::getpid()) + "_" + std::to_string(made.fetch_add(1));
  if (const std::string error = Execute("CREATE SCHEMA " + schema); !error.empty()) {
    why_not_ = "cannot make a schema on the test server: " + error;
    return;
  }
  // Set only after the schema exists, so ready() stays false on failure and the destructor drops
  // only a schema this made.
  schema_ = schema;
  uri_ = WithSearchPath(server_uri_, schema_);
}

PostgresScratch::~PostgresScratch() {
  // CASCADE drops the schema's tables with it; an error here is ignored.
  if (!schema_.empty()) Execute("DROP SCHEMA " + schema_ + " CASCADE");
}

#else

std::string PostgresScratch::Execute(const std::string&) const { return "no PostgreSQL store in this build"; }

PostgresScratch::PostgresScratch() : why_not_("this build has no PostgreSQL store (libpq was not found)") {}

PostgresScratch::~PostgresScratch() = default;

#endif

}  // namespace qx7sec::testbed
