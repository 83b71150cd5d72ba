// Heaps and zeroed allocations, wide-string copies, the temporary and return heap holders,
// timestamps and hexadecimal text. Host failures come from fault injection.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "component/frame.h"
#include "component/seccutil.h"
#include "host/arena.h"
#include "host/faults.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;
using qx7host::LiveHeapCount;

// Frame options shared by every RunPublic call below; the operation name is the same one that
// TemporaryHeap is given in the temporary heap test.
constexpr FrameOptions kPlain{"TestOperation", "TESTUNIT.c", Gate::kTake, StateTest::kSkip};

// A stand-in for Mem_HeapAlloc that hands out memory full of 0xA5 and remembers the size asked
// for, to show what the component zeroes and how much it asks.
alignas(16) unsigned char g_dirty[1024];
// Size passed to the most recent DirtyAlloc call, so a test can check what the component asked
// for: 200 for a plain allocation, or (length + 1) * 2 for a duplicated wide string.
uint32_t g_last_size = 0;
// Ignores the heap argument and the size, and hands out g_dirty on every call. It refills all 1024
// bytes with 0xA5 each time, so every allocation starts dirty even after an earlier call zeroed
// part of the buffer. Returning 0 reports success to the component.
int32_t DirtyAlloc(QX7Heap, uint32_t size, void** out) {
  std::memset(g_dirty, 0xA5, sizeof g_dirty);
  g_last_size = size;
  *out = g_dirty;
  return 0;
}

// Fixture that reaches the component's heap functions through the thread and process blocks of a
// ComponentTest built with linked set.
class HeapsTest : public ComponentTest {
 protected:
  HeapsTest() : ComponentTest({.linked = true}) {}

 public:
  // Open, Close and Alloc pass the fixture's thread and process blocks and the fixed caller name
  // "HeapsTest", so each test only supplies the heap and the sizes.
  SEC_RC Open(QX7Heap* heap) { return SecIntHeapOpen(thread_block(), process_block(), "HeapsTest", heap); }
  SEC_RC Close(QX7Heap* heap) { return SecIntHeapClose(thread_block(), process_block(), "HeapsTest", heap); }
  SEC_RC Alloc(QX7Heap heap, uint32_t size, void** out) {
    return SecIntHeapAlloc(thread_block(), process_block(), heap, "HeapsTest", size, out);
  }
  // The heap the process block already holds, so the failing allocation case needs no Open of its
  // own.
  QX7Heap ProcessHeap() { return process_block()->heap; }
  // Replaces the host's heap allocation entry in the memory vector with DirtyAlloc, rather than
  // arming a fault. Every later allocation the component makes in this test then lands in g_dirty.
  void UseDirtyAllocator() {
    host().vector(QX7_VEC_MEMORY)[MEM_SLOT_HEAP_ALLOC] = reinterpret_cast<QX7Slot>(&DirtyAlloc);
  }
};

TEST_F(HeapsTest, OpenAllocateAndClose) {
  // Heaps can already be live before the test starts, so the count is taken first and each check
  // is relative to it.
  const long live = LiveHeapCount();
  QX7Heap heap = nullptr;
  ASSERT_EQ(Open(&heap), 0);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(LiveHeapCount(), live + 1);

  void* first = nullptr;
  void* second = nullptr;
  // Two allocations of the same size from one heap must come back as distinct, non-null blocks.
  EXPECT_EQ(Alloc(heap, 40, &first), 0);
  EXPECT_EQ(Alloc(heap, 40, &second), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);

  EXPECT_EQ(Close(&heap), 0);
  EXPECT_EQ(heap, nullptr);
  EXPECT_EQ(LiveHeapCount(), live);
}

TEST_F(HeapsTest, AllocationIsZeroFilled) {
  UseDirtyAllocator();
  void* memory = nullptr;
  // DirtyAlloc ignores the handle, so any non-null value serves as the heap here.
  ASSERT_EQ(Alloc(reinterpret_cast<QX7Heap>(g_dirty), 200, &memory), 0);
  ASSERT_EQ(memory, g_dirty);
  EXPECT_EQ(g_last_size, 200u);
  // g_dirty held 0xA5 when DirtyAlloc returned, so each zero byte was written by the component
  // after the host call.
  for (int k = 0; k < 200; ++k) ASSERT_EQ(g_dirty[k], 0) << "byte " << k;
  EXPECT_EQ(g_dirty[200], 0xA5);  // nothing past the block
}

