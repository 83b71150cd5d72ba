// Character conversion: Latin-1 and strict UTF-8 to and from UTF-16. See convert.h.
//
// Every conversion runs in two passes over the source: the first validates and measures, the
// second writes. So a refused source or a short target leaves the target untouched.
#include "host/convert.h"

#include <cstring>

#include "host/host_codes.h"

namespace qx7host {
namespace {

// Code page numbers as callers pass them; any other value makes both walkers return
// kHostBadCodePage before emitting anything.
constexpr uint32_t kLatin1 = 0;
constexpr uint32_t kUtf8 = 65001;

// A high unit (0xD800..0xDBFF) must be followed by a low unit (0xDC00..0xDFFF); WalkWide refuses
// either one alone.
bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Resolves the source length in bytes; -1 means through the terminator.
int32_t ByteCount(const char* source, int32_t source_length, size_t* count) {
  // With -1 the terminator is counted and converted too, so "ab" gives a count of 3.
  if (source_length == -1) {
    if (source == nullptr) return kHostBadArgument;
    *count = std::strlen(source) + 1;
    return kHostOk;
  }
  // A null source is accepted only with length 0, which converts nothing.
  if (source_length < 0 || (source == nullptr && source_length != 0)) return kHostBadArgument;
  *count = static_cast<size_t>(source_length);
  return kHostOk;
}

// Resolves the source length in code units; -1 means through the terminator.
int32_t UnitCount(const char16_t* source, int32_t source_length, size_t* count) {
  if (source_length == -1) {
    if (source == nullptr) return kHostBadArgument;
    size_t n = 0;
    while (source[n] != 0) ++n;
    *count = n + 1;
    return kHostOk;
  }
  // The length is in bytes, so it must be even: 6 bytes give 3 code units.
  if (source_length < 0 || source_length % 2 != 0 || (source == nullptr && source_length != 0)) {
    return kHostBadArgument;
  }
  *count = static_cast<size_t>(source_length) / 2;
  return kHostOk;
}

// Walks 8-bit text as code units; `emit` receives each UTF-16 unit. Returns a host code.
template <class Emit>
int32_t WalkChars(uint32_t code_page, const char* source, size_t count, Emit&& emit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);
  if (code_page == kLatin1) {
    for (size_t i = 0; i < count; ++i) emit(static_cast<char16_t>(bytes[i]));
    return kHostOk;
  }
  if (code_page != kUtf8) return kHostBadCodePage;
  // A refusal can come after earlier units were emitted; callers run a counting pass first, so the
  // writing pass never meets one.
  for (size_t i = 0; i < count;) {
    char32_t code_point = 0;
    const size_t length = DecodeUtf8(bytes + i, count - i, &code_point);
    if (length == 0) return kHostMalformed;
    i += length;
    // For U+1F600 the offset is 0xF600, giving 0xD800 + 0x3D = 0xD83D, then 0xDC00 + 0x200 =
    // 0xDE00.
    if (code_point >= 0x10000) {
      const char32_t offset = code_point - 0x10000;
      emit(static_cast<char16_t>(0xD800 + (offset >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(code_point));
    }
  }
  return kHostOk;
}

// Walks UTF-16 text; `emit` receives each output byte. Returns a host code.
template <class Emit>
int32_t WalkWide(uint32_t code_page, const char16_t* source, size_t count, Emit&& emit) {
  // Every unit is checked before any is emitted, so an unmappable unit leaves nothing emitted.
  if (code_page == kLatin1) {
    for (size_t i = 0; i < count; ++i) {
      if (source[i] > 0xFF) return kHostUnmappable;
    }
    for (size_t i = 0; i < count; ++i) emit(static_cast<char>(source[i]));
    return kHostOk;
  }
  if (code_page != kUtf8) return kHostBadCodePage;
  for (size_t i = 0; i < count; ++i) {
    char32_t code_point = source[i];
    if (IsHighSurrogate(source[i])) {
      if (i + 1 >= count || !IsLowSurrogate(source[i + 1])) return kHostMalformed;
      // For 0xD83D 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (source[i + 1] - 0xDC00);
      ++i;
    } else if (IsLowSurrogate(source[i])) {
      return kHostMalformed;
    }
    char encoded[4];
    const size_t length = EncodeUtf8(code_point, encoded);
    for (size_t k = 0; k < length; ++k) emit(encoded[k]);
  }
  return kHostOk;
}

// out_length is optional, and the value is narrowed to 32 bits.
void SetLength(uint32_t* out_length, size_t value) {
  if (out_length != nullptr) *out_length = static_cast<uint32_t>(value);
}

}  // namespace

size_t DecodeUtf8(const unsigned char* p, size_t n, char32_t* code_point) {
  if (n == 0) return 0;
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t length = 0;
  // The lead byte fixes the length and narrows the second byte. After E0 it must be at least A0
  // (no overlong form), and after ED at most 9F (no surrogates). After F0 it must be at least 90,
  // and after F4 at most 8F (nothing above U+10FFFF). C0, C1, F5..FF and bare continuation bytes
  // fall to the final else.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off at the end of the source is refused before any byte past n is read.
  if (n < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  // For E2 82 AC the value goes 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C =
  // 0x20AC.
  for (size_t k = 1; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[k] & 0x3F);
  }
  *code_point = value;
  return length;
}

// The caller must pass a scalar value: the last branch assumes at most U+10FFFF. For example,
// U+00E9 becomes C3 A9.
size_t EncodeUtf8(char32_t code_point, char* out) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

int32_t CharToWcharLength(uint32_t code_page, const char* source, int32_t source_length,
                          uint32_t* out_length) {
  // Zeroed first so that every early return leaves *out_length at 0.
  SetLength(out_length, 0);
  size_t count = 0;
  if (int32_t rc = ByteCount(source, source_length, &count); rc != kHostOk) return rc;
  size_t units = 0;
  if (int32_t rc = WalkChars(code_page, source, count, [&](char16_t) { ++units; }); rc != kHostOk) {
    return rc;
  }
  // Units are reported in bytes, two per UTF-16 unit.
  SetLength(out_length, units * 2);
  return kHostOk;
}

int32_t CharToWchar(uint32_t code_page, const char* source, int32_t source_length, char16_t* target,
                    uint32_t target_size, uint32_t* out_length) {
  uint32_t needed = 0;
  // This measuring pass both validates and sizes, so the writing pass below can ignore return
  // codes for the same arguments.
  if (int32_t rc = CharToWcharLength(code_page, source, source_length, &needed); rc != kHostOk) {
    SetLength(out_length, 0);
    return rc;
  }
  SetLength(out_length, 0);
  // An odd target_size is rounded down to whole units: 7 bytes hold 3 units, so a 4-unit result is
  // refused.
  if (needed > target_size - target_size % 2) return kHostTargetTooSmall;
  // A null target is allowed only when nothing will be written, such as an empty source.
  if (needed > 0 && target == nullptr) return kHostBadArgument;
  size_t count = 0;
  // The result is not checked: the same arguments already passed in CharToWcharLength.
  ByteCount(source, source_length, &count);
  size_t written = 0;
  WalkChars(code_page, source, count, [&](char16_t unit) { target[written++] = unit; });
  SetLength(out_length, written * 2);
  return kHostOk;
}

int32_t WcharToCharLength(uint32_t code_page, const char16_t* source, int32_t source_length,
                          uint32_t* out_length) {
  SetLength(out_length, 0);
  size_t count = 0;
  if (int32_t rc = UnitCount(source, source_length, &count); rc != kHostOk) return rc;
  size_t bytes = 0;
  if (int32_t rc = WalkWide(code_page, source, count, [&](char) { ++bytes; }); rc != kHostOk) {
    return rc;
  }
  SetLength(out_length, bytes);
  return kHostOk;
}

int32_t WcharToChar(uint32_t code_page, const char16_t* source, int32_t source_length, char* target,
                    uint32_t target_size, uint32_t* out_length) {
  uint32_t needed = 0;
  if (int32_t rc = WcharToCharLength(code_page, source, source_length, &needed); rc != kHostOk) {
    SetLength(out_length, 0);
    return rc;
  }
  SetLength(out_length, 0);
  // Target sizes here are plain bytes, so there is no rounding to whole units.
  if (needed > target_size) return kHostTargetTooSmall;
  if (needed > 0 && target == nullptr) return kHostBadArgument;
  size_t count = 0;
  UnitCount(source, source_length, &count);
  size_t written = 0;
  WalkWide(code_page, source, count, [&](char byte) { target[written++] = byte; });
  SetLength(out_length, written);
  return kHostOk;
}

// The result is built in a local string and moved out only on success, so *out is untouched on
// malformed input. No terminator is added, because the view's size is used as given.
bool Utf8ToUtf16(std::string_view utf8, std::u16string* out) {
  std::u16string result;
  if (WalkChars(kUtf8, utf8.data(), utf8.size(), [&](char16_t unit) { result.push_back(unit); }) != kHostOk) {
    return false;
  }
  *out = std::move(result);
  return true;
}

// As in Utf8ToUtf16, an unpaired surrogate returns false and leaves *out unchanged.
bool Utf16ToUtf8(std::u16string_view utf16, std::string* out) {
  std::string result;
  if (WalkWide(kUtf8, utf16.data(), utf16.size(), [&](char byte) { result.push_back(byte); }) != kHostOk) {
    return false;
  }
  *out = std::move(result);
  return true;
}

}  // namespace qx7host
