// The standard frame: outcome classes, the report, entry traces, the state test, the gate, and
// exceptions in the body and in the exit processing.
#include "component/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "component/gate.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

using qx7host::Fault;
using qx7host::Faults;

// Options shared by the linked tests: the operation and source names that reports and traces must
// carry, a gate take, and no state test, so bodies run although the component was never
// initialized.
constexpr FrameOptions kPlain{"TestOperation", "TESTUNIT.c", Gate::kTake, StateTest::kSkip};

// Call counts for the host's gate services as the fault layer records them; tests compare counts
// taken before and after an operation rather than absolute values.
uint64_t GateCloses() { return Faults::Calls(QX7_VEC_ENV, ENV_SLOT_CLOSE_GATE); }
uint64_t GateOpens() { return Faults::Calls(QX7_VEC_ENV, ENV_SLOT_OPEN_GATE); }

// The component's per-thread gate nesting: each take adds one, each give-back subtracts one, and
// zero means this thread holds no take.
int32_t Nesting(QX7HostThreadBlock* thread) {
  return static_cast<CMPThreadBlock*>(thread->component_thread_block)->gate_nesting;
}

// The report service as a stand-in that answers a code of its own, to show that an operation
// returns what the report returns.
int16_t ReportAnswering4242(uint32_t, const char*, const char*, uint16_t, int16_t, int32_t, const char*,
                            void*) {
  // No body here produces this value, so an operation that returns it can only have taken its
  // result from the report call.
  return 4242;
}

TEST_F(LinkedComponentTest, SuccessIsReportedOnlyWithExitTracing) {
  host().ClearReports();
  // With no trace flags set, a success makes no report at all.
  EXPECT_EQ(RunPublic(kPlain, [](Frame& f) { return f.Done(); }), 0);
  EXPECT_TRUE(host().Reports().empty());

  host().SetTraceFlags(SEC_TRACE_EXIT);
  EXPECT_EQ(RunPublic(kPlain, [](Frame& f) { return f.Done(); }), 0);
  std::vector<qx7host::Report> reports;
  // Only this operation's reports are kept, so the count below checks the frame's own success
  // report.
  for (const auto& report : host().Reports()) {
    if (report.operation == "TestOperation") reports.push_back(report);
  }
  ASSERT_EQ(reports.size(), 1u);
  // Class 1 is the success class; the report also carries the source file and the component number
  // the frame was given.
  EXPECT_EQ(reports[0].outcome_class, 1u);
  EXPECT_EQ(reports[0].code, 0);
  EXPECT_EQ(reports[0].operation, "TestOperation");
  EXPECT_EQ(reports[0].source, "TESTUNIT.c");
  EXPECT_EQ(reports[0].component, 23);

  // The linked units reach host services through cells_, which points at the host's own vectors,
  // so replacing this slot also changes what the frame calls.
  host().vector(QX7_VEC_ENV)[ENV_SLOT_REPORT] = reinterpret_cast<QX7Slot>(&ReportAnswering4242);
  // Exit tracing is still on, so the success goes through the report, and the report's answer
  // becomes the result instead of 0.
  EXPECT_EQ(RunPublic(kPlain, [](Frame& f) { return f.Done(); }), 4242);
}

TEST_F(LinkedComponentTest, OutcomeClassesReachTheReport) {
  struct Case {
    const char* name;
    int16_t (*body)(Frame&);
    uint32_t outcome_class;
    int16_t code;
    const char* message;
  };
  // Each way a body can end maps to one class: Fail is the component's own fault (2), CalleeFailed
  // puts the callee's name in the message (4), and a bare nonzero code with no message is class 3.
  const Case cases[] = {
      {"own fault",
       [](Frame& f) -> int16_t { return f.Fail(SECERR_INVALID_PARM, "null SEC_ACDData invalid").code(); }, 2,
       SECERR_INVALID_PARM, "null SEC_ACDData invalid"},
      {"callee",
       [](Frame& f) -> int16_t { return f.CalleeFailed(SECERR_NOT_FOUND, "SecIntGetDSSSec").code(); }, 4,
       SECERR_NOT_FOUND, "SecIntGetDSSSec"},
      {"final code", [](Frame&) -> int16_t { return SECERR_NOT_FOUND; }, 3, SECERR_NOT_FOUND, ""},
      {"formatted",
       [](Frame& f) -> int16_t {
         // %S takes a char16_t string, so both arguments are formatted into the expected message;
         // FailFormat reports class 2, like Fail.
         return f.FailFormat(SECERR_ACCESS_DENIED, Where::current(), "Obj=%S; Principal=%S", u"X", u"DOM\\U")
             .code();
       },
       2, SECERR_ACCESS_DENIED, "Obj=X; Principal=DOM\\U"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host().ClearReports();
    // For every class, the operation returns the body's code.
    EXPECT_EQ(RunPublic(kPlain, c.body), c.code);
    auto reports = host().Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome_class, c.outcome_class);
    EXPECT_EQ(reports[0].code, c.code);
    EXPECT_EQ(reports[0].message, c.message);
    // Every report carries a positive source position.
    EXPECT_GT(reports[0].position, 0);
  }
}

