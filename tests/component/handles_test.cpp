// The handle table: allocation up to the 32nd entry, handle values and sequences, validation of
// stale and forged values, the heap rule, closing subtrees, SecCloseHandle, SecReset, the handle
// trace and the holders that close handles and free entries.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "component/frame.h"
#include "component/secchtbl.h"
#include "host/arena.h"
#include "host/faults.h"
#include "tests/fixture.h"
#include "trace/secctrac.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;
using qx7host::LiveHeapCount;

// The frame the holder tests run their bodies in: a gate take and no state test.
constexpr FrameOptions kPlain{"TestOperation", "TESTUNIT.c", Gate::kTake, StateTest::kSkip};

// Heap close calls counted by the fault layer; tests compare the count before and after an action.
uint64_t HeapCloses() { return Faults::Calls(QX7_VEC_MEMORY, MEM_SLOT_HEAP_CLOSE); }

// Each test starts from an empty table, and entries are filled lowest first, so the indices in the
// comments below follow from the order of the Alloc calls.
class HandleTableTest : public ComponentTest {
 protected:
  HandleTableTest() : ComponentTest({.linked = true}) {}
  // Entries still in use are freed here, before the host goes away; kind 0 marks a free entry, so
  // only used entries are passed to the free function.
  void TearDown() override {
    // Whatever a test left open goes, so that no heap outlives its test.
    if (process_block() != nullptr) {
      for (SECHandleEntry& entry : process_block()->handles) {
        if (entry.kind != 0) SecIntDeallocHandleTableEntry(thread_block(), process_block(), &entry);
      }
    }
    ComponentTest::TearDown();
  }

  // On failure the expectation fails but the test goes on; callers that need the entry check it
  // for null.
  SECHandleEntry* Alloc(uint8_t kind, int16_t parent = kNoParent) {
    SECHandleEntry* entry = nullptr;
    EXPECT_EQ(SecIntAllocHandleTableEntry(thread_block(), process_block(), kind, parent, &entry), 0);
    return entry;
  }
  // The entry's position, as a parent index.
  int16_t At(const SECHandleEntry* entry) { return static_cast<int16_t>(entry - process_block()->handles); }
  SEC_RC Validate(uint8_t kind, SEC_Handle handle, SECHandleEntry** entry = nullptr, void** data = nullptr) {
    return SecIntValidateHandle(thread_block(), process_block(), kind, handle, entry, data);
  }
  // The kind is taken from the value itself, so this only checks that the value still names a live
  // entry.
  bool Valid(SEC_Handle handle) { return Validate(HandleKind(handle), handle) == 0; }
  SEC_RC CloseHandle(SEC_Handle handle) { return Entry<SecCloseHandleFn>(SEC_SLOT_SecCloseHandle)(handle); }
  SEC_RC Reset() { return Entry<SecResetFn>(SEC_SLOT_SecReset)(); }
  std::vector<std::string> TextsWithTag(const std::string& tag) {
    std::vector<std::string> texts;
    for (const auto& line : trace_.LinesWithTag(tag)) texts.push_back(line.text);
    return texts;
  }
};

TEST_F(HandleTableTest, ThirtyTwoHandlesThenNoMore) {
  std::set<SEC_Handle> values;
  // All 32 entries come out in order, 0 to 31, and every value is distinct.
  for (int k = 0; k < SEC_HANDLE_TABLE_SIZE; ++k) {
    SECHandleEntry* entry = Alloc(SEC_HANDLE_TOKEN);
    ASSERT_NE(entry, nullptr) << "handle " << k;
    EXPECT_EQ(At(entry), k);
    values.insert(HandleValue(*entry));
  }
  EXPECT_EQ(values.size(), 32u);
  for (SEC_Handle value : values) EXPECT_TRUE(Valid(value)) << std::hex << value;

  host().ClearReports();
  // A full table must leave the output untouched, so the sentinel's address has to survive the
  // call.
  SECHandleEntry sentinel{};
  SECHandleEntry* entry = &sentinel;
  EXPECT_EQ(SecIntAllocHandleTableEntry(thread_block(), process_block(), SEC_HANDLE_ACD, kNoParent, &entry),
            SECERR_NO_HANDLE_AVAIL);
  EXPECT_EQ(entry, &sentinel);
  auto reports = host().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome_class, 2u);
  EXPECT_EQ(reports[0].code, SECERR_NO_HANDLE_AVAIL);
  EXPECT_EQ(reports[0].message, "No table handle available in Security Component");
  EXPECT_EQ(reports[0].operation, "SecIntAllocHandleTableEntry");
  EXPECT_EQ(reports[0].source, "SECCHTBL.c");

  // A freed entry is the next one handed out.
  ASSERT_EQ(SecIntDeallocHandleTableEntry(thread_block(), process_block(), &process_block()->handles[5]), 0);
  // The lowest free entry is handed out first, so entry 5 comes back while entries 0–4 and 6–31
  // stay taken.
  EXPECT_EQ(At(Alloc(SEC_HANDLE_ACD)), 5);
}

