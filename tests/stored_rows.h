// Every row that a SQLite directory file holds, read through a read-only connection of its own,
// so that a test can tell whether a call changed anything in the directory: a record, its data,
// its descriptive values, its generation, or the file's own counters.
//
// Reads what the directory has committed; the host's own connections may stay open meanwhile.
#ifndef QX7SEC_TESTS_STORED_ROWS_H_
#define QX7SEC_TESTS_STORED_ROWS_H_

#include <filesystem>
#include <string>
#include <vector>

namespace qx7sec::testing {

// One text per row of every table of the file at `path` ("table: column=value, ..."; blobs in
// hexadecimal), sorted. A file that cannot be read fails the current test and gives no rows.
std::vector<std::string> StoredRows(const std::filesystem::path& path);

// "- ROW" for every row of `before` that `after` lacks, then "+ ROW" for every row of `after`
// that `before` lacks; empty when both hold the same rows.
std::vector<std::string> ChangedRows(const std::vector<std::string>& before,
                                     const std::vector<std::string>& after);

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_STORED_ROWS_H_
