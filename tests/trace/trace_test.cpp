// The trace, as the host's sink received it: the token, ACD and ACL blocks, the lines of a traced
// access-mask computation and of a cache hit, the mask text, the header length, the two marks the
// trace changes when nothing is sent, and a host that has no block buffer to give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "access/access.h"
#include "component/lists.h"
#include "component/secchtbl.h"
#include "host/faults.h"
#include "tests/access/acl_steps.h"
#include "trace/secctrac.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;
using qx7host::TraceLine;

// The tag of the first line of each block. The expected vectors below show it opening a token, ACD
// or ACL block, and also on both the header line and the composite-mask line of an access-mask
// computation.
constexpr const char* kFirst = "SL05";
// The tag of every line after the first within a block.
constexpr const char* kNext = "NSEC_TRACELVL";

// One line as the host received it.
struct Sent {
  std::string tag;
  std::string text;
  // Defaulted equality lets whole vectors of sent lines be compared with EXPECT_EQ, and the stream
  // operator below lets gtest print a mismatching line as its tag followed by its quoted text.
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Sent& sent) {
  return os << sent.tag << " \"" << sent.text << "\"";
}

// An entry as an ACL list holds it.
qx7sec::ACERecord AceOf(uint32_t mask, uint8_t type, std::u16string_view role) {
  // Value-initialising the record zeroes every field not set below, so an entry built here for a
  // direct trace call carries only a length, mask, type and role.
  qx7sec::ACERecord record{};
  record.length = sizeof(SEC_ACEData);
  record.mask = mask;
  record.type = type;
  PutWide(record.role, role);
  return record;
}

// These are the operations that write the lines of an access-mask computation. Filtering on them
// drops the ACL and token blocks that the same evaluation also traces.
const std::vector<std::string> kMaskOperations = {"SecIntTraceAMInit", "SecIntTraceACE", "SecIntTraceAM"};

class TraceTest : public ACLTest {
 protected:
  // The lines of the trace blocks (level traces from the trace unit), in order; only those of
  // `operations` when any are named.
  std::vector<Sent> Blocks(const std::vector<std::string>& operations = {}) {
    // Keeps only level traces whose source is the trace unit, in the order the host received them.
    // An empty `operations` keeps every such line, and a non-empty one keeps only lines from the
    // named operations.
    std::vector<Sent> sent;
    for (const TraceLine& line : trace_.Lines()) {
      if (line.kind != TraceLine::Kind::kLevel || line.source != "SECCTRAC.c") continue;
      if (!operations.empty() &&
          std::find(operations.begin(), operations.end(), line.operation) == operations.end())
        continue;
      sent.push_back({line.tag, line.text});
    }
    return sent;
  }
  TokenData* Data(SEC_Token token) {
    // Validates the handle as a token and hands back its data, so a test can read and check
    // `trace_pending` before and after a trace call.
    void* data = nullptr;
    EXPECT_EQ(SecIntValidateHandle(thread_block(), process_block(), SEC_HANDLE_TOKEN, token, nullptr, &data),
              0);
    return static_cast<TokenData*>(data);
  }
  SEC_AccessMask Evaluate(SEC_Token token, char type, const char16_t* prefix, const char16_t* name) {
    // The mask is preset to a non-zero value, so a call that returns without writing it cannot
    // pass for a computed mask of zero.
    SEC_AccessMask mask = 0xDEAD;
    EXPECT_EQ(GetAccessMask(token, type, prefix, name, &mask), 0) << "SecGetAccessMask";
    return mask;
  }
  // The ledger of Payroll: grants Clerk Rd Up and Boss Ex, denies Auditor Up and Boss De; owned by
  // DOM\owner, who holds no role. Access security is on.
  void MakeLedger() {
    MakePayrollACD();
    // The braces give the grant entries, then the deny entries, then a default role mask of 0. The
    // traced evaluation shows that 0 as "No permissions allowed by default role access mask".
    ASSERT_EQ(CreateACL(admin_, 'X', u"PFX", u"ledger", u"Payroll", u"DOM\\owner",
                        {{{u"Clerk", SEC_ACCESS_READ | SEC_ACCESS_UPDATE}, {u"Boss", SEC_ACCESS_EXECUTE}},
                         {{u"Auditor", SEC_ACCESS_UPDATE}, {u"Boss", SEC_ACCESS_DELETE}},
                         0}),
              1);
    // Masks mean something only while access security is on.
    SetSwitches(/*access=*/true, /*privilege=*/false);
  }
  static std::string Padded(std::string text, std::size_t width) {
    // Pads the text with spaces up to `width` and leaves longer text as it is. For example,
    // "Clerk" padded to 30 gains 25 spaces, so " via" starts in the same column on every role line
    // of a token block.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
  }
};