TEST_F(HandleTableTest, ValueIsKindSequenceAndIndex) {
  Alloc(SEC_HANDLE_TOKEN);
  Alloc(SEC_HANDLE_TOKEN);
  SECHandleEntry* acl = Alloc(SEC_HANDLE_ACL);
  ASSERT_NE(acl, nullptr);
  // Two tokens take entries 0 and 1, so the ACL has index 2 in the top 16 bits, sequence 1 in the
  // second byte and kind byte 03 at the bottom: 0x00020103.
  EXPECT_EQ(HandleValue(*acl), 0x00020103u);
  // The first four bytes of the entry are the value, little-endian.
  uint32_t word = 0;
  std::memcpy(&word, acl, sizeof word);
  EXPECT_EQ(word, 0x00020103u);
  EXPECT_EQ(acl->parent, kNoParent);
  EXPECT_EQ(acl->data, nullptr);
  // A fresh entry with no parent opens a heap of its own and has no data yet.
  EXPECT_NE(acl->heap, nullptr);
}

TEST_F(HandleTableTest, FreedAndReusedEntryInvalidatesTheOldValue) {
  SECHandleEntry* entry = Alloc(SEC_HANDLE_ACD);
  ASSERT_NE(entry, nullptr);
  int payload = 0;
  entry->data = &payload;
  const SEC_Handle old_value = HandleValue(*entry);
  const uint8_t old_sequence = entry->sequence;

  ASSERT_EQ(SecIntDeallocHandleTableEntry(thread_block(), process_block(), entry), 0);
  // Freeing clears every field except the sequence, so the next allocation of this entry can tell
  // its new value from the old one.
  EXPECT_EQ(entry->kind, 0);
  EXPECT_EQ(entry->sequence, old_sequence);  // kept when freed
  EXPECT_EQ(entry->index, 0);
  EXPECT_EQ(entry->parent, kNoParent);
  EXPECT_EQ(entry->data, nullptr);
  EXPECT_EQ(entry->heap, nullptr);
  EXPECT_FALSE(Valid(old_value));

  SECHandleEntry* reused = Alloc(SEC_HANDLE_ACD);
  ASSERT_EQ(reused, entry);
  const SEC_Handle new_value = HandleValue(*reused);
  // Reuse raises the sequence, the second byte, by one: 0x00000104 becomes 0x00000204.
  EXPECT_EQ(new_value, old_value + 0x100);
  reused->data = &payload;
  SECHandleEntry* found = nullptr;
  void* data = nullptr;
  // A valid value gives back both the entry and its data pointer.
  EXPECT_EQ(Validate(SEC_HANDLE_ACD, new_value, &found, &data), 0);
  EXPECT_EQ(found, reused);
  EXPECT_EQ(data, &payload);
  // The stale value still fails once the entry is back in use, because its sequence no longer
  // matches.
  EXPECT_FALSE(Valid(old_value));
}

TEST_F(HandleTableTest, SequenceWrapsModulo256) {
  SECHandleEntry* entry = nullptr;
  // Entry 0 is allocated 256 times and freed after each allocation but the last; the sequence runs
  // from 1 to 255 and then wraps to 0.
  for (int k = 0; k < 256; ++k) {
    entry = Alloc(SEC_HANDLE_ROLE);
    ASSERT_NE(entry, nullptr);
    if (k < 255) SecIntDeallocHandleTableEntry(thread_block(), process_block(), entry);
  }
  EXPECT_EQ(entry->sequence, 0);
  // Sequence 0, index 0 and kind 05 give a value of just 0x00000005.
  EXPECT_EQ(HandleValue(*entry), 0x00000005u);
  EXPECT_TRUE(Valid(0x00000005u));
  // 0x0000FF05 was the value of the 255th allocation.
  EXPECT_FALSE(Valid(0x0000FF05u));
}

