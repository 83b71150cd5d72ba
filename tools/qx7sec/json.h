// A small JSON value for the tool's --json output, and a strict reader for it (the tests read
// the tool's output back; a script may too). Objects keep the order their members were added.
// A value is used by one thread at a time.
#ifndef QX7SEC_TOOLS_QX7SEC_JSON_H_
#define QX7SEC_TOOLS_QX7SEC_JSON_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qx7cli {

class Json {
 public:
  using Array = std::vector<Json>;
  using Member = std::pair<std::string, Json>;
  using Object = std::vector<Member>;

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool value) : value_(value) {}
  Json(int value) : value_(static_cast<int64_t>(value)) {}
  Json(int64_t value) : value_(value) {}
  Json(uint32_t value) : value_(static_cast<int64_t>(value)) {}
  Json(const char* value) : value_(std::string(value)) {}
  Json(std::string value) : value_(std::move(value)) {}
  Json(std::string_view value) : value_(std::string(value)) {}
  Json(Array value) : value_(std::move(value)) {}
  Json(Object value) : value_(std::move(value)) {}

  static Json MakeObject() { return Json(Object{}); }
  static Json MakeArray() { return Json(Array{}); }

  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_bool() const { return std::holds_alternative<bool>(value_); }
  bool is_number() const { return std::holds_alternative<int64_t>(value_); }
  bool is_string() const { return std::holds_alternative<std::string>(value_); }
  bool is_array() const { return std::holds_alternative<Array>(value_); }
  bool is_object() const { return std::holds_alternative<Object>(value_); }

  // REQUIRES: the value is of that kind.
  bool as_bool() const { return std::get<bool>(value_); }
  int64_t as_number() const { return std::get<int64_t>(value_); }
  const std::string& as_string() const { return std::get<std::string>(value_); }
  const Array& as_array() const { return std::get<Array>(value_); }
  Array& as_array() { return std::get<Array>(value_); }
  const Object& as_object() const { return std::get<Object>(value_); }

  // Object members: Set adds or replaces; Get answers nullptr when absent (or not an object).
  Json& Set(std::string_view key, Json value);
  const Json* Get(std::string_view key) const;
  // Array: appends. REQUIRES: an array.
  void Push(Json value) { as_array().push_back(std::move(value)); }

  // Two-space indented with one member per line when `pretty`, else compact on one line; `depth`
  // is the nesting level the value stands at (its inner lines are indented for it). Always valid
  // UTF-8 JSON: strings that are not UTF-8 (a damaged record) have U+FFFD for each stray byte,
  // and control characters are \u escapes.
  std::string Dump(bool pretty = true, int depth = 0) const;
  // Strict RFC 8259 reading (no comments, no trailing commas, strings in UTF-8); numbers must be
  // integers.
  // nullopt with *error set on malformed input.
  static std::optional<Json> Parse(std::string_view text, std::string* error = nullptr);

 private:
  void DumpTo(std::string& out, bool pretty, int depth) const;
  std::variant<std::monostate, bool, int64_t, std::string, Array, Object> value_;
};

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_JSON_H_