// ---- Tokens ----

TEST_F(TraceTest, TokenWithTwoGroupsAndNoEvaluatedACD) {
  const std::vector<Sent> expected = {{kFirst, "User list"},
                                      {kNext, "  DOM\\pat (Principal)"},
                                      {kNext, "  GRP\\one"},
                                      {kNext, "  GRP\\two"},
                                      {kNext, "Empty ACDs list"}};
  // With no trace flags the token is created untraced, so it stays pending (1) until a trace call
  // handles it.
  host().SetTraceFlags(0);
  const SEC_Token token = CreateToken(u"DOM\\pat", {u"GRP\\one", u"GRP\\two"});
  EXPECT_EQ(Data(token)->trace_pending, 1u);

  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  EXPECT_EQ(SecIntTraceToken(thread_block(), process_block(), token), 0);
  EXPECT_EQ(Blocks(), expected);
  for (const TraceLine& line : trace_.Lines()) {
    SCOPED_TRACE(line.text);
    EXPECT_EQ(line.operation, "SecIntTraceToken");
    EXPECT_EQ(line.component, 23);
    // These lines are short, so the length the host is told equals the text length. Only header
    // lines are held to 100, as the lengths test shows.
    EXPECT_EQ(line.buffer_length, line.text.size());
    EXPECT_TRUE(line.sending_bit) << "bit 10 of the word at 636 is set while a line is sent";
  }
  // Checks that bit 0x400 of `trace_sending` is clear once the call returns, so the bit is set
  // only while a line is being sent.
  EXPECT_EQ(thread_block()->trace_sending & 0x400u, 0u) << "and cleared afterwards";
  EXPECT_EQ(Data(token)->trace_pending, 0u);

  // Printed once: nothing changed since.
  trace_.Clear();
  // The first trace call cleared `trace_pending`, so a second call sends nothing.
  EXPECT_EQ(SecIntTraceToken(thread_block(), process_block(), token), 0);
  EXPECT_EQ(trace_.Count(), 0u);

  // A token created under the detail trace prints itself.
  trace_.Clear();
  const SEC_Token traced = CreateToken(u"DOM\\pat", {u"GRP\\one", u"GRP\\two"});
  EXPECT_EQ(Blocks({"SecIntTraceToken"}), expected);
  EXPECT_EQ(Data(traced)->trace_pending, 0u);
  // Every trace buffer the host handed out during the test has been given back.
  EXPECT_EQ(host().LiveTraceBufferCount(), 0);
}

TEST_F(TraceTest, TokenListsTheRolesOfEachEvaluatedACD) {
  MakePayrollACD();
  const SEC_Handle sales = CreateACD(u"Sales");
  ASSERT_EQ(CloseHandle(sales), 0);
  host().SetTraceFlags(0);
  const SEC_Token token = CreateToken(u"DOM\\clerk", {u"GRP\\audit"});
  ACDEntry* entry = nullptr;
  // Evaluates the token's roles in each ACD, so the token block gains one role list per ACD. Sales
  // has no roles, so its list prints as "Empty Role list".
  ASSERT_EQ(SecIntFindACDs(token, u"Payroll", &entry), 0);
  ASSERT_EQ(SecIntFindACDs(token, u"Sales", &entry), 0);

  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  EXPECT_EQ(SecIntTraceToken(thread_block(), process_block(), token), 0);
  const std::vector<Sent> expected = {
      {kFirst, "User list"},
      {kNext, "  DOM\\clerk (Principal)"},
      {kNext, "  GRP\\audit"},
      {kNext, "Role list for ACD Payroll"},
      {kNext, "  " + Padded("Auditor", 30) + " via GRP\\audit"},
      {kNext, "  " + Padded("Clerk", 30) + " via DOM\\clerk"},
      {kNext, "Role list for ACD Sales"},
      {kNext, "Empty Role list"},
  };
  EXPECT_EQ(Blocks(), expected);

  // A failed validation is the only failure a trace operation reports.
  host().ClearReports();
  // The privileged token does not validate as a token handle, so the call fails and is reported.
  // Every other trace call in these tests returns 0.
  EXPECT_EQ(SecIntTraceToken(thread_block(), process_block(), SEC_PRIVILEGED_TOKEN), SECERR_INVALID_HANDLE);
  ExpectReport("SecIntTraceToken", 4, SECERR_INVALID_HANDLE, "Access Token validation failed");
}