TEST_F(HeapsTest, HostFailuresCarryTheHostCode) {
  struct Case {
    const char* name;
    int slot;
    int32_t host_code;
    SEC_RC (*call)(HeapsTest&, void** out);
    SEC_RC code;
    const char* operation;
    const char* message;
    const char* service;
  };
  // The open case casts the void** output to QX7Heap*, so one sentinel check covers both the heap
  // output and the memory output.
  const Case cases[] = {
      {"open", MEM_SLOT_HEAP_OPEN, 4711,
       [](HeapsTest& t, void** out) { return t.Open(reinterpret_cast<QX7Heap*>(out)); },
       SECERR_HEAP_OPEN_FAILED, "SecIntHeapOpen", "Mem_HeapOpen failed (rc = 4711)", "Mem_HeapOpen"},
      {"alloc", MEM_SLOT_HEAP_ALLOC, 4712,
       [](HeapsTest& t, void** out) { return t.Alloc(t.ProcessHeap(), 100, out); }, SECERR_HEAP_ALLOC_FAILED,
       "SecIntHeapAlloc", "Memory Allocation for 100 bytes failed (rc = 4712)", "Mem_HeapAlloc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reports left from the previous case are cleared, so the single-report check counts only this
    // case.
    host().ClearReports();
    // Arms the case's memory slot to fail with its host code. The expected message embeds that
    // code, so 4711 appears as "(rc = 4711)".
    Faults::Arm(Fault{QX7_VEC_MEMORY, c.slot, 1, c.host_code});
    // A non-null address that no successful call returns here. If out is unchanged afterwards, the
    // failing call wrote nothing to its output.
    void* sentinel = &g_dirty[7];
    void* out = sentinel;
    EXPECT_EQ(c.call(*this, &out), c.code);
    EXPECT_EQ(out, sentinel);  // left as it was
    auto reports = host().Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome_class, 2u);
    EXPECT_EQ(reports[0].code, c.code);
    EXPECT_EQ(reports[0].operation, c.operation);
    EXPECT_EQ(reports[0].source, "SECCUTIL.c");
    EXPECT_EQ(reports[0].message, c.message);
    // Besides the report, the thread block keeps the host's own code and the name of the host
    // service that failed, for the caller to read.
    EXPECT_EQ(thread_block()->error_host_code, c.host_code);
    EXPECT_STREQ(thread_block()->error_service, c.service);
  }
}

// Close returns 0 for a null pointer, for a null heap, and even when the host refuses the close.
// In every one of these cases it leaves the variable null and files no report.
TEST_F(HeapsTest, CloseAlwaysClearsTheVariable) {
  const long live = LiveHeapCount();
  EXPECT_EQ(Close(nullptr), 0);
  QX7Heap none = nullptr;
  EXPECT_EQ(Close(&none), 0);
  EXPECT_EQ(none, nullptr);

  // Even when the host refuses the close.
  QX7Heap heap = nullptr;
  ASSERT_EQ(Open(&heap), 0);
  // A copy of the handle, taken before Close nulls the variable, is the only way left to reach the
  // heap that the host kept open.
  QX7Heap kept = heap;
  Faults::Arm(Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_CLOSE, 1, 4714});
  host().ClearReports();
  EXPECT_EQ(Close(&heap), 0);
  EXPECT_EQ(heap, nullptr);
  EXPECT_TRUE(host().Reports().empty());
  // The host kept it open; close it for real.
  EXPECT_EQ(Close(&kept), 0);
  EXPECT_EQ(LiveHeapCount(), live);
}

// Each case checks the requested size and the copied text. For u"DOM\\alice", 9 code units plus
// the terminator are 10 units of 2 bytes, so 20 bytes. An empty string and a null pointer both
// give a 2-byte copy holding only the terminator.
TEST_F(HeapsTest, DuplicatedStringsCarryTheirTerminator) {
  UseDirtyAllocator();
  struct Case {
    const char* name;
    const char16_t* text;
    std::u16string expected;
  };
  const Case cases[] = {
      {"name", u"DOM\\alice", u"DOM\\alice"},
      {"empty", u"", u""},
      {"null", nullptr, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t* copy = nullptr;
    ASSERT_EQ(SecIntDupStringOnHeap(thread_block(), process_block(), reinterpret_cast<QX7Heap>(g_dirty),
                                    "HeapsTest", c.text, &copy),
              0);
    ASSERT_EQ(static_cast<void*>(copy), static_cast<void*>(g_dirty));
    EXPECT_EQ(g_last_size, (c.expected.size() + 1) * sizeof(char16_t));
    EXPECT_EQ(std::u16string(copy), c.expected);
    // The buffer came back full of 0xA5, so this zero proves the terminator was written and was
    // not left over from earlier.
    EXPECT_EQ(copy[c.expected.size()], u'\0');
  }
}

// When the allocation under a duplicate fails, the allocation's own code is passed up and the
// output is left alone. Two reports result. The callee reports first, with the byte count: u"abc"
// is 3 units plus a terminator, times 2, which gives 8. The duplicate then reports with outcome
// class 4 and names the callee as its message.
TEST_F(HeapsTest, DuplicateFailsAsACallee) {
  Faults::Arm(Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 1, 4715});
  host().ClearReports();
  char16_t sentinel[] = u"x";
  char16_t* copy = sentinel;
  EXPECT_EQ(SecIntDupStringOnHeap(thread_block(), process_block(), process_block()->heap, "HeapsTest", u"abc",
                                  &copy),
            SECERR_HEAP_ALLOC_FAILED);
  EXPECT_EQ(copy, sentinel);
  auto reports = host().Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].operation, "SecIntHeapAlloc");
  EXPECT_EQ(reports[0].message, "Memory Allocation for 8 bytes failed (rc = 4715)");
  EXPECT_EQ(reports[1].operation, "SecIntDupStringOnHeap");
  EXPECT_EQ(reports[1].outcome_class, 4u);
  EXPECT_EQ(reports[1].message, "SecIntHeapAlloc");
}

