// The trace services and sinks: what each service puts into a TraceLine, and how the sinks write
// it; also the exception filter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/host_codes.h"
#include "service_fixture.h"

namespace qx7host {
namespace {

// The helper writes straight into the current thread's trace buffer, which the trace services read
// when they build a line.
class TraceServiceTest : public ServiceTest {
 protected:
  // The text must fit in buffer->text; length is set on its own so a test can give a length that
  // differs from the text, as 100 for "stale text".
  void SetTraceBuffer(const char* text, uint64_t length) {
    QX7TraceBuffer* buffer = host_->CurrentThreadBlock()->trace_buffer;
    std::strcpy(buffer->text, text);
    buffer->length = length;
  }
};

// A trace point copies the thread's buffer text and length into the line at the moment of the
// call, so the second line, sent after the buffer was emptied, has empty text.
TEST_F(TraceServiceTest, TracePointSendsTheThreadsTraceBuffer) {
  auto point = Service<TRC_PointFn>(QX7_VEC_TRACE, TRC_SLOT_POINT);
  SetTraceBuffer("Internal checks disabled", 24);
  ASSERT_EQ(point(23, 0, "SL05", "seccacd", "SecOpenACD", 120), 0);
  SetTraceBuffer("", 0);
  ASSERT_EQ(point(23, 0, "STDE", "seccacd", "SecGetACD", 7), 0);

  const std::vector<TraceLine> lines = traces_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, TraceLine::Kind::kPoint);
  EXPECT_EQ(lines[0].tag, "SL05");
  EXPECT_EQ(lines[0].component, 23);
  EXPECT_EQ(lines[0].source, "seccacd");
  EXPECT_EQ(lines[0].operation, "SecOpenACD");
  EXPECT_EQ(lines[0].position, 120);
  EXPECT_EQ(lines[0].text, "Internal checks disabled");
  EXPECT_EQ(lines[0].buffer_length, 24u);
  EXPECT_EQ(lines[1].tag, "STDE");
  EXPECT_EQ(lines[1].text, "");
}

TEST_F(TraceServiceTest, LevelTraceSendsTheLineItIsGiven) {
  auto level = Service<TRC_LevelFn>(QX7_VEC_TRACE, TRC_SLOT_LEVEL);
  QX7HostThreadBlock* block = host_->CurrentThreadBlock();
  const std::string header(130, 'A');
  SetTraceBuffer("stale text", 100);
  // Bit 0x400 of trace_sending appears in the line as sending_bit; it is cleared before the second
  // call so that line shows false.
  block->trace_sending |= 0x400;
  // The first argument carries the component in its low 16 bits, so 0x00050000 | 23 gives 23; the
  // given 130-character line is the text, not the buffer's "stale text", though buffer_length
  // still reports the buffer's 100.
  ASSERT_EQ(level(0x00050000u | 23u, 0, "SL05", "SECCTRAC.c", "SecIntTraceACD", 3, header.c_str()), 0);
  block->trace_sending &= ~0x400u;
  // A null line gives empty text.
  ASSERT_EQ(level(23, 0, "NSEC_TRACELVL", "SECCTRAC.c", "SecIntTraceACD", 4, nullptr), 0);

  const std::vector<TraceLine> lines = traces_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, TraceLine::Kind::kLevel);
  EXPECT_EQ(lines[0].component, 23) << "the component is the low 16 bits";
  EXPECT_EQ(lines[0].text, header) << "the line goes out whole";
  EXPECT_EQ(lines[0].buffer_length, 100u);
  EXPECT_TRUE(lines[0].sending_bit);
  EXPECT_EQ(lines[1].tag, "NSEC_TRACELVL");
  EXPECT_EQ(lines[1].text, "");
  EXPECT_FALSE(lines[1].sending_bit);
}

TEST_F(TraceServiceTest, DumpAndExceptionTracePoints) {
  auto dump = Service<TRC_DumpFn>(QX7_VEC_TRACE, TRC_SLOT_DUMP);
  auto exception_point = Service<TRC_PointFn>(QX7_VEC_TRACE, TRC_SLOT_EXCEPTION_POINT);
  SetTraceBuffer("archive block", 13);
  const unsigned char bytes[18] = {'Q', 'X', '7', 0, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 'z', '!'};
  // The 18 bytes make one full row of 16 and a row of 2: after "7A 21" the 14 missing bytes take
  // 42 blanks and the separator 2 more, 44 in all, before "z!"; 0x00, 0xFF and 0x01 to 0x0B print
  // as '.'.
  ASSERT_EQ(dump(23, 0, "SL05", "seccxhlp", "WriteArchive", 9, sizeof bytes, bytes), 0);
  SetTraceBuffer("ENVCtlWriteFile failed", 22);
  // The exception point is a point of kind kException that carries the thread's buffer text in the
  // same way.
  ASSERT_EQ(exception_point(23, 0, "EXCP", "seccxhlp", "WriteArchive", 10), 0);

  const std::vector<TraceLine> lines = traces_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, TraceLine::Kind::kDump);
  EXPECT_EQ(lines[0].text, "archive block");
  // Address, 16 bytes per line (missing bytes as three blanks), two blanks, printable text.
  EXPECT_EQ(lines[0].dump,
            "00000000  51 58 37 00 FF 01 02 03 04 05 06 07 08 09 0A 0B  QX7.............\n"
            "00000010  7A 21" +
                std::string(14 * 3 + 2, ' ') + "z!");
  EXPECT_EQ(lines[1].kind, TraceLine::Kind::kException);
  EXPECT_EQ(lines[1].tag, "EXCP");
  EXPECT_EQ(lines[1].text, "ENVCtlWriteFile failed");
}

