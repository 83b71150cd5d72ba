// Output of the tool's commands. See context.h.
#include "tools/qx7sec/context.h"

#include <algorithm>
#include <cctype>

#include "tools/qx7sec/masks.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {

// In text mode the callback writes straight to the file and `document` is ignored. In JSON mode,
// while collecting, the document is kept for TakeCollected. Otherwise it is dumped and ended with
// a newline, so each result takes its own line.
void Output::Emit(const Json& document, const std::function<void(std::FILE*)>& text) {
  if (!json_) {
    text(file_);
    return;
  }
  if (collecting_) {
    collected_.push_back(document);
    return;
  }
  const std::string dumped = document.Dump();
  std::fwrite(dumped.data(), 1, dumped.size(), file_);
  std::fputc('\n', file_);
}

// Collecting stops before the kept documents are handed over, so any later Emit prints again.
std::vector<Json> Output::TakeCollected() {
  collecting_ = false;
  return std::move(collected_);
}

namespace {

// One layout shared by every Table in the process; SetLayout sets it, and Shown and both Print
// overloads read it.
TableLayout table_layout;

bool IsNameColumn(const std::vector<size_t>& columns, size_t column) {
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

// A name as a table cell: in double quotes when a blank would make it read as two cells (or when
// it is empty or holds a quote itself); a quote inside is written \".
std::string QuotedName(const std::string& name) {
  // "Clerk" stays as it is, Head clerk becomes "Head clerk" in quotes, and an empty name becomes
  // "" so that its cell is still visible.
  if (!name.empty() && name.find_first_of(" \"") == std::string::npos) return name;
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Capitals(std::string heading) {
  // Each byte goes through unsigned char because toupper must not get a negative value for bytes
  // above 127.
  for (char& c : heading) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return heading;
}

}  // namespace

void Table::SetLayout(TableLayout layout) { table_layout = layout; }

std::vector<std::vector<std::string>> Table::Shown() const {
  // The cells are escaped before the widths are measured, so the columns line up as shown.
  std::vector<std::vector<std::string>> rows;
  rows.reserve(rows_.size());
  // Row 0 holds the headings; when the layout hides them the loop starts at row 1, so the widths
  // then follow the data cells only.
  for (size_t r = table_layout.headers ? 0 : 1; r < rows_.size(); ++r) {
    std::vector<std::string>& shown = rows.emplace_back();
    for (size_t column = 0; column < rows_[r].size(); ++column) {
      const std::string& cell = rows_[r][column];
      if (r == 0) {
        shown.push_back(Capitals(Printable(cell)));
      } else if (!table_layout.tsv && !placeholders_[r] && IsNameColumn(name_columns_, column)) {
        shown.push_back(QuotedName(Printable(cell)));
      } else {
        shown.push_back(Printable(cell));
      }
    }
  }
  return rows;
}

void Table::Print(std::FILE* file) const {
  const std::vector<std::vector<std::string>> rows = Shown();
  if (table_layout.tsv) {
    for (const auto& row : rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) line.append(i == 0 ? "" : "\t").append(row[i]);
      std::fprintf(file, "%s\n", line.c_str());
    }
    return;
  }
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: widths grows to the longest row, and a column missing from a
    // short row keeps the width set by the others.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  }
  for (const auto& row : rows) {
    std::string line = indent_;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Every cell but the last is padded to its column width plus two blanks: width 5 and cell
      // "ab" give 3 + 2 = 5 blanks. widths[i] is the maximum of the column, so the subtraction
      // cannot underflow.
      if (i + 1 < row.size()) line.append(widths[i] - DisplayWidth(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(file, "%s\n", line.c_str());
  }
}

void Table::Print(std::FILE* file, const std::string& when_empty) const {
  // A script reading tab-separated rows gets no rows, not a sentence.
  if (size() == 0 && !table_layout.tsv) {
    qx7cli::Print(file, "%s\n", when_empty.c_str());
  } else {
    Print(file);
  }
}

Json MaskJson(uint32_t mask) {
  Json json = Json::MakeObject();
  json.Set("mask", mask);
  json.Set("letters", MaskLetters(mask));
  return json;
}

ComponentFailure Context::Needing(std::string_view rights, const std::string& object, bool change,
                                  ComponentError error) const {
  // Only an access refusal gets an explanation, for example "bob lacks Up on ACD PAY; nothing was
  // changed"; any other code passes unchanged.
  if (error.code == SECERR_ACCESS_DENIED) {
    error.explanation = identity_.principal + " lacks " + std::string(rights) + " on " + object +
                        (change ? "; nothing was changed" : "");
  }
  return ComponentFailure(std::move(error));
}

}  // namespace qx7cli
