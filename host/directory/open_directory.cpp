// Choosing the store of a directory by its location. The PostgreSQL store is compiled in only when
// the build found libpq (QX7_WITH_POSTGRES); without it a URI is refused with a reason.
#include "host/directory/directory_service.h"

#ifdef QX7_WITH_POSTGRES
#include "host/directory/postgres_directory.h"
#endif

namespace qx7host {

bool IsPostgresLocation(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::unique_ptr<Directory> OpenDirectory(const std::string& location, bool create, std::string* error) {
  if (!IsPostgresLocation(location)) {
    return OpenSqliteDirectory(location, error, create ? OpenMode::kCreate : OpenMode::kExisting);
  }
#ifdef QX7_WITH_POSTGRES
  return OpenPostgresDirectory(location, create, error);
#else
  (void)create;
  *error = "this host was built without the PostgreSQL directory (libpq was not found)";
  return nullptr;
#endif
}

}  // namespace qx7host
