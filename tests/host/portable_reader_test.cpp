// The portable-text reader against damaged and hostile text: hand-written texts that it must
// accept or refuse with a given code, truncations and foreign bytes at every position of real
// output, and the bounds on records, strings, long records and tree size.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/host/portable_test_util.h"

namespace qx7test {
namespace {

using qx7host::kPortMalformed;
using qx7host::kPortOk;
using qx7host::kPortTooLarge;

// One hand-written input: the layout accessor to read it with, the text, and the exact status Read
// must return for it.
struct TextCase {
  const char* name;
  const StructureLayout& (*structure)();
  std::string text;
  int32_t expected;
};

// A valid ACL: owner alice, default mask 7f, two grants (records 2 and 3), no denials.
const std::string kACL = "QXP1;3;R1:1,alice,7f,2,3,2,0,0,0;R2:0,3,48,7f,1,Admin;R2:2,0,48,1,1,Guest;";
// A valid ACD: one role whose privilege set (record 3) is 5 and 9 granted, 7 denied.
const std::string kACD = "QXP1;3;R1:1,2,2,1;R3:0,0,0,0,0,0,0,0,3,Admin,,,;L4:1,3,5,9,7;";
// A valid FADS: one table named T1 with no ACL.
const std::string kFADS = "QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0,1;S:T1;";

// Replaces only the first occurrence of `from`. If `from` is absent, it records a non-fatal
// failure naming it and returns the text unchanged, so a stale pattern cannot quietly turn a
// refusal case into a copy of the valid text.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class PortableReaderTest : public ::testing::Test {
 protected:
  // Reads into a fresh root on the fixture heap. It also checks that a root comes back exactly
  // when the status is kPortOk, so every refusal is checked to leave no tree behind.
  int32_t ReadText(const StructureLayout& structure, const std::string& text) {
    void* root = nullptr;
    const int32_t rc = Read(structure, text, heap_.get(), &root);
    EXPECT_EQ(rc == kPortOk, root != nullptr);
    return rc;
  }
  void RunCases(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
      // The text is cut to 120 bytes so that traces stay readable for cases such as the
      // 100000-byte owner.
      SCOPED_TRACE(std::string(c.name) + ": " + c.text.substr(0, 120));
      EXPECT_EQ(ReadText(c.structure(), c.text), c.expected);
    }
  }
  // gtest builds a new fixture for each TEST_F, so each test gets its own heap, and the trees of
  // all its cases accumulate on it.
  HeapPtr heap_ = MakeHeap();
};

TEST_F(PortableReaderTest, AcceptsHandWrittenText) {
  // The 276-unit owner is accepted here while 277 units are refused in RefusesBadValues, which
  // pins the owner bound between the two. Escapes are four lowercase hex digits and must be
  // accepted even for characters that could appear literally; the escaped comma, semicolon and
  // percent must stay inside the name.
  RunCases({
      {"ACL", ACLStructure, kACL, kPortOk},
      {"ACD with a privilege set", ACDStructure, kACD, kPortOk},
      {"FADS", FADSStructure, kFADS, kPortOk},
      {"escapes of characters that could be literal", ACLStructure,
       Replace(kACL, "alice", "%0061lice%0020%002c%003b%0025"), kPortOk},
      {"an empty table name", FADSStructure, Replace(kFADS, "S:T1;", "S:;"), kPortOk},
      {"the longest owner", ACLStructure, Replace(kACL, "alice", std::string(276, 'o')), kPortOk},
      {"a privilege set without numbers", ACDStructure, Replace(kACD, "L4:1,3,5,9,7;", "L4:0,0,0;"), kPortOk},
  });
  void* root = nullptr;
  // The ACL is read again so the rebuilt tree can be inspected field by field.
  ASSERT_EQ(Read(ACLStructure(), kACL, heap_.get(), &root), kPortOk);
  const auto* acl = static_cast<ACLBody*>(root);
  EXPECT_EQ(std::u16string_view(acl->owner), u"alice");
  EXPECT_EQ(acl->default_role_mask, 0x7fu);
  ASSERT_EQ(acl->grants.count, 2u);
  // With exactly two grants, the first and last nodes must link straight to each other in both
  // directions.
  EXPECT_EQ(acl->grants.first->next, acl->grants.last);
  EXPECT_EQ(acl->grants.last->prev, acl->grants.first);
  EXPECT_EQ(std::u16string_view(acl->grants.last->entry.role), u"Guest");
  // Numbers in the text are hex, so the grant's value 48 is read as 72.
  EXPECT_EQ(acl->grants.first->entry.length, 72u);
  // The denials list has count 0 and no nodes, so its first pointer is null.
  EXPECT_EQ(acl->denials.first, nullptr);

  ASSERT_EQ(Read(ACDStructure(), kACD, heap_.get(), &root), kPortOk);
  const PrivilegeSet* set = static_cast<ACDContents*>(root)->roles.first->privileges;
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->denied_count, 1u);
  ASSERT_EQ(set->total_count, 3u);
  // Numbers keep the text's order, with the denied ones at the tail: 5 and 9 are granted, and 7 is
  // the single denied number counted by denied_count.
  EXPECT_EQ(set->Numbers()[0], 5u);
  EXPECT_EQ(set->Numbers()[1], 9u);
  EXPECT_EQ(set->Numbers()[2], 7u);
}

