// Access masks for the tool. See masks.h.
#include "tools/qx7sec/masks.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "tools/qx7sec/errors.h"

namespace qx7cli {
namespace {

// Compares byte by byte, without regard to case. The cast to unsigned char keeps bytes above 0x7F
// from reaching tolower as negative values.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Strips whitespace at both ends, using the same cast as above.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

uint32_t ParseMask(std::string_view text, std::string_view what) {
  const std::string_view whole = Trim(text);
  // The message quotes `text` as given, untrimmed, so the user sees what they typed.
  auto bad = [&](std::string_view detail) {
    return UsageError(std::string(what) + " '" + std::string(text) + "' " + std::string(detail) +
                      " (write letters like Rd,Up,AR, all, none, or a number up to 127)");
  };
  if (whole.empty()) throw bad("is empty");
  // A leading digit selects the numeric form. "12" gives 12 (De,Ex) and "0x7f" gives 127.
  // from_chars takes no sign, and the end check rejects trailing letters such as "12a".
  if (std::isdigit(static_cast<unsigned char>(whole.front()))) {
    uint64_t value = 0;
    int base = 10;
    std::string_view digits = whole;
    // A bare "0x" has size 2, so it stays base 10 and fails at the 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end != digits.data() + digits.size()) throw bad("is not a number");
    // A value above 127 is refused, even though MaskLetters can show such bits.
    if (value > kAllRights) throw bad("has bits past the seven rights");
    return static_cast<uint32_t>(value);
  }
  if (SameLetters(whole, "all")) return kAllRights;
  if (SameLetters(whole, "none")) return 0;
  uint32_t mask = 0;
  std::string_view rest = whole;
  while (true) {
    // ',' and '+' both separate pairs. For example "rd + up" splits into "rd" and "up", which are
    // trimmed and give 3. "Rd,,Up" and a trailing comma fail with "has an empty right". A repeated
    // pair only ORs the same bit again.
    const size_t cut = rest.find_first_of(",+");
    const std::string_view pair = Trim(rest.substr(0, cut));
    bool known = false;
    for (int bit = 0; bit < 7; ++bit) {
      if (SameLetters(pair, kRightLetters[bit])) {
        mask |= 1u << bit;
        known = true;
      }
    }
    if (!known)
      throw bad(pair.empty() ? "has an empty right" : "names an unknown right '" + std::string(pair) + "'");
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return mask;
}

// The on words are tried first. Unlike ParseMask, the text is not trimmed, so " on" is refused.
bool ParseOnOff(std::string_view text, std::string_view what) {
  for (std::string_view on : kOnWords) {
    if (SameLetters(text, on)) return true;
  }
  for (std::string_view off : kOffWords) {
    if (SameLetters(text, off)) return false;
  }
  auto list = [](const auto& words) {
    std::string joined;
    for (std::string_view word : words) joined.append(joined.empty() ? "" : ", ").append(word);
    return joined;
  };
  throw UsageError(std::string(what) + " takes on or off, not '" + std::string(text) +
                   "' (on: " + list(kOnWords) + "; off: " + list(kOffWords) + "; in any case)");
}

// For example 0x83 gives "Rd,Up+0x80" and 0x80 gives "0x80": extra + 1 skips the '+' when no
// letter precedes it.
std::string MaskLetters(uint32_t mask) {
  if (mask == 0) return "none";
  std::string text;
  for (int bit = 0; bit < 7; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    if (!text.empty()) text += ',';
    text += kRightLetters[bit];
  }
  if ((mask & ~kAllRights) != 0) {
    char extra[16];
    std::snprintf(extra, sizeof extra, "+0x%X", mask & ~kAllRights);
    text += text.empty() ? extra + 1 : extra;
  }
  return text;
}

// The 20 columns hold seven two-letter slots at columns 0, 3, ..., 18, with one space between them
// at columns 2, 5, ..., 17. A blank slot "  " means the right is absent. Letters must match
// exactly, case included, unlike ParseMask. For example "Rd    De" padded to 20 gives 1|4 = 5.
int64_t ParseTraceLetters(std::string_view field) {
  if (field.size() != 20) return -1;
  uint32_t mask = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    if (i % 3 == 0) {
      const std::string_view pair = field.substr(i, 2);
      if (pair == "  ") continue;
      if (pair != kRightLetters[i / 3]) return -1;
      mask |= 1u << (i / 3);
    } else if (i % 3 == 2 && field[i] != ' ') {
      return -1;
    }
  }
  return mask;
}

}  // namespace qx7cli
