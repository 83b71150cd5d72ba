// The environment services through the host's vectors: layout of the vectors, process blocks,
// blocks, thread blocks, frames, error tables, reports, comparison, gates, formatting,
// conversion, and fault injection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "host/arena.h"
#include "host/host_codes.h"
#include "qx7sec/directory.h"
#include "service_fixture.h"

namespace qx7host {
namespace {

// The vectors are raw slot tables indexed by slot number; each listed slot must hold a service,
// and the slots between them are not checked here.
TEST_F(ServiceTest, VectorsHoldTheServicesAndTheSentinels) {
  const int env_slots[] = {7,   8,   27,  28,  29,  30,  48,  49,  52,  53,  54,  70,  132, 133,
                           148, 149, 150, 151, 158, 197, 198, 216, 218, 291, 344, 345, 346, 347};
  for (int slot : env_slots) {
    EXPECT_NE(host_->vector(QX7_VEC_ENV)[slot], nullptr) << "environment slot " << slot;
  }
  for (int slot : {9, 10, 11, 12, 16}) EXPECT_NE(host_->vector(QX7_VEC_TRACE)[slot], nullptr);
  EXPECT_NE(host_->vector(QX7_VEC_EXCEPTION)[EXC_SLOT_FILTER], nullptr);
  for (int slot : {8, 9, 10, 11, 14, 41, 42}) {
    EXPECT_NE(host_->vector(QX7_VEC_MEMORY)[slot], nullptr) << "memory slot " << slot;
  }
  EXPECT_NE(host_->vector(QX7_VEC_RETURN_HEAP)[RDB_SLOT_OPEN], nullptr);
  EXPECT_NE(host_->vector(QX7_VEC_RETURN_HEAP)[RDB_SLOT_RELEASE], nullptr);
  EXPECT_NE(host_->vector(QX7_VEC_DIRECTORY), nullptr);
  // Vector index 5 carries no services, and its entry in the host's table reads as null.
  EXPECT_EQ(host_->vector(5), nullptr) << "entries without services are dummies";

  // The component vector is the same table that QX7_VEC_COMPONENT reaches through vector(); a
  // module would fill it through either path.
  QX7Slot* component = host_->component_vector();
  ASSERT_EQ(component, host_->vector(QX7_VEC_COMPONENT));
  // In a host without a module, slots 0 to 3 hold ComponentSentinel(slot) and every later slot up
  // to QX7_COMPONENT_SLOTS is null.
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(component[slot], ComponentSentinel(slot));
  for (int slot = 4; slot < QX7_COMPONENT_SLOTS; ++slot) EXPECT_EQ(component[slot], nullptr);
}

// Process blocks are keyed by component id (23 and 7 here), so registering one id leaves the
// other's pointer alone.
TEST_F(ServiceTest, ProcessBlocksPerComponent) {
  auto fetch = Env<ENV_ProcessBlockFetchFn>(ENV_SLOT_PROCESS_BLOCK_FETCH);
  auto reg = Env<ENV_ProcessBlockRegisterFn>(ENV_SLOT_PROCESS_BLOCK_REGISTER);
  // `out` starts non-null (its own address), so the next expectation proves that fetch writes null
  // for an unregistered id rather than leaving `out` untouched.
  void* out = &out;
  ASSERT_EQ(fetch(0, 23, &out), 0);
  EXPECT_EQ(out, nullptr) << "nothing registered yet";

  int block23 = 0, block7 = 0;
  ASSERT_EQ(reg(0, 23, &block23), 0);
  ASSERT_EQ(reg(0, 7, &block7), 0);
  ASSERT_EQ(fetch(0, 23, &out), 0);
  EXPECT_EQ(out, &block23);
  ASSERT_EQ(fetch(0, 7, &out), 0);
  EXPECT_EQ(out, &block7);
  // The host's own ProcessBlock(23) sees the pointer registered through the vector, so both paths
  // share one table.
  EXPECT_EQ(host_->ProcessBlock(23), &block23);

  // Registering null removes the entry: fetch still succeeds but answers null, while a null
  // out-pointer makes fetch fail.
  ASSERT_EQ(reg(0, 23, nullptr), 0);  // deregisters
  ASSERT_EQ(fetch(0, 23, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_NE(fetch(0, 23, nullptr), 0);
}

// Acquire takes a kind and a byte size and writes the new block through its last argument; release
// must name the kind it was acquired with.
TEST_F(ServiceTest, BlocksAreZeroFilledAndChecked) {
  auto acquire = Env<ENV_BlockAcquireFn>(ENV_SLOT_BLOCK_ACQUIRE);
  auto release = Env<ENV_BlockReleaseFn>(ENV_SLOT_BLOCK_RELEASE);
  void* process = nullptr;
  void* thread = nullptr;
  // All 1800 bytes of the process block are checked for zero, and the count of live blocks covers
  // both kinds.
  ASSERT_EQ(acquire(QX7_BLOCK_PROCESS, 1800, &process), 0);
  ASSERT_EQ(acquire(QX7_BLOCK_THREAD, 36, &thread), 0);
  const auto* bytes = static_cast<const unsigned char*>(process);
  for (int i = 0; i < 1800; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(host_->LiveBlockCount(), 2);

  void* out = nullptr;
  // Kind 3 is rejected, as is a null out-pointer; a release with the wrong kind fails and leaves
  // the block live, and a second release of the same block fails.
  EXPECT_NE(acquire(3, 16, &out), 0) << "unknown kind";
  EXPECT_NE(acquire(QX7_BLOCK_THREAD, 36, nullptr), 0);
  EXPECT_NE(release(QX7_BLOCK_THREAD, process), 0) << "wrong kind";
  EXPECT_EQ(release(QX7_BLOCK_PROCESS, process), 0);
  EXPECT_NE(release(QX7_BLOCK_PROCESS, process), 0) << "double release";
  EXPECT_EQ(release(QX7_BLOCK_THREAD, thread), 0);
  EXPECT_EQ(host_->LiveBlockCount(), 0);
}

// The fixture attached this thread, so it has a block the environment service and the host both
// return.
TEST_F(ServiceTest, AttachedThreadBlockFields) {
  auto current = Env<ENV_CurrentThreadBlockFn>(ENV_SLOT_CURRENT_THREAD_BLOCK);
  QX7HostThreadBlock* block = current();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block, host_->CurrentThreadBlock());
  ASSERT_NE(block->trace_buffer, nullptr);
  EXPECT_EQ(block->trace_buffer->length, 0u);
  // The trace word for QX7_COMPONENT_ID starts as kDefaultFlags (0x11), which the fixture passed
  // as trace_flags.
  EXPECT_EQ(block->trace_flags[QX7_COMPONENT_ID], kDefaultFlags);
  // The fixture set no directory path, so no connection is put into the block.
  EXPECT_EQ(block->directory_connection, nullptr) << "no directory configured";
  EXPECT_EQ(block->component_thread_block, nullptr);
  // The error area is QX7_ERROR_AREA_SIZE bytes at QX7_ERROR_AREA_OFFSET from the start of the
  // block and is zero-filled on attach.
  const auto* area = reinterpret_cast<const unsigned char*>(block) + QX7_ERROR_AREA_OFFSET;
  for (unsigned i = 0; i < QX7_ERROR_AREA_SIZE; ++i) ASSERT_EQ(area[i], 0) << "error area " << i;
  ASSERT_NE(block->digest_block, nullptr);
  uint32_t machine_word = 0;
  std::memcpy(&machine_word, static_cast<const char*>(block->digest_block) + 88, 4);
  const uint32_t one = 1;
  const bool big_endian = *reinterpret_cast<const unsigned char*>(&one) == 0;
  EXPECT_EQ(machine_word & 1u, big_endian ? 1u : 0u);

  // SetTraceFlags writes into the current thread's block in place, so the pointer taken earlier
  // shows 0x22 at once.
  host_->SetTraceFlags(0x22);
  EXPECT_EQ(block->trace_flags[QX7_COMPONENT_ID], 0x22u);
  EXPECT_EQ(host_->TraceFlags(), 0x22u);

  // Another thread: no block until it attaches, then its own with the default word.
  host_->SetDefaultTraceFlags(0x7);
  // SetDefaultTraceFlags(0x7) applies only to blocks made later: the new thread's block gets 0x7
  // while this thread's block keeps 0x22.
  std::thread([&] {
    EXPECT_EQ(current(), nullptr);
    {
      // The first scope on a thread creates and owns the block; a nested AttachThread shares it,
      // and its Reset leaves it in place, while leaving the outer scope removes it, so current()
      // is null again.
      Host::ThreadScope scope = host_->AttachThread(false);
      EXPECT_TRUE(scope.owns_block());
      QX7HostThreadBlock* mine = current();
      ASSERT_NE(mine, nullptr);
      EXPECT_NE(mine, block);
      EXPECT_EQ(mine->trace_flags[QX7_COMPONENT_ID], 0x7u);
      Host::ThreadScope nested = host_->AttachThread(false);
      EXPECT_FALSE(nested.owns_block());
      nested.Reset();
      EXPECT_EQ(current(), mine) << "a nested scope leaves the block alone";
    }
    EXPECT_EQ(current(), nullptr);
  }).join();
  // The other thread's attach and detach did not touch this thread's block.
  EXPECT_EQ(current(), block);
}

// Frame enter fills a caller-owned QX7FrameRecord from the current thread's block and the trace
// word of the component it is given.
TEST_F(ServiceTest, FrameEnterFillsThreadBlockAndTraceWord) {
  auto enter = Env<ENV_FrameEnterFn>(ENV_SLOT_FRAME_ENTER);
  auto internal = Env<ENV_InternalFrameEnterFn>(ENV_SLOT_INTERNAL_FRAME_ENTER);
  auto leave = Env<ENV_FrameExitFn>(ENV_SLOT_FRAME_EXIT);
  QX7HostThreadBlock* block = host_->CurrentThreadBlock();
  // Distinct words for QX7_COMPONENT_ID (0x13) and component 5 (0x99) show which word the frame
  // copies.
  block->trace_flags[QX7_COMPONENT_ID] = 0x13;
  block->trace_flags[5] = 0x99;

  QX7FrameRecord frame{};
  // result is preset to 77 so that the 0 after enter proves enter clears it; operation is left as
  // the caller set it.
  frame.result = 77;
  frame.operation = "SecGetACD";
  ASSERT_EQ(enter(&frame, QX7_COMPONENT_ID), 0);
  EXPECT_EQ(frame.thread_block, block);
  EXPECT_EQ(frame.trace_flags, 0x13u);
  EXPECT_EQ(frame.result, 0);
  EXPECT_STREQ(frame.operation, "SecGetACD") << "the operation name is the component's";
  EXPECT_EQ(leave(&frame, QX7_COMPONENT_ID), 0);

  ASSERT_EQ(enter(&frame, 5), 0);
  EXPECT_EQ(frame.trace_flags, 0x99u) << "the word of the named component";

  // The internal enter takes the caller's block, even on a thread without one.
  std::thread([&] {
    // This thread never attached, so enter still succeeds but leaves a null block and a trace word
    // of 0; the internal enter uses the block it is passed and that block's word 0x13.
    QX7FrameRecord other{};
    ASSERT_EQ(enter(&other, QX7_COMPONENT_ID), 0);
    EXPECT_EQ(other.thread_block, nullptr);
    EXPECT_EQ(other.trace_flags, 0u);
    ASSERT_EQ(internal(&other, QX7_COMPONENT_ID, block), 0);
    EXPECT_EQ(other.thread_block, block);
    EXPECT_EQ(other.trace_flags, 0x13u);
  }).join();
  // A null frame is refused with a non-zero code.
  EXPECT_NE(enter(nullptr, QX7_COMPONENT_ID), 0);
}

TEST_F(ServiceTest, ErrorTableIsKeptPerComponent) {
  // Rows are read up to the one with code 0 and null names, so 0x6002 after it is never
  // registered.
  const SEC_ErrorTableRow table[] = {
      {0x6001, "SECERR_PBLKFAIL", "Acquire ProcessBlk failed", ""},
      {0x61A8, "SECERR_NOT_FOUND", "Not found", ""},
      {0, nullptr, nullptr, nullptr},
      {0x6002, "AFTER_THE_END", "never read", ""},
  };
  auto reg = Env<ENV_RegisterErrorsFn>(ENV_SLOT_REGISTER_ERRORS);
  ASSERT_EQ(reg(QX7_COMPONENT_ID, table), 0);
  auto found = host_->LookupError(QX7_COMPONENT_ID, 0x6001);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "SECERR_PBLKFAIL");
  EXPECT_EQ(found->message, "Acquire ProcessBlk failed");
  found = host_->LookupError(QX7_COMPONENT_ID, 0x61A8);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->message, "Not found");
  EXPECT_FALSE(host_->LookupError(QX7_COMPONENT_ID, 0x6002).has_value());
  // Tables are kept per component: component 7 registered nothing, so the same code finds nothing
  // there; a null table is refused.
  EXPECT_FALSE(host_->LookupError(7, 0x6001).has_value());
  EXPECT_NE(reg(QX7_COMPONENT_ID, nullptr), 0);
}

// The report service returns the code it was given, so a caller can report and return in one step.
TEST_F(ServiceTest, ReportIsRecordedRoutedAndReturnsTheCode) {
  auto report = Env<ENV_ReportFn>(ENV_SLOT_REPORT);
  char scratch[64];
  EXPECT_EQ(report(2, "seccacd", "SecGetACD", 23, static_cast<int16_t>(0x600C), 412,
                   "null SEC_ACDData invalid", scratch),
            static_cast<int16_t>(0x600C));
  EXPECT_EQ(report(1, "seccstat", "SecGetState", 23, 0, 10, nullptr, scratch), 0);

  // Reports() is the calling thread's own list; the sink from the fixture receives each report as
  // well.
  const std::vector<Report> mine = host_->Reports();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].outcome_class, 2u);
  EXPECT_EQ(mine[0].source, "seccacd");
  EXPECT_EQ(mine[0].operation, "SecGetACD");
  EXPECT_EQ(mine[0].component, 23);
  EXPECT_EQ(mine[0].code, 0x600C);
  EXPECT_EQ(mine[0].position, 412);
  EXPECT_EQ(mine[0].message, "null SEC_ACDData invalid");
  EXPECT_EQ(mine[1].message, "") << "a null message is empty";
  EXPECT_EQ(report_sink_.reports().size(), 2u);

