// Gates as a table of mutexes with an owner. See gate_table.h.
//
// A gate lives in a shared_ptr so that a thread blocked in Close keeps it alive while another
// thread destroys it; the destroyed flag then wakes and fails the waiter.
#include "host/gate_table.h"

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

// How long a thread that finds the gate held waits awake before it sleeps: a few microseconds.
constexpr int kAwakeSpins = 256;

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

int32_t GateTable::Destroy(uint32_t id) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(id);
    if (it == gates_.end()) return kHostBadGate;
    gate = it->second;
    std::lock_guard gate_lock(gate->mutex);
    if (gate->held && gate->holder != std::this_thread::get_id()) return kHostGateNotHeld;
    gate->destroyed = true;
    gates_.erase(it);
  }
  gate->released.notify_all();
  return kHostOk;
}

int32_t GateTable::Close(uint32_t id) {
  Gate* gate = Find(id);
  if (gate == nullptr) return kHostBadGate;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(gate->mutex);
  if (gate->destroyed) return kHostBadGate;
  if (gate->held && gate->holder == self) return kHostGateAlreadyHeld;
  if (gate->held) {
    // A gate is mostly held for far less time than putting a thread to sleep and waking it
    // again costs: wait awake a little first.
    lock.unlock();
    for (int spin = 0; spin < kAwakeSpins && gate->busy.load(std::memory_order_relaxed); ++spin) Relax();
    lock.lock();
  }
  gate->released.wait(lock, [&] { return gate->destroyed || !gate->held; });
  if (gate->destroyed) return kHostBadGate;
  gate->held = true;
  gate->busy.store(true, std::memory_order_relaxed);
  gate->holder = self;
  return kHostOk;
}

int32_t GateTable::Open(uint32_t id) {
  Gate* gate = Find(id);
  if (gate == nullptr) return kHostBadGate;
  {
    std::lock_guard lock(gate->mutex);
    if (gate->destroyed) return kHostBadGate;
    if (!gate->held || gate->holder != std::this_thread::get_id()) return kHostGateNotHeld;
    gate->held = false;
    gate->busy.store(false, std::memory_order_relaxed);
    gate->holder = std::thread::id();
  }
  gate->released.notify_one();
  return kHostOk;
}

long GateTable::LiveCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<long>(gates_.size());
}

}  // namespace qx7host