TEST_F(HeapsTest, TemporaryHeapClosesWhenTheBodyEnds) {
  const long live = LiveHeapCount();
  struct Case {
    const char* name;
    bool throws;
    SEC_RC result;
  };
  // Both the normal end and the thrown exception must close the heap. The exception turns into
  // SEC_RC_FAILED as RunPublic's result.
  const Case cases[] = {{"normal end", false, 0}, {"exception", true, SEC_RC_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunPublic(kPlain,
                        [&](Frame& f) -> qx7sec::Reported {
                          // TemporaryHeap is local to the body, so it is destroyed when the lambda
                          // returns or unwinds. The check after RunPublic shows that this
                          // destruction closed the heap.
                          TemporaryHeap scratch(f, "TestOperation");
                          EXPECT_EQ(scratch.Open(), 0);
                          EXPECT_NE(scratch.get(), nullptr);
                          EXPECT_EQ(LiveHeapCount(), live + 1);
                          if (c.throws) throw std::runtime_error("body failed");
                          return f.Done();
                        }),
              c.result);
    // Back at the starting count after both cases, so neither the normal path nor the exception
    // leaves a heap open.
    EXPECT_EQ(LiveHeapCount(), live);
  }
}

TEST_F(HeapsTest, ReturnHeapIsReleasedUnlessHandedOver) {
  const long live = LiveHeapCount();
  RDB_MEM_HANDLE handed = nullptr;
  EXPECT_EQ(RunPublic(kPlain,
                      [&](Frame& f) -> qx7sec::Reported {
                        // Three holders live in one body. kept is handed over, dropped is only
                        // opened, and received is filled by the host service. After the body, only
                        // the handed-over heap may still be live, which is why the count goes from
                        // live + 3 to live + 1.
                        ReturnHeap kept(f);
                        ReturnHeap dropped(f);
                        EXPECT_EQ(kept.Open().code(), 0);
                        EXPECT_EQ(dropped.Open().code(), 0);
                        // A heap that a host service hands out is held the same way.
                        ReturnHeap received(f);
                        // HostService fetches the typed host function from the return-heap vector,
                        // so this open bypasses the holder's own Open. Receive gives the host a
                        // place to write the heap.
                        auto open = HostService<RDB_OpenRtnHeapFn>(QX7_VEC_RETURN_HEAP, RDB_SLOT_OPEN);
                        EXPECT_EQ(open(QX7_HEAP_OPTION, nullptr, received.Receive()), 0);
                        EXPECT_NE(received.get(), nullptr);
                        EXPECT_EQ(LiveHeapCount(), live + 3);
                        // HandTo moves the heap into handed and empties the holder, so kept
                        // releases nothing when the body ends.
                        kept.HandTo(&handed);
                        EXPECT_EQ(kept.get(), nullptr);
                        return f.Done();
                      }),
            0);
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(LiveHeapCount(), live + 1);
  // The test now owns the handed-over heap, so it releases it through the host service to bring
  // the count back.
  auto release = HostService<RDB_ReleaseRtnHeapFn>(QX7_VEC_RETURN_HEAP, RDB_SLOT_RELEASE);
  EXPECT_EQ(release(handed), 0);
  EXPECT_EQ(LiveHeapCount(), live);
}