  // Another thread's reports are its own, and also in the global list.
  std::thread([&] {
    // The other thread's list holds only its one report, while this thread's list still holds 2;
    // RecentReports is the list across all threads, in order, so the third entry is the other
    // thread's.
    EXPECT_EQ(report(3, "s", "Other", 23, -1, 1, "", nullptr), -1);
    EXPECT_EQ(host_->Reports().size(), 1u);
  }).join();
  EXPECT_EQ(host_->Reports().size(), 2u);
  const std::vector<Report> recent = host_->RecentReports();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[2].operation, "Other");
  EXPECT_NE(recent[2].thread, std::this_thread::get_id());

  // ClearReports empties only this thread's list, and the list across threads keeps all 3 until
  // ClearAllReports.
  host_->ClearReports();
  EXPECT_TRUE(host_->Reports().empty());
  EXPECT_EQ(host_->RecentReports().size(), 3u);
  host_->ClearAllReports();
  EXPECT_TRUE(host_->RecentReports().empty());
}

// One comparison: two wide strings, either of which may be null, and the exact result expected
// (-1, 0 or 1).
struct CompareCase {
  const char16_t* a;
  const char16_t* b;
  int expected;
};

TEST_F(ServiceTest, CompareWideIsOrdinalAndCaseSensitive) {
  auto compare = Env<ENV_CompareWideFn>(ENV_SLOT_COMPARE_WIDE);
  // "ABC" orders before "abc" because 0x41 is below 0x61, with no case folding; a null string
  // compares as empty, so null against u"" gives 0 and null against u"a" gives -1.
  const CompareCase cases[] = {
      {u"abc", u"abc", 0},
      {u"abc", u"abd", -1},
      {u"abd", u"abc", 1},
      {u"ab", u"abc", -1},
      {u"abc", u"ab", 1},
      {u"ABC", u"abc", -1},
      {u"", u"", 0},
      {nullptr, u"", 0},
      {nullptr, nullptr, 0},
      {nullptr, u"a", -1},
      {u"a", nullptr, 1},
      {u"\uffff", u"\U0001F600", 1},  // by code unit: 0xFFFF above the high surrogate 0xD83D
  };
  for (const CompareCase& c : cases) {
    // SCOPED_TRACE adds the expected value to any failure inside this iteration, since the cases
    // carry no names.
    SCOPED_TRACE(::testing::Message() << "expected " << c.expected);
    EXPECT_EQ(compare(c.a, c.b), c.expected);
  }
}

