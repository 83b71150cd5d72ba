// The SQLite directory's file format constants and its per-thread connection (schema and rules in
// docs/directory.md). A connection belongs to the one thread that made it; the change stamp it
// bumps is shared with every connection and process that opened the same file.
#ifndef QX7HOST_DIRECTORY_SQLITE_CONNECTION_H_
#define QX7HOST_DIRECTORY_SQLITE_CONNECTION_H_

#include <cstdint>
#include <memory>

#include "host/directory/change_stamp.h"
#include "host/directory/directory_service.h"
#include "host/directory/sqlite_support.h"

namespace qx7host::sqlite {

inline constexpr int64_t kSchemaVersion = 2;
inline constexpr int64_t kApplicationId = 0x51583753;  // "QX7S"

// A connection on `db`, an open directory file of the current schema version, that bumps `stamp`
// around every write it commits.
std::unique_ptr<Directory::Connection> NewConnection(Handle db, std::shared_ptr<ChangeStamp> stamp);

}  // namespace qx7host::sqlite

#endif  // QX7HOST_DIRECTORY_SQLITE_CONNECTION_H_
