// Reads the tables of docs/rights.md for the tests that walk them.
#include "rights_table.h"

#include <fstream>

namespace qx7sec::testing {
namespace {

// Strips only spaces and tabs from both ends: "  a b \t" gives "a b", and a line of nothing but
// blanks gives an empty string.
std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The cells of a table line "| a | b |"; a '|' inside backticks belongs to its cell.
std::vector<std::string> Cells(std::string_view line) {
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  // Starting at 1 skips the line's leading '|'. Each later unquoted '|' closes a cell, so "| `a|b`
  // | c |" gives "`a|b`" and "c". Text after the last '|' is dropped, and backticks stay in the
  // cell.
  for (std::size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '`') quoted = !quoted;
    if (c == '|' && !quoted) {
      cells.push_back(Trim(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  return cells;
}

std::string WithoutBackticks(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (c != '`') out += c;
  return out;
}

}  // namespace

std::vector<RightsRow> ReadRightsTable(std::string_view section) {
  std::ifstream in(std::string(QX7SEC_SOURCE_DIR) + "/docs/rights.md");
  std::vector<RightsRow> rows;
  const std::string heading = "## " + std::string(section);
  bool in_section = false;
  bool in_table = false;
  int table_line = 0;  // lines of the table so far: the heading row and the rule come first
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // A second "## " heading after the wanted one ends the read; any other heading turns
    // in_section on or off by exact match with the whole heading line.
    if (line.rfind("## ", 0) == 0) {
      if (in_section) break;
      in_section = line == heading;
      continue;
    }
    if (!in_section) continue;
    // The first non-table line after the table has begun ends the read, so only the first table of
    // the section is taken.
    if (line.rfind("|", 0) != 0) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    if (++table_line <= 2) continue;
    RightsRow row;
    row.cells = Cells(line);
    if (row.cells.empty()) continue;
    row.key = WithoutBackticks(row.cells.front());
    row.line = number;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Problems come row by row, with the duplicate check before the case check, and then case keys
// follow in the set's sorted order: rows A, A, B with cases {A, C} give "row given twice: A", "row
// without a case: B", "case without a row: C".
std::vector<std::string> KeysWithoutPartner(const std::vector<RightsRow>& rows,
                                            const std::set<std::string>& cases) {
  std::vector<std::string> problems;
  std::set<std::string> seen;
  for (const RightsRow& row : rows) {
    if (!seen.insert(row.key).second) problems.push_back("row given twice: " + row.key);
    if (cases.count(row.key) == 0) problems.push_back("row without a case: " + row.key);
  }
  for (const std::string& key : cases) {
    if (seen.count(key) == 0) problems.push_back("case without a row: " + key);
  }
  return problems;
}

}  // namespace qx7sec::testing