// Struct ids are compared as exactly 8 bytes, with no terminator needed or read past.
TEST_F(ServiceTest, CompareStructIdReadsEightBytes) {
  auto compare = Env<ENV_CompareStructIdFn>(ENV_SLOT_COMPARE_STRUCT_ID);
  const char acd[] = "ACD 1.0 ";
  const char acl[] = "ACL 1.0 ";
  const char acd_then_garbage[] = "ACD 1.0 xyz";
  EXPECT_EQ(compare(acd, "ACD 1.0 "), 0);
  // acd_then_garbage matches acd in its first 8 bytes, so the trailing "xyz" does not count.
  EXPECT_EQ(compare(acd, acd_then_garbage), 0) << "only 8 characters count";
  EXPECT_EQ(compare(acd, acl), -1);
  EXPECT_EQ(compare(acl, acd), 1);
  // The 8th bytes differ: ' ' (0x20) against 0xFF; read as unsigned, 0x20 is smaller, giving -1,
  // where a signed char would have read 0xFF as negative and given 1.
  EXPECT_EQ(compare("FADS1.0 ", "FADS1.0\xFF"), -1) << "bytes compare unsigned";
}

// A new gate can be closed and then opened; a second open of an open gate fails, and an id that
// was never created (gate + 1) is refused.
TEST_F(ServiceTest, GatesThroughTheVector) {
  auto create = Env<ENV_CreateGateFn>(ENV_SLOT_CREATE_GATE);
  auto destroy = Env<ENV_GateFn>(ENV_SLOT_DESTROY_GATE);
  auto close = Env<ENV_GateFn>(ENV_SLOT_CLOSE_GATE);
  auto open = Env<ENV_GateFn>(ENV_SLOT_OPEN_GATE);
  uint32_t gate = 0;
  ASSERT_EQ(create(&gate), 0);
  EXPECT_EQ(host_->LiveGateCount(), 1);
  EXPECT_EQ(close(gate), 0);
  EXPECT_EQ(open(gate), 0);
  EXPECT_NE(open(gate), 0);
  EXPECT_NE(close(gate + 1), 0);
  EXPECT_EQ(destroy(gate), 0);
  EXPECT_EQ(host_->LiveGateCount(), 0);
}

