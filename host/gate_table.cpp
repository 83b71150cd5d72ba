// Gates as a table of mutexes with an owner. See gate_table.h.
//
// A gate lives in a shared_ptr so that a thread waiting in Close keeps it alive while another
// thread destroys it; the waiter then takes the gate, finds it destroyed and fails.
#include "host/gate_table.h"

#include <algorithm>
#include <atomic>

#include "host/host_codes.h"

namespace qx7host {
namespace {

std::atomic<uint64_t> next_serial{1};

// The gate a thread found last. It holds a reference, so the gate stays valid for the thread
// while another thread destroys it.
struct RecentGate {
  uint64_t table = 0;  // the serial of its table; 0: none
  uint32_t id = 0;
  std::shared_ptr<void> gate;
};
thread_local RecentGate recent;

// How a thread that finds the gate held waits awake: it looks again after kFirstPause pauses,
// then after twice as many each time up to kLongestPause, and sleeps once it has paused
// kAwakePauses times in all (18 ns a pause here: looks 1 to 37 us apart, 0.3 ms in all). Each
// look takes the gate's cache line from its holder, and each look that finds the gate free in
// the holder's short pause between two operations moves the gate and the data it guards to the
// other core; looking seldom lets the holder run at full speed, and sleeping late spares it the
// system call that wakes a sleeper.
constexpr int kFirstPause = 64;
constexpr int kLongestPause = 2048;
constexpr int kAwakePauses = 16384;

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

GateTable::GateTable() : serial_(next_serial.fetch_add(1, std::memory_order_relaxed)) {}

GateTable::Gate* GateTable::Find(uint32_t id) const {
  if (recent.table == serial_ && recent.id == id) return static_cast<Gate*>(recent.gate.get());
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(id);
    if (it == gates_.end()) return nullptr;
    gate = it->second;
  }
  recent = {serial_, id, gate};
  return gate.get();
}

int32_t GateTable::Create(uint32_t* out_id) {
  if (out_id == nullptr) return kHostBadArgument;
  auto gate = std::make_shared<Gate>();
  std::lock_guard lock(mutex_);
  if (next_id_ == 0) next_id_ = 1;  // wrapped after four billion gates: skip the invalid id
  const uint32_t id = next_id_++;
  gates_.emplace(id, std::move(gate));
  *out_id = id;
  return kHostOk;
}

// Waits awake for the gate to be free and takes it as `take_as`; false when the time to wait
// awake ran out first.
bool GateTable::TakeAwake(Gate& gate, uint32_t take_as) {
  for (int pauses = 0, interval = kFirstPause; pauses < kAwakePauses;
       interval = std::min(2 * interval, kLongestPause)) {
    for (int i = 0; i < interval; ++i) Relax();
    pauses += interval;
    uint32_t state = gate.state.load(std::memory_order_relaxed);
    if (state == kFree && gate.state.compare_exchange_weak(state, take_as, std::memory_order_acquire,
                                                           std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// Only one thread at a time waits awake: more would take cores from the holder. A thread that has
// slept for the gate takes it as held with sleepers: it cannot know whether others still sleep,
// and giving it back must then wake one of them.
void GateTable::Take(Gate& gate) {
  uint32_t state = kFree;
  if (gate.state.compare_exchange_strong(state, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
    return;
  uint32_t take_as = kHeld;
  for (;;) {
    const bool first_awake = gate.awake.fetch_add(1, std::memory_order_relaxed) == 0;
    const bool taken = first_awake && TakeAwake(gate, take_as);
    gate.awake.fetch_sub(1, std::memory_order_relaxed);
    if (taken) return;
    if (gate.state.exchange(kHeldWithSleepers, std::memory_order_acquire) == kFree) return;
    gate.state.wait(kHeldWithSleepers, std::memory_order_relaxed);
    take_as = kHeldWithSleepers;
  }
}

void GateTable::GiveBack(Gate& gate, bool wake_all) {
  if (gate.state.exchange(kFree, std::memory_order_release) != kHeldWithSleepers) return;
  if (wake_all) {
    gate.state.notify_all();
  } else {
    gate.state.notify_one();
  }
}

int32_t GateTable::Destroy(uint32_t id) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(id);
    if (it == gates_.end()) return kHostBadGate;
    gate = it->second;
    if (gate->holder.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      uint32_t state = kFree;
      if (!gate->state.compare_exchange_strong(state, kHeld, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        return kHostGateNotHeld;
      }
    }
    gate->holder.store(std::thread::id(), std::memory_order_relaxed);
    gate->destroyed.store(true, std::memory_order_relaxed);
    gates_.erase(it);
  }
  // Every thread waiting for the gate takes it in turn, finds it destroyed and gives it back.
  GiveBack(*gate, /*wake_all=*/true);
  return kHostOk;
}

int32_t GateTable::Close(uint32_t id) {
  Gate* gate = Find(id);
  if (gate == nullptr || gate->destroyed.load(std::memory_order_acquire)) return kHostBadGate;
  const std::thread::id self = std::this_thread::get_id();
  if (gate->holder.load(std::memory_order_relaxed) == self) return kHostGateAlreadyHeld;
  Take(*gate);
  if (gate->destroyed.load(std::memory_order_relaxed)) {
    GiveBack(*gate, /*wake_all=*/true);
    return kHostBadGate;
  }
  gate->holder.store(self, std::memory_order_relaxed);
  return kHostOk;
}

int32_t GateTable::Open(uint32_t id) {
  Gate* gate = Find(id);
  if (gate == nullptr || gate->destroyed.load(std::memory_order_acquire)) return kHostBadGate;
  if (gate->holder.load(std::memory_order_relaxed) != std::this_thread::get_id()) return kHostGateNotHeld;
  gate->holder.store(std::thread::id(), std::memory_order_relaxed);
  GiveBack(*gate, /*wake_all=*/false);
  return kHostOk;
}

long GateTable::LiveCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<long>(gates_.size());
}

}  // namespace qx7host
