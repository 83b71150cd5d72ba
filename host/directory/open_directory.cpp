// Choosing the store of a directory by its location. The PostgreSQL store is compiled in only when
// the build found libpq (QX7_WITH_POSTGRES); without it a URI is refused with a reason.
#include <algorithm>
#include <utility>
#include <vector>

#include "host/directory/directory_service.h"

#ifdef QX7_WITH_POSTGRES
#include "host/directory/postgres_directory.h"
#endif

namespace qx7host {

bool IsPostgresLocation(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::vector<std::pair<size_t, size_t>> PasswordSpans(std::string_view location) {
  std::vector<std::pair<size_t, size_t>> spans;
  if (!IsPostgresLocation(location)) return spans;
  // The user part: scheme://user:password@host...; libpq reads it up to an '@' before the first '/',
  // so a '?' or '#' before that '@' is part of the password. The parameters begin at the first '?'
  // after it.
  const size_t authority = location.find("://") + 3;
  const size_t slash = std::min(location.find('/', authority), location.size());
  const size_t first_at = location.find('@', authority);
  const size_t authority_end = first_at < slash ? std::min(location.find('?', first_at), slash)
                                                : std::min(location.find('?', authority), slash);
  const size_t at = location.rfind('@', authority_end);
  if (at != std::string_view::npos && at >= authority) {
    const size_t colon = location.find(':', authority);
    if (colon < at) spans.emplace_back(colon + 1, at);
  }
  // The parameters: ...?user=u&password=secret&...
  const size_t query = location.find('?', authority_end);
  for (size_t at_key = query; at_key != std::string_view::npos && at_key < location.size();) {
    const size_t key = at_key + 1;
    const size_t end = std::min(location.find_first_of("&#", key), location.size());
    if (location.compare(key, 9, "password=") == 0 && key + 9 <= end) spans.emplace_back(key + 9, end);
    at_key = location.find('&', key);
  }
  return spans;
}

std::string ShownLocation(std::string_view location) {
  std::string shown(location);
  const auto spans = PasswordSpans(location);
  // From the last, so that the positions of the others stay where they were.
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    shown.replace(span->first, span->second - span->first, "***");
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
