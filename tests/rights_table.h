// The tables of docs/rights.md as the tests that walk them read them: the rows of one section's
// table, each with its key (the first cell, without its backticks) and its cells. The tests keep
// their cases in tables keyed the same way; KeysWithoutPartner names a row without its case and a
// case without its row, so that neither can be added alone.
#ifndef QX7SEC_TESTS_RIGHTS_TABLE_H_
#define QX7SEC_TESTS_RIGHTS_TABLE_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qx7sec::testing {

struct RightsRow {
  std::string key;                 // the first cell, backticks removed: "SecUpdateACL (stored ACL)"
  std::vector<std::string> cells;  // every cell, trimmed, the first included
  int line = 0;                    // in docs/rights.md, for messages
};

// The rows of the first table under the heading "## SECTION" of docs/rights.md, its heading row
// and rule skipped. A missing file or section gives no rows.
std::vector<RightsRow> ReadRightsTable(std::string_view section);

// "row without a case: K" for every row key that `cases` lacks, "case without a row: K" for every
// case key that no row has, and "row given twice: K" for a key that two rows share.
std::vector<std::string> KeysWithoutPartner(const std::vector<RightsRow>& rows,
                                            const std::set<std::string>& cases);

}  // namespace qx7sec::testing

#endif  // QX7SEC_TESTS_RIGHTS_TABLE_H_
