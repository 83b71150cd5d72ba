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
#include <vector>

#include "tools/qx7sec/json.h"
#include "tools/qx7sec/session.h"

namespace qx7cli {

class Output {
 public:
  Output(bool json, std::FILE* file, std::FILE* errors = stderr)
      : json_(json), file_(file), errors_(errors) {}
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

 private:
  LazySession& session_;
  Output& output_;
  Identity identity_;
};

// Aligned columns for text output: the widths follow the widest cell of each column; the last
// column is not padded. Cells are shown Printable (text.h).
class Table {
 public:
  explicit Table(std::vector<std::string> headings) { rows_.push_back(std::move(headings)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  size_t size() const { return rows_.size() - 1; }
  void Print(std::FILE* file) const;
  // Print, or the line `when_empty` when the table has no rows.
  void Print(std::FILE* file, const std::string& when_empty) const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// The JSON form of a mask: {"mask": 3, "letters": "Rd,Up"}.
Json MaskJson(uint32_t mask);

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_CONTEXT_H_
