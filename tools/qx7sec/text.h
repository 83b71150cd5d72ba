// Text between the command line (UTF-8) and the component (UTF-16 in fixed-size record fields),
// and the two gates that all text passes: CheckInput for every word the tool is given, Printable
// (through Print and Table) for every text it shows a person.
//
// Every conversion is exact or refused: invalid UTF-8, a lone surrogate or a text that does not
// fit its field is a usage error, never cut or replaced, since a cut name could name another
// object. Plain functions without state: safe from any thread.
#ifndef QX7SEC_TOOLS_QX7SEC_TEXT_H_
#define QX7SEC_TOOLS_QX7SEC_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace qx7cli {

// The code point that starts at *pos, advancing *pos past it; nullopt (advancing one byte) when
// the bytes there are not UTF-8 (a stray or missing continuation byte, an overlong form, a
// surrogate, a value past U+10FFFF). REQUIRES: *pos < utf8.size().
std::optional<char32_t> NextCodePoint(std::string_view utf8, std::size_t* pos);

// A control character: C0 (U+0000..U+001F), DEL (U+007F) or C1 (U+0080..U+009F).
constexpr bool IsControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Checks a word the tool was given (an operand, an option value, --as, --group, --dir, a script
// word). The component stops a name at NUL, so "ACD\0x" would pass every check the tool makes on
// the whole word and then act on "ACD"; other control characters forge lines of output. Refuses,
// as a UsageError naming `what`: invalid UTF-8, any control character, and, unless `free_text`
// (a description), a word made only of blanks. The message shows the offending character
// escaped. An empty word passes: whether it may be empty is the command's to say.
void CheckInput(std::string_view text, std::string_view what, bool free_text = false);

// `text` as it is shown to a person: every character that is not printable is written as an
// escape, so that a name from the directory can neither start a line of its own nor hide: C0
// controls and DEL as \x00..\x1F and \x7F, C1 controls, the line and paragraph separators and the
// bidirectional controls as \u0085, \u2028, \u202E ..., and a byte that is not UTF-8 as \xFF.
std::string Printable(std::string_view text);

namespace internal {
inline std::string Shown(const char* text) { return Printable(text); }
inline std::string Shown(const std::string& text) { return Printable(text); }
template <class T>
requires std::is_arithmetic_v<T> T Shown(T value) { return value; }
inline const char* Passed(const std::string& text) { return text.c_str(); }
template <class T>
requires std::is_arithmetic_v<T> T Passed(T value) { return value; }
}  // namespace internal

// std::fprintf with every string argument shown Printable. The text output of every command goes
// through Print or Table, so no text from the directory or the command line reaches a terminal
// unescaped; `format` itself is the tool's own (without arguments it is written as it is, like
// fputs).
template <class... A>
void Print(std::FILE* file, const char* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    std::fputs(format, file);
  } else {
    std::apply([&](const auto&... shown) { std::fprintf(file, format, internal::Passed(shown)...); },
               std::tuple(internal::Shown(args)...));
  }
}

// The number of characters in `utf8` as a person counts them: code points (a byte that is not
// UTF-8 counts as one).
std::size_t CharacterCount(std::string_view utf8);

// The columns a terminal gives `utf8`: two for an East Asian wide or full-width character, none
// for a combining mark or a zero-width character, one for any other (and for a byte that is not
// UTF-8). Meant for text already shown Printable.
std::size_t DisplayWidth(std::string_view utf8);

// " (did you mean 'x'?)" for the `known` word nearest to `word` (by edits, case aside) when it
// is near enough to be a likely slip; "" otherwise.
std::string DidYouMean(std::string_view word, std::span<const std::string_view> known);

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

// Copies `utf8` into a terminated field of `capacity` code units. Throws UsageError when it does
// not fit: "<what> has 31 characters; at most 30 characters" (LengthError).
void CopyField(std::string_view utf8, char16_t* field, std::size_t capacity, std::string_view what);
// The message of a text too long for `limit` UTF-16 code units, with its lengths counted in
// characters; `context` follows the limit (" for an object with an ACL"). A character past
// U+FFFF takes two code units, so counts as two; when the text holds one the message says so.
std::string LengthError(std::string_view what, std::string_view utf8, std::size_t limit,
                        std::string_view context = "");
template <std::size_t N>
void CopyField(std::string_view utf8, char16_t (&field)[N], std::string_view what) {
  CopyField(utf8, field, N, what);
}

}  // namespace qx7cli

#endif  // QX7SEC_TOOLS_QX7SEC_TEXT_H_