TEST_F(PortableReaderTest, RefusesMalformedFraming) {
  // Framing is the version marker, a record count and records that each end in ';'. Counts are
  // lowercase hex with no leading zero and at most eight digits, so "000000003" fails even though
  // its value is 3. A count of ffff is within the record bound but more than the text holds, which
  // makes it malformed. Only a count past the bound is reported as too large.
  RunCases({
      {"empty text", ACLStructure, "", kPortMalformed},
      {"another version", ACLStructure, Replace(kACL, "QXP1", "QXP2"), kPortMalformed},
      {"version in lower case", ACLStructure, Replace(kACL, "QXP1", "qxp1"), kPortMalformed},
      {"no records", ACLStructure, "QXP1;0;", kPortMalformed},
      {"count above the records", ACLStructure, Replace(kACL, ";3;", ";4;"), kPortMalformed},
      {"count below the records", ACLStructure, Replace(kACL, ";3;", ";2;"), kPortMalformed},
      {"count beyond what the text can hold", ACLStructure, Replace(kACL, ";3;", ";ffff;"), kPortMalformed},
      {"count beyond the record bound", ACLStructure, Replace(kACL, ";3;", ";100001;"), kPortTooLarge},
      {"count with a leading zero", ACLStructure, Replace(kACL, ";3;", ";03;"), kPortMalformed},
      {"count of nine digits", ACLStructure, Replace(kACL, ";3;", ";000000003;"), kPortMalformed},
      {"unknown record tag", ACLStructure, Replace(kACL, "R2:2", "X2:2"), kPortMalformed},
      {"missing final separator", ACLStructure, kACL.substr(0, kACL.size() - 1), kPortMalformed},
      {"bytes after the last record", ACLStructure, kACL + "R", kPortMalformed},
      {"a zero byte after the text", ACLStructure, kACL + std::string(1, '\0'), kPortMalformed},
  });
}

TEST_F(PortableReaderTest, RefusesBadKindsAndReferences) {
  // Record 1 is the root and must be of the structure's root kind. A pointer field must name an
  // existing fixed record of the expected kind. A string field must name an S record, and an L
  // record is allowed only where a long one belongs. Every record must be reachable from the root,
  // so an orphan string fails even with a correct count.
  RunCases({
      {"unknown kind", ACLStructure, Replace(kACL, "R2:2", "R4:2"), kPortMalformed},
      {"kind zero", ACLStructure, Replace(kACL, "R2:2", "R0:2"), kPortMalformed},
      {"root of another kind", ACLStructure, "QXP1;1;R3:48,7f,1,Admin;", kPortMalformed},
      {"FADS root of another kind", FADSStructure, "QXP1;1;R6:0,0,0,0,1;", kPortMalformed},
      {"reference beyond the records", ACLStructure, Replace(kACL, "7f,2,3,2", "7f,2,4,2"), kPortMalformed},
      {"pointer to a record of the wrong kind", ACLStructure,
       "QXP1;2;R1:1,alice,7f,2,2,1,0,0,0;R3:48,7f,1,Admin;", kPortMalformed},
      {"pointer to a string", ACLStructure, "QXP1;2;R1:1,alice,7f,2,2,1,0,0,0;S:Admin;", kPortMalformed},
      {"string field naming a fixed record", FADSStructure, Replace(kFADS, "R5:0,0,3", "R5:0,0,1"),
       kPortMalformed},
      {"record not reachable from the root", FADSStructure, Replace(kFADS, ";3;", ";4;") + "S:orphan;",
       kPortMalformed},
      {"long record named by a pointer field", ACDStructure, Replace(kACD, "R1:1,2,2,1", "R1:1,3,3,1"),
       kPortMalformed},
      {"fixed record where a long one belongs", ACDStructure, Replace(kACD, "L4:1,3,5,9,7;", "R4:1,3,5;"),
       kPortMalformed},
      {"long record of a kind that never runs longer", ACDStructure,
       Replace(kACD, "R3:0,0,0,0,0,0,0,0,3", "L3:0,0,0,0,0,0,0,0,3"), kPortMalformed},
  });
}

