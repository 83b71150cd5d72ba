// Character conversion between 8-bit text and UTF-16 (environment slots 344..347), and the UTF-8
// primitives the formatter shares. Pure functions; thread-safe.
//
// Code pages:
//   0      the default code page: Latin-1 (ISO 8859-1), one byte per code unit. Converting to it
//          refuses any code unit above 0xFF with kHostUnmappable.
//   65001  strict UTF-8: overlong forms, encoded surrogates, values above U+10FFFF, truncated
//          sequences and stray continuation bytes are refused with kHostMalformed, and so is an
//          unpaired surrogate in UTF-16 input; characters above U+FFFF are surrogate pairs.
//   other  refused with kHostBadCodePage.
// Lengths and sizes are in bytes. A source length of -1 converts up to and including the
// terminator; any other negative length is kHostBadArgument, and so is an odd UTF-16 length.
// Nothing is ever written past target_size: when the whole result does not fit, nothing is
// written and the result is kHostTargetTooSmall. *out_length (when given) receives the bytes
// written (0 on failure). The _Length forms store in *out_length the bytes the conversion needs
// and return 0, or return the code the conversion would fail with.
#ifndef QX7HOST_CONVERT_H_
#define QX7HOST_CONVERT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx7host {

int32_t CharToWchar(uint32_t code_page, const char* source, int32_t source_length, char16_t* target,
                    uint32_t target_size, uint32_t* out_length);
int32_t CharToWcharLength(uint32_t code_page, const char* source, int32_t source_length,
                          uint32_t* out_length);
int32_t WcharToChar(uint32_t code_page, const char16_t* source, int32_t source_length, char* target,
                    uint32_t target_size, uint32_t* out_length);
int32_t WcharToCharLength(uint32_t code_page, const char16_t* source, int32_t source_length,
                          uint32_t* out_length);

// Strict UTF-8 conveniences for host code and tools: false on malformed input.
bool Utf8ToUtf16(std::string_view utf8, std::u16string* out);
bool Utf16ToUtf8(std::u16string_view utf16, std::string* out);

// Decodes one well-formed UTF-8 sequence at the start of [p, p + n): returns its length (1..4)
// and stores the code point, or returns 0 when the bytes there are not a well-formed sequence.
size_t DecodeUtf8(const unsigned char* p, size_t n, char32_t* code_point);
// Encodes a code point (at most U+10FFFF, not a surrogate) as UTF-8; returns the byte count.
size_t EncodeUtf8(char32_t code_point, char* out);

}  // namespace qx7host

#endif  // QX7HOST_CONVERT_H_
