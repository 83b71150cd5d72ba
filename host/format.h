// Bounded text formatting with the component's formats, and the format services built on it
// (environment slots 151 and 291, trace slot 12). The formatter is made of pure functions of their
// arguments; all of it is thread-safe.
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
#include <type_traits>

#include "host/faults.h"

namespace qx7host {

int32_t FormatTextV(char* buffer, uint32_t size, const char* format, va_list args);
int32_t FormatText(char* buffer, uint32_t size, const char* format, ...);

int32_t FormatWideV(char16_t* buffer, uint32_t size_chars, const char* format, va_list args);
int32_t FormatWide(char16_t* buffer, uint32_t size_chars, const char* format, ...);

// The one body of the host's format services: the narrow ones (environment slot 151, trace slot
// 12) with Unit char, the wide one (environment slot 291) with char16_t. After the fault point of
// its own (kVector, kSlot) it formats as FormatText or FormatWide; an injected fault leaves the
// buffer empty and answers the fault's code.
template <int kVector, int kSlot, class Unit>
int32_t FormatService(Unit* buffer, uint32_t size, const char* format, ...) {
  static_assert(std::is_same_v<Unit, char> || std::is_same_v<Unit, char16_t>);
  if (auto fault = Faults::Hit(kVector, kSlot)) {
    if (buffer != nullptr && size > 0) buffer[0] = Unit{};
    return *fault;
  }
  va_list args;
  va_start(args, format);
  int32_t written = 0;
  if constexpr (std::is_same_v<Unit, char>) {
    written = FormatTextV(buffer, size, format, args);
  } else {
    written = FormatWideV(buffer, size, format, args);
  }
  va_end(args);
  return written;
}

}  // namespace qx7host

#endif  // QX7HOST_FORMAT_H_