TEST_F(PortableReaderTest, RefusesInconsistentLists) {
  // A list field is first, last and count. The count must equal the chain length, last must end
  // the chain, and each prev must mirror the next before it. The first node has no prev, a loop is
  // refused, and a node may sit in only one list. A count of ffffffff is malformed rather than too
  // large, because the count is matched against the chain.
  RunCases({
      {"count above the chain", ACLStructure, Replace(kACL, "7f,2,3,2", "7f,2,3,3"), kPortMalformed},
      {"count below the chain", ACLStructure, Replace(kACL, "7f,2,3,2", "7f,2,3,1"), kPortMalformed},
      {"count without nodes", ACLStructure, Replace(kACL, ",0,0,0;R2", ",0,0,1;R2"), kPortMalformed},
      {"first without a count", ACLStructure, Replace(kACL, "7f,2,3,2", "7f,2,3,0"), kPortMalformed},
      {"last is not the end of the chain", ACLStructure, Replace(kACL, "7f,2,3,2", "7f,2,2,2"),
       kPortMalformed},
      {"prev does not point back", ACLStructure, Replace(kACL, "R2:2,0,48", "R2:0,0,48"), kPortMalformed},
      {"first has a prev", ACLStructure, Replace(kACL, "R2:0,3,48", "R2:3,3,48"), kPortMalformed},
      {"chain loops", ACLStructure, Replace(kACL, "R2:2,0,48", "R2:2,2,48"), kPortMalformed},
      {"a node in two lists", ACLStructure, Replace(kACL, ",0,0,0;R2", ",2,3,2;R2"), kPortMalformed},
      {"a huge count", ACLStructure, Replace(kACL, "7f,2,3,2", "7f,2,3,ffffffff"), kPortMalformed},
  });
}

TEST_F(PortableReaderTest, RefusesBadValues) {
  // A value that overflows a fixed field of the tree, such as a 277-unit owner or a 20-digit
  // timestamp, is malformed. A string over kMaxStringUnits is reported as too large. Text must be
  // printable ASCII with lowercase four-digit escapes, and %0000 inside a string is refused. Each
  // record must carry exactly its kind's number of values.
  RunCases({
      {"owner filling the field", ACLStructure, Replace(kACL, "alice", std::string(277, 'o')),
       kPortMalformed},
      {"absurdly long owner", ACLStructure, Replace(kACL, "alice", std::string(100000, 'o')), kPortMalformed},
      {"timestamp filling the field", ACDStructure,
       Replace(kACD, "Admin,,,", "Admin,,," + std::string(20, '9')), kPortMalformed},
      {"non-ASCII byte", ACLStructure,
       Replace(kACL, "alice",
               "al\xc3\xa9"
               "ce"),
       kPortMalformed},
      {"control character", ACLStructure, Replace(kACL, "alice", "al\tice"), kPortMalformed},
      {"escape with a non-hex digit", ACLStructure, Replace(kACL, "alice", "%00zz"), kPortMalformed},
      {"escape in upper case", ACLStructure, Replace(kACL, "alice", "%00E9"), kPortMalformed},
      {"wide escape of two digits", ACLStructure, Replace(kACL, "alice", "%61"), kPortMalformed},
      {"escape cut by the end", ACLStructure, "QXP1;1;R1:1,%00", kPortMalformed},
      {"number of nine digits", ACLStructure, Replace(kACL, ",7f,", ",1000000007f,"), kPortMalformed},
      {"number in upper case", ACLStructure, Replace(kACL, ",7f,", ",7F,"), kPortMalformed},
      {"number with a leading zero", ACLStructure, Replace(kACL, ",7f,", ",07f,"), kPortMalformed},
      {"empty number", ACLStructure, Replace(kACL, ",7f,", ",,"), kPortMalformed},
      {"negative number", ACLStructure, Replace(kACL, ",7f,", ",-1,"), kPortMalformed},
      {"character above ff", ACLStructure, Replace(kACL, "R1:1,", "R1:100,"), kPortMalformed},
      {"a value missing", ACLStructure, Replace(kACL, ",0,0,0;", ",0,0;"), kPortMalformed},
      {"a value too many", ACLStructure, Replace(kACL, ",0,0,0;", ",0,0,0,0;"), kPortMalformed},
      {"zero unit inside a string", FADSStructure, Replace(kFADS, "S:T1;", "S:T%00001;"), kPortMalformed},
      {"string beyond its bound", FADSStructure,
       Replace(kFADS, "S:T1;", "S:" + std::string(qx7host::portable::kMaxStringUnits + 1, 'n') + ";"),
       kPortTooLarge},
  });
}