TEST_F(ServiceTest, FormattingServicesShareTheFormatter) {
  auto format = Env<ENV_FormatFn>(ENV_SLOT_FORMAT);
  auto wide = Env<ENV_WideFormatFn>(ENV_SLOT_WIDE_FORMAT);
  auto trace_format = Service<TRC_FormatFn>(QX7_VEC_TRACE, TRC_SLOT_FORMAT);
  char buffer[64];
  // '#' adds the 0x prefix and .8 pads the digits to eight: "ACL handle " (11) plus "0x00000103"
  // (10) gives the 21 returned, the terminator not counted.
  EXPECT_EQ(format(buffer, 64, "%s handle %#.8x", "ACL", 0x103u), 21);
  EXPECT_STREQ(buffer, "ACL handle 0x00000103");
  // %S takes a char16_t string; "abc=12345" needs 9 characters, but a buffer of 8 holds 7 plus the
  // terminator, and the return is the 7 written, not the length needed.
  EXPECT_EQ(trace_format(buffer, 8, "%S=%d", u"abc", 12345), 7);
  EXPECT_STREQ(buffer, "abc=123");
  char16_t wbuffer[32];
  // The wide formatter writes char16_t output: 0x2A as eight uppercase hex digits.
  EXPECT_EQ(wide(wbuffer, 32, "%.8X", 0x2Au), 8);
  EXPECT_EQ(std::u16string(wbuffer), u"0000002A");
}

