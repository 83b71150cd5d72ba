// Fault injection for the host services. See faults.h.
#include "host/faults.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace qx7host {
namespace {

// Holds one armed fault per service. It fires for call numbers in [first_call, first_call +
// times), so `times` 0 never fires. With 10 calls counted, nth 3 and times 2, first_call is 13:
// calls 13 and 14 fail and call 15 passes.
struct Armed {
  bool active = false;
  uint64_t first_call = 0;  // absolute call number of the first failing call
  uint64_t times = 0;
  int32_t code = 0;
  Fault::Action action = Fault::Action::kReturnCode;
};

struct State {
  std::array<std::array<std::atomic<uint64_t>, Faults::kSlots>, Faults::kVectors> calls{};
  // Counts the active Armed entries, so CountAndFire can return without taking the mutex while
  // nothing is armed.
  std::atomic<int> armed_count{0};
  std::mutex mutex;  // guards armed
  std::array<std::array<Armed, Faults::kSlots>, Faults::kVectors> armed{};
};

State& GetState() {
  static State* state = new State();  // never destroyed: services may run during exit
  return *state;
}

bool InRange(int vector, int slot) {
  return vector >= 0 && vector < Faults::kVectors && slot >= 0 && slot < Faults::kSlots;
}

}  // namespace

void Faults::Arm(const Fault& fault) {
  if (!InRange(fault.vector, fault.slot)) throw std::out_of_range("no such host service");
  if (!Enabled()) throw std::logic_error("fault injection is off (Faults::Enable)");
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  Armed& armed = state.armed[fault.vector][fault.slot];
  // Arming a service that is already armed replaces its entry without raising the count.
  if (!armed.active) state.armed_count.fetch_add(1);
  armed.active = true;
  // `nth` 0 is treated like 1, meaning the next call.
  armed.first_call = state.calls[fault.vector][fault.slot].load() + (fault.nth == 0 ? 1 : fault.nth);
  armed.times = fault.times;
  armed.code = fault.code;
  armed.action = fault.action;
}

void Faults::Reset() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  for (auto& vector : state.armed) vector.fill(Armed{});
  for (auto& vector : state.calls)
    for (auto& count : vector) count.store(0);
  state.armed_count.store(0);
}

std::optional<int32_t> Faults::CountAndFire(int vector, int slot) {
  if (!InRange(vector, slot)) return std::nullopt;
  State& state = GetState();
  // The count is taken before the armed check, so every call is counted even with nothing armed.
  // Call numbers start at 1.
  const uint64_t call = state.calls[vector][slot].fetch_add(1) + 1;
  if (state.armed_count.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::unique_lock lock(state.mutex);
  Armed& armed = state.armed[vector][slot];
  if (!armed.active || call < armed.first_call) return std::nullopt;
  // Once past its window the entry stays active, so it still counts in `armed_count` until Reset
  // or a new Arm.
  if (call >= armed.first_call + armed.times) return std::nullopt;
  if (armed.action == Fault::Action::kThrow) {
    // The mutex is released before the message string is built and the exception is thrown.
    lock.unlock();
    throw InjectedException("injected fault in host service " + std::to_string(vector) + "/" +
                            std::to_string(slot));
  }
  return armed.code;
}

uint64_t Faults::Calls(int vector, int slot) {
  if (!InRange(vector, slot)) return 0;
  // The count is read atomically without the mutex.
  return GetState().calls[vector][slot].load();
}

}  // namespace qx7host