TEST_F(PortableReaderTest, RefusesBadLongRecords) {
  // A long record is denied count, total count, then the numbers. A total above the bound is too
  // large even when only one number follows, so the bound is checked before the numbers are
  // matched. Unlike a list count, ffffffff here is too large.
  RunCases({
      {"count beyond the bound", ACDStructure, Replace(kACD, "L4:1,3,5,9,7;", "L4:0,10001,5;"),
       kPortTooLarge},
      {"huge count", ACDStructure, Replace(kACD, "L4:1,3,5,9,7;", "L4:0,ffffffff,5;"), kPortTooLarge},
      {"denied above the count", ACDStructure, Replace(kACD, "L4:1,3,", "L4:4,3,"), kPortMalformed},
      {"fewer numbers than the count", ACDStructure, Replace(kACD, "5,9,7;", "5,9;"), kPortMalformed},
      {"more numbers than the count", ACDStructure, Replace(kACD, "5,9,7;", "5,9,7,8;"), kPortMalformed},
  });
}

TEST_F(PortableReaderTest, RefusesEveryTruncationOfRealText) {
  HeapPtr source = MakeHeap();
  const Written written = Write(FADSStructure(), SampleFADS(source.get(), 3, 2), source.get());
  ASSERT_EQ(written.rc, kPortOk);
  // The full text must read first, so that every failure below comes from the cut and not from the
  // sample.
  ASSERT_EQ(ReadText(FADSStructure(), written.text), kPortOk);
  // The loop runs over every strict prefix, from the empty text up to the text missing only its
  // final ';'.
  for (std::size_t length = 0; length < written.text.size(); ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    EXPECT_EQ(ReadText(FADSStructure(), written.text.substr(0, length)), kPortMalformed);
  }
}

TEST_F(PortableReaderTest, RefusesForeignBytesAtEveryPosition) {
  HeapPtr source = MakeHeap();
  const Written written = Write(ACDStructure(), SampleACD(source.get(), 2, 1, 1), source.get());
  ASSERT_EQ(written.rc, kPortOk);
  // The writer's text is printable ASCII only. A byte above 7f, a newline or a zero byte put in
  // any position, including inside a name, must therefore be refused.
  for (const char foreign : {'\x80', '\xff', '\n', '\0'}) {
    for (std::size_t at = 0; at < written.text.size(); ++at) {
      SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(foreign)) + " at " +
                   std::to_string(at));
      std::string damaged = written.text;
      damaged[at] = foreign;
      EXPECT_EQ(ReadText(ACDStructure(), damaged), kPortMalformed);
    }
  }
}

TEST_F(PortableReaderTest, BoundsTheTreeSize) {
  // Mapping nodes of 1680 bytes in one list, each a dozen bytes of text: past the bound on tree
  // bytes long before the text ends.
  const uint32_t nodes = static_cast<uint32_t>(qx7host::portable::kMaxTreeBytes / 1680) + 10;
  // Formats numbers as lowercase hex with no leading zeros, the only number form the reader
  // accepts.
  auto hex = [](uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", value);
    return std::string(buffer);
  };
  // The count is nodes + 2, covering the root and the role. The role's list runs from record 3 to
  // record nodes + 2, with count nodes; for three nodes, that is records 3 to 5.
  std::string text = "QXP1;" + hex(nodes + 2) + ";R1:1,2,2,1;R3:0,0,3," + hex(nodes + 2) + "," + hex(nodes) +
                     ",0,0,0,0,Admin,,,;";
  for (uint32_t i = 0; i < nodes; ++i) {
    const uint32_t number = i + 3;
    // Node i is record i + 3. Its prev is the record before it, or 0 for the first node, and its
    // next is the record after it, or 0 for the last. For three nodes, record 3 has prev 0 and
    // next 4, and record 5 has prev 4 and next 0.
    text += "R2:" + hex(i == 0 ? 0 : number - 1) + "," + hex(i + 1 == nodes ? 0 : number + 1) + ",u,,,;";
  }
  EXPECT_EQ(ReadText(ACDStructure(), text), kPortTooLarge);

  // The same shape below the bound is read whole.
  HeapPtr source = MakeHeap();
  // 5000 principals written by the writer stay under the tree bound and must read back whole.
  const Written written = Write(ACDStructure(), SampleACD(source.get(), 1, 5000, 0), source.get());
  ASSERT_EQ(written.rc, kPortOk);
  EXPECT_EQ(ReadText(ACDStructure(), written.text), kPortOk);
}

}  // namespace
}  // namespace qx7test
