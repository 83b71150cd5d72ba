// The serialization gate. See gate.h for its invariants.
#include "component/gate.h"

#include "component/binding.h"
#include "component/frame.h"

namespace {

using qx7sec::Frame;
using qx7sec::Reported;

constexpr const char* kSource = "SECCUTIL.c";

CMPThreadBlock* ThreadBlockOf(QX7HostThreadBlock* thread) {
  return thread == nullptr ? nullptr : static_cast<CMPThreadBlock*>(thread->component_thread_block);
}

}  // namespace

SEC_RC SecIntCloseGate(QX7HostThreadBlock* thread, SECProcessBlock* process) {
  return qx7sec::RunInternal("SecIntCloseGate", kSource, thread, process, [&](Frame& f) -> Reported {
    CMPThreadBlock* block = ThreadBlockOf(f.thread());
    if (block == nullptr) return f.Fail(SECERR_NULL_THREAD_BLK, "Null thread block");
    if (block->gate_nesting++ != 0) return f.Done();
    auto close = qx7sec::HostService<ENV_GateFn>(QX7_VEC_ENV, ENV_SLOT_CLOSE_GATE);
    const int32_t rc = close != nullptr && process != nullptr ? close(process->gate) : -1;
    if (rc != 0) {
      // The gate is not held: take the count back so no give-back reaches the host for it.
      --block->gate_nesting;
      return f.HostFailed(SECERR_GATE_CLOSE_FAILED, "ENV_CLOSE_GATE", rc, "ENV_CLOSE_GATE failed");
    }
    return f.Done();
  });
}

SEC_RC SecIntOpenGate(QX7HostThreadBlock* thread, SECProcessBlock* process) {
  return qx7sec::RunInternal("SecIntOpenGate", kSource, thread, process, [&](Frame& f) -> Reported {
    CMPThreadBlock* block = ThreadBlockOf(f.thread());
    if (block == nullptr) return f.Fail(SECERR_NULL_THREAD_BLK, "Null thread block");
    if (block->gate_nesting <= 0 || --block->gate_nesting != 0) return f.Done();
    auto open = qx7sec::HostService<ENV_GateFn>(QX7_VEC_ENV, ENV_SLOT_OPEN_GATE);
    const int32_t rc = open != nullptr && process != nullptr ? open(process->gate) : -1;
    if (rc != 0) {
      return f.HostFailed(SECERR_GATE_OPEN_FAILED, "ENV_OPEN_GATE", rc, "ENV_OPEN_GATE failed");
    }
    return f.Done();
  });
}
