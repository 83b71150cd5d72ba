// Character conversion: strict UTF-8 both ways, Latin-1 limits, lengths and bounds.
#include "host/convert.h"

#include <gtest/gtest.h>

#include <string>

#include "host/host_codes.h"

namespace qx7host {
namespace {

constexpr uint32_t kUtf8 = 65001;
constexpr uint32_t kLatin1 = 0;

// Lengths are passed in bytes, so a UTF-16 string counts two per code unit: u"abc" gives 6 and
// "abc" gives 3.
int32_t Bytes(const std::string& s) { return static_cast<int32_t>(s.size()); }
int32_t Bytes(const std::u16string& s) { return static_cast<int32_t>(s.size() * 2); }

// Each case pairs a UTF-8 byte string with the UTF-16 string it must convert to, and each pair is
// checked in both directions.
struct ValidCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// The cases sit on the edges of each encoded length, as their names say, so that both the shortest
// and the longest form of every length are covered.
const ValidCase kValid[] = {
    {"empty", "", u""},
    {"ascii", "abc", u"abc"},
    {"two bytes", "\xC3\xA9", u"\u00e9"},
    {"lowest two-byte", "\xC2\x80", u"\u0080"},
    {"three bytes", "\xE2\x82\xAC", u"\u20ac"},
    {"last before surrogates", "\xED\x9F\xBF", u"\ud7ff"},
    {"U+FFFF", "\xEF\xBF\xBF", u"\uffff"},
    {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"mixed", "a\xC3\xA9\xF0\x9F\x98\x80z", u"a\u00e9\U0001F600z"},
};

TEST(ConvertTest, ValidUtf8BothWays) {
  for (const ValidCase& c : kValid) {
    SCOPED_TRACE(c.name);
    // sizeof wide is the target capacity in bytes (64 here), which is the unit the converters
    // take.
    char16_t wide[32] = {};
    // Preset to 99 so that a call which leaves the length unwritten fails the check below.
    uint32_t length = 99;
    ASSERT_EQ(CharToWchar(kUtf8, c.utf8.data(), Bytes(c.utf8), wide, sizeof wide, &length), 0);
    EXPECT_EQ(length, static_cast<uint32_t>(Bytes(c.utf16)));
    // The reported length is in bytes, so halving it gives the number of char16_t units to read
    // back.
    EXPECT_EQ(std::u16string(wide, length / 2), c.utf16);

    char narrow[32] = {};
    ASSERT_EQ(WcharToChar(kUtf8, c.utf16.data(), Bytes(c.utf16), narrow, sizeof narrow, &length), 0);
    EXPECT_EQ(length, c.utf8.size());
    EXPECT_EQ(std::string(narrow, length), c.utf8);

    // The length-only calls must report exactly the size that the real conversion produced, so a
    // caller can size its buffer from them.
    uint32_t needed = 0;
    EXPECT_EQ(CharToWcharLength(kUtf8, c.utf8.data(), Bytes(c.utf8), &needed), 0);
    EXPECT_EQ(needed, static_cast<uint32_t>(Bytes(c.utf16)));
    EXPECT_EQ(WcharToCharLength(kUtf8, c.utf16.data(), Bytes(c.utf16), &needed), 0);
    EXPECT_EQ(needed, c.utf8.size());
  }
}

struct MalformedUtf8 {
  const char* name;
  std::string bytes;
};

TEST(ConvertTest, MalformedUtf8IsRefused) {
  const MalformedUtf8 cases[] = {
      {"stray continuation", "\x80"},
      {"overlong slash C0", "\xC0\xAF"},
      {"overlong C1", "\xC1\xBF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"overlong four-byte", "\xF0\x80\x80\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"F5 lead", "\xF5\x80\x80\x80"},
      {"FF byte",
       "a\xFF"
       "b"},
      {"truncated two-byte", "\xC3"},
      {"truncated three-byte", "\xE2\x82"},
      {"truncated four-byte", "\xF0\x9F\x98"},
      {"continuation missing", "\xC3z"},
  };
  for (const MalformedUtf8& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is filled with '#' so that any write made before the source is refused shows up
    // in wide[0].
    char16_t wide[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
    uint32_t length = 99;
    EXPECT_EQ(CharToWchar(kUtf8, c.bytes.data(), Bytes(c.bytes), wide, sizeof wide, &length), kHostMalformed);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(wide[0], u'#') << "a refused source must leave the target untouched";
    // The length-only call refuses the same input, so a caller sizing first already learns of the
    // error there.
    EXPECT_EQ(CharToWcharLength(kUtf8, c.bytes.data(), Bytes(c.bytes), &length), kHostMalformed);
    std::u16string out;
    EXPECT_FALSE(Utf8ToUtf16(c.bytes, &out));
  }
}

TEST(ConvertTest, UnpairedSurrogatesAreRefused) {
  // A lone high unit, a lone low unit, a high unit followed by a plain letter, and a high unit
  // before a valid pair: the first high unit of the last case is still unpaired.
  const std::u16string cases[] = {u"\xD800", u"a\xDC00", u"\xD800z", u"\xDBFF\xDBFF\xDC00"};
  for (const std::u16string& s : cases) {
    SCOPED_TRACE(::testing::PrintToString(s.size()));
    char narrow[16];
    uint32_t length = 99;
    EXPECT_EQ(WcharToChar(kUtf8, s.data(), Bytes(s), narrow, sizeof narrow, &length), kHostMalformed);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(WcharToCharLength(kUtf8, s.data(), Bytes(s), &length), kHostMalformed);
    std::string out;
    EXPECT_FALSE(Utf16ToUtf8(s, &out));
  }
}

TEST(ConvertTest, Latin1MapsEveryByteAndRefusesAboveFF) {
  std::string all;
  // Every byte value from 1 to 255, so the table is checked whole except byte 0.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  char16_t wide[256];
  uint32_t length = 0;
  ASSERT_EQ(CharToWchar(kLatin1, all.data(), Bytes(all), wide, sizeof wide, &length), 0);
  // 255 characters at two bytes each give 510.
  ASSERT_EQ(length, 255u * 2);
  // Each byte b must become the UTF-16 unit of the same value.
  for (int b = 1; b < 256; ++b) ASSERT_EQ(wide[b - 1], static_cast<char16_t>(b)) << b;

  char back[256];
  ASSERT_EQ(WcharToChar(kLatin1, wide, 255 * 2, back, sizeof back, &length), 0);
  EXPECT_EQ(std::string(back, length), all);

  // Any unit above 0xFF is refused as unmappable, a surrogate pair included, and the length-only
  // call agrees.
  const std::u16string refused[] = {u"\u0100", u"ab\u20ac", u"\U0001F600"};
  for (const std::u16string& s : refused) {
    EXPECT_EQ(WcharToChar(kLatin1, s.data(), Bytes(s), back, sizeof back, &length), kHostUnmappable);
    EXPECT_EQ(WcharToCharLength(kLatin1, s.data(), Bytes(s), &length), kHostUnmappable);
  }
}

TEST(ConvertTest, MinusOneConvertsThroughTheTerminator) {
  char16_t wide[8];
  uint32_t length = 0;
  // With -1 the source is read through its terminator, and the terminator is converted and
  // counted: three UTF-16 units of two bytes each give 6.
  ASSERT_EQ(CharToWchar(kUtf8, "h\xC3\xA9", -1, wide, sizeof wide, &length), 0);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(std::u16string(wide), u"h\u00e9");

  char narrow[8];
  ASSERT_EQ(WcharToChar(kUtf8, u"h\u00e9", -1, narrow, sizeof narrow, &length), 0);
  // "h", two bytes for the accented letter and one for the terminator give 4.
  EXPECT_EQ(length, 4u);
  EXPECT_STREQ(narrow, "h\xC3\xA9");

  EXPECT_EQ(CharToWcharLength(kLatin1, "abc", -1, &length), 0);
  // Four units with the terminator give 8 bytes in UTF-16; the same text in Latin-1 needs 4.
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(WcharToCharLength(kLatin1, u"abc", -1, &length), 0);
  EXPECT_EQ(length, 4u);
}

TEST(ConvertTest, NeverWritesPastTheTarget) {
  // "abc" with its terminator needs 8 bytes of UTF-16.
  char16_t wide[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  uint32_t length = 99;
  // Seven bytes is one short: the call refuses the whole conversion, reports 0 and writes nothing.
  EXPECT_EQ(CharToWchar(kLatin1, "abc", -1, wide, 7, &length), kHostTargetTooSmall);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(wide[0], u'#');
  ASSERT_EQ(CharToWchar(kLatin1, "abc", -1, wide, 8, &length), 0);
  EXPECT_EQ(length, 8u);
  // wide[4] is still '#', so exactly the eight bytes were written and nothing beyond them.
  EXPECT_EQ(wide[4], u'#');

  char narrow[4] = {'#', '#', '#', '#'};
  // An explicit length of 2 bytes is one unit with no terminator, and that unit needs three UTF-8
  // bytes, so a capacity of 2 is refused.
  EXPECT_EQ(WcharToChar(kUtf8, u"\u20ac", 2, narrow, 2, &length), kHostTargetTooSmall);
  EXPECT_EQ(narrow[0], '#');
  ASSERT_EQ(WcharToChar(kUtf8, u"\u20ac", 2, narrow, 3, &length), 0);
  EXPECT_EQ(length, 3u);
  // narrow[3] is untouched: with an explicit length no terminator is added.
  EXPECT_EQ(narrow[3], '#');
}

TEST(ConvertTest, BadArguments) {
  char16_t wide[4];
  char narrow[4];
  uint32_t length = 0;
  EXPECT_EQ(CharToWchar(1252, "a", 1, wide, sizeof wide, &length), kHostBadCodePage);
  EXPECT_EQ(WcharToChar(1252, u"a", 2, narrow, sizeof narrow, &length), kHostBadCodePage);
  EXPECT_EQ(CharToWchar(kUtf8, nullptr, -1, wide, sizeof wide, &length), kHostBadArgument);
  EXPECT_EQ(CharToWchar(kUtf8, "a", -2, wide, sizeof wide, &length), kHostBadArgument);
  // A UTF-16 source of 3 bytes is not a whole number of units.
  EXPECT_EQ(WcharToChar(kUtf8, u"ab", 3, narrow, sizeof narrow, &length), kHostBadArgument);
  // A null target is refused when a capacity is given.
  EXPECT_EQ(CharToWchar(kUtf8, "a", 1, nullptr, 4, &length), kHostBadArgument);
  // An empty source converts to nothing, into any target.
  EXPECT_EQ(CharToWchar(kUtf8, nullptr, 0, nullptr, 0, &length), 0);
  EXPECT_EQ(length, 0u);
  // With an empty source even a null length pointer is accepted.
  EXPECT_EQ(WcharToChar(kUtf8, u"", 0, narrow, 0, nullptr), 0);
}

}  // namespace
}  // namespace qx7host
