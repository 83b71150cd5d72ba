// Texts of the directory service: patterns, timestamps, fields, the 8-bit storage form.
// See directory_text.h. Pure functions; DefaultUpdatedBy is computed once, thread-safely.
#include "host/directory/directory_text.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qx7host {
namespace {

constexpr char kTimestampFormat[] = "%Y-%m-%d-%H.%M.%S";
constexpr std::size_t kUpdatedByCapacity = 288;

void AppendUtf8(std::string* out, char32_t code_point) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::u16string ComputeDefaultUpdatedBy() {
  const uid_t uid = geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  std::string name;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    name = found->pw_name;
  } else {
    name = "uid " + std::to_string(uid);
  }
  std::u16string wide = FromStorage(name);
  if (wide.size() > kUpdatedByCapacity - 1) wide.resize(kUpdatedByCapacity - 1);
  return wide;
}

}  // namespace

Pattern::Pattern(std::u16string_view text) {
  std::u16string literal;
  bool has_wildcard = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'?' && i + 1 < text.size()) {
      tokens_.push_back({Kind::kChar, text[++i]});
      literal.push_back(text[i]);
    } else if (c == u'%') {
      // Adjacent '%' mean the same as one.
      if (tokens_.empty() || tokens_.back().kind != Kind::kAnySequence) {
        tokens_.push_back({Kind::kAnySequence, 0});
      }
      has_wildcard = true;
    } else if (c == u'_') {
      tokens_.push_back({Kind::kAnyOne, 0});
      has_wildcard = true;
    } else {
      tokens_.push_back({Kind::kChar, c});
      literal.push_back(c);
    }
  }
  matches_all_ = tokens_.empty() || (tokens_.size() == 1 && tokens_[0].kind == Kind::kAnySequence);
  if (!has_wildcard && !tokens_.empty()) literal_ = std::move(literal);
}

bool Pattern::Matches(std::u16string_view value) const {
  if (matches_all_) return true;
  // Greedy matching that backtracks only to the last '%': linear for patterns without '%',
  // at most length(pattern) * length(value) steps otherwise.
  const std::size_t count = tokens_.size();
  std::size_t t = 0;
  std::size_t v = 0;
  std::size_t star = count;  // none yet
  std::size_t resume = 0;
  while (v < value.size()) {
    if (t < count &&
        (tokens_[t].kind == Kind::kAnyOne || (tokens_[t].kind == Kind::kChar && tokens_[t].ch == value[v]))) {
      ++t;
      ++v;
    } else if (t < count && tokens_[t].kind == Kind::kAnySequence) {
      star = t++;
      resume = v;
    } else if (star != count) {
      t = star + 1;
      v = ++resume;
    } else {
      return false;
    }
  }
  while (t < count && tokens_[t].kind == Kind::kAnySequence) ++t;
  return t == count;
}

std::string FormatTimestamp(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return std::string();
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, kTimestampFormat, &local);
  return std::string(buffer, length);
}

bool ReadField(const char16_t* field, std::size_t capacity, std::u16string* out) {
  const char16_t* end = std::find(field, field + capacity, u'\0');
  if (end == field + capacity) return false;
  out->assign(field, end);
  return true;
}

bool ReadField(const char* field, std::size_t capacity, std::string* out) {
  const char* end = std::find(field, field + capacity, '\0');
  if (end == field + capacity) return false;
  out->assign(field, end);
  return true;
}

bool ReadBounded(const char16_t* text, std::size_t max_length, std::optional<std::u16string>* out) {
  out->reset();
  if (text == nullptr) return true;
  std::size_t length = 0;
  while (text[length] != u'\0') {
    if (++length > max_length) return false;
  }
  out->emplace(text, length);
  return true;
}

void WriteField(char16_t* field, std::size_t capacity, std::u16string_view value) {
  const std::size_t length = std::min(value.size(), capacity - 1);
  std::copy_n(value.data(), length, field);
  std::fill(field + length, field + capacity, u'\0');
}

void WriteField(char* field, std::size_t capacity, std::string_view value) {
  const std::size_t length = std::min(value.size(), capacity - 1);
  std::copy_n(value.data(), length, field);
  std::fill(field + length, field + capacity, '\0');
}

std::string ToStorage(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      const char32_t code_point = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      AppendUtf8(&out, code_point);
      ++i;
    } else {
      AppendUtf8(&out, unit);  // a lone surrogate too, as its own three bytes
    }
  }
  return out;
}

std::u16string FromStorage(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    char32_t code_point = 0;
    if (lead < 0x80) {
      code_point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code_point = lead & 0x07;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    bool well_formed = i + extra < bytes.size();
    for (std::size_t k = 1; well_formed && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) {
        well_formed = false;
        break;
      }
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (!well_formed || code_point > 0x10FFFF) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    i += extra + 1;
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code_point));
    }
  }
  return out;
}

const std::u16string& DefaultUpdatedBy() {
  static const std::u16string value = ComputeDefaultUpdatedBy();
  return value;
}

}  // namespace qx7host
