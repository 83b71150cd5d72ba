// The bounded formatter behind environment slots 151 and 291 and trace slot 12. See format.h.
//
// One engine serves both widths: it reads the format and the arguments and produces characters;
// an output (narrow UTF-8 or wide UTF-16) writes each character whole or, once one does not fit,
// nothing more. Strings are measured before they are written so that width padding is exact.
#include "host/format.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "host/convert.h"

namespace qx7host {
namespace {

// U+FFFD, which the narrow output writes in place of an unpaired surrogate taken from a %S string.
constexpr char32_t kReplacement = 0xFFFD;

// One character of an 8-bit string: a well-formed UTF-8 sequence, or one byte taken as Latin-1.
struct NarrowChar {
  const char* bytes;
  // Bytes the character takes: the length DecodeUtf8 answers, or 1 for a byte that does not start
  // a well-formed sequence. Every scan advances by this, so it always moves forward.
  size_t length;
  char32_t code_point;
};

// p must lie before end. When DecodeUtf8 answers 0, the byte stands alone with its own value as
// code point, so a lone 0xE9 becomes U+00E9.
NarrowChar NextNarrowChar(const char* p, const char* end) {
  char32_t code_point = 0;
  const size_t length =
      DecodeUtf8(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(end - p), &code_point);
  if (length == 0) return {p, 1, static_cast<unsigned char>(*p)};
  return {p, length, code_point};
}

// One character of a UTF-16 string: a surrogate pair, or one unit (an unpaired surrogate stays
// itself here; the narrow output replaces it).
struct WideChar {
  const char16_t* units;
  size_t length;
  char32_t code_point;
};

// A high surrogate is paired only with a low one that also lies before end. For example, D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A lone surrogate, or a high one in the last
// position, is returned as one unit.
WideChar NextWideChar(const char16_t* p, const char16_t* end) {
  if (p[0] >= 0xD800 && p[0] <= 0xDBFF && p + 1 < end && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
    return {p, 2, 0x10000 + ((char32_t{p[0]} - 0xD800) << 10) + (char32_t{p[1]} - 0xDC00)};
  }
  return {p, 1, p[0]};
}

bool IsSurrogate(char32_t code_point) { return code_point >= 0xD800 && code_point <= 0xDFFF; }

class NarrowOutput {
 public:
  // One byte is kept back for the terminator that FormatTextV writes at buffer[used_]. A null
  // buffer or size 0 gives capacity 0, so every write only sets full_.
  NarrowOutput(char* buffer, uint32_t size)
      : buffer_(buffer), capacity_(buffer == nullptr || size == 0 ? 0 : size - 1) {}

  void Ascii(char c) { Bytes(&c, 1); }
  // An 8-bit character is copied as its own bytes, so a byte taken as Latin-1 passes through
  // unchanged rather than being re-encoded.
  void Put(const NarrowChar& c) { Bytes(c.bytes, c.length); }
  void Put(const WideChar& c) {
    char encoded[4];
    const char32_t code_point = IsSurrogate(c.code_point) ? kReplacement : c.code_point;
    Bytes(encoded, EncodeUtf8(code_point, encoded));
  }
  int32_t Finish() const { return static_cast<int32_t>(used_); }
  bool full() const { return full_; }

 private:
  void Bytes(const char* bytes, size_t length) {
    if (full_) return;
    // used_ never exceeds capacity_, so the subtraction cannot wrap. A character that does not fit
    // sets full_ and is dropped whole, and later shorter ones are dropped too. With size 4
    // (capacity 3), "ab€" writes "ab" and stops, because € needs 3 bytes and only 1 is left.
    if (length > capacity_ - used_) {
      full_ = true;
      return;
    }
    std::memcpy(buffer_ + used_, bytes, length);
    used_ += length;
  }

  char* buffer_;
  size_t capacity_;
  size_t used_ = 0;
  bool full_ = false;
};

class WideOutput {
 public:
  // Counts char16_t units. One unit is kept back for the terminator, and a null buffer or size 0
  // gives capacity 0.
  WideOutput(char16_t* buffer, uint32_t size)
      : buffer_(buffer), capacity_(buffer == nullptr || size == 0 ? 0 : size - 1) {}

  void Ascii(char c) {
    const char16_t unit = static_cast<unsigned char>(c);
    Units(&unit, 1);
  }
  void Put(const WideChar& c) { Units(c.units, c.length); }
  void Put(const NarrowChar& c) {
    // Code points from U+10000 up become a surrogate pair. U+1F600 has offset 0xF600, giving
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. Smaller code points, Latin-1 fallback
    // bytes included, take one unit.
    if (c.code_point >= 0x10000) {
      const char32_t offset = c.code_point - 0x10000;
      const char16_t pair[2] = {static_cast<char16_t>(0xD800 + (offset >> 10)),
                                static_cast<char16_t>(0xDC00 + (offset & 0x3FF))};
      Units(pair, 2);
    } else {
      const char16_t unit = static_cast<char16_t>(c.code_point);
      Units(&unit, 1);
    }
  }
  int32_t Finish() const { return static_cast<int32_t>(used_); }
  bool full() const { return full_; }