// ---- ACDs and ACLs ----

TEST_F(TraceTest, FreshACDOpenedByNameShowsItsCreatorsRole) {
  ASSERT_EQ(CloseHandle(CreateACD(u"Sales")), 0);
  // The stored record is read back because its update timestamp and UpdatedBy both appear in the
  // ACD header line that is expected below.
  SEC_ACDData stored = ACDRecord(u"Sales");
  ASSERT_EQ(GetACD(admin_, &stored), 0);

  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  const SEC_Handle opened = OpenNamedACD(u"Sales");
  const std::vector<Sent> expected = {
      {kFirst, "ACD  - Sales " + std::string(stored.UpdateTimestamp) + " " + Narrow(stored.UpdatedBy) +
                   " made by a test"},
      {kNext, "Role - Zelto Administrator"},
      {kNext, "  Principal list"},
      {kNext, "    DOM\\admin"},
      {kNext, "  Empty Group list"},
  };
  EXPECT_EQ(Blocks({"SecIntTraceACD"}), expected);
  ASSERT_EQ(CloseHandle(opened), 0);

  // A new ACD (no name given) is not traced, nor a named open with bit 4 clear.
  trace_.Clear();
  SEC_Handle fresh = 0;
  // A null name opens a new ACD. Together with the named open made under flags 0, this checks that
  // neither sends a block.
  ASSERT_EQ(OpenACD(admin_, nullptr, &fresh), 0);
  ASSERT_EQ(CloseHandle(fresh), 0);
  host().SetTraceFlags(0);
  ASSERT_EQ(CloseHandle(OpenNamedACD(u"Sales")), 0);
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(TraceTest, RolesWithGroupsAndAnACDWithoutRoles) {
  MakePayrollACD();
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  ASSERT_EQ(CloseHandle(OpenNamedACD(u"Payroll")), 0);
  const std::vector<Sent> lines = Blocks({"SecIntTraceACD"});
  const auto auditor = std::find(lines.begin(), lines.end(), Sent{kNext, "Role - Auditor"});
  ASSERT_NE(auditor, lines.end());
  // Makes sure the four lines compared after "Role - Auditor" exist before the slice is built.
  ASSERT_GE(lines.end() - auditor, 5);
  const std::vector<Sent> expected = {{kNext, "Role - Auditor"},
                                      {kNext, "  Empty Principal list"},
                                      {kNext, "  Group list"},
                                      {kNext, "    GRP\\audit"}};
  EXPECT_EQ(std::vector<Sent>(auditor, auditor + 4), expected);

  // A hand-built ACD handle with empty contents. With an empty description the header ends in a
  // space after UpdatedBy, and an ACD without roles prints "Empty Role list".
  ACDContents empty{};
  ACDHandleData acd{};
  acd.content = &empty;
  PutWide(acd.copy.Name, u"Bare");
  std::strcpy(acd.copy.UpdateTimestamp, "2024-01-02-03.04.05");
  PutWide(acd.copy.UpdatedBy, u"DOM\\admin");
  trace_.Clear();
  EXPECT_EQ(SecIntTraceACD(thread_block(), process_block(), &acd), 0);
  EXPECT_EQ(Blocks(), (std::vector<Sent>{{kFirst, "ACD  - Bare 2024-01-02-03.04.05 DOM\\admin "},
                                         {kNext, "Empty Role list"}}));
}

TEST_F(TraceTest, AnOpenedACLShowsItsMasksDenialsFirst) {
  MakeLedger();
  // The administrator holds no right on the ledger's ACL; these reads are the component's own.
  SEC_ACLData stored = ACLRecord('X', u"PFX", u"ledger");
  ASSERT_EQ(GetACL(SEC_PRIVILEGED_TOKEN, &stored), 0);
  SEC_ACLData request = ACLRecord('X', u"PFX", u"ledger");
  const SEC_Handle handle = OpenStoredACL(SEC_PRIVILEGED_TOKEN, &request);
  // The grant and deny entries are read in the order the ACL keeps them. The expected lines are
  // then built from that order instead of being fixed in the test.
  const auto [grants, denials] = Entries(handle);
  ASSERT_EQ(CloseHandle(handle), 0);

  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  request = ACLRecord('X', u"PFX", u"ledger");
  ASSERT_EQ(CloseHandle(OpenStoredACL(SEC_PRIVILEGED_TOKEN, &request)), 0);

  // The entries come in the order the ACL keeps them.
  const std::map<std::u16string, std::string> kGrantLines = {
      {u"Clerk", "Rd Up                allowed by role Clerk"},
      {u"Boss", "         Ex          allowed by role Boss"}};
  const std::map<std::u16string, std::string> kDenialLines = {
      {u"Auditor", "   Up                denied  by role Auditor"},
      {u"Boss", "      De             denied  by role Boss"}};
  std::vector<Sent> expected = {
      {kFirst, "ACL for type=X PFX.ledger Owner=DOM\\owner " + std::string(stored.UpdateTimestamp) + " " +
                   Narrow(stored.UpdatedBy) + " "},
      {kNext, "No permissions allowed by default mask"}};
  ASSERT_EQ(denials.size(), 2u);
  ASSERT_EQ(grants.size(), 2u);
  // The block lists every deny entry before any grant entry. Each line is looked up by its role:
  // for example, Auditor's deny entry is Up, so the letters field holds only "Up", in its slot.
  for (const Ace& ace : denials) expected.push_back({kNext, kDenialLines.at(ace.role)});
  for (const Ace& ace : grants) expected.push_back({kNext, kGrantLines.at(ace.role)});
  EXPECT_EQ(Blocks({"SecIntTraceACL"}), expected);
}

// The ACL descriptions of FADS tables and columns, whose ACLs are not stand-alone.
TEST_F(TraceTest, FADSACLsAreNamedByTableAndColumn) {
  ACENode grant{};
  grant.entry = AceOf(SEC_ACCESS_UPDATE, SEC_ACE_GRANT, u"Clerk");
  ACENode denial{};
  denial.entry = AceOf(SEC_ACCESS_DELETE, SEC_ACE_DENY, u"Boss");
  ACLBody body{};
  body.default_role_mask = SEC_ACCESS_READ;
  // The body holds one grant (Clerk Up), one deny entry (Boss De) and a default role mask of Rd.
  // The trace prints the default mask first, then the denial, then the grant.
  SecIntLLInsertBefore(&body.grants, &grant, static_cast<ACENode*>(nullptr));
  SecIntLLInsertBefore(&body.denials, &denial, static_cast<ACENode*>(nullptr));

  const struct {
    uint8_t sub_kind;
    const char16_t* first;
    const char16_t* second;
    const char* acl_header;
    const char* evaluation_header;
  } cases[] = {
      {kACLOfTable, u"ORDERS", u"", "ACL for table ORDERS.", "Using ACL of table ORDERS."},
      {kACLOfColumn, u"ORDERS", u"PRICE", "ACL for column ORDERS.PRICE", "Using ACL of column ORDERS.PRICE"},
      {kACLOfTable, u"default", nullptr, "ACL for table default.", "Using ACL of table default."},
  };
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acl_header);
    const FADSACLTrace acl{c.sub_kind, c.first, c.second, &body};
    trace_.Clear();
    EXPECT_EQ(SecIntTraceACL(thread_block(), process_block(), &acl), 0);
    const std::vector<Sent> expected = {{kFirst, c.acl_header},
                                        {kNext, "Rd                   allowed by default mask"},
                                        {kNext, "      De             denied  by role Boss"},
                                        {kNext, "   Up                allowed by role Clerk"}};
    EXPECT_EQ(Blocks(), expected);

    trace_.Clear();
    char* buffer = nullptr;
    char* position = nullptr;
    EXPECT_EQ(SecIntTraceAMInit(thread_block(), process_block(), &acl, &buffer, &position), 0);
    // The composite mask Rd is passed straight in. No entry was traced between the two calls, so
    // only the header and the composite line are sent, and both carry the first-line tag.
    EXPECT_EQ(SecIntTraceAM(thread_block(), process_block(), SEC_ACCESS_READ, buffer, position), 0);
    EXPECT_EQ(Blocks(), (std::vector<Sent>{{kFirst, c.evaluation_header},
                                           {kFirst, "Rd                   allowed by composite mask"}}));
  }
  EXPECT_EQ(host().LiveTraceBufferCount(), 0);
}