TEST_F(HandleTableTest, InvalidValuesAreRefusedAndTraced) {
  SECHandleEntry* acl = Alloc(SEC_HANDLE_ACL);  // entry 0
  ASSERT_NE(acl, nullptr);
  const SEC_Handle good = HandleValue(*acl);
  // Entry 0 holds an ACL: index 0, sequence 1, kind 03.
  ASSERT_EQ(good, 0x00000103u);
  // Entry 1 used once and freed: kind 0, sequence 1, index 1.
  ASSERT_EQ(SecIntDeallocHandleTableEntry(thread_block(), process_block(), Alloc(SEC_HANDLE_ROLE)), 0);
  struct Case {
    const char* name;
    uint8_t kind;
    SEC_Handle handle;
    const char* trace;
  };
  // The top 16 bits are read as a signed index and checked against the 32 entries, so 0xFFFF and
  // 0x8000 count as negative; the freed and never-used cases carry the free entry's kind 0 and are
  // refused anyway.
  const Case cases[] = {
      {"index 32", SEC_HANDLE_ACL, 0x00200103u, "Invalid handle 0x00200103"},
      {"index above 32", SEC_HANDLE_ACL, 0x7FFF0103u, "Invalid handle 0x7fff0103"},
      {"negative index", SEC_HANDLE_ACL, 0xFFFF0103u, "Invalid handle 0xffff0103"},
      {"most negative index", SEC_HANDLE_ACL, 0x80000103u, "Invalid handle 0x80000103"},
      {"wrong sequence", SEC_HANDLE_ACL, 0x00000203u, "Invalid handle 0x00000203"},
      {"kind asked differs", SEC_HANDLE_ACD, good, "Invalid handle 0x00000103"},
      {"kind in the value differs", SEC_HANDLE_ACD, 0x00000104u, "Invalid handle 0x00000104"},
      {"freed entry", 0, 0x00010100u, "Invalid handle 0x00010100"},
      {"freed entry, its old kind", SEC_HANDLE_ROLE, 0x00010105u, "Invalid handle 0x00010105"},
      {"never used entry", 0, 0x00000000u | 0x00020000u, "Invalid handle 0x00020000"},
      {"zero", 0, 0, "Invalid handle 0x00000000"},
  };
  host().SetTraceFlags(SEC_TRACE_HANDLES);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().ClearReports();
    trace_.Clear();
    // The outputs hold known values so the test can see that a refusal writes neither of them.
    SECHandleEntry* entry = acl;
    void* data = &entry;
    EXPECT_EQ(Validate(c.kind, c.handle, &entry, &data), SECERR_INVALID_HANDLE);
    EXPECT_EQ(entry, acl);
    EXPECT_EQ(data, &entry);
    auto reports = host().Reports();
    ASSERT_EQ(reports.size(), 1u);
    // Each refusal is reported as class 3 with no message and traced as one SL06 line, with the
    // value in eight lowercase hex digits.
    EXPECT_EQ(reports[0].outcome_class, 3u);
    EXPECT_EQ(reports[0].message, "");
    EXPECT_EQ(TextsWithTag("SL06"), std::vector<std::string>{c.trace});
  }
  // Without the handle trace flag, a refusal writes no trace line.
  host().SetTraceFlags(0);
  trace_.Clear();
  EXPECT_EQ(Validate(SEC_HANDLE_ACL, 0x00200103u), SECERR_INVALID_HANDLE);
  EXPECT_EQ(trace_.Count(), 0u);
  // The refusals left the good value undisturbed.
  EXPECT_EQ(Validate(SEC_HANDLE_ACL, good), 0);
}

