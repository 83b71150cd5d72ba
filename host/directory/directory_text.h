// Texts of the directory service that every store shares: search patterns, update timestamps,
// the bounded wide fields of the request blocks, and the 8-bit form in which a store keeps keys.
//
// Everything here is a pure function or an immutable value, safe from any thread.
#ifndef QX7HOST_DIRECTORY_TEXT_H_
#define QX7HOST_DIRECTORY_TEXT_H_

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx7host {

// A search pattern. '%' matches any sequence of characters (also none), '_' any one character
// (one UTF-16 unit), '?' makes the next character literal ("?_", "?%", "??"); a '?' that ends
// the pattern stands for itself. Everything else matches itself, case-sensitively. The empty
// pattern matches everything, like "%".
class Pattern {
 public:
  // Longest pattern accepted, in UTF-16 units.
  static constexpr std::size_t kMaxLength = 512;

  Pattern() = default;  // matches everything
  explicit Pattern(std::u16string_view text);

  bool Matches(std::u16string_view value) const;
  bool matches_all() const { return matches_all_; }
  // The one value matched when the pattern holds no wildcard ("A?_B" gives "A_B").
  const std::optional<std::u16string>& literal() const { return literal_; }

 private:
  enum class Kind { kChar, kAnyOne, kAnySequence };
  struct Token {
    Kind kind;
    char16_t ch;
  };
  std::vector<Token> tokens_;
  bool matches_all_ = true;
  std::optional<std::u16string> literal_;
};

// Update timestamps: "%Y-%m-%d-%H.%M.%S" in local time, 19 characters. A record's timestamp is
// the real time of its write, so two writes within one second share it (the record's generation
// tells them apart).
inline constexpr std::size_t kTimestampLength = 19;
std::string FormatTimestamp(std::time_t when);

// Reads a terminated wide field of `capacity` units; false when no terminator lies within it.
bool ReadField(const char16_t* field, std::size_t capacity, std::u16string* out);
// Reads a terminated 8-bit field of `capacity` bytes; false when no terminator lies within it.
bool ReadField(const char* field, std::size_t capacity, std::string* out);
// Reads a terminated wide string of at most `max_length` units (a null pointer gives nullopt
// in *out); false when it is longer.
bool ReadBounded(const char16_t* text, std::size_t max_length, std::optional<std::u16string>* out);
// Writes `value` cut to capacity - 1 units and a terminator; the rest of the field is zeroed.
void WriteField(char16_t* field, std::size_t capacity, std::u16string_view value);
void WriteField(char* field, std::size_t capacity, std::string_view value);

// The 8-bit form of keys and texts in a store: UTF-8, with an unpaired surrogate written as the
// three bytes of its code point, so that every UTF-16 string comes back unchanged. Byte order of
// the 8-bit form is code point order.
std::string ToStorage(std::u16string_view text);
std::u16string FromStorage(std::string_view bytes);

// The updated-by the host writes when a block's is empty: the name of the operating-system user
// that runs the host process ("uid N" when the user has no name).
const std::u16string& DefaultUpdatedBy();

}  // namespace qx7host

#endif  // QX7HOST_DIRECTORY_TEXT_H_