// ---- The mask text ----

// The operation under test is SecIntTraslateMask; the suite is named for what it does.
class TranslateMaskTest : public ComponentTest {
 protected:
  TranslateMaskTest() : ComponentTest({.linked = true}) {}
};

TEST_F(TranslateMaskTest, LettersVerdictAndSource) {
  const struct {
    uint32_t mask;
    uint8_t allowed;
    const char16_t* source;
    uint32_t role;
    const char* text;
  } cases[] = {
      {0x7F, 1, u"owner", 0, "Rd Up De Ex AR AU AD allowed by owner"},
      {0x05, 0, u"Boss", 1, "Rd    De             denied  by role Boss"},
      // Only 1 allows; any non-zero role flag names a role.
      {0x05, 2, u"Boss", 7, "Rd    De             denied  by role Boss"},
      {0x40, 1, u"cached mask", 0, "                  AD allowed by cached mask"},
      {0x00, 1, u"owner", 0, "No permissions allowed by owner"},
      {0x00, 0, u"Clerk", 1, "No permissions allowed by role Clerk"},
      {0x00, 1, nullptr, 0, "No permissions allowed by "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char place[128];
    std::memset(place, '#', sizeof place);
    // The return value is the length of the text written, not counting its terminator. Filling the
    // buffer with '#' beforehand means EXPECT_STREQ also catches a missing terminator.
    EXPECT_EQ(SecIntTraslateMask(place, sizeof place, c.mask, c.allowed, c.source, c.role),
              static_cast<int32_t>(std::strlen(c.text)));
    EXPECT_STREQ(place, c.text);
  }
  // The letter field is 20 characters whatever the mask.
  char place[128];
  // 0x01 gives "Rd" padded to 20 characters, so " allowed" starts at offset 20.
  SecIntTraslateMask(place, sizeof place, 0x01, 1, u"x", 0);
  EXPECT_EQ(std::string(place).find(" allowed"), 20u);

  // It never writes past the place it is given.
  char small[12];
  std::memset(small, '#', sizeof small);
  // Told the buffer holds 8 bytes, the function truncates the text and terminates it within those
  // bytes. The '#' bytes from offset 8 onward are left as they were.
  const int32_t length = SecIntTraslateMask(small, 8, 0x7F, 1, u"owner", 0);
  EXPECT_LT(length, 8);
  EXPECT_EQ(std::strlen(small), static_cast<std::size_t>(length));
  EXPECT_EQ(std::string(small + 8, small + 12), "####");
}

// ---- Lengths ----

TEST_F(TraceTest, HeaderLinesGoOutWholeWithLengthAtMost100) {
  const std::u16string long_name(30, u'N');
  const std::u16string long_by(60, u'B');
  const std::u16string long_description(40, u'D');
  const std::u16string long_principal = u"DOM\\" + std::u16string(120, u'p');
  host().SetTraceFlags(0);
  // The principal's line in the token block is "  " (2 characters) plus the 124-character name
  // plus " (Principal)" (12 characters), which gives 138 characters.
  const SEC_Token long_token = CreateToken(long_principal.c_str());

  auto acd_trace = [&](std::u16string_view name, std::u16string_view by, std::u16string_view description) {
    ACDContents content{};
    ACDHandleData acd{};
    acd.content = &content;
    PutWide(acd.copy.Name, name);
    std::strcpy(acd.copy.UpdateTimestamp, "2024-01-02-03.04.05");
    PutWide(acd.copy.UpdatedBy, by);
    PutWide(acd.copy.Description, description);
    return SecIntTraceACD(thread_block(), process_block(), &acd);
  };
  ACLBody body{};
  ACLHandleData acl{};
  acl.body = &body;
  acl.copy.ObjectType = 'X';
  PutWide(acl.copy.Prefix, u"PFX");
  PutWide(acl.copy.Name, std::u16string(150, u'o'));

  const struct {
    const char* what;
    std::function<SEC_RC()> trace;
    std::size_t text_length;
    std::size_t buffer_length;
  } cases[] = {
      {"a long ACD header", [&] { return acd_trace(long_name, long_by, long_description); }, 159, 100},
      {"a short ACD header", [&] { return acd_trace(u"A", u"B", u""); }, 31, 31},
      {"a long ACL header", [&] { return SecIntTraceACL(thread_block(), process_block(), &acl); }, 179, 100},
      // Only header lines are held to 100.
      {"a long principal in the token",
       [&] { return SecIntTraceToken(thread_block(), process_block(), long_token); }, 2 + 124 + 12,
       2 + 124 + 12},
  };
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trace_.Clear();
    ASSERT_EQ(c.trace(), 0);
    const std::vector<TraceLine> lines = trace_.Lines();
    // Each case's line is picked out by its text length, which no other line of that trace has.
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const TraceLine& l) { return l.text.size() == c.text_length; });
    ASSERT_NE(line, lines.end());
    EXPECT_EQ(line->buffer_length, c.buffer_length);
  }
}

