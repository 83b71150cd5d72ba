// Bounded text formatting with the component's formats (environment slots 151 and 291, trace
// slot 12). Pure functions of their arguments; thread-safe.
//
// Directives: %[flags][width][.precision][length]conversion with
//   flags      '-' left-justify, '0' pad numbers with zeros, '#' "0x"/"0X" before hex digits,
//              '+' and ' ' sign of signed numbers;
//   width      digits or '*' (an int argument; negative means '-' and its absolute value);
//   precision  '.' digits or '.*' (negative: none): minimum digits of a number, maximum
//              characters of a string;
//   length     hh, h, l, ll, z, j, t for integers;
//   conversion d i (signed), u x X (unsigned), c (an int, one character), s (8-bit string),
//              S (UTF-16 string, char16_t), p (pointer as "0x" and hex digits), %% (one '%').
// Examples the component uses: "%s", "%S", "%c", "%d", "%ld", "%u", "%X", "%8X", "%.8X",
// "%#.8x" (always "0x" and 8 lower-case digits, also for 0: unlike C, '#' does not drop the
// prefix for zero), "%-*S" (left-justified in a width taken from an int argument).
//
// Strings: a null %s or %S prints "(null)". 8-bit text is taken as UTF-8 where it is well-formed
// and byte by byte (Latin-1) where it is not. Narrow output is UTF-8: %S is converted, an
// unpaired surrogate becomes U+FFFD. Wide output is UTF-16: %s is converted, %S copied. Width
// and precision of %s and %S count characters (code points), not bytes or code units.
//
// An unknown conversion is written literally, and so is the rest of the format after it: no
// further argument is read.
//
// Bounds: at most size - 1 units are written and the result is always terminated (size 0 writes
// nothing). Truncation never splits a UTF-8 sequence or a surrogate pair, and nothing is written
// after the first character that did not fit. The result is the number of units written (bytes,
// or char16_t units for the wide form), terminator excluded.
#ifndef QX7HOST_FORMAT_H_
#define QX7HOST_FORMAT_H_

#include <cstdarg>
#include <cstdint>
#include <string>

namespace qx7host {

int32_t FormatTextV(char* buffer, uint32_t size, const char* format, va_list args);
int32_t FormatText(char* buffer, uint32_t size, const char* format, ...);

int32_t FormatWideV(char16_t* buffer, uint32_t size_chars, const char* format, va_list args);
int32_t FormatWide(char16_t* buffer, uint32_t size_chars, const char* format, ...);

}  // namespace qx7host

#endif  // QX7HOST_FORMAT_H_
