// The serialization gate. See gate.h for its invariants.
#include "component/gate.h"

#include <exception>

#include "component/binding.h"
#include "component/frame.h"

namespace {

using qx7sec::Frame;
using qx7sec::Reported;

constexpr const char* kSource = "SECCUTIL.c";

CMPThreadBlock* ThreadBlockOf(QX7HostThreadBlock* thread) {
  return thread == nullptr ? nullptr : static_cast<CMPThreadBlock*>(thread->component_thread_block);
}

// What the host answered to a take or a give-back: its code, or the exception it threw.
struct HostAnswer {
  int32_t rc = 0;
  std::exception_ptr thrown;
  bool ok() const { return rc == 0 && thrown == nullptr; }
};

HostAnswer AskHost(int slot, SECProcessBlock* process) noexcept {
  HostAnswer answer;
  try {
    auto gate = qx7sec::HostService<ENV_GateFn>(QX7_VEC_ENV, slot);
    answer.rc = gate != nullptr && process != nullptr ? gate(process->gate) : -1;
  } catch (...) {
    answer.thrown = std::current_exception();
  }
  return answer;
}

// The bodies of the two internal operations. `answered` is the host's answer when a quiet take or
// give-back already asked it (the count is then as the failed call left it), else null: the body
// asks the host itself. A host that throws leaves the count as it was before the call.
Reported Close(Frame& f, SECProcessBlock* process, const HostAnswer* answered) {
  CMPThreadBlock* block = ThreadBlockOf(f.thread());
  if (block == nullptr) return f.Fail(SECERR_NULL_THREAD_BLK, "Null thread block");
  if (answered == nullptr && block->gate_nesting != 0) {
    ++block->gate_nesting;
    return f.Done();
  }
  const HostAnswer answer = answered != nullptr ? *answered : AskHost(ENV_SLOT_CLOSE_GATE, process);
  if (answer.thrown != nullptr) std::rethrow_exception(answer.thrown);
  // The gate is not held: the count stays, so no give-back reaches the host for it.
  if (answer.rc != 0) {
    return f.HostFailed(SECERR_GATE_CLOSE_FAILED, "ENV_CLOSE_GATE", answer.rc, "ENV_CLOSE_GATE failed");
  }
  block->gate_nesting = 1;
  return f.Done();
}

Reported Open(Frame& f, SECProcessBlock* process, const HostAnswer* answered) {
  CMPThreadBlock* block = ThreadBlockOf(f.thread());
  if (block == nullptr) return f.Fail(SECERR_NULL_THREAD_BLK, "Null thread block");
  if (answered == nullptr && (block->gate_nesting <= 0 || --block->gate_nesting != 0)) return f.Done();
  const HostAnswer answer = answered != nullptr ? *answered : AskHost(ENV_SLOT_OPEN_GATE, process);
  if (answer.thrown != nullptr) std::rethrow_exception(answer.thrown);
  if (answer.rc != 0) {
    return f.HostFailed(SECERR_GATE_OPEN_FAILED, "ENV_OPEN_GATE", answer.rc, "ENV_OPEN_GATE failed");
  }
  return f.Done();
}

SEC_RC RunClose(QX7HostThreadBlock* thread, SECProcessBlock* process, const HostAnswer* answered) {
  return qx7sec::RunInternal("SecIntCloseGate", kSource, thread, process,
                             [&](Frame& f) { return Close(f, process, answered); });
}

SEC_RC RunOpen(QX7HostThreadBlock* thread, SECProcessBlock* process, const HostAnswer* answered) {
  return qx7sec::RunInternal("SecIntOpenGate", kSource, thread, process,
                             [&](Frame& f) { return Open(f, process, answered); });
}

}  // namespace

SEC_RC SecIntCloseGate(QX7HostThreadBlock* thread, SECProcessBlock* process) {
  return RunClose(thread, process, nullptr);
}

SEC_RC SecIntOpenGate(QX7HostThreadBlock* thread, SECProcessBlock* process) {
  return RunOpen(thread, process, nullptr);
}

SEC_RC SecIntTakeGate(QX7HostThreadBlock* thread, SECProcessBlock* process, bool quiet) {
  CMPThreadBlock* block = ThreadBlockOf(thread);
  // Without a thread block the internal operation reports why.
  if (!quiet || block == nullptr) return RunClose(thread, process, nullptr);
  if (block->gate_nesting != 0) {
    ++block->gate_nesting;
    return 0;
  }
  const HostAnswer answer = AskHost(ENV_SLOT_CLOSE_GATE, process);
  if (!answer.ok()) return RunClose(thread, process, &answer);
  block->gate_nesting = 1;
  return 0;
}

SEC_RC SecIntGiveGate(QX7HostThreadBlock* thread, SECProcessBlock* process, bool quiet) {
  CMPThreadBlock* block = ThreadBlockOf(thread);
  if (!quiet || block == nullptr) return RunOpen(thread, process, nullptr);
  if (block->gate_nesting <= 0 || --block->gate_nesting != 0) return 0;
  const HostAnswer answer = AskHost(ENV_SLOT_OPEN_GATE, process);
  return answer.ok() ? 0 : RunOpen(thread, process, &answer);
}
