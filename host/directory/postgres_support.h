// What the PostgreSQL directory (postgres_directory.cpp) and its listener (postgres_listener.cpp)
// share: the loaded client library, owning handles of a connection and of a result, the making
// of a connection, plain SQL, and what every connection of one directory shares. Private to the
// two units.
//
// A connection, and every result read through it, belongs to one thread. A Shared is filled
// before its directory is handed out and only read after that (its change stamp is thread-safe).
#ifndef QX7HOST_DIRECTORY_POSTGRES_SUPPORT_H_
#define QX7HOST_DIRECTORY_POSTGRES_SUPPORT_H_

#include <memory>
#include <string>

#include "host/directory/change_stamp.h"
#include "host/directory/postgres_client.h"

namespace qx7host::postgres {

// The channel on which a directory's writes are announced, with its instance id as payload.
inline constexpr char kChannel[] = "qx7_directory";

// The client library. OpenPostgresDirectory loads it before anything that calls this runs, so it
// is always there.
inline const PostgresClient& Pq() {
  std::string ignored;
  return *LoadedPostgresClient(&ignored);
}

struct ConnectionCloser {
  void operator()(PGconn* connection) const { Pq().PQfinish(connection); }
};
using PgConnection = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultCloser {
  void operator()(PGresult* result) const { Pq().PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// What every connection of one directory shares.
struct Shared {
  std::string uri;
  std::shared_ptr<ChangeStamp> stamp;
  bool notify = false;      // the server delivers notifications
  std::string instance_id;  // the payload of this directory's notifications
};

// A new connection to the database of `uri`, which gives up on a server that does not answer
// (see its definition); nullptr with *error set, free of the URI's passwords, when it fails.
PgConnection Connect(const std::string& uri, std::string* error);

// Runs plain SQL; the result, or nullptr with *error set.
Result Exec(PGconn* connection, const char* sql, std::string* error);

}  // namespace qx7host::postgres

#endif  // QX7HOST_DIRECTORY_POSTGRES_SUPPORT_H_