TEST_F(LinkedComponentTest, HostFailureGoesToTheErrorArea) {
  RunPublic(kPlain, [](Frame& f) {
    // HostFailed carries the host service's name and the host's own code, 4003, in addition to the
    // component's code.
    return f.HostFailed(SECERR_RDB_OPENRTNHEAP_FAILED, "RDB_OpenRtnHeap", 4003, "RDB_OpenRtnHeap failed");
  });
  // These two values land in the thread block's error area, which outlives the operation that set
  // them.
  EXPECT_EQ(thread_block()->error_host_code, 4003);
  EXPECT_STREQ(thread_block()->error_service, "RDB_OpenRtnHeap");
  // The next public operation starts with a clean error area.
  RunPublic(kPlain, [](Frame& f) { return f.Done(); });
  // The area is cleared when the next public operation starts.
  EXPECT_EQ(thread_block()->error_host_code, 0);
  EXPECT_STREQ(thread_block()->error_service, "");
}

TEST_F(LinkedComponentTest, EntryTraceFollowsTheTraceFlags) {
  struct Case {
    const char* name;
    uint32_t flags;
    EntryTrace entry;
    std::vector<std::string> tags;
  };
  // The entry flag alone gives one STDE line, and adding detail gives nothing more; detail alone
  // gives an SL05 line instead, unless the operation asks for entry tracing only.
  const Case cases[] = {
      {"none", 0, EntryTrace::kDetailToo, {}},
      {"entry", SEC_TRACE_ENTRY, EntryTrace::kDetailToo, {"STDE"}},
      {"entry and detail", SEC_TRACE_ENTRY | SEC_TRACE_DETAIL, EntryTrace::kDetailToo, {"STDE"}},
      {"detail only", SEC_TRACE_DETAIL, EntryTrace::kDetailToo, {"SL05"}},
      {"detail only, entry-only operation", SEC_TRACE_DETAIL, EntryTrace::kEntryOnly, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace_.Clear();
    host().SetTraceFlags(c.flags);
    FrameOptions options = kPlain;
    options.entry_trace = c.entry;
    RunPublic(options, [](Frame& f) { return f.Done(); });
    std::vector<std::string> tags;
    for (const auto& line : trace_.Lines()) tags.push_back(line.tag);
    EXPECT_EQ(tags, c.tags);
    for (const auto& line : trace_.Lines()) {
      EXPECT_EQ(line.operation, "TestOperation");
      // Each line names the frame's operation and the component number.
      EXPECT_EQ(line.component, 23);
    }
  }
}

TEST_F(LinkedComponentTest, NestedTakesReachTheHostGateOnce) {
  const uint64_t closes = GateCloses();
  const uint64_t opens = GateOpens();
  RunPublic(kPlain, [&](Frame& f) {
    // Inside the body, the frame's own take counts 1; the two direct closes raise the count to 3,
    // and the two opens bring it back to 1.
    EXPECT_EQ(Nesting(f.thread()), 1);
    EXPECT_EQ(SecIntCloseGate(f.thread(), f.process()), 0);
    EXPECT_EQ(SecIntCloseGate(f.thread(), f.process()), 0);
    EXPECT_EQ(Nesting(f.thread()), 3);
    EXPECT_EQ(SecIntOpenGate(f.thread(), f.process()), 0);
    EXPECT_EQ(SecIntOpenGate(f.thread(), f.process()), 0);
    // A nested public operation only counts.
    RunPublic(kPlain, [](Frame& inner) {
      // The inner frame's take raises the outer count from 1 to 2.
      EXPECT_EQ(Nesting(inner.thread()), 2);
      return inner.Done();
    });
    return f.Done();
  });
  // Only the take from 0 and the give-back to 0 reach the host, so the whole run makes one close
  // and one open.
  EXPECT_EQ(GateCloses() - closes, 1u);
  EXPECT_EQ(GateOpens() - opens, 1u);
  EXPECT_EQ(Nesting(thread_block()), 0);
}

TEST_F(LinkedComponentTest, OpenWithoutCloseSucceedsAndCallsNothing) {
  const uint64_t opens = GateOpens();
  // Opening at nesting 0 returns 0, calls no host service and leaves the count at 0 rather than
  // below it.
  EXPECT_EQ(SecIntOpenGate(thread_block(), process_block()), 0);
  EXPECT_EQ(GateOpens(), opens);
  EXPECT_EQ(Nesting(thread_block()), 0);
}

TEST_F(LinkedComponentTest, FailedHostGateIsReportedAndTheCountComesBack) {
  // The host's close-gate service fails with host code 555, which shows up in the error area
  // below.
  Faults::Arm(Fault{QX7_VEC_ENV, ENV_SLOT_CLOSE_GATE, 1, 555});
  const uint64_t opens = GateOpens();
  host().ClearReports();
  bool ran = false;
  EXPECT_EQ(RunPublic(kPlain,
                      [&](Frame& f) {
                        ran = true;
                        return f.Done();
                      }),
            SECERR_GATE_CLOSE_FAILED);
  // The frame refuses before the body runs and returns the gate's code.
  EXPECT_FALSE(ran);
  auto reports = host().Reports();
  // SecIntCloseGate reports its own failure first; the operation then reports class 4, with the
  // callee's name as the message.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].operation, "SecIntCloseGate");
  EXPECT_EQ(reports[0].message, "ENV_CLOSE_GATE failed");
  EXPECT_EQ(reports.back().operation, "TestOperation");
  EXPECT_EQ(reports.back().outcome_class, 4u);
  EXPECT_EQ(reports.back().message, "SecIntCloseGate");
  EXPECT_EQ(thread_block()->error_host_code, 555);
  EXPECT_STREQ(thread_block()->error_service, "ENV_CLOSE_GATE");
  // Nothing was given back for the failed take, and the next operation takes the gate normally.
  EXPECT_EQ(GateOpens(), opens);
  EXPECT_EQ(Nesting(thread_block()), 0);
  // The failed take left no count behind, so this take starts from 0 and reaches the host again.
  EXPECT_EQ(RunPublic(kPlain, [](Frame& f) { return f.Done(); }), 0);
}

TEST_F(LinkedComponentTest, ExceptionInTheBodyGivesMinusOneAndFreesTheGate) {
  host().ClearReports();
  const uint64_t opens = GateOpens();
  // The frame catches the exception and returns -1.
  EXPECT_EQ(RunPublic(kPlain, [](Frame&) -> int16_t { throw std::runtime_error("boom"); }), -1);
  // The gate is given back once, just as after a normal end.
  EXPECT_EQ(GateOpens() - opens, 1u);
  EXPECT_EQ(Nesting(thread_block()), 0);
  auto reports = host().Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The report is class 3 with code -1 and no message; the exception's text goes to the host's
  // exception record instead.
  EXPECT_EQ(reports[0].outcome_class, 3u);
  EXPECT_EQ(reports[0].code, -1);
  EXPECT_EQ(reports[0].message, "");
  ASSERT_FALSE(host().Exceptions().empty());
  EXPECT_NE(host().Exceptions().back().find("boom"), std::string::npos);

  // Another thread can take the gate at once.
  std::thread other([&] {
    // This thread gets its own thread block; its operation succeeding shows the first thread left
    // no take behind.
    auto scope = host().AttachThread();
    EXPECT_EQ(RunPublic(kPlain, [](Frame& f) { return f.Done(); }), 0);
  });
  other.join();
}

TEST_F(LinkedComponentTest, ExceptionFromAHostServiceInTheBodyIsContained) {
  // The first heap allocation throws instead of returning a code, so the exception passes out of
  // the host service into the body.
  Faults::Arm(Fault{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 1, 0, Fault::Action::kThrow});
  EXPECT_EQ(RunPublic(kPlain,
                      [](Frame& f) -> qx7sec::Reported {
                        auto alloc = HostService<Mem_HeapAllocFn>(QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC);
                        void* memory = nullptr;
                        // The throw happens here, so f.Done() is never reached; the frame still
                        // turns it into -1 and gives the gate back.
                        alloc(f.process()->heap, 16, &memory);
                        return f.Done();
                      }),
            -1);
  EXPECT_EQ(Nesting(thread_block()), 0);
}

// What a body holds is released even when the body ends in an exception, and an exception while
// releasing is the exit processing's.
struct Holder {
  Frame& frame;
  std::atomic<int>& released;
  bool throw_on_release = false;
  ~Holder() {
    // Exit runs the release lambda; because Exit is called from the destructor, it also runs while
    // an exception from the body unwinds.
    frame.Exit([&] {
      ++released;
      if (throw_on_release) throw std::runtime_error("release failed");
    });
  }
};

TEST_F(LinkedComponentTest, ExitProcessingRunsAndContainsItsExceptions) {
  std::atomic<int> released{0};
  EXPECT_EQ(RunPublic(kPlain,
                      [&](Frame& f) -> int16_t {
                        Holder holder{f, released};
                        throw std::runtime_error("body failed");
                      }),
            -1);
  // The release ran once, although the body threw.
  EXPECT_EQ(released, 1);

  host().ClearReports();
  EXPECT_EQ(RunPublic(kPlain,
                      [&](Frame& f) {
                        // Here the body succeeds, but the release throws inside Exit.
                        Holder holder{f, released, /*throw_on_release=*/true};
                        return f.Done();
                      }),
            -1);
  EXPECT_EQ(released, 2);
  auto reports = host().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome_class, 1u);  // the class is kept
  EXPECT_EQ(reports[0].code, -1);
  // There is one report: the success class, code -1 and the exit-processing message.
  EXPECT_EQ(reports[0].message, "Exception occurred in exit processing");
  EXPECT_EQ(Nesting(thread_block()), 0);
}