// The first argument of each conversion is a thread block that the conversion does not use: the
// block and null give the same result.
TEST_F(ServiceTest, ConversionServicesIgnoreTheThreadArgument) {
  auto to_wide = Env<ENVX_CharToWcharFn>(ENV_SLOT_CHAR_TO_WCHAR);
  auto to_wide_len = Env<ENVX_CharToWcharLenFn>(ENV_SLOT_CHAR_TO_WCHAR_LEN);
  auto to_char = Env<ENVX_WcharToCharFn>(ENV_SLOT_WCHAR_TO_CHAR);
  auto to_char_len = Env<ENVX_WcharToCharLenFn>(ENV_SLOT_WCHAR_TO_CHAR_LEN);
  QX7HostThreadBlock* block = host_->CurrentThreadBlock();
  char16_t wide[8];
  uint32_t length = 0;
  ASSERT_EQ(
      to_wide(block, QX7_CODE_PAGE_UTF8, QX7_CONVERT_OPTION, "\xC3\xA9", -1, wide, sizeof wide, &length), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::u16string(wide), u"\u00e9");
  // With an explicit length of 2 input bytes and no terminator, the same character measures 2.
  ASSERT_EQ(to_wide_len(nullptr, QX7_CODE_PAGE_UTF8, QX7_CONVERT_OPTION, "\xC3\xA9", 2, &length), 0);
  EXPECT_EQ(length, 2u);
  char narrow[8];
  ASSERT_EQ(to_char(block, QX7_CODE_PAGE_DEFAULT, QX7_CONVERT_OPTION, u"\u00e9", -1, narrow, sizeof narrow,
                    &length),
            0);
  EXPECT_EQ(length, 2u);
  // The default code page maps the character to the single byte 0xE9, and the reported 2 fits that
  // byte plus the terminator; U+20AC has no byte there and gives kHostUnmappable.
  EXPECT_STREQ(narrow, "\xE9");
  EXPECT_EQ(to_char_len(block, QX7_CODE_PAGE_DEFAULT, QX7_CONVERT_OPTION, u"\u20ac", -1, &length),
            kHostUnmappable);
}

