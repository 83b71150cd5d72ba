// Fault simulation: one operation run again and again with one host service failing, its first
// call in the first run, its second call in the second, and so on, until a run ends without
// reaching its failing call. After every run a check of the caller's looks at what the run left:
// after a failed run nothing may be left half done (no record, no handle, no heap), after the
// last run the whole work must be done.
//
// The end comes from the operation, which makes a bounded number of calls, not from a limit
// chosen for it; the bound below is only a safety net against an operation that never stops
// reaching its failing call (one that retries without end). It asserts nothing, as the policy
// builder does, so the caller asserts that the simulation `completed` (false when the bound was
// reached) and, where it matters, how many runs failed.
//
// REQUIRES: fault injection is on (qx7host::Faults::Enable). Every run begins and ends with
// qx7host::Faults::Reset: the check runs with no fault armed, and the call counts and faults that
// the caller had before do not survive the simulation.
#ifndef QX7SEC_TESTING_FAULT_SIMULATION_H_
#define QX7SEC_TESTING_FAULT_SIMULATION_H_

#include <cstdint>
#include <functional>

namespace qx7sec::testbed {

// The host service whose calls fail in turn, and the code each failing call returns.
struct FailingService {
  int vector = 0;
  int slot = 0;
  int32_t code = -1;
};

// What the check is told about the run it looks at.
struct SimulatedRun {
  uint64_t nth = 0;     // the call of the service that was made to fail, from 1
  bool failed = false;  // the run reached that call; false for the last run only
};

// How a simulation ended.
struct [[nodiscard]] FaultSimulation {
  uint64_t failed_runs = 0;  // the runs that reached their failing call
  bool completed = false;    // a run ended without reaching its failing call, within the bound
};

// Far beyond the calls any operation of the component makes to one service.
inline constexpr uint64_t kFaultSimulationBound = 10000;

// Runs `operation` with the 1st call of `service` failing, then with the 2nd failing, and so on,
// calling `check` after each run, until a run does not reach its failing call or `bound` runs
// have failed.
FaultSimulation FailEachCallInTurn(const FailingService& service, const std::function<void()>& operation,
                                   const std::function<void(const SimulatedRun&)>& check,
                                   uint64_t bound = kFaultSimulationBound);

}  // namespace qx7sec::testbed

#endif  // QX7SEC_TESTING_FAULT_SIMULATION_H_