TEST_F(HandleTableTest, HeapRule) {
  SECHandleEntry* token = Alloc(SEC_HANDLE_TOKEN);
  // fads hangs under the token, acl_in_fads under fads, and acl_of_token under the token.
  SECHandleEntry* fads = Alloc(SEC_HANDLE_FADS, At(token));
  SECHandleEntry* acl_in_fads = Alloc(SEC_HANDLE_ACL, At(fads));
  SECHandleEntry* acl_of_token = Alloc(SEC_HANDLE_ACL, At(token));
  SECHandleEntry* alone = Alloc(SEC_HANDLE_ACD);
  ASSERT_NE(alone, nullptr);
  EXPECT_NE(fads->heap, token->heap);        // under a token: a heap of its own
  EXPECT_EQ(acl_in_fads->heap, fads->heap);  // under another object: the parent's heap
  // An ACL directly under a token also gets a heap of its own, like the FADS.
  EXPECT_NE(acl_of_token->heap, token->heap);
  EXPECT_NE(acl_of_token->heap, fads->heap);
  EXPECT_NE(alone->heap, nullptr);  // no parent: its own
  EXPECT_EQ(acl_in_fads->parent, At(fads));
  EXPECT_EQ(fads->parent, At(token));
}

TEST_F(HandleTableTest, ParentMustBeAnEntryInUse) {
  SECHandleEntry* token = Alloc(SEC_HANDLE_TOKEN);
  ASSERT_NE(token, nullptr);
  // Entry 1 is free, 32 is past the end of the table, and -2 names no entry; each is refused as an
  // invalid handle.
  for (int16_t parent : {int16_t{1}, int16_t{32}, int16_t{-2}}) {
    SCOPED_TRACE(parent);
    SECHandleEntry* entry = nullptr;
    EXPECT_EQ(SecIntAllocHandleTableEntry(thread_block(), process_block(), SEC_HANDLE_ACD, parent, &entry),
              SECERR_INVALID_HANDLE);
    EXPECT_EQ(entry, nullptr);
  }
  // The failed attempts took no entry.
  EXPECT_EQ(process_block()->handles[1].kind, 0);
}

TEST_F(HandleTableTest, HeapOpenFailureLeavesTheEntryFree) {
  const uint8_t sequence = process_block()->handles[0].sequence;
  // The heap open fails with host code 4801.
  Faults::Arm(Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_OPEN, 1, 4801});
  host().ClearReports();
  SECHandleEntry* entry = nullptr;
  EXPECT_EQ(SecIntAllocHandleTableEntry(thread_block(), process_block(), SEC_HANDLE_ACD, kNoParent, &entry),
            SECERR_HEAP_OPEN_FAILED);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(process_block()->handles[0].kind, 0);
  // The entry stays free with its sequence unchanged, so a failed allocation uses up no sequence
  // number.
  EXPECT_EQ(process_block()->handles[0].sequence, sequence);
  auto reports = host().Reports();
  // The heap open reports first; the allocation then reports class 4 naming it.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].operation, "SecIntHeapOpen");
  EXPECT_EQ(reports[1].operation, "SecIntAllocHandleTableEntry");
  EXPECT_EQ(reports[1].outcome_class, 4u);
  EXPECT_EQ(reports[1].message, "SecIntHeapOpen failed");
  EXPECT_EQ(thread_block()->error_host_code, 4801);
}