// An unattached thread has no trace buffer, so the line is still sent but with empty text.
TEST_F(TraceServiceTest, TracePointOnAnUnattachedThreadHasNoText) {
  auto point = Service<TRC_PointFn>(QX7_VEC_TRACE, TRC_SLOT_POINT);
  std::thread([&] { EXPECT_EQ(point(23, 0, "SL06", "s", "Op", 1), 0); }).join();
  ASSERT_EQ(traces_.Count(), 1u);
  EXPECT_EQ(traces_.Lines()[0].text, "");
}

// With no sink, lines are dropped rather than kept: restoring the sink afterwards delivers none.
TEST_F(TraceServiceTest, NoSinkDropsLines) {
  auto point = Service<TRC_PointFn>(QX7_VEC_TRACE, TRC_SLOT_POINT);
  host_->SetTraceSink(nullptr);
  EXPECT_EQ(point(23, 0, "SL05", "s", "Op", 1), 0);
  host_->SetTraceSink(&traces_);
  EXPECT_EQ(traces_.Count(), 0u);
}

// The filter answers QX7_EXCEPTION_EXECUTE_HANDLER in both calls here and records the exception's
// name, or "(unknown exception)" when the info is null.
TEST_F(TraceServiceTest, ExceptionFilterRecordsAndExecutesTheHandler) {
  auto filter = Service<EXC_FilterFn>(QX7_VEC_EXCEPTION, EXC_SLOT_FILTER);
  const QX7ExceptionInfo info{"std::bad_alloc", 1};
  uint8_t area[64] = {};
  EXPECT_EQ(filter(&info, area), QX7_EXCEPTION_EXECUTE_HANDLER);
  EXPECT_EQ(filter(nullptr, area), QX7_EXCEPTION_EXECUTE_HANDLER);
  const std::vector<std::string> log = host_->Exceptions();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "std::bad_alloc");
  EXPECT_EQ(log[1], "(unknown exception)");
  host_->ClearExceptions();
  EXPECT_TRUE(host_->Exceptions().empty());
}

// The tag takes 14 columns ("SL05" plus 10 blanks, "NSEC_TRACELVL" plus 1), then operation and
// source:position; a tab and a newline in the text each become one blank, and leading blanks of
// the text are kept.
TEST(TraceSinkTest, FormatTraceLineIsOneReadableLine) {
  TraceLine line;
  line.tag = "SL05";
  line.operation = "SecOpenACD";
  line.source = "seccacd";
  line.position = 42;
  line.text = "ACD  - Sales\tx\ny";
  EXPECT_EQ(FormatTraceLine(line), "SL05          SecOpenACD (seccacd:42)                  ACD  - Sales x y");
  line.tag = "NSEC_TRACELVL";
  line.text = "  Principal list";
  EXPECT_EQ(FormatTraceLine(line), "NSEC_TRACELVL SecOpenACD (seccacd:42)                    Principal list");
  // Each dump row goes on a line of its own after the trace line, indented by two blanks.
  line.dump = "00000000  41\n00000010  42";
  EXPECT_EQ(FormatTraceLine(line),
            "NSEC_TRACELVL SecOpenACD (seccacd:42)                    Principal list\n"
            "  00000000  41\n"
            "  00000010  42");
}

// mkstemp creates an empty file; the sink is destroyed at the end of the inner block, before the
// file is read back.
TEST(TraceSinkTest, FileSinkAppendsOneLinePerTrace) {
  char path[] = "/tmp/qx7host_traceXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::string error;
    auto sink = FileTraceSink::Open(path, &error);
    ASSERT_NE(sink, nullptr) << error;
    TraceLine line;
    line.tag = "STDE";
    line.operation = "SecGetState";
    line.source = "seccstat";
    sink->Write(line);
    line.tag = "EXCP";
    line.text = "Rd access request for default ACD";
    sink->Write(line);
  }
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  unlink(path);
  // A line with no text ends right after its location, with no padding; the position defaults to
  // 0.
  EXPECT_EQ(content.str(),
            "STDE          SecGetState (seccstat:0)\n"
            "EXCP          SecGetState (seccstat:0)                 Rd access request for default ACD\n");

  std::string error;
  // Open fails with null when the file cannot be created, and the error names the path.
  EXPECT_EQ(FileTraceSink::Open("/nonexistent-dir/trace.log", &error), nullptr);
  EXPECT_NE(error.find("/nonexistent-dir/trace.log"), std::string::npos);
}

// 4 threads write 500 lines each, 2000 in all; odd t (1 and 3) tags SL06, giving 2 × 500 = 1000
// such lines.
TEST(TraceSinkTest, MemorySinkIsThreadSafe) {
  MemoryTraceSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 500; ++i) {
        TraceLine line;
        line.tag = t % 2 == 0 ? "SL05" : "SL06";
        line.text = std::to_string(i);
        sink.Write(line);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(sink.Count(), 2000u);
  EXPECT_EQ(sink.LinesWithTag("SL06").size(), 1000u);
  EXPECT_EQ(sink.Texts().size(), 2000u);
  sink.Clear();
  EXPECT_EQ(sink.Count(), 0u);
}

}  // namespace
}  // namespace qx7host
