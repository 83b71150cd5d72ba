// What a running command has at hand: the session, who it acts as, and where its result goes.
//
// A command prints exactly one result through Emit: in JSON mode one document (records with the
// field names of the component's records), otherwise the text its printer writes through Print
// or Table (text.h), which escape whatever is not printable. Errors are not printed by commands;
// they throw (errors.h) and the dispatcher reports them. Single-threaded, like the whole tool.
#ifndef QX7SEC_TOOLS_QX7SEC_CONTEXT_H_
#define QX7SEC_TOOLS_QX7SEC_CONTEXT_H_

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/qx7sec/json.h"
#include "tools/qx7sec/session.h"

namespace qx7cli {

// How results are written: text for people, tab-separated tables or JSON for programs.
enum class Format { kText, kTsv, kJson };

class Output {
 public:
  Output(Format format, std::FILE* file, std::FILE* errors = stderr)
      : json_(format == Format::kJson), file_(file), errors_(errors) {}
  bool json() const { return json_; }
  // Where results go (standard output), for a command that writes one document in parts.
  std::FILE* file() const { return file_; }
  // Where the dispatcher reports errors in text mode (standard error).
  std::FILE* errors() const { return errors_; }

  // One command's result: `document` in JSON mode, else what `text` writes to the file.
  void Emit(const Json& document, const std::function<void(std::FILE*)>& text);

  // While collecting (`run` in JSON mode), Emit keeps the documents instead of printing them.
  void StartCollecting() { collecting_ = true; }
  std::vector<Json> TakeCollected();
  bool collecting() const { return collecting_; }

 private:
  bool json_;
  std::FILE* file_;
  std::FILE* errors_;
  bool collecting_ = false;
  std::vector<Json> collected_;
};

class Context {
 public:
  Context(LazySession& session, Output& output, Identity identity)
      : session_(session), output_(output), identity_(std::move(identity)) {}

  // The session, started on the first call (StartFailure when it cannot start).
  Session& session() { return session_.Get(); }
  LazySession& lazy_session() { return session_; }
  Output& out() { return output_; }
  const Identity& identity() const { return identity_; }
  void set_identity(Identity identity) { identity_ = std::move(identity); }
  // The token of the identity (made on first use, kept for the session).
  SEC_Token token() { return session().TokenFor(identity_); }

  // Calls an entry point for which the acting principal needs `rights` on `object` ("AU",
  // "ACL T PAY.salaries"). A denial throws ComponentFailure explained as "bob lacks AU on ACL T
  // PAY.salaries" (and "; nothing was changed" for a `change`); other codes as Session::Call.
  template <class Fn, class... A>
  void CallNeeding(std::string_view rights, const std::string& object, bool change, EntryPoint<Fn> entry,
                   A... args) {
    const int16_t code = session().Try(entry, args...);
    if (code != 0) throw Needing(rights, object, change, session().ErrorOf(entry.name, code));
  }
  // The failure `error`, explained as CallNeeding does when it is an access denial.
  ComponentFailure Needing(std::string_view rights, const std::string& object, bool change,
                           ComponentError error) const;

 private:
  LazySession& session_;
  Output& output_;
  Identity identity_;
};

// How every table is laid out; the tool sets it once from its global options, before any command
// runs.
struct TableLayout {
  bool tsv = false;     // tab-separated cells, no padding, no quotes
  bool headers = true;  // the heading line first
};

// Columns for text output. Headings are shown in capitals, whatever case a command writes them
// in. In the text layout the columns line up by the width a terminal gives each cell
// (DisplayWidth, text.h), the last column is not padded, and a cell of a name column that holds
// a blank (or a double quote, or nothing) is shown in double quotes, so that "Zelto
// Administrator" reads as one name. In the tsv layout each row is its cells joined by tabs. Cells
// are shown Printable (text.h) in both, so a tab or a newline in a name cannot split a row.
class Table {
 public:
  // `name_columns`: the columns (from 0) that hold names, to be quoted when they hold a blank.
  explicit Table(std::vector<std::string> headings, std::vector<size_t> name_columns = {})
      : name_columns_(std::move(name_columns)) {
    rows_.push_back(std::move(headings));
  }
  static void SetLayout(TableLayout layout);
  // Text written before every line in the text layout (a table inside a longer report).
  void Indent(std::string indent) { indent_ = std::move(indent); }
  void Add(std::vector<std::string> row) {
    rows_.push_back(std::move(row));
    placeholders_.push_back(false);
  }
  // A row that names no one by name but stands for them in the tool's own words ("(any role)",
  // "(anyone else)"): its cells are never quoted, so a real name that reads the same is told
  // apart by its quotes.
  void AddPlaceholder(std::vector<std::string> row) {
    rows_.push_back(std::move(row));
    placeholders_.push_back(true);
  }
  size_t size() const { return rows_.size() - 1; }
  void Print(std::FILE* file) const;
  // Print, or the line `when_empty` when the table has no rows.
  void Print(std::FILE* file, const std::string& when_empty) const;

 private:
  // The rows as they are shown, the headings first (absent without headers).
  std::vector<std::vector<std::string>> Shown() const;

  std::vector<std::vector<std::string>> rows_;
  std::vector<bool> placeholders_ = {false};  // for each row, the headings first
  std::vector<size_t> name_columns_;
  std::string indent_;
};

// The JSON form of a mask: {"mask": 3, "letters": "Rd,Up"}.
Json MaskJson(uint32_t mask);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_CONTEXT_H_