// ---- Without bit 4 ----

TEST_F(TraceTest, WithoutBit4NothingIsSentButTheMarksChange) {
  host().SetTraceFlags(0);
  const SEC_Token token = CreateToken(u"DOM\\quiet");
  ASSERT_EQ(Data(token)->trace_pending, 1u);
  trace_.Clear();

  // Even without the detail flag, a trace call clears the token's pending mark.
  EXPECT_EQ(SecIntTraceToken(thread_block(), process_block(), token), 0);
  EXPECT_EQ(Data(token)->trace_pending, 0u);

  ACLHandleData acl{};
  acl.copy.ObjectType = 'X';
  PutWide(acl.copy.Prefix, u"PFX");
  PutWide(acl.copy.Name, u"doc");
  char* buffer = nullptr;
  char* position = nullptr;
  EXPECT_EQ(SecIntTraceAMInit(thread_block(), process_block(), &acl, &buffer, &position), 0);
  ASSERT_NE(buffer, nullptr) << "the block is written even when it is not sent";
  // The test expects an empty string at the start of the buffer and a write position just past
  // that terminator.
  EXPECT_EQ(position, buffer + 1);
  EXPECT_EQ(buffer[0], '\0');

  qx7sec::ACERecord pseudo = AceOf(0x70, 0, u"owner");
  qx7sec::ACERecord denial = AceOf(SEC_ACCESS_UPDATE, SEC_ACE_DENY, u"Boss");
  EXPECT_EQ(SecIntTraceACE(thread_block(), process_block(), &pseudo, buffer, &position), 0);
  EXPECT_EQ(SecIntTraceACE(thread_block(), process_block(), &denial, buffer, &position), 0);
  // Tracing the entry rewrote its type 0 to SEC_ACE_GRANT. The deny entry keeps its type.
  EXPECT_EQ(pseudo.type, SEC_ACE_GRANT);
  EXPECT_EQ(denial.type, SEC_ACE_DENY);
  // Passing the final mask completes the computation. With nothing sent, the buffer from
  // SecIntTraceAMInit is still released, as the live buffer count of 0 shows.
  EXPECT_EQ(SecIntTraceAM(thread_block(), process_block(), 0x71, buffer, position), 0);
  EXPECT_EQ(trace_.Count(), 0u);
  EXPECT_EQ(host().LiveTraceBufferCount(), 0);

  // Without a write position an entry is left as it is.
  qx7sec::ACERecord untouched = AceOf(SEC_ACCESS_ACL_READ, 0, u"template ACL");
  EXPECT_EQ(SecIntTraceACE(thread_block(), process_block(), &untouched, nullptr, nullptr), 0);
  EXPECT_EQ(untouched.type, 0);
}

