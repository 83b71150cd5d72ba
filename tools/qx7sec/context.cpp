// Output of the tool's commands. See context.h.
#include "tools/qx7sec/context.h"

#include "tools/qx7sec/masks.h"
#include "tools/qx7sec/text.h"

namespace qx7cli {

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

std::vector<Json> Output::TakeCollected() {
  collecting_ = false;
  return std::move(collected_);
}

void Table::Print(std::FILE* file) const {
  // The cells are escaped before the widths are measured, so the columns line up as shown.
  std::vector<std::vector<std::string>> rows;
  rows.reserve(rows_.size());
  for (const auto& row : rows_) {
    std::vector<std::string>& shown = rows.emplace_back();
    for (const std::string& cell : row) shown.push_back(Printable(cell));
  }
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(file, "%s\n", line.c_str());
  }
}

void Table::Print(std::FILE* file, const std::string& when_empty) const {
  if (size() == 0) {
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
  if (error.code == SECERR_ACCESS_DENIED) {
    error.explanation = identity_.principal + " lacks " + std::string(rights) + " on " + object +
                        (change ? "; nothing was changed" : "");
  }
  return ComponentFailure(std::move(error));
}

}  // namespace qx7cli
