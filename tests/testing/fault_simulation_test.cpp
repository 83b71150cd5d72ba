// The fault simulation itself, over a stand-in operation that calls the host's fault point as a
// service does: which call fails in which run, what the check is told, when the simulation ends,
// and that reaching the bound is not an end that passes.
#include "testing/fault_simulation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/faults.h"
#include "qx7sec/host_services.h"

namespace qx7sec::testbed {
namespace {

constexpr FailingService kAlloc{QX7_VEC_MEMORY, MEM_SLOT_HEAP_ALLOC, 12};

// What one run of the stand-in did: the calls it made and the code its failing call returned.
struct Seen {
  uint64_t calls = 0;
  int32_t code = 0;
};

// Makes up to `calls` calls of kAlloc and stops at the first one that fails, as an operation
// gives up at a failure.
Seen CallUpTo(uint64_t calls) {
  Seen seen;
  while (seen.calls < calls) {
    ++seen.calls;
    if (const auto code = qx7host::Faults::Hit(kAlloc.vector, kAlloc.slot)) {
      seen.code = *code;
      break;
    }
  }
  return seen;
}

TEST(FaultSimulationTest, FailsEachCallInTurnUntilARunCompletes) {
  const struct Case {
    const char* label;
    uint64_t calls;  // the calls the operation makes when none fails
    uint64_t bound;
    uint64_t runs;  // the runs the check sees; all but a completed last one failed
    bool completed;
  } cases[] = {
      {"three calls", 3, kFaultSimulationBound, 4, true},
      {"no call at all", 0, kFaultSimulationBound, 1, true},
      {"more calls than the bound", 50, 4, 4, false},
      {"as many calls as the bound", 3, 3, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Seen seen;
    std::vector<SimulatedRun> runs;
    const FaultSimulation simulation = FailEachCallInTurn(
        kAlloc, [&] { seen = CallUpTo(c.calls); },
        [&](const SimulatedRun& run) {
          runs.push_back(run);
          // The check runs with nothing armed.
          EXPECT_FALSE(qx7host::Faults::Hit(kAlloc.vector, kAlloc.slot).has_value());
          if (run.failed) {
            EXPECT_EQ(seen.calls, run.nth) << "the run's own nth call failed";
            EXPECT_EQ(seen.code, kAlloc.code);
          } else {
            EXPECT_EQ(seen.calls, c.calls);
            EXPECT_EQ(seen.code, 0);
          }
        },
        c.bound);
    EXPECT_EQ(simulation.completed, c.completed);
    EXPECT_EQ(simulation.failed_runs, c.completed ? c.runs - 1 : c.runs);
    ASSERT_EQ(runs.size(), c.runs);
    for (uint64_t k = 0; k < runs.size(); ++k) {
      EXPECT_EQ(runs[k].nth, k + 1);
      EXPECT_EQ(runs[k].failed, !c.completed || k + 1 < runs.size()) << "run " << k + 1;
    }
  }
}

// The last run's fault, armed past the calls the operation made, must not fail a later call.
TEST(FaultSimulationTest, LeavesNoFaultArmed) {
  const FaultSimulation simulation = FailEachCallInTurn(
      kAlloc, [] { CallUpTo(2); }, [](const SimulatedRun&) {});
  EXPECT_TRUE(simulation.completed);
  EXPECT_EQ(CallUpTo(5).code, 0);
}

}  // namespace
}  // namespace qx7sec::testbed