 private:
  void Units(const char16_t* units, size_t length) {
    if (full_) return;
    if (length > capacity_ - used_) {
      full_ = true;
      return;
    }
    std::memcpy(buffer_ + used_, units, length * sizeof(char16_t));
    used_ += length;
  }

  char16_t* buffer_;
  size_t capacity_;
  size_t used_ = 0;
  bool full_ = false;
};

// One parsed directive: ParseItem fills it, and each conversion reads only the fields it needs.
struct FormatItem {
  bool left = false;
  bool zero = false;
  bool alternate = false;
  bool plus = false;
  bool space = false;
  int width = 0;
  int precision = -1;  // -1: none
  enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrDiff };
  Length length = Length::kNone;
};

template <class Output>
class Engine {
 public:
  // The engine reads arguments only through its own copy of the list, which the destructor ends.
  Engine(Output& out, va_list args) : out_(out) { va_copy(args_, args); }
  ~Engine() { va_end(args_); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Run(const char* format) {
    if (format == nullptr) return;
    const char* p = format;
    const char* end = format + std::strlen(format);
    // Stops once the output is full, since nothing more would be written; arguments of directives
    // not yet reached are never read.
    while (p < end && !out_.full()) {
      if (*p != '%') {
        const NarrowChar c = NextNarrowChar(p, end);
        out_.Put(c);
        p += c.length;
        continue;
      }
      // directive keeps the position of the '%', so an unknown conversion can be written out from
      // there.
      const char* directive = p++;
      FormatItem item;
      p = ParseItem(p, end, &item);
      // A '%' at the very end of the format gives conversion '\0', which Convert rejects, so the
      // trailing '%' is printed as text.
      const char conversion = p < end ? *p++ : '\0';
      if (!Convert(conversion, item)) {
        // Unknown: the rest is text, so that no argument is read with the wrong type.
        Literal(directive, end);
        return;
      }
    }
  }

 private:
  // Flags, width, precision and length are read only in that order. In "%5-d" the '-' is not a
  // flag: it becomes the conversion character, which is unknown, so the directive and the rest
  // print literally.
  const char* ParseItem(const char* p, const char* end, FormatItem* item) {
    for (; p < end; ++p) {
      if (*p == '-')
        item->left = true;
      else if (*p == '0')
        item->zero = true;
      else if (*p == '#')
        item->alternate = true;
      else if (*p == '+')
        item->plus = true;
      else if (*p == ' ')
        item->space = true;
      else
        break;
    }
    if (p < end && *p == '*') {
      const int width = va_arg(args_, int);
      if (width < 0) {
        item->left = true;
        // Negating INT_MIN would overflow, so it becomes INT_MAX. An argument of -8 gives width 8,
        // left-justified.
        item->width = width == -2147483647 - 1 ? 2147483647 : -width;
      } else {
        item->width = width;
      }
      ++p;
    } else {
      item->width = ReadNumber(&p, end);
    }
    if (p < end && *p == '.') {
      ++p;
      if (p < end && *p == '*') {
        const int precision = va_arg(args_, int);
        item->precision = precision < 0 ? -1 : precision;
        ++p;
      } else {
        // A '.' with no digits reads 0, so "%.d" with the value 0 prints no digits at all.
        item->precision = ReadNumber(&p, end);
      }
    }
    using L = FormatItem::Length;
    if (p < end) {
      switch (*p) {
        case 'h':
          ++p;
          item->length = L::kShort;
          if (p < end && *p == 'h') {
            ++p;
            item->length = L::kChar;
          }
          break;
        case 'l':
          ++p;
          item->length = L::kLong;
          if (p < end && *p == 'l') {
            ++p;
            item->length = L::kLongLong;
          }
          break;
        case 'z':
          ++p;
          item->length = L::kSize;
          break;
        case 'j':
          ++p;
          item->length = L::kMax;
          break;
        case 't':
          ++p;
          item->length = L::kPtrDiff;
          break;
        default:
          break;
      }
    }
    return p;
  }

  // The value stops growing once it reaches 100000000, so it stays within int (at most 999999999)
  // while the remaining digits are still skipped.
  static int ReadNumber(const char** p, const char* end) {
    long value = 0;
    while (*p < end && **p >= '0' && **p <= '9') {
      if (value < 100000000) value = value * 10 + (**p - '0');
      ++*p;
    }
    return static_cast<int>(value);
  }

  bool Convert(char conversion, const FormatItem& item) {
    switch (conversion) {
      case '%':
        out_.Ascii('%');
        return true;
      case 'd':
      case 'i':
        Signed(item);
        return true;
      case 'u':
        Unsigned(item, 10, false);
        return true;
      case 'x':
        Unsigned(item, 16, false);
        return true;
      case 'X':
        Unsigned(item, 16, true);
        return true;
      case 'c':
        Character(item);
        return true;
      case 's':
        NarrowString(item);
        return true;
      case 'S':
        WideString(item);
        return true;
      case 'p':
        Pointer(item);
        return true;
      default:
        return false;
    }
  }

  void Signed(const FormatItem& item) {
    using L = FormatItem::Length;
    long long value = 0;
    switch (item.length) {
      case L::kNone:
        // Types narrower than int arrive promoted to int, so hh and h read an int and narrow it.
        // For example, 300 with "%hhd" prints 44.
        value = va_arg(args_, int);
        break;
      case L::kChar:
        value = static_cast<signed char>(va_arg(args_, int));
        break;
      case L::kShort:
        value = static_cast<short>(va_arg(args_, int));
        break;
      case L::kLong:
        value = va_arg(args_, long);
        break;
      case L::kLongLong:
        value = va_arg(args_, long long);
        break;
      case L::kSize:
        value = va_arg(args_, ptrdiff_t);
        break;  // the signed size
      case L::kMax:
        value = va_arg(args_, intmax_t);
        break;
      case L::kPtrDiff:
        value = va_arg(args_, ptrdiff_t);
        break;
    }
    const bool negative = value < 0;
    const auto raw = static_cast<unsigned long long>(value);
    // Negating in unsigned arithmetic keeps LLONG_MIN exact. For -5, raw is 2^64 - 5 and 0 - raw
    // is 5.
    const unsigned long long magnitude = negative ? 0ull - raw : raw;
    // '-' takes precedence over '+', which takes precedence over ' '.
    const char* sign = negative ? "-" : item.plus ? "+" : item.space ? " " : "";
    Number(item, magnitude, 10, false, sign);
  }

  void Unsigned(const FormatItem& item, unsigned base, bool upper) {
    using L = FormatItem::Length;
    unsigned long long value = 0;
    switch (item.length) {
      case L::kNone:
        value = va_arg(args_, unsigned int);
        break;
      case L::kChar:
        value = static_cast<unsigned char>(va_arg(args_, unsigned int));
        break;
      case L::kShort:
        value = static_cast<unsigned short>(va_arg(args_, unsigned int));
        break;
      case L::kLong:
        value = va_arg(args_, unsigned long);
        break;
      case L::kLongLong:
        value = va_arg(args_, unsigned long long);
        break;
      case L::kSize:
        value = va_arg(args_, size_t);
        break;
      case L::kMax:
        value = va_arg(args_, uintmax_t);
        break;
      case L::kPtrDiff:
        value = static_cast<unsigned long long>(va_arg(args_, ptrdiff_t));
        break;
    }
    // Only base 16 gets a prefix, so '#' adds nothing to %u. The prefix is added for 0 as well.
    const char* prefix = (base == 16 && item.alternate) ? (upper ? "0X" : "0x") : "";
    Number(item, value, base, upper, prefix);
  }

  void Pointer(const FormatItem& item) {
    const auto value = reinterpret_cast<uintptr_t>(va_arg(args_, void*));
    FormatItem plain = item;
    // Zero padding is turned off, so a pointer is padded with spaces in front of "0x"; a precision
    // still adds leading zero digits.
    plain.zero = false;
    Number(plain, value, 16, false, "0x");
  }

  void Number(const FormatItem& item, unsigned long long value, unsigned base, bool upper,
              const char* prefix) {
    char digits[32];
    int count = 0;
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // A value of 0 with precision 0 yields no digits. Otherwise the loop stores at least one
    // digit, least significant first; 32 entries are enough, since 64 bits take 20 decimal digits.
    if (!(value == 0 && item.precision == 0)) {
      do {
        digits[count++] = alphabet[value % base];
        value /= base;
      } while (value != 0);
    }
    const int precision = item.precision < 0 ? 0 : item.precision;
    const int zeros_for_precision = precision > count ? precision - count : 0;
    const int prefix_length = static_cast<int>(std::strlen(prefix));
    const long body = static_cast<long>(prefix_length) + zeros_for_precision + count;
    const long padding = item.width > body ? item.width - body : 0;
    // A precision or '-' turns '0' off. Example "%#08x" with 255: body is 2 + 0 + 2 = 4 and
    // padding is 4, written as "0x", "0000", "ff".
    const bool zero_pad = item.zero && !item.left && item.precision < 0;
    if (!item.left && !zero_pad) Pad(padding, ' ');
    for (const char* c = prefix; *c != '\0'; ++c) out_.Ascii(*c);
    if (zero_pad) Pad(padding, '0');
    Pad(zeros_for_precision, '0');
    while (count > 0) out_.Ascii(digits[--count]);
    if (item.left) Pad(padding, ' ');
  }

  void Character(const FormatItem& item) {
    const int value = va_arg(args_, int);
    const long padding = item.width > 1 ? item.width - 1 : 0;
    if (!item.left) Pad(padding, ' ');
    // Narrow output writes the int's low byte as it is. Wide output writes its low 16 bits as one
    // unit, passed as a WideChar so it is copied, not re-encoded.
    if constexpr (std::is_same_v<Output, NarrowOutput>) {
      out_.Ascii(static_cast<char>(value));
    } else {
      const char16_t unit = static_cast<char16_t>(value);
      out_.Put(WideChar{&unit, 1, unit});
    }
    if (item.left) Pad(padding, ' ');
  }

  void NarrowString(const FormatItem& item) {
    const char* text = va_arg(args_, const char*);
    // A null string prints "(null)", with width and precision applied as to any text.
    if (text == nullptr) text = "(null)";
    const char* end = text + std::strlen(text);
    EmitString(item, text, end, NextNarrowChar);
  }

  void WideString(const FormatItem& item) {
    const char16_t* text = va_arg(args_, const char16_t*);
    if (text == nullptr) {
      static const char16_t kNull[] = u"(null)";
      text = kNull;
    }
    const char16_t* end = text;
    while (*end != 0) ++end;
    EmitString(item, text, end, NextWideChar);
  }

  template <class Unit, class Next>
  void EmitString(const FormatItem& item, const Unit* text, const Unit* end, Next next) {
    // The characters to print: at most `precision` of them.
    const Unit* stop = text;
    long characters = 0;
    // A first pass counts characters up to the precision without writing, so the padding is known
    // before any text goes out. "%5s" with "é" counts 1 character for 2 bytes and pads with 4
    // spaces.
    while (stop < end && (item.precision < 0 || characters < item.precision)) {
      stop += next(stop, end).length;
      ++characters;
    }
    const long padding = item.width > characters ? item.width - characters : 0;
    if (!item.left) Pad(padding, ' ');
    // Decoding against stop keeps a character from reaching past the precision cut. The loop ends
    // early once the output is full.
    for (const Unit* p = text; p < stop && !out_.full();) {
      const auto c = next(p, stop);
      out_.Put(c);
      p += c.length;
    }
    if (item.left) Pad(padding, ' ');
  }

  void Pad(long count, char c) {
    // Stops once the output is full, so a width near INT_MAX costs only as many steps as the
    // buffer holds.
    for (long i = 0; i < count && !out_.full(); ++i) out_.Ascii(c);
  }

  // Writes the format from the '%' of the unknown directive to its end, reading no argument.
  void Literal(const char* p, const char* end) {
    while (p < end && !out_.full()) {
      const NarrowChar c = NextNarrowChar(p, end);
      out_.Put(c);
      p += c.length;
    }
  }

  Output& out_;
  va_list args_;
};

}  // namespace

int32_t FormatTextV(char* buffer, uint32_t size, const char* format, va_list args) {
  // With a null buffer or size 0, the function returns 0 without reading the format or the
  // arguments.
  if (buffer == nullptr || size == 0) return 0;
  NarrowOutput out(buffer, size);
  {
    // The engine lives in its own block, so its copy of the argument list ends before the result
    // is read.
    Engine<NarrowOutput> engine(out, args);
    engine.Run(format);
  }
  const int32_t written = out.Finish();
  // written is at most size - 1, so the terminator always fits.
  buffer[written] = '\0';
  return written;
}

int32_t FormatText(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t written = FormatTextV(buffer, size, format, args);
  va_end(args);
  return written;
}

int32_t FormatWideV(char16_t* buffer, uint32_t size_chars, const char* format, va_list args) {
  // With a null buffer or size_chars 0, the function returns 0 and reads nothing.
  if (buffer == nullptr || size_chars == 0) return 0;
  WideOutput out(buffer, size_chars);
  {
    Engine<WideOutput> engine(out, args);
    engine.Run(format);
  }
  const int32_t written = out.Finish();
  // written is at most size_chars - 1, so the terminator always fits.
  buffer[written] = u'\0';
  return written;
}

int32_t FormatWide(char16_t* buffer, uint32_t size_chars, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t written = FormatWideV(buffer, size_chars, format, args);
  va_end(args);
  return written;
}

}  // namespace qx7host