TEST_F(ServiceTest, FaultInjectionFailsTheChosenCall) {
  auto create = Env<ENV_CreateGateFn>(ENV_SLOT_CREATE_GATE);
  // nth = 2 fails only the second call, with 777; every call is counted, 3 here, and the failed
  // call created no gate, leaving 2 live.
  Faults::Arm({.vector = QX7_VEC_ENV, .slot = ENV_SLOT_CREATE_GATE, .nth = 2, .code = 777});
  uint32_t gate = 0;
  EXPECT_EQ(create(&gate), 0);
  EXPECT_EQ(create(&gate), 777);
  EXPECT_EQ(create(&gate), 0);
  EXPECT_EQ(Faults::Calls(QX7_VEC_ENV, ENV_SLOT_CREATE_GATE), 3u);
  EXPECT_EQ(host_->LiveGateCount(), 2) << "the failed call made no gate";

  // The report service returns the injected code in place of the reported one.
  auto report = Env<ENV_ReportFn>(ENV_SLOT_REPORT);
  // The injected code replaces the one passed in (5), and the failed report is neither recorded
  // nor sent.
  Faults::Arm({.vector = QX7_VEC_ENV, .slot = ENV_SLOT_REPORT, .code = 0x1234});
  EXPECT_EQ(report(2, "s", "Op", 23, 5, 1, "m", nullptr), 0x1234);
  EXPECT_TRUE(host_->Reports().empty()) << "a failed report records nothing";

  // Services that answer a pointer answer null.
  auto current = Env<ENV_CurrentThreadBlockFn>(ENV_SLOT_CURRENT_THREAD_BLOCK);
  // times = 2 fails the next two calls; a service that answers a pointer answers null while
  // failing, and the third call gets the block again.
  Faults::Arm({.vector = QX7_VEC_ENV, .slot = ENV_SLOT_CURRENT_THREAD_BLOCK, .times = 2});
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(current(), nullptr);
  EXPECT_NE(current(), nullptr);

  // A fault of kind kThrow raises InjectedException out of the service.
  auto acquire = Env<ENV_BlockAcquireFn>(ENV_SLOT_BLOCK_ACQUIRE);
  // The service throws before it acquires anything, so no block is left live.
  Faults::Arm({.vector = QX7_VEC_ENV, .slot = ENV_SLOT_BLOCK_ACQUIRE, .action = Fault::Action::kThrow});
  void* block = nullptr;
  EXPECT_THROW(acquire(QX7_BLOCK_THREAD, 36, &block), InjectedException);
  EXPECT_EQ(host_->LiveBlockCount(), 0);
}