TEST_F(HandleTableTest, ClosingAParentClosesItsSubtreeAndEachHeapOnce) {
  SECHandleEntry* token = Alloc(SEC_HANDLE_TOKEN);               // 0
  SECHandleEntry* fads = Alloc(SEC_HANDLE_FADS, At(token));      // 1
  SECHandleEntry* acl = Alloc(SEC_HANDLE_ACL, At(fads));         // 2, the FADS's heap
  SECHandleEntry* acd = Alloc(SEC_HANDLE_ACD, At(token));        // 3
  SECHandleEntry* role = Alloc(SEC_HANDLE_ROLE, At(acd));        // 4, the ACD's heap
  SECHandleEntry* other = Alloc(SEC_HANDLE_TOKEN);               // 5
  SECHandleEntry* other_acd = Alloc(SEC_HANDLE_ACD, At(other));  // 6
  ASSERT_NE(other_acd, nullptr);
  const SEC_Handle token_value = HandleValue(*token), fads_value = HandleValue(*fads),
                   acl_value = HandleValue(*acl), acd_value = HandleValue(*acd),
                   role_value = HandleValue(*role), other_value = HandleValue(*other),
                   other_acd_value = HandleValue(*other_acd);

  // The FADS and the ACL inside it share one heap: closed once.
  uint64_t closes = HeapCloses();
  // The ACL inside the FADS shares the FADS's heap, so closing the FADS closes one heap and the
  // live count drops by one.
  long live = LiveHeapCount();
  EXPECT_EQ(CloseHandle(fads_value), 0);
  EXPECT_EQ(HeapCloses() - closes, 1u);
  EXPECT_EQ(LiveHeapCount(), live - 1);
  EXPECT_FALSE(Valid(fads_value));
  EXPECT_FALSE(Valid(acl_value));
  EXPECT_TRUE(Valid(token_value));
  EXPECT_TRUE(Valid(acd_value));

  // The token takes the ACD and its role along, depth first, each traced before its children.
  host().SetTraceFlags(SEC_TRACE_HANDLES);
  trace_.Clear();
  closes = HeapCloses();
  live = LiveHeapCount();
  // Closing the token frees entries 0, 3 and 4; the role borrows the ACD's heap, so only two heaps
  // close.
  EXPECT_EQ(CloseHandle(token_value), 0);
  EXPECT_EQ(HeapCloses() - closes, 2u);  // the ACD's and the token's
  EXPECT_EQ(LiveHeapCount(), live - 2);
  // Each value is index, sequence 1 and kind: the token at 0 is 0x00000101, the ACD at 3 is
  // 0x00030104 and the role at 4 is 0x00040105; the FADS and ACL were already gone.
  const std::vector<std::string> expected = {"TOKEN handle 0x00000101 deallocated",
                                             "ACD handle 0x00030104 deallocated",
                                             "ROLE handle 0x00040105 deallocated"};
  EXPECT_EQ(TextsWithTag("SL06"), expected);
  for (SEC_Handle value : {token_value, acd_value, role_value})
    EXPECT_FALSE(Valid(value)) << std::hex << value;
  // The second token and its ACD lie outside the closed subtree and stay valid.
  EXPECT_TRUE(Valid(other_value));
  EXPECT_TRUE(Valid(other_acd_value));
}

TEST_F(HandleTableTest, CloseHandleOfZeroSucceedsAndOfAStaleValueFails) {
  host().ClearReports();
  // Zero is accepted as no handle: the call succeeds and makes no report.
  EXPECT_EQ(CloseHandle(0), 0);
  EXPECT_TRUE(host().Reports().empty());

  SECHandleEntry* acd = Alloc(SEC_HANDLE_ACD);
  const SEC_Handle value = HandleValue(*acd);
  ASSERT_EQ(CloseHandle(value), 0);
  host().ClearReports();
  EXPECT_EQ(CloseHandle(value), SECERR_INVALID_HANDLE);
  auto reports = host().Reports();
  // Validation reports class 3, then SecCloseHandle reports class 4 with its own message.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].operation, "SecIntValidateHandle");
  EXPECT_EQ(reports[0].outcome_class, 3u);
  EXPECT_EQ(reports[1].operation, "SecCloseHandle");
  EXPECT_EQ(reports[1].outcome_class, 4u);
  EXPECT_EQ(reports[1].code, SECERR_INVALID_HANDLE);
  EXPECT_EQ(reports[1].message, "Security Handle validation failed");
}

TEST_F(HandleTableTest, HandleTraceWords) {
  struct Case {
    SEC_Handle handle;
    uint32_t allocated;
    const char* text;
  };
  // The low byte picks the word: 01 TOKEN, 02 FADS, 03 ACL, 04 ACD, 05 ROLE, and anything else
  // Unknown; any nonzero allocated flag, such as 7, reads as allocated.
  const Case cases[] = {
      {0x00020103u, 1, "ACL handle 0x00020103 allocated"},
      {0x00000104u, 0, "ACD handle 0x00000104 deallocated"},
      {0x001F0101u, 1, "TOKEN handle 0x001f0101 allocated"},
      {0x0001FF02u, 0, "FADS handle 0x0001ff02 deallocated"},
      {0x00030205u, 7, "ROLE handle 0x00030205 allocated"},
      {0x00030206u, 0, "Unknown handle 0x00030206 deallocated"},
      {0x00000000u, 1, "Unknown handle 0x00000000 allocated"},
  };
  host().SetTraceFlags(SEC_TRACE_HANDLES);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    trace_.Clear();
    EXPECT_EQ(SecIntTraceHandle(thread_block(), process_block(), c.handle, c.allocated), 0);
    auto lines = trace_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "SL06");
    EXPECT_EQ(lines[0].text, c.text);
    EXPECT_EQ(lines[0].operation, "SecIntTraceHandle");
    EXPECT_EQ(lines[0].source, "SECCTRAC.c");
  }
  // The detail flag is not the handle flag, so nothing is written.
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  EXPECT_EQ(SecIntTraceHandle(thread_block(), process_block(), 0x00020103u, 1), 0);
  EXPECT_EQ(trace_.Count(), 0u);
}