TEST_F(LinkedComponentTest, TheGateSerializesThreads) {
  // Four threads of 200 rounds each give 800 bodies in all.
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  long counter = 0;  // deliberately not atomic: only the gate protects it
  int inside = 0;
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto scope = host().AttachThread();
      for (int i = 0; i < kRounds; ++i) {
        // Each body reads, yields and writes back, so two bodies running at once would lose an
        // increment and push inside above 1.
        RunPublic(kPlain, [&](Frame& f) {
          if (++inside != 1) ++overlaps;
          const long seen = counter;
          std::this_thread::yield();
          counter = seen + 1;
          --inside;
          return f.Done();
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 × 200 = 800 increments, none of them lost.
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(overlaps, 0);
}

// Through the module, as the host calls it.

TEST_F(ModuleTest, BeforeInitializationAStateTestedOperationIsRefused) {
  host().ClearReports();
  SEC_ACDList* list = nullptr;
  RDB_MEM_HANDLE heap = nullptr;
  // Before initialization, the state test refuses SecIdxACD with SECERR_INVALID_STATE and reports
  // it as class 2.
  EXPECT_EQ(Entry<SecIdxACDFn>(SEC_SLOT_SecIdxACD)(SEC_PRIVILEGED_TOKEN, &list, &heap), SECERR_INVALID_STATE);
  auto reports = host().Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().operation, "SecIdxACD");
  EXPECT_EQ(reports.back().outcome_class, 2u);
  EXPECT_EQ(reports.back().message, "Security not initialized");
  EXPECT_EQ(process_block()->state[0], 0);

  host().vector(QX7_VEC_ENV)[ENV_SLOT_REPORT] = reinterpret_cast<QX7Slot>(&ReportAnswering4242);
  // The refusal also goes through the report, so the report's answer is what the entry point
  // returns.
  EXPECT_EQ(Entry<SecIdxACDFn>(SEC_SLOT_SecIdxACD)(SEC_PRIVILEGED_TOKEN, &list, &heap), 4242);
}

TEST_F(ModuleTest, AThreadWithoutThreadActivationIsRefusedAtTheGate) {
  std::thread other([&] {
    // The thread is attached but not activated; the gate finds no thread block, refuses with
    // SECERR_NULL_THREAD_BLK and never calls the host.
    auto scope = host().AttachThread(/*activate=*/false);
    const uint64_t closes = GateCloses();
    SEC_ACDList* list = nullptr;
    RDB_MEM_HANDLE heap = nullptr;
    EXPECT_EQ(Entry<SecIdxACDFn>(SEC_SLOT_SecIdxACD)(SEC_PRIVILEGED_TOKEN, &list, &heap),
              SECERR_NULL_THREAD_BLK);
    EXPECT_EQ(GateCloses(), closes);
    auto reports = host().Reports();
    // There are exactly two reports: the gate's class-2 fault, then the operation's class-4 report
    // naming the gate.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].operation, "SecIntCloseGate");
    EXPECT_EQ(reports[0].outcome_class, 2u);
    EXPECT_EQ(reports[0].code, SECERR_NULL_THREAD_BLK);
    EXPECT_EQ(reports[0].message, "Null thread block");
    EXPECT_EQ(reports[1].operation, "SecIdxACD");
    EXPECT_EQ(reports[1].outcome_class, 4u);
    EXPECT_EQ(reports[1].message, "SecIntCloseGate");
  });
  other.join();
}

}  // namespace
}  // namespace qx7sec::testing
