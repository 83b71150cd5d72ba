// Choosing the store of a directory by its location. The PostgreSQL store is compiled in only when
// the build found libpq (QX7_WITH_POSTGRES); without it a URI is refused with a reason.
#include <algorithm>

#include "host/directory/directory_service.h"

#ifdef QX7_WITH_POSTGRES
#include "host/directory/postgres_directory.h"
#endif

namespace qx7host {

bool IsPostgresLocation(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::string ShownLocation(std::string_view location) {
  std::string shown(location);
  if (!IsPostgresLocation(location)) return shown;
  // The user part: scheme://user:password@host...; the authority ends at the first '/', '?' or '#'.
  const size_t authority = shown.find("://") + 3;
  const size_t authority_end = std::min(shown.find_first_of("/?#", authority), shown.size());
  const size_t at = shown.rfind('@', authority_end);
  if (at != std::string::npos && at >= authority) {
    const size_t colon = shown.find(':', authority);
    if (colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }
  // The parameters: ...?user=u&password=secret&...
  const size_t query = shown.find('?');
  for (size_t at_key = query; at_key != std::string::npos && at_key < shown.size();) {
    const size_t key = at_key + 1;
    const size_t end = std::min(shown.find_first_of("&#", key), shown.size());
    if (shown.compare(key, 9, "password=") == 0 && key + 9 <= end) {
      shown.replace(key + 9, end - key - 9, "***");
    }
    at_key = shown.find('&', key);
  }
  return shown;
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
