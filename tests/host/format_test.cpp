// The bounded formatter: every format the component uses, narrow and wide, and the bounds.
#include "host/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

namespace qx7host {
namespace {

using NarrowCall = std::function<int32_t(char*, uint32_t, const char*)>;
using WideCall = std::function<int32_t(char16_t*, uint32_t, const char*)>;

// Packs the arguments of one case into a call that the loop later completes with a buffer, a size
// and a format. Each argument keeps the exact type written in the table, so a char16_t pointer
// reaches FormatText as a wide string and a long reaches it as a long.
template <class... Args>
NarrowCall Narrow(Args... args) {
  // The capture is by copy, so the arguments outlive this function inside the std::function. For
  // strings only the pointer is copied, and the literals it points to live for the whole program.
  return [=](char* buffer, uint32_t size, const char* format) {
    return FormatText(buffer, size, format, args...);
  };
}

template <class... Args>
WideCall Wide(Args... args) {
  // Works like Narrow, but writes char16_t units through FormatWide, and the size it is given
  // counts those units rather than bytes.
  return [=](char16_t* buffer, uint32_t size, const char* format) {
    return FormatWide(buffer, size, format, args...);
  };
}

// One row of the narrow table. The format is kept apart from the call so SCOPED_TRACE can print it
// for a failing row.
struct NarrowCase {
  const char* format;
  NarrowCall call;
  // The text expected before the terminator. Its length is also the return value the row expects.
  std::string expected;
};

TEST(FormatTest, NarrowFormats) {
  const NarrowCase cases[] = {
      {"%s", Narrow("abc"), "abc"},
      {"%s", Narrow(static_cast<const char*>(nullptr)), "(null)"},
      {"%S", Narrow(u"wide"), "wide"},
      {"%S", Narrow(static_cast<const char16_t*>(nullptr)), "(null)"},
      {"%S", Narrow(u"\u00e9\u20ac\U0001F600"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"%S", Narrow(u"a\xD800z"), "a\xEF\xBF\xBDz"},  // unpaired surrogate
      {"%c", Narrow('x'), "x"},
      {"%d", Narrow(-42), "-42"},
      {"%d", Narrow(INT_MIN), "-2147483648"},
      {"%ld", Narrow(LONG_MIN), "-9223372036854775808"},
      {"%ld", Narrow(123456789012L), "123456789012"},
      {"%u", Narrow(4294967295u), "4294967295"},
      {"%X", Narrow(0xBEEFu), "BEEF"},
      {"%X", Narrow(0u), "0"},
      {"%8X", Narrow(0xABu), "      AB"},
      {"%.8X", Narrow(0xABu), "000000AB"},
      {"%.8X", Narrow(0xFFFFFFFFu), "FFFFFFFF"},
      {"%#.8x", Narrow(0x1234ABu), "0x001234ab"},
      {"%#.8x", Narrow(0u), "0x00000000"},
      {"%08X", Narrow(0x1Fu), "0000001F"},
      {"%+d", Narrow(5), "+5"},
      {"%5s|", Narrow("ab"), "   ab|"},
      {"%.3s", Narrow("abcdef"), "abc"},
      {"%.2S", Narrow(u"\u00e9\u00e9\u00e9"), "\xC3\xA9\xC3\xA9"},  // precision counts characters
      {"%-*S|", Narrow(6, u"ab"), "ab    |"},
      {"%-*S|", Narrow(2, u"abcd"), "abcd|"},
      {"%-*S|", Narrow(3, u"\u00e9"), "\xC3\xA9  |"},  // width counts characters
      {"%*d|", Narrow(-5, 3), "3    |"},               // negative width left-justifies
      {"%%", Narrow(), "%"},
      {"100%% %s", Narrow("sure"), "100% sure"},
      {"%q %d", Narrow(5), "%q %d"},  // unknown: the rest is text, no argument read
      {"trailing %", Narrow(), "trailing %"},
      // Lines the component formats.
      {"%s access request for object type=%c %S.%S",
       Narrow("Rd    De            ", '+', u"S_QRX_ACD", u"(Default)"),
       "Rd    De             access request for object type=+ S_QRX_ACD.(Default)"},
      {"%s handle %#.8x %sallocated", Narrow("ACD", 0x00010204u, "de"), "ACD handle 0x00010204 deallocated"},
      {"  %-*S via %S", Narrow(30, u"Admin", u"alice"), "  Admin                          via alice"},
      {"Obj=%S; Principal=%S", Narrow(u"T1", u"bob"), "Obj=T1; Principal=bob"},
  };
  for (const NarrowCase& c : cases) {
    SCOPED_TRACE(c.format);
    char buffer[256];
    // With the buffer filled with '#', the string ends only where the formatter wrote a
    // terminator, so a missing or misplaced one shows in the comparison.
    std::memset(buffer, '#', sizeof buffer);
    // The full 256 bytes is the bound here. That is larger than every expected text, so no row of
    // this table is cut.
    const int32_t written = c.call(buffer, sizeof buffer, c.format);
    EXPECT_EQ(std::string(buffer), c.expected);
    // The return counts the characters written without the terminator: "-42" gives 3. A multi-byte
    // UTF-8 sequence counts all its bytes, because expected.size() does.
    EXPECT_EQ(written, static_cast<int32_t>(c.expected.size()));
  }
}

// One bounded row. The size is the bound handed to the formatter and stays below the 64-byte
// buffer, so the bytes past it can be checked.
struct BoundCase {
  const char* name;
  uint32_t size;
  const char* format;
  NarrowCall call;
  std::string expected;
};

TEST(FormatTest, NarrowBounds) {
  // The bound includes the terminator. Size 4 with "abcdef" leaves room for three characters and
  // the zero, giving "abc"; size 1 leaves room for the zero only.
  const BoundCase cases[] = {
      {"cut plain text", 4, "%s", Narrow("abcdef"), "abc"},
      {"exact fit", 4, "%s", Narrow("abc"), "abc"},
      {"only the terminator", 1, "%s", Narrow("abc"), ""},
      {"no split of a UTF-8 sequence", 3, "%S", Narrow(u"a\u00e9"), "a"},
      {"nothing after the first misfit", 5, "%S%s", Narrow(u"ab\u20ac", "x"), "ab"},
      {"no split of raw UTF-8 in %s", 3, "%s", Narrow("a\xC3\xA9"), "a"},
      {"padding is cut too", 4, "%8X", Narrow(0xABu), "   "},
      {"literal text is cut", 6, "Hello, world", Narrow(), "Hello"},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    const int32_t written = c.call(buffer, c.size, c.format);
    EXPECT_EQ(std::string(buffer), c.expected);
    // After a cut, the return is what was kept, not what the full text would have taken: "abcdef"
    // in 4 bytes returns 3.
    EXPECT_EQ(written, static_cast<int32_t>(c.expected.size()));
    // Every byte from the bound to the end must keep its '#'. With size 4, bytes 4 to 63 are
    // checked, and ASSERT stops at the first stray one.
    for (size_t i = c.size; i < sizeof buffer; ++i) {
      ASSERT_EQ(buffer[i], '#') << "written past the bound at " << i;
    }
  }
}

// A bound of zero leaves no room even for the terminator, so nothing is written and 0 comes back.
// A null buffer with a nonzero size also returns 0.
TEST(FormatTest, SizeZeroWritesNothing) {
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(FormatText(buffer, 0, "%s", "abc"), 0);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(FormatText(nullptr, 10, "%s", "abc"), 0);
}

struct WideCase {
  const char* format;
  WideCall call;
  std::u16string expected;
};

TEST(FormatTest, WideFormats) {
  const WideCase cases[] = {
      {"%S", Wide(u"abc"), u"abc"},
      {"%S", Wide(static_cast<const char16_t*>(nullptr)), u"(null)"},
      {"%S", Wide(u"\U0001F600"), u"\U0001F600"},
      {"%s", Wide("\xC3\xA9t\xC3\xA9"), u"\u00e9t\u00e9"},  // UTF-8 is decoded
      {"%s", Wide("\xE9t\xE9"), u"\u00e9t\u00e9"},          // else byte by byte
      {"%s", Wide("\xF0\x9F\x98\x80"), u"\U0001F600"},
      {"%c", Wide('Z'), u"Z"},
      {"%d/%u", Wide(-7, 7u), u"-7/7"},
      {"%.8X", Wide(0xABu), u"000000AB"},
      {"%#.8x", Wide(0xABu), u"0x000000ab"},
      {"%-*S|", Wide(4, u"ab"), u"ab  |"},
      {"%ld", Wide(-1L), u"-1"},
      {"%%%S", Wide(u"x"), u"%x"},
  };
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.format);
    char16_t buffer[64];
    const int32_t written = c.call(buffer, 64, c.format);
    EXPECT_EQ(std::u16string(buffer), c.expected);
    // Wide returns count UTF-16 units, so a character stored as a surrogate pair counts 2.
    EXPECT_EQ(written, static_cast<int32_t>(c.expected.size()));
  }
}

TEST(FormatTest, WideBoundsKeepSurrogatePairsWhole) {
  char16_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // Size 3 leaves two units before the terminator. "a" plus the pair needs three, so the pair is
  // dropped whole rather than split, and 1 is returned.
  EXPECT_EQ(FormatWide(buffer, 3, "%S", u"a\U0001F600"), 1);
  EXPECT_EQ(std::u16string(buffer), u"a");
  // Index 3 lies past the bound of 3, so it must keep its '#'.
  EXPECT_EQ(buffer[3], u'#');

  // Size 4 fits "a" and the whole pair in three units plus the terminator. "b" no longer fits and
  // is left out, so 3 is returned.
  EXPECT_EQ(FormatWide(buffer, 4, "%S", u"a\U0001F600b"), 3);
  EXPECT_EQ(std::u16string(buffer), u"a\U0001F600");

  // Size 1 is room for the terminator alone. Unlike size 0 in the narrow test, buffer[0] is
  // written here, as zero.
  EXPECT_EQ(FormatWide(buffer, 1, "%S", u"abc"), 0);
  EXPECT_EQ(buffer[0], u'\0');
}

}  // namespace
}  // namespace qx7host