TEST_F(HeapsTest, ReturnHeapOpenFailureIsTheOperationsOwn) {
  Faults::Arm(Fault{QX7_VEC_RETURN_HEAP, RDB_SLOT_OPEN, 1, 4716});
  host().ClearReports();
  EXPECT_EQ(RunPublic(kPlain,
                      [&](Frame& f) -> qx7sec::Reported {
                        ReturnHeap result(f);
                        // A Reported converts to true when it holds a failure. The body returns it
                        // as its own result, and RunPublic passes its code back.
                        if (const qx7sec::Reported rc = result.Open()) return rc;
                        ADD_FAILURE() << "the open should have failed";
                        return f.Done();
                      }),
            SECERR_RDB_OPENRTNHEAP_FAILED);
  auto reports = host().Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The failure is reported as the operation's own (outcome class 2, with no callee report). The
  // host code and service name are recorded as in the heap cases.
  EXPECT_EQ(reports[0].outcome_class, 2u);
  EXPECT_EQ(reports[0].message, "RDB_OpenRtnHeap failed");
  EXPECT_EQ(thread_block()->error_host_code, 4716);
  EXPECT_STREQ(thread_block()->error_service, "RDB_OpenRtnHeap");
}

// True when `text` has the shape of `pattern`, where '9' stands for any digit.
bool MatchesShape(const std::string& text, const std::string& pattern) {
  // Texts of different lengths never match. At each position, a '9' in the pattern accepts any of
  // '0' to '9', and any other pattern character must be equal. For example, "12-3x" against
  // "99-99" fails at 'x'.
  if (text.size() != pattern.size()) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const bool digit = text[k] >= '0' && text[k] <= '9';
    if (pattern[k] == '9' ? !digit : text[k] != pattern[k]) return false;
  }
  return true;
}

// Local time formatted as the component does it, 19 characters wide. localtime_r is used because
// it writes into the caller's std::tm.
std::string LocalTimestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d-%H.%M.%S", &local);
  return text;
}

TEST(TimestampTest, LocalTimeInTheComponentsForm) {
  char text[24];
  // The 'x' fill makes a missing terminator show up as a longer string, so the size check of 19
  // also proves the terminator sits at index 19.
  std::memset(text, 'x', sizeof text);
  // Stamps taken just before and just after bound the component's stamp. A clock tick between the
  // calls stays within these bounds.
  const std::string before = LocalTimestamp(std::time(nullptr));
  EXPECT_EQ(SecIntGetTS(text), 19);
  const std::string after = LocalTimestamp(std::time(nullptr));
  const std::string stamp(text);
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_TRUE(MatchesShape(stamp, "9999-99-99-99.99.99")) << stamp;
  // Fixed width, so text order is time order.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

TEST_F(LinkedComponentTest, WideTimestampEqualsTheNarrowOne) {
  const uint64_t conversions = Faults::Calls(QX7_VEC_ENV, ENV_SLOT_CHAR_TO_WCHAR);
  // The narrow stamp is taken again after the wide one. If the two narrow stamps differ, a second
  // passed during the calls, so the wide one cannot be compared and the attempt is retried, up to
  // three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    char narrow[20];
    char16_t wide[20];
    char again[20];
    ASSERT_EQ(SecIntGetTS(narrow), 19);
    ASSERT_EQ(SecIntGetWTS(wide), 19);
    ASSERT_EQ(SecIntGetTS(again), 19);
    if (std::strcmp(narrow, again) != 0) continue;  // the second changed in between
    EXPECT_EQ(std::u16string(wide), std::u16string(narrow, narrow + 19));
    // The count of host char-to-wide conversions rose, so the wide stamp was built through the
    // host conversion.
    EXPECT_GT(Faults::Calls(QX7_VEC_ENV, ENV_SLOT_CHAR_TO_WCHAR), conversions);
    return;
  }
  FAIL() << "the clock moved on every attempt";
}

// When the host conversion fails, SecIntGetWTS returns length 0 and writes an empty string over
// the previous content.
TEST_F(LinkedComponentTest, WideTimestampIsEmptyWhenTheConversionFails) {
  Faults::Arm(Fault{QX7_VEC_ENV, ENV_SLOT_CHAR_TO_WCHAR, 1, 4030});
  char16_t wide[20];
  wide[0] = u'x';
  EXPECT_EQ(SecIntGetWTS(wide), 0);
  EXPECT_EQ(wide[0], u'\0');
}

// Each byte becomes two upper-case hex digits followed by one terminator, and nothing past it is
// written. An empty input writes only the terminator at text[0], so text[1] keeps its 'x'.
TEST(HexTextTest, TwoUpperCaseDigitsPerByteAndATerminator) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"0x0A 0xFF", {0x0A, 0xFF}, "0AFF"},
      {"every nibble", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789ABCDEF"},
      {"zero", {0x00}, "00"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char text[40];
    std::memset(text, 'x', sizeof text);
    SecIntHexToChar(c.bytes.data(), text, static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(std::string(text, c.expected.size()), c.expected);
    EXPECT_EQ(text[c.expected.size()], '\0');
    EXPECT_EQ(text[c.expected.size() + 1], 'x');  // nothing after the terminator
  }
}

}  // namespace
}  // namespace qx7sec::testing