// ---- A traced evaluation ----

TEST_F(TraceTest, ATracedEvaluationShowsEveryEntryUsed) {
  MakeLedger();
  ASSERT_EQ(
      CreateACL(admin_, '=', u"S_QRX_DFLT", u"(Default)", u"Payroll", kAdmin, {{{u"Clerk", 0x7F}}, {}, 0x7F}),
      1);
  const struct {
    const char* rule;
    const char16_t* principal;
    std::vector<const char16_t*> groups;
    char type;
    const char16_t* prefix;
    const char16_t* name;
    SEC_AccessMask mask;
    std::vector<Sent> lines;
  } cases[] = {
      {"a role's grant and a group's deny",
       u"DOM\\clerk",
       {u"GRP\\audit"},
       'X',
       u"PFX",
       u"ledger",
       SEC_ACCESS_READ,
       {{kFirst, "Using ACL of type=X PFX.ledger"},
        {kNext, "   Up                denied  by role Auditor"},
        {kNext, "Rd Up                allowed by role Clerk"},
        {kFirst, "Rd                   allowed by composite mask"}}},
      {"the owner, who holds no role",
       u"DOM\\owner",
       {},
       'X',
       u"PFX",
       u"ledger",
       0x71,
       {{kFirst, "Using ACL of type=X PFX.ledger"},
        {kNext, "No permissions allowed by default role access mask"},
        {kNext, "            AR AU AD allowed by owner"},
        {kFirst, "Rd          AR AU AD allowed by composite mask"}}},
      {"the template ACL",
       u"DOM\\clerk",
       {},
       '=',
       u"S_QRX_DFLT",
       u"(Default)",
       SEC_ACCESS_ACL_READ,
       {{kFirst, "Using ACL of type== S_QRX_DFLT.(Default)"},
        {kNext, "            AR       allowed by template ACL"},
        {kFirst, "            AR       allowed by composite mask"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    host().SetTraceFlags(0);
    // The token is created untraced, so the evaluation itself traces it once the new ACD
    // evaluation has left it pending.
    const SEC_Token token = CreateToken(c.principal, c.groups);
    host().SetTraceFlags(SEC_TRACE_DETAIL);
    trace_.Clear();
    EXPECT_EQ(Evaluate(token, c.type, c.prefix, c.name), c.mask);
    EXPECT_EQ(Blocks(kMaskOperations), c.lines);
    // The ACL was traced as it was opened, and the token after its new evaluation.
    EXPECT_FALSE(Blocks({"SecIntTraceACL"}).empty());
    const std::vector<Sent> token_lines = Blocks({"SecIntTraceToken"});
    EXPECT_TRUE(std::find(token_lines.begin(), token_lines.end(), Sent{kNext, "Role list for ACD Payroll"}) !=
                token_lines.end());
    EXPECT_EQ(host().LiveTraceBufferCount(), 0);
  }
}

TEST_F(TraceTest, ACacheHitShowsTheCachedMask) {
  MakeLedger();
  host().SetTraceFlags(0);
  const SEC_Token token = CreateToken(u"DOM\\clerk", {u"GRP\\audit"});
  // This first evaluation runs untraced and fills the cache that the traced evaluation below hits.
  EXPECT_EQ(Evaluate(token, 'X', u"PFX", u"ledger"), SEC_ACCESS_READ);

  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  // A cache hit sends only two lines, both carrying the first-line tag: where the mask was found
  // and the cached mask.
  EXPECT_EQ(Evaluate(token, 'X', u"PFX", u"ledger"), SEC_ACCESS_READ);
  EXPECT_EQ(Blocks(), (std::vector<Sent>{{kFirst, "Object type=X PFX.ledger found in cache"},
                                         {kFirst, "Rd                   allowed by cached mask"}}));
}

TEST_F(TraceTest, AnEvaluationThatFailsReleasesItsBlock) {
  MakeLedger();
  host().SetTraceFlags(0);
  const SEC_Token token = CreateToken(u"DOM\\clerk");
  // Leave one handle: the ACL takes it, and the ACD that the token's roles need finds none.
  std::vector<SEC_Handle> filler;
  for (int k = 0; k < SEC_HANDLE_TABLE_SIZE && OpenHandles() < SEC_HANDLE_TABLE_SIZE - 1; ++k) {
    filler.push_back(OpenEmptyACL(admin_));
  }
  ASSERT_EQ(OpenHandles(), SEC_HANDLE_TABLE_SIZE - 1);

  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  SEC_AccessMask mask = 0;
  // The evaluation fails after its header line was written. The checks after the call show that
  // only that line was sent and that the block's buffer was still released.
  EXPECT_NE(GetAccessMask(token, 'X', u"PFX", u"ledger", &mask), 0);
  EXPECT_EQ(Blocks(kMaskOperations), (std::vector<Sent>{{kFirst, "Using ACL of type=X PFX.ledger"}}));
  EXPECT_EQ(host().LiveTraceBufferCount(), 0);
  for (const SEC_Handle handle : filler) CloseHandle(handle);
}

// ---- A host without block buffers ----

TEST_F(TraceTest, WithoutABufferNothingIsWrittenAndNothingChanges) {
  MakeLedger();
  const uint64_t level_traces = Faults::Calls(QX7_VEC_TRACE, TRC_SLOT_LEVEL);
  const uint64_t releases = Faults::Calls(QX7_VEC_MEMORY, MEM_SLOT_TRACE_BUFFER_RELEASE);
  Fault none;
  none.vector = QX7_VEC_MEMORY;
  none.slot = MEM_SLOT_TRACE_BUFFER_GET;
  // Armed for far more calls than the test makes, so every request for a trace buffer is refused.
  none.times = 1'000'000;
  Faults::Arm(none);
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  host().ClearReports();
  trace_.Clear();

  const SEC_Token token = CreateToken(u"DOM\\clerk", {u"GRP\\audit"});
  EXPECT_EQ(Data(token)->trace_pending, 0u) << "the token was traced, into nothing";
  // With no buffer to write into, the evaluation still returns the right mask, and the opens below
  // still succeed.
  EXPECT_EQ(Evaluate(token, 'X', u"PFX", u"ledger"), SEC_ACCESS_READ);
  ASSERT_EQ(CloseHandle(OpenNamedACD(u"Payroll")), 0);
  SEC_ACLData request = ACLRecord('X', u"PFX", u"ledger");
  ASSERT_EQ(CloseHandle(OpenStoredACL(SEC_PRIVILEGED_TOKEN, &request)), 0);
  EXPECT_EQ(Narrow(request.ACDName), "Payroll");

  EXPECT_GT(Faults::Calls(QX7_VEC_MEMORY, MEM_SLOT_TRACE_BUFFER_GET), 0u);
  EXPECT_TRUE(Blocks().empty());
  EXPECT_EQ(Faults::Calls(QX7_VEC_TRACE, TRC_SLOT_LEVEL), level_traces);
  // Since no buffer was ever handed out, no level trace was sent and nothing was released. The
  // counts taken before arming the fault are unchanged.
  EXPECT_EQ(Faults::Calls(QX7_VEC_MEMORY, MEM_SLOT_TRACE_BUFFER_RELEASE), releases);
  EXPECT_EQ(host().LiveTraceBufferCount(), 0);
  for (const qx7host::Report& report : host().Reports()) {
    SCOPED_TRACE(report.operation);
    EXPECT_EQ(report.outcome_class, 1u);
  }
}

}  // namespace
}  // namespace qx7sec::testing
