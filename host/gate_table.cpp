// Gates as a table of mutexes with an owner. See gate_table.h.
//
// A gate lives in a shared_ptr so that a thread blocked in Close keeps it alive while another
// thread destroys it; the destroyed flag then wakes and fails the waiter.
#include "host/gate_table.h"

#include "host/host_codes.h"

namespace qx7host {

std::shared_ptr<GateTable::Gate> GateTable::Find(uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = gates_.find(id);
  return it == gates_.end() ? nullptr : it->second;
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
  std::shared_ptr<Gate> gate = Find(id);
  if (gate == nullptr) return kHostBadGate;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(gate->mutex);
  if (gate->held && gate->holder == self) return kHostGateAlreadyHeld;
  gate->released.wait(lock, [&] { return gate->destroyed || !gate->held; });
  if (gate->destroyed) return kHostBadGate;
  gate->held = true;
  gate->holder = self;
  return kHostOk;
}

int32_t GateTable::Open(uint32_t id) {
  std::shared_ptr<Gate> gate = Find(id);
  if (gate == nullptr) return kHostBadGate;
  {
    std::lock_guard lock(gate->mutex);
    if (!gate->held || gate->holder != std::this_thread::get_id()) return kHostGateNotHeld;
    gate->held = false;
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
