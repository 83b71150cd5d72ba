// The directory on a PostgreSQL server (postgres_directory.cpp), built only when libpq is found.
// The schema, its version and the rules of a shared deployment are in docs/directory.md.
#ifndef QX7HOST_DIRECTORY_POSTGRES_DIRECTORY_H_
#define QX7HOST_DIRECTORY_POSTGRES_DIRECTORY_H_

#include <memory>
#include <string>

#include "host/directory/directory_service.h"

namespace qx7host {

// Connects to the database of the libpq connection URI `uri`, creates the directory's tables when
// `create` is set and they are missing, and checks the schema version. The directory's change
// stamp moves when another directory object (another host, or another open in this process)
// commits a write. nullptr and *error set when the server cannot be reached, the database holds
// no directory (and `create` is not set), or its schema has another version.
std::unique_ptr<Directory> OpenPostgresDirectory(const std::string& uri, bool create, std::string* error);

}  // namespace qx7host

#endif  // QX7HOST_DIRECTORY_POSTGRES_DIRECTORY_H_
