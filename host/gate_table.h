// Gates: the host's mutual-exclusion objects behind environment slots 27..30.
//
// A gate is a non-recursive mutex named by a 32-bit id. Close takes it (blocking until the caller
// holds it), Open gives it back; unlike a bare mutex, misuse is answered with a code instead of
// undefined behaviour: an unknown or destroyed id, an open by a thread that does not hold the
// gate, a close by the thread that already holds it. All methods are thread-safe.
//
// Each thread remembers the gate it found last (which table, which id), so that a thread that
// takes and gives back one gate again and again finds it without the table's lock. Ids are never
// reused by a table and every table has a serial of its own, so a remembered gate is always the
// gate of that id; one destroyed since is recognized by its destroyed flag.
//
// A gate is a word of three states (free, held, held with sleepers). A free gate is taken by one
// atomic exchange and a gate without sleepers given back by another, so a thread that takes and
// gives back a gate nobody else wants never enters the kernel. A thread that finds the gate held
// waits awake, looking again at growing intervals, and only then sleeps; only a give-back that
// finds sleepers wakes one. One waiter at a time waits awake, the others sleep at once. Gates
// are held for short spans, so two threads that take turns mostly hand the gate over awake, and
// seldom: the holder keeps it for many operations in a row while the waiter looks.
#ifndef QX7HOST_GATE_TABLE_H_
#define QX7HOST_GATE_TABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qx7host {

class GateTable {
 public:
  GateTable();
  GateTable(const GateTable&) = delete;
  GateTable& operator=(const GateTable&) = delete;

  // Makes a free gate; its id is never 0 and is not reused by this table.
  int32_t Create(uint32_t* out_id);
  // Forgets the gate. Threads waiting in Close wake up and fail with kHostBadGate. A gate held by
  // another thread cannot be destroyed (kHostGateNotHeld).
  int32_t Destroy(uint32_t id);
  // Blocks until the calling thread holds the gate.
  int32_t Close(uint32_t id);
  // Gives the gate back; only its holder may.
  int32_t Open(uint32_t id);

  long LiveCount() const;

 private:
  enum : uint32_t { kFree = 0, kHeld = 1, kHeldWithSleepers = 2 };
  struct Gate {
    std::atomic<uint32_t> state{kFree};
    // Written by the holder only, after taking the gate and before giving it back, so a thread
    // that reads its own id here holds the gate.
    std::atomic<std::thread::id> holder{};
    // Set by the holder that destroys the gate; whoever takes the gate after sees it.
    std::atomic<bool> destroyed{false};
    std::atomic<uint32_t> awake{0};  // threads in Take that may wait awake
  };
  static bool TakeAwake(Gate& gate, uint32_t take_as);
  static void Take(Gate& gate);
  static void GiveBack(Gate& gate, bool wake_all);
  // The gate of `id` (destroyed or not), kept alive by the calling thread's memory of it until
  // the thread looks up another gate; nullptr when the table never had it or forgot it before
  // this thread found it.
  Gate* Find(uint32_t id) const;

  const uint64_t serial_;
  mutable std::mutex mutex_;
  uint32_t next_id_ = 1;                                       // guarded by mutex_
  std::unordered_map<uint32_t, std::shared_ptr<Gate>> gates_;  // guarded by mutex_
};

}  // namespace qx7host

#endif  // QX7HOST_GATE_TABLE_H_
