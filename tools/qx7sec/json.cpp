// JSON writing and reading for the tool. See json.h.
#include "tools/qx7sec/json.h"

#include <charconv>
#include <cstdio>

#include "tools/qx7sec/text.h"

namespace qx7cli {
namespace {

// Writes `text` as a JSON string that is always valid UTF-8 and holds no raw control character,
// whatever a damaged record holds: a byte that is not UTF-8 becomes U+FFFD; controls (C0, DEL,
// C1) and the line and paragraph separators become \u escapes.
void Escape(std::string& out, std::string_view text) {
  // `at` keeps where each code point began, so a valid character that needs no escape is copied as
  // its original bytes.
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const std::optional<char32_t> code = NextCodePoint(text, &i);
    if (!code) {
      AppendUtf8(out, 0xFFFD);
      continue;
    }
    switch (*code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (IsControl(*code) || *code == 0x2028 || *code == 0x2029) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(*code));
          out += escape;
        } else {
          out.append(text.substr(at, i - at));
        }
    }
  }
  out += '"';
}

// A recursive-descent reader over one string view: `pos_` is the offset reached, and `error_`
// keeps the first failure.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Only whitespace may follow the single top-level value; on failure the message carries the
  // offset where reading stopped.
  std::optional<Json> Document(std::string* error) {
    std::optional<Json> value = Value(0);
    SkipSpace();
    if (value && pos_ != text_.size()) value = Fail("trailing characters");
    if (!value && error != nullptr) *error = error_ + " at offset " + std::to_string(pos_);
    return value;
  }

 private:
  static constexpr int kMaxDepth = 64;

  // Only the first message is kept, so outer callers that fail in turn do not overwrite the inner
  // cause.
  std::nullopt_t Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return std::nullopt;
  }
  void SkipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  // substr clamps at the end of the text, so a word longer than what remains simply does not
  // match.
  bool Consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // The top value is depth 0 and each enclosing array or object adds one: 65 nested empty arrays
  // parse, while 66 fail.
  std::optional<Json> Value(int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    SkipSpace();
    if (pos_ >= text_.size()) return Fail("unexpected end");
    const char c = text_[pos_];
    if (c == '{') return ObjectValue(depth);
    if (c == '[') return ArrayValue(depth);
    if (c == '"') {
      std::optional<std::string> text = String();
      if (!text) return std::nullopt;
      return Json(std::move(*text));
    }
    if (Consume("true")) return Json(true);
    if (Consume("false")) return Json(false);
    if (Consume("null")) return Json();
    // Numbers are read only as int64: a value out of range or a lone "-" makes from_chars fail,
    // giving "bad number".
    if (c == '-' || (c >= '0' && c <= '9')) {
      int64_t number = 0;
      const auto [end, error] = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), number);
      if (error != std::errc()) return Fail("bad number");
      pos_ = end - text_.data();
      // A fraction or exponent is refused outright rather than read as its integer part followed
      // by stray characters.
      if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
        return Fail("only integers are read");
      return Json(number);
    }
    return Fail("unexpected character");
  }

  // Entered on the '['; an empty array is accepted, but a trailing comma before ']' fails when the
  // next value is read.
  std::optional<Json> ArrayValue(int depth) {
    ++pos_;
    Json array = Json::MakeArray();
    SkipSpace();
    if (Consume("]")) return array;
    while (true) {
      std::optional<Json> element = Value(depth + 1);
      if (!element) return std::nullopt;
      array.Push(std::move(*element));
      SkipSpace();
      if (Consume("]")) return array;
      if (!Consume(",")) return Fail("expected ',' or ']'");
    }
  }

  // Set replaces an existing member, so a repeated name keeps its first position and its last
  // value.
  std::optional<Json> ObjectValue(int depth) {
    ++pos_;
    Json object = Json::MakeObject();
    SkipSpace();
    if (Consume("}")) return object;
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("expected a member name");
      std::optional<std::string> key = String();
      if (!key) return std::nullopt;
      SkipSpace();
      if (!Consume(":")) return Fail("expected ':'");
      std::optional<Json> value = Value(depth + 1);
      if (!value) return std::nullopt;
      object.Set(*key, std::move(*value));
      SkipSpace();
      if (Consume("}")) return object;
      if (!Consume(",")) return Fail("expected ',' or '}'");
    }
  }

  // Entered on the opening quote; returns the unescaped text as UTF-8.
  std::optional<std::string> String() {
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
      // A multibyte sequence is validated as a whole and copied unchanged.
      if (static_cast<unsigned char>(c) >= 0x80) {
        // JSON text is UTF-8: a reader that took any byte would hide a writer that sends others.
        size_t end = pos_ - 1;
        if (!NextCodePoint(text_, &end)) return Fail("invalid UTF-8 in a string");
        out.append(text_.substr(pos_ - 1, end - (pos_ - 1)));
        pos_ = end;
        continue;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash that ends the text leaves the loop and is reported as an unterminated string.
      if (pos_ >= text_.size()) break;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(&code)) return Fail("bad \\u escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (!Consume("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return Fail("lone surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return Fail("lone surrogate");
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }

  // All four characters must be hex digits; fewer than four remaining, or a non-digit among them,
  // fails.
  bool Hex4(uint32_t* code) {
    if (pos_ + 4 > text_.size()) return false;
    const auto [end, error] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, *code, 16);
    if (error != std::errc() || end != text_.data() + pos_ + 4) return false;
    pos_ += 4;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Fails through std::get unless this is an object; the member search is linear and insertion order
// is kept.
Json& Json::Set(std::string_view key, Json value) {
  Object& object = std::get<Object>(value_);
  for (Member& member : object) {
    if (member.first == key) {
      member.second = std::move(value);
      return member.second;
    }
  }
  object.emplace_back(std::string(key), std::move(value));
  return object.back().second;
}

// Answers null both for a value that is not an object and for a missing key.
const Json* Json::Get(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& member : as_object()) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

std::string Json::Dump(bool pretty, int depth) const {
  std::string out;
  DumpTo(out, pretty, depth);
  return out;
}

// Pretty output indents two spaces per level; empty containers print as [] or {} with no line
// break.
void Json::DumpTo(std::string& out, bool pretty, int depth) const {
  const auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  if (is_null()) {
    out += "null";
  } else if (is_bool()) {
    out += as_bool() ? "true" : "false";
  } else if (is_number()) {
    out += std::to_string(as_number());
  } else if (is_string()) {
    Escape(out, as_string());
  } else if (is_array()) {
    const Array& array = as_array();
    out += '[';
    for (size_t i = 0; i < array.size(); ++i) {
      if (i > 0) out += ',';
      newline(depth + 1);
      array[i].DumpTo(out, pretty, depth + 1);
    }
    if (!array.empty()) newline(depth);
    out += ']';
  } else {
    const Object& object = as_object();
    out += '{';
    for (size_t i = 0; i < object.size(); ++i) {
      if (i > 0) out += ',';
      newline(depth + 1);
      Escape(out, object[i].first);
      out += pretty ? ": " : ":";
      object[i].second.DumpTo(out, pretty, depth + 1);
    }
    if (!object.empty()) newline(depth);
    out += '}';
  }
}

// `error` is written only when parsing fails.
std::optional<Json> Json::Parse(std::string_view text, std::string* error) {
  return Reader(text).Document(error);
}

}  // namespace qx7cli
