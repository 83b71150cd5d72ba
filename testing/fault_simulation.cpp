// Fault simulation over the host's fault injection. See fault_simulation.h.
#include "testing/fault_simulation.h"

#include "host/faults.h"

namespace qx7sec::testbed {
namespace {

// Disarms every fault when a run ends, also when the operation throws.
class DisarmAtEnd {
 public:
  DisarmAtEnd() = default;
  DisarmAtEnd(const DisarmAtEnd&) = delete;
  DisarmAtEnd& operator=(const DisarmAtEnd&) = delete;
  ~DisarmAtEnd() { qx7host::Faults::Reset(); }
};

// Runs `operation` with the nth call of `service` failing; true when the run reached that call.
bool RunFailingCall(const FailingService& service, uint64_t nth, const std::function<void()>& operation) {
  DisarmAtEnd disarm;
  qx7host::Faults::Reset();  // the count of calls starts from 0, so nth counts this run's calls
  qx7host::Faults::Arm(qx7host::Fault{service.vector, service.slot, nth, service.code});
  operation();
  return qx7host::Faults::Calls(service.vector, service.slot) >= nth;
}

}  // namespace

FaultSimulation FailEachCallInTurn(const FailingService& service, const std::function<void()>& operation,
                                   const std::function<void(const SimulatedRun&)>& check, uint64_t bound) {
  FaultSimulation simulation;
  for (uint64_t nth = 1; nth <= bound; ++nth) {
    const bool failed = RunFailingCall(service, nth, operation);
    check(SimulatedRun{nth, failed});
    if (!failed) {
      simulation.completed = true;
      break;
    }
    ++simulation.failed_runs;
  }
  return simulation;
}

}  // namespace qx7sec::testbed