TEST_F(HandleTableTest, AllocationIsTracedUnderBit5) {
  Alloc(SEC_HANDLE_TOKEN);
  // These two allocations happen before the flag is set and leave no line.
  Alloc(SEC_HANDLE_TOKEN);
  host().SetTraceFlags(SEC_TRACE_HANDLES);
  trace_.Clear();
  Alloc(SEC_HANDLE_ACL);
  // Only the third allocation, at entry 2, is traced.
  EXPECT_EQ(TextsWithTag("SL06"), std::vector<std::string>{"ACL handle 0x00020103 allocated"});
}

class ResetTest : public HandleTableTest {
 protected:
  // Fills the state, its digits and the owner as a loaded state would, and sets internal_checks so
  // the test can see that Reset leaves it alone.
  void LoadState() {
    SECProcessBlock* process = process_block();
    const char16_t state[4] = {u'+', u'-', u'+', u'-'};
    std::memcpy(process->state, state, sizeof state);
    std::u16string_view digits = u"00001A2B00000000";
    digits.copy(process->state_digits, digits.size());
    std::u16string_view owner = u"DOM\\admin";
    owner.copy(process->owner, owner.size());
    process->internal_checks = 1;
  }
  // True when the state, its digits and the owner are all zero; internal_checks is not checked.
  bool StateCleared() {
    const SECProcessBlock* process = process_block();
    for (char16_t c : process->state)
      if (c != 0) return false;
    for (char16_t c : process->state_digits)
      if (c != 0) return false;
    for (char16_t c : process->owner)
      if (c != 0) return false;
    return true;
  }
};

TEST_F(ResetTest, KeepsTokensAndClosesEverythingElse) {
  SECHandleEntry* token = Alloc(SEC_HANDLE_TOKEN);         // 0
  SECHandleEntry* acd = Alloc(SEC_HANDLE_ACD, At(token));  // 1
  SECHandleEntry* fads = Alloc(SEC_HANDLE_FADS);           // 2
  SECHandleEntry* acl = Alloc(SEC_HANDLE_ACL, At(fads));   // 3, the FADS's heap
  SECHandleEntry* other = Alloc(SEC_HANDLE_TOKEN);         // 4
  SECHandleEntry* role = Alloc(SEC_HANDLE_ROLE, At(acd));  // 5, the ACD's heap
  ASSERT_NE(role, nullptr);
  const SEC_Handle tokens[] = {HandleValue(*token), HandleValue(*other)};
  const SEC_Handle objects[] = {HandleValue(*acd), HandleValue(*fads), HandleValue(*acl), HandleValue(*role)};
  LoadState();

  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  const uint64_t closes = HeapCloses();
  const uint64_t gate_takes = Faults::Calls(QX7_VEC_ENV, ENV_SLOT_CLOSE_GATE);
  // Reset takes the gate exactly once.
  EXPECT_EQ(Reset(), 0);
  EXPECT_EQ(Faults::Calls(QX7_VEC_ENV, ENV_SLOT_CLOSE_GATE) - gate_takes, 1u);
  EXPECT_EQ(HeapCloses() - closes, 2u);  // the ACD's and the FADS's; the borrowed ones stay alone
  // Tokens survive; every other kind is closed, including the ACD that hangs under a token.
  for (SEC_Handle value : tokens) EXPECT_TRUE(Valid(value)) << std::hex << value;
  for (SEC_Handle value : objects) EXPECT_FALSE(Valid(value)) << std::hex << value;
  EXPECT_TRUE(StateCleared());
  // internal_checks survives the reset.
  EXPECT_EQ(process_block()->internal_checks, 1u);
  // SecReset's only detail line, after everything else: no "SL05" entry point of its own.
  std::vector<std::string> own;
  for (const auto& line : trace_.LinesWithTag("SL05")) {
    if (line.operation == "SecReset") own.push_back(line.text);
  }
  EXPECT_EQ(own, std::vector<std::string>{"SEC_DATA flushed"});
  ASSERT_FALSE(trace_.Lines().empty());
  EXPECT_EQ(trace_.Lines().back().text, "SEC_DATA flushed");
}

