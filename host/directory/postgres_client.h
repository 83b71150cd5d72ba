// The PostgreSQL client library, loaded when the first directory location names a PostgreSQL
// server, so that a process that only ever opens SQLite files never loads it nor the libraries it
// needs. libpq-fe.h gives the types and the functions' declarations at build time; at run time
// every call goes through the table of functions resolved from the loaded library.
//
// The table is loaded once per process, whatever the thread, and never unloaded: it stays valid
// for the life of the process and may be used from any thread.
#ifndef QX7HOST_DIRECTORY_POSTGRES_CLIENT_H_
#define QX7HOST_DIRECTORY_POSTGRES_CLIENT_H_

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace qx7host {

// The file name of the client library, as the dynamic loader searches for it.
inline constexpr char kPostgresClientLibrary[] = "libpq.so.5";

// Every libpq function the host calls.
#define QX7_POSTGRES_CLIENT_FUNCTIONS(X) \
  X(PQclear)                             \
  X(PQconnectdb)                         \
  X(PQconnectdbParams)                   \
  X(PQconsumeInput)                      \
  X(PQerrorMessage)                      \
  X(PQexec)                              \
  X(PQexecPrepared)                      \
  X(PQfinish)                            \
  X(PQfreemem)                           \
  X(PQgetlength)                         \
  X(PQgetvalue)                          \
  X(PQnotifies)                          \
  X(PQntuples)                           \
  X(PQprepare)                           \
  X(PQresultErrorField)                  \
  X(PQresultErrorMessage)                \
  X(PQresultStatus)                      \
  X(PQsocket)                            \
  X(PQstatus)                            \
  X(PQtransactionStatus)

// The functions of a loaded client library, each under its own name; none is null.
struct PostgresClient {
#define QX7_POSTGRES_CLIENT_MEMBER(name) decltype(&::name) name = nullptr;
  QX7_POSTGRES_CLIENT_FUNCTIONS(QX7_POSTGRES_CLIENT_MEMBER)
#undef QX7_POSTGRES_CLIENT_MEMBER
};

// The process's client library, loaded from kPostgresClientLibrary at the first call, from any
// number of threads at once. nullptr and *error set when it cannot be loaded or lacks a function;
// every later call answers the same.
const PostgresClient* LoadedPostgresClient(std::string* error);

// Loads the client library `file` and resolves every function; nullptr and *error set (naming
// the file and the loader's reason) when it cannot be loaded or lacks a function, and then
// nothing stays loaded. The library stays loaded for the life of the process once a table was
// made from it.
std::unique_ptr<PostgresClient> LoadPostgresClient(const char* file, std::string* error);

}  // namespace qx7host

#endif  // QX7HOST_DIRECTORY_POSTGRES_CLIENT_H_
