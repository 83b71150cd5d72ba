// Text between the command line (UTF-8) and the component (UTF-16 in fixed-size record fields).
//
// Every conversion is exact or refused: invalid UTF-8, a lone surrogate or a text that does not
// fit its field is a usage error, never cut or replaced, since a cut name could name another
// object.
#ifndef QX7SEC_TOOLS_QX7SEC_TEXT_H_
#define QX7SEC_TOOLS_QX7SEC_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx7cli {

// UTF-8 to UTF-16. Throws UsageError naming `what` on invalid UTF-8.
std::u16string Wide(std::string_view utf8, std::string_view what = "text");
// Appends one code point (at most U+10FFFF) as UTF-8.
void AppendUtf8(std::string& out, uint32_t code);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD (output only).
std::string Narrow(std::u16string_view wide);
// A terminated field of `capacity` code units (terminator included), as the records hold them.
std::string Narrow(const char16_t* field, std::size_t capacity);
template <std::size_t N>
std::string Narrow(const char16_t (&field)[N]) {
  return Narrow(field, N);
}
// A terminated 8-bit field (timestamps).
std::string NarrowAscii(const char* field, std::size_t capacity);
template <std::size_t N>
std::string NarrowAscii(const char (&field)[N]) {
  return NarrowAscii(field, N);
}

// Copies `utf8` into a terminated field of `capacity` code units. Throws UsageError
// ("<what> is longer than N characters") when it does not fit.
void CopyField(std::string_view utf8, char16_t* field, std::size_t capacity, std::string_view what);
template <std::size_t N>
void CopyField(std::string_view utf8, char16_t (&field)[N], std::string_view what) {
  CopyField(utf8, field, N, what);
}

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_TEXT_H_