TEST_F(ResetTest, TraceFlagsDecideTheLines) {
  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<std::string> tags;
  };
  // The entry flag gives one STDE line and the detail flag one SL05 line; with both set, both
  // appear in that order.
  const Case cases[] = {
      {"none", 0, {}},
      {"detail", SEC_TRACE_DETAIL, {"SL05"}},
      {"entry", SEC_TRACE_ENTRY, {"STDE"}},
      {"entry and detail", SEC_TRACE_ENTRY | SEC_TRACE_DETAIL, {"STDE", "SL05"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is loaded again before each case, because each Reset clears it.
    LoadState();
    host().SetTraceFlags(c.flags);
    trace_.Clear();
    EXPECT_EQ(Reset(), 0);
    std::vector<std::string> tags;
    for (const auto& line : trace_.Lines()) tags.push_back(line.tag);
    EXPECT_EQ(tags, c.tags);
    EXPECT_TRUE(StateCleared());
  }
}

TEST_F(ResetTest, DoesNothingBeforeTheStateIsLoaded) {
  SECHandleEntry* acd = Alloc(SEC_HANDLE_ACD);
  const SEC_Handle value = HandleValue(*acd);
  process_block()->state_digits[0] = u'7';  // only the first state character counts
  host().SetTraceFlags(SEC_TRACE_DETAIL);
  trace_.Clear();
  // Reset returns 0 at once: the ACD stays open, the digit is kept and no detail line is written.
  EXPECT_EQ(Reset(), 0);
  EXPECT_TRUE(Valid(value));
  EXPECT_EQ(process_block()->state_digits[0], u'7');
  EXPECT_EQ(trace_.Count(), 0u);
}

TEST_F(HandleTableTest, HeldHandleIsClosedUnlessReleased) {
  struct Case {
    const char* name;
    bool release;
    bool throws;
  };
  const Case cases[] = {
      {"closed at the end of the body", false, false},
      {"closed when the body throws", false, true},
      {"released to the caller", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SEC_Handle value = 0;
    SEC_Handle released = 0;
    RunPublic(kPlain, [&](Frame& f) -> qx7sec::Reported {
      // The holder closes the handle written through Receive when the body ends, normally or by
      // exception, unless Release hands the value out first.
      HeldHandle held(f);
      SECHandleEntry* entry = nullptr;
      EXPECT_EQ(SecIntAllocHandleTableEntry(f.thread(), f.process(), SEC_HANDLE_ACL, kNoParent, &entry), 0);
      *held.Receive() = HandleValue(*entry);
      value = held.get();
      // Throwing skips Release, so the handle is closed while the stack unwinds; RunPublic's -1 is
      // not checked here.
      if (c.throws) throw std::runtime_error("body failed");
      if (c.release) released = held.Release();
      return f.Done();
    });
    ASSERT_NE(value, 0u);
    // Only a released handle is still valid after the operation.
    EXPECT_EQ(Valid(value), c.release);
    EXPECT_EQ(released, c.release ? value : 0u);
  }
}

TEST_F(HandleTableTest, HeldEntryIsFreedUnlessHandedOut) {
  const long live = LiveHeapCount();
  for (bool hand_out : {false, true}) {
    SCOPED_TRACE(hand_out ? "handed out" : "freed");
    SEC_Handle value = 0;
    SEC_Handle handed = 0;
    EXPECT_EQ(RunPublic(kPlain,
                        [&](Frame& f) -> qx7sec::Reported {
                          // HeldTableEntry frees the entry it allocated when the body ends, unless
                          // Release hands out the entry's value.
                          HeldTableEntry entry(f);
                          EXPECT_EQ(entry.Allocate(SEC_HANDLE_FADS, kNoParent), 0);
                          value = HandleValue(*entry.get());
                          if (hand_out) handed = entry.Release();
                          return f.Done();
                        }),
              0);
    EXPECT_EQ(Valid(value), hand_out);
    EXPECT_EQ(handed, hand_out ? value : 0u);
    // A handed-out FADS keeps its own heap open, one more than before; it stays open until
    // TearDown frees the entry.
    EXPECT_EQ(LiveHeapCount(), live + (hand_out ? 1 : 0));
  }
}

}  // namespace
}  // namespace qx7sec::testing