// With injection disabled, calls go through uncounted and Arm throws std::logic_error; once
// enabled again, counting starts from the one new call.
TEST_F(ServiceTest, FaultInjectionOffCountsNothingAndRefusesToArm) {
  auto create = Env<ENV_CreateGateFn>(ENV_SLOT_CREATE_GATE);
  Faults::Enable(false);
  uint32_t gate = 0;
  EXPECT_EQ(create(&gate), 0);
  EXPECT_EQ(Faults::Calls(QX7_VEC_ENV, ENV_SLOT_CREATE_GATE), 0u);
  EXPECT_THROW(Faults::Arm({.vector = QX7_VEC_ENV, .slot = ENV_SLOT_CREATE_GATE}), std::logic_error);
  Faults::Enable(true);
  EXPECT_EQ(create(&gate), 0);
  EXPECT_EQ(Faults::Calls(QX7_VEC_ENV, ENV_SLOT_CREATE_GATE), 1u);
}

// The fixture already holds a host, so a second Create fails and its error names "another host".
TEST_F(ServiceTest, OnlyOneHostAtATime) {
  HostOptions options;
  options.module_path.clear();
  std::string error;
  EXPECT_EQ(Host::Create(options, &error), nullptr);
  EXPECT_NE(error.find("another host"), std::string::npos) << error;
}

// A module path that cannot be loaded fails Create with the path in the error, and the next Create
// must still succeed.
TEST(HostCreateTest, MissingModuleIsAnErrorAndFreesTheSlot) {
  HostOptions options;
  options.module_path = "/nonexistent/libqx7sec00.so";
  std::string error;
  EXPECT_EQ(Host::Create(options, &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/libqx7sec00.so"), std::string::npos) << error;
  options.module_path.clear();
  auto host = Host::Create(options, &error);
  EXPECT_NE(host, nullptr) << "a failed create must not keep the one-host slot: " << error;
}

TEST(HostCreateTest, EachAttachedThreadGetsItsDirectoryConnection) {
  // mkdtemp replaces the XXXXXX with a unique name and creates the directory the database file
  // goes into.
  char path[] = "/tmp/qx7host_dirXXXXXX";
  ASSERT_NE(mkdtemp(path), nullptr);
  const std::string file = std::string(path) + "/directory.db";
  {
    HostOptions options;
    options.module_path.clear();
    options.directory_path = file;
    std::string error;
    auto host = Host::Create(options, &error);
    ASSERT_NE(host, nullptr) << error;
    EXPECT_TRUE(host->has_directory());
    // The directory slots are checked only here, where a directory path is set and has_directory()
    // is true.
    for (int slot : {34, 35, 36, 37, 38, 89, 90, 91, 92, 93}) {
      EXPECT_NE(host->vector(QX7_VEC_DIRECTORY)[slot], nullptr) << "directory slot " << slot;
    }
    Host::ThreadScope scope = host->AttachThread(false);
    auto* mine = static_cast<QX7DirectoryConnection*>(host->CurrentThreadBlock()->directory_connection);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(mine->session, nullptr);
    EXPECT_NE(mine->session->open, 0u);
    // A second thread that attaches gets its own connection, distinct from this thread's.
    std::thread([&] {
      Host::ThreadScope other = host->AttachThread(false);
      const void* theirs = host->CurrentThreadBlock()->directory_connection;
      EXPECT_NE(theirs, nullptr);
      EXPECT_NE(theirs, mine) << "one connection per thread";
    }).join();
  }
  // The database file and the -wal, -shm and -stamp files beside it are removed before the
  // directory itself, since rmdir needs an empty directory.
  for (const char* suffix : {"", "-wal", "-shm", "-stamp"}) unlink((file + suffix).c_str());
  rmdir(path);

  HostOptions options;
  options.module_path.clear();
  // A directory file in a folder that does not exist fails Create with an error; Create with no
  // directory then succeeds, so the failure freed the one-host slot.
  options.directory_path = "/nonexistent-dir/directory.db";
  std::string error;
  EXPECT_EQ(Host::Create(options, &error), nullptr);
  EXPECT_FALSE(error.empty());
  options.directory_path.clear();
  EXPECT_NE(Host::Create(options, &error), nullptr) << "the failed create freed the host slot";
}

}  // namespace
}  // namespace qx7host
