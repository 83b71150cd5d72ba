// Wide (UTF-16) and narrow text as the records hold it: views of terminated strings and of fixed
// fields, the empty test, and bounded copies into fixed fields.
//
// Plain functions over caller-owned memory: no frame, no shared state, safe on any thread.
#ifndef QX7SEC_COMPONENT_WIDE_TEXT_H_
#define QX7SEC_COMPONENT_WIDE_TEXT_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

namespace qx7sec {

// A wide text, null read as empty, that ends at its terminator or after `capacity` characters.
inline std::u16string_view View(const char16_t* text, std::size_t capacity = std::u16string_view::npos) {
  if (text == nullptr) return {};
  std::size_t n = 0;
  while (n < capacity && text[n] != u'\0') ++n;
  return {text, n};
}

// A fixed wide field of a record, read up to its terminator and never past its end.
template <std::size_t N>
std::u16string_view FieldView(const char16_t (&field)[N]) {
  return View(&field[0], N);
}

// Null and "" are empty.
inline bool IsEmpty(const char16_t* text) { return text == nullptr || text[0] == u'\0'; }
inline bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }
// So is a field of no characters, and one that begins with its terminator.
inline bool IsEmpty(std::span<const char16_t> field) { return field.empty() || field[0] == u'\0'; }

// Copies the terminated `source` (null: empty) into `target`, a fixed field of target.size()
// characters with its terminator, cut when it does not fit. What follows the terminator is left
// as it was. An empty span is not written.
inline void CopyWide(std::span<char16_t> target, const char16_t* source) {
  if (target.empty()) return;
  const std::u16string_view text = View(source);
  const std::size_t n = std::min(text.size(), target.size() - 1);
  std::copy_n(text.data(), n, target.data());
  target[n] = u'\0';
}
inline void CopyNarrow(std::span<char> target, const char* source) {
  if (target.empty()) return;
  const std::size_t n = std::min(source == nullptr ? std::size_t{0} : std::strlen(source), target.size() - 1);
  std::copy_n(source, n, target.data());
  target[n] = '\0';
}
template <std::size_t N>
void CopyWide(char16_t (&target)[N], const char16_t* source) {
  CopyWide(std::span<char16_t>(target, N), source);
}
template <std::size_t N>
void CopyNarrow(char (&target)[N], const char* source) {
  CopyNarrow(std::span<char>(target, N), source);
}

// Copies `text` into a fixed field, cut to the field and always terminated; the rest of the
// field is cleared, so that no earlier content shows through.
template <std::size_t N>
void CopyField(char16_t (&field)[N], std::u16string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, field);
  std::fill(field + n, field + N, u'\0');
}
// The same from a terminated wide string (null: empty), read no further than the field holds.
template <std::size_t N>
void CopyField(char16_t (&field)[N], const char16_t* text) {
  CopyField(field, View(text, N - 1));
}
// The same for a narrow field filled from another fixed field.
template <std::size_t N, std::size_t M>
void CopyNarrowField(char (&field)[N], const char (&source)[M]) {
  const auto n =
      std::min<std::size_t>(static_cast<std::size_t>(std::find(source, source + M, '\0') - source), N - 1);
  std::copy_n(source, n, field);
  std::fill(field + n, field + N, '\0');
}

}  // namespace qx7sec

#endif  // QX7SEC_COMPONENT_WIDE_TEXT_H_
