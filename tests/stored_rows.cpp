// Reads every row of a directory file for the tests that compare the directory before and after
// a call. See stored_rows.h.
#include "tests/stored_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace qx7sec::testing {
namespace {

// std::unique_ptr runs these deleters only on non-null handles, so the connection and every
// statement are released on each return path.
struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Each byte becomes two uppercase digits, high nibble first: 0xA7 gives "A7", and a size of zero
// gives an empty string.
std::string Hex(const void* data, int size) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  for (int k = 0; k < size; ++k) {
    text += kDigits[bytes[k] >> 4];
    text += kDigits[bytes[k] & 15];
  }
  return text;
}

// One column of the current row as text that tells the storage classes apart.
std::string Value(sqlite3_stmt* statement, int column) {
  // Integers print bare, text in quotes and NULL as the bare word, so the integer 1, the text '1'
  // and NULL never compare equal. Floats go through std::to_string and its six decimals.
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return std::to_string(sqlite3_column_double(statement, column));
    case SQLITE_BLOB:
      return "x'" + Hex(sqlite3_column_blob(statement, column), sqlite3_column_bytes(statement, column)) +
             "'";
    default:
      return "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column))) + "'";
  }
}

// A failed prepare adds a non-fatal test failure and yields a null Statement, which every caller
// tests before stepping it.
Statement Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  return Statement(raw);
}

}  // namespace

std::vector<std::string> StoredRows(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // SQLite usually returns a handle even when opening fails, so it is wrapped before the check and
  // closed either way. The read-only flag keeps this reader from changing the file it compares.
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const Connection db(raw);
  if (opened != SQLITE_OK) {
    ADD_FAILURE() << "cannot read " << path << ": " << sqlite3_errstr(opened);
    return {};
  }
  std::vector<std::string> tables;
  const Statement names = Prepare(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table'");
  // The tables are every one that sqlite_master lists, so the file's bookkeeping rows are compared
  // along with the records.
  while (names != nullptr && sqlite3_step(names.get()) == SQLITE_ROW) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(names.get(), 0)));
  }
  EXPECT_FALSE(tables.empty()) << path << " holds no table";
  std::vector<std::string> rows;
  for (const std::string& table : tables) {
    const Statement all = Prepare(db.get(), "SELECT * FROM \"" + table + "\"");
    while (all != nullptr && sqlite3_step(all.get()) == SQLITE_ROW) {
      std::string row = table + ":";
      // The first column gets a leading space and later ones a comma, so a row reads like "t: a=1,
      // b='x'", and its table name keeps rows of different tables apart.
      for (int column = 0; column < sqlite3_column_count(all.get()); ++column) {
        row += std::string(column == 0 ? " " : ", ") + sqlite3_column_name(all.get(), column) + "=" +
               Value(all.get(), column);
      }
      rows.push_back(std::move(row));
    }
  }
  // Sorting makes the result independent of table and row order, and ChangedRows needs it because
  // std::set_difference reads only sorted ranges.
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> ChangedRows(const std::vector<std::string>& before,
                                     const std::vector<std::string>& after) {
  std::vector<std::string> gone;
  std::vector<std::string> added;
  // Both inputs must be sorted, as StoredRows returns them. Duplicates count by multiplicity, so a
  // row held twice before and once after yields one "- " line.
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  std::vector<std::string> changed;
  for (const std::string& row : gone) changed.push_back("- " + row);
  for (const std::string& row : added) changed.push_back("+ " + row);
  return changed;
}

}  // namespace qx7sec::testing
