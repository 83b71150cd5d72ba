// UTF-8 and UTF-16 for the tool. See text.h.
#include "tools/qx7sec/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tools/qx7sec/errors.h"

namespace qx7cli {

std::optional<char32_t> NextCodePoint(std::string_view utf8, std::size_t* pos) {
  const size_t start = *pos;
  const auto lead = static_cast<unsigned char>(utf8[start]);
  *pos = start + 1;
  int extra = 0;
  uint32_t code = 0;
  if (lead < 0x80) {
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  for (int k = 1; k <= extra; ++k) {
    // A sequence cut off by the end of the text is refused like a bad continuation byte.
    if (start + k >= utf8.size()) return std::nullopt;
    const auto next = static_cast<unsigned char>(utf8[start + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Six payload bits per continuation byte. Example: E2 82 AC gives ((0x2 << 6) | 0x2) << 6 |
    // 0x2C = 0x20AC.
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  *pos = start + 1 + extra;
  return code;
}

std::u16string Wide(std::string_view utf8, std::string_view what) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit, so the byte count bounds the result.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    std::optional<char32_t> code = NextCodePoint(utf8, &i);
    if (!code) throw UsageError(std::string(what) + " is not valid UTF-8");
    // Above U+FFFF a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D
    // and 0xDC00 + 0x200 = 0xDE00.
    if (*code >= 0x10000) {
      *code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (*code >> 10));
      out += static_cast<char16_t>(0xDC00 + (*code & 0x3FF));
    } else {
      out += static_cast<char16_t>(*code);
    }
  }
  return out;
}

namespace {

// Characters that are not controls but still reorder or break what a terminal shows: the line
// and paragraph separators and the bidirectional marks, embeddings, overrides and isolates.
bool IsInvisibleFormat(char32_t code) {
  return code == 0x2028 || code == 0x2029 || code == 0x200E || code == 0x200F ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

// The escape of one code point for messages and text output.
void AppendEscaped(std::string& out, char32_t code) {
  AppendEscape(out, code < 0x80 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(code));
}

// How much of an offending word a message repeats.
constexpr size_t kQuotedBytes = 64;

std::string Quoted(std::string_view text) {
  // Longer texts show only their first 64 bytes and their full length in bytes; a character cut at
  // that boundary comes out as \x escapes.
  if (text.size() <= kQuotedBytes) return "'" + Printable(text) + "'";
  return "'" + Printable(text.substr(0, kQuotedBytes)) + "...' (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace

void CheckInput(std::string_view text, std::string_view what, bool free_text) {
  bool blank = true;
  for (size_t i = 0; i < text.size();) {
    // at keeps the start of the character, for the byte position, counted from 1, in the messages.
    const size_t at = i;
    const std::optional<char32_t> code = NextCodePoint(text, &i);
    if (!code) {
      std::string byte;
      AppendEscape(byte, "\\x%02X", static_cast<unsigned char>(text[at]));
      throw UsageError(std::string(what) + " is not valid UTF-8 (byte " + byte + " at byte " +
                       std::to_string(at + 1) + " of " + Quoted(text) + ")");
    }
    if (IsControl(*code)) {
      std::string shown;
      AppendEscaped(shown, *code);
      throw UsageError(std::string(what) + " holds the control character " + shown + " (at byte " +
                       std::to_string(at + 1) + " of " + Quoted(text) +
                       "); names and texts cannot hold control "
                       "characters");
    }
    // Only U+0020 counts as blank: a tab is a control and already refused, and a no-break space
    // makes the word not blank.
    blank &= *code == ' ';
  }
  // An empty text leaves blank true yet passes, as does a blank description.
  if (!text.empty() && blank && !free_text) throw UsageError(std::string(what) + " is only blanks");
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const std::optional<char32_t> code = NextCodePoint(text, &i);
    if (!code) {
      AppendEscape(out, "\\x%02X", static_cast<unsigned char>(text[at]));
    } else if (IsControl(*code) || IsInvisibleFormat(*code)) {
      AppendEscaped(out, *code);
    } else {
      // Valid, printable characters keep their original bytes.
      out.append(text.substr(at, i - at));
    }
  }
  return out;
}

// Example: U+00E9 gives 0xC0 | 0x03 = C3 and 0x80 | 0x29 = A9.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string Narrow(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t code = wide[i];
    // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600, and ++i consumes the low unit.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[++i] - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    AppendUtf8(out, code);
  }
  return out;
}

std::string Narrow(const char16_t* field, std::size_t capacity) {
  std::size_t length = 0;
  while (length < capacity && field[length] != 0) ++length;
  return Narrow(std::u16string_view(field, length));
}

std::string NarrowAscii(const char* field, std::size_t capacity) {
  std::size_t length = 0;
  while (length < capacity && field[length] != 0) ++length;
  return std::string(field, length);
}

std::size_t CharacterCount(std::string_view utf8) {
  std::size_t count = 0;
  // Each NextCodePoint call is one character, whether it decodes a code point or steps over one
  // bad byte.
  for (size_t i = 0; i < utf8.size(); ++count) NextCodePoint(utf8, &i);
  return count;
}

namespace {

struct Range {
  char32_t first, last;
};

// Combining marks and zero-width characters: they stand on the character before them.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

// East Asian wide and full-width characters: two columns each.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

bool InRanges(std::span<const Range> ranges, char32_t code) {
  for (const Range& range : ranges) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Edits (insert, delete, replace, swap of two neighbours) from a to b, letters compared without
// regard to case.
size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b, so the answer
  // sits in the last cell.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours count as one edit: 'lsit' to 'list' costs 1, not 2.
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::size_t DisplayWidth(std::string_view utf8) {
  std::size_t width = 0;
  for (size_t i = 0; i < utf8.size();) {
    const std::optional<char32_t> code = NextCodePoint(utf8, &i);
    if (!code) {
      ++width;
    } else if (!InRanges(kZeroWidth, *code)) {
      width += InRanges(kWide, *code) ? 2 : 1;
    }
  }
  return width;
}

std::string DidYouMean(std::string_view word, std::span<const std::string_view> known) {
  // A slip is one edit in a short word, two in a longer one.
  const size_t allowed = word.size() <= 4 ? 1 : 2;
  std::string_view best;
  // best_distance starts one past the allowance, so only a candidate within it is taken; among
  // equal distances the first wins.
  size_t best_distance = allowed + 1;
  for (const std::string_view candidate : known) {
    const size_t distance = EditDistance(word, candidate);
    // An exact match is skipped, but the same word in another case has distance 0 and is offered.
    // Example: 'lst', three letters with one edit allowed, finds 'list'.
    if (distance < best_distance && candidate != word) {
      best = candidate;
      best_distance = distance;
    }
  }
  if (best.empty()) return "";
  return " (did you mean '" + std::string(best) + "'?)";
}

std::string LengthError(std::string_view what, std::string_view utf8, std::size_t limit,
                        std::string_view context) {
  const std::size_t characters = CharacterCount(utf8);
  std::string message = std::string(what) + " has " + std::to_string(characters) + " characters";
  // Wide counts UTF-16 units, and their excess over characters is the number of characters past
  // U+FFFF. Example: 29 characters with one emoji take 30 units, so the message adds ", 1 of them
  // past U+FFFF...".
  if (const std::size_t places = Wide(utf8, what).size(); places != characters) {
    message += ", " + std::to_string(places - characters) + " of them past U+FFFF that count as two each";
  }
  return message + "; at most " + std::to_string(limit) + " characters" + std::string(context);
}

void CopyField(std::string_view utf8, char16_t* field, std::size_t capacity, std::string_view what) {
  const std::u16string wide = Wide(utf8, what);
  // capacity includes the terminator, so the limit shown is capacity - 1: a field of 31 units
  // takes 30. Invalid UTF-8 has already thrown in Wide.
  if (wide.size() + 1 > capacity) throw UsageError(LengthError(what, utf8, capacity - 1));
  wide.copy(field, wide.size());
  field[wide.size()] = 0;
}

std::string HexCode(int16_t code) {
  char text[8];
  // Read as uint16_t first, so a negative code shows as its 16-bit pattern: -1 gives 0xFFFF. Six
  // characters and a terminator fit in text.
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(static_cast<uint16_t>(code)));
  return text;
}

}  // namespace qx7cli
